// The demo as the run command starts it (scripts/demo-start.sh, the part after the build):
// kept from one run to the next unless asked for a fresh one, the address it prints is the
// one the home page shows and it answers, the standings get their tie-breaks from the local
// publication, and the whole run sends nothing to an address other than loopback (every
// connect and send of the script, the generator and the server, traced with strace).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "foundation/textkit.h"
#include "support/eventdoc.h"
#include "support/httpclient.h"
#include "support/program.h"
#include "support/services.h"
#include "support/tempdir.h"
#include "tasks/webscrape.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

const fs::path STRACE = "/usr/bin/strace";

bool is_loopback(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0 ||
           address == "0.0.0.0" || address == "::";
}

// Every text of `line` between `open` and the next `close`.
std::vector<std::string> between(const std::string& line, const std::string& open, const std::string& close) {
    std::vector<std::string> found;
    for (std::size_t at = line.find(open); at != std::string::npos; at = line.find(open, at + 1)) {
        const std::size_t from = at + open.size();
        const std::size_t to = line.find(close, from);
        if (to == std::string::npos) break;
        found.push_back(line.substr(from, to - from));
    }
    return found;
}

// The addresses a trace line names: socket addresses, and the peer of a connected socket as
// -yy shows it ("->1.2.3.4:53]>", "->[::1]:53]>").
std::vector<std::string> addresses(const std::string& line) {
    std::vector<std::string> found = between(line, "inet_addr(\"", "\"");
    for (auto& a : between(line, "inet_pton(AF_INET6, \"", "\"")) found.push_back(a);
    for (auto peer : between(line, "->", "]>")) {
        peer = peer.substr(0, peer.rfind(':'));
        if (peer.size() >= 2 && peer.front() == '[' && peer.back() == ']') peer = peer.substr(1, peer.size() - 2);
        found.push_back(peer);
    }
    return found;
}

// The lines of a trace (strace -f -yy of connect and the send calls) that reach an address
// other than loopback: a send to or through one, or a connect of anything but a datagram
// socket (connecting a datagram socket sends nothing: the server does it to learn its own
// address).
std::vector<std::string> off_loopback(const std::string& trace) {
    std::vector<std::string> found;
    for (const std::string& line : mv::split(trace, '\n')) {
        // The kernel's own routing talk (the interfaces' addresses) leaves nothing.
        if (line.find("<NETLINK:") != std::string::npos) continue;
        bool outside = false;
        for (const auto& a : addresses(line))
            if (!is_loopback(a)) outside = true;
        if (!outside) continue;
        const bool datagram_connect =
            line.find("connect(") != std::string::npos &&
            (line.find("<UDP:") != std::string::npos || line.find("<UDPv6:") != std::string::npos);
        if (!datagram_connect) found.push_back(line);
    }
    return found;
}

TEST(DemoTrace, OnlyTrafficToOtherAddressesIsFlagged) {
    const std::string trace =
        "11 connect(5<TCP:[77]>, {sa_family=AF_INET, sin_port=htons(8080), sin_addr=inet_addr(\"127.0.0.1\")}, 16) = 0\n"
        "11 connect(6<UDP:[78]>, {sa_family=AF_INET, sin_port=htons(80), sin_addr=inet_addr(\"1.1.1.1\")}, 16) = 0\n"
        "12 connect(7<TCP:[79]>, {sa_family=AF_INET, sin_port=htons(443), sin_addr=inet_addr(\"192.0.2.7\")}, 16)\n"
        "12 sendto(8<UDP:[10.0.0.2:4000->9.9.9.9:53]>, \"abc\", 3, MSG_NOSIGNAL, NULL, 0) = 3\n"
        "13 sendto(9<UDP:[80]>, \"abc\", 3, 0, {sa_family=AF_INET6, sin6_port=htons(53), "
        "inet_pton(AF_INET6, \"2001:db8::1\", &sin6_addr)}, 28) = 3\n"
        "13 sendto(10<TCP:[127.0.0.1:4000->127.0.0.1:8080]>, \"GET\", 3, 0, NULL, 0) = 3\n"
        "14 connect(3<UNIX-STREAM:[81]>, {sa_family=AF_UNIX, sun_path=\"/var/run/nscd/socket\"}, 110) = -1\n"
        "15 sendto(3<NETLINK:[ROUTE:15]>, [{nlmsg_type=RTM_GETADDR}, {ifa_family=AF_UNSPEC}], 20, 0, "
        "{sa_family=AF_NETLINK, nl_pid=0, nl_groups=00000000}, 12) = 20\n";
    const auto found = off_loopback(trace);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_NE(found[0].find("192.0.2.7"), std::string::npos);
    EXPECT_NE(found[1].find("9.9.9.9"), std::string::npos);
    EXPECT_NE(found[2].find("2001:db8::1"), std::string::npos);
}

// One run of the demo's start script under strace, on a private installation.
class DemoRun {
public:
    DemoRun(const mvtest::TempDir& dir, int port, int run, bool fresh)
        : dir_(dir), port_(port), run_(run), base_("http://127.0.0.1:" + std::to_string(port)) {
        std::vector<std::string> args = {"-f",
                                         "--seccomp-bpf",
                                         "-yy",
                                         "-e",
                                         "trace=connect,sendto,sendmsg,sendmmsg",
                                         "-o",
                                         trace_file().string(),
                                         "bash",
                                         DEMO_START_SH,
                                         "--install",
                                         (dir / "inst").string(),
                                         "--generator",
                                         DEMOEVENT_EXE,
                                         "--dir",
                                         demo().string(),
                                         "--port",
                                         std::to_string(port),
                                         "--address",
                                         "127.0.0.1"};
        if (fresh) args.push_back("--new");
        tracer_ = mvtest::spawn(STRACE, args, dir.path(),
                                {{"XDG_DATA_HOME", (dir / "data").string()},
                                 {"APPDATA", (dir / "data").string()},
                                 {"ASAN_OPTIONS", "detect_leaks=0"}},
                                output_file());
    }
    ~DemoRun() { stop(); }

    fs::path demo() const { return dir_ / "demo"; }
    fs::path trace_file() const { return dir_ / ("net-" + std::to_string(run_) + ".txt"); }
    fs::path output_file() const { return dir_ / ("run-" + std::to_string(run_) + ".txt"); }
    std::string output() const { return mvtest::read_file(output_file()); }
    std::string console() const {
        const fs::path log = dir_ / "data" / "orvanta" / "orvanta.log";
        return fs::exists(log) ? mvtest::read_file(log) : std::string();
    }

    // The server's pid, from its start banner ("... pid: 1234").
    std::optional<pid_t> server_pid() const {
        const std::string log = console();
        const std::size_t banner = log.find("orvanta mirvane start");
        std::size_t at = banner == std::string::npos ? banner : log.find("pid:", banner);
        if (at == std::string::npos) return std::nullopt;
        at = log.find_first_not_of(' ', at + 4);
        if (at == std::string::npos) return std::nullopt;
        const auto n = mv::parse_digits(log.substr(at, log.find_first_not_of("0123456789", at) - at));
        if (!n) return std::nullopt;
        return static_cast<pid_t>(*n);
    }

    std::string get(const std::string& path) { return mv::read_url(session_, base_ + path).value_or(""); }
    Json json(const std::string& path) { return Json::parse(get(path), nullptr, false); }
    int port() const { return port_; }
    // Whether it serves on its port; false as soon as it has ended.
    bool up() {
        const auto serving = [&] {
            const auto server = server_pid();
            return server && mvtest::listens_on(*server, port_) && !get("/rc/mirvane.css").empty();
        };
        const bool answered = mvtest::eventually([&] { return ended() || serving(); }, 120s);
        return answered && !ended();
    }
    // Whether the run has ended (its status then kept for stop()).
    bool ended() {
        if (tracer_ <= 0) return true;
        int status = 0;
        if (::waitpid(tracer_, &status, WNOHANG) != tracer_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        tracer_ = -1;
        return true;
    }
    void login(const std::string& user, const std::string& password) {
        mv::read_url(session_, base_ + "/login", mv::FormData{{"username", user}, {"password", password}});
    }
    // A write as the portal's pages make it, logged in as `user`; its JSON answer.
    Json page_write(const std::string& path, const std::string& user, const std::string& password) {
        const auto port = static_cast<unsigned short>(port_);
        const auto login =
            mvtest::http_request(port, "POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n",
                                 "username=" + mv::percent_encode(user) + "&password=" + mv::percent_encode(password));
        const std::string token = login.set_cookie("zjeton").value_or("zjeton=");
        const auto answer = mvtest::http_request(
            port, "GET", path, "Cookie: " + token.substr(0, token.find(';')) + "\r\nSec-Fetch-Site: same-origin\r\n");
        return Json::parse(answer.body, nullptr, false);
    }

    // The value printed on the line "name : value" of the script's output.
    std::string printed(const std::string& name) const {
        for (const std::string& line : mv::split(output(), '\n')) {
            if (line.rfind(name, 0) != 0) continue;
            const std::size_t colon = line.find(": ", name.size());
            if (colon != std::string::npos && line.find_first_not_of(' ', name.size()) == colon)
                return line.substr(colon + 2);
        }
        return "";
    }

    // Stops the server (its pid is in its start banner) and answers the tracer's exit
    // status, which is the server's.
    int stop() {
        if (tracer_ <= 0) return status_;
        const std::optional<pid_t> server = server_pid();
        if (server) ::kill(*server, SIGTERM);
        status_ = mvtest::wait_exit(tracer_, 60s);
        // A tracer killed for taking too long leaves its tracee running.
        if (status_ == -2 && server) ::kill(*server, SIGKILL);
        tracer_ = -1;
        return status_;
    }

private:
    const mvtest::TempDir& dir_;
    int port_;
    int run_;
    std::string base_;
    mv::HttpSession session_;
    pid_t tracer_ = -1;
    int status_ = -3;
};

// A run of the demo that serves, on a port of its own: a new port whenever another process
// took the one it was given. Null when it does not serve.
std::unique_ptr<DemoRun> serving_run(const mvtest::TempDir& dir, int number, bool fresh) {
    std::unique_ptr<DemoRun> run;
    const auto attempt = [&](int port) {
        run.reset();
        run = std::make_unique<DemoRun>(dir, port, number, fresh);
        if (run->up()) return mvtest::Start::serving;
        return mvtest::says_port_taken(run->output()) ? mvtest::Start::port_taken : mvtest::Start::failed;
    };
    int port = 0;
    if (mvtest::start_on_a_port(attempt, port) == mvtest::Start::serving) return run;
    ADD_FAILURE() << "the demo does not serve\n" << (run ? run->output() + run->console() : std::string());
    return nullptr;
}

// A number of the feed as text, whether the feed gives it as a number or as text.
std::string number_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string result_of(const Json& row) { return row["RES"].is_string() ? row["RES"].get<std::string>() : ""; }

// The first board of the round in progress of OPEN without a result.
std::optional<Json> open_board(DemoRun& run) {
    const Json feed = run.json("/mod/ronde.tbl/OPEN/0");
    if (feed.is_discarded() || !feed.contains("data") || !feed["data"].is_array()) return std::nullopt;
    for (const auto& row : feed["data"])
        if (result_of(row).empty() && row["p2"]["name"] != "EXEMPT") return row;
    return std::nullopt;
}

std::string board_result(DemoRun& run, const Json& board) {
    const Json feed = run.json("/mod/ronde.tbl/OPEN/0");
    if (feed.is_discarded() || !feed.contains("data") || !feed["data"].is_array()) return "<no feed>";
    for (const auto& row : feed["data"])
        if (row["Ref1"] == board["Ref1"] && row["Ref2"] == board["Ref2"]) return result_of(row);
    return "<no board>";
}

// The tie-break column titles (after "Pts") of each tournament's standings in the event
// document; empty until the first publication.
std::vector<std::vector<std::string>> tiebreak_titles(DemoRun& run) {
    std::vector<std::vector<std::string>> titles;
    for (auto& [ord, after_points] : mvtest::standings_tiebreaks(run.json("/getevent")))
        titles.push_back(std::move(after_points));
    return titles;
}

TEST(DemoRunCommand, KeepsItsEntriesShowsItsAddressPublishesLocallyAndStaysOnLoopback) {
    MV_NEED_SERVICE(fs::exists(STRACE), "strace is not installed: the demo's traffic cannot be traced");
    mvtest::TempDir dir;
    mvtest::private_installation(MIRVANE_EXE, dir / "inst", mvtest::server_port());

    std::string password;
    Json board;
    {
        const auto started = serving_run(dir, 1, false);
        ASSERT_TRUE(started);
        DemoRun& run = *started;
        const std::string url = "http://127.0.0.1:" + std::to_string(run.port()) + "/";
        EXPECT_EQ(run.printed("portal"), url) << run.output();
        const std::string login = run.printed("login");
        const auto sep = login.find(" / ");
        ASSERT_NE(sep, std::string::npos) << run.output();
        const std::string user = login.substr(0, sep);
        password = login.substr(sep + 3, login.find(' ', sep + 3) - sep - 3);
        run.login(user, password);

        // The home page gives the phones the printed address, and it answers.
        const std::string home = run.get("/page/home");
        EXPECT_NE(home.find("href=\"" + url + "\""), std::string::npos) << home;
        mv::HttpSession phone;
        EXPECT_TRUE(mv::read_url(phone, url).has_value());

        // The standings get their tie-breaks from the local publication: three computed
        // ones for each of the three tournaments, the round robin's wins, performance and
        // cumulative score, and none the server does not know.
        std::vector<std::vector<std::string>> titles;
        EXPECT_TRUE(mvtest::eventually([&] { return (titles = tiebreak_titles(run)).size() == 3; }, 180s))
            << run.console();
        EXPECT_TRUE(fs::exists(run.demo() / "1event.json"));
        for (const auto& t : titles) {
            EXPECT_EQ(t.size(), 3u) << ::testing::PrintToString(t);
            EXPECT_EQ(std::count(t.begin(), t.end(), "Zero"), 0) << ::testing::PrintToString(t);
        }
        EXPECT_EQ(std::count(titles.begin(), titles.end(), std::vector<std::string>{"Vict", "Perf", "Cuml"}), 1)
            << ::testing::PrintToString(titles);
        EXPECT_EQ(run.console().find("deparatge non connu"), std::string::npos) << run.console();

        // A result and a check-in entered on this run.
        auto found = open_board(run);
        ASSERT_TRUE(found) << run.console();
        board = *found;
        const std::string entry = "/mod/ronde.update?Ref1=" + number_text(board["Ref1"]) +
                                  "&Ref2=" + number_text(board["Ref2"]) +
                                  "&TrnID=OPEN&rnd=" + number_text(board["Ronde"]) + "&result=1-0";
        const Json entered = run.page_write(entry, user, password);
        ASSERT_FALSE(entered.is_discarded()) << run.console();
        EXPECT_EQ(entered["data"], Json::object()) << run.console();
        ASSERT_EQ(board_result(run, board), "1-0");
        EXPECT_EQ(run.stop(), 0) << run.console();
    }
    {
        // Started again: the same demo, its result and its login.
        const auto started = serving_run(dir, 2, false);
        ASSERT_TRUE(started);
        DemoRun& run = *started;
        EXPECT_NE(run.printed("login").find(" / " + password), std::string::npos) << run.output();
        EXPECT_EQ(board_result(run, board), "1-0");
        run.login("arbitre", password);
        const Json players = run.json("/get_olist/");
        EXPECT_FALSE(players.is_discarded() || players["data"].empty()) << "the login of the first run holds";
        EXPECT_EQ(run.stop(), 0) << run.console();
    }
    {
        // Asked for a fresh demo: the entries and the login are gone.
        const auto started = serving_run(dir, 3, true);
        ASSERT_TRUE(started);
        DemoRun& run = *started;
        EXPECT_EQ(board_result(run, board), "");
        EXPECT_EQ(run.printed("login").find(" / " + password), std::string::npos) << run.output();
        EXPECT_EQ(run.stop(), 0) << run.console();
    }

    for (int r = 1; r <= 3; ++r) {
        SCOPED_TRACE("run " + std::to_string(r));
        const std::string trace = mvtest::read_file(dir / ("net-" + std::to_string(r) + ".txt"));
        // The trace holds the server's own loopback traffic: it did trace the run.
        EXPECT_NE(trace.find("127.0.0.1"), std::string::npos);
        const auto outside = off_loopback(trace);
        EXPECT_TRUE(outside.empty()) << outside.size() << " calls, the first: " << outside.front();
    }
}

}  // namespace
