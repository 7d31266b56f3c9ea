#pragma once
// The test MariaDB server (scripts/services/mariadb.sh) held still with SIGSTOP, as a server
// that hangs: it accepts connections (the system does) and answers nothing. It goes on again
// on every way out: when the hold ends, and, should the test program die first (a crash, a
// kill at its time limit), through a watcher process of its own after `bound`.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/textkit.h"

namespace mvtest {

// The test MariaDB server's process, from the pid file whose path mariadb.sh exports in
// MIRVANE_TEST_MYSQL_PIDFILE; nothing when it is not a running MariaDB server.
inline std::optional<pid_t> test_mariadb_pid() {
    const char* pid_file = std::getenv("MIRVANE_TEST_MYSQL_PIDFILE");
    if (pid_file == nullptr || *pid_file == '\0') return std::nullopt;
    std::string text;
    std::getline(std::ifstream(pid_file), text);
    const auto pid = mv::parse_digits(std::string(mv::trim(text)));
    if (!pid || *pid == 0) return std::nullopt;
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(*pid) + "/comm"), name);
    if (name != "mariadbd" && name != "mysqld") return std::nullopt;
    return static_cast<pid_t>(*pid);
}

class StoppedServer {
public:
    StoppedServer(pid_t pid, std::chrono::seconds bound) : pid_(pid) {
        watcher_ = ::fork();
        if (watcher_ < 0) throw std::runtime_error("cannot start the watcher of the stopped server");
        if (watcher_ == 0) {
            // Its own session: a signal to the test's process group leaves it running.
            ::setsid();
            timespec left{static_cast<time_t>(bound.count()), 0};
            while (::nanosleep(&left, &left) != 0) {
            }
            ::kill(pid, SIGCONT);
            ::_exit(0);
        }
        if (::kill(pid_, SIGSTOP) != 0 || !all_stopped(pid_)) {
            resume();
            throw std::runtime_error("cannot stop the server " + std::to_string(pid));
        }
    }
    ~StoppedServer() { resume(); }
    StoppedServer(const StoppedServer&) = delete;
    StoppedServer& operator=(const StoppedServer&) = delete;

    // The server goes on (again); the watcher is no longer needed.
    void resume() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = 0;
        end_watcher();
    }

private:
    // Whether every thread of `pid` has stopped (a signal stops a process's threads one after
    // the other: until then a thread may still answer), asked for 10 s at most.
    static bool all_stopped(pid_t pid) {
        const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            bool all = true;
            std::error_code ec;
            for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
                std::string stat;
                std::getline(std::ifstream(task.path() / "stat"), stat);
                // "pid (name) S ...": the state follows the name's closing parenthesis.
                const auto close = stat.rfind(')');
                if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') all = false;
            }
            if (!ec && all) return true;
            ::usleep(10000);
        }
        return false;
    }

    void end_watcher() {
        if (watcher_ <= 0) return;
        ::kill(watcher_, SIGKILL);
        ::waitpid(watcher_, nullptr, 0);
        watcher_ = 0;
    }

    pid_t pid_;
    pid_t watcher_ = 0;
};

}  // namespace mvtest
