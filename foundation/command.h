#pragma once
// Running a program without a shell and capturing what it prints. Header-only, so that using
// it adds no library to anyone's link list.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/filekit.h"

extern char** environ;

namespace mv {

// The outcome of one command: its exit status (127 when it could not be started, 128 + n
// when signal n ended it) and what it printed.
struct CommandResult {
    int status = 0;
    std::string output;
};

// The arguments as posix_spawn takes them: pointers into `argv`, then a null pointer.
inline std::vector<char*> spawn_argv(const std::vector<std::string>& argv) {
    std::vector<char*> ptrs;
    ptrs.reserve(argv.size() + 1);
    for (const auto& arg : argv) ptrs.push_back(const_cast<char*>(arg.c_str()));
    ptrs.push_back(nullptr);
    return ptrs;
}

// Waits for the end of `pid`: its exit status, 128 + n when signal n ended it, else 127.
inline int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 127;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}

// Runs `argv` (argv[0] looked up on PATH, no shell) with standard input from /dev/null,
// waits for its end and answers its status and standard output, with its standard error
// mixed in when `with_errors` (else discarded). A program that cannot be started answers
// status 127 and the output "<name>: command not found" (or the system's reason).
inline CommandResult run_command(const std::vector<std::string>& argv, bool with_errors = true) {
    if (argv.empty()) throw std::invalid_argument("run_command: empty argument list");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);

    struct FileActions {
        posix_spawn_file_actions_t actions;
        FileActions() { posix_spawn_file_actions_init(&actions); }
        ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    } fa;
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa.actions, write_end.get(), STDOUT_FILENO);
    if (with_errors)
        posix_spawn_file_actions_adddup2(&fa.actions, write_end.get(), STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    auto ptrs = spawn_argv(argv);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa.actions, nullptr, ptrs.data(), environ);
    if (rc != 0) return {127, argv[0] + (rc == ENOENT ? ": command not found" : ": " + std::string(std::strerror(rc)))};
    write_end.close();
    std::string output = read_all(read_end.get(), std::numeric_limits<std::size_t>::max()).value_or("");
    return {wait_exit(pid), std::move(output)};
}

}  // namespace mv
