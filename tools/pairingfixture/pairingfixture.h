#pragma once
// Describes SQLite pairing files (tables `info` and `joueur`, the columns the system reads
// and writes) compactly, for tests and demo events; the pairing files' owner writes them
// (pairingfile::create). Read them through the SQLite3 ODBC driver like any pairing file.
//
//   using namespace mv::pairingfixture;
//   Tournament t = tournament("Open A", 5);           // 5 rounds, default header entries
//   int a = t.add("DUPONT", "Jean", 1850).ref;         // refs 1, 2, ... in order of adding
//   int b = t.add("MARTIN", "Élise", 1720).ref;
//   t.pair(1, a, b, Result::WhiteWins);               // a White, b Black, codes 3 and 1
//   t.add_bye();                                      // the "EXEMPT" row
//   t.write(dir / "open_a.zedu");
//
// Column storage: whole numbers as INTEGER, texts as VARCHAR, `Pointe` as BIT (a boolean
// through ODBC), `NeLe` as DATETIME ("YYYY-MM-DD 00:00:00") unless `nele_as_text`, and the
// `info` values as text. Any column of a player can be overridden (or set to null) through
// `Player::extra`, which also adds columns the table does not have yet.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/value.h"

namespace mv::pairingfixture {

// A player's round: opponent's Ref (0 = none), colour ("B" White, "N" Black, "F", ""),
// result code 0..10.
struct RoundEntry {
    int opponent = 0;
    std::string colour;
    int result = 0;
};

struct Player {
    int ref = 0;
    std::string nom;
    std::string prenom;
    Value ne_le = "1990-01-01";  // "YYYY-MM-DD" (or any text with nele_as_text), or null
    std::string fide_titre;
    int elo = 0;
    int rapide = 0;
    int blitz = 0;
    std::string fide = "F";
    std::string rapide_fide = "F";
    std::string blitz_fide = "F";
    int fixe = 0;
    bool pointe = false;
    std::string cat = "SenM";
    std::string club;
    std::string ligue;
    std::string federation = "FRA";
    std::string cp;
    std::string fide_code;
    Value club_ref = nullptr;
    std::string commentaire;
    std::string ref_ffe;
    std::map<int, RoundEntry> rounds;  // round number -> entry; absent rounds: 0, "", 0
    Value extra = Value::object();     // column name -> value, wins over everything above

    // Fluent setters for the common fields.
    Player& with_club(std::string v) {
        club = std::move(v);
        return *this;
    }
    Player& with_title(std::string v) {
        fide_titre = std::move(v);
        return *this;
    }
    Player& born(Value v) {
        ne_le = std::move(v);
        return *this;
    }
    Player& checked_in(bool v = true) {
        pointe = v;
        return *this;
    }
    Player& set(const std::string& column, Value v) {
        extra[column] = std::move(v);
        return *this;
    }
};

enum class Result { Pending, WhiteWins, BlackWins, Draw };

struct Tournament {
    // The `info` rows in order (name -> value); see tournament() for the defaults.
    Value info = Value::object();
    std::vector<Player> players;
    // Round columns Rd01.. in `joueur`: at least this many, more when NbrRondes or a
    // player's rounds go further.
    int round_columns = 24;
    bool nele_as_text = false;

    // Adds a player with the next free Ref (one more than the highest so far).
    Player& add(std::string nom, std::string prenom, int elo = 0);
    // Adds the bye row ("EXEMPT") once; answers it.
    Player& add_bye();
    // The player of that Ref; throws std::out_of_range.
    Player& at(int ref);
    // Round `round` of both players: opponents, colours "B"/"N", codes for `r`.
    Tournament& pair(int round, int white, int black, Result r = Result::Pending);
    // Same with explicit result codes.
    Tournament& pair_codes(int round, int white, int black, int white_code, int black_code);
    // The bye in round `round` for `ref`: opponent = the EXEMPT row (added when missing).
    Tournament& bye(int round, int ref, int code = 3, std::string colour = "F");
    // Any round entry of one player.
    Tournament& set_round(int ref, int round, int opponent, std::string colour, int code);
    // One info entry.
    Tournament& set_info(const std::string& name, Value v);

    // The number of round column groups that write() makes.
    int round_column_count() const;
    // Writes the SQLite file, replacing an existing one; throws std::runtime_error.
    void write(const std::filesystem::path& file) const;
};

// A tournament with the header entries NbrRondes, RondeActive (1), Nom, Homologation
// ("" unless given), Dep1..Dep3 ("Brésilien", "Solkoff", "Performance"), ClassElo ("Elo"),
// Pairing ("Standard"), EloBase1 and EloBase2 (0).
Tournament tournament(std::string nom, int rounds, std::string homologation = "");

// "Rd%02d" + suffix ("Adv", "Cl", "Res").
std::string round_column(int round, std::string_view suffix);

}  // namespace mv::pairingfixture
