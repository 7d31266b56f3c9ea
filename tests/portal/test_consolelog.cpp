// The built server on a demo event while a device repeats, thousands of times and with long
// queries, each request that writes console lines on its way (the folder listing, the
// request dump, a page-kit function that is not asynchronous, the tournament pages, the
// check-in list behind the login): the console log keeps what came before, is not turned
// over, and grows by a few lines only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/httpclient.h"
#include "support/program.h"
#include "support/rawhttp.h"
#include "support/tempdir.h"
#include "tools/demoevent/demoevent.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t line_count(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// One device: a kept-alive connection from its own loopback address, opened again when the
// server ends it.
class Device {
public:
    Device(unsigned short port, std::string from) : port_(port), from_(std::move(from)) {}

    mvtest::HttpAnswer ask(const std::string& target, const std::string& cookie = "") {
        const std::string raw = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n";
        for (int attempt = 0;; ++attempt) {
            try {
                if (!connection_) connection_ = std::make_unique<mvtest::KeptConnection>(port_, from_);
                return connection_->exchange(raw);
            } catch (const std::exception&) {
                connection_.reset();
                if (attempt == 1) throw;
            }
        }
    }

private:
    unsigned short port_;
    std::string from_;
    std::unique_ptr<mvtest::KeptConnection> connection_;
};

TEST(ConsoleLog, ADeviceRepeatingRequestsLeavesTheLogItsHistory) {
    mvtest::TempDir dir;
    const mvtest::ServerStart how = mvtest::installed_server_start(MIRVANE_EXE, dir.path(), dir / "event");
    mv::demoevent::EventOptions opt;
    opt.open_players = 40;
    opt.haley_players = 20;
    opt.rr_players = 6;
    const auto event = mv::demoevent::write_demo_event(dir / "event", opt);
    fs::create_directories(dir / "event" / "out");  // the listing's root

    const fs::path log = how.log;
    const mvtest::RunningServer server = mvtest::start_server(how);
    ASSERT_GT(server.pid, 0) << server.why;
    const auto port = static_cast<unsigned short>(server.port);
    const mvtest::StoppedAtEnd stop(server.pid);

    // A failed page of the day, from another device, before the flood.
    Device earlier(port, "127.0.0.2");
    EXPECT_EQ(earlier.ask("/mod/zedu.ronde/x").status, 500);
    const std::string error_line = "!!!!ERROR: GET /mod/zedu.ronde/x: ";
    ASSERT_TRUE(mvtest::eventually([&] { return mvtest::read_file(log).find(error_line) != std::string::npos; }, 10s))
        << mvtest::read_file(log);

    Device device(port, "127.0.0.5");
    const mvtest::HttpAnswer login =
        mvtest::http_request(port, "POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n",
                             "username=" + event.user + "&password=" + event.password);
    ASSERT_EQ(login.status, 302);
    const auto token = login.set_cookie("zjeton");
    ASSERT_TRUE(token.has_value());
    const std::string logged_in = token->substr(0, token->find(';'));

    const std::string before = mvtest::read_file(log);
    const std::string query(3000, 'q');
    struct Flood {
        const char* name;
        std::function<std::string(int)> target;
        bool login = false;
    };
    const Flood floods[] = {
        {"folder listing", [&](int i) { return "/connectors/jFileTree?dir=" + query + std::to_string(i); }},
        {"request dump", [&](int i) { return "/req?q=" + query + std::to_string(i); }},
        {"function not asynchronous", [&](int i) { return "/def/get_func/" + query + std::to_string(i); }},
        {"event document of the tournament pages",
         [&](int i) { return "/mod/zedu.get_js/" + query + std::to_string(i); }},
        {"pairing page", [&](int i) { return "/mod/zedu.ronde/" + std::to_string(i % 3 + 1) + "?q=" + query; }},
        {"check-in list", [&](int i) { return "/mod/pointe.get_olist_mono/joueurs0?q=" + query + std::to_string(i); },
         true},
    };
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        const std::string sample = flood.target(0);
        const int status = device.ask(sample, flood.login ? logged_in : "").status;
        for (int i = 1; i < 2000; ++i)
            ASSERT_EQ(device.ask(flood.target(i), flood.login ? logged_in : "").status, status) << flood.target(i);
    }

    const std::string after = mvtest::read_file(log);
    EXPECT_FALSE(fs::exists(log.string() + ".1")) << "the log was turned over";
    EXPECT_EQ(after.rfind("-------- started \n", 0), 0u) << after.substr(0, 500);
    EXPECT_NE(after.find("orvanta mirvane start"), std::string::npos);
    EXPECT_NE(after.find(error_line), std::string::npos);
    ASSERT_EQ(after.compare(0, before.size(), before), 0) << "the log before the flood was changed";
    // Each kind of line told once for the device; the rest counted, told after the minute.
    const std::string added = after.substr(before.size());
    EXPECT_LE(line_count(added), 40u) << added.substr(0, 4000);
    for (const char* told : {"dirlist0:", "dirlist1:", "dirlist:", "A-----------", "get_func must be async",
                             "--------------- ", "dbname:", "pointge"})
        EXPECT_NE(added.find(told), std::string::npos) << told;
}

}  // namespace
