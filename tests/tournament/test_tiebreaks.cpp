// Adjusted scores and tie-breaks, checked against values worked out by hand for small
// pairing files.
#include "tournament/tiebreaks.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/console.h"
#include "foundation/settings.h"
#include "pairingfile_test.h"
#include "support/console.h"
#include "support/tempdir.h"
#include "support/tiebreakopen.h"
#include "tools/pairingfixture/pairingfixture.h"

namespace mv {
namespace {

namespace pf = mv::pairingfixture;
using pf::Result;

using mvtest::ConsoleCapture;

using mvtest::tiebreakopen::open_fixture, mvtest::tiebreakopen::A, mvtest::tiebreakopen::B, mvtest::tiebreakopen::C,
    mvtest::tiebreakopen::D, mvtest::tiebreakopen::E, mvtest::tiebreakopen::BYE;

class Tiebreaks : public PairingFileTest {};

using Values = std::map<int, Points>;

Points real(double v) { return Points::real(v); }

void expect_departages(const CTournoi& trn, int i_dep, const Values& expected) {
    for (const auto& [ref, want] : expected) {
        const Points got = trn.players.at(ref).departages.at(static_cast<std::size_t>(i_dep));
        EXPECT_EQ(got.value, want.value) << "player " << ref << " tie-break " << i_dep;
        EXPECT_EQ(got.fractional, want.fractional) << "player " << ref << " tie-break " << i_dep;
    }
}

TEST_F(Tiebreaks, AdjustedScoresCountUnplayedRoundsAsHalfPoints) {
    CTournoi trn = load(open_fixture("", "", ""));
    calc_score_ajust(trn);
    // A 1 + 0.5 + 1; B 0 + 0 + forfeit win 0.5; C 0.5 + 0.5 + bye 0.5;
    // D 0.5 + no opponent 0.5 + forfeit loss 0.5; E bye 0.5 + 1 + 0
    const Values expected{{A, real(2.5)}, {B, real(0.5)}, {C, real(1.5)}, {D, real(1.5)}, {E, real(1.5)}};
    for (const auto& [ref, want] : expected) {
        ASSERT_TRUE(trn.players.at(ref).pts_adjust) << ref;
        EXPECT_EQ(trn.players.at(ref).pts_adjust->value, want.value) << ref;
        EXPECT_TRUE(trn.players.at(ref).pts_adjust->fractional) << ref;
    }
    EXPECT_FALSE(trn.players.at(BYE).pts_adjust);

    // only the rounds up to the one asked for
    calc_score_ajust(trn, 1);
    EXPECT_EQ(trn.players.at(E).pts_adjust->value, 0.5);
    EXPECT_EQ(trn.players.at(D).pts_adjust->value, 0.5);
}

struct NamedCase {
    std::string name;
    std::string header;
    Values values;
};

// Every computation reached through the tie-break names, all values worked out by hand.
TEST_F(Tiebreaks, EachNameComputesItsTiebreak) {
    const NamedCase cases[] = {
        // entries: A 0.5+1.5+1.5; B 2.5+1.5+virtual(1-2+1)=0; C 1.5+2.5+bye virtual(2-2+1)=1;
        // D 1.5 + virtual after r2 (1-1+1+0.5)=1.5 + virtual(1-0+1)=2; E virtual(1-2+1+1)=1 +0.5+2.5
        {"Solkoff", "Buch", {{A, real(3.5)}, {B, real(4.0)}, {C, real(5.0)}, {D, real(5.0)}, {E, real(4.0)}}},
        // 5 planned rounds: the lowest entry is dropped
        {"Br\xC3\xA9silien", "Btr1", {{A, real(3.0)}, {B, real(4.0)}, {C, real(4.0)}, {D, real(3.5)}, {E, real(3.5)}}},
        // running totals summed: A 1+1.5+2.5, B 0+0+1, C 0.5+1+2, D 0.5+1+1, E 1+2+2
        {"Cumulatif", "Cuml", {{A, real(5.0)}, {B, real(1.0)}, {C, real(3.5)}, {D, real(2.5)}, {E, real(5.0)}}},
        // rounds worth one point, forfeit win and bye included
        {"Nombre de Victoires",
         "Vict",
         {{A, real(2.0)}, {B, real(1.0)}, {C, real(1.0)}, {D, real(0.0)}, {E, real(2.0)}}},
        // A: 1800, 1600, 1500 held at 1600 -> 1666.67 -> 1667, 2.5/3 -> +280
        // B: 2000, 1500, 1700 (the forfeit counts) -> 1733, 1/3 -> -120
        // C: 1700, 2000 (exactly at the limit), bye left out -> 1850, 1/2 -> 0
        // D: 1600, 1800 -> 1700, 0.5/2 -> -191
        // E: bye left out, 1800, 2000 held at 1900 -> 1850, 1/2 -> 0
        {"Performance",
         "Perf",
         {{A, real(1947.0)}, {B, real(1613.0)}, {C, real(1850.0)}, {D, real(1509.0)}, {E, real(1850.0)}}},
        {"Harkness",
         "Zero",
         {{A, Points::whole(0)},
          {B, Points::whole(0)},
          {C, Points::whole(0)},
          {D, Points::whole(0)},
          {E, Points::whole(0)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTournoi trn = load(open_fixture(c.name, "", ""));
        ConsoleCapture console;
        calc_score_ajust(trn);
        calc_tiebreak(trn, 0);
        EXPECT_EQ(trn.departage_header.at(0), c.header);
        expect_departages(trn, 0, c.values);
        // the bye player keeps its loaded values
        expect_departages(trn, 0, {{BYE, real(0.0)}});
    }
}

TEST_F(Tiebreaks, NamesThatSelectNothingAreReportedAndGiveZero) {
    const struct {
        Value name;
        std::string line;
    } cases[] = {
        {"Harkness", "deparatge non connu: Harkness\n"},
        {"Kashdan", "deparatge non connu: Kashdan\n"},
        {"solkoff", "deparatge non connu: solkoff\n"},  // exact text only
        {"?", "deparatge non connu: ?\n"},
        {nullptr, "deparatge non connu: None\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        CTournoi trn = load(open_fixture("Solkoff", c.name, "Cumulatif"));
        ConsoleCapture console;
        calc_score_ajust(trn);
        calc_tiebreak(trn, 1);
        EXPECT_EQ(console.text(), c.line);
        EXPECT_EQ(trn.departage_header.at(1), "Zero");
        expect_departages(trn, 1, {{A, Points::whole(0)}, {D, Points::whole(0)}});
    }
}

TEST_F(Tiebreaks, EmptyNameComputesNothing) {
    CTournoi trn = load(open_fixture("Solkoff", "", "Cumulatif"));
    ConsoleCapture console;
    calc_score_ajust(trn);
    for (int i = 0; i < 3; ++i) calc_tiebreak(trn, i);
    EXPECT_EQ(console.text(), "");
    EXPECT_EQ(trn.departage_header, (std::vector<std::string>{"Buch", "", "Cuml"}));
    expect_departages(trn, 1, {{A, real(0.0)}, {B, real(0.0)}, {E, real(0.0)}});
    expect_departages(trn, 2, {{A, real(5.0)}});
}

TEST_F(Tiebreaks, AutomaticCutFollowsThePlannedRounds) {
    // the same three rounds played; 9 planned rounds drop the two lowest entries
    CTournoi eight = load(open_fixture("Br\xC3\xA9silien", "", "", 8));
    CTournoi nine = load(open_fixture("Br\xC3\xA9silien", "", "", 9));
    for (CTournoi* trn : {&eight, &nine}) {
        calc_score_ajust(*trn);
        calc_tiebreak(*trn, 0);
    }
    EXPECT_EQ(eight.departage_header.at(0), "Btr1");
    expect_departages(eight, 0, {{A, real(3.0)}, {B, real(4.0)}, {C, real(4.0)}, {D, real(3.5)}, {E, real(3.5)}});
    EXPECT_EQ(nine.departage_header.at(0), "Btr2");
    // only the best entry of three is left
    expect_departages(nine, 0, {{A, real(1.5)}, {B, real(2.5)}, {C, real(2.5)}, {D, real(2.0)}, {E, real(2.5)}});
}

TEST_F(Tiebreaks, BuchholzNeedsAdjustedScoresOfOpponents) {
    CTournoi trn = load(open_fixture("Solkoff", "", ""));
    EXPECT_THROW(calc_tiebreak(trn, 0), TournamentError);
}

// Two rounds of draws: P1 meets 1650 and 1651 (average 1650.5), P2 meets 1651 and 1652
// (average 1651.5).
pf::Tournament draws_fixture() {
    pf::Tournament t = pf::tournament("Draws", 4);
    t.set_info("Dep1", "Performance").set_info("Dep2", "").set_info("Dep3", "");
    const int p1 = t.add("P", "Un", 1650).ref;
    const int p2 = t.add("P", "Deux", 1650).ref;
    const int q = t.add("Q", "", 1650).ref;
    const int r = t.add("R", "", 1651).ref;
    const int s = t.add("S", "", 1652).ref;
    t.pair(1, p1, q, Result::Draw).pair(1, p2, r, Result::Draw);
    t.pair(2, p1, r, Result::Draw).pair(2, p2, s, Result::Draw);
    return t;
}

TEST_F(Tiebreaks, PerformanceRoundsTheAverageHalfToEven) {
    CTournoi trn = load(draws_fixture());
    calc_tiebreak(trn, 0);
    // 1650.5 -> 1650.0 and 1651.5 -> 1652.0; 50 % adds nothing. Q met only P1.
    expect_departages(trn, 0, {{1, real(1650.0)}, {2, real(1652.0)}, {3, real(1650.0)}, {4, real(1650.0)}});
}

TEST_F(Tiebreaks, CutAsLargeAsThePlayedRoundsGivesZero) {
    CTournoi trn = load(draws_fixture());
    calc_score_ajust(trn);
    calc_tiebreak_buchholtz_trunc(trn, 1, 2);
    EXPECT_EQ(trn.departage_header.at(1), "Btr2");
    expect_departages(trn, 1, {{1, real(0.0)}, {2, real(0.0)}, {5, real(0.0)}});
    calc_tiebreak_buchholtz_trunc(trn, 1, 1);
    // P1's entries: Q 1.0 (draw + no opponent in round 2) and R 1.0; one is kept
    expect_departages(trn, 1, {{1, real(1.0)}});
}

TEST_F(Tiebreaks, NothingPlayedGivesZeroEverywhere) {
    pf::Tournament t = pf::tournament("Unpaired", 5);
    t.add("A", "a", 1500);
    t.add("B", "b", 1600);
    t.add_bye();
    CTournoi trn = load(t);
    ASSERT_EQ(trn.get_last_ronde(), 0);
    calc_score_ajust(trn);
    EXPECT_EQ(trn.players.at(1).pts_adjust->value, 0.0);
    EXPECT_TRUE(trn.players.at(1).pts_adjust->fractional);
    const struct {
        std::string name;
        Points value;
    } cases[] = {
        {"Solkoff", real(0.0)},
        {"Br\xC3\xA9silien", real(0.0)},
        {"Cumulatif", real(0.0)},
        {"Nombre de Victoires", real(0.0)},
        {"Performance", Points::whole(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trn.departage_name.at(0) = c.name;
        calc_tiebreak(trn, 0);
        expect_departages(trn, 0, {{1, c.value}, {2, c.value}});
    }
}

TEST(RatingDifference, FollowsTheScoreWithClampedEnds) {
    const struct {
        double pts;
        long long adv;
        long long expected;
    } cases[] = {
        {3, 4, 191}, {1, 2, 0},      {1, 4, -191}, {2.5, 3, 280},  {1, 3, -120}, {99, 100, 700},
        {4, 4, 700}, {1, 100, -700}, {0, 5, -700}, {98, 100, 676},  // just below the upper limit: the formula, not the
                                                                    // clamp
    };
    for (const auto& c : cases) {
        EXPECT_EQ(calc_pref_dp(c.pts, c.adv), c.expected) << c.pts << "/" << c.adv;
    }
    EXPECT_THROW(calc_pref_dp(1, 0), TournamentError);
}

TEST(LimitedRating, HeldWithinTheLimit) {
    const struct {
        long long mine, adv, limit, expected;
    } cases[] = {
        {1800, 2400, 400, 2200}, {1800, 1300, 400, 1400}, {1800, 2200, 400, 2200},
        {1800, 1900, 400, 1900}, {1800, 2400, 0, 2400},   {0, 1500, 400, 400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_ajusted_elo(c.mine, c.adv, c.limit), c.expected) << c.mine << " vs " << c.adv;
    }
}

}  // namespace
}  // namespace mv
