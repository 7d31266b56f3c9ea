/*
 * Builds a tournament in memory and flattens it into the column list and row values that
 * pairingfile::create turns into a file. Players refer to each other by Ref, so they are added
 * first and paired afterwards; pair(), pair_codes() and bye() all end in set_round(), which
 * changes one player's entry for one round. No file is touched before write(), which works out the
 * columns from the state at that moment, so players, rounds and header entries can be changed
 * freely until then.
 */
#include "tools/pairingfixture/pairingfixture.h"

#include <algorithm>
#include <stdexcept>

#include "eventdb/pairingfile.h"

namespace mv::pairingfixture {

namespace {

using column = pairingfile::Column;

// The fixed columns of `joueur`, before and after the round columns.
const std::vector<column>& head_columns() {
    // The position of NeLe matters: write() changes its type through index 3.
    static const std::vector<column> cols = {
        {"Ref", "INTEGER"},          {"Nom", "VARCHAR(60)"},       {"Prenom", "VARCHAR(60)"},   {"NeLe", "DATETIME"},
        {"FideTitre", "VARCHAR(3)"}, {"Elo", "INTEGER"},           {"Rapide", "INTEGER"},       {"Blitz", "INTEGER"},
        {"Fide", "VARCHAR(1)"},      {"RapideFide", "VARCHAR(1)"}, {"BlitzFide", "VARCHAR(1)"}, {"Fixe", "INTEGER"},
    };
    return cols;
}

// These names have to match the keys that write() sets on each row, because a column without a key
// is written as null.
const std::vector<column>& tail_columns() {
    static const std::vector<column> cols = {
        {"Pointe", "BIT"},           {"Cat", "VARCHAR(10)"},       {"Club", "VARCHAR(80)"},
        {"Ligue", "VARCHAR(10)"},    {"Federation", "VARCHAR(3)"}, {"CP", "VARCHAR(10)"},
        {"FideCode", "VARCHAR(12)"}, {"ClubRef", "INTEGER"},       {"Commentaire", "VARCHAR(255)"},
        {"RefFFE", "VARCHAR(12)"},
    };
    return cols;
}

// "1990-01-01" becomes "1990-01-01 00:00:00". Only the length and the two dashes are tested, so
// null and texts of another shape pass through unchanged, as does everything when the column is
// stored as text.
Value birth_value(const Value& v, bool as_text) {
    if (!v.is_string() || as_text) return v;
    const auto& s = v.get_ref<const std::string&>();
    // A bare date becomes a date-and-time, as the pairing program stores it.
    if (s.size() == 10 && s[4] == '-' && s[7] == '-') return s + " 00:00:00";
    return v;
}

// Column type for an extra column, judged by one sample value; null and anything else that is
// neither boolean nor number falls to the text type.
std::string type_for(const Value& v) {
    if (v.is_boolean()) return "BIT";
    if (v.is_number_integer()) return "INTEGER";
    if (v.is_number_float()) return "DOUBLE";
    return "VARCHAR(255)";
}

}  // namespace

std::string round_column(int round, std::string_view suffix) { return pairingfile::round_column(round, suffix); }

Tournament tournament(std::string nom, int rounds, std::string homologation) {
    Tournament t;
    // This entry also counts in round_column_count(), so a tournament of more than 24 rounds gets
    // enough columns without further settings.
    t.info["NbrRondes"] = rounds;
    t.info["RondeActive"] = 1;
    t.info["Nom"] = std::move(nom);
    t.info["Homologation"] = std::move(homologation);
    t.info["Dep1"] = "Brésilien";
    t.info["Dep2"] = "Solkoff";
    t.info["Dep3"] = "Performance";
    t.info["ClassElo"] = "Elo";
    t.info["Pairing"] = "Standard";
    t.info["EloBase1"] = 0;
    t.info["EloBase2"] = 0;
    return t;
}

Player& Tournament::add(std::string nom, std::string prenom, int elo) {
    int next = 1;
    // The scan takes the highest Ref and not the number of players, because ref is a public field:
    // with Refs 1, 2 and 7 the next is 8, and the gap is not filled. An empty list gives 1.
    for (const auto& p : players) next = std::max(next, p.ref + 1);
    Player p;
    p.ref = next;
    p.nom = std::move(nom);
    p.prenom = std::move(prenom);
    p.elo = elo;
    players.push_back(std::move(p));
    // The reference points into the vector and may dangle after the next add(), so callers keep
    // the Ref rather than the reference.
    return players.back();
}

Player& Tournament::add_bye() {
    // The row is recognised by its name, so repeated calls answer the same player.
    for (auto& p : players) {
        if (p.nom == "EXEMPT") return p;
    }
    Player& b = add("EXEMPT", "", 0);
    // A new Player starts with "F", "FRA" and "SenM" in these fields; the bye row carries none of
    // them.
    b.fide.clear();
    b.rapide_fide.clear();
    b.blitz_fide.clear();
    b.federation.clear();
    b.cat.clear();
    return b;
}

Player& Tournament::at(int ref) {
    for (auto& p : players) {
        if (p.ref == ref) return p;
    }
    throw std::out_of_range("pairing fixture: no player with Ref " + std::to_string(ref));
}

// Sets one side only: the opponent gets no matching entry, and its Ref is not checked. An earlier
// entry for the same round is replaced.
Tournament& Tournament::set_round(int ref, int round, int opponent, std::string colour, int code) {
    at(ref).rounds[round] = RoundEntry{opponent, std::move(colour), code};
    return *this;
}

Tournament& Tournament::pair_codes(int round, int white, int black, int white_code, int black_code) {
    set_round(white, round, black, "B", white_code);
    set_round(black, round, white, "N", black_code);
    return *this;
}

// A win is code 3, a loss 1 and a draw 2 for each side. A pending game still records opponents and
// colours, with code 0 on both sides.
Tournament& Tournament::pair(int round, int white, int black, Result r) {
    switch (r) {
        case Result::WhiteWins: return pair_codes(round, white, black, 3, 1);
        case Result::BlackWins: return pair_codes(round, white, black, 1, 3);
        case Result::Draw: return pair_codes(round, white, black, 2, 2);
        case Result::Pending: break;
    }
    return pair_codes(round, white, black, 0, 0);
}

Tournament& Tournament::bye(int round, int ref, int code, std::string colour) {
    // add_bye() may grow the vector, so it runs before set_round() looks the player up, and only
    // the number is kept. The EXEMPT row itself gets no round entry.
    const int bye_ref = add_bye().ref;
    return set_round(ref, round, bye_ref, std::move(colour), code);
}

Tournament& Tournament::set_info(const std::string& name, Value v) {
    info[name] = std::move(v);
    return *this;
}

// The largest of three numbers: with round_columns 24 and NbrRondes 9 the answer is 24, and an
// entry for round 26 raises it to 26. An NbrRondes that is not an integer is ignored, since
// set_info() accepts any value.
int Tournament::round_column_count() const {
    int n = round_columns;
    if (auto it = info.find("NbrRondes"); it != info.end() && it->is_number_integer()) n = std::max(n, it->get<int>());
    for (const auto& p : players) {
        // The map is ordered by round number, so its last key is the highest round.
        if (!p.rounds.empty()) n = std::max(n, p.rounds.rbegin()->first);
    }
    return n;
}

void Tournament::write(const std::filesystem::path& file) const {
    pairingfile::Layout layout;
    for (auto it = info.begin(); it != info.end(); ++it) layout.info.emplace_back(it.key(), it.value());

    // Columns: fixed head, the round groups, fixed tail, then extra columns in first-seen order.
    std::vector<column> cols = head_columns();
    const int nrounds = round_column_count();
    for (int r = 1; r <= nrounds; ++r) {
        cols.push_back({round_column(r, "Adv"), "INTEGER"});
        cols.push_back({round_column(r, "Cl"), "VARCHAR(1)"});
        cols.push_back({round_column(r, "Res"), "INTEGER"});
    }
    for (const auto& c : tail_columns()) cols.push_back(c);
    // cols is a copy, so the shared static table keeps its DATETIME type.
    if (nele_as_text) cols[3].type = "VARCHAR(20)";
    for (const auto& p : players) {
        for (auto it = p.extra.begin(); it != p.extra.end(); ++it) {
            // An extra key that names an existing column only overrides the value later on. A new
            // one adds the column once, typed after the first player who has it.
            const bool known =
                std::any_of(cols.begin(), cols.end(), [&](const column& c) { return c.name == it.key(); });
            if (!known) cols.push_back({it.key(), type_for(it.value())});
        }
    }

    for (const auto& p : players) {
        Value row = Value::object();
        row["Ref"] = p.ref;
        row["Nom"] = p.nom;
        row["Prenom"] = p.prenom;
        row["NeLe"] = birth_value(p.ne_le, nele_as_text);
        row["FideTitre"] = p.fide_titre;
        row["Elo"] = p.elo;
        row["Rapide"] = p.rapide;
        row["Blitz"] = p.blitz;
        row["Fide"] = p.fide;
        row["RapideFide"] = p.rapide_fide;
        row["BlitzFide"] = p.blitz_fide;
        row["Fixe"] = p.fixe;
        for (int r = 1; r <= nrounds; ++r) {
            auto it = p.rounds.find(r);
            // A round without an entry is written as opponent 0, no colour and code 0, not as
            // null.
            const RoundEntry e = it == p.rounds.end() ? RoundEntry{} : it->second;
            row[round_column(r, "Adv")] = e.opponent;
            row[round_column(r, "Cl")] = e.colour;
            row[round_column(r, "Res")] = e.result;
        }
        row["Pointe"] = p.pointe;
        row["Cat"] = p.cat;
        row["Club"] = p.club;
        row["Ligue"] = p.ligue;
        row["Federation"] = p.federation;
        row["CP"] = p.cp;
        row["FideCode"] = p.fide_code;
        row["ClubRef"] = p.club_ref;
        row["Commentaire"] = p.commentaire;
        row["RefFFE"] = p.ref_ffe;
        // This has to follow the assignments above, so that an extra value replaces the regular
        // one.
        for (auto it = p.extra.begin(); it != p.extra.end(); ++it) row[it.key()] = it.value();

        std::vector<Value> values;
        values.reserve(cols.size());
        // Values must come in the order of cols. A player who lacks an extra column that another
        // player introduced gets null there.
        for (const auto& c : cols) {
            auto it = row.find(c.name);
            values.push_back(it == row.end() ? Value() : *it);
        }
        layout.players.push_back(std::move(values));
    }
    // cols is moved only now because the loop above reads it for each player.
    layout.columns = std::move(cols);
    pairingfile::create(file, layout);
}

}  // namespace mv::pairingfixture
