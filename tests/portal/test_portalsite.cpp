#include "portal/portalsite.h"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "eventdb/eventfile.h"
#include "foundation/corelib.h"
#include "foundation/runlog.h"
#include "foundation/settings.h"
#include "foundation/singletons.h"
#include "foundation/threadkit.h"
#include "support/console.h"
#include "support/freshprocess.h"
#include "support/tempdir.h"
#include "web/windowlabel.h"
#include "web/zbuffer.h"

namespace fs = std::filesystem;
using mvtest::read_file;
using mvtest::TempDir;

namespace {

// Sets (or unsets, with nullptr) environment variables for one scope.
class EnvGuard {
public:
    void set(const char* name, const char* value) {
        if (saved_.find(name) == saved_.end()) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

template <class T>
T run_sync(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return result.get();
}

using mvtest::in_fresh_process;

// ---------------------------------------------------------------------------------------
// Console-output log file

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override { env.set("APPDATA", dir.path().c_str()); }
    fs::path log_path() const { return dir / "orvanta" / "orvanta.log"; }

    TempDir dir;
    EnvGuard env;
};

TEST_F(LogFileTest, StartEmptiesTheFileWhileAModeKeepsIt) {
    struct Case {
        std::optional<int> mode;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "-------- started \nafter"},
        {1, "earlier output\nafter"},
        {0, "earlier output\nafter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode ? std::to_string(*c.mode) : "no mode");
        dir.write("orvanta/orvanta.log", "earlier output\n");
        mv::RedirectLogfile sink(c.mode);
        EXPECT_EQ(sink.fname(), log_path());
        sink.write("after");
        EXPECT_EQ(read_file(log_path()), c.expected);
    }
}

// The previous run's output stays beside the new file, one run back only.
TEST_F(LogFileTest, StartKeepsThePreviousRunsFileBesideIt) {
    const fs::path previous = dir / "orvanta" / "orvanta.log.1";
    { mv::RedirectLogfile first; }
    EXPECT_FALSE(fs::exists(previous)) << "no earlier run, no previous file";

    mv::RedirectLogfile(1).write("first run ends: handling sig: 15\n");
    { mv::RedirectLogfile second; }
    EXPECT_EQ(read_file(log_path()), "-------- started \n");
    EXPECT_EQ(read_file(previous), "-------- started \nfirst run ends: handling sig: 15\n");

    mv::RedirectLogfile(1).write("second run\n");
    EXPECT_EQ(read_file(previous), "-------- started \nfirst run ends: handling sig: 15\n") << "a mode touches neither";
    { mv::RedirectLogfile third; }
    EXPECT_EQ(read_file(previous), "-------- started \nsecond run\n");
    EXPECT_EQ(read_file(log_path()), "-------- started \n");
}

// A file that would pass its bound begins again with the run's head (the lines of its start,
// up to close_log_head) and the part it drops beside it, replacing the part dropped before:
// the last bound's worth of history is always on the disk. The previous run's file stays, and
// a new start moves the run's dropped part beside it.
TEST_F(LogFileTest, AFileAtItsBoundKeepsItsHeadAndTheDroppedPartBesideIt) {
    const fs::path folder = dir / "orvanta";
    const std::string start = "-------- started \n";
    const std::string previous_run = start + "the run before crashed here\n";
    { mv::RedirectLogfile first; }
    mv::RedirectLogfile(1).write("the run before crashed here\n");

    mv::RedirectLogfile sink;
    const std::string head = start + "---- orvanta mirvane start 1.0 pid: 4242\n" + "app_ini  : /inst/app.ini\n" +
                             "sessions : /inst/tmp\n" + "PORT     : 8080\n" + "serveur web OK démarré\n";
    sink.write(head.substr(start.size()));
    mv::close_log_head();
    const std::string marker = "-------- suite: les lignes d'avant sont dans orvanta.log.older\n";

    const std::size_t piece_size = 1024 * 1024;
    const std::size_t total = 2 * (mv::RedirectLogfile::size_limit / piece_size) + 5;
    std::string history;
    for (std::size_t i = 0; i < total; ++i) {
        const std::string piece = std::to_string(i) + ":" + std::string(piece_size - 8, static_cast<char>('a' + i % 26)) + "\n";
        sink.write(piece);
        history += piece;
    }

    const std::string kept = read_file(folder / "orvanta.log");
    const std::string older = read_file(folder / "orvanta.log.older");
    for (const std::string* file : {&kept, &older}) {
        EXPECT_LE(file->size(), mv::RedirectLogfile::size_limit);
        ASSERT_EQ(file->substr(0, head.size() + marker.size()), head + marker) << file->substr(0, 400);
    }
    // The dropped part, then the file: the history's end, whole pieces, at least a bound of it.
    const std::string on_disk = older.substr(head.size() + marker.size()) + kept.substr(head.size() + marker.size());
    EXPECT_GE(on_disk.size() + head.size() + marker.size(), mv::RedirectLogfile::size_limit - piece_size);
    EXPECT_TRUE(history.size() >= on_disk.size() && history.compare(history.size() - on_disk.size(), on_disk.size(),
                                                                     on_disk) == 0)
        << "the dropped part and the file are not the history's end";
    EXPECT_EQ(read_file(folder / "orvanta.log.1"), previous_run);
    auto files = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(files(), (std::vector<std::string>{"orvanta.log", "orvanta.log.1", "orvanta.log.older"}));

    // The next start: the run's file and its dropped part become the previous ones together.
    { mv::RedirectLogfile next; }
    EXPECT_TRUE(read_file(folder / "orvanta.log.1") == kept);
    EXPECT_TRUE(read_file(folder / "orvanta.log.1.older") == older);
    EXPECT_EQ(files(), (std::vector<std::string>{"orvanta.log", "orvanta.log.1", "orvanta.log.1.older"}));
    // And one more, after a run that dropped nothing: no dropped part of an older run stays.
    { mv::RedirectLogfile last; }
    EXPECT_EQ(files(), (std::vector<std::string>{"orvanta.log", "orvanta.log.1"}));
}

// The head is bounded: a start that writes more than it keeps only its first lines there.
TEST_F(LogFileTest, AHeadPastItsBoundKeepsItsFirstLines) {
    mv::RedirectLogfile sink;
    const std::string line(1023, 'c');
    std::string first;
    for (int i = 0; i < 100; ++i) {
        const std::string numbered = std::to_string(100 + i) + line.substr(3) + "\n";
        sink.write(numbered);
        if (i < 63) first += numbered;  // 64 KiB with the start line
    }
    const std::string piece(1024 * 1024 - 1, 'x');
    for (std::size_t i = 0; i < mv::RedirectLogfile::size_limit / piece.size() + 1; ++i) sink.write(piece + "\n");
    const std::string text = read_file(log_path());
    const std::string head = "-------- started \n" + first;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(head.size(), 10), "-------- s");
}

TEST_F(LogFileTest, WritesArriveUnchangedAndAtOnce) {
    mv::RedirectLogfile sink;
    mv::RedirectLogfile second(1);
    sink.write("Open d'été – ronde 1");
    sink.write("");
    second.write("\n");
    sink.flush();
    EXPECT_EQ(read_file(log_path()), "-------- started \nOpen d'été – ronde 1\n");
}

TEST_F(LogFileTest, DataFolderIsMadeOnFirstUse) {
    ASSERT_FALSE(fs::exists(dir / "orvanta"));
    EXPECT_EQ(mv::get_datadir(), dir / "orvanta");
    EXPECT_TRUE(fs::is_directory(dir / "orvanta"));
}

TEST_F(LogFileTest, ConsoleLinesGoToTheFileThroughTheWriter) {
    mv::RedirectLogfile sink;
    mv::set_console_out(sink.writer());
    mv::out("pointage", 3, "été");
    mv::console_line("second");
    mv::set_console_out({});
    EXPECT_EQ(read_file(log_path()), "-------- started \npointage 3 été\nsecond\n");
}

TEST_F(LogFileTest, WriterNeverWaitsForThePairingFileLock) {
    mv::RedirectLogfile sink;
    std::lock_guard held(mv::glock());
    auto done = std::async(std::launch::async, [&] { sink.write("while glock is held\n"); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(read_file(log_path()), "-------- started \nwhile glock is held\n");
}

TEST_F(LogFileTest, ConcurrentWritesLandWhole) {
    mv::RedirectLogfile sink;
    const std::string a(300, 'a');
    const std::string b(300, 'b');
    const int rounds = 200;
    auto writer = [&](const std::string& piece, bool with_glock) {
        for (int i = 0; i < rounds; ++i) {
            if (with_glock) {
                std::lock_guard lock(mv::glock());
                sink.write(piece + "\n");
            } else {
                sink.write(piece + "\n");
            }
        }
    };
    std::thread t1(writer, a, true);
    std::thread t2(writer, b, false);
    t1.join();
    t2.join();

    std::string content = read_file(log_path());
    const std::string start = "-------- started \n";
    ASSERT_EQ(content.substr(0, start.size()), start);
    std::istringstream lines(content.substr(start.size()));
    int seen_a = 0, seen_b = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line == a)
            ++seen_a;
        else if (line == b)
            ++seen_b;
        else
            ADD_FAILURE() << "interleaved line: " << line.substr(0, 40);
    }
    EXPECT_EQ(seen_a, rounds);
    EXPECT_EQ(seen_b, rounds);
}

TEST_F(LogFileTest, UnwritableFileFailsAtStartAndFallsBackToStderrLater) {
    fs::create_directories(log_path());  // a folder where the file should be
    EXPECT_THROW(mv::RedirectLogfile{}, std::runtime_error);

    mv::RedirectLogfile sink(1);
    ::testing::internal::CaptureStderr();
    sink.write("not lost\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "not lost\n");
}

// A log that cannot be begun (no room, no folder) leaves the console where it was, with one
// line on the terminal: the server starts all the same.
TEST_F(LogFileTest, ALogThatCannotBeBegunLeavesTheConsoleOnTheTerminal) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"no file", [&] { fs::create_directories(log_path()); }},
        {"no folder", [&] { dir.write("orvanta", "a file where the folder goes"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        in_fresh_process([&] {
            c.spoil();
            ::testing::internal::CaptureStderr();
            ::testing::internal::CaptureStdout();
            mv::redirect_console_to_logfile();
            mv::console_line("still told");
            const std::string out = ::testing::internal::GetCapturedStdout();
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(out, "still told\n");
            EXPECT_NE(err.find("la console reste sur ce terminal"), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        });
        fs::remove_all(dir / "orvanta");
    }
}

// ---------------------------------------------------------------------------------------
// Data folder choice

TEST(DataFolder, ChoosesAppdataThenXdgThenHome) {
    struct Case {
        const char* label;
        const char* appdata;  // relative to the temporary folder; nullptr = unset
        const char* xdg;
        const char* home;
        const char* expected;  // relative; nullptr = the call fails
    };
    const Case cases[] = {
        {"APPDATA wins", "appdata", "xdg", "home", "appdata/orvanta"},
        {"XDG when no APPDATA", nullptr, "xdg", "home", "xdg/orvanta"},
        {"empty APPDATA counts as unset", "", "xdg", "home", "xdg/orvanta"},
        {"HOME default", nullptr, nullptr, "home", "home/.local/share/orvanta"},
        {"empty XDG counts as unset", nullptr, "", "home", "home/.local/share/orvanta"},
        {"relative XDG is ignored", nullptr, "!relative", "home", "home/.local/share/orvanta"},
        {"nothing known", nullptr, nullptr, nullptr, nullptr},
        {"missing APPDATA folder is made", "missing/deeper", "xdg", "home", "missing/deeper/orvanta"},
        {"missing XDG data home is made", nullptr, "missing/xdg", "home", "missing/xdg/orvanta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        fs::create_directories(dir / "appdata");
        fs::create_directories(dir / "xdg");
        fs::create_directories(dir / "home");
        auto place = [&](const char* rel) -> std::optional<std::string> {
            if (rel == nullptr) return std::nullopt;
            if (*rel == '\0') return std::string();
            if (*rel == '!') return std::string(rel + 1);
            return (dir / rel).string();
        };
        auto appdata = place(c.appdata), xdg = place(c.xdg), home = place(c.home);
        EnvGuard env;
        env.set("APPDATA", appdata ? appdata->c_str() : nullptr);
        env.set("XDG_DATA_HOME", xdg ? xdg->c_str() : nullptr);
        env.set("HOME", home ? home->c_str() : nullptr);
        if (c.expected == nullptr) {
            EXPECT_ANY_THROW(mv::get_datadir());
        } else {
            EXPECT_EQ(mv::get_datadir(), dir / c.expected);
            EXPECT_TRUE(fs::is_directory(dir / c.expected));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Request hook

struct HookCase {
    const char* label;
    const char* event_yaml;
    const char* list_labels;
    bool packaged;
    // Expected text of each field; "-" = the zone is not set.
    std::map<std::string, std::string> fields;
};

TEST(RequestHook, CommonPageFields) {
    const HookCase cases[] = {
        {"full event",
         "event:\n  name: Open d'été\n  page_refresh: 30\n  table_per_page: '12'\n",
         "Pointé,Absent",
         false,
         {{"menu", "COUCOU"},
          {"list_labels", "Pointé,Absent"},
          {"event_name", "Open d&#x27;été"},
          {"page_refresh", "30"},
          {"table_per_page", "12"},
          {"js_suffix", "zlair3.js"},
          {"js_prefix", "rc"}}},
        {"bare event, packaged",
         "tournois: []\n",
         "",
         true,
         {{"menu", "COUCOU"},
          {"list_labels", "-"},
          {"event_name", "No Name"},
          {"page_refresh", "-"},
          {"table_per_page", "-"},
          {"js_suffix", "min.js"},
          {"js_prefix", "rc/js"}}},
        {"numeric name, refresh only",
         "event:\n  name: 2024\n  page_refresh: '15'\n",
         "",
         false,
         {{"event_name", "2024"}, {"page_refresh", "15"}, {"table_per_page", "-"}}},
        // Every value is text, in HTML text and in attributes alike: no markup and no
        // template marker gets through.
        {"markup, quotes and markers",
         "event:\n  name: 'Open <U18> & \"co\" [!menu]'\n  page_refresh: '\"><b>'\n  table_per_page: \"1'2\"\n",
         "Pointé<b>,\"Absent\"",
         false,
         {{"event_name", "Open &lt;U18&gt; &amp; &quot;co&quot; &#91;!menu]"},
          {"page_refresh", "&quot;&gt;&lt;b&gt;"},
          {"table_per_page", "1&#x27;2"},
          {"list_labels", "Pointé&lt;b&gt;,&quot;Absent&quot;"}}},
    };
    TempDir dir;
    mv::set_config_sys_section(dir / "config.ini");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EnvGuard env;
        env.set("MIRVANE_PACKAGED", c.packaged ? "" : nullptr);
        mv::load_event_info(dir.write("event.yaml", c.event_yaml).string(), true, true, false);
        mv::setcfg("pointage", "list_labels", c.list_labels);

        mv::http::Request request;
        run_sync(mv::run_before_handler(request));
        ASSERT_TRUE(request.ctx);
        ASSERT_TRUE(request.ctx->page_buffer());
        EXPECT_EQ(request.ctx->z1, mv::REQUEST_MARKER);
        for (const auto& [zone, expected] : c.fields) {
            EXPECT_EQ(request.ctx->page_buffer()->field_replace("[!" + zone + "|-]"), expected) << zone;
        }
    }
}

TEST(RequestHook, EachRequestGetsItsOwnBufferAndKeepsItsContext) {
    TempDir dir;
    mv::load_event_info(dir.write("event.yaml", "event:\n  name: E\n").string(), true, true, false);

    mv::http::Request first;
    run_sync(mv::run_before_handler(first));
    first.ctx->page_buffer()->append_zone("page_refresh", "99");  // a handler writes into its page

    mv::http::Request second;
    second.ctx = std::make_shared<mv::http::RequestCtx>();
    second.ctx->z1 = "old";
    second.ctx->zuuid = "vrq-kept";
    auto old_buf = std::make_shared<mv::ZBuffer>();
    second.ctx->buf = old_buf;
    auto kept_ctx = second.ctx;
    run_sync(mv::run_before_handler(second));

    EXPECT_EQ(second.ctx, kept_ctx);
    EXPECT_EQ(second.ctx->zuuid, "vrq-kept");
    EXPECT_EQ(second.ctx->z1, mv::REQUEST_MARKER);
    ASSERT_TRUE(second.ctx->page_buffer());
    EXPECT_NE(second.ctx->page_buffer(), old_buf.get());
    EXPECT_NE(second.ctx->page_buffer(), first.ctx->page_buffer());
    EXPECT_EQ(second.ctx->page_buffer()->field_replace("[!page_refresh|-]"), "-");
    EXPECT_EQ(first.ctx->page_buffer()->field_replace("[!page_refresh|-]"), "99");
}

// ---------------------------------------------------------------------------------------
// Address of the machine

TEST(IpAddress, ProbeThenInterfacesThenLoopback) {
    using mv::InterfaceAddress;
    struct Case {
        const char* label;
        std::optional<std::string> probed;
        std::vector<InterfaceAddress> interfaces;
        std::optional<std::string> expected;
    };
    const InterfaceAddress lo{"lo", "127.0.0.1", true};
    const InterfaceAddress eth{"eth0", "192.168.1.20", false};
    const InterfaceAddress wlan{"wlan0", "10.0.0.7", false};
    const Case cases[] = {
        {"probe wins", "192.168.1.99", {lo, eth}, "192.168.1.99"},
        {"first non-loopback", std::nullopt, {lo, eth, wlan}, "192.168.1.20"},
        {"order of the system", std::nullopt, {wlan, eth}, "10.0.0.7"},
        {"only loopback", std::nullopt, {lo}, "127.0.0.1"},
        {"nothing at all", std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(mv::choose_ip_address(c.probed, c.interfaces), c.expected);
    }
}

TEST(IpAddress, ThisMachineHasOneAndTheServerGoesOn) {
    // Any machine has at least its loopback address, so no stop signal is raised here.
    auto address = mv::get_ip_adress();
    ASSERT_TRUE(address.has_value());
    in_addr parsed{};
    EXPECT_EQ(::inet_pton(AF_INET, address->c_str(), &parsed), 1) << *address;
    bool listed = false;
    for (const auto& entry : mv::local_ipv4_addresses()) listed = listed || entry.address == *address;
    EXPECT_TRUE(listed) << *address << " is not an address of this machine";
}

// ---------------------------------------------------------------------------------------
// Start-up steps

// Records the static folders registered through the web facade.
class RecordingBridge : public mv::http::HttpdBridgeApi {
public:
    std::vector<std::pair<std::string, fs::path>> statics;

    void static_(std::string uri, fs::path folder, std::string) override {
        if (!fs::is_directory(folder)) throw std::runtime_error("no folder " + folder.string());
        statics.emplace_back(uri, folder);
    }
    void stop_server(mv::http::AppBase&) override { unused(); }
    [[noreturn]] void raise_exception(const std::string&) override { unused(); }
    mv::http::Reply html(std::string) override { unused(); }
    mv::http::Reply json(const mv::Value&) override { unused(); }
    mv::http::Reply text(std::string) override { unused(); }
    boost::asio::awaitable<mv::http::Reply> file(fs::path) override { unused(); }
    mv::http::Reply redirect(std::string) override { unused(); }
    void add_route(mv::http::Handler, std::string, mv::http::Methods, std::optional<std::string>) override { unused(); }
    void add_route_path(mv::http::Handler, std::string, mv::http::Methods, std::optional<std::string>) override {
        unused();
    }
    std::string get_parm_path(const mv::http::Request&, std::optional<std::string>) override { unused(); }
    boost::asio::awaitable<std::optional<std::string>> get_post(mv::http::Request&, std::string) override { unused(); }
    std::string get_id(const mv::http::Request&) override { unused(); }
    std::optional<std::string> get_args(const mv::http::Request&, std::string, int,
                                        std::optional<std::string>) override {
        unused();
    }
    void set_cookie(mv::http::Reply&, std::string, std::string, std::string) override { unused(); }
    std::optional<std::string> get_cookie(const mv::http::Request&, std::string) override { unused(); }
    void del_cookie(mv::http::Reply&, std::string) override { unused(); }

private:
    [[noreturn]] static void unused() { throw std::logic_error("not used by the start-up"); }
};

// An installation folder (root/lib the libraries' folder, given to the start-up as the
// package's folder), a start folder with config.ini and an event folder elsewhere.
struct Installation {
    TempDir root;
    EnvGuard env;
    std::shared_ptr<RecordingBridge> bridge = std::make_shared<RecordingBridge>();
    mv::http::AppBase app;

    Installation(const std::string& app_ini, const std::string& config_ini) {
        fs::create_directories(root / "lib");
        fs::create_directories(root / "rc");
        fs::create_directories(root / "rex");
        fs::create_directories(root / "php");
        fs::create_directories(root / "appdata");
        if (!app_ini.empty()) root.write("app.ini", app_ini);
        root.write("start/config.ini", config_ini);
        root.write("event/event.yaml", "event:\n  name: Open d'été\n");
        env.set("MIRVANE_PACKAGED", (root / "lib").c_str());
        env.set("APPDATA", (root / "appdata").c_str());
        mv::set_command_line({(root / "event" / "event.yaml").string()});
        fs::current_path(root / "start");
        mv::CTX().bridge = bridge;
    }
    fs::path lib() const { return root / "lib"; }
    void start() {
        mv::initial_config(app);
        run_sync(mv::my_init_entry(app));
    }
};

TEST(StartUp, PortComesFromAppIniOnly) {
    struct Case {
        const char* label;
        const char* app_ini;
        const char* config_ini;
        int port;
    };
    const Case cases[] = {
        {"app.ini port", "[general]\nport = 8123\n", "[general]\nport = 9999\n", 8123},
        {"port only in config.ini", "[general]\nx = 1\n", "[general]\nport = 9999\n", 80},
        {"no app.ini", "", "[general]\nport = 9999\n", 80},
        {"blanks and sign", "[general]\nport = +8080\n", "", 8080},
        {"empty: not set", "[general]\nport =\n", "[general]\nport = 9999\n", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        in_fresh_process([&] {
            Installation inst(c.app_ini, c.config_ini);
            inst.start();
            EXPECT_EQ(inst.app.ctx.port, c.port);
        });
    }
}

// The start report goes to the control window too: the lines the console shows first.
TEST(StartUp, TheStartReportGoesToTheWindow) {
    in_fresh_process([] {
        struct Window : mv::http::WindowLabelApi {
            std::vector<std::string> report;
            void update_label_event(const std::string&) override {}
            void show_start_report(const std::vector<std::string>& lines) override { report = lines; }
            void show_login_code(const std::string&) override {}
        };
        auto window = std::make_shared<Window>();
        mv::my_threads().wapp.store(std::shared_ptr<mv::http::WindowLabelApi>(window));
        Installation inst("[general]\nport = 8123\n", "");
        mvtest::ConsoleCapture console(mvtest::ConsoleCapture::out_and_err);
        inst.start();
        ASSERT_GE(window->report.size(), 3u);
        EXPECT_EQ(window->report[0], "mirvane " + std::string(mv::VERSION) + " (pid " + std::to_string(::getpid()) +
                                         ") : Open d'été — " + (inst.root / "event" / "event.yaml").string());
        EXPECT_EQ(window->report.back().rfind("  heures      : ", 0), 0u) << window->report.back();
        std::string lines;
        for (const std::string& line : window->report) lines += line + "\n";
        EXPECT_NE(console.text().find(lines), std::string::npos) << console.text();
    });
}

TEST(StartUp, NonNumericPortStopsTheStep) {
    for (const char* value : {"abc", "80a", "8 0"}) {
        SCOPED_TRACE(value);
        in_fresh_process([&] {
            Installation inst(std::string("[general]\nport = ") + value + "\n", "");
            EXPECT_THROW(mv::initial_config(inst.app), mv::ToldFailure);
        });
    }
}

TEST(StartUp, SessionsFolder) {
    in_fresh_process([] {
        // Empty in app.ini, set in config.ini: "tmp" is still made, then config.ini wins.
        Installation inst("[general]\nsessions_dir =\n", "[general]\nsessions_dir = /elsewhere/s\n");
        mv::initial_config(inst.app);
        EXPECT_TRUE(fs::is_directory(inst.root / "tmp"));
        EXPECT_EQ(fs::status(inst.root / "tmp").permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(mv::getcfg("general", "sessions_dir"), (inst.root / "tmp").string());
        run_sync(mv::my_init_entry(inst.app));
        EXPECT_EQ(mv::getcfg("general", "sessions_dir"), "/elsewhere/s");
    });
    in_fresh_process([] {
        // Set in app.ini: nothing is made, not even the named folder.
        TempDir elsewhere;
        const fs::path named = elsewhere / "nowhere";
        Installation inst("[general]\nsessions_dir = " + named.string() + "\n", "");
        mv::initial_config(inst.app);
        EXPECT_FALSE(fs::exists(inst.root / "tmp"));
        EXPECT_FALSE(fs::exists(named));
    });
}

TEST(StartUp, FoldersLogsAndInformationZone) {
    in_fresh_process([] {
        Installation inst("[general]\nport = 8123\n", "[pointage]\ndbtype = sqlite3\n");
        inst.start();
        auto& ctx = inst.app.ctx;
        fs::path start = inst.root / "start";

        EXPECT_EQ(ctx.app_dir, inst.lib().string());
        EXPECT_TRUE(ctx.is_frozen);
        EXPECT_FALSE(ctx.out_dir.has_value());
        // mv.log beside the event file, config.ini from the start folder.
        EXPECT_EQ(mv::get_log_filename(), (inst.root / "event" / "mv.log").string());
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "ini_dir"), start.string());
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "log_file"), (start / "mv1.log").string());
        EXPECT_EQ(mv::value_text(mv::event_name()), "Open d'été");
        // Relative paths now resolve against the libraries' folder.
        EXPECT_EQ(fs::current_path(), inst.lib());

        ASSERT_TRUE(ctx.buf);
        auto* buf = dynamic_cast<mv::ZBuffer*>(ctx.buf.get());
        ASSERT_NE(buf, nullptr);
        std::string info = buf->get_zone("info");
        std::string first_line = info.substr(0, info.find('\n'));
        auto ip = mv::get_ip_adress();
        EXPECT_EQ(first_line, "pointage dbtype=sqlite3<br>IP_address: <strong>" + ip.value_or("?") +
                                  " </strong><br>event_name:Open d&#x27;été<br>ini_dir:" + start.string() +
                                  "<br>pwd work:" + start.string() + "<br>process:" + std::to_string(::getpid()) +
                                  "<br>drivers ODBC:<br>");
        // Every further line is one installed driver.
        std::istringstream rest(info.substr(first_line.size() + 1));
        for (std::string line; std::getline(rest, line);) {
            EXPECT_EQ(line.rfind(" - ", 0), 0u) << line;
            EXPECT_EQ(line.substr(line.size() - 4), "<br>") << line;
        }
        EXPECT_EQ(info.back(), '\n');

        using Static = std::pair<std::string, fs::path>;
        EXPECT_EQ(
            inst.bridge->statics,
            (std::vector<Static>{{"/rc", inst.root / "rc"}, {"/rex", inst.root / "rex"}, {"/ext", inst.root / "php"}}));
    });
}

TEST(StartUp, OutwebFolderIsUsedWhenPresent) {
    in_fresh_process([] {
        Installation inst("", "");
        fs::create_directories(inst.root / ".outweb");
        inst.start();
        ASSERT_TRUE(inst.app.ctx.out_dir.has_value());
        EXPECT_EQ(*inst.app.ctx.out_dir, (inst.root / ".outweb").string());
        std::string log = read_file(inst.root / "event" / "mv.log");
        EXPECT_NE(log.find(", outweb: " + (inst.root / ".outweb").string()), std::string::npos) << log;
    });
}

// What a cut run left is removed only in the event folder this server holds: not when its
// lock could not be taken (a file system without folder locks), nor when nothing was claimed.
TEST(StartUp, CutWritesAreRemovedOnlyInAFolderThisServerHolds) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& event)> claim;
        bool removed;
    };
    const Case cases[] = {
        {"held", [](const fs::path& event) { mv::claim_event_folder(event); }, true},
        {"lock unavailable",
         [](const fs::path& event) {
             mv::FolderClaim claim;
             claim.folder = event;
             claim.error = ENOLCK;
             mv::keep_event_folder(std::move(claim));
         },
         false},
        {"nothing claimed", [](const fs::path&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        in_fresh_process([&] {
            Installation inst("", "");
            const fs::path cut = inst.root.write("event/out/.i_event.json.Ab3dEf.mvpart", "cut");
            c.claim(inst.root / "event");
            inst.start();
            EXPECT_EQ(fs::exists(cut), !c.removed);
        });
    }
}

TEST(StartUp, StaticFolders) {
    in_fresh_process([] {
        // "php" is optional.
        Installation inst("", "");
        fs::remove(inst.root / "php");
        inst.start();
        ASSERT_EQ(inst.bridge->statics.size(), 2u);
        EXPECT_EQ(inst.bridge->statics[1].first, "/rex");
    });
    in_fresh_process([] {
        // "rex" is not: the step fails.
        Installation inst("", "");
        fs::remove(inst.root / "rex");
        mv::initial_config(inst.app);
        EXPECT_ANY_THROW(run_sync(mv::my_init_entry(inst.app)));
    });
}

}  // namespace
