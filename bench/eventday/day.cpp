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
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <random>

#include "bench/eventday/day.h"
#include "support/foreignlock.h"
#include "tools/demoevent/demoevent.h"

namespace eventday {

Clock::time_point g_start;
Wall::time_point g_start_wall;

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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
    windows_.push_back({"before the first publication",
                        {"status 404"},
                        "\"/getevent\" answers 404 until the first publication has written the document",
                        0,
                        1e18,
                        5});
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
        asio::co_spawn(ioc, document_reader(ioc, s_, t0 + timing.document * i / std::max(crowd_.readers, 1), timing),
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
    windows_.push_back({"the last SIGTERM",
                        {"backup copy absent"},
                        "the stopping server ends the backup it is making",
                        since_start()});
    const auto status = server_->terminate(120s);
    if (!status)
        crashes_.push_back("final SIGTERM: still running after 120 s (killed)");
    else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        crashes_.push_back("final SIGTERM: " + server_->describe(*status));
    return report();
}

namespace {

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
}  // namespace eventday

int main(int argc, char** argv) {
    using namespace eventday;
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
