// A compressed event day against the server on loopback, with its faults in turn, and
// what the day must keep.
//
//   eventday --out BUILD/out --work DIR [--minutes 30] [--small] [--seed N]
//
// The server of BUILD/out runs from a private installation on a demo event of four
// tournaments whose pairing files are SQLite files (through the SQLite3 ODBC driver), one of
// them in WAL mode, and publishes to fake federation and maker sites on 127.0.0.1. Beside
// it, all in this process:
// - phones polling the round feed of their tournament every 2 s and opening a page every
//   30 s, each with its own kept-alive connection and cookie;
// - arbiters, logged in, entering the results of their share of the boards of the round in
//   progress, with 5 % corrections; an entry without an answer is sent again as it was
//   until one comes;
// - check-in desks checking players in;
// - phones reading the event document ("/getevent") over and over, publications included;
// - every client sends a request again, once, on a new connection when the server had
//   closed its kept-alive connection before answering (idle, or stopping), as a browser does;
// - a pairing program that, when a round is complete, saves the next one into the file the
//   way such a program does (a copy under the file's lock, renamed over it; the WAL file's
//   log emptied first);
// - the faults in turn, evenly through the day: another program's lock on a pairing file
//   held until a publication has run during it (10 s at least), a pairing file replaced by
//   its last backup for 10 s and restored (its writers hold meanwhile), the two sites
//   answering 500, hanging past the client's time-out, then cutting connections, each
//   until a publication has tried them, and a SIGTERM with a restart.
// Backups and publications run on short periods. At the end the writers stop, two more
// publications run, the server gets SIGTERM, and the files are read directly (SQLite,
// none of the server's code) to check what was answered as written.
//
// One table is printed. The exit status is 1 when a result or a check-in answered as
// written is not in the files with its value, a backup or an uploaded pairing file fails
// PRAGMA integrity_check, a backup's copy lacks a result answered before the backup began,
// the WAL file left WAL mode, an upload to the maker lacks a tournament (no file of the
// day is ever unusable: a locked file must still be exported), the server crashed or did
// not stop cleanly, a feed answered a result older than one the server had acknowledged
// before the request, the export differs from the files, the sites did not get the last
// state of the event, or a phone was answered an event document that was not whole (empty,
// not complete JSON, cut short, or missing after a publication); 2 when the day could not
// be set up. Each error of the clients is shown with the fault that explains it, if any.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/benchclient.h"
#include "foundation/textkit.h"
#include "foundation/value.h"
#include "support/foreignlock.h"
#include "support/program.h"
#include "tasks/fakesites.h"
#include "tools/demoevent/demoevent.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using benchclient::Browser;
using benchclient::Clock;
using benchclient::pause_until;
using benchclient::Tally;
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

Crowd crowd_of(const Options& o) {
    if (o.small) return {40, 4, 1, 20, 60, 40, 8, 30, 2};
    return {250, 8, 2, 100, 500, 200, 14, 160, 6};
}

Clock::time_point g_start;
Wall::time_point g_start_wall;

double since_start() { return std::chrono::duration<double>(Clock::now() - g_start).count(); }
double since_start(Wall::time_point t) { return std::chrono::duration<double>(t - g_start_wall).count(); }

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

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// ---------------------------------------------------------------------------------------
// The pairing files read directly with SQLite: what the day checks against

std::string round_column(int rnd, const char* suffix) {
    char name[32];
    std::snprintf(name, sizeof name, "Rd%02d%s", rnd, suffix);
    return name;
}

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

std::string column_text(sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? reinterpret_cast<const char*>(t) : "";
}

std::string Sqlite::text(const std::string& sql) {
    std::optional<std::string> first;
    run(sql, {}, [&](sqlite3_stmt* st) {
        if (!first) first = column_text(st, 0);
    });
    if (!first) throw std::runtime_error("sqlite: no row: " + sql);
    return *first;
}

// A copy (a backup, an upload) read as the single file it must be: immutable, so that
// SQLite neither looks for a log beside it nor leaves one there.
std::string copy_uri(const fs::path& file) {
    std::string uri = "file:";
    for (const char c : fs::absolute(file).string()) {
        if (c == '%' || c == '?' || c == '#') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            uri += hex;
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

// "wal", "delete"...: the file's journal mode, as SQLite opens it.
std::string journal_mode(const fs::path& file) {
    return Sqlite(file, SQLITE_OPEN_READONLY, 5000).text("PRAGMA journal_mode");
}

// The whole file (a path, or a copy's copy_uri()) in one read transaction. Throws when it
// cannot be read (busy included).
FileView read_pairing_file(const std::string& file, int busy_ms = 5000) {
    Sqlite db(file, SQLITE_OPEN_READONLY, busy_ms);
    FileView v;
    db.run("BEGIN");
    db.run("SELECT Variable, Valeur FROM info", {},
           [&](sqlite3_stmt* st) { v.info[column_text(st, 0)] = column_text(st, 1); });
    v.nbr_rondes = std::stoi(v.info.at("NbrRondes"));
    db.run("SELECT * FROM joueur", {}, [&](sqlite3_stmt* st) {
        std::map<std::string, int> col;
        for (int i = 0; i < sqlite3_column_count(st); ++i) col[sqlite3_column_name(st, i)] = i;
        Row r;
        r.ref = sqlite3_column_int(st, col.at("Ref"));
        r.nom = column_text(st, col.at("Nom"));
        r.prenom = column_text(st, col.at("Prenom"));
        r.pointe = sqlite3_column_int(st, col.at("Pointe"));
        for (int rnd = 1; rnd <= v.nbr_rondes; ++rnd) {
            Cell c;
            c.adv = sqlite3_column_int(st, col.at(round_column(rnd, "Adv")));
            c.cl = column_text(st, col.at(round_column(rnd, "Cl")));
            c.res = sqlite3_column_int(st, col.at(round_column(rnd, "Res")));
            r.rounds.push_back(c);
        }
        if (r.nom == "EXEMPT") v.exempt = r.ref;
        v.players[r.ref] = std::move(r);
    });
    db.run("COMMIT");
    return v;
}

// "ok", or what PRAGMA integrity_check found on a copy (or why it could not run).
std::string integrity(const fs::path& copy) {
    try {
        Sqlite db(copy_uri(copy), SQLITE_OPEN_READONLY, 5000);
        std::string found;
        db.run("PRAGMA integrity_check", {}, [&](sqlite3_stmt* st) {
            if (!found.empty()) found += "; ";
            found += column_text(st, 0);
        });
        return found;
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The display text of a result code, as the feed and the export show it.
const char* disp_of(int code) {
    static const char* const disp[] = {"", "0", "X", "1", "F", "F", "1", "H", "h", "0", "?"};
    return code >= 0 && code <= 10 ? disp[code] : "?";
}

double points_of(int code) {
    switch (code) {
        case 3:
        case 6: return 1.0;
        case 2:
        case 7: return 0.5;
        default: return 0.0;
    }
}

struct BoardRef {
    int white = 0, black = 0;
    bool operator<(const BoardRef& o) const { return std::tie(white, black) < std::tie(o.white, o.black); }
};

// The boards of round `rnd` as the pairing table gives them: each pair once, White first.
std::vector<BoardRef> boards_of(const FileView& v, int rnd) {
    std::vector<BoardRef> boards;
    for (const auto& [ref, row] : v.players) {
        const Cell& c = row.rounds.at(static_cast<std::size_t>(rnd - 1));
        if (c.adv < ref || (c.cl != "B" && c.cl != "N")) continue;
        boards.push_back(c.cl == "B" ? BoardRef{ref, c.adv} : BoardRef{c.adv, ref});
    }
    return boards;
}

std::string board_disp(const FileView& v, const BoardRef& b, int rnd) {
    const int w = v.cell(b.white, rnd).res;
    const int k = v.players.count(b.black) ? v.cell(b.black, rnd).res : 0;
    if (w == 0 && k == 0) return "";
    if (b.black == v.exempt) return "1-F";
    return std::string(disp_of(w)) + "-" + disp_of(k);
}

// A round is complete when every board of it has both results; a bye is the pairing
// program's own business, not the arbiters'.
bool round_complete(const FileView& v, int rnd) {
    for (const auto& b : boards_of(v, rnd)) {
        if (b.white == v.exempt || b.black == v.exempt) continue;
        if (v.cell(b.white, rnd).res == 0 || v.cell(b.black, rnd).res == 0) return false;
    }
    return true;
}

// The first round with a board without a result; nbr_rondes + 1 when all are played.
int round_in_progress(const FileView& v) {
    for (int rnd = 1; rnd <= v.nbr_rondes; ++rnd)
        if (!boards_of(v, rnd).empty() && !round_complete(v, rnd)) return rnd;
    for (int rnd = 1; rnd <= v.nbr_rondes; ++rnd)
        if (boards_of(v, rnd).empty()) return rnd;
    return v.nbr_rondes + 1;
}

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
    long before_first = 0;                   // 404 before the first publication
    std::map<std::string, long> not_whole;   // by what was wrong
    std::vector<Failure> cut;                // answers cut short: a fault's, or not whole
    std::vector<std::string> examples;
    std::string last_whole;                  // the last body found whole (not parsed again)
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

std::string why_failed(const std::exception& e) {
    if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
        const auto code = se->code();
        if (code == boost::asio::error::connection_refused) return "refused connection";
        if (code == boost::beast::error::timeout) return "time-out";
        return "cut";
    }
    return "other";
}

std::string result_text(int k) {
    static const char* const results[] = {"1-0", "0-1", "X-X"};
    return results[k % 3];
}

std::pair<int, int> codes_of(const std::string& result) {
    if (result == "1-0") return {3, 1};
    if (result == "0-1") return {1, 3};
    return {2, 2};
}

// ---------------------------------------------------------------------------------------
// Feeds: rows and the acknowledged-write check

struct FeedRow {
    BoardRef board;
    std::string res;
    bool bye = false;
};

std::optional<std::vector<FeedRow>> feed_rows(const std::string& body) {
    try {
        const Value doc = Value::parse(body);
        if (!doc.contains("data") || !doc["data"].is_array()) return std::nullopt;
        std::vector<FeedRow> rows;
        for (const auto& row : doc["data"])
            rows.push_back({{row.at("Ref1").get<int>(), row.at("Ref2").get<int>()},
                            row.at("RES").get<std::string>(),
                            row.at("p1").at("name") == "EXEMPT" || row.at("p2").at("name") == "EXEMPT"});
        return rows;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A feed sent at `sent` and read at `read` must show, for each board, the last result
// answered as written before `sent`, or one of the writes still going on meanwhile.
void check_feed(Shared& s, const std::string& trn, int rnd, const std::vector<FeedRow>& rows, Clock::time_point sent,
                Clock::time_point read) {
    std::lock_guard lock(s.m);
    for (const auto& row : rows) {
        const auto it = s.writes_by_board.find({trn, rnd, row.board});
        if (it == s.writes_by_board.end()) continue;
        std::optional<std::size_t> last_before;
        std::set<std::string> acceptable;
        for (std::size_t i : it->second) {
            const Write& w = s.writes[i];
            if (w.answered && *w.answered < sent) {
                if (!last_before || *w.answered > *s.writes[*last_before].answered) last_before = i;
            } else if (w.sent < read && !w.not_written) {
                acceptable.insert(w.result);
            }
        }
        if (!last_before) continue;
        acceptable.insert(s.writes[*last_before].result);
        if (acceptable.count(row.res)) continue;
        ++s.stale_feeds;
        if (s.stale_examples.size() < 5)
            s.stale_examples.push_back(trn + " round " + std::to_string(rnd) + " board " +
                                       std::to_string(row.board.white) + "-" + std::to_string(row.board.black) +
                                       ": feed \"" + row.res + "\", acknowledged \"" + s.writes[*last_before].result +
                                       "\"");
    }
}

// ---------------------------------------------------------------------------------------
// Clients

struct Timing {
    std::chrono::milliseconds poll{2000};
    std::chrono::milliseconds page{30000};
    std::chrono::milliseconds entry{3000};
    std::chrono::milliseconds checkin{10000};
    std::chrono::milliseconds document{250};
};

// One request of `kind` through `b`: counted, its answer time kept, and counted as resent
// when the browser sent it again on a new connection.
awaitable<Browser::Answer> ask(Browser& b, Kind& kind, bhttp::verb verb, const std::string& target,
                               const std::string& form = "") {
    ++kind.requests;
    const long resent = b.resent();
    const auto t0 = Clock::now();
    try {
        auto a = co_await b.request(verb, target, form);
        kind.times.add(Clock::now() - t0);
        kind.resent += b.resent() - resent;
        co_return a;
    } catch (...) {
        kind.resent += b.resent() - resent;
        throw;
    }
}

awaitable<void> phone(asio::io_context& ioc, Shared& s, int index, Clock::time_point start, Timing timing) {
    Browser b(ioc, s.port, 10s);
    Tournament& t = *s.trns[static_cast<std::size_t>(index) % s.trns.size()];
    auto next_page = start + std::chrono::milliseconds(timing.page.count() * (index % 7 + 1) / 8);
    int page_turn = index;
    for (auto next = start; next < s.end; next += timing.poll) {
        co_await pause_until(next);
        const int rnd = std::min(t.current.load(), t.nbr_rondes);
        const bool unsettled = t.unsettled.load();
        Kind& feed = s.kinds["phones: round feed"];
        const auto t0 = Clock::now();
        try {
            const auto a = co_await ask(b, feed, bhttp::verb::get, "/mod/ronde.tbl/" + t.id + "/" + std::to_string(rnd));
            const auto t1 = Clock::now();
            const auto rows = a.status == 200 ? feed_rows(a.body) : std::nullopt;
            if (a.status != 200)
                feed.error("status " + std::to_string(a.status));
            else if (!rows)
                feed.error("not a feed");
            else if (!unsettled && !t.unsettled.load())
                check_feed(s, t.id, rnd, *rows, t0, t1);
        } catch (const std::exception& e) {
            feed.error(why_failed(e));
        }
        if (Clock::now() < next_page) continue;
        next_page += timing.page;
        const std::string targets[] = {"/mod/ronde.page/" + t.id + "/" + std::to_string(rnd), "/getevent",
                                       "/mod/zedu.ls_score"};
        Kind& page = s.kinds["phones: pages"];
        try {
            const auto a = co_await ask(b, page, bhttp::verb::get, targets[page_turn++ % 3]);
            if (a.status != 200) page.error("status " + std::to_string(a.status));
        } catch (const std::exception& e) {
            page.error(why_failed(e));
        }
    }
}

// Whether `body` is the whole event document: complete JSON with every tournament. The
// document changes only at publications: a body found whole already is not parsed again.
bool whole_document(Shared& s, const std::string& body) {
    if (body.empty()) return false;
    if (body == s.documents.last_whole) return true;
    try {
        const Value doc = Value::parse(body);
        if (!doc.is_object() || !doc.contains("Trn") || doc["Trn"].size() != s.trns.size()) return false;
    } catch (const std::exception&) {
        return false;
    }
    s.documents.last_whole = body;
    return true;
}

// A phone on the event's page reading "/getevent" over and over, through the publications:
// each answer is the whole document, or 404 before the first publication.
awaitable<void> document_reader(asio::io_context& ioc, Shared& s, Clock::time_point start, Timing timing) {
    Browser b(ioc, s.port, 10s);
    Kind& kind = s.kinds["phones: event document"];
    Documents& docs = s.documents;
    for (auto next = start; next < s.end; next += timing.document) {
        co_await pause_until(next);
        const bool published = s.published.load();
        try {
            const auto a = co_await ask(b, kind, bhttp::verb::get, "/getevent");
            if (a.status == 404 && !published) {
                ++docs.before_first;
            } else if (a.status != 200) {
                kind.error("status " + std::to_string(a.status));
                if (a.status == 404) docs.broken("404 after a publication", since_start());
            } else if (whole_document(s, a.body)) {
                ++docs.whole;
            } else {
                kind.error("not the whole document");
                docs.broken(a.body.empty() ? "200 with an empty body" : "200, not whole JSON", since_start(),
                            std::to_string(a.body.size()) + " bytes");
            }
        } catch (const std::exception& e) {
            kind.error(why_failed(e));
            if (b.cut_short()) docs.cut.push_back(kind.failures.back());
        }
    }
}

awaitable<bool> login(Browser& b, Shared& s, Kind& kind) {
    try {
        const auto a = co_await ask(b, kind, bhttp::verb::post, "/login",
                                    "username=" + percent_encode(s.user) + "&password=" + percent_encode(s.password));
        if (a.status == 302 && b.has_cookie("zjeton")) co_return true;
        kind.error("login refused, status " + std::to_string(a.status));
    } catch (const std::exception& e) {
        kind.error(why_failed(e));
    }
    co_return false;
}

// What an answer to an entry or a check-in said.
enum class Said { written, busy, refused, failed, logged_out };

// A write the server refused, counted by why: busy (another program's lock) or refused.
Said refusal(const std::string& why, Kind& kind) {
    if (why.find("occup") != std::string::npos) {
        kind.error("busy (file locked)");
        return Said::busy;
    }
    kind.error("refused: " + why.substr(0, why.find(':')));
    return Said::refused;
}

Said entry_answer(const Browser::Answer& a, Kind& kind) {
    if (a.status == 302) return Said::logged_out;
    if (a.status != 200) {
        kind.error("status " + std::to_string(a.status));
        return Said::failed;
    }
    try {
        const Value reply = Value::parse(a.body);
        const Value& data = reply.at("data");
        if (!data.contains("error")) return Said::written;
        return refusal(data["error"].get<std::string>(), kind);
    } catch (const std::exception&) {
        kind.error("not a reply");
        return Said::failed;
    }
}

struct Pending {
    std::string trn;
    int rnd = 0;
    BoardRef board;
    std::string result;
    bool force = false;
};

struct ArbiterBook {
    int round = 0;
    std::deque<Pending> todo;
};

// An arbiter's own boards: their share of the round in progress of each tournament, read
// from the feed when the round starts, entered in turn; 5 % of the entries correct one of
// the boards it wrote. An entry left without an answer (or busy, or logged out) is sent again
// before anything else, as a correction when it may have been written.
awaitable<void> arbiter(asio::io_context& ioc, Shared& s, int index, int arbiters, Clock::time_point start,
                        Timing timing, std::uint64_t seed) {
    Browser b(ioc, s.port, 20s);
    std::mt19937_64 rng(seed + static_cast<std::uint64_t>(index));
    std::map<std::string, ArbiterBook> books;
    std::map<std::tuple<std::string, int, BoardRef>, std::string> mine;  // written boards and their result
    std::optional<Pending> again;
    std::size_t turn = static_cast<std::size_t>(index);
    bool logged = false;
    const auto stop = s.end + 60s;  // an entry without an answer is settled after the day
    for (auto next = start; (next < s.end || again) && next < stop; next += timing.entry) {
        co_await pause_until(next);
        if (!logged) {
            logged = co_await login(b, s, s.kinds["arbiters: login"]);
            if (!logged) continue;
        }
        std::optional<Pending> p = again;
        if (!p && !mine.empty() && std::uniform_int_distribution<int>(0, 99)(rng) < 5) {
            auto it = mine.begin();
            std::advance(it, std::uniform_int_distribution<std::size_t>(0, mine.size() - 1)(rng));
            const auto& [key, result] = *it;
            std::string other = result;
            while (other == result) other = result_text(std::uniform_int_distribution<int>(0, 2)(rng));
            p = Pending{std::get<0>(key), std::get<1>(key), std::get<2>(key), other, true};
        }
        for (std::size_t k = 0; !p && k < s.trns.size(); ++k) {
            Tournament& t = *s.trns[(turn + k) % s.trns.size()];
            const int cur = t.current.load();
            if (cur > t.nbr_rondes || t.held.load()) continue;
            ArbiterBook& book = books[t.id];
            if (book.round != cur) {
                Kind& feed = s.kinds["arbiters: round feed"];
                try {
                    const auto a =
                        co_await ask(b, feed, bhttp::verb::get, "/mod/ronde.tbl/" + t.id + "/" + std::to_string(cur));
                    const auto rows = a.status == 200 ? feed_rows(a.body) : std::nullopt;
                    if (!rows) {
                        feed.error(a.status == 200 ? "not a feed" : "status " + std::to_string(a.status));
                        continue;
                    }
                    book.round = cur;
                    book.todo.clear();
                    for (const auto& row : *rows)
                        if (row.res.empty() && !row.bye &&
                            std::min(row.board.white, row.board.black) % arbiters == index)
                            book.todo.push_back({t.id, cur, row.board, result_text(static_cast<int>(rng() % 3))});
                } catch (const std::exception& e) {
                    feed.error(why_failed(e));
                    continue;
                }
            }
            if (book.todo.empty()) continue;
            p = book.todo.front();
            book.todo.pop_front();
        }
        ++turn;
        if (!p) continue;
        Tournament& t = *s.trn(p->trn);
        ++t.in_flight;  // before the test: the swap waits for the writes it could not see
        if (t.held.load()) {
            // The file is being swapped: the entry waits (a first entry goes back to its book).
            --t.in_flight;
            if (!again && !p->force) books[p->trn].todo.push_front(*p);
            continue;
        }

        const std::string target = std::string("/mod/ronde.") + (p->force ? "force" : "update") +
                                   "?Ref1=" + std::to_string(p->board.white) +
                                   "&Ref2=" + std::to_string(p->board.black) + "&TrnID=" + percent_encode(p->trn) +
                                   "&rnd=" + std::to_string(p->rnd) + "&result=" + p->result;
        std::size_t at;
        {
            std::lock_guard lock(s.m);
            at = s.writes.size();
            s.writes.push_back(
                {p->trn, p->rnd, p->board, p->result, p->force, Clock::now(), std::nullopt, false, Wall::now(), {}});
            s.writes_by_board[{p->trn, p->rnd, p->board}].push_back(at);
        }
        Kind& kind = s.kinds[p->force ? "arbiters: corrections" : "arbiters: results"];
        std::optional<Said> said;
        try {
            const auto a = co_await ask(b, kind, bhttp::verb::get, target);
            said = entry_answer(a, kind);
        } catch (const std::exception& e) {
            kind.error(why_failed(e));
        }
        --t.in_flight;
        again.reset();
        std::lock_guard lock(s.m);
        Write& w = s.writes[at];
        if (said == Said::written) {
            w.answered = Clock::now();
            w.answered_wall = Wall::now();
            mine[{p->trn, p->rnd, p->board}] = p->result;
        } else if (!said || said == Said::failed) {
            // Perhaps written: sent again as a correction of the same result.
            again = Pending{p->trn, p->rnd, p->board, p->result, true};
        } else {
            w.not_written = true;  // the answer says so
            if (said == Said::logged_out) logged = false;
            if (said == Said::refused && p->force) continue;  // the players do not meet: dropped
            again = *p;
            // Refused as a first entry: the board has a result already, so it is corrected.
            if (said == Said::refused) again->force = true;
        }
    }
}

awaitable<void> desk(asio::io_context& ioc, Shared& s, Clock::time_point start, Timing timing) {
    Browser b(ioc, s.port, 20s);
    bool logged = false;
    for (auto next = start; next < s.end; next += timing.checkin) {
        co_await pause_until(next);
        if (!logged) {
            logged = co_await login(b, s, s.kinds["desks: login"]);
            if (!logged) continue;
        }
        CheckIn c;
        {
            std::lock_guard lock(s.m);
            if (s.checkins_todo.empty()) co_return;
            c = s.checkins_todo.front();
            s.checkins_todo.pop_front();
        }
        Tournament& t = *s.trn(c.trn);
        ++t.in_flight;
        if (t.held.load()) {
            --t.in_flight;
            std::lock_guard lock(s.m);
            s.checkins_todo.push_back(c);
            continue;
        }
        Kind& kind = s.kinds["desks: check-ins"];
        std::optional<Said> said;
        try {
            const auto a = co_await ask(b, kind, bhttp::verb::get,
                                        "/jupdate/?Nom=" + percent_encode(c.nom) + "&Prenom=" + percent_encode(c.prenom) +
                                            "&get_ref=" + std::to_string(c.ref) + "&TrnID=" + percent_encode(c.trn) +
                                            "&Pointe=true");
            if (a.status == 302) {
                said = Said::logged_out;
            } else if (a.status != 200) {
                kind.error("status " + std::to_string(a.status));
            } else {
                const Value reply = Value::parse(a.body);
                const Value& data = reply.at("data");
                const long long n = data.at("nbr").get<long long>();
                if (n == 1)
                    said = Said::written;
                else if (data.contains("error"))
                    refusal(data["error"].get<std::string>(), kind);
                else
                    kind.error("answered nbr " + std::to_string(n));
            }
        } catch (const std::exception& e) {
            kind.error(why_failed(e));
        }
        --t.in_flight;
        std::lock_guard lock(s.m);
        if (said == Said::written) {
            s.checkins_done.push_back(c);
        } else {
            if (said == Said::logged_out) logged = false;
            s.checkins_todo.push_back(c);  // tried again later
        }
    }
}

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

std::uintmax_t folder_bytes(const fs::path& dir) {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code ec2;
        if (it->is_regular_file(ec2)) n += it->file_size(ec2);
    }
    return n;
}

Resources resources_of(pid_t pid, const std::string& when, const std::vector<fs::path>& folders) {
    Resources r;
    r.when = when;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) r.rss_mb = std::stod(line.substr(6)) / 1024.0;
        if (line.starts_with("Threads:")) r.threads = std::stoi(line.substr(8));
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++r.fds;
    std::uintmax_t bytes = 0;
    for (const auto& f : folders) bytes += folder_bytes(f);
    r.disk_mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
    return r;
}

// ---------------------------------------------------------------------------------------
// The pairing program

struct Standing {
    int ref;
    double score;
    std::set<int> met;
    std::string last_colour;
    bool had_bye = false;
};

// Round `rnd` of a Swiss from the file as it stands: by score, then Ref, each player with
// the next one not met yet; the lowest without a bye gets it when the count is odd.
std::vector<std::pair<int, int>> swiss_pairing(const FileView& v, int rnd, int& bye) {
    std::vector<Standing> st;
    for (const auto& [ref, row] : v.players) {
        if (ref == v.exempt) continue;
        Standing s{ref, 0, {}, "", false};
        for (int r = 1; r < rnd; ++r) {
            const Cell& c = row.rounds[static_cast<std::size_t>(r - 1)];
            s.score += points_of(c.res);
            if (c.adv) s.met.insert(c.adv);
            if (c.adv && c.adv == v.exempt) s.had_bye = true;
            if (c.cl == "B" || c.cl == "N") s.last_colour = c.cl;
        }
        st.push_back(std::move(s));
    }
    std::stable_sort(st.begin(), st.end(), [](const Standing& a, const Standing& b) {
        return a.score != b.score ? a.score > b.score : a.ref < b.ref;
    });
    bye = 0;
    if (st.size() % 2 == 1) {
        auto it = std::find_if(st.rbegin(), st.rend(), [](const Standing& s) { return !s.had_bye; });
        const auto pos = it == st.rend() ? st.size() - 1 : static_cast<std::size_t>(st.rend() - it - 1);
        bye = st[pos].ref;
        st.erase(st.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    std::vector<std::pair<int, int>> boards;
    std::vector<bool> used(st.size(), false);
    for (std::size_t i = 0; i < st.size(); ++i) {
        if (used[i]) continue;
        used[i] = true;
        std::size_t j = i + 1;
        while (j < st.size() && (used[j] || st[i].met.count(st[j].ref))) ++j;
        if (j >= st.size()) {
            j = i + 1;
            while (used[j]) ++j;
        }
        used[j] = true;
        const bool i_white =
            st[i].last_colour != st[j].last_colour ? st[i].last_colour == "N" : (boards.size() + rnd) % 2 == 0;
        boards.emplace_back(i_white ? st[i].ref : st[j].ref, i_white ? st[j].ref : st[i].ref);
    }
    return boards;
}

// A file in WAL mode saved the way replace_by_rename saves: a copy under the file's lock,
// changed and renamed over the file. A copy of the file alone would lack the commits still
// in its log, and that log's pages would then be read as the new file's: the log is emptied
// into the file first (a checkpoint) and must still be empty once the lock is held, the copy
// is made through SQLite, and it is set in WAL mode again before its rename.
void replace_wal_by_rename(const fs::path& file, const std::function<void(const fs::path&)>& change) {
    const fs::path wal = file.string() + "-wal";
    const fs::path copy = file.string() + ".saving";
    const auto remove_copy = [&] {
        std::error_code ec;
        for (const char* end : {"", "-wal", "-shm"}) fs::remove(copy.string() + end, ec);
    };
    for (int tries = 1;; ++tries) {
        Sqlite hold(file, SQLITE_OPEN_READWRITE, 5000);
        const bool emptied = hold.text("PRAGMA wal_checkpoint(TRUNCATE)") == "0";
        hold.run("BEGIN EXCLUSIVE");  // in WAL mode, the write lock: others still read
        std::error_code ec;
        const auto left = fs::file_size(wal, ec);
        if (!emptied || (!ec && left != 0)) {
            // Another program committed between the checkpoint and the lock.
            hold.run("ROLLBACK");
            if (tries == 10) throw std::runtime_error("pairing program: the log of " + file.string() + " stays full");
            std::this_thread::sleep_for(50ms);
            continue;
        }
        remove_copy();
        try {
            Sqlite(file, SQLITE_OPEN_READONLY, 5000).copy_to(copy);
            if (change) change(copy);
            const std::string mode = Sqlite(copy, SQLITE_OPEN_READWRITE, 5000).text("PRAGMA journal_mode = WAL");
            if (mode != "wal") throw std::runtime_error("pairing program: the copy stays in journal mode " + mode);
            fs::rename(copy, file);
        } catch (...) {
            remove_copy();
            throw;
        }
        hold.run("ROLLBACK");
        return;
    }
}

// Saves round `rnd + 1` (or, for a round robin, only its start) into the file as a pairing
// program does: a copy made under the file's lock, changed, renamed over the file.
void pair_next_round(Tournament& t, const FileView& v, int rnd) {
    const int next = rnd + 1;
    const auto save = t.wal ? replace_wal_by_rename : mvtest::replace_by_rename;
    save(t.file, [&](const fs::path& copy) {
        Sqlite db(copy, SQLITE_OPEN_READWRITE, 5000);
        db.run("BEGIN");
        if (!t.round_robin) {
            int bye = 0;
            for (const auto& [w, k] : swiss_pairing(v, next, bye)) {
                for (const auto& [ref, adv, cl] : {std::tuple{w, k, "B"}, std::tuple{k, w, "N"}})
                    db.run("UPDATE joueur SET " + round_column(next, "Adv") + " = ?, " + round_column(next, "Cl") +
                               " = ?, " + round_column(next, "Res") + " = 0 WHERE Ref = ?",
                           {std::to_string(adv), cl, std::to_string(ref)});
            }
            if (bye)
                db.run("UPDATE joueur SET " + round_column(next, "Adv") + " = ?, " + round_column(next, "Cl") +
                           " = 'F', " + round_column(next, "Res") + " = 3 WHERE Ref = ?",
                       {std::to_string(v.exempt), std::to_string(bye)});
        }
        db.run("UPDATE info SET Valeur = ? WHERE Variable = 'RondeActive'", {std::to_string(next)});
        db.run("COMMIT");
    });
}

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

void take_uploads(Uploads& u, mvtest::FakeOrvanta& orv, mvtest::FakeFedSite& fed, std::size_t trn_count,
                  const fs::path& scratch) {
    const double now = since_start();
    for (const auto& r : orv.take_requests()) {
        for (const auto& f : r.files) {
            ++u.maker_tried;
            if (r.status == 200) ++u.maker_made;
            std::size_t present = 0;
            try {
                const Value doc = Value::parse(f.content);
                present = doc.at("Trn").size();
            } catch (const std::exception&) {
            }
            if (present < trn_count) {
                ++u.maker_lacking;
                bool in_lock = false;
                for (const auto& [from, to] : u.lock_windows) in_lock |= now >= from && now <= to + 30;
                if (in_lock) ++u.maker_lacking_in_lock;
                if (u.problems.size() < 8)
                    u.problems.push_back("export at " + std::to_string(static_cast<int>(now)) + " s has " +
                                         std::to_string(present) + " of " + std::to_string(trn_count) + " tournaments" +
                                         (in_lock ? " (a file was locked)" : ""));
            } else if (r.status == 200) {
                u.last_export = f.content;
            }
        }
    }
    for (const auto& r : fed.take_requests()) {
        for (const auto& f : r.files) {
            ++u.fed_tried;
            if (r.status == 200) ++u.fed_made;
            const fs::path copy = scratch / ("upload-" + f.filename);
            write_text(copy, f.content);
            const std::string check = integrity(copy);
            fs::remove(copy);
            if (check == "ok") {
                ++u.fed_checked_ok;
                if (r.status == 200) u.last_file[f.filename] = f.content;
            } else {
                ++u.fed_bad;
                if (u.problems.size() < 8) u.problems.push_back("uploaded " + f.filename + ": " + check);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// The export against the files

// Differences between the export's tournaments and the files read directly: the rows of
// each round (White's name, Black's name, result) and the number of players.
std::vector<std::string> compare_export(const std::string& text, const std::vector<std::unique_ptr<Tournament>>& trns) {
    std::vector<std::string> diffs;
    Value doc;
    try {
        doc = Value::parse(text);
    } catch (const std::exception& e) {
        return {std::string("export unreadable: ") + e.what()};
    }
    const Value& all = doc["Trn"];
    for (const auto& tp : trns) {
        const Tournament& t = *tp;
        const FileView v = read_pairing_file(t.file);
        // The entry of the tournament is known by its name in its info.
        const Value* found = nullptr;
        for (const auto& [key, e] : all.items())
            if (e.contains("info") && e["info"].value("Nom", Value()) == v.info.at("Nom")) found = &e;
        if (!found) {
            diffs.push_back(t.id + ": not in the export");
            continue;
        }
        const Value& entry = *found;
        const auto name = [&](int ref) {
            const Row& r = v.players.at(ref);
            return ref == v.exempt || r.prenom.empty() ? r.nom : r.nom + " " + r.prenom;
        };
        std::size_t players = 0;
        for (const auto& [ref, r] : v.players) players += ref != v.exempt;
        if (entry["players"].size() != players)
            diffs.push_back(t.id + ": " + std::to_string(entry["players"].size()) + " players exported, " +
                            std::to_string(players) + " in the file");
        for (int rnd = 1; rnd <= v.nbr_rondes; ++rnd) {
            std::multiset<std::string> in_file, exported;
            for (const auto& b : boards_of(v, rnd))
                in_file.insert(name(b.white) + " | " + name(b.black) + " | " + board_disp(v, b, rnd));
            char label[16];
            std::snprintf(label, sizeof label, "Rd%02d", rnd);
            if (entry["data"].contains(label))
                for (const auto& row : entry["data"][label])
                    exported.insert(row["p1"]["name"].get<std::string>() + " | " +
                                    row["p2"]["name"].get<std::string>() + " | " + row["RES"].get<std::string>());
            if (in_file == exported) continue;
            std::vector<std::string> only_file, only_export;
            std::set_difference(in_file.begin(), in_file.end(), exported.begin(), exported.end(),
                                std::back_inserter(only_file));
            std::set_difference(exported.begin(), exported.end(), in_file.begin(), in_file.end(),
                                std::back_inserter(only_export));
            diffs.push_back(t.id + " " + label + ": " + std::to_string(only_file.size()) + " rows only in the file" +
                            (only_file.empty() ? "" : " (" + only_file.front() + ")") + ", " +
                            std::to_string(only_export.size()) + " only in the export" +
                            (only_export.empty() ? "" : " (" + only_export.front() + ")"));
        }
    }
    return diffs;
}

// What a pairing file holds that the day changes: every round cell and check-in flag.
std::string file_state(const FileView& v) {
    // Built piece by piece: GCC 12 warns of overlapping copies in a chain of "+".
    std::string s;
    for (const auto& [ref, r] : v.players) {
        s.append(std::to_string(ref)).append(":").append(std::to_string(r.pointe));
        for (const auto& c : r.rounds)
            s.append(",").append(std::to_string(c.adv)).append(c.cl).append(std::to_string(c.res));
        s += ";";
    }
    for (const auto& [k, val] : v.info) s.append(k).append("=").append(val).append(";");
    return s;
}

// ---------------------------------------------------------------------------------------
// Backups

// When a backup began, from its folder's name ("bak-%d-%m-%yT%H-%M-%S-<label>", the
// server's local time, to the second); nullopt for another name.
std::optional<Wall::time_point> backup_start(const std::string& name) {
    if (!name.starts_with("bak-")) return std::nullopt;
    std::tm tm{};
    const char* rest = ::strptime(name.c_str() + 4, "%d-%m-%yT%H-%M-%S", &tm);
    if (!rest || *rest != '-') return std::nullopt;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == -1) return std::nullopt;
    return Wall::from_time_t(t);
}

// The last change of a folder: a backup's last copy is renamed into its folder at its end.
Wall::time_point changed_at(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Wall::now();
    return Wall::time_point(std::chrono::duration_cast<Wall::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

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

void Day::set_up() {
    inst_ = o_.work / "inst";
    event_ = o_.work / "event";
    data_ = o_.work / "data";
    logs_ = o_.work / "logs";
    scratch_ = o_.work / "scratch";
    for (const auto& d : {data_, logs_, scratch_}) fs::create_directories(d);

    s_.port = static_cast<unsigned short>(mvtest::free_port());
    mvtest::private_installation(o_.out / "mirvane", inst_, s_.port);
    // Every phone of the day comes from loopback: one address holds them all.
    std::ofstream(inst_ / "app.ini", std::ios::app) << "max_connections_per_address = 2000\n";

    // The demo event, one more Swiss with four rounds to go, every tournament published.
    mv::demoevent::EventOptions eo;
    eo.seed = o_.seed;
    eo.open_players = crowd_.open;
    eo.haley_players = crowd_.haley;
    eo.rr_players = crowd_.round_robin;
    eo.port = s_.port;
    const auto files = mv::demoevent::write_demo_event(event_, eo);
    s_.user = files.user;
    s_.password = files.password;
    std::mt19937_64 rng(o_.seed + 1);
    const auto rapide = mv::demoevent::make_swiss({"Rapide du soir", crowd_.rapide, 9, 5, 0.5}, rng);
    rapide.write(event_ / "rapide.zedu");

    // Minutes of the day scale the periods: a publication and a backup every 2 s per minute
    // of the day (every minute in a 30-minute day), the sites' time-out with them.
    period_ = std::clamp(2.0 * o_.minutes, 5.0, 60.0);
    site_timeout_ = std::clamp(o_.minutes, 3, 30);
    std::string yaml = read_text(files.event_yaml);
    yaml = replace_all(yaml, ";X;0", ";s3cret;1");
    yaml = replace_all(yaml, "auto_save: 0", "auto_save: " + std::to_string(static_cast<int>(period_) - 1));
    // The local copy lands in the event folder, which "/getevent" serves.
    yaml = replace_all(yaml, "auto_publish: 0",
                       "auto_publish: " + std::to_string(static_cast<int>(period_) - 1) +
                           "\n  event_id: event\n  event_pass: daypass\n  event_local: " + o_.work.string());
    const std::string rapide_line =
        "  - RAPIDE;rapide.zedu;" + rapide.info["Homologation"].get<std::string>() + ";s3cret;1\n";
    yaml = replace_all(yaml, "colors:\n", rapide_line + "colors:\n");
    write_text(files.event_yaml, yaml);

    fed_ = std::make_unique<mvtest::FakeFedSite>();
    orv_ = std::make_unique<mvtest::FakeOrvanta>();
    std::ofstream(files.config_ini, std::ios::app)
        << "\n[sites]\nffe_site = " << fed_->base() << "\norvanta_site = " << orv_->base()
        << "\ntimeout = " << site_timeout_ << "\n";

    // One file in WAL mode, as an arbiter may set it; the faults on a file meet the open's,
    // which keeps its rollback journal.
    struct Entry {
        const char* id;
        const char* file;
        bool rr;
        bool wal;
    };
    for (const Entry& e : {Entry{"OPEN", "open.zedu", false, false}, Entry{"Accession", "accession.zedu", false, true},
                           Entry{"FERME", "ferme.zedu", true, false}, Entry{"RAPIDE", "rapide.zedu", false, false}}) {
        auto t = std::make_unique<Tournament>();
        t->id = e.id;
        t->file = event_ / e.file;
        t->round_robin = e.rr;
        t->wal = e.wal;
        if (e.wal && Sqlite(t->file, SQLITE_OPEN_READWRITE, 5000).text("PRAGMA journal_mode = WAL") != "wal")
            throw std::runtime_error("cannot set " + t->file.string() + " in WAL mode");
        const FileView v = read_pairing_file(t->file);
        t->nbr_rondes = v.nbr_rondes;
        t->current = round_in_progress(v);
        s_.trns.push_back(std::move(t));
    }

    // Check-ins: players not checked in yet, drawn from every tournament.
    std::vector<CheckIn> pool;
    for (const auto& t : s_.trns) {
        const FileView v = read_pairing_file(t->file);
        for (const auto& [ref, r] : v.players)
            if (ref != v.exempt && !r.pointe) pool.push_back({t->id, ref, r.nom, r.prenom});
    }
    std::shuffle(pool.begin(), pool.end(), rng);
    pool.resize(std::min<std::size_t>(pool.size(), static_cast<std::size_t>(crowd_.checkins)));
    s_.checkins_todo.assign(pool.begin(), pool.end());

    server_ = std::make_unique<Server>(inst_, event_, data_, logs_);
    windows_.push_back({"before the first publication", {"status 404"},
                        "\"/getevent\" answers 404 until the first publication has written the document", 0, 1e18, 5});
}

std::size_t Day::console_count(const std::string& text) {
    const std::string log = read_text(server_->console_log());
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}

bool Day::ensure_server() {
    if (!server_->exited()) return true;
    if (server_->runs() > 10) return false;  // it cannot stay up: the day goes on without it
    const std::string why = server_->describe(server_->last_status());
    crashes_.push_back("the server ended by itself at " + std::to_string(static_cast<int>(since_start())) + " s (" +
                       why + ")");
    note("server ended by itself (%s): restarting", why.c_str());
    if (!server_->start()) {
        crashes_.push_back("the server did not start again");
        return false;
    }
    return true;
}

void Day::tick() {
    ensure_server();
    if (!s_.published.load() && fs::exists(event_ / "1event.json")) {
        s_.published = true;
        windows_.front().to = since_start();
    }
    take_uploads(uploads_, *orv_, *fed_, s_.trns.size(), scratch_);
    if (!pairing_on_ || Clock::now() - last_pairing_check_ < 2s) return;
    last_pairing_check_ = Clock::now();
    for (auto& tp : s_.trns) {
        Tournament& t = *tp;
        const int cur = t.current.load();
        if (t.held.load() || cur > t.nbr_rondes) continue;
        try {
            const FileView v = read_pairing_file(t.file, 500);
            if (!round_complete(v, cur)) continue;
            if (cur < t.nbr_rondes) {
                pair_next_round(t, v, cur);
                ++t.new_rounds;
                note("pairing program: %s round %d saved", t.id.c_str(), cur + 1);
            }
            t.current = cur + 1;
        } catch (const std::exception&) {
            ++pairing_busy_;  // locked for a moment: the next check
        }
    }
}

void Day::sleep_ticking(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
        tick();
        std::this_thread::sleep_for(std::min<Clock::duration>(500ms, until - Clock::now()));
    }
}

// Another program holds the file locked until a publication has run while it held it.
void Day::fault_lock(Tournament& t, double until) {
    note("fault: %s locked by another program", t.id.c_str());
    const double from = since_start();
    // A publication ran during the lock when its export began after the lock was taken
    // (its console line) and its upload came before the lock ends.
    const std::size_t starts = console_count("start publish orvanta:");
    std::optional<long> uploads_at_start;
    bool published = false;
    uploads_.lock_windows.emplace_back(from, 1e18);
    windows_.push_back({"outside lock on " + t.id, {"busy (file locked)", "backup copy absent"},
                        "a write the server cannot make within its wait is answered \"occupé\"; a backup's "
                        "copy waits as long, then fails",
                        from});
    {
        mvtest::ForeignLock lock(t.file);
        const auto min_end = Clock::now() + 10s;
        while (since_start() < until && (Clock::now() < min_end || !published)) {
            tick();
            if (!uploads_at_start && console_count("start publish orvanta:") > starts) {
                // The upload of the publication before has reached the fake site already.
                take_uploads(uploads_, *orv_, *fed_, s_.trns.size(), scratch_);
                uploads_at_start = uploads_.maker_tried;
            }
            if (uploads_at_start && uploads_.maker_tried > *uploads_at_start) published = true;
            std::this_thread::sleep_for(500ms);
        }
    }
    uploads_.lock_windows.back().second = since_start();
    windows_.back().to = since_start();
    faults_.push_back(
        {"outside lock on " + t.id, std::to_string(static_cast<int>(since_start() - from)) + " s" +
                                        (published ? ", a publication ran during it" : ", no publication during it")});
}

// The file replaced by its last backup for 10 s, then restored; its writers hold.
void Day::fault_swap(Tournament& t) {
    note("fault: %s replaced by its backup", t.id.c_str());
    std::optional<fs::path> backup;
    const fs::path auto_save = event_ / "auto_save";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(auto_save, ec)) {
        const fs::path copy = e.path() / t.file.filename();
        if (e.is_directory() && fs::exists(copy) &&
            (!backup || fs::last_write_time(copy) > fs::last_write_time(*backup)))
            backup = copy;
    }
    if (!backup) {
        faults_.push_back({"file replaced by its backup", "no backup yet: skipped"});
        return;
    }
    windows_.push_back({"file replaced by its backup", {"not a feed", "status 404", "backup copy absent"},
                        "the backup may lack the round in progress, which phones ask for; between the "
                        "renames no file is there to copy",
                        since_start()});
    t.held = true;
    t.unsettled = true;
    const auto quiet_until = Clock::now() + 30s;
    while (t.in_flight.load() > 0 && Clock::now() < quiet_until) std::this_thread::sleep_for(50ms);
    const fs::path aside = t.file.string() + ".day-original";
    const fs::path incoming = t.file.string() + ".day-backup";
    fs::copy_file(*backup, incoming, fs::copy_options::overwrite_existing);
    const Wall::time_point swapped = Wall::now();
    fs::rename(t.file, aside);
    fs::rename(incoming, t.file);
    sleep_ticking(10s);
    fs::rename(aside, t.file);
    swaps_.push_back({t.id, *backup, swapped, Wall::now()});
    t.held = false;
    sleep_ticking(3s);
    t.unsettled = false;
    windows_.back().to = since_start();
    faults_.push_back(
        {"file replaced by its backup", t.id + " for 10 s, from " + backup->parent_path().filename().string()});
}

// Both sites in one outage until each has been tried during it.
void Day::fault_sites(mvtest::Outage outage, const std::string& name, double until) {
    note("fault: the sites %s", name.c_str());
    const double from = since_start();
    const std::size_t fed_before = console_count("erreur pendant ");
    const std::size_t maker_errors = console_count("erreur publish orvanta:");
    windows_.push_back({"sites " + name, {}, "none: only the publications meet the sites", from});
    orv_->set_outage(outage);
    fed_->set_outage(outage);
    // The maker's failure shows as its console line; the federation's as "erreur pendant".
    const auto min_end = Clock::now() + 10s;
    bool tried = false;
    while (since_start() < until && (Clock::now() < min_end || !tried)) {
        tick();
        tried =
            console_count("erreur publish orvanta:") > maker_errors && console_count("erreur pendant ") > fed_before;
        std::this_thread::sleep_for(500ms);
    }
    orv_->set_outage(mvtest::Outage::none);
    fed_->set_outage(mvtest::Outage::none);
    windows_.back().to = since_start();
    faults_.push_back({"sites " + name, std::to_string(static_cast<int>(since_start() - from)) + " s, " +
                                            (tried ? "both failures on the console" : "not both tried")});
}

void Day::fault_sigterm() {
    note("fault: SIGTERM and a restart");
    windows_.push_back({"SIGTERM and restart", {"cut", "refused connection", "backup copy absent"},
                        "the stopping server closes its connections and ends the backup it is making, and "
                        "nothing listens until it serves again",
                        since_start()});
    const auto status = server_->terminate(120s);
    std::string outcome;
    if (!status) {
        outcome = "still running 120 s after SIGTERM (killed)";
        crashes_.push_back("SIGTERM during the day: " + outcome);
    } else {
        outcome = server_->describe(*status);
        if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) crashes_.push_back("SIGTERM during the day: " + outcome);
    }
    const auto t0 = Clock::now();
    const bool up = server_->start();
    windows_.back().to = since_start();
    if (!up) crashes_.push_back("the server did not start again after SIGTERM");
    faults_.push_back(
        {"SIGTERM and restart",
         outcome +
             (up ? ", serving again after " +
                       std::to_string(static_cast<int>(std::chrono::duration<double>(Clock::now() - t0).count())) + " s"
                 : ", no restart")});
}

void Day::director() {
    const double day = o_.minutes * 60.0;
    const double first = 0.10 * day;
    const double spacing = 0.75 * day / 6;
    const auto at = [&](double seconds) {
        return day_start_ + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    };
    const auto wait_until = [&](double seconds) {
        const auto t = at(seconds);
        if (t > Clock::now()) sleep_ticking(std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()));
    };
    const auto fault_end = [&](int k) {
        return std::chrono::duration<double>(at(first + spacing * (k + 1) - 3) - g_start).count();
    };

    wait_until(first);
    fault_lock(*s_.trns[0], fault_end(0));
    wait_until(first + spacing);
    fault_swap(*s_.trns[0]);
    wait_until(first + 2 * spacing);
    fault_sites(mvtest::Outage::error500, "answering 500", fault_end(2));
    wait_until(first + 3 * spacing);
    fault_sites(mvtest::Outage::hang, "hanging", fault_end(3));
    wait_until(first + 3.5 * spacing);
    if (resources_.size() == 1)
        resources_.push_back(resources_of(server_->pid(), "middle", {event_, data_, inst_ / "tmp"}));
    wait_until(first + 4 * spacing);
    fault_sites(mvtest::Outage::drop, "closing connections", fault_end(4));
    wait_until(first + 5 * spacing);
    fault_sigterm();
    wait_until(day);
}

// Two publications after the last write: the second one began after it.
void Day::final_publications() {
    note("the writers have stopped: waiting for two more publications");
    take_uploads(uploads_, *orv_, *fed_, s_.trns.size(), scratch_);
    const long made = uploads_.maker_made;
    const auto until =
        Clock::now() + std::chrono::seconds(static_cast<long long>(4 * period_ + 6 * site_timeout_ + 60));
    while (Clock::now() < until && uploads_.maker_made < made + 2) sleep_ticking(1s);
    // The federation part follows the maker's.
    sleep_ticking(std::chrono::seconds(static_cast<long long>(std::max(5.0, period_ / 2))));
    take_uploads(uploads_, *orv_, *fed_, s_.trns.size(), scratch_);
}

int Day::run() {
    set_up();
    note("event of %zu tournaments set up in %s; server on port %d", s_.trns.size(), o_.work.c_str(), s_.port);
    if (!server_->start()) {
        std::fprintf(stderr, "eventday: the server did not start; see %s\n", logs_.c_str());
        return 2;
    }
    day_start_ = Clock::now();
    resources_.push_back(resources_of(server_->pid(), "start", {event_, data_, inst_ / "tmp"}));
    s_.end = day_start_ + std::chrono::seconds(o_.minutes * 60);

    // Pace: the arbiters' entries fill about 85 % of the day.
    std::size_t results = 0;
    for (const auto& t : s_.trns) {
        const FileView v = read_pairing_file(t->file);
        const std::size_t boards = boards_of(v, std::min(t->current.load(), t->nbr_rondes)).size();
        results += boards * static_cast<std::size_t>(std::max(0, t->nbr_rondes - t->current.load() + 1));
    }
    Timing timing;
    const double day = o_.minutes * 60.0;
    timing.entry = std::chrono::milliseconds(std::max<long long>(
        500, static_cast<long long>(0.85 * day * 1000 * crowd_.arbiters / std::max<std::size_t>(results, 1))));
    timing.checkin = std::chrono::milliseconds(
        static_cast<long long>(0.8 * day * 1000 * crowd_.desks / std::max(crowd_.checkins, 1)));
    note("day of %d min: %zu results to enter, one entry every %lld ms per arbiter", o_.minutes, results,
         static_cast<long long>(timing.entry.count()));

    asio::io_context ioc;
    std::mt19937 rng(static_cast<unsigned>(o_.seed));
    const auto t0 = day_start_ + 200ms;
    for (int i = 0; i < crowd_.phones; ++i)
        asio::co_spawn(
            ioc,
            phone(ioc, s_, i, t0 + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1999)(rng)), timing),
            asio::detached);
    for (int i = 0; i < crowd_.arbiters; ++i)
        asio::co_spawn(ioc,
                       arbiter(ioc, s_, i, crowd_.arbiters,
                               t0 + std::chrono::milliseconds(
                                        std::uniform_int_distribution<long long>(0, timing.entry.count())(rng)),
                               timing, o_.seed),
                       asio::detached);
    for (int i = 0; i < crowd_.desks; ++i)
        asio::co_spawn(ioc, desk(ioc, s_, t0 + std::chrono::milliseconds(1000 * i), timing), asio::detached);
    for (int i = 0; i < crowd_.readers; ++i)
        asio::co_spawn(ioc,
                       document_reader(ioc, s_, t0 + timing.document * i / std::max(crowd_.readers, 1), timing),
                       asio::detached);
    std::thread clients([&] { ioc.run(); });

    try {
        director();
    } catch (const std::exception& e) {
        note("director: %s", e.what());
        crashes_.push_back(std::string("the day's director failed: ") + e.what());
    }
    clients.join();
    pairing_on_ = false;
    ensure_server();
    final_publications();
    if (server_->pid() > 0) resources_.push_back(resources_of(server_->pid(), "end", {event_, data_, inst_ / "tmp"}));
    windows_.push_back({"the last SIGTERM", {"backup copy absent"}, "the stopping server ends the backup it is making",
                        since_start()});
    const auto status = server_->terminate(120s);
    if (!status)
        crashes_.push_back("final SIGTERM: still running after 120 s (killed)");
    else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        crashes_.push_back("final SIGTERM: " + server_->describe(*status));
    return report();
}

// ---------------------------------------------------------------------------------------
// The table

std::string Day::explained_by(const Failure& f) const {
    for (const auto& w : windows_)
        if (f.at >= w.from && f.at <= w.to + w.after &&
            std::find(w.causes.begin(), w.causes.end(), f.why) != w.causes.end())
            return w.name;
    return "";
}

// Each backup's copies against the results answered as written before it began (its
// folder's name: an answer in that same second is not counted): each board's last such
// result, or a value the copy may have read after the start, that of a write not answered
// before it (answered later, or without an answer) and sent before the backup's end (its
// folder's last change). A copy made while its file was replaced by a backup holds that
// backup. A copy absent is a backup that failed for that file: a fault explains it, or the
// day fails. Prints the row; false when a result is missing or nothing was checked.
bool Day::report_backup_copies() {
    struct Folder {
        Wall::time_point start, end;
        fs::path dir;
    };
    std::vector<Folder> folders;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(event_ / "auto_save", ec)) {
        const auto start = backup_start(e.path().filename().string());
        if (e.is_directory() && start) folders.push_back({*start, changed_at(e.path()), e.path()});
    }
    std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) { return a.start < b.start; });
    std::vector<std::string> swapped_in;  // what each swap's backup holds
    for (const Swap& sw : swaps_) {
        try {
            swapped_in.push_back(file_state(read_pairing_file(copy_uri(sw.source))));
        } catch (const std::exception& e) {
            swapped_in.push_back(e.what());
        }
    }

    bool ok = true;
    long copies = 0, as_backup = 0, results = 0, missing = 0, wal_results = 0, wal_missing = 0;
    std::map<std::string, long> absent;  // by what explains it
    std::vector<std::string> lines;
    for (const Folder& f : folders) {
        const std::string name = f.dir.filename().string();
        for (const auto& tp : s_.trns) {
            const Tournament& t = *tp;
            const fs::path copy = f.dir / t.file.filename();
            if (!fs::exists(copy)) {
                const std::string by = explained_by({"backup copy absent", since_start(f.end)});
                ++absent[by.empty() ? "NO FAULT" : by];
                if (by.empty()) {
                    ok = false;
                    lines.push_back("backup " + name + ": no copy of " + t.id);
                }
                continue;
            }
            ++copies;
            std::optional<FileView> v;
            std::string unreadable;
            try {
                v = read_pairing_file(copy_uri(copy));
            } catch (const std::exception& e) {
                unreadable = e.what();
            }
            bool held_backup = false;
            for (std::size_t k = 0; k < swaps_.size(); ++k) {
                const Swap& sw = swaps_[k];
                if (v && sw.trn == t.id && f.start <= sw.to && f.end + 1s >= sw.from)
                    held_backup |= file_state(*v) == swapped_in[k];
            }
            if (held_backup) {
                ++as_backup;
                continue;
            }
            long checked = 0, lacking = 0;
            std::string first;
            for (const auto& [key, at] : s_.writes_by_board) {
                const auto& [trn, rnd, board] = key;
                if (trn != t.id) continue;
                const auto before = [&](const Write& w) { return w.answered_wall && *w.answered_wall < f.start; };
                const Write* last = nullptr;
                for (const std::size_t i : at)
                    if (before(s_.writes[i]) && (!last || *s_.writes[i].answered_wall > *last->answered_wall))
                        last = &s_.writes[i];
                if (!last) continue;
                std::set<std::string> values{last->result};
                for (const std::size_t i : at) {
                    const Write& w = s_.writes[i];
                    if (!before(w) && !w.not_written && w.sent_wall < f.end + 1s) values.insert(w.result);
                }
                ++checked;
                std::string held = "unreadable";
                bool kept = false;
                try {
                    const Cell& cw = v.value().cell(board.white, rnd);
                    const Cell& cb = v.value().cell(board.black, rnd);
                    for (const auto& value : values) {
                        const auto [c1, c2] = codes_of(value);
                        kept |= cw.res == c1 && cb.res == c2 && cw.adv == board.black && cb.adv == board.white;
                    }
                    held = std::to_string(cw.res) + "/" + std::to_string(cb.res);
                } catch (const std::exception&) {
                }
                if (kept) continue;
                ++lacking;
                if (first.empty())
                    first = "round " + std::to_string(rnd) + " board " + std::to_string(board.white) + "-" +
                            std::to_string(board.black) + ", " + last->result + " answered " +
                            std::to_string(
                                std::chrono::duration_cast<std::chrono::milliseconds>(f.start - *last->answered_wall)
                                    .count()) +
                            " ms before the backup began, copy " + held;
            }
            results += checked;
            missing += lacking;
            if (t.wal) {
                wal_results += checked;
                wal_missing += lacking;
            }
            if (lacking) {
                ok = false;
                lines.push_back("backup " + name + ", " + t.id + ": " + std::to_string(lacking) + " of " +
                                std::to_string(checked) + " results missing" +
                                (unreadable.empty() ? "" : " (unreadable: " + unreadable + ")") + "; first " + first);
            }
        }
    }
    std::string wal_trn;
    for (const auto& t : s_.trns)
        if (t->wal) wal_trn = t->id;
    std::printf("%-44s %zu backups, %ld copies: %ld results answered before their backup began, %ld in the copies "
                "with their value, %ld missing (%s, in WAL mode: %ld, %ld missing)\n",
                "results in the backups' copies", folders.size(), copies, results, results - missing, missing,
                wal_trn.c_str(), wal_results - wal_missing, wal_missing);
    if (as_backup)
        std::printf("    %ld copies made while the file was replaced by its backup: that backup, whole\n", as_backup);
    std::string absent_text;
    long absent_count = 0;
    for (const auto& [by, n] : absent) {
        absent_count += n;
        absent_text += (absent_text.empty() ? "" : ", ") + std::to_string(n) + " [" + by + "]";
    }
    if (absent_count)
        std::printf("    %ld copies absent (a failed backup of that file): %s\n", absent_count, absent_text.c_str());
    for (std::size_t i = 0; i < lines.size() && i < 12; ++i) std::printf("    %s\n", lines[i].c_str());
    if (lines.size() > 12) std::printf("    and %zu more\n", lines.size() - 12);
    if (wal_results == 0) std::printf("    no result of %s was checked in a backup\n", wal_trn.c_str());
    return ok && results > 0 && wal_results > 0;
}

std::string pct(Tally& t, double p) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", t.percentile(p));
    return b;
}

int Day::report() {
    bool failed = false;
    std::printf("\n== event day: %d minutes, %d phones, %d arbiters, %d check-in desks (%s)\n", o_.minutes,
                crowd_.phones, crowd_.arbiters, crowd_.desks, o_.small ? "small crowd" : "full crowd");
    // The WAL file stays so through the pairing program's saves (and the server's uses).
    for (const auto& t : s_.trns) {
        if (!t->wal) continue;
        std::string mode;
        try {
            mode = journal_mode(t->file);
        } catch (const std::exception& e) {
            mode = e.what();
        }
        std::printf("pairing files: %s in WAL mode (%s at the end), the others with a rollback journal\n",
                    t->id.c_str(), mode == "wal" ? "still" : ("NOT: " + mode).c_str());
        if (mode != "wal") failed = true;
    }

    // Each error with what explains it: the fault during which it came, when that fault causes
    // errors of its kind; else none, and it is a fault of the server (or of the machine).
    std::printf("\n%-24s %9s %7s %8s %9s %9s %9s  %s\n", "requests", "sent", "resent", "errors", "p50 ms", "p99 ms",
                "max ms", "errors by kind [explained by]");
    long unexplained = 0;
    for (auto& [name, k] : s_.kinds) {
        std::map<std::pair<std::string, std::string>, long> by_kind;
        for (const auto& f : k.failures) ++by_kind[{f.why, explained_by(f)}];
        std::string kinds;
        for (const auto& [key, n] : by_kind) {
            const auto& [why, by] = key;
            kinds += (kinds.empty() ? "" : ", ") + why + " " + std::to_string(n) + " [" + (by.empty() ? "NO FAULT" : by) +
                     "]";
            if (by.empty()) unexplained += n;
        }
        std::printf("%-24s %9ld %7ld %8zu %9s %9s %9s  %s\n", name.c_str(), k.requests, k.resent, k.failures.size(),
                    pct(k.times, 50).c_str(), pct(k.times, 99).c_str(), pct(k.times, 100).c_str(), kinds.c_str());
    }
    std::printf("resent: sent again on a new connection, once, as a browser does when the server had closed the\n"
                "kept-alive connection (idle for 30 s, or stopping); an error only when it fails again.\n");
    std::printf("what explains an error: a fault (or the day's start) that causes errors of its kind, when it came\n"
                "during the fault or within 25 s of its end:\n");
    for (const auto& w : windows_) {
        std::string causes;
        for (const auto& c : w.causes) causes += (causes.empty() ? "" : ", ") + c;
        std::printf("  %-32s %s%s%s\n", w.name.c_str(), causes.c_str(), causes.empty() ? "" : ": ", w.how.c_str());
    }
    std::printf("%-44s %ld%s\n", "errors that no fault explains", unexplained,
                unexplained ? " (the server's, or a machine too busy for the clients' time-outs)" : "");

    // Results: the last value answered as written for each board, against the files.
    std::map<std::tuple<std::string, int, BoardRef>, std::string> last;
    std::map<std::tuple<std::string, int, BoardRef>, Clock::time_point> last_at;
    long answered = 0, corrections = 0;
    for (const auto& w : s_.writes) {
        if (!w.answered) continue;
        ++answered;
        corrections += w.correction;
        const auto key = std::make_tuple(w.trn, w.rnd, w.board);
        if (!last_at.count(key) || *w.answered > last_at[key]) {
            last[key] = w.result;
            last_at[key] = *w.answered;
        }
    }
    std::map<std::string, FileView> views;
    for (const auto& t : s_.trns) views[t->id] = read_pairing_file(t->file);
    long found = 0;
    std::vector<std::string> lost;
    for (const auto& [key, result] : last) {
        const auto& [trn, rnd, board] = key;
        const FileView& v = views.at(trn);
        const auto [c1, c2] = codes_of(result);
        const Cell& w = v.cell(board.white, rnd);
        const Cell& b = v.cell(board.black, rnd);
        if (w.res == c1 && b.res == c2 && w.adv == board.black && b.adv == board.white)
            ++found;
        else if (lost.size() < 10)
            lost.push_back(trn + " round " + std::to_string(rnd) + " " + std::to_string(board.white) + "-" +
                           std::to_string(board.black) + ": answered " + result + ", file " + std::to_string(w.res) +
                           "/" + std::to_string(b.res));
    }
    const long missing = static_cast<long>(last.size()) - found;
    long checkins_found = 0;
    for (const auto& c : s_.checkins_done) {
        const Row& r = views.at(c.trn).players.at(c.ref);
        if (r.pointe == 1)
            ++checkins_found;
        else if (lost.size() < 10)
            lost.push_back("check-in " + c.trn + " " + std::to_string(c.ref) + " not in the file");
    }
    const long checkins_missing = static_cast<long>(s_.checkins_done.size()) - checkins_found;
    int new_rounds = 0;
    for (const auto& t : s_.trns) new_rounds += t->new_rounds;

    std::printf("\nwhat was kept\n");
    std::printf(
        "%-44s %ld answered as written (%ld corrections), %zu boards: %ld in the files with their value, %ld missing\n",
        "results", answered, corrections, last.size(), found, missing);
    std::printf("%-44s %zu answered as written: %ld in the files, %ld missing\n", "check-ins", s_.checkins_done.size(),
                checkins_found, checkins_missing);
    std::printf("%-44s %d\n", "rounds saved by the pairing program", new_rounds);
    std::printf("%-44s %ld\n", "feeds older than an acknowledged result", s_.stale_feeds);
    for (const auto& ex : s_.stale_examples) std::printf("    %s\n", ex.c_str());
    Documents& docs = s_.documents;
    // A stopping server cuts the answers it is sending: a cut during a stop is that fault's;
    // any other is a document that did not arrive whole.
    std::map<std::string, long> cut_by;
    for (const auto& f : docs.cut) {
        const auto by = explained_by(f);
        if (by.empty())
            docs.broken("cut short", f.at);
        else
            ++cut_by[by];
    }
    std::string cuts;
    for (const auto& [by, n] : cut_by) cuts += ", " + std::to_string(n) + " cut short [" + by + "]";
    long not_whole = 0;
    std::string wrong;
    for (const auto& [why, n] : docs.not_whole) {
        not_whole += n;
        wrong += (wrong.empty() ? ": " : ", ") + why + " " + std::to_string(n);
    }
    std::printf("%-44s %ld whole, %ld 404 before the first publication%s, %ld not whole%s\n",
                "event documents read during publications", docs.whole, docs.before_first, cuts.c_str(), not_whole,
                wrong.c_str());
    for (const auto& ex : docs.examples) std::printf("    %s\n", ex.c_str());
    if (not_whole || docs.whole == 0) failed = true;
    if (missing || checkins_missing) failed = true;
    if (s_.stale_feeds) failed = true;
    for (const auto& l : lost) std::printf("    lost: %s\n", l.c_str());

    // Backups.
    long backups = 0, backup_files = 0, backup_bad = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(event_ / "auto_save", ec)) {
        if (!e.is_directory() || !e.path().filename().string().starts_with("bak-")) continue;
        ++backups;
        for (const auto& f : fs::directory_iterator(e.path())) {
            ++backup_files;
            const std::string check = integrity(f.path());
            if (check != "ok") {
                ++backup_bad;
                std::printf("    backup %s: %s\n", f.path().c_str(), check.c_str());
            }
        }
    }
    std::printf("%-44s %ld folders, %ld files, %ld failing PRAGMA integrity_check\n", "backups", backups, backup_files,
                backup_bad);
    if (backup_bad || backups == 0) failed = true;
    if (!report_backup_copies()) failed = true;

    std::printf("%-44s %ld sent, %ld accepted, %ld lacking a tournament (%ld while a file was locked)\n",
                "uploads to the maker", uploads_.maker_tried, uploads_.maker_made, uploads_.maker_lacking,
                uploads_.maker_lacking_in_lock);
    std::printf("%-44s %ld sent, %ld accepted, %ld passing PRAGMA integrity_check, %ld failing\n",
                "uploads to the federation", uploads_.fed_tried, uploads_.fed_made, uploads_.fed_checked_ok,
                uploads_.fed_bad);
    for (const auto& p : uploads_.problems) std::printf("    %s\n", p.c_str());
    if (uploads_.maker_lacking || uploads_.fed_bad || uploads_.maker_made == 0 || uploads_.fed_made == 0) failed = true;

    // The last accepted export against the files, and the sites' last copy of each file.
    const auto diffs = uploads_.last_export.empty() ? std::vector<std::string>{"no export accepted"}
                                                    : compare_export(uploads_.last_export, s_.trns);
    std::printf("%-44s %zu differences\n", "last export against the files", diffs.size());
    for (std::size_t i = 0; i < std::min<std::size_t>(diffs.size(), 8); ++i) std::printf("    %s\n", diffs[i].c_str());
    int sites_behind = 0;
    for (const auto& t : s_.trns) {
        const auto it = uploads_.last_file.find(t->file.filename().string());
        bool same = false;
        if (it != uploads_.last_file.end()) {
            const fs::path copy = scratch_ / ("last-" + t->file.filename().string());
            write_text(copy, it->second);
            same = file_state(read_pairing_file(copy_uri(copy))) == file_state(views.at(t->id));
            fs::remove(copy);
        }
        if (!same) {
            ++sites_behind;
            std::printf("    the federation's last copy of %s is not the file at the end\n", t->id.c_str());
        }
    }
    std::printf("%-44s %d of %zu tournaments behind\n", "federation site against the files at the end", sites_behind,
                s_.trns.size());
    if (!diffs.empty() || sites_behind) failed = true;

    std::printf("\nfaults\n");
    for (const auto& f : faults_) std::printf("%-28s %s\n", f.name.c_str(), f.outcome.c_str());
    std::printf("%-28s %d start(s); %s\n", "server", server_->runs(),
                crashes_.empty() ? "no crash, every stop clean" : "CRASHED or unclean stop:");
    for (const auto& c : crashes_) std::printf("    %s\n", c.c_str());
    if (!crashes_.empty()) failed = true;

    std::printf("\n%-8s %10s %9s %13s %10s\n", "server", "RSS MB", "threads", "descriptors", "disk MB");
    for (const auto& r : resources_)
        std::printf("%-8s %10.1f %9d %13d %10.1f\n", r.when.c_str(), r.rss_mb, r.threads, r.fds, r.disk_mb);
    std::printf("console log: %s (kept per run in %s)\n", server_->console_log().c_str(), logs_.c_str());
    std::printf("\nevent day: %s\n", failed ? "FAILED" : "passed");
    return failed ? 1 : 0;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--small") {
            o.small = true;
            continue;
        }
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        const std::string v = argv[++i];
        if (a == "--out")
            o.out = v;
        else if (a == "--work")
            o.work = v;
        else if (a == "--minutes")
            o.minutes = std::stoi(v);
        else if (a == "--seed")
            o.seed = std::stoull(v);
        else
            throw std::invalid_argument("unknown option " + a);
    }
    if (o.out.empty() || o.work.empty()) throw std::invalid_argument("--out and --work are required");
    if (o.minutes < 2 || o.minutes > 600) throw std::invalid_argument("--minutes: 2 to 600");
    o.out = fs::absolute(o.out);
    o.work = fs::absolute(o.work);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    g_start = Clock::now();
    g_start_wall = Wall::now();
    ::signal(SIGPIPE, SIG_IGN);
    try {
        Day day(parse(argc, argv));
        return day.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "eventday: %s\n", e.what());
        return 2;
    }
}
