// demoevent: writes a complete demo event folder (event file, settings, pairing files and
// check-in database) to try the server without real tournament files.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/demoevent/demoevent.h"

namespace {

// The stream is a parameter because the same text serves --help on standard output and a wrong
// command line on standard error.
void usage(std::ostream& out) {
    out << "usage: demoevent --dir FOLDER [--seed N] [--open N] [--haley N] [--rr N]\n"
           "                 [--extra-open N]... [--user NAME] [--password PW]\n"
           "                 [--publish SECONDS] [--server PROGRAM]\n"
           "  --server P      the installed mirvane the last line names to run the event with\n"
           "                  (default: stage/mirvane of the build folder when the run command\n"
           "                  installed it there, else the mirvane beside the generator)\n"
           "  --publish S     publish the event every S seconds into FOLDER itself (the\n"
           "                  standings then show their tie-breaks); nothing leaves the machine\n"
           "  --open N        players of the Swiss open, 9 rounds, round 6 in progress (150)\n"
           "  --haley N       players of the Haley-accelerated open, 7 rounds (80)\n"
           "  --rr N          players of the round robin (10)\n"
           "  --extra-open N  one more fully played 9-round open of N players\n"
           "  sizes: 0 leaves the tournament out; an open takes 2.."
        << mv::demoevent::MAX_PLAYERS << " players, the round robin 2.." << mv::demoevent::MAX_ROUND_ROBIN_PLAYERS
        << "\n  (a round robin of N players, N rounded up to even, has N-1 rounds, and each round\n"
           "  takes 3 of the "
        << mv::demoevent::PAIRING_FILE_MAX_COLUMNS << " columns of a pairing file's table)\n";
}

// The server to run the event with: the run command's installation (stage/ of the build
// folder) when there is one, else the one beside the generator (the build tree is laid out
// like an installation).
std::filesystem::path server_to_run() {
    std::error_code ec;
    // On Linux /proc/self/exe links to the running program, so the search does not depend on the
    // current folder or on how the program was started.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A bare name leaves it to the shell that runs the printed command to look the server up in
    // its PATH.
    if (ec) return "mirvane";
    // With the generator at /b/bin/demoevent, the first candidate is /b/stage/mirvane and the
    // second /b/bin/mirvane. exists() is given ec, so a path that cannot be examined counts as
    // absent instead of throwing.
    for (const auto& server : {self.parent_path().parent_path() / "stage" / "mirvane", self.parent_path() / "mirvane"})
        if (std::filesystem::exists(server, ec)) return server;
    return "mirvane";
}

// Accepts the text only if stoi consumes all of it: for "12x" it stops after 2 of 3 characters and
// the call ends in the throw at the bottom. Text that is no number or does not fit an int makes
// stoi throw, which leads there too, so both cases give one message naming the option. Negative
// numbers pass, as no range is checked here.
int number(std::string_view opt, const char* text) {
    try {
        std::size_t used = 0;
        const int v = std::stoi(text, &used);
        if (used == std::string_view(text).size()) return v;
    } catch (const std::exception&) {
    }
    throw std::invalid_argument(std::string(opt) + " needs a whole number, not " + text);
}

}  // namespace

int main(int argc, char** argv) {
    mv::demoevent::EventOptions opt;
    std::string dir;
    std::filesystem::path server;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string_view a = argv[i];
            // Help takes no value, so it is tested before the check for one.
            if (a == "-h" || a == "--help") {
                usage(std::cout);
                return 0;
            }
            if (i + 1 >= argc) throw std::invalid_argument(std::string(a) + " needs a value");
            const char* v = argv[++i];
            // A repeated option overwrites its earlier value, except --extra-open, which appends
            // one more tournament. --server is made absolute here because the printed run command
            // changes folder first, and a relative path would then lead elsewhere.
            if (a == "--dir")
                dir = v;
            else if (a == "--seed")
                opt.seed = std::stoull(v);
            else if (a == "--open")
                opt.open_players = number(a, v);
            else if (a == "--haley")
                opt.haley_players = number(a, v);
            else if (a == "--rr")
                opt.rr_players = number(a, v);
            else if (a == "--extra-open")
                opt.extra_opens.push_back(number(a, v));
            else if (a == "--user")
                opt.user = v;
            else if (a == "--password")
                opt.password = v;
            else if (a == "--publish")
                opt.publish_every = number(a, v);
            else if (a == "--server")
                server = std::filesystem::absolute(v).lexically_normal();
            else
                throw std::invalid_argument("unknown option " + std::string(a));
        }
        if (dir.empty()) throw std::invalid_argument("--dir is required");
        if (server.empty()) server = server_to_run();
        // The report below uses only the paths and the login returned here, so when this call
        // throws no part of the report is printed.
        const auto files = mv::demoevent::write_demo_event(dir, opt);
        std::cout << "event file   : " << files.event_yaml.string() << "\n"
                  << "settings     : " << files.config_ini.string() << "\n";
        for (const auto& f : files.pairing_files) std::cout << "pairing file : " << f.string() << "\n";
        std::cout << "reference    : " << files.cumulative_file.string() << "\n"
                  << "check-in     : " << files.checkin_db.string() << "\n"
                  << "login        : " << files.user << " / " << files.password << "\n"
                  << "run          : cd " << files.event_yaml.parent_path().string() << " && " << server.string()
                  << " event.yaml\n"
                  << "               (its port: [general] port of app.ini beside it)\n";
        return 0;
    } catch (const std::invalid_argument& e) {
        // This handler has to stand before the general one, since std::invalid_argument derives
        // from std::exception. Code 2 with the usage text marks a bad argument; code 1 marks other
        // failures.
        std::cerr << "demoevent: " << e.what() << "\n";
        usage(std::cerr);
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "demoevent: " << e.what() << "\n";
        return 1;
    }
}
