/*
 * Finds TCP ports for test servers, starts built programs as child processes and follows them
 * until they serve or end. start_server hands start_on_a_port a closure; for each drawn port it
 * writes the configuration, spawns the program and polls its log and output. A port is tested by
 * binding it and released before the server binds it, so losing it in between is an expected
 * outcome that leads to another draw. A pid from spawn has to be reaped once, here by wait_exit or
 * by a start that did not come to serve.
 */
#include "support/program.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "support/tempdir.h"

extern char** environ;

namespace fs = std::filesystem;

namespace mvtest {

namespace {

// A loopback socket bound to `port` (0: one the system picks), or -1 when the port is taken.
// `reuse` as a server sets it, so a port left in TIME-WAIT counts as free.
int bound_socket(int port, bool any_address, bool reuse) {
    // Close-on-exec, so that a program another thread starts meanwhile does not inherit the socket
    // and keep the port bound.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    const int one = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(any_address ? INADDR_ANY : INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int port_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// The ports the system hands to outgoing connections.
std::pair<int, int> ephemeral_range() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768, high = 60999;
    // A failed read may already have overwritten low or high, so the fallback pair is spelled out
    // again.
    if (!(in >> low >> high) || low > high) return {32768, 60999};
    return {low, high};
}

}  // namespace

int server_port() {
    // Below 10000 are the ports of services a machine may run; above, the ports outside the
    // ephemeral range. Chosen at random, so that tests run side by side seldom meet.
    const auto [low, high] = ephemeral_range();
    // With the range 32768 to 60999 the spans are 10000-32767 (22768 ports) and 61000-65535
    // (4536), 27304 in total.
    std::vector<std::pair<int, int>> spans;
    if (low > 10000) spans.emplace_back(10000, low - 1);
    if (high < 65535) spans.emplace_back(std::max(high + 1, 10000), 65535);
    // Reached when the ephemeral range covers everything from 10000 up: no port lies outside it
    // there, so any unprivileged one may be drawn.
    if (spans.empty()) spans.emplace_back(1024, 65535);
    int total = 0;
    for (const auto& [a, b] : spans) total += b - a + 1;
    // One generator per thread needs no lock; the pid in the seed helps processes started together
    // to draw different ports.
    static thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        int n = std::uniform_int_distribution<int>(0, total - 1)(rng);
        int port = 0;
        // n counts through the spans laid end to end. With the spans above, n = 22770 passes the
        // first, becomes 2 and gives port 61002.
        for (const auto& [a, b] : spans) {
            if (n <= b - a) {
                port = a + n;
                break;
            }
            n -= b - a + 1;
        }
        // Bound on all addresses, the probe also meets a server that listens on just one of them.
        const int fd = bound_socket(port, true, true);
        if (fd < 0) continue;
        ::close(fd);
        return port;
    }
    // After 200 taken draws the system picks the port, which may then lie inside the ephemeral
    // range.
    const int fd = bound_socket(0, true, true);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "no free port");
    const int port = port_of(fd);
    ::close(fd);
    return port;
}

int free_port() { return server_port(); }

RefusingPort::RefusingPort() {
    // Without SO_REUSEADDR and without listen: connections are refused, and no socket can
    // be bound to the port while this one holds it.
    fd_ = bound_socket(0, false, false);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot bind a loopback port");
    port_ = port_of(fd_);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

std::string RefusingPort::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The static is made at the first call and holds its socket until the program exits, so later
// calls give the same address.
std::string refused_base() {
    static const RefusingPort port;
    return port.base();
}

// Joins two views of the system: the socket tables give the inodes listening on the port, and the
// process's descriptor links show whether it holds one of them.
bool listens_on(pid_t pid, int port) {
    // /proc/net/tcp lines: "sl local_address rem_address st ... inode"; 0A is LISTEN.
    std::vector<std::string> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, skip, inode;
            fields >> sl >> local >> remote >> state;
            // Skips the queues, timer, retransmits, uid and timeout, which stand between the state
            // and the inode.
            for (int i = 0; i < 5; ++i) fields >> skip;
            fields >> inode;
            // The port is the hexadecimal part after the last colon: "0100007F:1F90" is port 8080.
            const std::size_t colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                sockets.push_back("socket:[" + inode + "]");
        }
    }
    // A process that is gone, or whose descriptors may not be listed, gives an empty loop and so
    // false.
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A descriptor closed since the listing sets ec and is passed over.
        const fs::path target = fs::read_symlink(fd.path(), ec);
        if (!ec && std::find(sockets.begin(), sockets.end(), target.string()) != sockets.end()) return true;
    }
    return false;
}

// Both parts are required, so that a start that failed for another reason is not tried again on a
// new port.
bool says_port_taken(const std::string& output) {
    return (output.find("could not start on port") != std::string::npos ||
            output.find("ne peut pas écouter sur le port") != std::string::npos) &&
           output.find("Address already in use") != std::string::npos;
}

Start start_on_a_port(const std::function<Start(int)>& start, int& port, int tries) {
    Start outcome = Start::failed;
    for (int i = 0; i < tries; ++i) {
        port = server_port();
        outcome = start(port);
        if (outcome != Start::port_taken) break;
    }
    return outcome;
}

void private_installation(const fs::path& program, const fs::path& dest, int port) {
    fs::create_directories(dest);
    for (const auto& e : fs::directory_iterator(program.parent_path())) {
        const std::string name = e.path().filename().string();
        // app.ini must not be linked: writing the port would go through the link and change the
        // build tree's own file.
        if (name == "app.ini" || name == "tmp") continue;
        // Linked files share their content with the build tree, so a test must not write them in
        // place. A file already present in dest makes this throw.
        fs::copy(e.path(), dest / name, fs::copy_options::recursive | fs::copy_options::create_hard_links);
    }
    set_installation_port(dest, port);
}

void set_installation_port(const fs::path& dest, int port) {
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // server is started on it.
    std::ofstream(dest / "app.ini") << "[general]\nport = " << port << "\n";
}

pid_t spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir,
            const std::vector<std::pair<std::string, std::string>>& env, const fs::path& output) {
    // Everything is made before the child exists: posix_spawn runs no code of ours in it, so a
    // lock another thread of the test holds (the allocator's) cannot stop it before exec.
    std::vector<std::string> vars;
    // Replaced names are dropped rather than followed by a second entry, as a lookup could find
    // the old value first.
    for (char** e = environ; *e; ++e) {
        const std::string var(*e);
        const std::string name = var.substr(0, var.find('='));
        bool replaced = name == "DISPLAY";
        for (const auto& [k, v] : env) replaced = replaced || name == k;
        if (!replaced) vars.push_back(var);
    }
    for (const auto& [k, v] : env)
        if (k != "DISPLAY") vars.push_back(k + "=" + v);
    // These pointers lead into the strings of vars, which must not change from here until
    // posix_spawn returns.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    std::string prog = program.string();
    std::vector<std::string> copy = args;
    std::vector<char*> argv{prog.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The actions run in this order in the child: a relative output path is therefore resolved in
    // dir, and standard error shares the file offset of standard output, so neither overwrites the
    // other.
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
    // posix_spawn returns the error number itself; errno is not what to read here.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + prog);
    return pid;
}

// pid must be a child not yet waited for: with another, waitpid never matches and the limit ends
// in SIGKILL for that pid.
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

StoppedAtEnd::~StoppedAtEnd() {
    // A server that never served has pid -1, and kill with -1 would signal every process the test
    // is allowed to signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    wait_exit(pid_, std::chrono::seconds(30));
}

ServerStart server_start(const fs::path& inst, const fs::path& event, const fs::path& data, const fs::path& output) {
    ServerStart how;
    how.program = inst / "mirvane";
    how.dir = event;
    how.env = {{"XDG_DATA_HOME", data.string()}, {"APPDATA", data.string()}};
    how.output = output;
    how.log = data / "orvanta" / "orvanta.log";
    return how;
}

ServerStart installed_server_start(const fs::path& program, const fs::path& root, const fs::path& event, int port) {
    // start_server writes a newly drawn port over this one before each start, unless how.set_port
    // puts it elsewhere.
    private_installation(program, root / "inst", port);
    ServerStart how = server_start(root / "inst", event, root / "data", root / "stdout.txt");
    how.env.emplace_back("HOME", (root / "data").string());
    how.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    return how;
}

std::string console_log(const ServerStart& how) {
    std::error_code ec;
    return fs::exists(how.log, ec) ? read_file(how.log) : std::string();
}

RunningServer start_server(const ServerStart& how) {
    RunningServer run;
    // The default holds how by reference, which is enough because it is called only before
    // start_server returns.
    const auto set_port = how.set_port ? how.set_port : std::function<void(int)>([&how](int port) {
        set_installation_port(how.program.parent_path(), port);
    });
    const auto attempt = [&](int port) {
        set_port(port);
        ++run.starts;
        const pid_t pid = spawn(how.program, how.args, how.dir, how.env, how.output);
        // Only this start's lines count: those after its banner in the log.
        const std::string banner = " pid: " + std::to_string(pid) + "\n";
        // Until the banner with this pid appears, the log counts as empty, so a success line of an
        // earlier start is not taken for this one's.
        const auto this_start = [&] {
            std::string log = how.log.empty() ? std::string() : read_file(how.log);
            const std::size_t at = log.find(banner);
            return (at == std::string::npos ? std::string() : log.substr(at)) + read_file(how.output);
        };
        const auto end = std::chrono::steady_clock::now() + how.limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (this_start().find("serveur web OK") != std::string::npos) {
                run.pid = pid;
                return Start::serving;
            }
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // Read once the process has ended, so its last words, which decide between
                // port_taken and failed, are included.
                run.why = this_start();
                return says_port_taken(run.why) ? Start::port_taken : Start::failed;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        run.why = "not serving after " + std::to_string(how.limit.count()) + " s\n" + this_start();
        return Start::failed;
    };
    // The outcome can be dropped: run.pid stays -1 unless an attempt served, and run.why then
    // tells the reason.
    start_on_a_port(attempt, run.port);
    return run;
}

}  // namespace mvtest
