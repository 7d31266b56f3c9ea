#pragma once
// File handling every library uses: a descriptor that closes itself, writing and reading a
// whole buffer, opening a file so that it stays inside its folder, replacing a file in one
// step, and one form of line ends. Header-only, so that using it adds no library to
// anyone's link list.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace mv {

// A file changed less than this long ago may change again within its file system's time
// granularity and keep its times and size: what is known of it by them holds only once the
// margin is over.
inline constexpr std::chrono::milliseconds racy_margin{2000};

// Owns one file descriptor; -1 owns nothing.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = other.release();
        }
        return *this;
    }
    ~UniqueFd() { close(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes at once and answers close's result: a failed close can be a failed write.
    int close() {
        const int fd = std::exchange(fd_, -1);
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int fd_ = -1;
};

// Writes all of `text`, going on after interruptions; false (errno set) on failure.
inline bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything left to read from `fd`, going on after interruptions; nothing (errno set) on a
// failure, or with errno EFBIG when there is more than `max` bytes.
inline std::optional<std::string> read_all(int fd, std::size_t max) {
    std::string text;
    char chunk[16384];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        if (static_cast<std::size_t>(n) > max - text.size()) {
            errno = EFBIG;
            return std::nullopt;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

// A folder opened once, whose files are opened so that no step of their path leaves it,
// whatever links or ".." the path holds and however the folder changes meanwhile.
class OpenFolder {
public:
    // An invalid folder when it cannot be opened.
    explicit OpenFolder(const std::filesystem::path& folder) {
        std::error_code ec;
        path_ = std::filesystem::canonical(folder, ec);
        if (!ec) fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }

    // `rel` ("/"-separated, relative; "" or "." is the folder itself) opened with `flags`
    // (O_CLOEXEC added). Invalid, errno set, when it cannot be: EXDEV when it would leave
    // the folder. Links that stay inside are followed, absolute ones included.
    UniqueFd open(std::string_view rel, int flags) const {
        if (!fd_.valid()) return failed(EBADF);
        if (rel.find('\0') != std::string_view::npos) return failed(EINVAL);
        if (!rel.empty() && rel.front() == '/') return failed(EXDEV);
        const std::string name = rel.empty() ? std::string(".") : std::string(rel);
        open_how how{};
        how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, fd_.get(), name.c_str(), &how, sizeof how)));
        if (fd.valid()) return fd;
        // The kernel refuses any absolute link, and older kernels have no openat2: the real
        // path, checked inside, is then opened one link-free step at a time.
        if (errno != EXDEV && errno != ENOSYS && errno != EPERM && errno != EAGAIN) return fd;
        return open_real(name, flags);
    }

private:
    static UniqueFd failed(int error) {
        errno = error;
        return UniqueFd();
    }

    UniqueFd open_real(const std::string& name, int flags) const {
        const auto inside = [this](const std::filesystem::path& real) {
            const std::filesystem::path inner = real.lexically_relative(path_);
            return !inner.empty() && *inner.begin() != "..";
        };
        std::error_code ec;
        const std::filesystem::path real = std::filesystem::canonical(path_ / name, ec);
        if (ec) {
            // Missing: refused as outside when what it names would lie outside. Never opened
            // from that guess, which treats "missing/.." as nothing.
            std::error_code guess_ec;
            const std::filesystem::path guess = std::filesystem::weakly_canonical(path_ / name, guess_ec);
            return failed(!guess_ec && !inside(guess) ? EXDEV : ec.value());
        }
        if (!inside(real)) return failed(EXDEV);
        const std::filesystem::path inner = real.lexically_relative(path_);
        UniqueFd at;
        int dir = fd_.get();
        for (auto part = inner.begin(); part != inner.end(); ++part) {
            const bool last = std::next(part) == inner.end();
            if (*part == ".") return last ? UniqueFd(::openat(dir, ".", flags | O_CLOEXEC)) : failed(EXDEV);
            const int step_flags = last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW;
            UniqueFd next(::openat(dir, part->c_str(), step_flags | O_CLOEXEC));
            if (!next.valid()) return next;
            at = std::move(next);
            dir = at.get();
        }
        return at;
    }

    std::filesystem::path path_;
    UniqueFd fd_;
};

// A new version of `target` written piece by piece into a hidden temporary file of the
// same folder (".name.XXXXXX"), renamed over the target by commit(): a reader sees the old
// file or the new one, never part of one. Dropped before commit(), the temporary file goes
// and the target stays as it was. Failures throw std::system_error naming the file.
class ReplacingFile {
public:
    explicit ReplacingFile(std::string target, mode_t mode = 0644) : target_(std::move(target)) {
        const std::filesystem::path t(target_);
        std::string name(1, '.');  // appended piece by piece: GCC 12 warns of overlap on "." + s
        name += t.filename().string();
        name += ".XXXXXX";
        std::string pattern = (t.parent_path() / name).string();
        fd_ = UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!fd_.valid()) fail("cannot create a temporary file for", target_);
        path_ = pattern;
        if (::fchmod(fd_.get(), mode) != 0) {
            const int error = errno;
            ::unlink(path_.c_str());
            errno = error;
            fail("cannot set the permissions of", path_);
        }
    }
    ~ReplacingFile() {
        fd_.close();
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    void write(std::string_view text) {
        if (!write_all(fd_.get(), text)) fail("cannot write", path_);
    }

    // Closes the file (all written); the target is not touched yet.
    void finish() {
        if (fd_.close() != 0) fail("cannot write", path_);
    }

    void commit() {
        if (fd_.valid()) finish();
        if (::rename(path_.c_str(), target_.c_str()) != 0) fail("cannot replace", target_);
        path_.clear();
    }

private:
    [[noreturn]] static void fail(const std::string& what, const std::string& path) {
        throw std::system_error(errno, std::generic_category(), what + " " + path);
    }

    std::string target_;
    std::string path_;
    UniqueFd fd_;
};

// Replaces `target` by a file holding `text`, in one step (see ReplacingFile).
inline void replace_file(const std::string& target, std::string_view text, mode_t mode = 0644) {
    ReplacingFile file(target, mode);
    file.write(text);
    file.commit();
}

// CR LF and a lone CR become LF.
inline std::string unify_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The lines of a text split at "\n", "\r\n" and a lone "\r", without their line ends; a
// final line break opens no extra line.
inline std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace mv
