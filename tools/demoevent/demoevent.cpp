/*
 * Simulates chess tournaments with invented players and writes them out as a ready event folder.
 * write_demo_event checks the options first, then passes a single generator to make_swiss and
 * make_round_robin in turn, so each tournament depends on the draws made before it. Both fill
 * their field through add_player and turn rating differences into result codes through
 * draw_result. The finished tournaments become pairing files, their players are merged into one
 * check-in table, and the YAML and INI settings come last, once file names and login are settled.
 * Secrets come from the system's random source, outside the seeded sequence.
 */
#include "tools/demoevent/demoevent.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

namespace mv::demoevent {

namespace fs = std::filesystem;
namespace pf = mv::pairingfixture;

namespace {

// Accents, apostrophes and spaces ("N'DIAYE", "LE GALL") are there to travel through the written
// files. Adding, removing or reordering entries here or in the tables below changes what a given
// seed produces, since entries are drawn by index.
constexpr std::array SURNAMES = {
    "MARTIN",    "BERNARD", "THOMAS",   "PETIT",     "ROBERT",   "RICHARD",  "DURAND",   "DUBOIS",    "MOREAU",
    "LAURENT",   "SIMON",   "MICHEL",   "LEFÈVRE",   "LEROY",    "ROUX",     "DAVID",    "BERTRAND",  "MOREL",
    "FOURNIER",  "GIRARD",  "BONNET",   "DUPONT",    "LAMBERT",  "FONTAINE", "ROUSSEAU", "VINCENT",   "MULLER",
    "LEFÈBVRE",  "FAURE",   "ANDRÉ",    "MERCIER",   "BLANC",    "GUÉRIN",   "BOYER",    "GARNIER",   "CHEVALIER",
    "FRANÇOIS",  "LEGRAND", "GAUTHIER", "GARCIA",    "PERRIN",   "ROBIN",    "CLÉMENT",  "MORIN",     "NICOLAS",
    "HENRY",     "ROUSSEL", "MATHIEU",  "GAUTIER",   "MASSON",   "MARCHAND", "DUVAL",    "DENIS",     "DUMONT",
    "MARIE",     "LEMAIRE", "NOËL",     "MEYER",     "DUFOUR",   "MEUNIER",  "BRUN",     "BLANCHARD", "GIRAUD",
    "JOLY",      "RIVIÈRE", "LUCAS",    "BRUNET",    "GAILLARD", "BARBIER",  "ARNAUD",   "MARTINEZ",  "GÉRARD",
    "ROCHE",     "RENARD",  "SCHMITT",  "ROY",       "LEROUX",   "COLIN",    "VIDAL",    "CARON",     "PICARD",
    "ROGER",     "FABRE",   "AUBERT",   "LEMOINE",   "RENAUD",   "DUMAS",    "LACROIX",  "OLIVIER",   "PHILIPPE",
    "BOURGEOIS", "PIERRE",  "BENOÎT",   "REY",       "LECLERC",  "PAYET",    "ROLLAND",  "LECLERCQ",  "GUILLAUME",
    "LECOMTE",   "N'DIAYE", "LE GALL",  "D'ALMEIDA", "NGUYEN",   "KOWALSKI", "DA SILVA", "O'NEILL",   "HOARAU",
};

constexpr std::array MEN = {
    "Jean",   "Pierre",  "Michel",     "André",  "Philippe", "Alain",    "Bernard", "Jacques", "François",  "Christian",
    "Daniel", "Patrick", "Nicolas",    "Éric",   "Stéphane", "Frédéric", "Laurent", "Olivier", "Sébastien", "Thierry",
    "Julien", "David",   "Christophe", "Thomas", "Hugo",     "Lucas",    "Louis",   "Gabriel", "Raphaël",   "Léo",
    "Jules",  "Arthur",  "Maël",       "Noé",    "Théo",     "Benoît",   "Jérôme",  "Cédric",  "Grégoire",  "Anh",
};

constexpr std::array WOMEN = {
    "Marie",    "Nathalie", "Isabelle", "Sylvie", "Catherine", "Françoise", "Valérie", "Christine", "Sophie", "Céline",
    "Sandrine", "Émilie",   "Aurélie",  "Julie",  "Camille",   "Léa",       "Chloé",   "Manon",     "Inès",   "Jade",
    "Louise",   "Zoé",      "Lina",     "Anaïs",  "Mélanie",   "Hélène",    "Agnès",   "Noémie",    "Maëlle", "Élodie",
};

// The three values stay together, so a player's ligue and cp match the club. add_player copies
// them for "FRA" players alone.
struct ClubInfo {
    const char* name;
    const char* ligue;
    const char* cp;
};

// The cp is text, which keeps a leading zero such as that of "06000".
constexpr std::array CLUBS = {
    ClubInfo{"Échiquier Niçois", "PACA", "06000"},
    ClubInfo{"Marseille Échecs", "PACA", "13001"},
    ClubInfo{"Cercle d'Échecs de Strasbourg", "GEST", "67000"},
    ClubInfo{"Échiquier Toulousain", "OCCI", "31000"},
    ClubInfo{"Lyon Olympique Échecs", "ARA", "69002"},
    ClubInfo{"Clichy Échecs 92", "IDF", "92110"},
    ClubInfo{"Bischwiller", "GEST", "67240"},
    ClubInfo{"Mulhouse Philidor", "GEST", "68100"},
    ClubInfo{"Tour Blanche Bordeaux", "NAQ", "33000"},
    ClubInfo{"Échiquier Nantais", "PDL", "44000"},
    ClubInfo{"Rennes Paul Bert", "BRE", "35000"},
    ClubInfo{"Montpellier Échecs", "OCCI", "34000"},
    ClubInfo{"Lille Université Club", "HDF", "59000"},
    ClubInfo{"Grasse Échecs", "PACA", "06130"},
    ClubInfo{"Besançon Échecs", "BFC", "25000"},
    ClubInfo{"Cavalier Dijonnais", "BFC", "21000"},
    ClubInfo{"Échiquier Grenoblois", "ARA", "38000"},
    ClubInfo{"Club de Pontarlier", "BFC", "25300"},
    ClubInfo{"Tours Échecs", "CVL", "37000"},
    ClubInfo{"Rouen Échecs", "NOR", "76000"},
    ClubInfo{"Évry Grand Roque", "IDF", "91000"},
    ClubInfo{"Caïssa Saint-Denis", "REU", "97400"},
    ClubInfo{"Ajaccio Échecs", "COR", "20000"},
    ClubInfo{"Metz Fischer", "GEST", "57000"},
};

// "FRA" is left out on purpose of the test in add_player: a player whose federation comes from
// this list gets no club.
constexpr std::array FOREIGN = {"GER", "SUI", "BEL", "ESP", "ITA", "UKR", "IND", "ENG", "NED", "LUX"};

// Each entry is equally likely. The array must not be empty, as size() - 1 would wrap around. The
// returned pointer is the array's own string literal, so it stays valid for the whole run.
template <class Array>
const char* pick(const Array& a, std::mt19937_64& rng) {
    return a[std::uniform_int_distribution<std::size_t>(0, a.size() - 1)(rng)];
}

// True with probability p, at the cost of one draw from the generator. Adding or removing a call
// therefore shifts everything drawn after it for the same seed.
bool chance(double p, std::mt19937_64& rng) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

// Both ends are included, and lo must not exceed hi.
int uniform(int lo, int hi, std::mt19937_64& rng) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// The first bound above the age decides, so a bound belongs to the next group: 11 gives "Pup", 12
// gives "Ben", and 65 or more "Vet". The sex is then appended, a girl of 11 being "PupF".
std::string category(int age, bool woman) {
    const char* c = age < 8    ? "Ppo"
                    : age < 10 ? "Pou"
                    : age < 12 ? "Pup"
                    : age < 14 ? "Ben"
                    : age < 16 ? "Min"
                    : age < 18 ? "Cad"
                    : age < 20 ? "Jun"
                    : age < 50 ? "Sen"
                    : age < 65 ? "Sep"
                               : "Vet";
    return std::string(c) + (woman ? "F" : "M");
}

// Bands are tried from the highest rating down, and an empty text means no title. The 2200 band
// applies to women alone, so a man rated 2250 falls through to the 2150 line and its one chance in
// ten.
std::string title_for(int elo, bool woman, std::mt19937_64& rng) {
    if (elo >= 2500) return chance(0.7, rng) ? "g" : "m";
    if (elo >= 2400) return chance(0.5, rng) ? "m" : (woman ? "gf" : "f");
    if (elo >= 2300) return chance(0.4, rng) ? (woman ? "mf" : "f") : "";
    if (elo >= 2200 && woman) return chance(0.5, rng) ? "ff" : "";
    if (elo >= 2150) return chance(0.1, rng) ? (woman ? "cf" : "c") : "";
    return chance(0.02, rng) ? "-" : "";
}

// One player with every field filled from the generator.
pf::Player& add_player(pf::Tournament& t, std::mt19937_64& rng, int elo_mean) {
    const bool woman = chance(0.18, rng);
    const std::string nom = pick(SURNAMES, rng);
    const std::string prenom = woman ? pick(WOMEN, rng) : pick(MEN, rng);
    // Ratings spread around the tournament's mean with a deviation of 330, and the clamp brings
    // stray draws back within 1000..2680.
    std::normal_distribution<double> spread(elo_mean, 330);
    int elo = static_cast<int>(std::clamp(spread(rng), 1000.0, 2680.0));
    // An unrated player is stored with rating 0 and no title or FIDE code, but the drawn elo is
    // kept as the hidden strength from which the rapid and blitz ratings below are derived.
    const bool unrated = chance(0.06, rng);
    pf::Player& p = t.add(nom, prenom, unrated ? 0 : elo);
    const int year = uniform(1945, 2017, rng);
    // Counted from a fixed year instead of the clock, so the same seed gives the same categories
    // whenever it is run. Birth years 1945..2017 give ages 79 down to 7, which reaches every
    // category.
    const int age = 2024 - year;
    char born[16];
    // Days stop at 28 so that the date exists in any month, February included.
    std::snprintf(born, sizeof born, "%04d-%02d-%02d", year, uniform(1, 12, rng), uniform(1, 28, rng));
    p.ne_le = born;
    p.fide_titre = unrated ? "" : title_for(elo, woman, rng);
    // Of the rated players about 80% get "F", and the rest split evenly between "N" and "E".
    p.fide = unrated ? "" : (chance(0.8, rng) ? "F" : (chance(0.5, rng) ? "N" : "E"));
    // The rating stays near the main one but not below 1000: an elo of 1100 with an offset of -150
    // gives 950, raised to 1000. A 0 means no rating, and the matching letter below is then left
    // empty.
    p.rapide = chance(0.75, rng) ? std::max(1000, elo + uniform(-150, 100, rng)) : 0;
    p.blitz = chance(0.6, rng) ? std::max(1000, elo + uniform(-200, 120, rng)) : 0;
    p.rapide_fide = p.rapide ? "F" : "";
    p.blitz_fide = p.blitz ? "F" : "";
    p.cat = category(age, woman);
    // Drawn before the federation is known, then dropped for a foreign player.
    const ClubInfo& club = CLUBS[std::uniform_int_distribution<std::size_t>(0, CLUBS.size() - 1)(rng)];
    p.federation = chance(0.92, rng) ? "FRA" : pick(FOREIGN, rng);
    if (p.federation == "FRA") {
        p.club = club.name;
        p.ligue = club.ligue;
        p.cp = club.cp;
        p.club_ref = uniform(100, 9999, rng);
    }
    p.fide_code = unrated ? "" : std::to_string(uniform(600000, 36000000, rng));
    char ffe[16];
    // One capital letter and five digits padded with zeros, such as "K04217": six characters and
    // the terminator, within the buffer.
    std::snprintf(ffe, sizeof ffe, "%c%05d", static_cast<char>('A' + uniform(0, 25, rng)), uniform(0, 99999, rng));
    p.ref_ffe = ffe;
    p.pointe = chance(0.7, rng);
    if (chance(0.03, rng)) p.commentaire = "arrivée tardive";
    return p;
}

// Result codes (White, Black) of a played game.
std::pair<int, int> draw_result(int white_elo, int black_elo, std::mt19937_64& rng) {
    // About 1.5% of the games are forfeits, with either side equally likely to win. Code 6 scores
    // the point and code 5 nothing, see points_of.
    if (chance(0.015, rng)) return chance(0.5, rng) ? std::pair{6, 5} : std::pair{5, 6};
    // A rating of 0 means unrated and counts as 1400; used as it is, it would make the opponent an
    // almost certain winner.
    const double w = white_elo ? white_elo : 1400;
    const double b = black_elo ? black_elo : 1400;
    // Elo expectation for White, with 35 rating points added for the first move. Two players at
    // 1900 give 1 / (1 + 10^(-35/400)), about 0.55.
    const double expected = 1.0 / (1.0 + std::pow(10.0, (b - w - 35.0) / 400.0));
    // Draws peak at 32%, fade as the ratings move apart, and are rarer among weak players: the
    // last factor reaches 1 once the two ratings total 3040.
    const double p_draw = 0.32 * std::exp(-std::abs(w - b) / 500.0) * std::min(1.0, (w + b) / 3800.0 + 0.2);
    // An expectation is wins plus half the draws, so half the draws are taken off. With both at
    // 1900, 0.55 - 0.16 leaves White about 39% wins, 32% draws and 29% losses. The floor at 0
    // covers a heavy underdog.
    const double p_white = std::max(0.0, expected - p_draw / 2);
    const double x = std::uniform_real_distribution<double>(0, 1)(rng);
    if (x < p_white) return {3, 1};
    if (x < p_white + p_draw) return {2, 2};
    return {1, 3};
}

// Codes 3 and 6 are a won game and a forfeit win, 2 and 7 a draw and a half-point bye. Anything
// else scores nothing, including 0, a result not entered.
double points_of(int code) {
    switch (code) {
        case 3:
        case 6: return 1.0;
        case 2:
        case 7: return 0.5;
        default: return 0.0;
    }
}

// What the pairing of the next round needs to know of one player, kept beside the tournament. It
// must follow each result written there, otherwise later rounds would be paired on stale scores.
struct SwissState {
    int ref = 0;
    int elo = 0;
    double score = 0;
    int colour_diff = 0;  // whites minus blacks
    // 'B' after White, 'N' after Black, 0 before the first game.
    char last_colour = 0;
    // Set by the full-point bye of an odd round; a half-point bye asked for does not count.
    bool had_bye = false;
    // Refs of the opponents already paired with this player, byes excluded.
    std::set<int> met;
};

// Both bounds are accepted. `what` opens the message, so that the caller learns which tournament
// or option is refused.
void check_size(int players, const char* what, int most = MAX_PLAYERS) {
    if (players < 2 || players > most) {
        throw std::invalid_argument(std::string(what) + ": " + std::to_string(players) + " players, not within 2.." +
                                    std::to_string(most));
    }
}

}  // namespace

// Works on a list of SwissState, one per player, re-sorted for each round. The last paired round
// is the one in progress: its boards exist, but only a share of them has a result. Throws
// std::invalid_argument for a size or a number of paired rounds out of range.
pf::Tournament make_swiss(const SwissOptions& opt, std::mt19937_64& rng) {
    check_size(opt.players, "swiss");
    if (opt.paired_rounds < 0 || opt.paired_rounds > opt.rounds) throw std::invalid_argument("swiss: paired rounds");
    pf::Tournament t = pf::tournament(opt.name, opt.rounds, std::to_string(uniform(40000, 69999, rng)));
    // With no round paired yet, round 1 is still the active one.
    t.set_info("RondeActive", std::max(1, opt.paired_rounds));
    t.set_info("Pairing", opt.pairing);
    t.set_info("EloBase1", opt.elo_base1).set_info("EloBase2", opt.elo_base2);
    t.round_columns = opt.rounds;
    std::vector<SwissState> st;
    for (int i = 0; i < opt.players; ++i) {
        const pf::Player& p = add_player(t, rng, 1650);
        SwissState s;
        s.ref = p.ref;
        s.elo = p.elo;
        st.push_back(std::move(s));
    }
    if (chance(0.3, rng)) t.at(1 + uniform(0, opt.players - 1, rng)).fixe = 1;
    // Added even when the count is even, because half-point byes can leave an odd number of
    // players to pair in a round.
    const int bye_ref = t.add_bye().ref;
    const bool accelerated = opt.pairing == "Haley" || opt.pairing == "HaleySoft" || opt.pairing == "SAD";

    for (int r = 1; r <= opt.paired_rounds; ++r) {
        const bool last = r == opt.paired_rounds;
        // Holds pointers into st, which no longer grows from here on, so they stay valid. The pool
        // is rebuilt each round, while st keeps the order of creation.
        std::vector<SwissState*> pool;
        for (auto& s : st) {
            // a few half-point byes asked for, never in the round in progress
            if (!last && r < opt.rounds - 1 && chance(0.02, rng)) {
                t.set_round(s.ref, r, 0, "F", 7);
                s.score += 0.5;
                continue;
            }
            pool.push_back(&s);
        }
        // In the first two rounds of an accelerated pairing, players at or above elo_base1 are
        // ranked with one extra point. With a base of 1700, round 1 ranks a 1700 at 1 and a 1699
        // at 0. The bonus stays out of the real score.
        const auto key = [&](const SwissState* s) {
            double bonus = 0;
            if (accelerated && r <= 2 && s->elo >= opt.elo_base1) bonus = 1;
            return s->score + bonus;
        };
        // The ref settles equal scores and ratings, so the order, and with it the pairing, is
        // fully determined by the seed.
        std::stable_sort(pool.begin(), pool.end(), [&](const SwissState* a, const SwissState* b) {
            if (key(a) != key(b)) return key(a) > key(b);
            if (a->elo != b->elo) return a->elo > b->elo;
            return a->ref < b->ref;
        });
        if (pool.size() % 2 == 1) {
            // Searched from the bottom of the ranking. If everyone left has had the bye, the
            // lowest player takes it again.
            auto it = std::find_if(pool.rbegin(), pool.rend(), [](const SwissState* s) { return !s->had_bye; });
            SwissState* b = it == pool.rend() ? pool.back() : *it;
            pool.erase(std::find(pool.begin(), pool.end(), b));
            b->had_bye = true;
            // In the round in progress the bye is entered without a result, and so adds no point.
            t.set_round(b->ref, r, bye_ref, "B", last ? 0 : 3);
            if (!last) b->score += 1;
        }
        // Marks by position in the pool. Its size is even by now and players leave two at a time,
        // so whoever is reached unpaired still has a free opponent further down.
        std::vector<bool> used(pool.size(), false);
        int board = 0;
        const int boards = static_cast<int>(pool.size() / 2);
        for (std::size_t i = 0; i < pool.size(); ++i) {
            if (used[i]) continue;
            used[i] = true;
            std::size_t j = i + 1;
            while (j < pool.size() && (used[j] || pool[i]->met.count(pool[j]->ref))) ++j;
            // Everyone still free below has already been met: the nearest free player is taken, so
            // a rematch is preferred to an unpaired player.
            if (j == pool.size()) {
                j = i + 1;
                while (used[j]) ++j;
            }
            used[j] = true;
            SwissState* a = pool[i];
            SwissState* b = pool[j];
            bool a_white;
            // White goes to the player with fewer whites relative to blacks: at +1 against 0, the
            // second takes it. On equal balance, whoever had Black last gets White if their last
            // colours differ.
            if (a->colour_diff != b->colour_diff) {
                a_white = a->colour_diff < b->colour_diff;
            } else if (a->last_colour != b->last_colour && a->last_colour) {
                a_white = a->last_colour == 'N';
            } else {
                // Nothing separates the two, so colours alternate by board and round: in round 1
                // the higher-ranked player has Black on board 0 and White on board 1.
                a_white = (board + r) % 2 == 0;
            }
            SwissState* w = a_white ? a : b;
            SwissState* k = a_white ? b : a;
            std::pair<int, int> codes{0, 0};
            // Results are entered from the top board down and the share is rounded down: 75 boards
            // at 0.5 give results on boards 0 to 36. The others keep the codes 0, 0.
            if (!last || board < static_cast<int>(boards * opt.last_round_entered))
                codes = draw_result(w->elo, k->elo, rng);
            t.pair_codes(r, w->ref, k->ref, codes.first, codes.second);
            w->score += points_of(codes.first);
            k->score += points_of(codes.second);
            ++w->colour_diff;
            --k->colour_diff;
            w->last_colour = 'B';
            k->last_colour = 'N';
            w->met.insert(k->ref);
            k->met.insert(w->ref);
            ++board;
        }
    }
    return t;
}

// All rounds are paired in advance, unlike the Swiss: the first played_rounds are complete, the
// next has part of its results, and the later ones have boards without results. Throws
// std::invalid_argument for a size or number of played rounds out of range.
pf::Tournament make_round_robin(const RoundRobinOptions& opt, std::mt19937_64& rng) {
    check_size(opt.players, "round robin", MAX_ROUND_ROBIN_PLAYERS);
    // An odd field gets one more seat for the bye: 9 players take 10 seats and 9 rounds.
    const int n = opt.players + opt.players % 2;
    const int rounds = n - 1;
    if (opt.played_rounds < 0 || opt.played_rounds > rounds) throw std::invalid_argument("round robin: rounds");
    pf::Tournament t = pf::tournament(opt.name, rounds, std::to_string(uniform(40000, 69999, rng)));
    // The active round is the one in progress, or the last one when all have been played.
    t.set_info("Pairing", "Berger").set_info("RondeActive", std::min(rounds, opt.played_rounds + 1));
    // Tie-breaks the server computes for a round robin, where every player meets the same
    // field: wins, performance, then the cumulative score.
    t.set_info("Dep1", "Nombre de Victoires").set_info("Dep2", "Performance").set_info("Dep3", "Cumulatif");
    t.round_columns = rounds;
    std::vector<int> refs;
    for (int i = 0; i < opt.players; ++i) refs.push_back(add_player(t, rng, 2150).ref);
    // Being last in the list, the bye takes the seat that does not turn.
    if (opt.players % 2) refs.push_back(t.add_bye().ref);

    // circle tables: the last seat stays, the others turn
    std::vector<int> seat(refs);
    for (int r = 1; r <= rounds; ++r) {
        const bool played = r <= opt.played_rounds;
        const bool in_progress = r == opt.played_rounds + 1;
        // Seats facing each other from both ends play together: with four seats, 0 meets 3 and 1
        // meets 2.
        for (int b = 0; b < n / 2; ++b) {
            int w = seat[static_cast<std::size_t>(b)];
            int k = seat[static_cast<std::size_t>(n - 1 - b)];
            // The fixed last seat is always on this board; the swap on even rounds alternates its
            // colour, which would otherwise be Black throughout.
            if (b == 0 && r % 2 == 0) std::swap(w, k);
            const bool w_bye = t.at(w).nom == "EXEMPT";
            const bool k_bye = t.at(k).nom == "EXEMPT";
            if (w_bye || k_bye) {
                const int player = w_bye ? k : w;
                t.set_round(player, r, w_bye ? w : k, "B", played ? 3 : 0);
                continue;
            }
            std::pair<int, int> codes{0, 0};
            // The number of boards is rounded down: with 10 players, half of 5 boards gives
            // results on the first 2.
            if (played || (in_progress && b < static_cast<int>(n / 2 * opt.next_round_entered))) {
                codes = draw_result(t.at(w).elo, t.at(k).elo, rng);
            }
            t.pair_codes(r, w, k, codes.first, codes.second);
        }
        // The last turning seat moves to the front and the final seat stays: 1 2 3 4 becomes 3 1 2
        // 4, then 2 3 1 4. Over the n - 1 rounds each pair meets once.
        std::rotate(seat.begin(), seat.begin() + (n - 2), seat.end() - 1);
    }
    return t;
}

std::string random_secret(std::size_t n) {
    // I, O, l, 0 and 1 are absent, so a password copied by hand cannot confuse them.
    static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::random_device rd;
    // The bounds are inclusive and sizeof counts the terminating null, hence the 2: the last index
    // drawn is that of '9'.
    std::uniform_int_distribution<std::size_t> d(0, sizeof alphabet - 2);
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[d(rd)];
    return s;
}

// A YAML double-quoted scalar.
std::string yaml_quoted(const std::string& text) {
    std::string q = "\"";
    for (char c : text) {
        // A quote or backslash would end the scalar or start an escape, so each gets a backslash
        // in front: a\b is written as "a\\b".
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

void check_sizes(const EventOptions& opt) {
    // A size of 0 leaves the tournament out. Testing for non-zero instead of positive makes a
    // negative size an error here, where write_demo_event would silently skip it.
    if (opt.open_players) check_size(opt.open_players, "--open (Swiss)");
    if (opt.haley_players) check_size(opt.haley_players, "--haley (Swiss)");
    if (opt.rr_players) check_size(opt.rr_players, "--rr (round robin)", MAX_ROUND_ROBIN_PLAYERS);
    for (int players : opt.extra_opens) check_size(players, "--extra-open (Swiss)");
}

EventFiles write_demo_event(const fs::path& dir_arg, const EventOptions& opt) {
    // Runs ahead of any directory or file creation, so refused options leave the disk untouched.
    check_sizes(opt);
    const fs::path dir = fs::absolute(dir_arg).lexically_normal();
    // The local publication goes to <event_local>/<event_id, each "." a folder level>: the
    // event folder's parent and name, so that the copy lands beside config.ini.
    const fs::path folder = dir.has_filename() ? dir : dir.parent_path();
    const std::string event_id = folder.filename().string();
    if (opt.publish_every < 0) throw std::invalid_argument("--publish takes seconds, 0 or more");
    if (opt.publish_every > 0 && (event_id.empty() || event_id.find('.') != std::string::npos))
        throw std::invalid_argument("--publish: the event folder's name must be non-empty and hold no '.': " +
                                    folder.string());
    fs::create_directories(dir);
    // One generator serves all tournaments in the order below, so changing the size of the first
    // also changes the players and results of those after it.
    std::mt19937_64 rng(opt.seed);

    struct Entry {
        std::string id;
        std::string file;
        pf::Tournament t;
    };
    std::vector<Entry> entries;
    if (opt.open_players > 0) {
        SwissOptions o{"Open International de démonstration", opt.open_players, 9, 6, 0.5};
        entries.push_back({"OPEN", "open.zedu", make_swiss(o, rng)});
    }
    if (opt.haley_players > 0) {
        SwissOptions o{"Open B accéléré", opt.haley_players, 7, 4, 0.5, "Haley", 1700, 0};
        // "Accession": the identifier the reference pages' pairing page looks for.
        entries.push_back({"Accession", "accession.zedu", make_swiss(o, rng)});
    }
    if (opt.rr_players > 0) {
        // two thirds of the rounds played, the next one in progress
        const int rounds = opt.rr_players + opt.rr_players % 2 - 1;
        // Ten players make 9 rounds, of which 6 are played and the 7th is in progress. With two
        // players there is a single round, and none is played.
        RoundRobinOptions o{"Fermé des maîtres", opt.rr_players, std::max(0, std::min(rounds - 1, rounds * 2 / 3)),
                            0.5};
        entries.push_back({"FERME", "ferme.zedu", make_round_robin(o, rng)});
    }
    int extra = 0;
    for (int players : opt.extra_opens) {
        ++extra;
        // Numbering starts at 2, beside the main open: OPEN2 in open2.zedu, then OPEN3. All 9
        // rounds are paired, with a result on every board.
        SwissOptions o{"Open " + std::to_string(extra + 1), players, 9, 9, 1.0};
        entries.push_back(
            {"OPEN" + std::to_string(extra + 1), "open" + std::to_string(extra + 1) + ".zedu", make_swiss(o, rng)});
    }

    EventFiles files;
    files.user = opt.user;
    // Returned in EventFiles, which lets the caller show a password that was generated.
    files.password = opt.password.empty() ? random_secret(12) : opt.password;

    // Every player of the event in one check-in table, with a first round not paired yet
    // so that the reference file's pages have a round to show.
    pf::Tournament checkin = pf::tournament("Pointage", 1);
    checkin.round_columns = 1;
    for (auto& e : entries) {
        const fs::path file = dir / e.file;
        e.t.write(file);
        files.pairing_files.push_back(file);
        for (const auto& p : e.t.players) {
            // Each tournament has its own bye entry, which is not a person to check in.
            if (p.nom == "EXEMPT") continue;
            pf::Player copy = p;
            // The copy drops its games, which belong to its own tournament, and takes a new ref,
            // since refs of different tournaments overlap. The comment is replaced by the
            // identifier of the tournament the player comes from.
            copy.rounds.clear();
            copy.ref = static_cast<int>(checkin.players.size()) + 1;
            copy.commentaire = e.id;
            checkin.players.push_back(std::move(copy));
        }
    }
    // The names the server forms itself when the settings name no check-in file: the
    // cumulative file in the folder of config.ini, and for the "sqlite3" kind that name
    // followed by ".db".
    files.cumulative_file = dir / ("cumulatif-" + std::string(ABVILLE) + ".zedu");
    checkin.write(files.cumulative_file);
    files.checkin_db = dir / ("cumulatif-" + std::string(ABVILLE) + ".zedu.db");
    checkin.write(files.checkin_db);

    files.event_yaml = dir / "event.yaml";
    {
        std::ofstream y(files.event_yaml, std::ios::binary);
        y << "event:\n"
             "  name: \"Festival de démonstration\"\n"
             "  auto_save: 0\n"
             "  auto_publish: "
          << opt.publish_every << "\n";
        if (opt.publish_every > 0) {
            // No event_pass: nothing goes to the maker's service, the copy stays here.
            y << "  event_id: " << yaml_quoted(event_id) << "\n"
              << "  event_local: " << yaml_quoted(folder.parent_path().string()) << "\n";
        }
        y << "  use_auth: 1\n"
             "  page_refresh: 120\n"
             "  table_per_page: 20\n"
             "tournois:\n";
        for (const auto& e : entries) {
            // identifier;file;homologation;password;flag - "X": never sent to the federation
            y << "  - " << e.id << ";" << e.file << ";" << e.t.info["Homologation"].get<std::string>() << ";X;0\n";
        }
        // Keyed by the tournament identifiers used above. The entries are fixed: they are written
        // even for a tournament left out, and extra opens have none.
        y << "colors:\n"
             "  OPEN: \"#1b5e20\"\n"
             "  Accession: \"#0d47a1\"\n"
             "  FERME: \"#880e4f\"\n";
        if (!y) throw std::runtime_error("cannot write " + files.event_yaml.string());
    }

    files.config_ini = dir / "config.ini";
    {
        std::ofstream c(files.config_ini, std::ios::binary);
        // No port here: the server reads its port from app.ini of its installation alone.
        c << "[general]\n"
             "odbc = SQLite3\n"
             "\n[pointage]\n"
             "dbtype = sqlite3\n"
             "\n[param]\n"
             "use_auth = 1\n"
             "my_secret = "
          << random_secret(17)
          << "\n"
             "\n[users]\n"
          << files.user << " = " << files.password << "\n"
          << "\n[Event]\n"
             "abville = "
          << ABVILLE << "\n";
        if (!c) throw std::runtime_error("cannot write " + files.config_ini.string());
    }
    // Replaces the whole mode, so group and others lose any access: the file holds the login
    // password and my_secret. Done after the block above has closed the stream.
    fs::permissions(files.config_ini, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    return files;
}

}  // namespace mv::demoevent
