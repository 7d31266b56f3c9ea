#pragma once
// Adjusted scores, the three tie-breaks a tournament names (Dep1..Dep3) and the standings
// crosstable built from them. The computations write into the tournament they are given:
// each player's pts_adjust and departages, the tournament's departage_header. Nothing is
// kept between calls and nothing is caught: every failure reaches the caller.
#include <optional>
#include <string_view>

#include "foundation/value.h"
#include "tournament/tournament.h"

namespace mv {

// Stored tie-break names. Only the first five select a computation; the others, like any
// unknown name, select the zero tie-break after a console line.
inline constexpr std::string_view X_Buchholtz = "Solkoff";
inline constexpr std::string_view X_BuchholtzTr = "Br\xC3\xA9silien";
inline constexpr std::string_view X_Cumulatif = "Cumulatif";
inline constexpr std::string_view X_Performance = "Performance";
inline constexpr std::string_view X_NbVictoire = "Nombre de Victoires";
inline constexpr std::string_view X_BuchholtzMed = "Harkness";
inline constexpr std::string_view X_BuchholtzSomme = "SommeDesBuchholz";
inline constexpr std::string_view X_Kachdan = "Kashdan";
inline constexpr std::string_view X_SonnenbornBerger = "Sonnenborn-Berger";
inline constexpr std::string_view X_Koya = "Koya";
inline constexpr std::string_view X_BuchholtzTr1 = "Buchholtz tronque1";
inline constexpr std::string_view X_BuchholtzTr2 = "Buchholtz tronque2";
inline constexpr std::string_view X_MoyenneElo = "Moyenne Elo";
inline constexpr std::string_view X_NonDefini = "?";

// ---------------------------------------------------------------------------------------
// Adjusted score and tie-breaks. `trn` is loaded on first use; rounds 1..rnd are read,
// rnd being get_last_ronde() unless given. The bye player is skipped everywhere.

// pts_adjust of every player: 0.5 for a round without opponent or a bye round, else the
// adjusted points of the result code.
void calc_score_ajust(CTournoi& trn, std::optional<int> rnd = std::nullopt);

// Tie-break `i_dep` (0..2) as named by departage_name[i_dep]: nothing for an empty name,
// the zero tie-break (with the console line "deparatge non connu: <name>") for a name
// that selects no computation.
void calc_tiebreak(CTournoi& trn, int i_dep);

void calc_tiebreak_zero(CTournoi& trn, int i_dep);              // "Zero": whole 0
void calc_tiebreak_cumulatif(CTournoi& trn, int i_dep);         // "Cuml"
void calc_tiebreak_nombre_victoires(CTournoi& trn, int i_dep);  // "Vict"
// Buchholz ("Buch") without its `nb` lowest entries ("Btr<nb>"); reads the opponents'
// pts_adjust, so calc_score_ajust runs first.
void calc_tiebreak_buchholtz_trunc(CTournoi& trn, int i_dep, int nb = 0);
// Cut 2 when NbrRondes is 9 or more, else 1.
void calc_tiebreak_buchholtz_trunc_auto(CTournoi& trn, int i_dep);
// Performance ("Perf"): average opponents' rating (each limited to 400 of the player's
// own), rounded half to even, plus calc_pref_dp; the whole 0 without any counted game.
void calc_tiebreak_moyenne_elo(CTournoi& trn, int i_dep);

// Rating difference for nb_pts out of nb_adv: 700 from 99 %, -700 up to 1 %, else
// -400 log10(1/s - 1) rounded half to even. Throws TournamentError when nb_adv is 0.
long long calc_pref_dp(double nb_pts, long long nb_adv);

// elo_adv held within `limit` of my_elo (unchanged when limit is 0).
long long get_ajusted_elo(long long my_elo, long long elo_adv, long long limit);

// ---------------------------------------------------------------------------------------
// Standings crosstable

// Computes the adjusted scores and the three tie-breaks, then answers
// {"header": [...], "data": [rows]}: one row per player except the bye, best first.
Value add2json_ga(CTournoi& trn);

// The rows for rounds 1..rnd (rnd: get_last_ronde() unless given): rank, "nom prenom",
// elo, a cell per round, the points cell and a cell per computed tie-break.
Value generate_json_ga(CTournoi& trn, std::optional<int> rnd = std::nullopt);

// 1 when id1 ranks before id2 (reel_total, then departages 0, 1, 2, larger first),
// -1 when after, 0 when equal in all four.
int compare_classement(int id1, int id2, const PlayerMap& trn_player);

// The crosstable as console lines (reads pts_adjust: compute the adjusted scores first).
void print_resultat_calc(CTournoi& trn, std::optional<int> rnd = std::nullopt);

// Developer entry: the whole computation for tournament `trn_id` of the loaded event,
// shown on the console. Throws TournamentError when the event does not list `trn_id`.
void test_calc_score_ajust(std::string_view trn_id);

}  // namespace mv
