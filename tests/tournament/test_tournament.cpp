// Tournament records, converters, the loader, the pairing table and the two orders.
#include "tournament/tournament.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "eventdb/dbtools.h"
#include "foundation/console.h"
#include "foundation/jsonwriter.h"
#include "foundation/settings.h"
#include "pairingfile_test.h"
#include "support/console.h"
#include "support/foreignlock.h"
#include "support/tempdir.h"
#include "tools/pairingfixture/pairingfixture.h"

namespace {

using mv::CTournoi;
using mv::Points;
using mv::Value;
namespace pf = mv::pairingfixture;
using pf::Result;

using mvtest::ConsoleCapture;

// The kind matters: Value compares 0 and 0.0 as equal, their texts differ.
std::string kind_text(Points p) { return p.to_value().dump(); }

// Pairing files in a temporary folder, read through the SQLite3 ODBC driver.
class TournamentFile : public PairingFileTest {
protected:
    // The capture is created before the close call and destroyed after it, so anything printed
    // while closing stays out of the test output.
    void TearDown() override {
        ConsoleCapture quiet;
        mv::close_zached_db();
    }

    // A loaded tournament; console lines of the load go to `console`.
    CTournoi load(const pf::Tournament& t, const std::string& name = "t") {
        // The file is written before the capture starts, so `console` gets the lines of the load
        // alone. Loading explicitly here makes a load error surface at this call and not in
        // whichever getter a test happens to use first.
        CTournoi trn(write(t, name));
        ConsoleCapture capture;
        trn.load_tournoi();
        console = capture.text();
        return trn;
    }

    // Holds the text of the latest `load` call, because each call overwrites it. A test that loads
    // twice has to check this before loading again.
    std::string console;
};

// Four rated players over five rounds: rounds 1 and 2 played, round 3 half entered.
pf::Tournament round_in_progress() {
    // The number given last comes back as the Homologation entry. Players get their Ref in the
    // order they are added, so ALPHA is 1 and DELTA is 4, and the pairings below use those
    // numbers.
    pf::Tournament t = pf::tournament("Open A", 5, "12345");
    t.add("ALPHA", "Anne", 2000);
    t.add("BRAVO", "Bob", 1900);
    t.add("CHARLIE", "Carl", 1800);
    t.add("DELTA", "Dora", 1700);
    // The arguments are round, White, Black and result, and one call fills the rows of both
    // players. ALPHA wins as White in round 1 and, through BlackWins against 4, as Black in round
    // 2, so he stands at 2 points.
    t.pair(1, 1, 3, Result::WhiteWins).pair(1, 2, 4, Result::Draw);
    t.pair(2, 4, 1, Result::BlackWins).pair(2, 3, 2, Result::WhiteWins);
    // The board 1-2 gets no result, which leaves code 0 on both rows. That single board is what
    // keeps round 3 open although 3-4 is finished.
    t.pair(3, 1, 2).pair(3, 3, 4, Result::WhiteWins);
    return t;
}

// ---------------------------------------------------------------------------------------
// Result tables and converters

TEST(ResultTables, PointsKeepTheirKindAndTheAdjustedScoreDiffers) {
    // code 6 (forfeit win) is worth 1 but a half in the adjusted score; code 7 a half in both
    EXPECT_EQ(kind_text(mv::point_code_resultat(6)), "1");
    EXPECT_EQ(kind_text(mv::point_ajust_code_resultat(6)), "0.5");
    EXPECT_EQ(mv::disp_resultat(7), "H");
    EXPECT_EQ(kind_text(mv::point_code_resultat(7)), "0.5");
    EXPECT_EQ(kind_text(mv::point_ajust_code_resultat(7)), "0.5");
    EXPECT_EQ(kind_text(mv::point_code_resultat(0)), "0");
    EXPECT_EQ(mv::code_resultat(0), ".");
    EXPECT_EQ(mv::disp_resultat(0), "");
    // Codes outside the table must raise an error instead of reading past either end of it. Code 0
    // is inside: it means that nothing has been entered and is worth a whole 0.
    for (int code : {-1, 11}) {
        EXPECT_THROW(mv::point_code_resultat(code), mv::TournamentError) << code;
        EXPECT_THROW(mv::code_resultat(code), mv::TournamentError) << code;
    }
}

TEST(Points, SumIsWholeOnlyWhenBothTermsAre) {
    // The kind of the terms decides, not their value: 0.0 + 1 has no fraction and still prints as
    // "1.0". Totals of a loaded player print as "2.0" after two whole wins for the same reason,
    // since a real term has entered the sum.
    EXPECT_EQ(kind_text(Points::whole(1) + Points::whole(2)), "3");
    EXPECT_EQ(kind_text(Points::real(0.0) + Points::whole(1)), "1.0");
    EXPECT_EQ(kind_text(Points::whole(1) + Points::real(0.5)), "1.5");
    // Comparison looks at the number alone, so 1 equals 1.0. Tests that care about the kind
    // therefore have to compare texts through `kind_text`.
    EXPECT_TRUE(Points::whole(1) == Points::real(1.0));
    EXPECT_TRUE(Points::real(1.5) > Points::whole(1));
}

TEST(Converters, SmartSAndSmartI) {
    // Null and the literal text "None" both become empty text. Other text passes through
    // untouched, trailing space included, and a real number keeps its decimal part.
    EXPECT_EQ(mv::smart_s(Value()), "");
    EXPECT_EQ(mv::smart_s(Value("None")), "");
    EXPECT_EQ(mv::smart_s(Value(12)), "12");
    EXPECT_EQ(mv::smart_s(Value(2.0)), "2.0");
    EXPECT_EQ(mv::smart_s(Value("Élise ")), "Élise ");

    struct Case {
        Value in;
        long long out;
    };
    // Null counts as 0, text is trimmed before it is read, and a real number is cut towards zero,
    // so -3.9 gives -3 and not -4.
    for (const Case& c : std::vector<Case>{{Value(), 0},
                                           {Value(" 7 "), 7},
                                           {Value("-12"), -12},
                                           {Value(42), 42},
                                           {Value(-3.9), -3},
                                           {Value(true), 1},
                                           {Value(false), 0}}) {
        EXPECT_EQ(mv::smart_i(c.in), c.out) << c.in.dump();
    }
    // Only null stands for a missing number. Empty text is an error, and so is "1.5", although the
    // number -3.9 is accepted: text has to be a whole number.
    for (const Value& bad : {Value("7a"), Value(""), Value("1.5"), Value::array()}) {
        EXPECT_THROW(mv::smart_i(bad), mv::TournamentError) << bad.dump();
    }
    // Unlike `smart_s`, which turns null into empty text, this conversion goes through a number
    // first, so null becomes "0".
    EXPECT_EQ(mv::smart_is(Value()), "0");
    EXPECT_EQ(mv::smart_is(Value(5)), "5");
    EXPECT_DOUBLE_EQ(mv::smart_f(Value(" 2.5")), 2.5);
    EXPECT_DOUBLE_EQ(mv::smart_f(Value()), 0.0);
    EXPECT_THROW(mv::smart_f(Value("x")), mv::TournamentError);
}

// `ijour` is the position of the day among the parts between slashes: 1 reads month/day/year, 0
// reads day/month/year. Text too short to be a date, and null, fall back to 1930-01-01, while a
// first word without slashes is returned as it stands.
TEST(Converters, SmartDNormalisesDates) {
    struct Case {
        Value in;
        int ijour;
        const char* out;
    };
    // Years below 100 are counted from 1900: 85 gives 1985, and in "1/2/3/2004/9" the third part
    // is 3, which gives 1903. The length test applies to the whole text, so "3/2/85" is too short,
    // while " 7/4/2001 12:00" passes and only then is cut to its first word.
    const std::vector<Case> cases{
        {Value("03/12/1985"), 1, "1985-03-12"},  // month/day/year
        {Value("03/02/85"), 1, "1985-03-02"},    // two-digit year
        {Value("12/03/1985"), 0, "1985-03-12"},  // day first
        {Value("3/2/85"), 1, "1930-01-01"},      // shorter than 8 characters
        {Value(), 1, "1930-01-01"},
        {Value("1985-03-12 00:00:00"), 1, "1985-03-12"},  // a date value: its first word
        {Value("12-03-1985 10:00"), 1, "12-03-1985"},
        {Value(" 7/4/2001 12:00"), 1, "2001-07-04"},
        {Value("1/2/3/2004/9"), 1, "1903-01-02"},  // parts after the third ignored
        {Value("//1985 ab"), 1, "1985-00-00"},     // empty parts read 0
    };
    for (const Case& c : cases) EXPECT_EQ(mv::smart_d(c.in, c.ijour), c.out) << c.in.dump();
    // a part with anything but digits fails
    EXPECT_THROW(mv::smart_d(Value("03/xx/1985"), 1), mv::TournamentError);
}

TEST(Converters, TitleLevels) {
    ConsoleCapture capture;
    EXPECT_EQ(mv::get_titre_level(" g "), 10);
    EXPECT_EQ(mv::get_titre_level("mf"), 7);
    EXPECT_EQ(mv::get_titre_level("-"), 1);
    EXPECT_EQ(mv::get_titre_level(""), 0);
    // Checked before the unknown codes are tried: the empty title and "-" are known codes and must
    // not print a warning, even though their levels are as low as 0 and 1.
    EXPECT_EQ(capture.text(), "");
    // Codes are trimmed but compared with case, so " g " is level 10 while "G" is unknown. An
    // unknown code does not fail: it gets level 1, the same as "-", and leaves a line on the
    // console.
    EXPECT_EQ(mv::get_titre_level("G"), 1);
    EXPECT_EQ(mv::get_titre_level(Value(5)), 1);
    EXPECT_EQ(capture.text(), "code titre inconnu :(G)\ncode titre inconnu :(5)\n");
}

// ---------------------------------------------------------------------------------------
// Loader

TEST_F(TournamentFile, RoundInProgressGivesTheLastRoundsAndScores) {
    CTournoi trn = load(round_in_progress());
    EXPECT_TRUE(trn.isload);
    // RondeActive stays at the 1 stored in the file. The round counters checked below come from
    // the pairings and results, so they can differ from it, as here with 3.
    EXPECT_EQ(trn.get_info().dump(), R"({"NbrRondes":5,"RondeActive":1,"Nom":"Open A","Homologation":"12345"})");
    EXPECT_EQ(trn.departage_name, (std::vector<Value>{"Brésilien", "Solkoff", "Performance"}));
    EXPECT_EQ(trn.departage_header, (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(trn.get_infodb().at("ClassElo"), "Elo");
    EXPECT_EQ(trn.suisse_mode, mv::SUISSE_STANDARD);
    // Round 3 is the first with an open board. The last complete round is the one before it, and
    // the last round with a pairing is also 3 because rounds 4 and 5 are empty.
    EXPECT_EQ(trn.dernier_ronde_non_complete, 3);
    EXPECT_EQ(trn.dernier_ronde_complete, 2);
    EXPECT_EQ(trn.dernier_ronde_avec_appariement, 3);
    EXPECT_EQ(trn.get_last_ronde(), 3);
    // No row of this tournament is a bye row, and 0 marks that. Refs start at 1 here, so 0 cannot
    // be mistaken for a player.
    EXPECT_EQ(trn.no_exempt, 0);
    EXPECT_EQ(console, "");

    const mv::CPlayer& alpha = trn.get_players().at(1);
    EXPECT_EQ(alpha.nom, "ALPHA");
    EXPECT_EQ(alpha.ne_le, "1990-01-01");
    EXPECT_EQ(alpha.elo, 2000);
    EXPECT_EQ(alpha.type_elo, "F");
    // record 0 is all whole zeros; from round 1 the real total is fractional
    EXPECT_EQ(alpha.rondes.at(0).fields().dump(),
              R"({"point_ronde":0,"point_cumul":0,"reel_total":0,"fictif_total":0})");
    // In round 2 ALPHA is Black ("N") against 4 and wins. Code 3 adds a whole 1 to the real 1.0
    // from round 1, so the total reads 2.0 while the round's own point stays 1.
    EXPECT_EQ(alpha.rondes.at(2).fields().dump(),
              R"({"no_table":0,"ref_adv":4,"couleur":"N","res_code":3,"point_ronde":1,)"
              R"("disp_ronde":"1","reel_total":2.0,"fictif_total":0,"point_cumul":2.0})");
    // The open game of round 3 has code 0 and an empty text, adds nothing and carries the 2.0
    // forward.
    EXPECT_EQ(alpha.rondes.at(3).fields().dump(),
              R"({"no_table":0,"ref_adv":2,"couleur":"B","res_code":0,"point_ronde":0,)"
              R"("disp_ronde":"","reel_total":2.0,"fictif_total":0,"point_cumul":2.0})");
    // Rounds 4 and 5 are not paired but still have records that carry the total on. Five rounds
    // therefore give six records, numbered 0 to 5, and index 6 has to fail.
    EXPECT_EQ(kind_text(alpha.rondes.at(5).reel_total), "2.0");
    EXPECT_EQ(kind_text(alpha.reel_total), "2.0");
    EXPECT_EQ(kind_text(alpha.all_total), "2.0");
    EXPECT_EQ(kind_text(trn.get_players().at(2).ronde(1).point_cumul), "0.5");
    // record 0 has no pairing fields; no record past the last round
    EXPECT_THROW(alpha.pairing_of(0), mv::TournamentError);
    EXPECT_THROW(alpha.ronde(6), mv::TournamentError);

    // the player page lists the fields in this order
    std::vector<std::string> keys;
    const Value fields = alpha.fields();
    for (const auto& item : fields.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ref", "nom", "prenom", "ne_le", "titre_fide", "titre_level", "elo",
                                              "type_elo", "fixe", "departages", "rondes", "reel_total", "all_total"}));
    EXPECT_EQ(fields["departages"].dump(), "[0.0,0.0,0.0]");
    EXPECT_EQ(trn.get_playersdb().size(), 4u);
    // The raw rows stay available beside the players, under the column names of the file.
    EXPECT_EQ(trn.get_playersdb()[0]["Nom"], "ALPHA");
}

TEST_F(TournamentFile, LastRoundFollowsThePairingSystem) {
    // every round of seven paired; one result of round 4 missing, rounds 5 to 7 not played
    pf::Tournament t = pf::tournament("RR", 7);
    // The names carry the index from 0, but the Refs start at 1, so the pairings below use 1 to 4.
    for (int i = 0; i < 4; ++i) t.add("P" + std::to_string(i), "", 1500 + i);
    for (int r = 1; r <= 7; ++r) {
        const Result res = r < 4 ? Result::Draw : Result::Pending;
        // In round 4 the board 3-4 has a result and 1-2 is pending, so the round is half entered.
        // In rounds 5 to 7 both boards are pending.
        t.pair(r, 1, 2, res).pair(r, 3, 4, r == 4 ? Result::WhiteWins : res);
    }
    struct Case {
        const char* pairing;
        int mode;
        int last;
    };
    // A round robin is paired in full from the start, so its current round is the first incomplete
    // one, 4. A Swiss system pairs round by round, so the last paired round counts, 7. The
    // lower-case "berger" is not recognised: it prints a message and behaves like SUISSE_NONE.
    for (const Case& c : std::vector<Case>{
             {"Berger", mv::SUISSE_NONE, 4}, {"Standard", mv::SUISSE_STANDARD, 7}, {"berger", mv::SUISSE_NONE, 4}}) {
        t.set_info("Pairing", c.pairing);
        CTournoi trn = load(t, c.pairing);
        EXPECT_EQ(trn.suisse_mode, c.mode) << c.pairing;
        EXPECT_EQ(trn.get_last_ronde(), c.last) << c.pairing;
        EXPECT_EQ(console, std::string(c.pairing) == "berger" ? "MODE berger non pris en charge\n" : "") << c.pairing;
    }
    // These two calls do not start a load on their own, unlike `get_players` and `get_info`. On a
    // tournament that has not been loaded they must fail rather than answer from empty data.
    CTournoi unloaded(write(t, "unloaded"));
    EXPECT_THROW(unloaded.get_last_ronde(), mv::TournamentError);
    EXPECT_THROW(unloaded.get_pairing(1), mv::TournamentError);
}

TEST_F(TournamentFile, FullyPlayedKeepsTheRoundCount) {
    pf::Tournament t = pf::tournament("Done", 2);
    t.add("A", "a", 1500);
    t.add("B", "b", 1500);
    t.pair(1, 1, 2, Result::Draw).pair(2, 2, 1, Result::WhiteWins);
    const CTournoi trn = load(t);
    // When no round is open, the first incomplete round stays at the round count. The last
    // complete round is one less, so it reads 1 here although both rounds are played; callers
    // cannot take it as proof that round 2 is unfinished.
    EXPECT_EQ(trn.dernier_ronde_non_complete, 2);
    EXPECT_EQ(trn.dernier_ronde_complete, 1);
    EXPECT_EQ(trn.dernier_ronde_avec_appariement, 2);
}

TEST_F(TournamentFile, ForfeitsByesAndNoShowsDoNotHoldARoundOpen) {
    pf::Tournament t = pf::tournament("Byes", 4);
    t.add("A", "a", 1800);
    t.add("B", "b", 1700);
    t.add("C", "c", 1600);
    t.add("D", "d", 1500);
    t.add("E", "e", 1400);
    // The two codes are given one by one because a forfeit is not a mirrored result: 6 is worth 1
    // point to player 3, and 5 is worth 0 to player 4 and shows as "F".
    t.pair(1, 1, 2, Result::WhiteWins).pair_codes(1, 3, 4, 6, 5);  // forfeit: 1 point, 0 point
    t.bye(1, 5, 7);                                                // half-point bye, colour F
    t.pair(2, 2, 1, Result::Draw).pair(2, 4, 5, Result::BlackWins);
    t.bye(2, 3, 8);  // zero-point bye
    t.pair(3, 1, 5, Result::WhiteWins).pair(3, 3, 4, Result::Draw);
    t.set_round(2, 3, 0, "F", 0);  // absent, nothing entered
    CTournoi trn = load(t);
    // the bye row (result 0 everywhere) and the absent player hold no round open; the bye
    // row is not reported as unrated
    EXPECT_EQ(trn.no_exempt, 6);
    EXPECT_EQ(console, "");
    EXPECT_EQ(trn.dernier_ronde_non_complete, 4);
    EXPECT_EQ(trn.dernier_ronde_complete, 3);
    EXPECT_EQ(trn.dernier_ronde_avec_appariement, 3);

    const auto& p = trn.get_players();
    EXPECT_EQ(kind_text(p.at(3).ronde(1).point_ronde), "1");
    EXPECT_EQ(p.at(3).ronde(1).disp_ronde, "1");
    EXPECT_EQ(kind_text(p.at(4).ronde(1).point_ronde), "0");
    EXPECT_EQ(p.at(4).ronde(1).disp_ronde, "F");
    EXPECT_EQ(kind_text(p.at(5).ronde(1).point_ronde), "0.5");
    EXPECT_EQ(p.at(5).ronde(1).disp_ronde, "H");
    // The half-point bye of round 1 plus the win as Black in round 2 gives 0.5 + 1 = 1.5.
    EXPECT_EQ(kind_text(p.at(5).ronde(2).reel_total), "1.5");
    // The forfeit win of round 1 is kept and the zero-point bye adds nothing, so the total stays
    // 1.0. Code 8 shows as a small "h", which tells it apart from the "H" of a half-point bye.
    EXPECT_EQ(kind_text(p.at(3).ronde(2).reel_total), "1.0");
    EXPECT_EQ(p.at(3).ronde(2).disp_ronde, "h");
}

TEST_F(TournamentFile, NoRoundsGivesOnlyTheRecordBeforeRoundOne) {
    pf::Tournament t = pf::tournament("Empty", 0);
    t.add("A", "a", 1800);
    t.add("B", "b", 1700);
    CTournoi trn = load(t);
    EXPECT_EQ(trn.dernier_ronde_non_complete, 0);
    EXPECT_EQ(trn.dernier_ronde_avec_appariement, 0);
    EXPECT_EQ(trn.get_last_ronde(), 0);
    EXPECT_EQ(trn.get_players().at(1).rondes.size(), 1u);
    // Without an argument the current round is used, which is 0 here. That has to give an empty
    // table and not an error, so a tournament can be shown before any round exists.
    EXPECT_TRUE(trn.get_pairing().pairing.empty());
    EXPECT_EQ(kind_text(trn.get_players().at(1).all_total), "0.0");
}

TEST_F(TournamentFile, RatingColumnFollowsClassElo) {
    pf::Tournament t = pf::tournament("Rates", 1);
    pf::Player& a = t.add("A", "a", 1800);
    a.rapide = 1750;
    a.rapide_fide = "R";
    a.blitz = 1700;
    a.blitz_fide = "B";
    a.fide = "E";
    a.set("EloNat", 1650);
    struct Case {
        const char* class_elo;
        int elo;
        const char* kind;
    };
    // ClassElo is used as the name of the rating column. Rapide and Blitz bring their own kind
    // letter; the other columns, EloNat included, take the letter of the `fide` field, so 1650
    // comes with "E".
    for (const Case& c :
         std::vector<Case>{{"Rapide", 1750, "R"}, {"Blitz", 1700, "B"}, {"Elo", 1800, "E"}, {"EloNat", 1650, "E"}}) {
        t.set_info("ClassElo", c.class_elo);
        CTournoi trn = load(t, c.class_elo);
        EXPECT_EQ(trn.get_players().at(1).elo, c.elo) << c.class_elo;
        EXPECT_EQ(trn.get_players().at(1).type_elo, c.kind) << c.class_elo;
    }
    // A failed load has to leave `isload` false, otherwise later getters would take the
    // half-filled object for a loaded one.
    t.set_info("ClassElo", "Standard");  // no such column
    CTournoi trn(write(t, "missing"));
    EXPECT_THROW(trn.load_tournoi(), mv::TournamentError);
    EXPECT_FALSE(trn.isload);
}

TEST_F(TournamentFile, UnratedPlayersAndTitlesAreReported) {
    pf::Tournament t = pf::tournament("Titles", 1);
    t.add("ÉLODIE", "Zoé", 0).with_title("ff");
    t.add("GRAND", "Maître", 2500).with_title(" g ");
    t.add("ODD", "Code", 1500).with_title("X");
    t.add_bye();
    CTournoi trn = load(t);
    // The bye row has no rating either but is left out of the warnings. The known titles "ff" and
    // " g " print nothing, and the unknown "X" is reported while its player still loads with level
    // 1.
    EXPECT_EQ(console, "WARN : ÉLODIE sans Elo\ncode titre inconnu :(X)\n");
    const auto& p = trn.get_players();
    EXPECT_EQ(p.at(1).nom, "ÉLODIE");
    EXPECT_EQ(p.at(1).prenom, "Zoé");
    EXPECT_EQ(p.at(1).titre_level, 5);
    EXPECT_EQ(p.at(2).titre_fide, " g ");  // kept as stored
    EXPECT_EQ(p.at(2).titre_level, 10);
    EXPECT_EQ(p.at(3).titre_level, 1);
}

// Each export reloads every file, and the server's own writes change no rating: a file
// reports its unrated players once until a pairing program saves it anew.
TEST_F(TournamentFile, UnratedPlayersAreReportedOncePerSavedVersionOfTheFile) {
    pf::Tournament t = pf::tournament("Unrated", 1);
    t.add("ÉLODIE", "Zoé", 0);
    t.add("MARTIN", "Paul", 0);
    t.add("GRAND", "Maître", 2500);
    t.add_bye();
    t.pair(1, 1, 3);
    const std::string file = write(t, "unrated");
    // Each call builds a new CTournoi, so the memory of what has been reported must live outside
    // the object and be tied to the file. The text is returned after the load, with this call's
    // lines only.
    const auto reports = [&] {
        CTournoi trn(file);
        ConsoleCapture capture;
        trn.load_tournoi();
        return capture.text();
    };
    EXPECT_EQ(reports(), "WARN : ÉLODIE sans Elo\nWARN : MARTIN sans Elo\n");
    EXPECT_EQ(reports(), "");

    // A result written into the file (a new modification time and size, the same file).
    mvtest::foreign_sql(file,
                        "UPDATE joueur SET Rd01Res = 3 WHERE Ref = 1; UPDATE joueur SET Rd01Res = 1 WHERE Ref = 3");
    EXPECT_EQ(reports(), "");

    // Saved anew by the pairing program, one more player without rating.
    mvtest::replace_by_rename(file, [](const std::filesystem::path& copy) {
        mvtest::foreign_sql(copy, "UPDATE joueur SET Elo = 0 WHERE Ref = 3");
    });
    // After a replacement every unrated player is listed again, not just the new one, so the two
    // known names come back before GRAND.
    EXPECT_EQ(reports(), "WARN : ÉLODIE sans Elo\nWARN : MARTIN sans Elo\nWARN : GRAND sans Elo\n");
    EXPECT_EQ(reports(), "");
}

TEST_F(TournamentFile, NullColumnsCountAsZeroOrEmpty) {
    pf::Tournament t = pf::tournament("Nulls", 1);
    // The birth date column is created as text so that one row can hold null and another the form
    // "03/12/1985". The second then has to pass through the same date conversion as in
    // `SmartDNormalisesDates`.
    t.nele_as_text = true;
    t.add("A", "a", 1800)
        .set("Fixe", nullptr)
        .set("Rd01Adv", nullptr)
        .set("Rd01Res", nullptr)
        .set("Rd01Cl", nullptr)
        .set("Prenom", nullptr)
        .born(nullptr);
    t.add("B", "b", 1700).set("NeLe", "03/12/1985");
    CTournoi trn = load(t);
    const mv::CPlayer& a = trn.get_players().at(1);
    EXPECT_EQ(a.fixe, 0);
    EXPECT_EQ(a.prenom, "");
    EXPECT_EQ(a.ne_le, "1930-01-01");
    EXPECT_EQ(a.pairing_of(1).ref_adv, 0);
    EXPECT_EQ(a.pairing_of(1).couleur, "");
    EXPECT_EQ(a.pairing_of(1).res_code, 0);
    EXPECT_EQ(trn.get_players().at(2).ne_le, "1985-03-12");
    // With neither opponent nor colour there is no board, so the round is readable but empty.
    EXPECT_TRUE(trn.get_pairing(1).pairing.empty());
}

TEST_F(TournamentFile, LoadErrorsReachTheCaller) {
    struct Case {
        const char* what;
        std::function<void(pf::Tournament&)> spoil;
    };
    const std::vector<Case> cases{
        {"missing Dep2", [](pf::Tournament& t) { t.info.erase("Dep2"); }},
        {"missing Pairing", [](pf::Tournament& t) { t.info.erase("Pairing"); }},
        {"Haley without EloBase2",
         [](pf::Tournament& t) {
             t.set_info("Pairing", "Haley");
             // The entry itself has to exist. A null value is a different matter: the Haley test
             // loads with a null EloBase1, which reads as threshold 0.
             t.info.erase("EloBase2");
         }},
        {"NbrRondes not a number", [](pf::Tournament& t) { t.set_info("NbrRondes", "deux"); }},
        {"NbrRondes null", [](pf::Tournament& t) { t.set_info("NbrRondes", nullptr); }},
        {"RondeActive not a number", [](pf::Tournament& t) { t.set_info("RondeActive", "1b"); }},
        {"result code 11", [](pf::Tournament& t) { t.set_round(1, 1, 2, "B", 11); }},
        {"rating column holds text",
         [](pf::Tournament& t) {
             t.set_info("ClassElo", "EloNat");
             t.at(1).set("EloNat", "7a");
         }},
        {"NeLe text with letters", [](pf::Tournament& t) { t.at(2).set("NeLe", "03/ab/1985"); }},
    };
    for (const Case& c : cases) {
        // Built anew for each case, because `spoil` changes the tournament and the damage would
        // otherwise add up. The text birth dates are chosen before `spoil` runs, since one case
        // writes letters into that column.
        pf::Tournament t = pf::tournament("Bad", 2);
        t.add("A", "a", 1800);
        t.add("B", "b", 1700);
        t.nele_as_text = true;
        c.spoil(t);
        CTournoi trn(write(t, "bad"));
        ConsoleCapture quiet;
        // The getter starts the load by itself, so this shows that an error inside the load passes
        // through the getter instead of leaving an empty player list.
        EXPECT_ANY_THROW(trn.get_players()) << c.what;
        EXPECT_FALSE(trn.isload) << c.what;
        // a later getter starts the load again, and fails again
        EXPECT_ANY_THROW(trn.get_info()) << c.what;
        // Every case writes a file named "bad", so the database is closed before the next case
        // replaces it.
        mv::close_zached_db();
    }
    // A path without a file has to fail as well, and must not give an empty tournament.
    CTournoi missing((dir_ / "nowhere.zedu").string());
    EXPECT_ANY_THROW(missing.get_info());
}

TEST_F(TournamentFile, TheFileIsReadOnceUntilReload) {
    pf::Tournament t = pf::tournament("Once", 1);
    t.add("BEFORE", "a", 1800);
    const std::string file = write(t);
    CTournoi trn(file);
    EXPECT_EQ(trn.get_players().at(1).nom, "BEFORE");
    // The change goes to the same file behind the loaded object. `trn` keeps what it read the
    // first time, both rows and players, while a second CTournoi on the same path sees the new
    // name.
    mv::exec_mdb(file, "UPDATE joueur SET Nom = 'AFTER' WHERE Ref = 1", true);
    EXPECT_EQ(trn.get_playersdb()[0]["Nom"], "BEFORE");
    EXPECT_EQ(trn.get_players().at(1).nom, "BEFORE");
    EXPECT_EQ(CTournoi(file).get_players().at(1).nom, "AFTER");
    // `get_info` gives access to the stored object, so callers can add keys of their own. A reload
    // replaces that object, and the added key has to be gone afterwards.
    trn.get_info()["last_pairing_ronde"] = 1;
    trn.reload();
    EXPECT_EQ(trn.get_players().at(1).nom, "AFTER");
    EXPECT_FALSE(trn.get_info().contains("last_pairing_ronde"));
}

TEST_F(TournamentFile, DuplicateRefAndSeveralByeRows) {
    pf::Tournament t = pf::tournament("Dups", 1);
    t.add("FIRST", "a", 1800);
    t.add("EXEMPT", "", 0);
    t.add("SECOND", "b", 1700).ref = 1;  // same Ref as FIRST, read after it
    t.add("EXEMPT", "", 0);
    CTournoi trn = load(t);
    EXPECT_EQ(trn.get_playersdb().size(), 4u);
    // The four rows carry the Refs 1, 2, 1 and 3. Players are kept by Ref, so the row read later
    // replaces the earlier one and three entries remain, while the raw rows still count four.
    ASSERT_EQ(trn.get_players().size(), 3u);
    EXPECT_EQ(trn.get_players().at(1).nom, "SECOND");
    EXPECT_EQ(trn.no_exempt, 3);  // the last bye row in Ref order
}

TEST_F(TournamentFile, RoundColumnsPastNineAndPastNinetyNine) {
    pf::Tournament t = pf::tournament("Long", 10);
    t.add("A", "a", 1800);
    t.add("B", "b", 1700);
    // Round columns are numbered with at least two digits, as in Rd01Res. Round 10 fills those two
    // digits and round 100 needs three, so a fixed width or a text order of the columns would go
    // wrong here.
    t.pair(10, 2, 1, Result::Draw);
    CTournoi ten = load(t, "ten");
    EXPECT_EQ(ten.dernier_ronde_avec_appariement, 10);
    EXPECT_EQ(ten.get_players().at(1).pairing_of(10).res_code, 2);
    EXPECT_EQ(ten.get_players().at(1).pairing_of(10).couleur, "N");

    t.set_info("NbrRondes", 100);
    t.pair(100, 1, 2, Result::WhiteWins);
    CTournoi hundred = load(t, "hundred");
    EXPECT_EQ(hundred.dernier_ronde_avec_appariement, 100);
    EXPECT_EQ(hundred.get_players().at(1).pairing_of(100).res_code, 3);
    // The draw of round 10 is still in the tournament when it is extended to 100 rounds, so the
    // total is 0.5 + 1 = 1.5.
    EXPECT_EQ(kind_text(hundred.get_players().at(1).reel_total), "1.5");
}

// ---------------------------------------------------------------------------------------
// Accelerated pairings

std::vector<std::string> fictif_texts(const mv::CPlayer& p) {
    // One text per record, beginning with the record before round 1: a tournament of four rounds
    // gives five entries.
    std::vector<std::string> out;
    for (const auto& r : p.rondes) out.push_back(kind_text(r.fictif_total));
    return out;
}

TEST_F(TournamentFile, HaleyGivesOnePointToTheTopGroupInTheFirstTwoRecords) {
    pf::Tournament t = pf::tournament("Haley", 4);
    t.set_info("Pairing", "Haley").set_info("EloBase1", 2000).set_info("EloBase2", 1800);
    t.add("TOP", "a", 2100);
    // 1900 lies between the two thresholds. Haley gives this player nothing, so the first
    // threshold alone decides the group; the second is read and stored all the same.
    t.add("LOW", "b", 1900);
    t.pair(1, 1, 2, Result::WhiteWins);
    CTournoi trn = load(t);
    EXPECT_EQ(trn.suisse_seuil1, 2000);
    EXPECT_EQ(trn.suisse_seuil2, 1800);
    const mv::CPlayer& top = trn.get_players().at(1);
    EXPECT_EQ(fictif_texts(top), (std::vector<std::string>{"1", "1", "0", "0", "0"}));
    EXPECT_EQ(kind_text(top.ronde(0).point_cumul), "1");
    // Record 1 holds the win plus the extra point, 1.0 + 1 = 2.0. In record 2 the extra point has
    // ended and only 1.0 is left, so the cumulative score may fall from one record to the next.
    EXPECT_EQ(kind_text(top.ronde(1).point_cumul), "2.0");
    EXPECT_EQ(kind_text(top.ronde(2).point_cumul), "1.0");
    EXPECT_EQ(kind_text(top.all_total), "2.0");  // real 1.0 + record 1's point
    EXPECT_EQ(fictif_texts(trn.get_players().at(2)), (std::vector<std::string>{"0", "0", "0", "0", "0"}));

    // without a first threshold everybody, unrated players too, is in the top group
    t.set_info("EloBase1", nullptr);
    t.add("UNRATED", "c", 0);
    CTournoi open = load(t, "nothreshold");
    EXPECT_EQ(open.suisse_seuil1, 0);
    for (const auto& [ref, p] : open.get_players())
        EXPECT_EQ(fictif_texts(p), (std::vector<std::string>{"1", "1", "0", "0", "0"})) << ref;
}

TEST_F(TournamentFile, HaleySoftAddsAHalfInTheThirdRecord) {
    pf::Tournament t = pf::tournament("Soft", 3);
    t.set_info("Pairing", "HaleySoft").set_info("EloBase1", 2000);
    // A rating equal to the threshold belongs to the top group; 1999 is just below it and gets
    // nothing.
    t.add("TOP", "a", 2000);
    t.add("LOW", "b", 1999);
    t.pair(1, 1, 2, Result::Draw).pair(2, 2, 1, Result::Draw);
    CTournoi trn = load(t);
    const mv::CPlayer& top = trn.get_players().at(1);
    EXPECT_EQ(fictif_texts(top), (std::vector<std::string>{"1", "1", "0.5", "0"}));
    // Two draws make 1.0 real points, and the third record adds its half: 1.5.
    EXPECT_EQ(kind_text(top.ronde(2).point_cumul), "1.5");
    EXPECT_EQ(fictif_texts(trn.get_players().at(2)), (std::vector<std::string>{"0", "0", "0", "0"}));
}

TEST_F(TournamentFile, AcceleratedTournamentsWithTooFewRoundsStillLoad) {
    struct Case {
        const char* pairing;
        int rounds;
        std::vector<std::string> fictif;
        const char* all_total;
    };
    // The extra points go only into records that exist: HaleySoft over one round has no third
    // record for its half. All these tournaments are too short to have a record N - 3, and the
    // total still has to work: Haley over no rounds gives 0 real points plus the 1 of record 0.
    for (const Case& c : std::vector<Case>{{"Haley", 0, {"1"}, "1.0"},
                                           {"HaleySoft", 0, {"1"}, "1.0"},
                                           {"HaleySoft", 1, {"1", "1"}, "1.0"},
                                           {"SAD", 2, {"0", "0", "0"}, "0.0"}}) {
        pf::Tournament t = pf::tournament("Short", c.rounds);
        t.set_info("Pairing", c.pairing).set_info("EloBase1", 1000);
        t.add("A", "a", 1500);
        const std::string name = std::string(c.pairing) + std::to_string(c.rounds);
        CTournoi trn = load(t, name);
        EXPECT_EQ(fictif_texts(trn.get_players().at(1)), c.fictif) << name;
        EXPECT_EQ(kind_text(trn.get_players().at(1).all_total), c.all_total) << name;
    }
}

TEST_F(TournamentFile, SadGivesPointsByGroupAndScoreUntilThreeRoundsFromTheEnd) {
    pf::Tournament t = pf::tournament("SAD", 9);
    t.set_info("Pairing", "SAD").set_info("EloBase1", 2000).set_info("EloBase2", 1600);
    t.add("TOP", "a", 2200);   // 1
    t.add("MID", "b", 1700);   // 2
    t.add("LOW", "c", 1400);   // 3
    t.add("LOW2", "d", 1300);  // 4
    t.add("FOE", "e", 1000);   // 5
    t.add("MID2", "f", 1650);  // 6
    // LOW draws round 1 and wins every other; MID wins rounds 1 to 3, then loses
    for (int r = 1; r <= 9; ++r) t.pair(r, 3, 5, r == 1 ? Result::Draw : Result::WhiteWins);
    for (int r = 1; r <= 9; ++r) t.pair(r, 2, 4, r <= 3 ? Result::WhiteWins : Result::BlackWins);
    t.pair(1, 1, 6, Result::Draw);
    CTournoi trn = load(t);
    const auto& p = trn.get_players();
    // With nine rounds the extra points run up to record 9 - 3 = 6 and stop at record 7. The top
    // group gets a constant 2 whatever the score: this player has a single draw.
    EXPECT_EQ(fictif_texts(p.at(1)), (std::vector<std::string>{"2", "2", "2", "2", "2", "2", "2", "0", "0", "0"}));
    // middle group: 1 below 1.5 real points, 1.5 from 1.5, 2 from 3 (records: 0, 1, 2, 3, 3...)
    EXPECT_EQ(fictif_texts(p.at(2)), (std::vector<std::string>{"1", "1", "1.5", "2", "2", "2", "2", "0", "0", "0"}));
    // The same group as MID, but with half a point in total this player does not reach 1.5, so the
    // first step of 1 stays in force until the points end.
    EXPECT_EQ(fictif_texts(p.at(6)), (std::vector<std::string>{"1", "1", "1", "1", "1", "1", "1", "0", "0", "0"}));
    // lowest group: 0.5 from 1.5, 1 from 3, 2 from 9 / 2 = 4.5 (tested before the 1.5 from 4.5)
    // records: real 0, 0.5, 1.5, 2.5, 3.5, 4.5, 5.5
    EXPECT_EQ(fictif_texts(p.at(3)), (std::vector<std::string>{"0", "0", "0.5", "0.5", "1", "2", "2", "0", "0", "0"}));
    // Record 5 has 4.5 real points plus 2, record 7 has 6.5 real points and nothing added. Both
    // read 6.5: two wins have just made up for the loss of the extra points.
    EXPECT_EQ(kind_text(p.at(3).ronde(5).point_cumul), "6.5");
    EXPECT_EQ(kind_text(p.at(3).ronde(7).point_cumul), "6.5");
    EXPECT_EQ(kind_text(p.at(5).ronde(0).point_cumul), "0");
    // all_total: 8.5 real points plus the points of record N - 3 = 6
    EXPECT_EQ(kind_text(p.at(3).all_total), "10.5");
}

// ---------------------------------------------------------------------------------------
// Pairing table

TEST_F(TournamentFile, PairingTableBoardsAndResultTexts) {
    pf::Tournament t = pf::tournament("Boards", 2);
    for (int i = 1; i <= 9; ++i) t.add("P" + std::to_string(i), "", 2000 - i);
    t.add_bye();  // Ref 10
    // The results are entered row by row, and the table has to put White and Black together again
    // from the two rows. Players 6 and 9 have no opponent in round 1 and must not show up there.
    t.pair(1, 1, 2, Result::WhiteWins);
    t.pair(1, 7, 3, Result::Draw);  // taken from the row of 3, the lower Ref
    t.pair_codes(1, 4, 5, 3, 0);    // only White's result entered
    t.set_round(6, 1, 0, "F", 0);   // no board: colour F
    t.set_round(8, 1, 10, "B", 0);  // bye on Black, nothing entered yet
    t.set_round(9, 1, 0, "", 0);    // no board: no colour
    t.set_round(8, 2, 10, "B", 2);  // bye on Black: "1-F" whatever the codes
    t.set_round(9, 2, 10, "N", 3);  // bye on White: ordinary texts
    // Gives the bye row its own side of the board with 9. The pair is then named by two rows and
    // still has to appear once.
    t.set_round(10, 2, 9, "B", 0);
    CTournoi trn = load(t);

    // Turns each board into text so that a whole round can be compared at once, field order and
    // board order included.
    auto boards = [&](int rnd) {
        std::vector<std::string> out;
        for (const auto& b : trn.get_pairing(rnd).pairing) out.push_back(b.to_value().dump());
        return out;
    };
    // Boards come in the order of the lower Ref of each pair: 1, 3, 4, 8. With codes 3 and 0 the
    // third board reads "+." and shows "1-", the missing half being Black's result.
    EXPECT_EQ(boards(1), (std::vector<std::string>{
                             R"({"B":1,"N":2,"res":"+-","disp":"1-0"})",
                             R"({"B":7,"N":3,"res":"==","disp":"X-X"})",
                             R"({"B":4,"N":5,"res":"+.","disp":"1-"})",
                             R"({"B":8,"N":10,"res":"..","disp":""})",
                         }));
    // The bye row can name one opponent, and in round 2 that is 9. The board 8-10 is still listed,
    // from the row of 8 alone, and Black's half stays ".".
    EXPECT_EQ(boards(2), (std::vector<std::string>{
                             R"({"B":8,"N":10,"res":"=.","disp":"1-F"})",
                             R"({"B":10,"N":9,"res":".+","disp":"-1"})",
                         }));
    EXPECT_EQ(boards(0), boards(2));  // the current round

    // Round numbers outside the tournament raise an error. 0 is the exception, since it stands for
    // the current round.
    EXPECT_THROW(trn.get_pairing(3), mv::TournamentError);
    EXPECT_THROW(trn.get_pairing(-1), mv::TournamentError);
}

TEST_F(TournamentFile, PairingWithAnUnknownOpponentFails) {
    pf::Tournament t = pf::tournament("Ghost", 1);
    t.add("A", "a", 1800);
    t.set_round(1, 1, 42, "B", 0);
    // The load accepts an opponent that does not exist. The missing Ref 42 is noticed only when
    // the table of that round is built, so a caller of `get_pairing` has to expect this error on a
    // loaded tournament.
    CTournoi trn = load(t);
    EXPECT_THROW(trn.get_pairing(1), mv::TournamentError);
}

// ---------------------------------------------------------------------------------------
// Results written by the server, worked out from the loaded tournament

// What a load makes of a tournament's players and counters, as text.
std::string model_text(const CTournoi& trn) {
    // Texts are compared rather than values, so a total of 1 where a reload gives 1.0 counts as a
    // difference. The raw rows are left out on purpose of the comparison, which lets it work on a
    // tournament whose rows were dropped.
    std::string out;
    for (const auto& [ref, player] : trn.players) out += mv::json_dumps(player.fields()) + "\n";
    out += std::to_string(trn.no_exempt) + " " + std::to_string(trn.dernier_ronde_non_complete) + " " +
           std::to_string(trn.dernier_ronde_complete) + " " + std::to_string(trn.dernier_ronde_avec_appariement) + " " +
           std::to_string(trn.get_last_ronde());
    return out;
}

// Three rounds of a round robin of four with the bye, the second half entered.
pf::Tournament round_robin() {
    pf::Tournament t = pf::tournament("Berger", 3);
    t.set_info("Pairing", "Berger");
    t.add("A", "a", 2000);
    t.add("B", "b", 1900);
    t.add("C", "c", 1800);
    // The bye of round 1 carries code 3, a full point, so round 1 is complete. The bye of round 2
    // has code 0 and does not hold the round open; the pending board 3-1 does.
    t.pair(1, 1, 2, Result::WhiteWins).bye(1, 3, 3);
    t.pair(2, 3, 1).bye(2, 2, 0);
    return t;
}

// An accelerated open (SAD over six rounds) with three rounds played.
pf::Tournament sad_open() {
    pf::Tournament t = pf::tournament("Acc", 6);
    // The thresholds make TOP the upper group, MID the middle one, and LOW and FOE the lowest.
    // Over six rounds the extra points reach record 6 - 3 = 3, so all the rounds played here can
    // influence them.
    t.set_info("Pairing", "SAD").set_info("EloBase1", 2000).set_info("EloBase2", 1700);
    t.add("TOP", "a", 2100);
    t.add("MID", "b", 1800);
    t.add("LOW", "c", 1200);
    t.add("FOE", "d", 1100);
    t.pair(1, 2, 4, Result::WhiteWins).pair(2, 2, 4, Result::Draw);
    t.pair(1, 3, 1, Result::Draw).pair(2, 1, 3, Result::BlackWins).pair(3, 3, 1, Result::WhiteWins);
    t.pair(3, 2, 4);
    return t;
}

// Codes written into a loaded tournament give what the file read again gives, with or
// without its rows: the records and totals of the players written, the accelerated points
// that follow from them, the first incomplete round and the current round.
TEST_F(TournamentFile, ResultsWrittenGiveWhatTheFileReadAgainGives) {
    struct Case {
        const char* what;
        pf::Tournament (*make)();
        const char* pairing;  // the Pairing entry, "" as made
        // Each entry is round, Ref, opponent and code, and covers one player's row. A board
        // therefore takes two entries with matching codes, such as 3 for the winner and 1 for the
        // loser.
        std::vector<mv::ResultWrite> written;
    };
    // In the SAD correction LOW's draw of round 1 becomes a win. His real total at record 3 moves
    // from 2.5 to 3, which is a step of the lowest group, so a change in round 1 has to be carried
    // through the extra points of later records.
    const Case cases[] = {
        {"an entry completing the lowest open round", round_in_progress, "", {{3, 1, 2, 3}, {3, 2, 1, 1}}},
        {"a result removed reopens its round", round_in_progress, "", {{1, 1, 3, 0}, {1, 3, 1, 0}}},
        {"a correction of a past round", round_in_progress, "", {{2, 4, 1, 2}, {2, 1, 4, 2}}},
        {"the same on a Haley open", round_in_progress, "Haley", {{1, 1, 3, 1}, {1, 3, 1, 3}}},
        {"the same on a HaleySoft open", round_in_progress, "HaleySoft", {{2, 3, 2, 2}, {2, 2, 3, 2}}},
        {"a round robin's current round moves on", round_robin, "", {{2, 3, 1, 2}, {2, 1, 3, 2}}},
        {"a correction in round 1 moves the later fictitious points", sad_open, "", {{1, 3, 1, 3}, {1, 1, 3, 1}}},
        {"a forfeit and a half-point bye", sad_open, "", {{3, 2, 4, 6}, {3, 4, 2, 5}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pf::Tournament t = c.make();
        // 1850 splits the four players of `round_in_progress` in the middle: 2000 and 1900 are in
        // the top group, 1800 and 1700 are not.
        if (*c.pairing) t.set_info("Pairing", c.pairing).set_info("EloBase1", 1850);
        const std::string file = write(t, "w" + std::to_string(++n));
        // Loaded before the file is changed below, so `loaded` holds the old results and
        // `with_results` has to work out the new ones by itself.
        CTournoi loaded(file);
        loaded.load_tournoi();
        // The copy loses its raw rows and keeps its players, to show that the calculation needs
        // only the players.
        CTournoi without_rows = loaded;
        without_rows.drop_rows();
        const auto updated = loaded.with_results(c.written);
        const auto updated_alone = without_rows.with_results(c.written);
        // The updated tournament has a serial of its own, so whoever compares serials can tell it
        // from the one it was made from.
        EXPECT_NE(updated->serial(), loaded.serial());

        // The same codes now go into the file by SQL. The condition names the opponent as well as
        // the Ref, so a case with a wrong pairing would change no row and the comparisons below
        // would show it.
        for (const auto& w : c.written) {
            const std::string res = pf::round_column(w.rnd, "Res");
            mv::exec_mdb(file,
                         "UPDATE joueur SET " + res + " = " + std::to_string(w.code) +
                             " WHERE Ref = " + std::to_string(w.ref) + " AND " + pf::round_column(w.rnd, "Adv") +
                             " = " + std::to_string(w.adv),
                         true);
        }
        CTournoi fresh(file);
        ConsoleCapture quiet;
        fresh.load_tournoi();
        EXPECT_NE(model_text(fresh), model_text(loaded));  // the case changes something
        // The counters and all records must match, not just those of the two players written:
        // closing or reopening a board can also move the first incomplete and the current round.
        EXPECT_EQ(model_text(*updated), model_text(fresh));
        EXPECT_EQ(model_text(*updated_alone), model_text(fresh));
        EXPECT_EQ(updated->playerdb, fresh.playerdb);
        // Once the rows are dropped, asking for them is an error. An empty list would look like a
        // tournament without players.
        EXPECT_THROW(updated_alone->get_playersdb(), mv::TournamentError);
    }
}

// A write the tournament cannot work out alone is refused (the file is then read again):
// rows that repeat a Ref or name two byes, a row that does not meet that opponent in that
// round, a round or a code outside the tournament's.
TEST_F(TournamentFile, ResultsTheTournamentCannotWorkOutAreRefused) {
    pf::Tournament dups = pf::tournament("Dups", 1);
    dups.add("FIRST", "a", 1800);
    dups.add("SECOND", "b", 1700).ref = 1;
    dups.add("OTHER", "c", 1600);  // Ref 2
    dups.set_round(2, 1, 1, "B", 0);
    pf::Tournament byes = pf::tournament("Byes", 1);
    byes.add("A", "a", 1800);
    byes.add("B", "b", 1700);
    byes.add("EXEMPT", "", 0);
    byes.add("EXEMPT", "", 0);
    byes.pair(1, 1, 2);
    const CTournoi with_dups = load(dups, "dups");
    const CTournoi with_byes = load(byes, "byes");
    // The row written, Ref 2 against 1, is unique itself. The repeated Ref 1 elsewhere in the
    // tournament is enough for the refusal, since it is unclear which of the two rows is the
    // opponent.
    EXPECT_THROW(with_dups.with_results({{1, 2, 1, 3}}), mv::TournamentError);
    // Players 1 and 2 do meet in round 1, so the two bye rows are the only reason for this
    // refusal.
    EXPECT_THROW(with_byes.with_results({{1, 1, 2, 3}}), mv::TournamentError);

    const CTournoi trn = load(round_in_progress(), "plain");
    // In order: player 1 meets 2 and not 3 in round 3; round 0 is before the first; round 6 is
    // past the five rounds; code 11 is outside the table; there is no player 9.
    for (const mv::ResultWrite& w :
         std::vector<mv::ResultWrite>{{3, 1, 3, 3}, {0, 1, 2, 3}, {6, 1, 2, 3}, {3, 1, 2, 11}, {3, 9, 2, 3}}) {
        SCOPED_TRACE(std::to_string(w.rnd) + " " + std::to_string(w.ref) + "-" + std::to_string(w.adv) + " " +
                     std::to_string(w.code));
        EXPECT_THROW(trn.with_results({w}), mv::TournamentError);
    }
    // The counterpart to the refusals: the right opponent, round and code are accepted, so the
    // errors above do not come from the tournament itself.
    EXPECT_NO_THROW(trn.with_results({{3, 1, 2, 3}}));
}

// ---------------------------------------------------------------------------------------
// Orders, on tournaments built in memory

mv::CPlayer make_player(int ref, std::string nom, std::string prenom, int elo, int level, std::vector<Points> cumul) {
    // `cumul[r]` becomes record r, beginning with the record before round 1, which has no pairing.
    // Real and cumulative scores are set equal, so these players have no extra points.
    mv::CPlayer p(ref, std::move(nom), std::move(prenom));
    p.elo = elo;
    p.titre_level = level;
    for (std::size_t r = 0; r < cumul.size(); ++r) {
        mv::CRonde rec;
        rec.has_pairing = r > 0;
        rec.point_cumul = cumul[r];
        rec.reel_total = cumul[r];
        p.rondes.push_back(rec);
    }
    return p;
}

CTournoi loaded(std::vector<mv::CPlayer> players, int no_exempt = 0) {
    CTournoi trn("memory");
    for (auto& p : players) trn.players.insert_or_assign(p.ref, std::move(p));
    trn.no_exempt = no_exempt;
    // "memory" is not a file. Setting `isload` by hand marks the players as present, so nothing
    // tries to read that path.
    trn.isload = true;
    return trn;
}

Points R(double v) { return Points::real(v); }

TEST(Standings, OrderByPointsThenRatingTitleAndNamesByCodePoint) {
    const CTournoi trn = loaded({
        make_player(1, "Zoé", "a", 1500, 0, {R(0), R(1)}),
        make_player(2, "Élodie", "a", 1500, 0, {R(0), R(1)}),   // É after every plain letter
        make_player(3, "zoé", "a", 1500, 0, {R(0), R(1)}),      // small letters after capitals
        make_player(4, "Zoé", "a", 1500, 0, {R(0), R(1)}),      // equal to 1: Ref order
        make_player(5, "Zoé", "", 1500, 0, {R(0), R(1)}),       // a prefix comes first
        make_player(6, "Anna", "a", 1500, 6, {R(0), R(1)}),     // higher title first
        make_player(7, "Yves", "a", 1600, 0, {R(0), R(1)}),     // higher rating first
        make_player(8, "Last", "a", 2800, 10, {R(0), R(0.5)}),  // fewer points
        make_player(9, "Top", "a", 1000, 0, {R(0), R(1.5)}),
    });
    // The second argument is the record whose scores count. Player 9 leads with 1.5; at 1 point
    // each, 7 comes first by rating, 6 by title, then the names decide: 5, 1, 4 are "Zoé", 3
    // starts with a small z and 2 with É. Player 8 has the best rating but only 0.5.
    EXPECT_EQ(mv::get_players_sorted(trn.players, 1), (std::vector<int>{9, 7, 6, 5, 1, 4, 3, 2, 8}));
    // before round 1 everyone has 0: rating, title, names
    EXPECT_EQ(mv::get_players_sorted(trn.players, 0), (std::vector<int>{8, 7, 6, 5, 1, 4, 3, 2, 9}));
    // The players have records 0 and 1 only, so both neighbours of that range must fail instead of
    // sorting by a score that does not exist.
    EXPECT_THROW(mv::get_players_sorted(trn.players, 2), mv::TournamentError);
    EXPECT_THROW(mv::get_players_sorted(trn.players, -1), mv::TournamentError);
}

TEST(BoardOrder, LeadingScoreThenSumThenBetterPlayerWithByeOnBlackLast) {
    // scores before round 2 are record 1
    CTournoi trn = loaded(
        {
            make_player(1, "A", "", 1500, 0, {R(0), R(3)}),
            make_player(2, "B", "", 1500, 0, {R(0), R(1)}),
            make_player(3, "C", "", 1500, 0, {R(0), R(2)}),
            make_player(4, "D", "", 1500, 0, {R(0), R(2)}),
            make_player(5, "E", "", 1500, 0, {R(0), R(2)}),
            make_player(6, "F", "", 1500, 0, {R(0), R(1.5)}),
            make_player(7, "G", "", 1400, 0, {R(0), R(1)}),
            make_player(8, "H", "", 1400, 0, {R(0), R(1)}),
            make_player(9, "I", "", 1700, 0, {R(0), R(1)}),
            make_player(10, "J", "", 1400, 0, {R(0), R(1)}),
            make_player(11, "K", "", 2500, 0, {R(0), R(5)}),
            make_player(12, "EXEMPT", "", 0, 0, {R(0), R(0)}),
        },
        12);
    const std::vector<mv::pairing_board> pairs{
        {11, 12, "..", ""},  // 0: bye on Black: last despite the best score
        {5, 6, "..", ""},    // 1: (2, 1.5)
        {7, 8, "..", ""},    // 2: (1, 1), leader rated 1400
        {3, 4, "..", ""},    // 3: (2, 2)
        {1, 2, "..", ""},    // 4: (3, 1)
        {9, 10, "..", ""},   // 5: (1, 1), leader rated 1700
        {12, 7, "..", ""},   // 6: bye on White is an ordinary board: (0, 1), last but one
    };
    // The result lists positions in `pairs`. 1-2 leads with 3; 3-4 and 5-6 both lead with 2, and
    // the sums 4 and 3.5 separate them; 9-10 and 7-8 tie at 1 and 2, so the rating 1700 beats
    // 1400. Board 11-12 goes last only because 12 is `no_exempt`; by score its 5 points would put
    // it first.
    EXPECT_EQ(mv::sort_pairing(pairs, 2, trn), (std::vector<std::size_t>{4, 3, 1, 5, 2, 6, 0}));
    EXPECT_TRUE(mv::sort_pairing({}, 2, trn).empty());
    // A board that names an unknown player cannot be scored and raises an error rather than being
    // sorted somewhere.
    EXPECT_THROW(mv::sort_pairing({{1, 99, "..", ""}}, 2, trn), mv::TournamentError);
    // Sorting round 3 needs the scores of record 2, and these players stop at record 1.
    EXPECT_THROW(mv::sort_pairing(pairs, 3, trn), mv::TournamentError);
}

}  // namespace
