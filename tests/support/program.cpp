#include "support/program.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

extern char** environ;

namespace fs = std::filesystem;

namespace mvtest {

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

void private_installation(const fs::path& program, const fs::path& dest, int port) {
    fs::create_directories(dest);
    for (const auto& e : fs::directory_iterator(program.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name == "app.ini" || name == "tmp") continue;
        fs::copy(e.path(), dest / name, fs::copy_options::recursive | fs::copy_options::create_hard_links);
    }
    std::ofstream(dest / "app.ini") << "[general]\nport = " << port << "\n";
}

pid_t spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir,
            const std::vector<std::pair<std::string, std::string>>& env, const fs::path& output) {
    // Everything is made before the child exists: posix_spawn runs no code of ours in it, so a
    // lock another thread of the test holds (the allocator's) cannot stop it before exec.
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string var(*e);
        const std::string name = var.substr(0, var.find('='));
        bool replaced = name == "DISPLAY";
        for (const auto& [k, v] : env) replaced = replaced || name == k;
        if (!replaced) vars.push_back(var);
    }
    for (const auto& [k, v] : env)
        if (k != "DISPLAY") vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    std::string prog = program.string();
    std::vector<std::string> copy = args;
    std::vector<char*> argv{prog.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The program gets standard input, output and error, none of our other descriptors
    // (listening sockets of fake sites, the test's connections and files).
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + prog);
    return pid;
}

int wait_exit(pid_t pid, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -2;
}

}  // namespace mvtest
