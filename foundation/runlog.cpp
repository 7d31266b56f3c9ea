#include "foundation/runlog.h"

#include "foundation/filekit.h"

#include <fcntl.h>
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

LogPath& log_path() {
    static LogPath value;
    return value;
}

void append_entry(const std::string& path, const std::string& entry) {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!file.valid() || !write_all(file.get(), entry)) throw std::system_error(errno, std::generic_category(), path);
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
    std::string path = get_log_filename();
    if (path.empty()) return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    append_entry(path, log_entry_text(local, message));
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
