#pragma once
// Demo events for development: realistic pairing files (French names and clubs, ratings,
// titles, byes, forfeits, a round in progress) and a complete event folder around them.
// Everything is drawn from one seed, so the same options always give the same files.
// A demo event sends nothing off the machine: its tournaments have the password "X" (never
// sent to the federation site) and the event has no event_pass (nothing for the maker's
// service). With a publication period it publishes into its own folder only, so that the
// portal serves the event document (standings with tie-breaks) at /getevent.
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tools/pairingfixture/pairingfixture.h"

namespace mv::demoevent {

// Players of a Swiss tournament.
inline constexpr int MAX_PLAYERS = 2000;
// Players of a round robin: n players (n rounded up to even) play n - 1 rounds, and each
// round takes 3 columns of the pairing file's player table, beside its 22 fixed columns,
// within the 2000 columns a SQLite table may have: 659 rounds at most.
inline constexpr int PAIRING_FILE_MAX_COLUMNS = 2000;
inline constexpr int MAX_ROUND_ROBIN_PLAYERS = (PAIRING_FILE_MAX_COLUMNS - 22) / 3 + 1;
// The event's abbreviation (`abville`): the check-in files are named after it.
inline constexpr const char* ABVILLE = "DEMO";

struct SwissOptions {
    std::string name;
    int players = 150;
    int rounds = 9;
    int paired_rounds = 6;             // rounds with boards
    double last_round_entered = 0.5;   // share of the boards of the last paired round with a result
    std::string pairing = "Standard";  // "Standard", "Haley", "HaleySoft", "SAD"
    int elo_base1 = 0;                 // accelerated pairings: first threshold
    int elo_base2 = 0;
};

struct RoundRobinOptions {
    std::string name;
    int players = 10;                 // an odd count adds the bye
    int played_rounds = 6;            // complete rounds
    double next_round_entered = 0.5;  // share of the boards of the following round with a result
};

// A Swiss tournament simulated round by round: players sorted by score then rating, each
// paired with the next one not yet met, colours balanced, the lowest player without a bye
// gets it when the count is odd; results drawn from the rating difference, with draws,
// forfeits (codes 6 and 5) and half-point byes (code 7).
pairingfixture::Tournament make_swiss(const SwissOptions& opt, std::mt19937_64& rng);

// A round robin ("Berger") on the circle tables.
pairingfixture::Tournament make_round_robin(const RoundRobinOptions& opt, std::mt19937_64& rng);

struct EventOptions {
    std::uint64_t seed = 20240504;
    int open_players = 150;
    int haley_players = 80;
    int rr_players = 10;
    // Extra Swiss opens of this size (0: none), for benchmarks that need more tournaments.
    std::vector<int> extra_opens;
    std::string user = "arbitre";
    std::string password;  // empty: a random one
    // Seconds between two local publications (auto_publish); 0: none. The event then names
    // the folder's parent as event_local and the folder's name as event_id (no "." in it).
    int publish_every = 0;
};

struct EventFiles {
    std::filesystem::path event_yaml;
    std::filesystem::path config_ini;
    std::vector<std::filesystem::path> pairing_files;
    std::filesystem::path cumulative_file;  // every player, the reference file of the pages
    std::filesystem::path checkin_db;
    std::string user;
    std::string password;
};

// Writes into `dir` (made when missing): event.yaml, config.ini (pairing files through the
// SQLite3 ODBC driver, check-in kind "sqlite3", a random `my_secret`, the login user), the
// pairing files, the event's cumulative file and the check-in database. The settings name
// no file: the server finds the cumulative file "cumulatif-DEMO.zedu" and the check-in
// database (that name followed by ".db") in the folder of config.ini, so the folder may be
// moved (a publishing demo names its folder, see publish_every). Throws
// std::invalid_argument, before writing anything, for sizes out of check_sizes' bounds or a
// folder that cannot publish; std::runtime_error when a file cannot be written.
EventFiles write_demo_event(const std::filesystem::path& dir, const EventOptions& opt);

// Throws std::invalid_argument naming the tournament when one of the sizes of `opt` is
// neither 0 nor within its bounds (2..MAX_PLAYERS, 2..MAX_ROUND_ROBIN_PLAYERS).
void check_sizes(const EventOptions& opt);

// A random text of `n` letters and digits from the system's random source.
std::string random_secret(std::size_t n);

}  // namespace mv::demoevent
