// The database library started as a program runs its password-hash self-test; the server,
// which loads the library, prints nothing of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "eventdb/dbhash.h"
#include "foundation/textkit.h"
#include "support/program.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The hashes differ from run to run, so they are checked by their form and through check_password,
// while the last two lines are compared literally.
TEST(DbtoolsProgram, StartedAsAProgramPrintsTheFourSelfTestLines) {
    mvtest::TempDir dir;
    const pid_t pid = mvtest::spawn(DBTOOLS_EXE, {}, dir.path(), {}, dir / "out.txt");
    ASSERT_EQ(mvtest::wait_exit(pid, 60s), 0) << mvtest::read_file(dir / "out.txt");
    const std::vector<std::string> lines = mv::split(mvtest::read_file(dir / "out.txt"), '\n');
    // Four lines, each ended by a newline, split into five pieces, the last one empty.
    ASSERT_EQ(lines.size(), 5u) << mvtest::read_file(dir / "out.txt");
    EXPECT_EQ(lines[4], "");

    std::vector<std::string> hashes;
    for (const auto& [line, password] : {std::pair{lines[0], "Tulipes"}, std::pair{lines[1], "Glaieul"}}) {
        const std::string head = std::string("====> ") + password + " ";
        ASSERT_EQ(line.rfind(head, 0), 0u) << line;
        const std::string hash = line.substr(head.size());
        EXPECT_EQ(hash.rfind("sha256$", 0), 0u) << hash;
        EXPECT_EQ(hash.size(), 76u) << hash;
        EXPECT_TRUE(mv::check_password(password, hash)) << hash;
        // Kept for comparing the salts: after the 7 characters of "sha256$", the next 24 are the
        // salt in base64.
        hashes.push_back(hash);
    }
    // Each sample has a salt of its own.
    EXPECT_NE(hashes[0].substr(7, 24), hashes[1].substr(7, 24));
    EXPECT_EQ(lines[2], "True");
    EXPECT_EQ(lines[3], "False");
}

TEST(DbtoolsProgram, LoadedByTheServerItPrintsNothing) {
    mvtest::TempDir dir;
    mvtest::ServerStart how = mvtest::installed_server_start(MIRVANE_EXE, dir.path(), dir / "event");
    dir.write("event/event.yaml", "event:\n  name: Self-test check\ntournois: []\n");

    // Reads both outputs anew at each call, so a failure message shows what had been written by
    // then.
    auto console = [&] { return mvtest::console_log(how) + mvtest::read_file(dir / "stdout.txt"); };
    // The port has to be the same in the installation and in the event's own config.ini, so both
    // are written whenever a port is set.
    how.set_port = [&](int port) {
        mvtest::set_installation_port(dir / "inst", port);
        dir.write("event/config.ini", "[general]\nport = " + std::to_string(port) + "\n");
    };
    const mvtest::RunningServer run = mvtest::start_server(how);
    ASSERT_GT(run.pid, 0) << run.why;
    // The memory map must be read while the process lives, hence before the signal; the output is
    // read after the exit, when it is complete.
    const pid_t server = run.pid;
    // The library is in the server process.
    const std::string maps = mvtest::read_file("/proc/" + std::to_string(server) + "/maps");
    ::kill(server, SIGTERM);
    EXPECT_EQ(mvtest::wait_exit(server, 30s), 0) << console();
    EXPECT_NE(maps.find("/libdbtools.so"), std::string::npos);

    const std::string text = console();
    EXPECT_EQ(text.find("====>"), std::string::npos) << text;
    // Whole lines are compared, so a longer line that merely contains one of these words does no
    // harm.
    for (const std::string& line : mv::split(text, '\n')) EXPECT_TRUE(line != "True" && line != "False") << text;
}

}  // namespace
