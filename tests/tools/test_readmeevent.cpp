// The README's section on running a real event, followed as written in a new folder: its
// fenced blocks in order, a block whose info names a file written as that file of the event
// folder, a shell block run, as root when its info says "root", else as the organiser's
// account (a normal one: "nobody" when the test runs as root). The README's own paths,
// installation folder, account and port become the test's. The installation is made by
// root (cmake --install of this build); the organiser's server, started by the README's
// command, serves both tournaments, takes a login, a result and a check-in, and shows each
// tournament with the tie-breaks its pairing file names once the first publication has run.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/textkit.h"
#include "support/eventdoc.h"
#include "support/httpclient.h"
#include "support/program.h"
#include "support/sqlitefile.h"
#include "support/tempdir.h"
#include "tasks/webscrape.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

struct Block {
    std::string info;  // what follows the opening fence: a language, then maybe a file name
    std::string text;
};

// The fenced blocks of the README's section `title`, in order.
std::vector<Block> section_blocks(const std::string& readme, const std::string& title) {
    std::vector<Block> blocks;
    bool inside = false;
    Block* open = nullptr;
    for (const std::string& line : mv::split(readme, '\n')) {
        if (!open && line.rfind("## ", 0) == 0) inside = line == "## " + title;
        if (!inside) continue;
        if (line.rfind("```", 0) == 0) {
            if (open) {
                open = nullptr;
            } else {
                blocks.push_back({line.substr(3), ""});
                open = &blocks.back();
            }
        } else if (open) {
            open->text += line + "\n";
        }
    }
    return blocks;
}

std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& swaps) {
    for (const auto& [from, to] : swaps)
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return text;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The account the README's organiser uses: a normal one. As root, "nobody" (each command of
// the organiser run through setpriv); otherwise this account, the installation made read-only.
struct Account {
    bool switched = false;  // whether commands run through setpriv
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    std::string name;
};

Account organiser() {
    Account a;
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("nobody");
        if (pw) {
            a.switched = true;
            a.uid = pw->pw_uid;
            a.gid = pw->pw_gid;
            a.name = pw->pw_name;
            return a;
        }
    }
    const passwd* pw = ::getpwuid(::getuid());
    a.name = pw ? pw->pw_name : std::to_string(::getuid());
    return a;
}

// The program and arguments that run `argv` as the organiser.
std::pair<std::string, std::vector<std::string>> as_organiser(const Account& a, std::vector<std::string> argv) {
    if (!a.switched) {
        const std::string program = argv.front();
        argv.erase(argv.begin());
        return {program, argv};
    }
    std::vector<std::string> full = {"--reuid=" + std::to_string(a.uid), "--regid=" + std::to_string(a.gid),
                                     "--clear-groups", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return {"/usr/bin/setpriv", full};
}

void own(const fs::path& path, const Account& a) {
    if (a.switched) {
        ASSERT_EQ(::chown(path.c_str(), a.uid, a.gid), 0) << path;
    }
}

TEST(ReadmeEvent, AnOrganiserRunsTheEventFromRootsInstallation) {
    mvtest::TempDir dir;
    const Account account = organiser();
    ASSERT_FALSE(account.name.empty());
    // The organiser goes through the test's folder to the event's, as through / to /srv.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    const fs::path home = dir / "home";
    fs::create_directories(home);
    fs::create_directories(dir / "tmp");
    own(home, account);
    own(dir / "tmp", account);

    const std::string readme = mvtest::read_file(README_MD);
    const std::vector<Block> blocks = section_blocks(readme, "Running a real event");
    ASSERT_FALSE(blocks.empty()) << "no fenced block in the section";

    const std::string password = "Pw-readme-event-2025";
    const fs::path inst = dir / "opt" / "mirvane";
    const std::vector<std::pair<std::string, std::string>> swaps = {
        {"cmake --install build-release", std::string(CMAKE_EXE) + " --install " + BUILD_DIR},
        {"/srv", (dir / "srv").string()},
        {"/opt/mirvane", inst.string()},
        {"/tmp/pairings", (dir / "tmp" / "pairings").string()},
        {"build-release/out/demoevent", DEMOEVENT_EXE},
        {"chown alice:", "chown " + account.name + ":"},
        {"<your 17 characters>", "RDME-EVENT-TEST17"},
        {"<a long password>", password},
    };
    // The README's paths and account, which the swaps above must meet.
    for (const char* used : {"/srv/open2025", "/opt/mirvane/mirvane event.yaml", "/opt/mirvane/app.ini",
                             "cmake --install build-release --prefix /opt/mirvane", "chown alice:"})
        EXPECT_TRUE(has(readme, used)) << used;
    const fs::path event = dir / "srv" / "open2025";

    std::string port_block, start_block;
    std::map<std::string, std::string> written;  // the event's files, as the README gives them
    const auto run_block = [&](const std::string& text, bool as_root) {
        auto [program, args] = as_root ? std::pair<std::string, std::vector<std::string>>{"/bin/bash", {"-euc", text}}
                                       : as_organiser(account, {"/bin/bash", "-euc", text});
        const pid_t sh = mvtest::spawn(program, args, dir.path(), {{"HOME", home.string()}}, dir / "block.txt");
        return mvtest::wait_exit(sh, 300s) == 0 ? std::string() : text + mvtest::read_file(dir / "block.txt");
    };
    bool installed = false;
    for (const Block& b : blocks) {
        const std::string text = replaced(b.text, swaps);
        const auto words = mv::split(b.info, ' ');
        const bool root = words.size() == 2 && words[1] == "root";
        if (words.size() == 2 && !root) {
            ASSERT_TRUE(fs::is_directory(event)) << "the event folder is made before " << words[1];
            std::ofstream(event / words[1], std::ios::binary) << text;
            own(event / words[1], account);
            written[words[1]] = text;
        } else if (has(text, "app.ini")) {
            ASSERT_TRUE(root) << "the installation's port is root's to set";
            port_block = text;
        } else if (has(text, "mirvane event.yaml")) {
            start_block = text;
        } else {
            const std::string failed = run_block(text, root);
            ASSERT_EQ(failed, "") << "a block failed";
            if (has(text, " --install ")) {
                installed = true;
                // Without root, an installation the organiser may not write, as root's is.
                if (!account.switched) {
                    ASSERT_EQ(run_block("chmod -R a-w " + inst.string(), true), "");
                }
            }
        }
    }
    ASSERT_TRUE(installed) << "no block installs the server";
    ASSERT_NE(port_block, "") << "no block sets the port";
    ASSERT_NE(start_block, "") << "no block starts the server";
    EXPECT_TRUE(fs::exists(inst / "app.ini.default"));

    mvtest::ServerStart how;
    how.set_port = [&](int port) {
        // The README's block on the installation's own app.ini, as installed, with the port of this start.
        fs::permissions(inst, fs::perms::owner_write, fs::perm_options::add);
        fs::remove(inst / "app.ini");
        fs::copy_file(inst / "app.ini.default", inst / "app.ini");
        const std::string failed = run_block(replaced(port_block, {{"8080", std::to_string(port)}}), true);
        EXPECT_EQ(failed, "") << "the port block failed";
        if (!account.switched) fs::permissions(inst, fs::perms::owner_write, fs::perm_options::remove);
        // The same port in the address the home page gives the phones, as the README asks.
        ASSERT_TRUE(has(written["config.ini"], ":8080/")) << written["config.ini"];
        std::ofstream(event / "config.ini", std::ios::binary)
            << replaced(written["config.ini"], {{":8080/", ":" + std::to_string(port) + "/"}});
        own(event / "config.ini", account);
    };
    // The start command as written, its last step in place of the shell, as the organiser.
    const std::size_t last = start_block.rfind(" && ");
    ASSERT_NE(last, std::string::npos) << start_block;
    std::tie(how.program, how.args) = as_organiser(
        account, {"/bin/bash", "-euc", start_block.substr(0, last) + " && exec " + start_block.substr(last + 4)});
    how.dir = dir.path();
    const fs::path data = home / ".local" / "share";
    const fs::path log = data / "orvanta" / "orvanta.log";
    how.env = {{"HOME", home.string()}, {"APPDATA", ""}, {"XDG_DATA_HOME", ""}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    how.output = dir / "stdout.txt";
    how.log = log;
    const mvtest::RunningServer run = mvtest::start_server(how);
    ASSERT_GT(run.pid, 0) << run.why;
    mvtest::StoppedAtEnd stopped(run.pid);
    const auto console = [&] { return fs::exists(log) ? mvtest::read_file(log) : std::string(); };
    EXPECT_TRUE(has(console(), "serveur web OK démarré")) << console();
    // The terminal holds the start report (its first line, then lines begun by two blanks) and
    // nothing else: the README's set-up has no mistake.
    const auto only_the_report = [&] {
        const auto lines = mv::split(mvtest::read_file(how.output), '\n');
        if (lines.size() < 3 || lines[0].rfind("mirvane ", 0) != 0 || !lines.back().empty()) return false;
        for (std::size_t i = 1; i + 1 < lines.size(); ++i)
            if (lines[i].rfind("  ", 0) != 0) return false;
        return true;
    };
    EXPECT_TRUE(only_the_report()) << mvtest::read_file(how.output);
    // The sessions beside the log: the installation is not the organiser's to write.
    EXPECT_TRUE(has(console(), "sessions : " + (data / "mirvane-sessions").string())) << console();
    EXPECT_FALSE(fs::exists(inst / "tmp"));

    const auto port = static_cast<unsigned short>(run.port);
    const std::string base = "http://127.0.0.1:" + std::to_string(run.port);
    // With use_auth 1 and public_read 1, a phone without the login reaches the round page,
    // the pages that only show the event and what else the README lists, never the check-in
    // page.
    const std::pair<const char*, bool> reached[] = {
        {"/mod/ronde.page", true},
        {"/mod/zedu.players", true},
        {"/req", true},
        {"/hi", true},
        {"/page/home", true},
        {"/page/ls", true},
        {"/page/joueur/OPEN", true},
        {"/pairing/1", true},
        {"/page/pointage", false},
        {"/test", false},
    };
    for (const auto& [path, open] : reached) {
        const auto answer = mvtest::http_request(port, "GET", path);
        if (open) {
            EXPECT_EQ(answer.status, 200) << path;
        } else {
            EXPECT_EQ(answer.status, 302) << path;
            EXPECT_EQ(answer.headers.count("location") ? answer.headers.at("location") : "", "/login") << path;
        }
    }

    // The arbiter logs in, enters a result and checks a player in, from the portal's pages.
    const auto login = mvtest::http_request(port, "POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n",
                                            "username=arbitre&password=" + password);
    ASSERT_EQ(login.status, 302) << login.body << console();
    const auto token = login.set_cookie("zjeton");
    ASSERT_TRUE(token);
    const std::string arbiter = "Cookie: " + token->substr(0, token->find(';')) + "\r\nSec-Fetch-Site: same-origin\r\n";
    const auto answered = [&](const std::string& target) {
        const auto answer = mvtest::http_request(port, "GET", target, arbiter);
        EXPECT_EQ(answer.status, 200) << target << " " << answer.body;
        return Json::parse(answer.body, nullptr, false);
    };
    const Json feed = answered("/mod/ronde.tbl/OPEN/0");
    ASSERT_TRUE(feed.contains("data")) << feed.dump().substr(0, 500);
    std::optional<Json> board;
    for (const auto& row : feed["data"])
        if (!board && row["p2"]["name"] != "EXEMPT" && (!row["RES"].is_string() || row["RES"].get<std::string>().empty()))
            board = row;
    ASSERT_TRUE(board) << "no board without a result in OPEN's feed";
    const auto number = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
    const Json result = answered("/mod/ronde.update?Ref1=" + number((*board)["Ref1"]) + "&Ref2=" +
                                 number((*board)["Ref2"]) + "&TrnID=OPEN&rnd=" + number((*board)["Ronde"]) +
                                 "&result=1-0");
    EXPECT_EQ(result["data"], Json::object()) << result.dump();
    const auto player = mvtest::sqlite_texts(
        event / "open.zedu",
        "select Ref || '|' || Nom || '|' || Prenom from joueur where coalesce(Pointe, 0) = 0 and Nom <> 'EXEMPT' "
        "order by Ref limit 1");
    ASSERT_EQ(player.size(), 1u);
    const auto fields = mv::split(player[0], '|');
    ASSERT_EQ(fields.size(), 3u) << player[0];
    const Json checked = answered("/jupdate/?Nom=" + mv::percent_encode(fields[1]) + "&Prenom=" +
                                  mv::percent_encode(fields[2]) + "&get_ref=" + fields[0] + "&TrnID=OPEN&Pointe=true");
    EXPECT_EQ(checked["data"]["nbr"], 1) << checked.dump();
    EXPECT_EQ(mvtest::sqlite_texts(event / "open.zedu", "select Pointe from joueur where Ref = " + fields[0]),
              std::vector<std::string>{"1"});
    const std::string audit = mvtest::read_file(event / "mv.log");
    EXPECT_TRUE(has(audit, " saisie, OPEN, ")) << audit;
    EXPECT_TRUE(has(audit, " Pointage, " + fields[1] + ", " + fields[2] + " ")) << audit;

    mv::HttpSession session;
    std::vector<std::pair<std::string, std::vector<std::string>>> standings;
    const bool published = mvtest::eventually(
        [&] {
            standings = mvtest::standings_tiebreaks(
                Json::parse(mv::read_url(session, base + "/getevent").value_or(""), nullptr, false));
            return standings.size() == 2;
        },
        240s);
    EXPECT_TRUE(published) << console();
    EXPECT_TRUE(fs::exists(event / "1event.json")) << "the local copy lands in the event folder";
    // The generated opens (9 rounds) name Brésilien, Solkoff and Performance.
    for (const auto& [ord, titles] : standings)
        EXPECT_EQ(titles, (std::vector<std::string>{"Btr2", "Buch", "Perf"})) << "tournament " << ord;
    EXPECT_FALSE(has(console(), "deparatge non connu")) << console();
    // The reference pages read the check-in file the settings name.
    mv::read_url(session, base + "/login", mv::FormData{{"username", "arbitre"}, {"password", password}});
    const std::string players = mv::read_url(session, base + "/mod/zedu.players").value_or("");
    EXPECT_TRUE(has(players, "<td>Nom Prenom</td>")) << players << "\n" << console();
    EXPECT_TRUE(only_the_report()) << mvtest::read_file(how.output);

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(mvtest::wait_exit(run.pid, 60s), 0) << console();
}

// An update of the installation is the same cmake --install: it keeps the operator's app.ini
// (its port among its settings) and puts the new defaults beside it.
TEST(ReadmeEvent, AnUpdateKeepsTheInstallationsSettings) {
    mvtest::TempDir dir;
    const fs::path inst = dir / "inst";
    const auto install = [&] {
        const pid_t p = mvtest::spawn(CMAKE_EXE, {"--install", BUILD_DIR, "--prefix", inst.string()}, dir.path(), {},
                                      dir / "install.txt");
        return mvtest::wait_exit(p, 300s);
    };
    ASSERT_EQ(install(), 0) << mvtest::read_file(dir / "install.txt");
    const std::string shipped = mvtest::read_file(DATA_APP_INI);
    EXPECT_EQ(mvtest::read_file(inst / "app.ini"), shipped);
    EXPECT_EQ(mvtest::read_file(inst / "app.ini.default"), shipped);
    const std::string mine = "[general]\nport = 8080\n";
    std::ofstream(inst / "app.ini", std::ios::trunc) << mine;
    std::ofstream(inst / "app.ini.default", std::ios::trunc) << "an older release's defaults\n";
    ASSERT_EQ(install(), 0) << mvtest::read_file(dir / "install.txt");
    EXPECT_EQ(mvtest::read_file(inst / "app.ini"), mine) << "the update reset the settings";
    EXPECT_EQ(mvtest::read_file(inst / "app.ini.default"), shipped);
    EXPECT_TRUE(fs::exists(inst / "mirvane"));
}

}  // namespace
