/*
 * Works out each player's adjusted score and tie-breaks and writes them into the tournament it is
 * given. calc_tiebreak reads a tie-break's stored name and hands over to the matching computation,
 * which goes through each_player to load the tournament, set the column header and store one value
 * per player other than the bye. The Buchholz variants read the opponents' adjusted scores, so
 * calc_score_ajust has to run before them; the others need only round records and ratings.
 */
#include "tournament/tiebreaks.h"

#include <cmath>
#include <string>
#include <vector>

#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/sorter.h"

namespace mv {

namespace {

int rnd_or_last(const CTournoi& trn, std::optional<int> rnd) { return rnd ? *rnd : trn.get_last_ronde(); }

std::string& header_of(CTournoi& trn, int i_dep) { return trn.departage_header.at(static_cast<std::size_t>(i_dep)); }

Points& departage_of(CPlayer& player, int i_dep) { return player.departages.at(static_cast<std::size_t>(i_dep)); }

// Round half to even, whatever rounding mode the process runs with.
double round_half_even(double x) {
    const double fl = std::floor(x);
    const double diff = x - fl;
    if (diff < 0.5) return fl;
    if (diff > 0.5) return fl + 1.0;
    // A tie goes to the even neighbour: 2.5 has floor 2 and stays 2, 3.5 goes to 4, and -2.5 has
    // floor -3 and goes to -2.
    return std::fmod(fl, 2.0) == 0.0 ? fl : fl + 1.0;
}

// Runs `value_of` for every player but the bye and stores its answer as tie-break i_dep.
template <class F>
void each_player(CTournoi& trn, int i_dep, std::string header, F&& value_of) {
    // get_players comes first because it loads the tournament, and get_last_ronde throws on one
    // that is not loaded. The header is set before any value, so a throw from value_of leaves the
    // new header and the values stored so far.
    PlayerMap& players = trn.get_players();
    const int rnd = trn.get_last_ronde();
    header_of(trn, i_dep) = std::move(header);
    for (auto& [ref, player] : players) {
        if (ref == trn.no_exempt) continue;
        departage_of(player, i_dep) = value_of(player, rnd);
    }
}

}  // namespace

void calc_score_ajust(CTournoi& trn, std::optional<int> rnd_arg) {
    PlayerMap& players = trn.get_players();
    const int rnd = rnd_or_last(trn, rnd_arg);
    for (auto& [ref, player] : players) {
        if (ref == trn.no_exempt) continue;
        Points total = Points::real(0.0);
        for (int r = 1; r <= rnd; ++r) {
            const CRonde& ronde = player.ronde(r);
            // A round without a real opponent gives 0.5 whatever its result code, while code 0
            // against a real opponent gives 0.
            if (ronde.ref_adv == 0 || ronde.ref_adv == trn.no_exempt) {
                total += Points::real(0.5);
            } else {
                total += point_ajust_code_resultat(ronde.res_code);
            }
        }
        player.pts_adjust = total;
    }
}

void calc_tiebreak(CTournoi& trn, int i_dep) {
    // The load fills departage_name, so the tournament must be loaded before this call;
    // calc_score_ajust does that.
    const Value& name = trn.departage_name.at(static_cast<std::size_t>(i_dep));
    if (name.is_string()) {
        const std::string& text = name.get_ref<const std::string&>();
        if (text == X_Buchholtz) return calc_tiebreak_buchholtz_trunc(trn, i_dep, 0);
        if (text == X_BuchholtzTr) return calc_tiebreak_buchholtz_trunc_auto(trn, i_dep);
        if (text == X_Cumulatif) return calc_tiebreak_cumulatif(trn, i_dep);
        if (text == X_Performance) return calc_tiebreak_moyenne_elo(trn, i_dep);
        if (text == X_NbVictoire) return calc_tiebreak_nombre_victoires(trn, i_dep);
        // An empty name leaves the header and the values as they are. A null name is not a string
        // and ends at the zero tie-break.
        if (text.empty()) return;
    }
    console_line("deparatge non connu: " + text_form(name));
    calc_tiebreak_zero(trn, i_dep);
}

void calc_tiebreak_zero(CTournoi& trn, int i_dep) {
    each_player(trn, i_dep, "Zero", [](const CPlayer&, int) { return Points::whole(0); });
}

void calc_tiebreak_cumulatif(CTournoi& trn, int i_dep) {
    each_player(trn, i_dep, "Cuml", [](const CPlayer& player, int rnd) {
        Points running = Points::real(0.0);
        Points sum = Points::real(0.0);
        for (int r = 1; r <= rnd; ++r) {
            // Results of 1, 0.5 and 1 run to 1, 1.5 and 2.5 and sum to 5, so early points weigh
            // more.
            running += point_code_resultat(player.ronde(r).res_code);
            sum += running;
        }
        return sum;
    });
}

void calc_tiebreak_nombre_victoires(CTournoi& trn, int i_dep) {
    each_player(trn, i_dep, "Vict", [](const CPlayer& player, int rnd) {
        long long wins = 0;
        for (int r = 1; r <= rnd; ++r) {
            // Codes 3 and 6 are both worth 1, so both count as wins, with or without an opponent.
            if (point_code_resultat(player.ronde(r).res_code).value == 1.0) ++wins;
        }
        return Points::real(static_cast<double>(wins));
    });
}

void calc_tiebreak_buchholtz_trunc(CTournoi& trn, int i_dep, int nb) {
    const PlayerMap& players = trn.get_players();
    const int no_exempt = trn.no_exempt;
    each_player(trn, i_dep, nb == 0 ? "Buch" : "Btr" + std::to_string(nb), [&](const CPlayer& player, int rnd) {
        std::vector<Value> tab_ajust(static_cast<std::size_t>(rnd) + 1);
        tab_ajust[0] = rnd;
        for (int r = 1; r <= rnd; ++r) {
            const CRonde& ronde = player.ronde(r);
            const int a = ronde.ref_adv;
            const int c = ronde.res_code;
            const Points p = point_code_resultat(c);
            Points entry;
            // Only codes 1 to 3 against a real opponent take that opponent's score. Other rounds
            // use the formula below: code 6 in round 3 of 5, bringing the total to 2, gives 2 - 2
            // + 1 + 1 = 2.
            if (a != 0 && a != no_exempt && c >= 1 && c <= 3) {
                const auto it = players.find(a);
                if (it == players.end()) {
                    throw TournamentError("opponent " + std::to_string(a) + " of player " + std::to_string(player.ref) +
                                          " is not a player");
                }
                if (!it->second.pts_adjust) {
                    throw TournamentError("player " + std::to_string(a) + " has no adjusted score");
                }
                entry = *it->second.pts_adjust;
            } else {
                // virtual opponent: the score before round r, plus 1 - p, plus a
                // half point for every later round
                entry = Points::real(ronde.reel_total.value - 2 * p.value + 1 + 0.5 * (rnd - r));
            }
            tab_ajust[static_cast<std::size_t>(r)] = entry.value;
        }
        // Descending order puts the lowest entries last, where the loop's bound leaves them out:
        // with 9 rounds and nb 2 it adds entries 1 to 7. With nb at or above rnd the sum is 0.
        if (nb != 0) my_zsort(tab_ajust, compare_desc, Value(0));
        double sum = 0.0;
        for (int r = 1; r <= rnd - nb; ++r) sum += tab_ajust[static_cast<std::size_t>(r)].get<double>();
        return Points::real(sum);
    });
}

void calc_tiebreak_buchholtz_trunc_auto(CTournoi& trn, int i_dep) {
    trn.get_players();
    const Value& rounds = trn.info.at("NbrRondes");
    const int nb = smart_i(rounds) >= 9 ? 2 : 1;
    calc_tiebreak_buchholtz_trunc(trn, i_dep, nb);
}

void calc_tiebreak_moyenne_elo(CTournoi& trn, int i_dep) {
    const PlayerMap& players = trn.get_players();
    const int no_exempt = trn.no_exempt;
    each_player(trn, i_dep, "Perf", [&](const CPlayer& player, int rnd) {
        double sum = 0.0;
        long long n = 0;
        double points = 0.0;
        for (int r = 1; r <= rnd; ++r) {
            const CRonde& ronde = player.ronde(r);
            const int a = ronde.ref_adv;
            if (a == 0 || a == no_exempt) continue;
            const auto it = players.find(a);
            if (it == players.end()) {
                throw TournamentError("opponent " + std::to_string(a) + " of player " + std::to_string(player.ref) +
                                      " is not a player");
            }
            sum += static_cast<double>(get_ajusted_elo(player.elo, it->second.elo, 400));
            points += point_code_resultat(ronde.res_code).value;
            ++n;
        }
        if (n == 0) return Points::whole(0);
        return Points::real(round_half_even(sum / static_cast<double>(n)) +
                            static_cast<double>(calc_pref_dp(points, n)));
    });
}

long long calc_pref_dp(double nb_pts, long long nb_adv) {
    if (nb_adv == 0) throw TournamentError("calc_pref_dp: division by zero");
    const double s = nb_pts / static_cast<double>(nb_adv);
    // The two cut-offs also keep the formula away from s = 0, which would divide by zero, and s =
    // 1, which would take the logarithm of 0.
    if (s >= 0.99) return 700;
    if (s <= 0.01) return -700;
    // 3 points out of 4 give s = 0.75 and about 190.8, rounded to 191.
    return static_cast<long long>(round_half_even(-400.0 * std::log10(1.0 / s - 1.0)));
}

long long get_ajusted_elo(long long my_elo, long long elo_adv, long long limit) {
    if (limit == 0) return elo_adv;
    // With a limit of 400, an opponent rated 2100 counts as 1900 for a player rated 1500.
    if (elo_adv > my_elo + limit) elo_adv = my_elo + limit;
    if (elo_adv < my_elo - limit) elo_adv = my_elo - limit;
    return elo_adv;
}

}  // namespace mv
