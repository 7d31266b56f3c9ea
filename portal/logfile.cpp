// The console-output log file "orvanta.log" and the data folder that holds it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

#include "foundation/filekit.h"
#include "foundation/threadkit.h"
#include "portal/portalsite.h"

namespace fs = std::filesystem;

namespace mv {
namespace {

constexpr std::string_view kDataFolder = "orvanta";
constexpr std::string_view kLogName = "orvanta.log";
constexpr std::string_view kStartLine = "-------- started \n";

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The user's data folder: APPDATA first (as on Windows), then the XDG data home.
fs::path user_data_folder() {
    if (auto appdata = env_text("APPDATA")) return fs::absolute(*appdata);
    // The XDG rules ignore a relative XDG_DATA_HOME.
    if (auto xdg = env_text("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) return *xdg;
    auto home = env_text("HOME");
    if (!home) throw std::runtime_error("no data folder: APPDATA, XDG_DATA_HOME and HOME are unset");
    return fs::path(*home) / ".local" / "share";
}

// Last resort when the log file cannot be written: the process's own standard error.
void write_real_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The run's head: what the file received from its start until the server's start was over
// (close_log_head), bounded. A file begun again past its bound opens with it, so that each
// file names the run, its pid and its configuration. Under logfile_lock.
struct Head {
    std::string text;
    bool open = false;
    std::uintmax_t begun = 0;  // the size of the file as it was begun
};
Head& head() {
    static Head h;
    return h;
}
constexpr std::size_t kHeadLimit = 64 * 1024;
// New lines are on the disk this long after they were written, at the latest.
constexpr auto kLogSyncPeriod = std::chrono::seconds(2);

// The run's part that a file begun again past its bound drops, kept beside it until the next
// one; at a start, that of the previous run goes with the previous run's file.
fs::path with_suffix(const fs::path& fname, std::string_view suffix) {
    fs::path name = fname;
    name += std::string(suffix);
    return name;
}
constexpr std::string_view kPrevious = ".1";
constexpr std::string_view kOlder = ".older";

// What the log syncing thread is to do: the file's new lines, and its folder after a file
// was begun or renamed. A sync is posted to the thread when the first of these comes.
struct SyncDue {
    std::mutex m;
    std::condition_variable wake;
    bool file = false;
    bool folder = false;
    bool now = false;  // an alert line: at once, not at the next period
    bool stopping = false;
    bool syncing = false;  // started, not stopped
    bool posted = false;   // a sync waits for its turn or its period
    fs::path fname;
    QueueWorker worker{"logsync"};
};
SyncDue& sync_due() {
    static SyncDue due;
    return due;
}
void run_log_sync();
void note_written(bool folder) {
    SyncDue& due = sync_due();
    std::lock_guard lock(due.m);
    due.file = true;
    due.folder = due.folder || folder;
    if (due.syncing && !due.posted)
        due.posted = due.worker.post({run_log_sync, [] {
                                          SyncDue& due = sync_due();
                                          std::lock_guard lock(due.m);
                                          due.posted = false;
                                      }});
}

// Begins the file afresh. At a start, what it held (the previous run's log) becomes the
// previous file, with the part that run dropped beside it, and the new file opens with its
// start line; past the bound, the run's own older part is kept beside it, replacing the part
// dropped before, and the new file opens with the run's head and a line naming where the
// lines before went. Answers false when the new file cannot be written. Under logfile_lock.
bool begin_file(const fs::path& fname, bool at_start) {
    std::error_code ec;
    std::string text;
    if (at_start) {
        const fs::path previous = with_suffix(fname, kPrevious);
        if (fs::is_regular_file(fname, ec)) {
            // Failing that, the file is emptied all the same: the bound comes first.
            fs::rename(fname, previous, ec);
            if (fs::is_regular_file(with_suffix(fname, kOlder), ec))
                fs::rename(with_suffix(fname, kOlder), with_suffix(previous, kOlder), ec);
            else
                fs::remove(with_suffix(previous, kOlder), ec);
        }
        fs::remove(with_suffix(fname, kOlder), ec);
        text = std::string(kStartLine);
        head() = Head{text, true};
    } else {
        fs::rename(fname, with_suffix(fname, kOlder), ec);
        head().open = false;
        text = head().text + "-------- suite: les lignes d'avant sont dans " + fname.filename().string() +
               std::string(kOlder) + "\n";
    }
    File file(std::fopen(fname.c_str(), "wb"));
    const bool begun = file && std::fwrite(text.data(), 1, text.size(), file.get()) == text.size() &&
                       std::fflush(file.get()) == 0;
    head().begun = text.size();
    note_written(true);
    return begun;
}

std::uintmax_t size_of(std::FILE* file) {
    struct stat st {};
    return ::fstat(::fileno(file), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

// Taken before the file is begun and held until the process ends, by the one server that
// writes the file: a second start (same data folder) neither empties nor writes it. False
// when another process holds it; a lock file that cannot be made takes nothing.
bool own_log_file(const fs::path& fname) {
    fs::path name = fname;
    name += ".lock";
    return hold_until_exit(name, O_RDWR | O_CREAT) != Hold::elsewhere;
}

}  // namespace

fs::path get_datadir() {
    fs::path folder = user_data_folder() / kDataFolder;
    // The data home itself may be missing on a fresh account, as XDG allows.
    if (!fs::is_directory(folder)) make_folders(folder);
    return folder;
}

std::mutex& logfile_lock() {
    static std::mutex lock;
    return lock;
}

RedirectLogfile::RedirectLogfile(std::optional<int> mode) : fname_(get_datadir() / kLogName) {
    if (mode) return;
    std::lock_guard lock(logfile_lock());
    if (!begin_file(fname_, true)) throw std::runtime_error("cannot write the log file " + fname_.string());
}

void RedirectLogfile::write(std::string_view message) const {
    std::lock_guard lock(logfile_lock());
    File file(std::fopen(fname_.c_str(), "ab"));
    if (file && !message.empty()) {
        const std::uintmax_t size = size_of(file.get());
        // A file that holds more than it was begun with is begun again before it passes the
        // bound.
        if (size > head().begun && size + message.size() > size_limit) {
            file.reset();
            if (begin_file(fname_, false)) file.reset(std::fopen(fname_.c_str(), "ab"));
        }
    }
    bool written = file != nullptr && std::fwrite(message.data(), 1, message.size(), file.get()) == message.size() &&
                   std::fflush(file.get()) == 0;
    if (!written) {
        write_real_stderr(message);
        return;
    }
    if (head().open) {
        if (head().text.size() + message.size() <= kHeadLimit)
            head().text += message;
        else
            head().open = false;
    }
    note_written(false);
}

ConsoleWriter RedirectLogfile::writer() const {
    auto sink = std::make_shared<RedirectLogfile>(*this);
    return [sink](std::string_view text) { sink->write(text); };
}

void redirect_console_to_logfile() {
    fs::path fname;
    try {
        fname = get_datadir() / kLogName;
    } catch (const std::exception& e) {
        write_real_stderr(std::string("mirvane: pas de journal de console (") + e.what() +
                          "); la console reste sur ce terminal; XDG_DATA_HOME nomme le dossier de données à utiliser\n");
        return;
    }
    if (!own_log_file(fname)) {
        // The file and its start line belong to the server that runs: this process keeps
        // its console on its own standard streams.
        write_real_stderr("mirvane: " + fname.string() +
                          " est le journal d'un serveur en marche; la console reste sur ce terminal\n");
        return;
    }
    try {
        RedirectLogfile sink;
        set_console_out(sink.writer());
        set_console_err(sink.writer());
        start_log_sync(fname);
    } catch (const std::exception& e) {
        // A full disk: the server runs all the same, its console on the terminal.
        write_real_stderr(std::string("mirvane: ") + e.what() + "; la console reste sur ce terminal\n");
    }
}

void close_log_head() {
    std::lock_guard lock(logfile_lock());
    head().open = false;
}

namespace {

// Puts what was written on the disk: the file's data, and its folder when a file was begun
// or renamed there. Outside every lock: the writers never wait for the disk.
void sync_log(const fs::path& fname, bool file, bool folder) {
    if (file) {
        UniqueFd fd(::open(fname.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.valid()) ::fdatasync(fd.get());
    }
    if (folder) sync_folder(fname.parent_path());
}

// Lines that came are synced within a period; an alert line, or the stop, at once.
void run_log_sync() {
    SyncDue& due = sync_due();
    std::unique_lock lock(due.m);
    if (!due.stopping && !due.now) due.wake.wait_for(lock, kLogSyncPeriod, [&] { return due.stopping || due.now; });
    const bool file = std::exchange(due.file, false);
    const bool folder = std::exchange(due.folder, false);
    due.now = false;
    due.posted = false;
    const fs::path fname = due.fname;
    lock.unlock();
    sync_log(fname, file, folder);
}

}  // namespace

void start_log_sync(const fs::path& fname) {
    SyncDue& due = sync_due();
    {
        std::lock_guard lock(due.m);
        if (due.syncing) return;
        due.syncing = true;
        due.fname = fname;
    }
    set_console_alert_listener([] {
        SyncDue& due = sync_due();
        std::lock_guard lock(due.m);
        due.now = true;
        due.wake.notify_one();
    });
    // What was written before the start.
    note_written(true);
}

// The sync waiting for its period is done at once, then what came after it.
void stop_log_sync() {
    SyncDue& due = sync_due();
    {
        std::lock_guard lock(due.m);
        if (!due.syncing) return;
        due.syncing = false;
        due.stopping = true;
        due.wake.notify_one();
    }
    set_console_alert_listener({});
    due.worker.stop();
    std::unique_lock lock(due.m);
    due.stopping = false;
    const bool file = std::exchange(due.file, false);
    const bool folder = std::exchange(due.folder, false);
    const fs::path fname = due.fname;
    lock.unlock();
    sync_log(fname, file, folder);
}

}  // namespace mv
