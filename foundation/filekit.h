#pragma once
// File handling every library uses: a descriptor that closes itself, writing a whole
// buffer, replacing a file in one step, and one form of line ends. Header-only, so that
// using it adds no library to anyone's link list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace mv {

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
