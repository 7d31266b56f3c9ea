// The standings crosstable: ranking, header and cells.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "eventdb/eventfile.h"
#include "foundation/console.h"
#include "foundation/settings.h"
#include "pairingfile_test.h"
#include "support/tempdir.h"
#include "support/tiebreakopen.h"
#include "tools/pairingfixture/pairingfixture.h"
#include "tournament/tiebreaks.h"

namespace mv {
namespace {

namespace pf = mv::pairingfixture;
using pf::Result;

// Turns small pairing files into ranked crosstables and checks the result as JSON and as console
// text. Most tests build a fixture tournament, load it and compare the header and rows of
// add2json_ga, which needs no preparation after the load. Another sets totals and tie-breaks by
// hand to test compare_classement alone. The printed table does need steps in order: adjusted
// scores, then each tie-break, then print_resultat_calc. Its text is caught through the console
// sink set by set_console_out, which a test resets with an empty one before it ends.
class Crosstable : public PairingFileTest {};

using mvtest::tiebreakopen::open_fixture, mvtest::tiebreakopen::A, mvtest::tiebreakopen::B, mvtest::tiebreakopen::C,
    mvtest::tiebreakopen::D, mvtest::tiebreakopen::E;

TEST_F(Crosstable, RanksByPointsThenTiebreaksAndShowsEachCell) {
    // The second tie-break name is empty, so the header goes straight from "Buch" to "Cuml" and
    // each row has one column fewer.
    CTournoi trn = load(open_fixture("Solkoff", "", "Cumulatif"));
    const Value ga = add2json_ga(trn);
    EXPECT_EQ(ga["header"], Value::parse(R"(["Pl", "NOM prenom", "Elo", "Rd1", "Rd2", "Rd3", "Pts", "Buch", "Cuml"])"));
    // C and E both have 2.0: Buchholz 5.0 before 4.0; B and D both 1.0: D (5.0) before B (4.0).
    const Value expected = Value::parse(R"([
        [1, "ALPHA Anne",   2000, "    +5B", "    =2B", "    +3N", "    2.5", "   3.5", "   5.0"],
        [2, "CHARLIE Cyd",  1600, "    =4B", "    =1N", "    EXE", "    2.0", "   5.0", "   3.5"],
        [3, "ECHO Eve",     1500, "    EXE", "    +5N", "    -1B", "    2.0", "   4.0", "   5.0"],
        [4, "DELTA Dan",    1700, "    =2N", "       ", "    !5N", "    1.0", "   5.0", "   2.5"],
        [5, "BRAVO Bob",    1800, "    -1N", "    -3B", "    >4B", "    1.0", "   4.0", "   1.0"]
    ])");
    // A cell holds the result mark, the opponent's rank in this table and the row player's own
    // colour. BRAVO's "-1N" is a loss with Black to rank 1, and ALPHA's "+5B" is the same game
    // from White. ">" and "!" mark the forfeit win and loss, EXE the bye, and blanks a round
    // without opponent.
    EXPECT_EQ(ga["data"], expected);
    // keys in this order, ranks and ratings whole numbers
    EXPECT_EQ(ga.begin().key(), "header");
    EXPECT_TRUE(ga["data"][0][0].is_number_integer());
    EXPECT_TRUE(ga["data"][0][2].is_number_integer());

    // built again from the same tournament: the same table
    EXPECT_EQ(add2json_ga(trn), ga);
}

TEST_F(Crosstable, ComparesPointsThenEachTiebreak) {
    CTournoi trn = load(open_fixture("", "", ""));
    // A reference, so the edits below reach the players that compare_classement reads.
    PlayerMap& p = trn.players;
    p.at(A).reel_total = Points::real(2.0);
    p.at(B).reel_total = Points::real(2.0);
    // The points were just made equal and no tie-break was computed, so nothing separates the two.
    EXPECT_EQ(compare_classement(A, B, p), 0);
    const struct {
        std::size_t index;
        Points a, b;
        int expected;
    } cases[] = {
        {0, Points::real(3.0), Points::real(2.5), 1},
        {1, Points::real(1.0), Points::real(1.5), -1},
        {2, Points::whole(0), Points::real(0.0), 0},  // same value, other kind: equal
        {2, Points::whole(2), Points::real(1.5), 1},
    };
    for (const auto& c : cases) {
        // Resets the three tie-breaks before setting one, so that c.index alone decides. Left in
        // place, the 3.0 against 2.5 of the first case would still win the second, which expects
        // -1.
        p.at(A).departages = {Points::real(0.0), Points::real(0.0), Points::real(0.0)};
        p.at(B).departages = p.at(A).departages;
        p.at(A).departages[c.index] = c.a;
        p.at(B).departages[c.index] = c.b;
        EXPECT_EQ(compare_classement(A, B, p), c.expected) << c.index;
        // Swapping the players must flip the sign; a ranking sort built on a comparison without
        // this symmetry would be unreliable.
        EXPECT_EQ(compare_classement(B, A, p), -c.expected) << c.index;
    }
    // points decide before any tie-break
    p.at(A).reel_total = Points::real(1.5);
    p.at(A).departages[0] = Points::real(99.0);
    EXPECT_EQ(compare_classement(A, B, p), -1);
}

TEST_F(Crosstable, UnknownNameGivesZeroColumn) {
    CTournoi trn = load(open_fixture("Harkness", "", ""));
    // Discards the console report about the unknown tie-break name while the table is built.
    set_console_out([](std::string_view) {});
    const Value ga = add2json_ga(trn);
    set_console_out({});
    // Only the first tie-break has a name, so its column is the last one. Its cells show the whole
    // 0 without decimals, unlike a computed 0.0.
    EXPECT_EQ(ga["header"].back(), "Zero");
    for (const Value& row : ga["data"]) EXPECT_EQ(row.back(), "     0");
}

TEST_F(Crosstable, NoRoundPlayedShowsPointsAndTiebreaksOnly) {
    pf::Tournament t = pf::tournament("Unpaired", 7);
    // Two names and one empty: with no round columns either, points sit at index 3 and the
    // tie-breaks at 4 and 5.
    t.set_info("Dep1", "Solkoff").set_info("Dep2", "Performance").set_info("Dep3", "");
    t.add("ZED", "Zoe", 1500);
    t.add("AMI", "Al", 1600);
    CTournoi trn = load(t);
    const Value ga = add2json_ga(trn);
    EXPECT_EQ(ga["header"], Value::parse(R"(["Pl", "NOM prenom", "Elo", "Pts", "Buch", "Perf"])"));
    ASSERT_EQ(ga["data"].size(), 2u);
    // Both players tie on everything compared, so the test collects the ranks in a set and does
    // not pin who comes first. With two rows, the set {1, 2} also proves that no rank is given
    // twice.
    std::set<int> ranks;
    for (const Value& row : ga["data"]) {
        ranks.insert(row[0].get<int>());
        // points 0.0, Buchholz 0.0, performance without games the whole 0
        EXPECT_EQ(row[3], "    0.0");
        EXPECT_EQ(row[4], "   0.0");
        EXPECT_EQ(row[5], "     0");
    }
    // equal players still get distinct consecutive ranks
    EXPECT_EQ(ranks, (std::set<int>{1, 2}));
}

TEST_F(Crosstable, ByeAboveAPlayerLeavesAGapInTheRanks) {
    pf::Tournament t = pf::tournament("Gap", 3);
    t.set_info("Dep1", "").set_info("Dep2", "").set_info("Dep3", "");
    const int p1 = t.add("UN", "a", 1500).ref;
    const int p2 = t.add("DEUX", "b", 1500).ref;
    const int p3 = t.add("TROIS", "c", 1500).ref;
    const int bye = t.add_bye().ref;
    t.pair(1, p1, p2, Result::WhiteWins).bye(1, p3, 7);
    // TROIS gets the bye twice with result 7, worth half a point each time, hence 1.0 in the table
    // below. UN has 1 + 0.5 = 1.5 and DEUX 0.5.
    t.pair(2, p2, p1, Result::Draw).bye(2, p3, 7);
    // the bye row itself holds two won rounds: 2.0 points, above everyone
    t.set_round(bye, 1, p3, "F", 3).set_round(bye, 2, p3, "F", 3);
    CTournoi trn = load(t);
    const Value ga = add2json_ga(trn);
    const Value expected = Value::parse(R"([
        [2, "UN a",    1500, "    +4B", "    =4N", "    1.5"],
        [3, "TROIS c", 1500, "    EXE", "    EXE", "    1.0"],
        [4, "DEUX b",  1500, "    -2N", "    =2B", "    0.5"]
    ])");
    // The bye takes rank 1 but gets no row, so the listed ranks start at 2. The cells use the same
    // numbering: UN's opponent DEUX appears as 4.
    EXPECT_EQ(ga["data"], expected);
}

TEST_F(Crosstable, PendingResultAndNoByePlayer) {
    pf::Tournament t = pf::tournament("Pending", 3);
    t.set_info("Dep1", "").set_info("Dep2", "").set_info("Dep3", "");
    t.add("UN", "a", 1500);
    t.add("DEUX", "b", 1400);
    // The pending game shows as "." with the opponent and colour, and adds no points: UN stays at
    // 1.0 from round 1.
    t.pair(1, 1, 2, Result::WhiteWins).pair(2, 2, 1, Result::Pending);
    CTournoi trn = load(t);
    const Value ga = add2json_ga(trn);
    EXPECT_EQ(ga["data"], Value::parse(R"([
        [1, "UN a",   1500, "    +2B", "    .2N", "    1.0"],
        [2, "DEUX b", 1400, "    -1N", "    .1B", "    0.0"]
    ])"));
}

// 101 players, one round: player 2k-1 beats player 2k, the last one has no opponent.
// Performances make every rank predictable: winners 1..50, losers 51..100, then 101.
TEST_F(Crosstable, RanksAboveNinetyNineFillTheCell) {
    pf::Tournament t = pf::tournament("Big", 5);
    t.set_info("Dep1", "Performance").set_info("Dep2", "").set_info("Dep3", "");
    // Ratings fall by one per player, so the opponent met on board k is rated two points less than
    // on board k-1. That makes performances, and with them the ranks inside each half, follow the
    // board order.
    for (int i = 1; i <= 101; ++i) t.add("J" + std::to_string(i), "x", 2000 - i);
    for (int k = 1; k <= 50; ++k) t.pair(1, 2 * k - 1, 2 * k, Result::WhiteWins);
    CTournoi trn = load(t);
    const Value data = add2json_ga(trn)["data"];
    ASSERT_EQ(data.size(), 101u);
    // Rows come in rank order, so they are looked up by name to check the rank of a given player.
    std::map<std::string, Value> by_name;
    for (const Value& row : data) by_name[row[1].get<std::string>()] = row;
    for (int k = 1; k <= 50; ++k) {
        const Value& winner = by_name.at("J" + std::to_string(2 * k - 1) + " x");
        const Value& loser = by_name.at("J" + std::to_string(2 * k) + " x");
        EXPECT_EQ(winner[0], k);
        EXPECT_EQ(loser[0], 50 + k);
    }
    // J99 is on board 50 and beat J100, ranked 50 + 50 = 100. Three digits use up padding, and the
    // cell keeps its width of seven characters.
    EXPECT_EQ(by_name.at("J99 x")[3], "  +100B");
    EXPECT_EQ(by_name.at("J97 x")[3], "   +99B");
    EXPECT_EQ(by_name.at("J100 x")[3], "   -50N");
    EXPECT_EQ(by_name.at("J101 x")[0], 101);
    EXPECT_EQ(by_name.at("J101 x")[3], "       ");
    EXPECT_EQ(by_name.at("J101 x")[5], "     0");  // no game: the whole 0
}

TEST_F(Crosstable, ConsoleTableNeedsAdjustedScores) {
    CTournoi trn = load(open_fixture("Solkoff", "", "Cumulatif"));
    set_console_out([](std::string_view) {});
    // The scores were loaded but calc_score_ajust has not run, so there is no adjusted score to
    // print.
    EXPECT_THROW(print_resultat_calc(trn), TournamentError);
    set_console_out({});

    calc_score_ajust(trn);
    // Index 1 has an empty name, for which nothing is computed.
    for (int i = 0; i < 3; ++i) calc_tiebreak(trn, i);
    std::string text;
    set_console_out([&](std::string_view s) { text += s; });
    print_resultat_calc(trn);
    set_console_out({});
    // The two 2.5 are the points and the adjusted score, equal for ALPHA; Buchholz and the
    // cumulative total follow.
    const std::string first_row = "   1 ALPHA Anne                        +5B    =2B    +3N   2.5  2.5   3.5   5.0\n";
    EXPECT_NE(text.find(first_row), std::string::npos) << text;
    // The bye player is part of the tournament but must not get a printed row.
    EXPECT_EQ(text.find("EXEMPT"), std::string::npos);
}

TEST_F(Crosstable, DeveloperEntryRunsTheWholeComputation) {
    open_fixture("Solkoff", "", "Cumulatif").write(dir_ / "open.zedu");
    // The entry's first field is the name looked up below, the second the pairing file just
    // written beside the event file.
    const auto event = dir_.write("event.yaml", "tournois:\n  - Open;open.zedu;1;X;1\n");
    std::string text;
    set_console_out([&](std::string_view s) { text += s; });
    load_event_info(event.string(), true);
    test_calc_score_ajust("Open");
    EXPECT_THROW(test_calc_score_ajust("Nope"), TournamentError);
    // Ends the capture before the ASSERTs: a failed one returns at once, and the sink would then
    // outlive the text it refers to.
    set_console_out({});
    const auto at = [&](const std::string& piece) { return text.find(piece); };
    ASSERT_NE(at("------------------A\n------------------2\n"), std::string::npos) << text;
    ASSERT_NE(at("------------------3\n"), std::string::npos) << text;
    // The last marker must come before the table, which is printed once the computation is done.
    EXPECT_LT(at("------------------3\n"), at("   1 ALPHA Anne"));
    EXPECT_NE(at("  2.5  2.5   3.5   5.0\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace mv
