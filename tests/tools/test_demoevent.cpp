// The demo event generator: its size bounds, and a generated event folder moved elsewhere
// served by the built server with every check-in page working.
#include "tools/demoevent/demoevent.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/textkit.h"
#include "support/httpclient.h"
#include "support/program.h"
#include "support/tempdir.h"
#include "tasks/webscrape.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace demo = mv::demoevent;
using Json = nlohmann::json;

namespace {

struct SizeCase {
    const char* name;
    int open, haley, rr;
    std::vector<int> extra;
    const char* named;  // the option the refusal names
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class RefusedSize : public ::testing::TestWithParam<SizeCase> {};

// A size out of bounds is refused before anything is written, naming the option.
TEST_P(RefusedSize, NothingIsWritten) {
    const SizeCase& c = GetParam();
    mvtest::TempDir dir;
    demo::EventOptions opt;
    opt.open_players = c.open;
    opt.haley_players = c.haley;
    opt.rr_players = c.rr;
    opt.extra_opens = c.extra;
    try {
        demo::write_demo_event(dir / "event", opt);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "event"));
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, RefusedSize,
    ::testing::Values(SizeCase{"OpenAboveTheLimit", demo::MAX_PLAYERS + 1, 80, 10, {}, "--open"},
                      SizeCase{"OpenOfOne", 1, 80, 10, {}, "--open"},
                      SizeCase{"NegativeHaley", 150, -4, 10, {}, "--haley"},
                      SizeCase{"RoundRobinAboveItsColumns", 0, 0, demo::MAX_ROUND_ROBIN_PLAYERS + 1, {}, "--rr"},
                      SizeCase{"RoundRobinOfThePlayersLimit", 0, 0, demo::MAX_PLAYERS, {}, "--rr"},
                      SizeCase{"EmptyExtraOpen", 0, 0, 10, {0}, "--extra-open"}),
    [](const auto& info) { return std::string(info.param.name); });

// A publishing demo names its folder as the event's identifier, whose dots would become
// folder levels: such a folder is refused before anything is written.
TEST(DemoEvent, PublishingNeedsAFolderNameWithoutADot) {
    mvtest::TempDir dir;
    demo::EventOptions opt;
    opt.publish_every = 20;
    try {
        demo::write_demo_event(dir / "demo.2025", opt);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("--publish"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "demo.2025"));
}

// The largest round robin the help announces fits its pairing file.
TEST(DemoEvent, LargestRoundRobinIsWritten) {
    mvtest::TempDir dir;
    demo::EventOptions opt;
    opt.open_players = 0;
    opt.haley_players = 0;
    opt.rr_players = demo::MAX_ROUND_ROBIN_PLAYERS;
    const auto files = demo::write_demo_event(dir / "event", opt);
    ASSERT_EQ(files.pairing_files.size(), 1u);
    EXPECT_GT(fs::file_size(files.pairing_files[0]), 0u);
}

struct CommandCase {
    const char* name;
    std::vector<std::string> args;  // "{dir}" stands for a fresh event folder
    bool staged;                    // a stage/mirvane in the generator's build folder
    int status;
    const char* shown;  // on standard output ("": nothing asked); "{dir}", "{build}" as above
    const char* not_shown;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class GeneratorCommand : public ::testing::TestWithParam<CommandCase> {};

std::string filled(std::string text, const fs::path& dir, const fs::path& build) {
    for (const auto& [mark, value] : {std::pair{"{dir}", dir.string()}, std::pair{"{build}", build.string()}})
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
            text.replace(at, std::string_view(mark).size(), value);
    return text;
}

// The help on standard output, errors on standard error only, and the last line naming
// the installed server: the one given, the run command's stage/ of the build folder, else
// the one beside the generator. The generator runs from a copy of the build folder's layout.
TEST_P(GeneratorCommand, PrintsWhereExpected) {
    const CommandCase& c = GetParam();
    mvtest::TempDir dir;
    const fs::path build = dir / "build";
    const fs::path out = build / "out";
    fs::create_directories(out);
    fs::copy_file(DEMOEVENT_EXE, out / "demoevent");
    fs::create_directory_symlink(fs::path(DEMOEVENT_EXE).parent_path() / "lib", out / "lib");
    std::ofstream(out / "mirvane").put('\n');
    if (c.staged) {
        fs::create_directories(build / "stage");
        std::ofstream(build / "stage" / "mirvane").put('\n');
    }
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 2>/dev/null", (out / "demoevent").string()};
    for (const auto& a : c.args) args.push_back(filled(a, dir / "event", build));
    const pid_t gen = mvtest::spawn("/bin/sh", args, dir.path(), {}, dir / "stdout.txt");
    EXPECT_EQ(mvtest::wait_exit(gen, 120s), c.status);
    const std::string shown = mvtest::read_file(dir / "stdout.txt");
    if (*c.shown) {
        EXPECT_NE(shown.find(filled(c.shown, dir / "event", build)), std::string::npos) << shown;
    }
    EXPECT_EQ(shown.find(filled(c.not_shown, dir / "event", build)), std::string::npos) << shown;
}

const std::vector<std::string> SMALL = {"--dir", "{dir}", "--open", "0", "--haley", "0", "--rr", "4"};

std::vector<std::string> small_and(std::vector<std::string> more) {
    std::vector<std::string> args = SMALL;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

INSTANTIATE_TEST_SUITE_P(
    Output, GeneratorCommand,
    ::testing::Values(
        CommandCase{"Help", {"--help"}, false, 0, "usage: demoevent --dir FOLDER", "event file"},
        CommandCase{"UnknownOptionOnStandardError", {"--colour", "red"}, false, 2, "", "usage"},
        // The server's port is set in its installation's app.ini: a port here would be unused.
        CommandCase{"PortIsNotTheGeneratorsToSet", small_and({"--port", "8080"}), false, 2, "", "event file"},
        CommandCase{"GivenServer", small_and({"--server", "/opt/mirvane/mirvane"}), true, 0,
                    "run          : cd {dir} && /opt/mirvane/mirvane event.yaml", "{build}"},
        CommandCase{"StagedServer", SMALL, true, 0, "cd {dir} && {build}/stage/mirvane event.yaml", "out/mirvane"},
        CommandCase{"ServerBeside", SMALL, false, 0, "cd {dir} && {build}/out/mirvane event.yaml", "stage"}),
    [](const auto& info) { return std::string(info.param.name); });

bool truthy(const Json& v) { return v.is_boolean() ? v.get<bool>() : v.is_number() && v.get<double>() != 0; }

// The demo made in one folder and moved to another (with a blank in its path) before the
// server starts there: the settings name no file of the first folder, so the check-in
// database, the whole-event ("All") check-in and the reference file's pages work.
TEST(DemoEvent, MovedFolderServesTheCheckInPages) {
    mvtest::TempDir dir;
    int port = mvtest::server_port();
    const fs::path moved = dir / "moved here" / "demo";
    const mvtest::ServerStart how = mvtest::installed_server_start(MIRVANE_EXE, dir.path(), moved, port);

    const fs::path made = dir / "made";
    pid_t gen = mvtest::spawn(DEMOEVENT_EXE,
                              {"--dir", made.string(), "--password", "Pw-demo-42"},
                              dir.path(), {}, dir / "demoevent.txt");
    ASSERT_EQ(mvtest::wait_exit(gen, 120s), 0) << mvtest::read_file(dir / "demoevent.txt");
    fs::create_directories(moved.parent_path());
    fs::rename(made, moved);
    const std::string settings = mvtest::read_file(moved / "config.ini");
    EXPECT_EQ(settings.find(made.string()), std::string::npos) << settings;
    EXPECT_EQ(settings.find("\nport"), std::string::npos) << "a port that nothing reads:\n" << settings;

    auto console = [&] { return mvtest::console_log(how); };
    const mvtest::RunningServer run = mvtest::start_server(how);
    ASSERT_GT(run.pid, 0) << run.why;
    const pid_t server = run.pid;
    port = run.port;
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    mv::HttpSession session;
    auto get = [&](const std::string& path) { return mv::read_url(session, base + path).value_or(""); };
    auto json = [&](const std::string& path) {
        const std::string body = get(path);
        Json parsed = Json::parse(body, nullptr, false);
        if (parsed.is_discarded()) ADD_FAILURE() << path << " answered no JSON: " << body << "\n" << console();
        return parsed;
    };
    const bool up = mvtest::eventually([&] { return !get("/rc/mirvane.css").empty(); }, 60s);
    ASSERT_TRUE(up) << console();
    mv::read_url(session, base + "/login", mv::FormData{{"username", "arbitre"}, {"password", "Pw-demo-42"}});

    // The check-in list of every tournament, and the same players in the check-in database.
    const Json tournaments = json("/get_olist/");
    const Json checkin = json("/mod/pointe.get_olist_mono/joueurs");
    ASSERT_TRUE(tournaments.contains("data") && checkin.contains("data")) << console();
    EXPECT_FALSE(tournaments["data"].empty());
    ASSERT_EQ(checkin["data"].size(), tournaments["data"].size()) << console();

    // One player checked in for the whole event, then out again, as the check-in page does it.
    const auto login = mvtest::http_request(static_cast<unsigned short>(port), "POST", "/login",
                                            "Content-Type: application/x-www-form-urlencoded\r\n",
                                            "username=arbitre&password=Pw-demo-42");
    const auto token = login.set_cookie("zjeton");
    ASSERT_TRUE(token) << console();
    const std::string page_headers =
        "Cookie: " + token->substr(0, token->find(';')) + "\r\nSec-Fetch-Site: same-origin\r\n";
    const Json player = checkin["data"][0];
    auto check_all = [&](bool in) {
        const std::string body =
            mvtest::http_request(static_cast<unsigned short>(port), "GET",
                                 "/jupdate/?Nom=" + mv::percent_encode(player["Nom"].get<std::string>()) +
                                     "&Prenom=" + mv::percent_encode(player["Prenom"].get<std::string>()) +
                                     "&get_ref=" + std::to_string(player["Ref"].get<long long>()) +
                                     "&TrnID=All&Pointe=" + (in ? "true" : "false"),
                                 page_headers)
                .body;
        Json parsed = Json::parse(body, nullptr, false);
        if (parsed.is_discarded()) ADD_FAILURE() << "/jupdate answered no JSON: " << body << "\n" << console();
        return parsed;
    };
    auto flag_now = [&]() -> std::optional<bool> {
        const Json list = json("/mod/pointe.get_olist_mono/joueurs");
        for (const auto& row : list["data"])
            if (row["Ref"] == player["Ref"]) return truthy(row["Pointe"]);
        return std::nullopt;
    };
    const bool was = truthy(player["Pointe"]);
    EXPECT_EQ(check_all(!was)["data"]["nbr"], 1) << console();
    EXPECT_EQ(flag_now(), !was);
    EXPECT_EQ(check_all(was)["data"]["nbr"], 1) << console();
    EXPECT_EQ(flag_now(), was);

    // The reference file's pages read the event's cumulative file of the moved folder.
    const std::string info = get("/mod/zedu.dbinfo");
    EXPECT_EQ(info.rfind((fs::canonical(moved) / "cumulatif-DEMO.zedu").string() + "\n{", 0), 0u) << info;

    ::kill(server, SIGTERM);
    EXPECT_EQ(mvtest::wait_exit(server, 30s), 0) << console();
    EXPECT_EQ(console().find("introuvable"), std::string::npos) << console();
}

}  // namespace
