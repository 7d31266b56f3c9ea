// Cost of the tournament model and of the event export against the bare read of the
// pairing files through the same ODBC layer.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVANE_BENCH=ON -DMIRVANE_TESTS=OFF
//   cmake --build build-bench --target bench_tournament && ./build-bench/out/bench_tournament
//
// 1. raw: every row of joueur of a 500-player, 9-round file fetched as row maps;
// 2. model: a CTournoi loaded from it, its standings, tie-breaks and crosstable;
// 3. export: the whole export of a 4-tournament, 1500-player event; its peak memory is
//    taken from one more export run alone in a child process.
// Each time is the best of several runs on open (cached) connections, which keeps the
// figures steady on a busy machine. The export reads every pairing file once; its
// reference stays two raw reads per file (what it read when the figure was first taken),
// and the ratio to one raw read per file is shown beside it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "eventdb/eventfile.h"
#include "eventdb/pairingfile.h"
#include "foundation/console.h"
#include "foundation/settings.h"
#include "tools/demoevent/demoevent.h"
#include "tournament/tiebreaks.h"
#include "tournament/tourneyjson.h"

namespace fs = std::filesystem;
using namespace mv;

namespace {

constexpr int RUNS = 7;

double best_ms(const std::function<void()>& f, int runs = RUNS) {
    f();  // warm-up: opens the connection, fills the caches of the driver
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// The players' table as the model reads it, through the pairing files' owner.
std::size_t raw_read(const std::string& file) { return pairingfile::read_players(file).size(); }

void model(const std::string& file) {
    CTournoi trn(file);
    PlayerMap& players = trn.get_players();
    const auto order = get_players_sorted(players, trn.get_last_ronde());
    const Value ga = add2json_ga(trn);
    if (order.empty() || ga["data"].empty()) throw std::runtime_error("empty tournament");
}

// Peak resident memory (kB) of one export run alone in a child process.
long export_peak_kb(const fs::path& event_yaml) {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        try {
            load_event_info(event_yaml.string(), true);
            generate_json_interne_eventfile();
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the export failed");
    return usage.ru_maxrss;
}

}  // namespace

int main() {
    try {
        const fs::path dir = fs::temp_directory_path() / ("mirvane-bench-" + std::to_string(getpid()));
        fs::create_directories(dir);
        set_console_out([](std::string_view) {});  // the model's warnings (players without rating)
        set_config_sys_section(dir / "config.ini");
        setcfg("general", "odbc", "SQLite3");

        // the 500-player tournament alone
        demoevent::EventOptions one;
        one.open_players = 0;
        one.haley_players = 0;
        one.rr_players = 0;
        one.extra_opens = {500};
        one.password = "bench";
        const auto single = demoevent::write_demo_event(dir / "single", one);
        // the 4-tournament, 1500-player event
        demoevent::EventOptions four;
        four.open_players = 600;
        four.haley_players = 400;
        four.rr_players = 10;
        four.extra_opens = {490};
        four.password = "bench";
        const auto event = demoevent::write_demo_event(dir / "event", four);

        // the child first, before this process opens any connection
        const long peak_kb = export_peak_kb(event.event_yaml);

        const std::string file = single.pairing_files.at(0).string();
        std::size_t rows = 0;
        const double raw = best_ms([&] { rows = raw_read(file); });
        const double mod = best_ms([&] { model(file); });

        load_event_info(event.event_yaml.string(), true);
        const double exp = best_ms([] { generate_json_interne_eventfile(); }, 5);
        const double reads = best_ms(
            [&] {
                for (const auto& f : event.pairing_files) {
                    raw_read(f.string());
                    raw_read(f.string());
                }
            },
            5);
        const double one_read = best_ms(
            [&] {
                for (const auto& f : event.pairing_files) raw_read(f.string());
            },
            5);

        std::printf("tournament      : 500 players (%zu rows), 9 rounds\n", rows);
        std::printf("raw             : %9.2f ms  fetch of every joueur row\n", raw);
        std::printf("model           : %9.2f ms  load, standings, tie-breaks, crosstable\n", mod);
        std::printf("event           : 4 tournaments, 1500 players\n");
        std::printf("raw reads       : %9.2f ms  two fetches of each pairing file\n", reads);
        std::printf("export          : %9.2f ms  both files written\n", exp);
        std::printf("export peak     : %9.1f MB  resident, target < 100 MB\n", peak_kb / 1024.0);
        std::printf("model/raw       : %9.2f  (target <= 2.0)\n", mod / raw);
        std::printf("export/raws     : %9.2f  (target <= 1.8; two raw reads of each file)\n", exp / reads);
        std::printf("export/one read : %9.2f  (for information; one raw read of each file)\n", exp / one_read);
        fs::remove_all(dir);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_tournament: %s\n", e.what());
        return 1;
    }
}
