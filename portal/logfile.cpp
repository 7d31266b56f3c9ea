// The console-output log file "orvanta.log" and the data folder that holds it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "foundation/filekit.h"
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

// The line that names this run (its version and pid), once told: a file begun again past
// its bound opens with it, so that each file names the run that writes it. Under
// logfile_lock.
std::string& run_line() {
    static std::string line;
    return line;
}

// Begins the file afresh with its start line (and the run's line, when known). At a start
// what it held, the previous run's log, becomes the previous file; past the bound the run's
// own older part goes, so that the previous run's log stays until the next start. Answers
// false when the new file cannot be written. Under logfile_lock.
bool begin_file(const fs::path& fname, bool at_start) {
    std::error_code ec;
    if (at_start && fs::is_regular_file(fname, ec)) {
        fs::path previous = fname;
        previous += ".1";
        // Failing that, the file is emptied all the same: the bound comes first.
        fs::rename(fname, previous, ec);
    }
    std::string head(kStartLine);
    if (!run_line().empty()) head += run_line() + "\n";
    File file(std::fopen(fname.c_str(), "wb"));
    return file && std::fwrite(head.data(), 1, head.size(), file.get()) == head.size() &&
           std::fflush(file.get()) == 0;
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
        if (size > kStartLine.size() + run_line().size() + 1 && size + message.size() > size_limit) {
            file.reset();
            if (begin_file(fname_, false)) file.reset(std::fopen(fname_.c_str(), "ab"));
        }
    }
    bool written = file != nullptr && std::fwrite(message.data(), 1, message.size(), file.get()) == message.size() &&
                   std::fflush(file.get()) == 0;
    if (!written) write_real_stderr(message);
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
    } catch (const std::exception& e) {
        // A full disk: the server runs all the same, its console on the terminal.
        write_real_stderr(std::string("mirvane: ") + e.what() + "; la console reste sur ce terminal\n");
    }
}

void keep_log_run_line(std::string line) {
    std::lock_guard lock(logfile_lock());
    run_line() = std::move(line);
}

}  // namespace mv
