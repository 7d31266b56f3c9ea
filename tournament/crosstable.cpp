// The standings crosstable: ranking by real points and the three tie-breaks, one row of
// cells per player.
#include <map>
#include <string>
#include <vector>

#include "eventdb/eventfile.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/sorter.h"
#include "tournament/tiebreaks.h"

namespace mv {

namespace {

// Counts the bytes that do not continue a UTF-8 character (continuation bytes have the form
// 10xxxxxx). "Élise" is 6 bytes long but counts 5, which keeps accented names aligned in the
// columns.
std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Blanks in front up to `width` characters; a longer text is left whole.
std::string rjust(const std::string& s, std::size_t width) {
    // The comparison comes first because width - n is unsigned and would wrap around for a longer
    // text.
    const std::size_t n = code_points(s);
    return n >= width ? s : std::string(width - n, ' ') + s;
}

std::string ljust(const std::string& s, std::size_t width) {
    const std::size_t n = code_points(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

// A whole number in decimal, a fractional one with at least one digit after the point.
std::string number_text(const Points& p) { return text_form(p.to_value()); }

std::string full_name(const CPlayer& p) { return p.nom + " " + p.prenom; }

// The table my_zsort sorts: position 0 the count, then the Refs in map order.
std::vector<int> ranking_table(const PlayerMap& players) {
    std::vector<int> tab;
    tab.reserve(players.size() + 1);
    tab.push_back(static_cast<int>(players.size()));
    for (const auto& [ref, player] : players) tab.push_back(ref);
    return tab;
}

// Only the Refs are moved; the players go along as an argument so that the comparison can look up
// their scores. The order rests on reel_total and departages, which must be final before this
// call.
void sort_ranking(std::vector<int>& tab, const PlayerMap& players) {
    my_zsort(
        tab, [](int id1, int id2, const PlayerMap& p) { return compare_classement(id1, id2, p); }, players);
}

// From Ref to rank: the table {3, 12, 5, 7} gives 12 -> 1, 5 -> 2 and 7 -> 3. Position 0 is
// skipped because it holds the count.
std::map<int, int> inverse(const std::vector<int>& tab) {
    std::map<int, int> inv_ref;
    for (std::size_t pos = 1; pos < tab.size(); ++pos) inv_ref[tab[pos]] = static_cast<int>(pos);
    return inv_ref;
}

// The round text of record r: "" without opponent, "EXE" for a bye, else the result code
// character, the opponent's rank and the colour.
std::string round_text(const CTournoi& trn, const CPlayer& player, int r, const std::map<int, int>& inv_ref) {
    const CRonde& ronde = player.ronde(r);
    if (ronde.ref_adv == 0) return "";
    // The bye is answered before the rank lookup, so its own place in the ranking does not show
    // here.
    if (ronde.ref_adv == trn.no_exempt) return "EXE";
    const auto it = inv_ref.find(ronde.ref_adv);
    if (it == inv_ref.end()) {
        throw TournamentError("opponent " + std::to_string(ronde.ref_adv) + " of player " + std::to_string(player.ref) +
                              " in round " + std::to_string(r) + " is not a player");
    }
    // The number is the opponent's rank, not the Ref: a game with colour "B" against the player
    // ranked 12th ends in "12B" after the result character.
    return std::string(code_resultat(ronde.res_code)) + std::to_string(it->second) + ronde.couleur;
}

std::string list_text(const std::vector<int>& tab) {
    Value list = Value::array();
    for (int v : tab) list.push_back(v);
    return text_form(list);
}

}  // namespace

// Positive when id1 has the better result, negative when id2 has. The real total decides first,
// then the tie-breaks in order: with 5 points each and first tie-breaks of 20 and 18.5, the answer
// is 1 and the other two are not read. Zero means equal in all four values. An unknown Ref makes
// at() throw.
int compare_classement(int id1, int id2, const PlayerMap& trn_player) {
    const CPlayer& a = trn_player.at(id1);
    const CPlayer& b = trn_player.at(id2);
    const auto decide = [](const Points& x, const Points& y) { return x > y ? 1 : (x < y ? -1 : 0); };
    if (int d = decide(a.reel_total, b.reel_total)) return d;
    for (std::size_t j = 0; j < 3; ++j) {
        if (int d = decide(a.departages[j], b.departages[j])) return d;
    }
    return 0;
}

// Reads totals and tie-breaks as they stand, so they have to be calculated beforehand, as
// add2json_ga does. rnd_arg limits only the round columns; points, tie-breaks and ranks stay those
// of the whole tournament. An explicit 0 gives no round columns and does not stand for the last
// round.
Value generate_json_ga(CTournoi& trn, std::optional<int> rnd_arg) {
    const PlayerMap& players = trn.get_players();
    const int rnd = rnd_arg ? *rnd_arg : trn.get_last_ronde();
    std::vector<int> tab = ranking_table(players);
    sort_ranking(tab, players);
    const std::map<int, int> inv_ref = inverse(tab);

    Value data = Value::array();
    for (std::size_t pos = 1; pos < tab.size(); ++pos) {
        const CPlayer& player = players.at(tab[pos]);
        // The bye is dropped after the ranks are given, so it still occupies one: if it were third
        // of five, the rows would carry 1, 2, 4 and 5.
        if (player.ref == trn.no_exempt) continue;
        Value row = Value::array();
        row.push_back(inv_ref.at(player.ref));
        row.push_back(full_name(player));
        row.push_back(player.elo);
        for (int r = 1; r <= rnd; ++r) row.push_back("  " + rjust(round_text(trn, player, r, inv_ref), 5));
        row.push_back("  " + rjust(number_text(player.reel_total), 5));
        for (std::size_t j = 0; j < 3; ++j) {
            // A tie-break without a header has no cell. add2json_ga applies the same test to its
            // header, and the two must agree or the columns shift.
            if (!trn.departage_header.at(j).empty()) {
                row.push_back("  " + rjust(number_text(player.departages[j]), 4));
            }
        }
        data.push_back(std::move(row));
    }
    return data;
}

Value add2json_ga(CTournoi& trn) {
    // The order matters: adjusted scores first, then the three tie-breaks, then the ranking that
    // compares them.
    calc_score_ajust(trn);
    for (int i = 0; i < 3; ++i) calc_tiebreak(trn, i);
    Value data = generate_json_ga(trn);
    const int rnd = trn.get_last_ronde();
    // One title for each cell of a data row: with 9 rounds and three named tie-breaks that is 3 +
    // 9 + 1 + 3 = 16.
    Value header = Value::array({"Pl", "NOM prenom", "Elo"});
    for (int r = 1; r <= rnd; ++r) header.push_back("Rd" + std::to_string(r));
    header.push_back("Pts");
    for (std::size_t j = 0; j < 3; ++j) {
        if (!trn.departage_header.at(j).empty()) header.push_back(trn.departage_header[j]);
    }
    Value ga = Value::object();
    ga["header"] = std::move(header);
    ga["data"] = std::move(data);
    return ga;
}

// Console form of the crosstable, with the ranking table printed before and after sorting. Unlike
// the JSON form it also shows the adjusted score next to the real one, so calc_score_ajust must
// have run.
void print_resultat_calc(CTournoi& trn, std::optional<int> rnd_arg) {
    const PlayerMap& players = trn.get_players();
    const int rnd = rnd_arg ? *rnd_arg : trn.get_last_ronde();
    std::vector<int> tab = ranking_table(players);
    console_line(list_text(tab));
    sort_ranking(tab, players);
    console_line(list_text(tab));
    const std::map<int, int> inv_ref = inverse(tab);

    for (std::size_t pos = 1; pos < tab.size(); ++pos) {
        const CPlayer& player = players.at(tab[pos]);
        if (player.ref == trn.no_exempt) continue;
        // pts_adjust is optional and is dereferenced below; a player without it stops the output
        // after the lines already printed.
        if (!player.pts_adjust) {
            throw TournamentError("player " + std::to_string(player.ref) + " has no adjusted score");
        }
        std::string line = rjust(std::to_string(inv_ref.at(player.ref)), 4) + " " + ljust(full_name(player), 30);
        for (int r = 1; r <= rnd; ++r) line += "  " + rjust(round_text(trn, player, r, inv_ref), 5);
        line += "  " + rjust(number_text(player.reel_total), 4) + " " + rjust(number_text(*player.pts_adjust), 4);
        for (std::size_t j = 0; j < 3; ++j) {
            if (!trn.departage_header.at(j).empty()) line += "  " + rjust(number_text(player.departages[j]), 4);
        }
        console_line(line);
    }
}

// Loads one tournament of the event by its id, runs the same calculation steps as add2json_ga and
// prints the outcome. The marker lines show how far it came if a step throws.
void test_calc_score_ajust(std::string_view trn_id) {
    const auto info = info_tournoi_byid(trn_id);
    if (!info) throw TournamentError("tournament " + std::string(trn_id) + " is not in the event");
    CTournoi trn(info->db_name);
    calc_score_ajust(trn);
    console_line("------------------");
    console_line(text_form(Value(trn.departage_name)));
    console_line("------------------A");
    console_line("------------------2");
    for (int i = 0; i < 3; ++i) calc_tiebreak(trn, i);
    console_line("------------------3");
    print_resultat_calc(trn);
    console_line(text_form(Value(trn.departage_header)));
}

}  // namespace mv
