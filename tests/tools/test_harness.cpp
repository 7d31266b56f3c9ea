// The tests' own harness: a program started through it holds none of the test's descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "foundation/filekit.h"
#include "support/program.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> descriptors_of(pid_t pid) {
    std::set<std::string> fds;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.insert(e.path().filename().string());
    return fds;
}

TEST(Harness, AStartedProgramGetsOnlyStandardInputOutputAndError) {
    mvtest::TempDir dir;
    // What a test or the event day holds when it starts the server: a listening socket and an
    // open file, neither marked close-on-exec.
    const mv::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(listener.valid());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    const mv::UniqueFd file(::open((dir / "held.txt").c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_TRUE(file.valid());
    ASSERT_GT(descriptors_of(::getpid()).size(), 3u);

    const pid_t pid = mvtest::spawn("/bin/sleep", {"60"}, dir.path(), {}, dir / "out.txt");
    // Standard input is whatever ours is (ctest may give none).
    std::set<std::string> expected{"1", "2"};
    if (::fcntl(STDIN_FILENO, F_GETFD) != -1) expected.insert("0");
    // The program's loader opens files of its own for a moment; what it inherited stays.
    std::set<std::string> fds;
    const bool alone = mvtest::eventually([&] { return (fds = descriptors_of(pid)) == expected; },
                                          std::chrono::seconds(30));
    std::string targets;
    for (const auto& fd : fds) {
        std::error_code ec;
        targets += fd + " -> " + fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd, ec).string() + "\n";
    }
    ::kill(pid, SIGKILL);
    mvtest::wait_exit(pid, std::chrono::seconds(60));
    EXPECT_TRUE(alone) << targets;
}

}  // namespace
