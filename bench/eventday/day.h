#pragma once
// What the parts of the event day share: its options and crowd, the pairing files read
// directly with SQLite, the records the clients and the director keep, the server process
// and the day itself. The crowd (crowd.cpp), the faults (faults.cpp), the day's checks
// (checks.cpp) and the table (table.cpp) each have a file; the set-up, the pairing program
// and the run are in day.cpp.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/benchclient.h"
#include "foundation/textkit.h"
#include "foundation/value.h"
#include "support/program.h"
#include "support/text.h"
#include "tasks/fakesites.h"

namespace eventday {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using benchclient::Browser;
using benchclient::Clock;
using benchclient::pause_until;
using benchclient::Tally;
using mvtest::replace_all;
using Wall = std::chrono::system_clock;  // the server's clock: its backups' names
using mv::percent_encode;
using mv::Value;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// Options and the day's shape

struct Options {
    fs::path out;   // the build's "out" folder: mirvane, lib/, the installation data
    fs::path work;  // made empty by the caller
    int minutes = 30;
    bool small = false;
    std::uint64_t seed = 20240504;
};

struct Crowd {
    int phones, arbiters, desks, checkins;
    int open, haley, round_robin, rapide;
    int readers;  // phones reading the event document over and over
};

inline Crowd crowd_of(const Options& o) {
    if (o.small) return {40, 4, 1, 20, 60, 40, 8, 30, 2};
    return {250, 8, 2, 100, 500, 200, 14, 160, 6};
}

// The day's start, by the steady clock and by the server's.
extern Clock::time_point g_start;
extern Wall::time_point g_start_wall;

inline double since_start() { return std::chrono::duration<double>(Clock::now() - g_start).count(); }
inline double since_start(Wall::time_point t) { return std::chrono::duration<double>(t - g_start_wall).count(); }

// Progress lines on standard error; the table alone goes to standard output.
template <class... Args>
void note(const char* format, Args... args) {
    const double t = since_start();
    std::fprintf(stderr, "[%02d:%02d] ", static_cast<int>(t) / 60, static_cast<int>(t) % 60);
    if constexpr (sizeof...(args) == 0)
        std::fputs(format, stderr);
    else
        std::fprintf(stderr, format, args...);
    std::fputc('\n', stderr);
}

inline std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// ---------------------------------------------------------------------------------------
// The pairing files read directly with SQLite: what the day checks against

std::string round_column(int rnd, const char* suffix);

struct Cell {
    int adv = 0;
    std::string cl;
    int res = 0;
};

struct Row {
    int ref = 0;
    std::string nom, prenom;
    int pointe = 0;
    std::vector<Cell> rounds;  // index 0: round 1
};

struct FileView {
    std::map<std::string, std::string> info;
    std::map<int, Row> players;
    int nbr_rondes = 0;
    int exempt = 0;  // Ref of the bye row, 0 when none

    const Cell& cell(int ref, int rnd) const { return players.at(ref).rounds.at(static_cast<std::size_t>(rnd - 1)); }
};

// A file by its path, or a copy by copy_uri().
class Sqlite {
public:
    Sqlite(const std::string& name, int flags, int busy_ms) {
        if (sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close_v2(db_);
            throw std::runtime_error("sqlite open " + name + ": " + msg);
        }
        sqlite3_busy_timeout(db_, busy_ms);
    }
    ~Sqlite() { sqlite3_close_v2(db_); }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    // Runs `sql` with text parameters; `row` sees each row's statement.
    void run(const std::string& sql, const std::vector<std::string>& params = {},
             const std::function<void(sqlite3_stmt*)>& row = {}) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error("sqlite prepare: " + std::string(sqlite3_errmsg(db_)) + ": " + sql);
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> hold(st, sqlite3_finalize);
        for (std::size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
        for (;;) {
            const int rc = sqlite3_step(st);
            if (rc == SQLITE_DONE) return;
            if (rc != SQLITE_ROW) throw std::runtime_error("sqlite: " + std::string(sqlite3_errmsg(db_)) + ": " + sql);
            if (row) row(st);
        }
    }

    // The first column of the first row of `sql`.
    std::string text(const std::string& sql);

    // The whole database, as this connection reads it, into a new file `target`
    // (SQLite's backup: the pages still in the write-ahead log included).
    void copy_to(const fs::path& target) {
        Sqlite to(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
        sqlite3_backup* backup = sqlite3_backup_init(to.db_, "main", db_, "main");
        if (!backup) throw std::runtime_error("sqlite backup into " + target.string() + ": " + sqlite3_errmsg(to.db_));
        const int stepped = sqlite3_backup_step(backup, -1);
        const int finished = sqlite3_backup_finish(backup);
        if (stepped != SQLITE_DONE || finished != SQLITE_OK)
            throw std::runtime_error("sqlite backup into " + target.string() + ": " + sqlite3_errstr(stepped));
    }

private:
    sqlite3* db_ = nullptr;
};

std::string column_text(sqlite3_stmt* st, int i);

// A copy (a backup, an upload) read as the single file it must be: immutable, so that
// SQLite neither looks for a log beside it nor leaves one there.
std::string copy_uri(const fs::path& file);

// "wal", "delete"...: the file's journal mode, as SQLite opens it.
std::string journal_mode(const fs::path& file);

// The whole file (a path, or a copy's copy_uri()) in one read transaction. Throws when it
// cannot be read (busy included).
FileView read_pairing_file(const std::string& file, int busy_ms = 5000);

// "ok", or what PRAGMA integrity_check found on a copy (or why it could not run).
std::string integrity(const fs::path& copy);

// The display text of a result code, as the feed and the export show it.
const char* disp_of(int code);
double points_of(int code);

struct BoardRef {
    int white = 0, black = 0;
    bool operator<(const BoardRef& o) const { return std::tie(white, black) < std::tie(o.white, o.black); }
};

// The boards of round `rnd` as the pairing table gives them: each pair once, White first.
std::vector<BoardRef> boards_of(const FileView& v, int rnd);
std::string board_disp(const FileView& v, const BoardRef& b, int rnd);

// A round is complete when every board of it has both results; a bye is the pairing
// program's own business, not the arbiters'.
bool round_complete(const FileView& v, int rnd);

// The first round with a board without a result; nbr_rondes + 1 when all are played.
int round_in_progress(const FileView& v);

// ---------------------------------------------------------------------------------------
// What the day shares between its clients (the client thread) and the director (main)

struct Tournament {
    std::string id;
    fs::path file;
    int nbr_rondes = 0;
    bool round_robin = false;
    bool wal = false;                    // the file in WAL mode (journal_mode=wal)
    std::atomic<int> current{0};         // the round in progress (nbr_rondes + 1: finished)
    std::atomic<bool> held{false};       // the writers wait (the file is being swapped)
    std::atomic<int> in_flight{0};       // writes sent and not answered
    std::atomic<bool> unsettled{false};  // a swap window: feeds may show an older file
    int new_rounds = 0;                  // written by the pairing program (director only)
};

// One write of a result: when sent, when (and whether) answered as written.
struct Write {
    std::string trn;
    int rnd = 0;
    BoardRef board;
    std::string result;
    bool correction = false;
    Clock::time_point sent;
    std::optional<Clock::time_point> answered;  // answered as written
    bool not_written = false;                   // answered as not written (busy, refused)
    Wall::time_point sent_wall;                 // the same moments by the server's clock
    std::optional<Wall::time_point> answered_wall;
};

struct CheckIn {
    std::string trn;
    int ref = 0;
    std::string nom, prenom;
};

// An error of a request: its kind and when it came (seconds since the start).
struct Failure {
    std::string why;
    double at = 0;
};

// Counts and answer times of one kind of request.
struct Kind {
    long requests = 0;
    long resent = 0;  // sent again on a new connection, the kept-alive one closed unanswered
    Tally times;
    std::vector<Failure> failures;
    void error(const std::string& why) { failures.push_back({why, since_start()}); }
};

// What the phones reading the event document ("/getevent") got.
struct Documents {
    long whole = 0;
    long before_first = 0;                  // 404 before the first publication
    std::map<std::string, long> not_whole;  // by what was wrong
    std::vector<Failure> cut;               // answers cut short: a fault's, or not whole
    std::vector<std::string> examples;
    std::string last_whole;  // the last body found whole (not parsed again)
    void broken(const std::string& why, double at, const std::string& detail = "") {
        ++not_whole[why];
        if (examples.size() < 5)
            examples.push_back(why + (detail.empty() ? "" : " (" + detail + ")") + " at " +
                               std::to_string(static_cast<int>(at)) + " s");
    }
};

struct Shared {
    unsigned short port = 0;
    std::string user, password;
    std::vector<std::unique_ptr<Tournament>> trns;
    Clock::time_point end;

    std::mutex m;  // guards what follows
    std::vector<Write> writes;
    std::map<std::tuple<std::string, int, BoardRef>, std::vector<std::size_t>> writes_by_board;
    std::vector<CheckIn> checkins_done;
    std::deque<CheckIn> checkins_todo;
    long stale_feeds = 0;
    std::vector<std::string> stale_examples;

    // Set by the director once the event document exists: a 404 to a request sent before
    // is the absence of a first publication, not a fault.
    std::atomic<bool> published{false};

    // Client-thread only (read by the director after the clients have ended).
    std::map<std::string, Kind> kinds;
    Documents documents;

    Tournament* trn(const std::string& id) {
        for (auto& t : trns)
            if (t->id == id) return t.get();
        return nullptr;
    }
};

// "1-0", "0-1" or "X-X" by k, and the result codes of each.
std::string result_text(int k);
std::pair<int, int> codes_of(const std::string& result);

// ---------------------------------------------------------------------------------------
// Feeds: rows and the acknowledged-write check

struct FeedRow {
    BoardRef board;
    std::string res;
    bool bye = false;
};

std::optional<std::vector<FeedRow>> feed_rows(const std::string& body);

// A feed sent at `sent` and read at `read` must show, for each board, the last result
// answered as written before `sent`, or one of the writes still going on meanwhile.
void check_feed(Shared& s, const std::string& trn, int rnd, const std::vector<FeedRow>& rows, Clock::time_point sent,
                Clock::time_point read);

// ---------------------------------------------------------------------------------------
// Clients

struct Timing {
    std::chrono::milliseconds poll{2000};
    std::chrono::milliseconds page{30000};
    std::chrono::milliseconds entry{3000};
    std::chrono::milliseconds checkin{10000};
    std::chrono::milliseconds document{250};
};

// The clients: a phone polling its tournament's round feed and opening pages; a phone
// reading the event document over and over; an arbiter entering their share of the results;
// a check-in desk.
awaitable<void> phone(asio::io_context& ioc, Shared& s, int index, Clock::time_point start, Timing timing);
awaitable<void> document_reader(asio::io_context& ioc, Shared& s, Clock::time_point start, Timing timing);
awaitable<void> arbiter(asio::io_context& ioc, Shared& s, int index, int arbiters, Clock::time_point start,
                        Timing timing, std::uint64_t seed);
awaitable<void> desk(asio::io_context& ioc, Shared& s, Clock::time_point start, Timing timing);

// ---------------------------------------------------------------------------------------
// The server process

struct ServerRun {
    pid_t pid = -1;
    int number = 0;
};

class Server {
public:
    Server(fs::path inst, fs::path event, fs::path data, fs::path logs)
        : inst_(std::move(inst)), event_(std::move(event)), data_(std::move(data)), logs_(std::move(logs)) {}

    fs::path console_log() const { return data_ / "orvanta" / "orvanta.log"; }

    // Starts the server and waits until it serves; false when it did not come up.
    bool start() {
        ++runs_;
        // The last run's log is kept already; without it here, its start line is not taken
        // for this run's.
        std::error_code ec;
        fs::remove(console_log(), ec);
        const std::string asan = "detect_leaks=0";
        pid_ = mvtest::spawn(inst_ / "mirvane", {}, event_,
                             {{"APPDATA", data_.string()}, {"XDG_DATA_HOME", data_.string()}, {"ASAN_OPTIONS", asan}},
                             logs_ / ("server-output-" + std::to_string(runs_) + ".txt"));
        const auto until = Clock::now() + 180s;
        while (Clock::now() < until) {
            if (read_text(console_log()).find("serveur web OK") != std::string::npos) return true;
            if (exited()) return false;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    // Whether the process has ended (its status then in last_status()).
    bool exited() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = status;
        pid_ = -1;
        keep_log();
        return true;
    }

    // SIGTERM, then the exit status; nullopt when it had not ended after `limit` (killed).
    std::optional<int> terminate(std::chrono::seconds limit) {
        if (pid_ <= 0) return status_;
        ::kill(pid_, SIGTERM);
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (exited()) return status_;
            std::this_thread::sleep_for(100ms);
        }
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        keep_log();
        return std::nullopt;
    }

    pid_t pid() const { return pid_; }
    int last_status() const { return status_; }
    int runs() const { return runs_; }

    // The exit status of the last run, with what a sanitizer reported in its output.
    std::string describe(int status) const {
        std::string text = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                           : WIFSIGNALED(status)
                               ? "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")"
                               : "status " + std::to_string(status);
        for (const auto& file : {logs_ / ("server-output-" + std::to_string(runs_) + ".txt"),
                                 logs_ / ("orvanta-run" + std::to_string(runs_) + ".log")}) {
            std::istringstream in(read_text(file));
            std::string line;
            while (std::getline(in, line))
                if (line.starts_with("SUMMARY: ") || line.find("runtime error:") != std::string::npos)
                    return text + ", " + line;
        }
        return text;
    }

private:
    // The server empties its console log at start: each run's log is kept here.
    void keep_log() {
        std::error_code ec;
        fs::copy_file(console_log(), logs_ / ("orvanta-run" + std::to_string(runs_) + ".log"),
                      fs::copy_options::overwrite_existing, ec);
    }

    fs::path inst_, event_, data_, logs_;
    pid_t pid_ = -1;
    int status_ = 0;
    int runs_ = 0;
};

// ---------------------------------------------------------------------------------------
// Resources of the server process

struct Resources {
    std::string when;
    double rss_mb = 0;
    int threads = 0;
    int fds = 0;
    double disk_mb = 0;
};

Resources resources_of(pid_t pid, const std::string& when, const std::vector<fs::path>& folders);

// ---------------------------------------------------------------------------------------
// Publications seen by the fake sites

struct Uploads {
    long maker_tried = 0, maker_made = 0, maker_lacking = 0, maker_lacking_in_lock = 0;
    long fed_tried = 0, fed_made = 0, fed_checked_ok = 0, fed_bad = 0;
    std::vector<std::string> problems;
    std::string last_export;                              // the last export the maker accepted
    std::map<std::string, std::string> last_file;         // file name -> last bytes the federation accepted
    std::vector<std::pair<double, double>> lock_windows;  // seconds since start
};

// Takes the requests the fake sites received since the last call: the maker's exports
// (does each hold every tournament?) and the federation's files (PRAGMA integrity_check).
void take_uploads(Uploads& u, mvtest::FakeOrvanta& orv, mvtest::FakeFedSite& fed, std::size_t trn_count,
                  const fs::path& scratch);

// ---------------------------------------------------------------------------------------
// The export against the files

// Differences between the export's tournaments and the files read directly: the rows of
// each round (White's name, Black's name, result) and the number of players.
std::vector<std::string> compare_export(const std::string& text, const std::vector<std::unique_ptr<Tournament>>& trns);

// What a pairing file holds that the day changes: every round cell and check-in flag.
std::string file_state(const FileView& v);

// ---------------------------------------------------------------------------------------
// The day

struct Fault {
    std::string name;
    std::string outcome;
};

// When a fault (or the day's start) lasted, and the errors of the clients it explains: those
// of a kind it causes that came during it or within `after` seconds of its end (an answer
// awaited meanwhile comes later).
struct Window {
    std::string name;
    std::vector<std::string> causes;  // error kinds as the table names them
    std::string how;                  // how the fault causes them
    double from = 0;
    double to = 1e18;
    double after = 25;  // the clients' longest time-out (20 s) and some room
};

class Day {
public:
    explicit Day(Options o) : o_(std::move(o)), crowd_(crowd_of(o_)) {}
    int run();

private:
    void set_up();
    void director();
    void tick();  // between the faults: the pairing program, uploads, the server's health
    void sleep_ticking(std::chrono::milliseconds d);
    bool ensure_server();
    void fault_lock(Tournament& t, double until);
    void fault_swap(Tournament& t);
    void fault_sites(mvtest::Outage outage, const std::string& name, double until);
    void fault_sigterm();
    void final_publications();
    int report();
    std::string explained_by(const Failure& f) const;
    bool report_backup_copies();
    std::size_t console_count(const std::string& text);

    Options o_;
    Crowd crowd_;
    Shared s_;
    fs::path inst_, event_, data_, logs_, scratch_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<mvtest::FakeFedSite> fed_;
    std::unique_ptr<mvtest::FakeOrvanta> orv_;
    Uploads uploads_;
    std::vector<Fault> faults_;
    std::vector<Window> windows_;
    // The file replaced by a backup copy (`source`) from `from` to `to`.
    struct Swap {
        std::string trn;
        fs::path source;
        Wall::time_point from, to;
    };
    std::vector<Swap> swaps_;
    std::vector<Resources> resources_;
    std::vector<std::string> crashes_;
    double period_ = 0;
    int site_timeout_ = 0;
    Clock::time_point last_pairing_check_;
    Clock::time_point day_start_;
    long pairing_busy_ = 0;
    bool pairing_on_ = true;
};

}  // namespace eventday
