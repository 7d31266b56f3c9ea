// What the running server program writes beside the pairing files stays whole, or the old
// file stays: the document the phones read, the backups, the console log; what it answers as
// written outlives a power cut; and the program runs on a full disk, stops without its
// database driver, and serves an event folder alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/filekit.h"
#include "foundation/textkit.h"
#include "support/httpclient.h"
#include "support/loopdisk.h"
#include "support/program.h"
#include "support/sqlitefile.h"
#include "support/tempdir.h"
#include "support/text.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using mvtest::eventually;
using mvtest::integrity_of;
using mvtest::temporaries_in;

namespace {

using mvtest::replace_all;

std::string read_or_empty(const fs::path& file) {
    std::error_code ec;
    return fs::exists(file, ec) ? mvtest::read_file(file) : "";
}

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

bool whole_json(const std::string& text) { return !Json::parse(text, nullptr, false).is_discarded(); }

// A small file system mounted on `where` while it lives; not mounted when the system refuses.
class SmallDisk {
public:
    SmallDisk(const fs::path& where, const std::string& size) : where_(where) {
        fs::create_directories(where);
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

    // Writes a filler file until the disk has no room left.
    void fill() const {
        mv::UniqueFd fd(::open((where_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        const std::string chunk(4096, 'f');
        while (fd.valid() && ::write(fd.get(), chunk.data(), chunk.size()) > 0) {
        }
        // The last pages of a tmpfs go in pieces smaller than a chunk.
        while (fd.valid() && ::write(fd.get(), chunk.data(), 1) > 0) {
        }
    }

private:
    fs::path where_;
    bool mounted_ = false;
};

// A demo event in `event` and a private installation of the server program with a port of
// its own; the server started in a folder, its console log read back.
class ServerRun {
public:
    ServerRun(const fs::path& root, const fs::path& event, const std::vector<std::string>& demo_args,
              std::optional<fs::path> data = std::nullopt)
        : root_(root), event_(event), inst_(root / "inst"), data_(data.value_or(root / "data")),
          port_(mvtest::server_port()) {
        mvtest::private_installation(MIRVANE_EXE, inst_, port_);
        std::vector<std::string> args = {"--dir", event.string()};
        args.insert(args.end(), demo_args.begin(), demo_args.end());
        pid_t gen = mvtest::spawn(DEMOEVENT_EXE, args, root, {}, root / "demoevent.txt");
        demo_status_ = mvtest::wait_exit(gen, 300s);
    }
    ~ServerRun() {
        for (pid_t pid : started_) {
            ::kill(pid, SIGKILL);
            mvtest::wait_exit(pid, 30s);
        }
    }

    bool demo_made() const { return demo_status_ == 0; }
    std::string demo_output() const { return read_or_empty(root_ / "demoevent.txt"); }
    const fs::path& event() const { return event_; }
    const fs::path& inst() const { return inst_; }
    unsigned short port() const { return static_cast<unsigned short>(port_); }
    const fs::path& data() const { return data_; }
    fs::path log_file() const { return data() / "orvanta" / "orvanta.log"; }
    std::string log() const { return read_or_empty(log_file()); }

    void edit_event(const std::string& from, const std::string& to) const {
        const fs::path yaml = event_ / "event.yaml";
        const std::string text = mvtest::read_file(yaml);
        ASSERT_NE(text.find(from), std::string::npos) << from;
        std::ofstream(yaml, std::ios::binary | std::ios::trunc) << replace_all(text, from, to);
    }

    // The server program of `inst` started in `folder` (the event folder by default), its
    // terminal output in `output`.
    pid_t start(const std::string& output, std::optional<fs::path> folder = std::nullopt,
                std::vector<std::string> args = {}, std::optional<fs::path> inst = std::nullopt) {
        const pid_t pid =
            mvtest::spawn((inst ? *inst : inst_) / "mirvane", args, folder ? *folder : event_, env(), root_ / output);
        started_.push_back(pid);
        return pid;
    }
    // The same, once it serves: on a new port whenever it found its port taken. Its pid, or
    // -1 (with the test failed) when it never served.
    pid_t serve(const std::string& output, std::optional<fs::path> folder = std::nullopt,
                std::vector<std::string> args = {}) {
        mvtest::ServerStart how = mvtest::server_start(inst_, folder ? *folder : event_, data(), root_ / output);
        how.args = std::move(args);
        how.env = env();
        how.set_port = [this](int port) {
            std::ofstream(inst_ / "app.ini") << "[general]\nport = " << port << "\n" << app_lines_;
            port_ = port;
        };
        how.limit = 180s;
        const mvtest::RunningServer server = mvtest::start_server(how);
        if (server.pid > 0)
            started_.push_back(server.pid);
        else
            ADD_FAILURE() << "the server program does not serve: " << server.why;
        return server.pid;
    }
    // Killed with SIGKILL, or waited for: its exit status (see wait_exit).
    int end(pid_t pid, int signal, std::chrono::seconds limit = 60s) {
        if (pid <= 0) return -1;
        if (signal) ::kill(pid, signal);
        const int status = mvtest::wait_exit(pid, limit);
        started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
        return status;
    }
    std::string terminal(const std::string& output) const { return read_or_empty(root_ / output); }
    // A line of app.ini's section [general] for the starts to come.
    void add_app_line(const std::string& line) { app_lines_ += line + "\n"; }

private:
    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"XDG_DATA_HOME", data().string()}, {"APPDATA", data().string()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    }

    fs::path root_, event_, inst_, data_;
    int port_;
    std::string app_lines_;
    int demo_status_ = -1;
    std::vector<pid_t> started_;
};

// The headers of an arbiter's requests to the server of `run`: the token of the demo's
// login, and the portal's own pages as their origin. Empty (the test failed) without a login.
std::string arbiter_headers(const ServerRun& run) {
    std::string user, password;
    for (const std::string& line : mv::split(run.demo_output(), '\n')) {
        if (line.rfind("login", 0) != 0) continue;
        const std::string value = line.substr(line.find(": ") + 2);
        user = value.substr(0, value.find(" / "));
        password = value.substr(value.find(" / ") + 3);
    }
    if (password.empty()) {
        ADD_FAILURE() << "no login in the demo's output: " << run.demo_output();
        return {};
    }
    const auto login =
        mvtest::http_request(run.port(), "POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n",
                             "username=" + mv::percent_encode(user) + "&password=" + mv::percent_encode(password));
    const std::string token = login.set_cookie("zjeton").value_or("zjeton=");
    return "Cookie: " + token.substr(0, token.find(';')) + "\r\nSec-Fetch-Site: same-origin\r\n";
}

// A board of OPEN's round in progress without a result, as its feed gives it.
std::optional<Json> open_board(const ServerRun& run, const std::string& headers) {
    const Json feed =
        Json::parse(mvtest::http_request(run.port(), "GET", "/mod/ronde.tbl/OPEN/0", headers).body, nullptr, false);
    if (feed.is_discarded() || !feed.contains("data")) return std::nullopt;
    for (const auto& row : feed["data"])
        if (row["p2"]["name"] != "EXEMPT" && (!row["RES"].is_string() || row["RES"].get<std::string>().empty()))
            return row;
    return std::nullopt;
}

// A whole number of the feed, given as a number or a text.
std::string number_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Phones polling "/getevent" until stopped: what each answer was.
class Phones {
public:
    explicit Phones(unsigned short port, int phones = 4) {
        for (int i = 0; i < phones; ++i)
            threads_.emplace_back([this, port] {
                while (!stop_) {
                    try {
                        const auto a = mvtest::http_request(port, "GET", "/getevent");
                        note(a);
                    } catch (const std::exception&) {
                        // Not up yet, or a connection refused: no answer to judge.
                    }
                    std::this_thread::sleep_for(20ms);
                }
            });
    }
    ~Phones() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    int whole() const { return whole_; }
    int broken() const { return broken_; }
    std::string first_broken() const {
        std::lock_guard lock(m_);
        return first_broken_;
    }

private:
    void note(const mvtest::HttpAnswer& a) {
        const auto length = a.headers.find("content-length");
        const bool sized = length == a.headers.end() || length->second == std::to_string(a.body.size());
        if (a.status == 200 && sized && whole_json(a.body)) {
            ++whole_;
        } else if (a.status == 404 && whole_ == 0) {
            // Before the first publication.
        } else {
            ++broken_;
            std::lock_guard lock(m_);
            if (first_broken_.empty())
                first_broken_ = std::to_string(a.status) + " with " + std::to_string(a.body.size()) + " bytes";
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> whole_{0};
    std::atomic<int> broken_{0};
    mutable std::mutex m_;
    std::string first_broken_;
    std::vector<std::thread> threads_;
};

// A publication every two seconds of a document of a megabyte or more.
const std::vector<std::string> kLargePublishing = {"--open", "1500", "--publish", "1"};

TEST(ServerFiles, PhonesReadOnlyWholeDocumentsThroughPublications) {
    mvtest::TempDir dir;
    ServerRun run(dir.path(), dir / "event", kLargePublishing);
    ASSERT_TRUE(run.demo_made()) << run.demo_output();
    const pid_t server = run.serve("server.txt");
    ASSERT_GT(server, 0);
    Phones phones(run.port());
    const bool published = eventually([&] { return count_of(run.log(), "local_publish") >= 3; }, 600s);
    phones.stop();
    EXPECT_TRUE(published) << run.log();
    EXPECT_GT(phones.whole(), 0) << run.log();
    EXPECT_EQ(phones.broken(), 0) << phones.first_broken();
    EXPECT_EQ(run.end(server, SIGTERM), 0) << run.log();
}

TEST(ServerFiles, KillDuringAPublicationLeavesTheOldDocumentAndTheNextStartItsTemporaries) {
    mvtest::TempDir dir;
    ServerRun run(dir.path(), dir / "event", kLargePublishing);
    ASSERT_TRUE(run.demo_made()) << run.demo_output();
    const fs::path served = run.event() / "1event.json";
    const fs::path out = run.event() / "out" / "1event.json";
    pid_t server = run.serve("server.txt");
    ASSERT_GT(server, 0);
    ASSERT_TRUE(eventually([&] { return whole_json(read_or_empty(served)); }, 600s)) << run.log();

    // Killed as soon as a copy is seen under way, or the local copy of a publication begins.
    const std::size_t published = count_of(run.log(), "local_publish");
    const auto until = std::chrono::steady_clock::now() + 300s;
    bool in_copy = false;
    while (!in_copy && std::chrono::steady_clock::now() < until) {
        in_copy = !temporaries_in(run.event()).empty() || !temporaries_in(run.event() / "out").empty() ||
                  count_of(run.log(), "local_publish") > published;
        if (!in_copy) std::this_thread::sleep_for(1ms);
    }
    run.end(server, SIGKILL);
    EXPECT_TRUE(in_copy) << run.log();
    EXPECT_TRUE(whole_json(mvtest::read_file(served)));
    EXPECT_TRUE(whole_json(mvtest::read_file(out)));

    // Started again: what the cut copies left goes, and the phones get the document whole.
    server = run.serve("server2.txt");
    ASSERT_GT(server, 0);
    EXPECT_EQ(temporaries_in(run.event()), std::vector<std::string>{});
    EXPECT_EQ(temporaries_in(run.event() / "out"), std::vector<std::string>{});
    const auto answer = mvtest::http_request(run.port(), "GET", "/getevent");
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(whole_json(answer.body));
    EXPECT_EQ(run.end(server, SIGTERM), 0) << run.log();
}

TEST(ServerFiles, ACopyOutOfRoomLeavesThePhonesTheOldDocument) {
    mvtest::TempDir dir;
    SmallDisk disk(dir / "local", "4m");
    if (!disk.mounted()) GTEST_SKIP() << "no small file system can be mounted here";
    ServerRun run(dir.path(), dir / "event", kLargePublishing);
    ASSERT_TRUE(run.demo_made()) << run.demo_output();
    // The local publication, and the folder of config.ini that "/getevent" serves, on the
    // full disk; the event folder elsewhere.
    const fs::path local = dir / "local" / "pub";
    fs::create_directories(local);
    fs::copy_file(run.event() / "config.ini", local / "config.ini");
    run.edit_event("event_id: \"event\"", "event_id: \"pub\"");
    run.edit_event("event_local: " + std::string("\"") + dir.path().string() + "\"",
                   "event_local: \"" + (dir / "local").string() + "\"");
    const std::string old_document = "{\"publication\": \"previous\"}";
    std::ofstream(local / "1event.json") << old_document;
    disk.fill();

    const pid_t server = run.serve("server.txt", local, {(run.event() / "event.yaml").string()});
    ASSERT_GT(server, 0);
    std::atomic<int> old{0};
    std::atomic<int> other{0};
    std::atomic<bool> stop{false};
    std::thread phone([&] {
        while (!stop) {
            try {
                const auto a = mvtest::http_request(run.port(), "GET", "/getevent");
                (a.status == 200 && a.body == old_document ? old : other)++;
            } catch (const std::exception&) {
                // Not up yet.
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    const bool failed_twice = eventually([&] { return count_of(run.log(), "erreur publish orvanta:") >= 2; }, 600s);
    stop = true;
    phone.join();
    EXPECT_TRUE(failed_twice) << run.log();
    EXPECT_GT(old.load(), 0) << run.log();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(mvtest::read_file(local / "1event.json"), old_document);
    EXPECT_EQ(temporaries_in(local), std::vector<std::string>{});
    EXPECT_EQ(run.end(server, SIGTERM), 0) << run.log();
}

TEST(ServerFiles, BackupCutByAKillLeavesNoBrokenFileUnderAPairingFilesName) {
    mvtest::TempDir dir;
    ServerRun run(dir.path(), dir / "event", {"--open", "2000", "--extra-open", "2000", "--extra-open", "2000"});
    ASSERT_TRUE(run.demo_made()) << run.demo_output();
    run.edit_event("auto_save: 0", "auto_save: 1");
    std::vector<std::string> pairing_files;
    for (const auto& e : fs::directory_iterator(run.event()))
        if (e.path().extension() == ".zedu") pairing_files.push_back(e.path().filename().string());
    ASSERT_FALSE(pairing_files.empty());

    const pid_t server = run.serve("server.txt");
    ASSERT_GT(server, 0);
    const fs::path auto_save = run.event() / "auto_save";
    const auto copying = [&] {
        std::error_code ec;
        for (fs::directory_iterator it(auto_save, ec), end; !ec && it != end; it.increment(ec))
            if (!temporaries_in(it->path()).empty()) return true;
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + 600s;
    bool in_copy = false;
    while (!in_copy && std::chrono::steady_clock::now() < until) {
        in_copy = copying();
        if (!in_copy) std::this_thread::sleep_for(1ms);
    }
    run.end(server, SIGKILL);
    EXPECT_TRUE(in_copy) << run.log();

    for (const auto& folder : fs::directory_iterator(auto_save)) {
        if (!folder.is_directory()) continue;
        for (const std::string& name : pairing_files) {
            const fs::path copy = folder.path() / name;
            if (fs::exists(copy)) {
                EXPECT_EQ(integrity_of(copy), "ok") << copy;
            }
        }
    }
}

TEST(ServerFiles, ASecondStartLeavesTheRunningServersLogAndRefusesItsEventFolder) {
    mvtest::TempDir dir;
    ServerRun run(dir.path(), dir / "event", {});
    ASSERT_TRUE(run.demo_made()) << run.demo_output();
    const pid_t first = run.serve("first.txt");
    ASSERT_GT(first, 0);
    const std::string log = run.log();
    const std::string audit = read_or_empty(run.event() / "mv.log");
    // No file of the folder is the lock: deleting every one the first server made undoes
    // nothing.
    for (const auto& e : fs::directory_iterator(run.event()))
        if (e.path().filename().string().ends_with(".lock")) fs::remove(e.path());

    // The same installation again (same port, same log).
    const pid_t again = run.start("again.txt");
    EXPECT_EQ(run.end(again, 0, 120s), 1) << run.terminal("again.txt");
    EXPECT_EQ(run.log(), log);
    EXPECT_FALSE(fs::exists(run.log_file().string() + ".1"));

    // Another installation (another port) on the same event folder: told, and refused.
    const fs::path other = dir / "other";
    mvtest::private_installation(run.inst() / "mirvane", other, mvtest::server_port());
    const pid_t second = run.start("second.txt", std::nullopt, {}, other);
    EXPECT_EQ(run.end(second, 0, 120s), 1) << run.terminal("second.txt");
    EXPECT_NE(run.terminal("second.txt").find("un autre serveur sert déjà ce dossier d'événement"), std::string::npos)
        << run.terminal("second.txt");
    EXPECT_EQ(run.log(), log);
    // Refused before the event loads and before any worker runs: nothing written there.
    EXPECT_EQ(read_or_empty(run.event() / "mv.log"), audit);
    for (const char* output : {"again.txt", "second.txt"})
        for (const char* worker : {"start backup", "start publish"})
            EXPECT_EQ(run.terminal(output).find(worker), std::string::npos) << output << "\n" << run.terminal(output);

    // The first one still serves.
    EXPECT_EQ(mvtest::http_request(run.port(), "GET", "/rc/mirvane.css").status, 200);
    EXPECT_EQ(run.end(first, SIGTERM), 0) << run.log();
}

// A start removes what cut writes left only where its own lock holds: the event folder. The
// sessions folder of the installation and a local publication elsewhere may be another
// running server's.
TEST(ServerFiles, AStartClearsCutWritesOnlyInTheFoldersItHolds) {
    mvtest::TempDir dir;
    ServerRun run(dir.path(), dir / "event", {"--publish", "600"});
    ASSERT_TRUE(run.demo_made()) << run.demo_output();
    run.edit_event("event_id: \"event\"", "event_id: \"pub\"");
    run.edit_event("event_local: " + std::string("\"") + dir.path().string() + "\"",
                   "event_local: \"" + (dir / "local").string() + "\"");
    const std::string temporary = ".1event.json.Ab3dEf.mvpart";
    const std::string session = ".vrq-0f8fad5b-d9cb-469f-a165-70867728950e.json.Ab3dEf.mvpart";
    const std::vector<fs::path> others = {dir / "local" / "pub" / temporary, run.inst() / "tmp" / session};
    const fs::path backups = run.event() / "auto_save";
    const std::vector<fs::path> own = {run.event() / "out" / temporary,
                                       backups / "bak-01-01-26T10-00-00-auto" / ".open.zedu.Ab3dEf.mvpart",
                                       backups / ".publish.txt.Ab3dEf.mvpart"};
    for (const auto& file : others) dir.write(file.lexically_relative(dir.path()).string(), "cut");
    for (const auto& file : own) dir.write(file.lexically_relative(dir.path()).string(), "cut");
    fs::permissions(run.inst() / "tmp", fs::perms::owner_all, fs::perm_options::replace);
    // A backup cut after its first copy (its mark left, its writer gone), and a whole one.
    dir.write((backups / "bak-01-01-26T10-00-00-auto" / "open.zedu").lexically_relative(dir.path()).string(), "copy");
    { mv::UnfinishedFolder cut(backups / "bak-01-01-26T10-00-00-auto"); }
    dir.write((backups / "bak-01-01-26T09-00-00-auto" / "open.zedu").lexically_relative(dir.path()).string(), "copy");

    const pid_t server = run.serve("server.txt");
    ASSERT_GT(server, 0);
    for (const auto& file : own) EXPECT_FALSE(fs::exists(file)) << file;
    for (const auto& file : others) EXPECT_TRUE(fs::exists(file)) << file;
    const fs::path renamed = backups / "bak-01-01-26T10-00-00-auto-coupee";
    EXPECT_FALSE(fs::exists(backups / "bak-01-01-26T10-00-00-auto"));
    EXPECT_EQ(read_or_empty(renamed / "open.zedu"), "copy") << "its whole copies stay";
    EXPECT_FALSE(mv::was_cut(renamed));
    EXPECT_NE(run.log().find("sauvegarde coupée avant la fin de ses copies, renommée: " + renamed.string()),
              std::string::npos)
        << run.log();
    EXPECT_EQ(read_or_empty(backups / "bak-01-01-26T09-00-00-auto" / "open.zedu"), "copy");
    EXPECT_EQ(run.end(server, SIGTERM), 0) << run.log();
}

TEST(ServerFiles, AMissingDatabaseDriverStopsTheServerProgram) {
    mvtest::TempDir dir;
    ServerRun run(dir.path(), dir / "event", {});
    ASSERT_TRUE(run.demo_made()) << run.demo_output();
    const fs::path config = run.event() / "config.ini";
    std::string text = mvtest::read_file(config);
    text = replace_all(text, "odbc = SQLite3\n", "odbc = SQLite3x\n");
    text = replace_all(text, "dbtype = sqlite3\n", "dbtype = mdb\n");
    std::ofstream(config, std::ios::binary | std::ios::trunc) << text;
    const pid_t server = run.serve("server.txt");
    ASSERT_GT(server, 0);

    // A feed reads a pairing file on a worker thread of the server.
    try {
        mvtest::http_request(run.port(), "GET", "/mod/ronde.tbl/OPEN/0");
    } catch (const std::exception&) {
        // The server may stop before it answers.
    }
    EXPECT_EQ(run.end(server, 0, 120s), 0) << run.log();
    const std::string log = run.log();
    EXPECT_NE(log.find("mv a besoin de (app.ini) : SQLite3x\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ODBC MANQUANT\n"), std::string::npos) << log;
    EXPECT_NE(log.find("handling sig: 2\n"), std::string::npos) << log;
}

// The usual laptop: the event and the console log on one disk, full.
TEST(ServerFiles, AFullDiskStillStartsAndServes) {
    mvtest::TempDir dir;
    SmallDisk disk(dir / "disk", "16m");
    if (!disk.mounted()) GTEST_SKIP() << "no small file system can be mounted here";
    ServerRun run(dir.path(), dir / "disk" / "event", {}, dir / "disk" / "data");
    ASSERT_TRUE(run.demo_made()) << run.demo_output();
    // Run once so that everything a start makes is there, then the disk fills up.
    pid_t server = run.serve("server.txt");
    ASSERT_GT(server, 0);
    ASSERT_EQ(run.end(server, SIGTERM), 0) << run.log();
    // A run log begun afresh needs a page of its own, which the full disk no longer has.
    fs::remove(run.event() / "mv.log");
    disk.fill();

    server = run.serve("server2.txt");
    ASSERT_GT(server, 0);
    const std::string terminal = run.terminal("server2.txt");
    EXPECT_NE(terminal.find("la console reste sur ce terminal"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("!!!!ERROR journal non écrit: "), std::string::npos) << terminal;
    const auto feed = mvtest::http_request(run.port(), "GET", "/mod/ronde.tbl/OPEN/0");
    EXPECT_EQ(feed.status, 200) << feed.body;
    EXPECT_TRUE(whole_json(feed.body)) << feed.body;
    EXPECT_EQ(run.end(server, SIGTERM), 0) << run.terminal("server2.txt");
}

// The indented copy of the event document is three times its size: an "out" folder without
// room for it still gives the phones each new document.
TEST(ServerFiles, AnOutFolderWithoutRoomForTheIndentedCopyStillPublishes) {
    mvtest::TempDir dir;
    ServerRun run(dir.path(), dir / "event", kLargePublishing);
    ASSERT_TRUE(run.demo_made()) << run.demo_output();
    const fs::path out = run.event() / "out";
    pid_t server = run.serve("server.txt");
    ASSERT_GT(server, 0);
    ASSERT_TRUE(eventually([&] { return whole_json(read_or_empty(out / "i_event_indent.json")); }, 600s))
        << run.log();
    ASSERT_EQ(run.end(server, SIGTERM), 0) << run.log();
    const std::uintmax_t line = fs::file_size(out / "i_event.json");
    ASSERT_GT(fs::file_size(out / "i_event_indent.json"), 2 * line);

    // Room for the document, its copy and one temporary file, not for the indented copy.
    SmallDisk disk(out, std::to_string((line * 7 / 2) / 1024 + 64) + "k");
    if (!disk.mounted()) GTEST_SKIP() << "no small file system can be mounted here";
    fs::remove(run.event() / "1event.json");
    server = run.serve("server2.txt");
    ASSERT_GT(server, 0);
    EXPECT_TRUE(eventually([&] { return count_of(run.log(), "local_publish") >= 2; }, 600s)) << run.log();
    EXPECT_TRUE(whole_json(read_or_empty(run.event() / "1event.json"))) << run.log();
    EXPECT_NE(run.log().find("!!!!ERROR export i_event_indent.json: "), std::string::npos) << run.log();
    EXPECT_EQ(temporaries_in(out), std::vector<std::string>{});
    const auto answer = mvtest::http_request(run.port(), "GET", "/getevent");
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(whole_json(answer.body));
    EXPECT_EQ(run.end(server, SIGTERM), 0) << run.log();
}

TEST(ServerFiles, AResultEnteredWithTheSessionsFolderFullIsAnsweredAsWritten) {
    mvtest::TempDir dir;
    SmallDisk disk(dir / "sessions", "1m");
    if (!disk.mounted()) GTEST_SKIP() << "no small file system can be mounted here";
    ServerRun run(dir.path(), dir / "event", {});
    ASSERT_TRUE(run.demo_made()) << run.demo_output();
    run.add_app_line("sessions_dir = " + (dir / "sessions").string());
    disk.fill();
    const pid_t server = run.serve("server.txt");
    ASSERT_GT(server, 0);

    const std::string cookie = arbiter_headers(run);
    ASSERT_FALSE(cookie.empty());
    const std::optional<Json> board = open_board(run, cookie);
    ASSERT_TRUE(board) << run.log();
    const std::string entry = "/mod/ronde.update?Ref1=" + number_of((*board)["Ref1"]) +
                              "&Ref2=" + number_of((*board)["Ref2"]) +
                              "&TrnID=OPEN&rnd=" + number_of((*board)["Ronde"]) + "&result=1-0";
    const auto answer = mvtest::http_request(run.port(), "GET", entry, cookie);
    EXPECT_EQ(answer.status, 200) << answer.body << run.log();
    const Json entered = Json::parse(answer.body, nullptr, false);
    ASSERT_FALSE(entered.is_discarded()) << answer.body;
    EXPECT_EQ(entered["data"], Json::object()) << answer.body;
    EXPECT_NE(run.log().find("!!!!ERROR session non écrite: "), std::string::npos) << run.log();
    EXPECT_EQ(run.end(server, SIGTERM), 0) << run.log();
}

// A file system of the test's own, of the kind of the parameter, mounted on dir / "disk",
// whose power the test cuts.
class PowerCut : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        try {
            disk.emplace(dir / "disk.img", dir / "disk", GetParam());
        } catch (const std::exception& e) {
            FAIL() << "no " << GetParam() << " file system of the test's own: " << e.what();
        }
    }

    mvtest::TempDir dir;
    std::optional<mvtest::LoopDisk> disk;
};

// A power cut one second after an answer (the file system shut down without flushing its
// journal) takes neither what the server answered as written nor its audit line. Each write
// on a run of its own: a result into a pairing file in rollback mode, a check-in into one in
// WAL mode, and one into the check-in database.
TEST_P(PowerCut, TakesNothingAnsweredAsWritten) {
    ServerRun run(dir.path(), dir / "disk" / "event", {});
    ASSERT_TRUE(run.demo_made()) << run.demo_output();
    const fs::path event = run.event();
    mvtest::OpenConnection(event / "accession.zedu").exec("PRAGMA journal_mode = WAL");

    // One write the server answers, and where it is to be found afterwards.
    struct Write {
        std::string target;
        Json answered;  // the answer's "data"
        fs::path file;
        std::string query;
        std::string kept;   // what the query finds once the write is there
        std::string audit;  // a piece of its audit line
    };
    // A check-in of the first player of `file` not checked in yet.
    const auto check_in = [&](const fs::path& file, const std::string& trn_id) {
        const auto found = mvtest::sqlite_texts(file,
                                                "select Ref || '|' || Nom || '|' || Prenom from joueur where "
                                                "coalesce(Pointe, 0) = 0 and Nom <> 'EXEMPT' order by Ref limit 1");
        const std::vector<std::string> player = found.empty() ? std::vector<std::string>{} : mv::split(found[0], '|');
        if (player.size() != 3) {
            ADD_FAILURE() << "no player to check in in " << file << ": " << (found.empty() ? "" : found[0]);
            return Write{};
        }
        const std::string& ref = player[0];
        return Write{"/jupdate/?Nom=" + mv::percent_encode(player[1]) + "&Prenom=" + mv::percent_encode(player[2]) +
                         "&get_ref=" + ref + "&TrnID=" + trn_id + "&Pointe=true",
                     Json{{"nbr", 1}},
                     file,
                     "select Pointe from joueur where Ref = " + ref,
                     "1",
                     " Pointage, " + player[1] + ", " + player[2] + " , True, " + ref + " "};
    };
    const auto enter_result = [&](const std::string& headers) {
        const std::optional<Json> board = open_board(run, headers);
        if (!board) {
            ADD_FAILURE() << "no board without a result in OPEN's feed";
            return Write{};
        }
        const std::string ref1 = number_of((*board)["Ref1"]), ref2 = number_of((*board)["Ref2"]);
        const int rnd = std::stoi(number_of((*board)["Ronde"]));
        char column[16];
        std::snprintf(column, sizeof column, "Rd%02dRes", rnd);
        const fs::path file = event / "open.zedu";
        const auto nom = [&](const std::string& ref) {
            const auto found = mvtest::sqlite_texts(file, "select Nom from joueur where Ref = " + ref);
            return found.empty() ? std::string() : found[0];
        };
        return Write{"/mod/ronde.update?Ref1=" + ref1 + "&Ref2=" + ref2 + "&TrnID=OPEN&rnd=" + std::to_string(rnd) +
                         "&result=1-0",
                     Json::object(),
                     file,
                     "select (select " + std::string(column) + " from joueur where Ref = " + ref1 + ") || ',' || " +
                         "(select " + column + " from joueur where Ref = " + ref2 + ")",
                     "3,1",
                     " saisie, OPEN, " + nom(ref1) + ", 1-0 , " + nom(ref2) + ", 2 "};
    };

    for (const std::string kind : {"result", "check-in, WAL mode", "check-in database"}) {
        SCOPED_TRACE(kind);
        const pid_t server = run.serve("server.txt");
        ASSERT_GT(server, 0);
        const std::string headers = arbiter_headers(run);
        ASSERT_FALSE(headers.empty());
        const Write write = kind == "result"               ? enter_result(headers)
                            : kind == "check-in, WAL mode" ? check_in(event / "accession.zedu", "Accession")
                                                           : check_in(event / "cumulatif-DEMO.zedu.db", "All");
        ASSERT_FALSE(write.target.empty());
        // What came before is on the disk: the cut can only take the write.
        disk->sync();
        const auto answer = mvtest::http_request(run.port(), "GET", write.target, headers);
        ASSERT_EQ(answer.status, 200) << answer.body;
        const Json answered = Json::parse(answer.body, nullptr, false);
        ASSERT_FALSE(answered.is_discarded()) << answer.body;
        ASSERT_EQ(answered["data"], write.answered) << answer.body << "\n" << run.log();

        std::this_thread::sleep_for(1s);
        disk->cut_power();
        run.end(server, SIGKILL);
        disk->mount_again();
        std::vector<std::string> kept;
        try {
            kept = mvtest::OpenConnection(write.file).texts(write.query);
        } catch (const std::exception& e) {
            kept = {e.what()};
        }
        EXPECT_EQ(kept, std::vector<std::string>{write.kept}) << write.file;
        const std::string audit = read_or_empty(event / "mv.log");
        EXPECT_NE(audit.find(write.audit), std::string::npos) << "no \"" << write.audit << "\" in mv.log:\n" << audit;
    }
}

// The console log is synced a few seconds after its lines came: a power cut takes at most
// those seconds of it, never the whole run's log.
TEST_P(PowerCut, LeavesTheConsoleLogAsItWasSecondsBefore) {
    ServerRun run(dir.path(), dir / "event", {}, dir / "disk" / "data");
    ASSERT_TRUE(run.demo_made()) << run.demo_output();
    const pid_t server = run.serve("server.txt");
    ASSERT_GT(server, 0);
    // A line of the run, after those of its start.
    const std::string failed = "!!!!ERROR: GET /mod/zedu.ronde/x: ";
    EXPECT_EQ(mvtest::http_request(run.port(), "GET", "/mod/zedu.ronde/x").status, 500);
    ASSERT_TRUE(eventually([&] { return run.log().find(failed) != std::string::npos; }, 30s)) << run.log();
    const std::string written = run.log();

    std::this_thread::sleep_for(6s);
    disk->cut_power();
    run.end(server, SIGKILL);
    disk->mount_again();
    const std::string kept = read_or_empty(run.log_file());
    EXPECT_EQ(kept.substr(0, written.size()), written) << kept.size() << " bytes kept of " << written.size();
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCut, ::testing::Values("ext4", "xfs"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
