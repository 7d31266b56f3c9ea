#include "foundation/runlog.h"

#include "foundation/filekit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace mv {

// The console sink lives in the singletons library, which this library does not link:
// every program of the system loads it, and when it is present trc goes through it.
// Without it (a process that loads only this library) trc writes to stdout itself.
[[gnu::weak]] void console_line(std::string_view text);

namespace {

struct LogPath {
    std::mutex mutex;
    std::string path;
};

// The log file whose name is on the disk in its folder (that folder synced once per path).
// Held while the folder is synced: no synced entry returns before its file's name is there.
struct SyncedFolder {
    std::mutex mutex;
    std::string of_path;
};

SyncedFolder& synced_folder() {
    static SyncedFolder value;
    return value;
}

LogPath& log_path() {
    static LogPath value;
    return value;
}

// Held while an entry is written to the file (not while it is synced): a write that fails
// is taken off again before anyone else appends.
std::mutex& append_mutex() {
    static std::mutex m;
    return m;
}

void append_entry(const std::string& path, const std::string& entry, bool synced) {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!file.valid()) throw std::system_error(errno, std::generic_category(), path);
    {
        std::lock_guard lock(append_mutex());
        struct stat st {};
        const bool sized = ::fstat(file.get(), &st) == 0;
        if (!write_all(file.get(), entry)) {
            const int error = errno;
            // A part written (a full disk) is no entry: the file ends where it did.
            if (sized && ::ftruncate(file.get(), st.st_size) != 0) {
                // Left as it is: the next entry begins with its own line break.
            }
            throw std::system_error(error, std::generic_category(), path);
        }
    }
    if (!synced) return;
    if (::fdatasync(file.get()) != 0) throw std::system_error(errno, std::generic_category(), path);
    // The file may be new (this entry's, or an earlier unsynced one's): its name too.
    auto& folder = synced_folder();
    std::lock_guard lock(folder.mutex);
    if (folder.of_path == path) return;
    sync_folder(std::filesystem::path(path).parent_path());
    folder.of_path = path;
}

std::string entry_now(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return log_entry_text(local, message);
}

}  // namespace

void init_log(std::string fname) {
    auto& log = log_path();
    std::lock_guard lock(log.mutex);
    log.path = std::move(fname);
}

std::string get_log_filename() {
    auto& log = log_path();
    std::lock_guard lock(log.mutex);
    return log.path;
}

std::string log_entry_text(const std::tm& local_time, std::string_view message) {
    char stamp[64];
    size_t size = std::strftime(stamp, sizeof stamp, "%d/%m/%Y, %H:%M:%S", &local_time);
    std::string entry = "\n";
    entry.append(stamp, size);
    entry += ", ";
    entry += message;
    return entry;
}

void trace_log(std::string_view message) {
    const std::string path = get_log_filename();
    if (!path.empty()) append_entry(path, entry_now(message), false);
}

void trace_log_synced(std::string_view message) {
    const std::string path = get_log_filename();
    if (!path.empty()) append_entry(path, entry_now(message), true);
}

void trace_log_synced(const std::vector<std::string>& messages) {
    const std::string path = get_log_filename();
    if (path.empty() || messages.empty()) return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string entries;
    for (const std::string& message : messages) entries += log_entry_text(local, message);
    append_entry(path, entries, true);
}

namespace {

void print_line(std::string_view message) {
    if (&console_line != nullptr) {
        console_line(message);
    } else {
        std::string line(message);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}

}  // namespace

void trc(std::string_view message) {
    print_line(message);
    try {
        trace_log(message);
    } catch (const std::system_error& e) {
        // A copy of a console line: losing it (a full disk) is told, never a reason to stop
        // what printed it.
        print_line(std::string("!!!!ERROR journal non écrit: ") + e.what());
    }
}

}  // namespace mv
