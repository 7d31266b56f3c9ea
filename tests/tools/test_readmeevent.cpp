// The README's section on running a real event, followed as written in a new folder: its
// fenced blocks in order, a block whose info names a file written as that file of the event
// folder, a shell block run. The README's own paths, installation folder and port become the
// test's; the server started by the README's command serves both tournaments, each with
// the tie-breaks its pairing file names, once the first publication has run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/textkit.h"
#include "support/eventdoc.h"
#include "support/httpclient.h"
#include "support/program.h"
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

TEST(ReadmeEvent, ServesBothTournamentsWithTheirTieBreaks) {
    mvtest::TempDir dir;
    const std::string readme = mvtest::read_file(README_MD);
    const std::vector<Block> blocks = section_blocks(readme, "Running a real event");
    ASSERT_FALSE(blocks.empty()) << "no fenced block in the section";

    const std::string password = "Pw-readme-event-2025";
    const std::vector<std::pair<std::string, std::string>> swaps = {
        {"/srv", (dir / "srv").string()},
        {"/opt/mirvane", (dir / "inst").string()},
        {"/tmp/pairings", (dir / "pairings").string()},
        {"build-release/out/demoevent", DEMOEVENT_EXE},
        {"<your 17 characters>", "RDME-EVENT-TEST17"},
        {"<a long password>", password},
    };
    // The README's paths, which the swaps above must meet.
    for (const char* used : {"/srv/open2025", "/opt/mirvane/mirvane event.yaml", "/opt/mirvane/app.ini"})
        EXPECT_TRUE(has(readme, used)) << used;
    const fs::path event = dir / "srv" / "open2025";
    mvtest::private_installation(MIRVANE_EXE, dir / "inst", mvtest::server_port());

    std::string port_block, start_block;
    std::map<std::string, std::string> written;  // the event's files, as the README gives them
    const auto run_block = [&](const std::string& text) {
        const pid_t sh = mvtest::spawn("/bin/bash", {"-euc", text}, dir.path(), {}, dir / "block.txt");
        return mvtest::wait_exit(sh, 300s) == 0 ? std::string() : text + mvtest::read_file(dir / "block.txt");
    };
    for (const Block& b : blocks) {
        const std::string text = replaced(b.text, swaps);
        const auto words = mv::split(b.info, ' ');
        if (words.size() == 2) {
            ASSERT_TRUE(fs::is_directory(event)) << "the event folder is made before " << words[1];
            std::ofstream(event / words[1], std::ios::binary) << text;
            written[words[1]] = text;
        } else if (has(text, "app.ini")) {
            port_block = text;
        } else if (has(text, "mirvane event.yaml")) {
            start_block = text;
        } else {
            const std::string failed = run_block(text);
            ASSERT_EQ(failed, "") << "a block failed";
        }
    }
    ASSERT_NE(port_block, "") << "no block sets the port";
    ASSERT_NE(start_block, "") << "no block starts the server";

    // The port block on the installation's own app.ini, with the port of this start.
    mvtest::ServerStart how;
    how.set_port = [&](int port) {
        fs::remove(dir / "inst" / "app.ini");
        fs::copy_file(DATA_APP_INI, dir / "inst" / "app.ini");
        const std::string failed = run_block(replaced(port_block, {{"8080", std::to_string(port)}}));
        EXPECT_EQ(failed, "") << "the port block failed";
        // The same port in the address the home page gives the phones, as the README asks.
        ASSERT_TRUE(has(written["config.ini"], ":8080/")) << written["config.ini"];
        std::ofstream(event / "config.ini", std::ios::binary)
            << replaced(written["config.ini"], {{":8080/", ":" + std::to_string(port) + "/"}});
    };
    // The start command as written, its last step in place of the shell.
    const std::size_t last = start_block.rfind(" && ");
    ASSERT_NE(last, std::string::npos) << start_block;
    how.program = "/bin/bash";
    how.args = {"-euc", start_block.substr(0, last) + " && exec " + start_block.substr(last + 4)};
    how.dir = dir.path();
    const fs::path log = dir / "data" / "orvanta" / "orvanta.log";
    how.env = {{"XDG_DATA_HOME", (dir / "data").string()},
               {"APPDATA", (dir / "data").string()},
               {"ASAN_OPTIONS", "detect_leaks=0"}};
    how.output = dir / "stdout.txt";
    how.log = log;
    const mvtest::RunningServer run = mvtest::start_server(how);
    ASSERT_GT(run.pid, 0) << run.why;
    const auto console = [&] { return fs::exists(log) ? mvtest::read_file(log) : std::string(); };
    EXPECT_TRUE(has(console(), "serveur web OK démarré")) << console();
    EXPECT_EQ(mvtest::read_file(how.output), "") << "the terminal stays silent";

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
        const auto answer = mvtest::http_request(static_cast<unsigned short>(run.port), "GET", path);
        if (open) {
            EXPECT_EQ(answer.status, 200) << path;
        } else {
            EXPECT_EQ(answer.status, 302) << path;
            EXPECT_EQ(answer.headers.count("location") ? answer.headers.at("location") : "", "/login") << path;
        }
    }
    mv::HttpSession session;
    mv::read_url(session, base + "/login", mv::FormData{{"username", "arbitre"}, {"password", password}});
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
    const std::string players = mv::read_url(session, base + "/mod/zedu.players").value_or("");
    EXPECT_TRUE(has(players, "<td>Nom Prenom</td>")) << players << "\n" << console();

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(mvtest::wait_exit(run.pid, 60s), 0) << console();
}

}  // namespace
