#pragma once
// File handling every library uses: a descriptor that closes itself, a lock taken at once (held
// while its descriptor lives, or until the process ends) and who holds one, writing and
// reading a whole buffer, opening a file so that it stays inside its folder, replacing or
// copying a file in one step, a private temporary folder, and one form of line ends.
// Header-only, so that using it adds no library to anyone's link list.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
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

// What an attempt at a lock found.
enum class Hold {
    held,         // this process holds it (now or from before)
    elsewhere,    // another process holds it
    unavailable,  // it could not be opened or locked
};

// An exclusive lock (flock) tried at once on `path` opened with `flags`: `fd` holds it while
// it stays open. A folder (O_RDONLY | O_DIRECTORY) is locked on its own descriptor: no
// deletion of a file undoes that; a lock file (O_RDWR | O_CREAT) is made when missing.
struct TakenLock {
    Hold found = Hold::unavailable;
    UniqueFd fd;    // held: the descriptor that holds the lock
    int error = 0;  // unavailable: why
};
inline TakenLock take_lock(const std::filesystem::path& path, int flags) {
    TakenLock taken;
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        taken.error = errno;
        return taken;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        taken.error = errno;
        taken.found = taken.error == EWOULDBLOCK ? Hold::elsewhere : Hold::unavailable;
        return taken;
    }
    taken.found = Hold::held;
    taken.fd = std::move(fd);
    return taken;
}

// take_lock, the lock then held by this process until it ends (errno set when unavailable).
inline Hold hold_until_exit(const std::filesystem::path& path, int flags) {
    static std::mutex mutex;
    static std::map<std::string, UniqueFd> held;
    std::lock_guard lock(mutex);
    if (held.count(path.string())) return Hold::held;
    TakenLock taken = take_lock(path, flags);
    if (taken.found != Hold::held) {
        errno = taken.error;
        return taken.found;
    }
    held.emplace(path.string(), std::move(taken.fd));
    return Hold::held;
}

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

// The process holding a flock on `path`, as the system's lock table (/proc/locks) tells it;
// nothing when no lock is listed for it or the holder is hidden (another pid namespace).
inline std::optional<pid_t> lock_holder(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after the number.
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    UniqueFd fd(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    const std::optional<std::string> table = read_all(fd.get(), std::size_t{16} << 20);
    if (!table) return std::nullopt;
    std::size_t start = 0;
    while (start < table->size()) {
        std::size_t end = table->find('\n', start);
        if (end == std::string::npos) end = table->size();
        std::vector<std::string_view> words;
        for (std::size_t at = start; at < end;) {
            const std::size_t word_end = std::min(end, table->find(' ', at));
            if (word_end > at) words.emplace_back(std::string_view(*table).substr(at, word_end - at));
            at = word_end + 1;
        }
        start = end + 1;
        if (words.size() < 6 || words[1] != "FLOCK" || words[5] != wanted) continue;
        pid_t pid = 0;
        const auto [end_of_pid, ec] = std::from_chars(words[4].data(), words[4].data() + words[4].size(), pid);
        if (ec == std::errc() && end_of_pid == words[4].data() + words[4].size() && pid > 0) return pid;
    }
    return std::nullopt;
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

    // What `rel` is, found as open(rel, O_PATH) finds it, without an opening where none is
    // needed: a single name that is not a link is looked at in the folder itself. Nothing,
    // errno set, when it cannot be found inside.
    std::optional<struct stat> look(std::string_view rel) const {
        struct stat st {};
        if (fd_.valid() && !rel.empty() && rel != "." && rel != ".." &&
            rel.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos) {
            const std::string name(rel);
            if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
            if (!S_ISLNK(st.st_mode)) return st;
        }
        const UniqueFd fd = open(rel, O_PATH);
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
        return st;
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

// The temporary files of this server's writers: ".<target's name>.XXXXXX.mvpart" beside
// the target, so that a start can find and remove what a cut run left.
inline constexpr std::string_view kTemporarySuffix = ".mvpart";

inline std::string temporary_pattern(const std::filesystem::path& target) {
    std::string name(1, '.');  // appended piece by piece: GCC 12 warns of overlap on "." + s
    name += target.filename().string();
    name += ".XXXXXX";
    name += kTemporarySuffix;
    return (target.parent_path() / name).string();
}

// Whether `name` (a file name, no folder) is one that temporary_pattern makes.
inline bool is_temporary_name(std::string_view name) {
    const std::size_t tail = 1 + 6 + kTemporarySuffix.size();  // ".XXXXXX.mvpart"
    if (name.size() < 2 + tail || name.front() != '.') return false;
    if (name.substr(name.size() - kTemporarySuffix.size()) != kTemporarySuffix) return false;
    return name[name.size() - tail] == '.';
}

// Removes the temporary files of this server's writers lying directly in `folder` (never
// anything else, never in its subfolders); answers the names removed. A missing or
// unreadable folder removes nothing.
inline std::vector<std::string> remove_leftover_temporaries(const std::filesystem::path& folder) {
    std::vector<std::string> removed;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind_ec;
        if (!is_temporary_name(name) || !it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
        if (::unlink(it->path().c_str()) == 0) removed.push_back(name);
    }
    return removed;
}

// A private folder (mode 0700) under the system's temporary folder, named after `prefix`,
// removed with its content when it goes. Throws std::system_error when it cannot be made.
class ScratchFolder {
public:
    explicit ScratchFolder(std::string_view prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "dossier temporaire");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Asks the system to put the folder's entries (a rename in it) on disk. A folder that cannot
// be opened or synced is left as it is: what was renamed in it stays renamed.
inline void sync_folder(const std::filesystem::path& folder) {
    const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ::fsync(fd.get());
}

// The mark of a folder whose files are written one after the other (a backup's copies):
// made, locked and synced before the first, removed and synced after the last. A folder
// found with the mark and nobody holding its lock was cut (a kill, a power cut, a stop)
// before its files were all written. Throws std::system_error when the mark cannot be made.
inline constexpr std::string_view kUnfinishedMark = ".mvunfinished";
class UnfinishedFolder {
public:
    explicit UnfinishedFolder(const std::filesystem::path& folder) : folder_(folder) {
        TakenLock taken = take_lock(folder / kUnfinishedMark, O_RDWR | O_CREAT);
        if (taken.found != Hold::held)
            throw std::system_error(taken.error, std::generic_category(), (folder / kUnfinishedMark).string());
        lock_ = std::move(taken.fd);
        sync_folder(folder);
    }
    UnfinishedFolder(const UnfinishedFolder&) = delete;
    UnfinishedFolder& operator=(const UnfinishedFolder&) = delete;
    // Its files are all written: the mark goes (else it stays, its lock let go, when this goes).
    void finished() {
        if (::unlink((folder_ / kUnfinishedMark).c_str()) == 0) sync_folder(folder_);
    }

private:
    std::filesystem::path folder_;
    UniqueFd lock_;
};
// Whether `folder` was cut before its files were all written: it holds the mark, and no
// writer (of this process or another) holds the mark's lock.
inline bool was_cut(const std::filesystem::path& folder) {
    return take_lock(folder / kUnfinishedMark, O_RDWR).found == Hold::held;
}
// The mark of a cut folder removed, once the folder has been dealt with.
inline void forget_cut(const std::filesystem::path& folder) {
    if (::unlink((folder / kUnfinishedMark).c_str()) == 0) sync_folder(folder);
}

// Makes the folder `folder` (its parent must exist), as create_directory does, and puts it
// on disk in its parent (the folder synced, then the parent), so that what is written in it
// later is not lost with its folder by a power cut. `perms`, when given, are its permission
// bits if this call made it. Answers whether it made it; a folder already there is synced
// all the same (another thread may have made it a moment ago). Throws
// std::filesystem::filesystem_error when it cannot be made.
inline bool make_folder(const std::filesystem::path& folder,
                        std::optional<std::filesystem::perms> perms = std::nullopt) {
    namespace fs = std::filesystem;
    const bool made = fs::create_directory(folder);
    if (made && perms) fs::permissions(folder, *perms, fs::perm_options::replace);
    sync_folder(folder);
    sync_folder(folder.parent_path());
    return made;
}

// The same for `folder` and whichever of its parents are missing, as create_directories
// does: each one made goes on disk in its parent.
inline bool make_folders(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    fs::path target = folder.lexically_normal();
    // "out/" is the folder "out".
    if (!target.has_filename() && target.has_parent_path()) target = target.parent_path();
    std::vector<fs::path> missing;  // innermost first
    for (fs::path at = target; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
        std::error_code ec;
        if (fs::exists(at, ec)) break;
        missing.push_back(at);
    }
    bool made = false;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) made = make_folder(*it);
    // Something else standing there: create_directories throws its error.
    if (missing.empty() && !fs::is_directory(target)) fs::create_directories(target);
    return made;
}

// A new version of `target` written piece by piece into a hidden temporary file of the
// same folder (temporary_pattern), put on disk and renamed over the target by commit(),
// then the folder synced: a reader, a kill or a power cut sees the old file or the new one,
// never part of one. Dropped before commit(), the temporary file goes and the target stays
// as it was. Failures throw std::system_error naming the file.
class ReplacingFile {
public:
    explicit ReplacingFile(std::string target, mode_t mode = 0644) : target_(std::move(target)) {
        std::string pattern = temporary_pattern(target_);
        fd_ = UniqueFd(::mkostemps(pattern.data(), static_cast<int>(kTemporarySuffix.size()), O_CLOEXEC));
        if (!fd_.valid()) fail("cannot create a temporary file for", target_);
        path_ = pattern;
        if (::fchmod(fd_.get(), mode) != 0) {
            const int error = errno;
            ::unlink(path_.c_str());
            path_.clear();
            errno = error;
            fail("cannot set the permissions of", pattern);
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

    // Everything left to read from `from` (named `from_name` in errors) appended.
    void copy_from(int from, const std::string& from_name) {
        std::vector<char> chunk(1 << 18);
        while (true) {
            const ssize_t n = ::read(from, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot read", from_name);
            if (n == 0) return;
            write(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        }
    }

    // The temporary file's path, for a writer of its own (SQLite) until commit().
    const std::string& path() const { return path_; }

    // The permission bits the new file will have.
    void set_mode(mode_t mode) {
        if (::fchmod(fd_.get(), mode) != 0) fail("cannot set the permissions of", path_);
    }

    // The access and modification times the new file will have.
    void set_times(const struct timespec& atime, const struct timespec& mtime) {
        const struct timespec times[2] = {atime, mtime};
        if (::futimens(fd_.get(), times) != 0) fail("cannot set the times of", path_);
    }

    // Puts the file on disk and closes it (all written); the target is not touched yet.
    void finish() {
        if (::fsync(fd_.get()) != 0) fail("cannot write", path_);
        if (fd_.close() != 0) fail("cannot write", path_);
    }

    // With `synced` false neither the file nor the folder is put on disk: a reader still sees
    // the old file or the new one, but a power cut may leave either, or an empty file, for a
    // file whose loss costs less than the waits (a session file: a new login).
    void commit(bool synced = true) {
        if (fd_.valid()) {
            if (synced) finish();
            else if (fd_.close() != 0) fail("cannot write", path_);
        }
        if (::rename(path_.c_str(), target_.c_str()) != 0) fail("cannot replace", target_);
        path_.clear();
        if (synced) sync_folder(std::filesystem::path(target_).parent_path());
    }

private:
    [[noreturn]] static void fail(const std::string& what, const std::string& path) {
        throw std::system_error(errno, std::generic_category(), what + " " + path);
    }

    std::string target_;
    std::string path_;
    UniqueFd fd_;
};

// Replaces `target` by a file holding `text`, in one step (see ReplacingFile; `synced` as
// its commit takes it).
inline void replace_file(const std::string& target, std::string_view text, mode_t mode = 0644, bool synced = true) {
    ReplacingFile file(target, mode);
    file.write(text);
    file.commit(synced);
}

// Replaces `target` by a copy of the regular file `source`, in one step (see ReplacingFile):
// the same bytes and permission bits and, with `keep_times`, the same access and
// modification times. On any failure (std::system_error naming the file) the target stays
// as it was and no temporary file is left.
inline void copy_replacing(const std::string& source, const std::string& target, bool keep_times = false) {
    UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!from.valid() || ::fstat(from.get(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read " + source);
    if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a file: " + source);
    ReplacingFile file(target, st.st_mode & 07777);
    file.copy_from(from.get(), source);
    if (keep_times) file.set_times(st.st_atim, st.st_mtim);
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
