#pragma once
// Built programs run as separate processes: a private copy of the build tree's installation
// with a port of its own, ports for servers, starting a program and waiting for its end.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mvtest {

// A port for a server the test starts: free a moment ago, and outside the range the system
// hands to outgoing connections, so that no client of this machine takes it meanwhile.
// Another server may still bind it first: start servers through start_on_a_port (or
// start_server), which then moves to a new port.
int server_port();
// The same as server_port(), kept for its older callers.
int free_port();

// A loopback port where nothing listens for as long as this lives: the port stays bound (not
// listening), so connections to it are refused and no other socket can take it.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base() const;

private:
    int fd_ = -1;
    int port_ = 0;
};
// The base of a RefusingPort held for the whole test program.
std::string refused_base();

// Whether process `pid` holds the socket listening on `port` (not another server that
// happens to answer there).
bool listens_on(pid_t pid, int port);

// Whether a server's output says that its listening port was taken.
bool says_port_taken(const std::string& output);

// How one start of a server went.
enum class Start { serving, port_taken, failed };

// Calls `start(port)` with a port of server_port(), and again with a new port each time it
// answers Start::port_taken, `tries` times at most. Answers the last outcome; `port` is the
// last port tried.
Start start_on_a_port(const std::function<Start(int port)>& start, int& port, int tries = 10);

// Copies the installation beside `program` (hard links where allowed; app.ini and tmp left
// out) into `dest`, with an app.ini of its own that sets `port` (the server reads its port
// from app.ini alone).
void private_installation(const std::filesystem::path& program, const std::filesystem::path& dest, int port);
// Sets the port of the installation in `dest` (its app.ini, replaced).
void set_installation_port(const std::filesystem::path& dest, int port);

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

// The server program (mirvane) started on a port of its own.
struct ServerStart {
    std::filesystem::path program;  // mirvane of a private installation
    std::vector<std::string> args;
    std::filesystem::path dir;  // where it runs (the event folder)
    std::vector<std::pair<std::string, std::string>> env;
    std::filesystem::path output;  // its standard output and error
    std::filesystem::path log;     // its console log (data folder/orvanta/orvanta.log)
    // Writes the port where the server reads it; by default the app.ini beside `program`.
    std::function<void(int port)> set_port;
    std::chrono::seconds limit{120};  // for each start to serve
};
struct RunningServer {
    pid_t pid = -1;  // -1 when it does not serve (it has ended)
    int port = 0;
    int starts = 0;   // the starts it took (more than one when its port was taken)
    std::string why;  // when it does not serve: what it printed
};
// A start of the server of the private installation `inst` in the event folder `event`, with
// its user data folder `data` (its console log there) and its terminal in `output`.
ServerStart server_start(const std::filesystem::path& inst, const std::filesystem::path& event,
                         const std::filesystem::path& data, const std::filesystem::path& output);
// The start most tests make: a private installation of `program` (mirvane of the build) in
// `root`/"inst" on `port`, its server to run in `event` with `root`/"data" as its data folder
// and HOME, its terminal in `root`/"stdout.txt", the leak report at its exit left out (what
// it keeps for its whole life it never frees).
ServerStart installed_server_start(const std::filesystem::path& program, const std::filesystem::path& root,
                                   const std::filesystem::path& event, int port = server_port());
// The console log of a start (its `log`), empty while there is none.
std::string console_log(const ServerStart& how);
// Starts the server until it serves (its log or its output says "serveur web OK" after this
// start's banner), on a new port whenever it found its port taken.
RunningServer start_server(const ServerStart& how);

// Stops a server the test started, on every way out of the test: SIGTERM, then its end
// awaited (killed past 30 s).
class StoppedAtEnd {
public:
    explicit StoppedAtEnd(pid_t pid) : pid_(pid) {}
    ~StoppedAtEnd();
    StoppedAtEnd(const StoppedAtEnd&) = delete;
    StoppedAtEnd& operator=(const StoppedAtEnd&) = delete;

private:
    pid_t pid_;
};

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
