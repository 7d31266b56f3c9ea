// The server program stopped by SIGTERM, over and over, while phones read the round feed,
// an arbiter enters results and "/stop" closes the pairing files: every stop is orderly
// (exit status 0, the stop sequence in the log, no sanitizer report) and the previous
// run's console log stays beside the new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/textkit.h"
#include "foundation/value.h"
#include "support/httpclient.h"
#include "support/program.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "arbitre";
constexpr const char* kPassword = "Pw-stop-42";

// Stops in all; MIRVANE_STOP_CYCLES lowers it for slower builds (the thread sanitizer's).
int cycles() {
    if (const char* text = std::getenv("MIRVANE_STOP_CYCLES"))
        if (auto n = mv::parse_whole(text); n && *n > 0) return static_cast<int>(*n);
    return 200;
}

std::string read_or_empty(const fs::path& file) { return fs::exists(file) ? mvtest::read_file(file) : std::string(); }

// What a sanitizer writes when it finds something.
bool has_sanitizer_report(const std::string& text) {
    for (const char* mark : {"Sanitizer", "runtime error:", "LeakSanitizer"})
        if (text.find(mark) != std::string::npos) return true;
    return false;
}

// The cookie pair "name=value" of a Set-Cookie value.
std::string cookie_pair(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

// One server of its own: an installation with its port, a copy of the demo event, a data
// folder. Runs the server once per call of run_once.
class Lane {
public:
    Lane(const fs::path& root, const fs::path& demo) : root_(root) {
        mvtest::private_installation(MIRVANE_EXE, root_ / "inst", mvtest::server_port());
        fs::copy(demo, root_ / "event", fs::copy_options::recursive);
        fs::create_directories(root_ / "data");
    }

    // Starts the server, loads it for a moment, sends SIGTERM; failures are test failures.
    void run_once(int cycle, std::mt19937& rng) {
        SCOPED_TRACE("stop " + std::to_string(cycle));
        const fs::path output = root_ / "output.txt";
        const mvtest::ServerStart how = mvtest::server_start(root_ / "inst", root_ / "event", root_ / "data", output);
        const mvtest::RunningServer server = mvtest::start_server(how);
        if (server.pid < 0) FAIL() << "not serving\n" << server.why;
        const pid_t pid = server.pid;
        port_ = static_cast<unsigned short>(server.port);
        SCOPED_TRACE("port " + std::to_string(port_));

        std::atomic<bool> done{false};
        std::vector<std::thread> load;
        for (int i = 0; i < 2; ++i) load.emplace_back([&, i] { read_feed(done, i); });
        load.emplace_back([&] { enter_results(done); });
        // Until this lane has had an entry and a stop answered, the stop waits for them: on a
        // busy machine the login alone may outlast the moment below.
        if (entries_answered == 0 || stops_answered == 0)
            mvtest::eventually([&] { return entries_answered > 0 && stops_answered > 0; }, 60s);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1000)(rng)));

        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        const int status = mvtest::wait_exit(pid, 90s);
        done = true;
        for (auto& t : load) t.join();

        const std::string text = log();
        const std::string console = read_or_empty(output);
        EXPECT_EQ(status, 0) << text << console;
        EXPECT_FALSE(has_sanitizer_report(console)) << console;
        EXPECT_FALSE(has_sanitizer_report(text)) << text;
        EXPECT_NE(text.find("handling sig: 15\n"), std::string::npos) << text;
        EXPECT_NE(text.find("-------- end web server\n"), std::string::npos) << text;
        EXPECT_EQ(text.rfind("-------- started \n", 0), 0u);
        // The run before this one, as it ended (unless a start that found its port taken came between).
        if (!previous_log_.empty() && server.starts == 1) {
            EXPECT_EQ(read_or_empty(root_ / "data" / "orvanta" / "orvanta.log.1"), previous_log_);
        }
        previous_log_ = text;
    }

private:
    std::string log() const { return read_or_empty(root_ / "data" / "orvanta" / "orvanta.log"); }

    // A phone polling the feed of the round in progress and of an earlier one. Answers do
    // not matter here: the server may be stopping.
    void read_feed(std::atomic<bool>& done, int phone) {
        for (int i = 0; !done; ++i) {
            const std::string target = "/mod/ronde.tbl/OPEN/" + std::to_string((i + phone) % 2 ? 6 : 3);
            try {
                if (mvtest::http_request(port_, "GET", target).status == 200) ++feeds_answered;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(5ms);
            }
        }
    }

    // An arbiter, logged in: results of the first board of the round in progress in turn,
    // and now and then "/stop" (which closes every pairing file while the phones read).
    void enter_results(std::atomic<bool>& done) {
        const std::string same_origin = "Sec-Fetch-Site: same-origin\r\n";
        const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
        std::string cookie, board;
        while (!done && (cookie.empty() || board.empty())) {
            try {
                if (cookie.empty()) {
                    auto login = mvtest::http_request(port_, "POST", "/login", same_origin + form,
                                                      std::string("username=") + kUser + "&password=" + kPassword);
                    if (auto token = login.set_cookie("zjeton")) cookie = "Cookie: " + cookie_pair(*token) + "\r\n";
                }
                const auto feed = mv::Value::parse(mvtest::http_request(port_, "GET", "/mod/ronde.tbl/OPEN/6").body);
                const auto& first = feed.at("data").at(0);
                board = "Ref1=" + std::to_string(first.at("Ref1").get<int>()) +
                        "&Ref2=" + std::to_string(first.at("Ref2").get<int>());
            } catch (const std::exception&) {
                std::this_thread::sleep_for(5ms);
            }
        }
        static const char* const results[] = {"1-0", "0-1", "X-X"};
        for (int i = 0; !done; ++i) {
            const std::string target = i % 4 == 1
                                           ? std::string("/stop")
                                           : "/mod/ronde.force?" + board + "&TrnID=OPEN&rnd=6&result=" + results[i % 3];
            try {
                if (mvtest::http_request(port_, "GET", target, same_origin + cookie).status == 200)
                    ++(i % 4 == 1 ? stops_answered : entries_answered);
            } catch (const std::exception&) {
                std::this_thread::sleep_for(5ms);
            }
        }
    }

public:
    // Requests answered 200 over every run: the load did reach the server.
    std::atomic<long> feeds_answered{0}, entries_answered{0}, stops_answered{0};

private:
    fs::path root_;
    unsigned short port_ = 0;
    std::string previous_log_;
};

TEST(ServerStop, SigtermUnderLoadIsOrderlyEveryTime) {
    mvtest::TempDir dir;
    const fs::path demo = dir / "demo";
    const pid_t gen = mvtest::spawn(
        DEMOEVENT_EXE, {"--dir", demo.string(), "--open", "40", "--haley", "0", "--rr", "0", "--password", kPassword},
        dir.path(), {}, dir / "demoevent.txt");
    ASSERT_EQ(mvtest::wait_exit(gen, 120s), 0) << mvtest::read_file(dir / "demoevent.txt");

    // Lanes side by side, each with its own server, event copy and data folder.
    constexpr int kLanes = 4;
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int i = 0; i < kLanes; ++i) lanes.push_back(std::make_unique<Lane>(dir / ("lane" + std::to_string(i)), demo));
    const int total = cycles();
    std::vector<std::thread> running;
    for (int i = 0; i < kLanes; ++i) {
        running.emplace_back([&, i] {
            std::mt19937 rng(static_cast<unsigned>(i + 1));
            for (int cycle = i; cycle < total && !::testing::Test::HasFailure(); cycle += kLanes)
                lanes[static_cast<std::size_t>(i)]->run_once(cycle, rng);
        });
    }
    for (auto& t : running) t.join();
    long feeds = 0, entries = 0, stops = 0;
    for (const auto& lane : lanes) {
        feeds += lane->feeds_answered;
        entries += lane->entries_answered;
        stops += lane->stops_answered;
    }
    EXPECT_GT(feeds, 0);
    EXPECT_GT(entries, 0);
    EXPECT_GT(stops, 0);
}

}  // namespace
