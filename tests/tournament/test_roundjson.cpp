// The two JSON forms of a round, on small pairing files.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "eventdb/dbtools.h"
#include "foundation/console.h"
#include "foundation/jsonwriter.h"
#include "foundation/settings.h"
#include "pairingfile_test.h"
#include "support/console.h"
#include "support/tempdir.h"
#include "tools/pairingfixture/pairingfixture.h"
#include "tournament/tournament.h"

namespace {

using mv::CTournoi;
using mv::Value;
namespace pf = mv::pairingfixture;
using pf::Result;

using mvtest::ConsoleCapture;

// Checks what a round looks like as JSON: the display form of generate_json_rond, the export form
// of generate_json_rond_p12, and the text that round_feed_text writes for the feed. Builder
// functions describe small tournaments, which the tests write to disk and open as CTournoi, then
// compare with golden files, single fields or the other writer's output. Both generators also
// store entries in the tournament's header, so the tests that check the header depend on which
// calls came before and use a new or copied tournament where that matters.
std::string golden(const std::string& name) {
    return mvtest::read_file(std::filesystem::path(MIRVANE_GOLDEN_DIR) / name);
}

// Indented, keys in document order, 0 and 0.0 told apart.
std::string text_of(const Value& doc) { return doc.dump(2) + "\n"; }

// Lists keys in document order, so that a test can pin where an entry stands and not merely that
// it exists.
std::vector<std::string> keys_of(const Value& map) {
    std::vector<std::string> keys;
    for (const auto& item : map.items()) keys.push_back(item.key());
    return keys;
}

// Keeps the console quiet for the whole test and closes the databases afterwards.
class RoundJson : public PairingFileTest {
protected:
    void TearDown() override {
        ConsoleCapture quiet;
        // Connections stay open per path, so they are closed here, before the fixture's
        // destruction removes the temporary folder holding their files.
        mv::close_zached_db();
    }

    ConsoleCapture quiet_;  // the loads' warnings are not under test here
};

// Round 2 of three paired and half entered: a fixed board, an accented name, an empty
// first name, an unrated player without rating kind, and the bye on Black with a result.
pf::Tournament open_b() {
    pf::Tournament t = pf::tournament("Open B", 3);
    // The fixed board number 5 shows up as NUM in the export of round 1, where this player is on
    // the first board.
    t.add("DUPONT", "Jean", 2100).fixe = 5;  // 1
    t.add("MARTIN", "Élise", 1950);          // 2
    t.add("LÉGER", "", 1800);                // 3
    t.add("O'NEIL", "Sean", 0).fide = "";    // 4
    t.add("ZÉRO", "Zoé", 1600);              // 5
    t.pair(1, 1, 3, Result::WhiteWins).pair(1, 2, 4, Result::Draw);
    t.bye(1, 5, 3);  // the bye row gets Ref 6
    // Players 1 and 5 are paired without a result, which leaves the round half entered.
    t.pair(2, 1, 5).pair(2, 4, 2, Result::BlackWins);
    // "B" is player 3's own colour, so the bye has Black.
    t.set_round(3, 2, 6, "B", 3);
    return t;
}

TEST_F(RoundJson, DisplayFormOfARound) {
    CTournoi trn(write(open_b()));
    const Value doc = mv::generate_json_rond(trn, 2);
    // Comparing the whole text also pins the key order and whether a number is whole or has
    // decimals.
    EXPECT_EQ(text_of(doc), golden("round_json_open_b_r2.json"));
    // written into the tournament's own header
    EXPECT_EQ(trn.info.at("last_pairing_ronde"), 2);
}

TEST_F(RoundJson, ExportFormWithAndWithoutReferences) {
    CTournoi with_ref(write(open_b()));
    // Round 0 asks for the last paired round, here 2 of the 3 planned, as the golden file's name
    // says.
    EXPECT_EQ(text_of(mv::generate_json_rond_p12(with_ref, "open-b", 0, Value::array(), true)),
              golden("round_json_p12_open_b_r2_ref.json"));
    // The two entries written by the export are appended after those read from the file.
    EXPECT_EQ(keys_of(with_ref.info), (std::vector<std::string>{"NbrRondes", "RondeActive", "Nom", "Homologation",
                                                                "last_pairing_ronde", "cur_ronde"}));

    // A second object on the same file starts with a header free of the entries the first call
    // added.
    CTournoi plain(with_ref.fname);
    EXPECT_EQ(text_of(mv::generate_json_rond_p12(plain, "open-b", 2)), golden("round_json_p12_open_b_r2.json"));
    // Without references the export does not store the round asked for in the header.
    EXPECT_FALSE(plain.info.contains("cur_ronde"));
}

TEST_F(RoundJson, LaterCallsReplaceTheHeaderEntriesInPlace) {
    CTournoi trn(write(open_b()));
    // The same tournament goes through all the calls of this test, so each one finds the entries
    // left by the one before.
    mv::generate_json_rond_p12(trn, 7, 1, Value::array(), true);
    EXPECT_EQ(trn.info.at("cur_ronde"), 1);
    const Value current = mv::generate_json_rond_p12(trn, 7, 0, Value::array(), true);
    EXPECT_EQ(current["info"]["cur_ronde"], 2);
    // The tournament id keeps its kind: the number 7 stays a number.
    EXPECT_EQ(current["data"][0]["TrnId"], 7);
    EXPECT_EQ(current["data"][0]["Ronde"], 2);
    mv::generate_json_rond(trn, 1);
    EXPECT_EQ(keys_of(trn.info), (std::vector<std::string>{"NbrRondes", "RondeActive", "Nom", "Homologation",
                                                           "last_pairing_ronde", "cur_ronde"}));
    EXPECT_EQ(trn.info.at("last_pairing_ronde"), 2);  // the last round, whatever round was asked
}

TEST_F(RoundJson, RoundOneScoresAndFirstRoundBoards) {
    CTournoi trn(write(open_b()));
    const Value doc = mv::generate_json_rond_p12(trn, "B", 1);
    // Two games make two rows. Player 5's bye, entered without a colour, gets none;
    // hundred_and_one gives its bye player "B" and does get a row.
    ASSERT_EQ(doc["data"].size(), 2u);
    // everyone starts from the whole 0: "Pts" is the text 0
    for (const auto& row : doc["data"]) {
        EXPECT_EQ(row["p1"]["Pts"], "0");
        EXPECT_EQ(row["p2"]["Pts"], "0");
    }
    EXPECT_EQ(doc["data"][0]["RES"], "1-0");
    EXPECT_EQ(doc["data"][0]["NUM"], 5);
    EXPECT_EQ(doc["data"][1]["RES"], "X-X");
    // The fixed number 5 on the first board does not shift the second, which keeps its position as
    // its number.
    EXPECT_EQ(doc["data"][1]["NUM"], 2);
}

TEST_F(RoundJson, NothingPairedGivesNoRows) {
    pf::Tournament t = pf::tournament("Fresh", 5);
    t.add("A", "a", 1500);
    t.add("B", "b", 1400);
    CTournoi trn(write(t));
    // With nothing paired there is no last round, so round 0 stays 0 and the result is an empty
    // list, not an error.
    const Value doc = mv::generate_json_rond_p12(trn, "F", 0, Value::array(), true);
    EXPECT_EQ(doc["data"], Value::array());
    EXPECT_EQ(doc["info"]["last_pairing_ronde"], 0);
    EXPECT_EQ(doc["info"]["cur_ronde"], 0);
    // Round 1 is among the 5 planned, so asking for it is valid though empty; round 6 is past the
    // end and throws.
    EXPECT_EQ(mv::generate_json_rond(trn, 1)["data"], Value::array());
    EXPECT_THROW(mv::generate_json_rond(trn, 6), mv::TournamentError);
    // Opening a missing file does not fail yet; the error comes when the round is generated. The
    // exception's type is left open.
    CTournoi missing((dir_ / "missing.zedu").string());
    EXPECT_ANY_THROW(mv::generate_json_rond(missing, 0));
}

// SAD over 6 rounds: records 0 to 3 carry fictitious points.
pf::Tournament accelerated() {
    pf::Tournament t = pf::tournament("Acc", 6);
    // The two bases split the field: 2100 is above 2000 and gets 2 points, 1800 lies between them
    // and gets 1, and 1200 is below 1700 and gets 0.
    t.set_info("Pairing", "SAD").set_info("EloBase1", 2000).set_info("EloBase2", 1700);
    t.add("TOP", "a", 2100);  // 1: 2 points
    t.add("MID", "b", 1800);  // 2: 1, 1.5 from 1.5 real points
    t.add("LOW", "c", 1200);  // 3: 0 below 1.5, 0.5 from 1.5
    t.add("FOE", "d", 1100);  // 4
    t.pair(1, 2, 4, Result::WhiteWins).pair(2, 2, 4, Result::Draw);
    // LOW enters rounds 2, 3 and 4 with 0.5, 1.5 and 2.5 real points, while TOP stays at 0.5 after
    // the draw.
    t.pair(1, 3, 1, Result::Draw).pair(2, 1, 3, Result::BlackWins).pair(3, 3, 1, Result::WhiteWins);
    // Without a result this game adds nothing: MID goes into round 4 still on 1.5, FOE on 0.5.
    t.pair(3, 2, 4);
    t.pair(4, 1, 2).pair(4, 3, 4);
    return t;
}

TEST_F(RoundJson, AcceleratedPointsFollowThePlus) {
    CTournoi trn(write(accelerated()));

    struct Case {
        int round;
        int ref;
        const char* pts;
    };
    // Pts is the score before the round asked for, real points first. MID has 1 + 0.5 = 1.5 going
    // into round 3, which lifts the fictitious part from 1 to 1.5.
    for (const Case& c : std::vector<Case>{{1, 1, "0+2"},
                                           {1, 2, "0+1"},
                                           {1, 3, "0"},  // whole 0 fictitious points: no plus
                                           {2, 1, "0.5+2"},
                                           {2, 3, "0.5"},
                                           {3, 2, "1.5+1.5"},
                                           {3, 3, "1.5+0.5"},
                                           {4, 3, "2.5+0.5"},
                                           {4, 1, "0.5+2"}}) {
        const Value doc = mv::generate_json_rond_p12(trn, 1, c.round, Value::array(), true);
        // Without this flag a player absent from the round would pass, since no comparison would
        // run.
        bool found = false;
        for (const auto& row : doc["data"]) {
            // The player can be on either side: MID has White in round 1 and Black in round 4.
            for (const char* side : {"p1", "p2"}) {
                if (row[side]["Ref"] == c.ref) {
                    found = true;
                    EXPECT_EQ(row[side]["Pts"], c.pts) << "round " << c.round << " ref " << c.ref;
                }
            }
        }
        EXPECT_TRUE(found) << "round " << c.round << " ref " << c.ref;
    }
    // the display form keeps the numbers and their kinds
    // round 4: board 1-2 (3.0 and 2.5) leads board 3-4 (3.0 and 0.5) on the sum
    const Value r4 = mv::generate_json_rond(trn, 4);
    EXPECT_EQ(r4["data"][0]["B"], 1);
    const Value& board = r4["data"][1];
    EXPECT_EQ(board["B"], 3);
    // Comparing dumped text tells 3.0 from a whole 3, which a comparison of values would not. The
    // total below is 2.5 + 0.5.
    EXPECT_EQ(board["B_reel_total"].dump(), "2.5");
    EXPECT_EQ(board["B_fictif_total"].dump(), "0.5");
    EXPECT_EQ(board["B_point_cumul"].dump(), "3.0");
}

pf::Tournament bye_on_white() {
    pf::Tournament t = pf::tournament("ByeW", 1);
    t.add_bye();                   // Ref 1: the bye row is the lower Ref
    t.add("SOLO", "Sam", 1500);    // 2
    t.add("A", "a", 1600);         // 3
    t.add("B", "b", 1400);         // 4
    // Each record holds its own view of the game, so the board is entered twice with opponents and
    // colours mirrored.
    t.set_round(1, 1, 2, "B", 0);  // the board is taken from the bye row: bye on White
    t.set_round(2, 1, 1, "N", 3);
    t.pair(1, 3, 4, Result::Draw);
    return t;
}

TEST_F(RoundJson, ByeOnWhiteReadsLikeAByeOnBlack) {
    CTournoi trn(write(bye_on_white()));

    const Value doc = mv::generate_json_rond(trn, 1);
    ASSERT_EQ(doc["data"].size(), 2u);
    // The bye board comes after the real game although its row has the lowest Ref.
    const Value& bye_board = doc["data"][1];
    EXPECT_EQ(bye_board["B"], 1);
    EXPECT_EQ(bye_board["RES"], "-1");
    // The bye's side has no B_fictif_total, while the player's side keeps its N_fictif_total.
    EXPECT_EQ(keys_of(bye_board),
              (std::vector<std::string>{"Ord", "B", "N", "RES", "NUM", "B_nom_all", "B_reel_total", "B_point_cumul",
                                        "B_elo", "B_type_elo", "N_nom_all", "N_reel_total", "N_point_cumul",
                                        "N_fictif_total", "N_elo", "N_type_elo"}));
    EXPECT_EQ(bye_board["B_nom_all"], "EXEMPT");
    EXPECT_EQ(bye_board["B_elo"], "");

    const Value p12 = mv::generate_json_rond_p12(trn, "W", 1);
    const Value& row = p12["data"][1];
    // The bye's Pts is the number 0 and its rating an empty text; a player's Pts is text, and the
    // rating carries its kind. No Ref appears, as references were not asked for.
    EXPECT_EQ(row["p1"].dump(), R"({"name":"EXEMPT","Pts":0,"Rating":""})");
    EXPECT_EQ(row["p2"].dump(), R"({"name":"SOLO Sam","Pts":"0","Rating":"1500F"})");
}

pf::Tournament hundred_and_one() {
    pf::Tournament t = pf::tournament("Big", 9);
    for (int i = 1; i <= 101; ++i) t.add("PLAYER" + std::to_string(i), "", 2600 - i);
    // The upper half has White against the lower, 1 against 51 up to 50 against 100. Odd boards
    // are won and even ones drawn, so RES tells neighbouring rows apart.
    for (int i = 1; i <= 50; ++i) t.pair(1, i, i + 50, i % 2 ? Result::WhiteWins : Result::Draw);
    t.bye(1, 101, 3, "B");  // a bye on Black, Ref 102
    return t;
}

TEST_F(RoundJson, HundredAndOnePlayersNumberEveryBoard) {
    CTournoi trn(write(hundred_and_one()));
    const Value doc = mv::generate_json_rond_p12(trn, "big", 1, Value::array(), true);
    ASSERT_EQ(doc["data"].size(), 51u);
    for (int k = 1; k <= 50; ++k) {
        const Value& row = doc["data"][static_cast<std::size_t>(k - 1)];
        EXPECT_EQ(row["Ord"], k);
        EXPECT_EQ(row["NUM"], k);
        EXPECT_EQ(row["Ref1"], k);  // same points: the higher-rated leader first
        EXPECT_EQ(row["RES"], k % 2 ? "1-0" : "X-X");
    }
    // The bye board closes the list at index 50. Its player is the last one added, rated 2600 -
    // 101 = 2499.
    const Value& last = doc["data"][50];
    EXPECT_EQ(last["NUM"], 51);
    EXPECT_EQ(last["RES"], "1-F");
    EXPECT_EQ(last["p1"]["Rating"], "2499F");
    EXPECT_EQ(last["p2"].dump(), R"({"Ref":102,"name":"EXEMPT","Pts":0,"Rating":""})");
}

// A player with Ref 0 and no bye row: the round JSON takes that side for the bye's.
pf::Tournament ref_zero() {
    pf::Tournament t = pf::tournament("Zero", 2);
    t.add("NUL", "n", 1500).ref = 0;
    t.add("UN", "u", 1400);
    // Each names the other as opponent, so the 0 in UN's record points to a real player.
    t.set_round(0, 1, 1, "B", 3).set_round(1, 1, 0, "N", 1);
    t.add("DEUX", "d", 1300);
    t.add("TROIS", "t", 1200);
    t.pair(1, 2, 3, Result::Draw).pair(2, 3, 2);
    return t;
}

// The feed's own writer gives, on a tournament it only reads, the text json_dumps makes of
// the export form with references and "TrnID" added, for every round asked (0 the last one,
// those the tournament does not have failing in both), and leaves the tournament's header
// as it was.
TEST_F(RoundJson, TheFeedsTextIsTheExportFormWithReferences) {
    struct Case {
        const char* what;
        pf::Tournament (*make)();
    };
    const Case cases[] = {
        {"a fixed board, names, the bye on Black", open_b},
        {"accelerated points", accelerated},
        {"the bye on White", bye_on_white},
        {"a hundred and one players", hundred_and_one},
        {"a player with Ref 0 and no bye", ref_zero},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The quote and the accented letter make both writers escape the id, and the counter also
        // gives each case its own file name, needed because connections stay open per path.
        const std::string id = "T\"\u00e9" + std::to_string(++n);
        CTournoi loaded(write(c.make(), "feed" + std::to_string(n)));
        loaded.load_tournoi();
        const Value header = loaded.info;
        const int rounds = loaded.info.at("NbrRondes").get<int>();
        // Starts below 0 and ends one past the planned rounds, so the range holds both invalid
        // ends as well as 0 for the last round.
        for (int r = -1; r <= rounds + 1; ++r) {
            SCOPED_TRACE("round " + std::to_string(r));
            // The export form writes into its tournament's header, so it works on a copy;
            // otherwise the final header check would see its entries.
            CTournoi copy = loaded;
            // Stays empty when the export form throws, and the feed's writer is then required to
            // throw for the same round.
            std::optional<Value> doc;
            try {
                doc = mv::generate_json_rond_p12(copy, Value(id), r, Value::array(), true);
                (*doc)["info"]["TrnID"] = id;
            } catch (const std::exception&) {
            }
            if (!doc) {
                EXPECT_ANY_THROW(mv::round_feed_text(loaded, id, r));
                continue;
            }
            const mv::FeedText text = mv::round_feed_text(loaded, id, r);
            EXPECT_EQ(text.info, mv::json_dumps((*doc)["info"]));
            EXPECT_EQ(text.data, mv::json_dumps((*doc)["data"]));
            // Each row's text ends where its row does.
            ASSERT_EQ(text.row_ends.size(), (*doc)["data"].size());
            // Starts past the opening bracket. Each end is the offset just after its row, and
            // adding 2 skips the comma and space. For "[{}, {}]" the ends are 3 and 7, and the
            // rows start at 1 and 5.
            std::size_t from = 1;
            for (std::size_t i = 0; i < text.row_ends.size(); ++i) {
                EXPECT_EQ(text.data.substr(from, text.row_ends[i] - from), mv::json_dumps((*doc)["data"][i]));
                from = text.row_ends[i] + 2;
            }
        }
        EXPECT_EQ(loaded.info, header);
    }
}

TEST(Float2Str, WholePartUnderATenthElseShortestText) {
    struct Case {
        Value in;
        const char* out;
    };
    // 2.05 loses its fraction, being less than a tenth above 2, while 1.1 keeps it: as a double it
    // lies slightly more than 0.1 above 1. 3.0 and 0.0 print like whole numbers.
    for (const Case& c : std::vector<Case>{{Value(3.0), "3"},
                                           {Value(2.5), "2.5"},
                                           {Value(2.05), "2"},
                                           {Value(0), "0"},
                                           {Value(0.0), "0"},
                                           {Value(4), "4"},
                                           {Value(10.75), "10.75"},
                                           {Value(1.1), "1.1"},
                                           {Value(-0.5), "-0.5"}}) {
        EXPECT_EQ(mv::float2str(c.in), c.out) << c.in.dump();
    }
    // Text is refused, even when empty, and not read as zero.
    EXPECT_THROW(mv::float2str(Value("")), mv::TournamentError);
}

}  // namespace
