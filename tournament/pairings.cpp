// The pairing table of a round, the standings order and the board order.
#include <algorithm>
#include <numeric>
#include <tuple>
#include <utility>

#include "tournament/tournament.h"

namespace mv {

// Throws TournamentError with the Ref, where at() of the map would throw a std::out_of_range that
// does not name it.
const CPlayer& player_at(const PlayerMap& players, int ref) {
    const auto it = players.find(ref);
    if (it == players.end()) throw TournamentError("no player with Ref " + std::to_string(ref));
    return it->second;
}

namespace {

// (minus points, minus elo, minus title level, nom, prenom): smaller is better. Texts
// compare byte-wise, which for UTF-8 is code-point order.
using PlayerKey = std::tuple<double, int, int, const std::string&, const std::string&>;

// Negating the numbers lets a plain < put the higher value first while names still run upwards:
// 4.5 points with 2100 Elo sorts before 4.5 with 2050. The key refers to the names inside p, so p
// must outlive it.
PlayerKey player_key(const CPlayer& p, Points points) {
    return PlayerKey(-points.value, -p.elo, -p.titre_level, p.nom, p.prenom);
}

}  // namespace

// Round 0 stands for the last round. If that is 0 as well, the table comes back empty.
table_info CTournoi::get_pairing(int rnd) const {
    if (rnd == 0) rnd = get_last_ronde();
    return _affectation_table(rnd);
}

table_info CTournoi::_affectation_table(int rnd) const {
    require_loaded();
    table_info table;
    if (rnd == 0) return table;
    for (const auto& [i, player] : players) {
        const CRonde& rec = player.pairing_of(rnd);
        const int a = rec.ref_adv;
        // The board is taken from the row with the lower Ref (opponent 0 is always lower).
        if (a < i) continue;
        // A record whose colour is neither "B" nor "N" makes no board, even if it names an
        // opponent.
        if (rec.couleur != "B" && rec.couleur != "N") continue;
        // The colour belongs to player i: with i = 4, a = 9 and colour "N", White is 9 and Black
        // is 4.
        const int white = rec.couleur == "B" ? i : a;
        const int black = rec.couleur == "B" ? a : i;
        // Each code comes from that player's own record, so the two sides need not add up to a
        // normal result.
        const int w = player_at(players, white).pairing_of(rnd).res_code;
        const int b = player_at(players, black).pairing_of(rnd).res_code;
        pairing_board board;
        board.B = white;
        board.N = black;
        board.res = std::string(code_resultat(w)) + std::string(code_resultat(b));
        // Two zero codes mean no result yet, and this test comes first, so a bye without a code
        // also shows an empty text. Any other bye with the exempt as Black shows "1-F", whatever
        // the codes.
        if (w == 0 && b == 0)
            board.disp = "";
        else if (black == no_exempt)
            board.disp = "1-F";
        else
            board.disp = std::string(disp_resultat(w)) + "-" + std::string(disp_resultat(b));
        table.pairing.push_back(std::move(board));
    }
    return table;
}

std::vector<int> get_players_sorted(const PlayerMap& trn_player, int rnd) {
    struct Entry {
        int ref;
        const CPlayer* player;
        Points score;
    };
    std::vector<Entry> entries;
    entries.reserve(trn_player.size());
    // Ranks by the cumulated score in the record of rnd itself, whereas sort_pairing uses the
    // round before. The entries point into trn_player, which stays unchanged meanwhile.
    for (const auto& [ref, player] : trn_player) entries.push_back({ref, &player, player.ronde(rnd).point_cumul});
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
        return player_key(*x.player, x.score) < player_key(*y.player, y.score);
    });
    std::vector<int> refs;
    refs.reserve(entries.size());
    for (const auto& e : entries) refs.push_back(e.ref);
    return refs;
}

std::vector<std::size_t> sort_pairing(const std::vector<pairing_board>& pairs, int rnd, CTournoi& trn) {
    // Called for its effect on trn, as the const overload requires a loaded tournament.
    trn.get_players();
    // as_const selects the const overload; without it this function would call itself endlessly.
    return sort_pairing(pairs, rnd, std::as_const(trn));
}

// Answers indexes into pairs, which itself keeps its order. Boards are ranked by the scores before
// the round, so results entered during it do not move them.
std::vector<std::size_t> sort_pairing(const std::vector<pairing_board>& pairs, int rnd, const CTournoi& trn) {
    trn.require_loaded();
    const PlayerMap& players = trn.players;
    struct BoardKey {
        int exempt;
        double best;  // the larger of the two scores
        double sum;
        const CPlayer* leader;  // the better of the two players
        Points leader_score;
    };
    std::vector<BoardKey> keys;
    keys.reserve(pairs.size());
    for (const auto& board : pairs) {
        const CPlayer& white = player_at(players, board.B);
        const CPlayer& black = player_at(players, board.N);
        const Points sb = white.ronde(rnd - 1).point_cumul;
        const Points sn = black.ronde(rnd - 1).point_cumul;
        // White also leads when both keys are equal.
        const bool white_leads = !(player_key(black, sn) < player_key(white, sb));
        keys.push_back({board.N == trn.no_exempt ? 1 : 0, std::max(sb.value, sn.value), sb.value + sn.value,
                        white_leads ? &white : &black, white_leads ? sb : sn});
    }
    std::vector<std::size_t> order(pairs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Byes go last, then the higher best score wins, then the higher sum, then the better leader.
    // A board of 4 and 2 points comes before one of 3.5 and 3.5 although its sum is smaller.
    // Boards equal in everything keep their order in pairs.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const BoardKey& a = keys[x];
        const BoardKey& b = keys[y];
        if (a.exempt != b.exempt) return a.exempt < b.exempt;
        if (a.best != b.best) return a.best > b.best;
        if (a.sum != b.sum) return a.sum > b.sum;
        return player_key(*a.leader, a.leader_score) < player_key(*b.leader, b.leader_score);
    });
    return order;
}

}  // namespace mv
