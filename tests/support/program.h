#pragma once
// Built programs run as separate processes: a private copy of the build tree's installation
// with a port of its own, a free loopback port, starting a program and waiting for its end.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mvtest {

// A loopback port that nobody listened on a moment ago.
int free_port();

// Copies the installation beside `program` (hard links where allowed; app.ini and tmp left
// out) into `dest`, with an app.ini of its own that sets `port` (the server reads its port
// from app.ini alone).
void private_installation(const std::filesystem::path& program, const std::filesystem::path& dest, int port);

// Runs `program` with `args` in `dir`, with `env` on top of our environment and DISPLAY
// unset; its standard output and standard error go to `output`, and it inherits no other
// descriptor of ours but standard input. Answers its pid; throws
// std::system_error when it cannot be started. Safe from a test running threads of its own.
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& env,
            const std::filesystem::path& output);

// The exit status of `pid`; -1 when a signal ended it, -2 (after killing it) when it still
// ran after `limit`.
int wait_exit(pid_t pid, std::chrono::seconds limit);

// Polls `done` until it holds or `limit` has passed.
template <class Pred>
bool eventually(Pred done, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return done();
}

}  // namespace mvtest
