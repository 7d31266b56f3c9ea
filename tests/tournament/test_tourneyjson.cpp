// The event export: the whole document against golden files, the per-tournament entry and
// the file writing.
#include "tournament/tourneyjson.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "eventdb/eventfile.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/jsonwriter.h"
#include "foundation/settings.h"
#include "support/console.h"
#include "support/foreignlock.h"
#include "support/shape.h"
#include "support/tempdir.h"
#include "tools/demoevent/demoevent.h"
#include "tools/pairingfixture/pairingfixture.h"

namespace mv {
namespace {

namespace fs = std::filesystem;
namespace pf = mv::pairingfixture;
using pf::Result;

// The build has to define this macro; both expected export files are read from the folder it
// names.
const fs::path GOLDEN = MIRVANE_GOLDEN_DIR;

using mvtest::ConsoleCapture;

// A Swiss open of five rounds, round 2 in progress: a bye on Black in round 1, accented
// names, an empty first name, an unrated player, a null category.
pf::Tournament open_a() {
    // Accented letters are written as UTF-8 bytes in hex escapes, here and in the texts below.
    pf::Tournament t = pf::tournament("Open A \xC3\xA9t\xC3\xA9", 5, "12345");
    t.set_info("Dep1", "Br\xC3\xA9silien").set_info("Dep2", "Solkoff").set_info("Dep3", "Performance");
    // The club name is split after \x89 because a hex escape takes every hex digit that follows:
    // joined, the "c" of "chiquier" would become part of the escape.
    t.add("DUPONT", "Jean", 1850)
        .with_club(
            "\xC3\x89"
            "chiquier Ni\xC3\xA7ois")
        .ligue = "PACA";
    t.at(1).cp = "06000";
    t.add("MARTIN", "\xC3\x89lise", 1720).with_title("mf").with_club("Cercle \"Les Fous\"").ligue = "IDF";
    t.at(2).cat = "SenF";
    // A null category, unlike a null last name, does not stop the export: it comes out as the text
    // "None".
    t.add("L\xC3\x89GER", "", 1600).set("Cat", nullptr);
    t.add("NGUYEN", "Anh", 0).rapide = 1450;
    t.at(4).cat = "PouM";
    t.add("O'BRIEN", "Se\xC3\xA1n", 1500).federation = "IRL";
    t.add_bye();
    // Round 1 seats all five players: 1 against 2, 3 against 4, and player 5 with the bye on board
    // 3.
    t.pair(1, 1, 2, Result::WhiteWins).pair(1, 3, 4, Result::Draw).bye(1, 5, 3, "B");
    // Game 4-1 has no result yet, which keeps round 2 in progress. Player 3 is left over and gets
    // opponent 0, so the round has a player without a game.
    t.pair(2, 4, 1, Result::Pending).pair(2, 2, 5, Result::WhiteWins).set_round(3, 2, 0, "F", 0);
    return t;
}

// A four-player round robin, all three rounds played, with a tie-break name that selects
// no computation.
pf::Tournament round_robin() {
    pf::Tournament t = pf::tournament("Toutes rondes", 3);
    // "Harkness" is the name the export reports as unknown; the golden file test looks for that
    // message. Dep3 is empty, a case of its own.
    t.set_info("Pairing", "Berger").set_info("Dep1", "Harkness").set_info("Dep2", "Cumulatif").set_info("Dep3", "");
    t.add("AUBERT", "Luc", 2100);
    t.add("BLANC", "Marc", 2050);
    t.add("COSTE", "Paul", 1990);
    t.add("DAVID", "Yann", 1900);
    // Over the three rounds each pair meets once: 1-4 and 2-3, then 4-3 and 1-2, then 2-4 and 3-1.
    t.pair(1, 1, 4, Result::WhiteWins).pair(1, 2, 3, Result::Draw);
    t.pair(2, 4, 3, Result::BlackWins).pair(2, 1, 2, Result::Draw);
    t.pair(3, 2, 4, Result::WhiteWins).pair(3, 3, 1, Result::Draw);
    return t;
}

// Gives each test its own folder with its own settings file and event. The export takes no
// argument and works on the event loaded last, so a test has to load its event before it exports.
// The result appears in "out" beside the event's yaml file.
class EventExport : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings are pointed at the test's folder before the first setcfg, so that this
        // value and the later ones belong to that configuration.
        set_config_sys_section(dir_.path() / "config.ini");
        setcfg("general", "odbc", "SQLite3");
    }

    // Writes event.yaml with these tournament lines (and sections) and loads it.
    void load_event(const std::string& yaml) {
        const auto file = dir_.write("event.yaml", yaml);
        load_event_info(file.string(), true);
    }

    fs::path out(const std::string& name) const { return dir_.path() / "out" / name; }

    // Each file gets its own name: connections stay open per path for the whole process.
    std::string write(const pf::Tournament& t) {
        const auto file = dir_ / ("t" + std::to_string(++files_) + ".zedu");
        t.write(file);
        return file.string();
    }

    mvtest::TempDir dir_;
    // Raised before use, so the first file of a test is t1.zedu.
    int files_ = 0;
};

// "YYYY-MM-DD HH:MM:SS" with ".ffffff" unless the microseconds are 0.
bool is_stamp(const std::string& s) {
    // A "d" stands for one digit; each other character has to match itself.
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    // Either 19 characters or 26, the 7 extra ones being the point and six digits. This bound also
    // keeps the loop below inside the pattern.
    if (s.size() != shape.size() && s.size() != shape.size() + 7) return false;
    const std::string full = shape + ".dddddd";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        // In the short form the loop ends before the fraction, so the longer pattern serves both.
        // At index 4, for example, only "-" passes.
        if (full[i] == 'd' ? !digit : s[i] != full[i]) return false;
    }
    return true;
}

// The document with its stamp replaced by a fixed one.
std::string fixed_stamp(std::string text) {
    // The key includes the blank after the colon, which both the one-line and the indented layout
    // write.
    const std::string key = "\"stamp\": \"";
    const auto from = text.find(key);
    EXPECT_NE(from, std::string::npos);
    // EXPECT_NE records the failure but does not leave the function. Without this return the
    // position arithmetic would start from npos.
    if (from == std::string::npos) return text;
    const auto start = from + key.size();
    const auto end = text.find('"', start);
    EXPECT_TRUE(is_stamp(text.substr(start, end - start))) << text.substr(start, end - start);
    // Both stamp lengths are replaced by the same 26 characters, the ones the golden files hold,
    // so a run that happens on microsecond 0 compares equal too.
    return text.replace(start, end - start, "2024-05-04 14:30:00.250000");
}

// Exports two tournaments with an entry of empty fields between them, and colors that mix a text,
// an integer, a fraction and an accented word. What becomes of each is settled by comparing both
// layouts byte for byte.
TEST_F(EventExport, WholeEventMatchesGoldenFiles) {
    open_a().write(dir_ / "open_a.zedu");
    round_robin().write(dir_ / "rr.zedu");
    load_event(
        "event:\n  name: Golden\n"
        "tournois:\n"
        "  - OpenA;open_a.zedu;12345;X;1\n"
        "  - ';;;;'\n"
        "  - RR;rr.zedu;;X;0\n"
        "colors:\n  fond: \"#ffcc00\"\n  liste: [1, 2.5, \"\xC3\xA9t\xC3\xA9\"]\n");
    // The capture has to exist before the export starts, or the message about the unknown
    // tie-break would be missed.
    ConsoleCapture console;
    generate_json_interne_eventfile();
    // An unknown tie-break is reported but does not stop the export: the files compared below are
    // still written.
    EXPECT_NE(console.text().find("deparatge non connu: Harkness"), std::string::npos);

    const std::string line = mvtest::read_file(out("i_event.json"));
    const std::string indented = mvtest::read_file(out("i_event_indent.json"));
    EXPECT_EQ(fixed_stamp(line), mvtest::read_file(GOLDEN / "export_event.json"));
    EXPECT_EQ(fixed_stamp(indented), mvtest::read_file(GOLDEN / "export_event_indent.json"));
    // nothing but the two files: the temporary files were renamed
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path() / "out")) ++files;
    EXPECT_EQ(files, 2);
}

// The first entry fails on its content, the second on its file format. Each gets its own error
// line, and neither keeps the third from being exported.
TEST_F(EventExport, UnusableTournamentIsLeftOutAndTheOthersExported) {
    pf::Tournament bad = round_robin();
    bad.set_round(2, 1, 3, "B", 12);  // no such result code
    const std::string bad_file = write(bad);
    dir_.write("garbage.zedu", "this is not a database\n");
    open_a().write(dir_ / "open_a.zedu");
    // The first entry gives the full path that write returned, the other two a bare name, looked
    // up in the folder of event.yaml.
    load_event("tournois:\n  - Bad;" + bad_file +
               ";1;X;1\n  - Garbage;garbage.zedu;2;X;1\n  - OpenA;open_a.zedu;3;X;1\n");
    ConsoleCapture console;
    generate_json_interne_eventfile();
    EXPECT_NE(console.text().find("!!!!ERROR export Bad " + bad_file + ": "), std::string::npos) << console.text();
    EXPECT_NE(console.text().find("!!!!ERROR export Garbage "), std::string::npos) << console.text();

    const Value doc = Value::parse(mvtest::read_file(out("i_event.json")));
    // "extra" still counts all three entries of the event, while "Trn" holds only the one that
    // could be exported.
    EXPECT_EQ(doc["extra"].size(), 3u);
    ASSERT_EQ(doc["Trn"].size(), 1u);
    // The key is the entry's position in the event, so it stays "3" when the two before it drop
    // out. It is not the third field of the line: the locked tournament test has 3 there and finds
    // its entry under "1".
    EXPECT_EQ(doc["Trn"].begin().key(), "3");
    EXPECT_EQ(doc["Trn"]["3"]["data"]["Rd01"][0]["TrnId"], "OpenA");
}

// A publication during another program's save: the file is waited for as a write would
// be; one still locked after that keeps its last entry, and one never exported puts the
// export off (no upload shows the event without it).
TEST_F(EventExport, ALockedTournamentIsWaitedForThenKeepsItsLastEntry) {
    const std::string file = write(open_a());
    load_event("tournois:\n  - OpenA;" + file + ";3;X;1\n");
    auto entry_name = [&] {
        const Value doc = Value::parse(mvtest::read_file(out("i_event.json")));
        const auto players = doc.value(Value::json_pointer("/Trn/1/players"), Value::array());
        EXPECT_EQ(doc["Trn"].size(), 1u);
        return players.empty() ? std::string("<none>") : players[0].value("nom", std::string("<none>"));
    };
    ConsoleCapture console;
    {
        // The lock is held to the end of the block, longer than the short wait, so the export
        // gives up. With no earlier entry to fall back on it throws and writes no file.
        setcfg("general", "busy_wait", "0.3");
        mvtest::ForeignLock lock(file);
        EXPECT_THROW(generate_json_interne_eventfile(), pairingfile::FileError);
        EXPECT_NE(console.text().find("export remis: "), std::string::npos) << console.text();
        EXPECT_FALSE(fs::exists(out("i_event.json")));
    }
    // The lock went with the block above, so this export succeeds and leaves the entry the later
    // steps can fall back on.
    generate_json_interne_eventfile();
    EXPECT_EQ(entry_name(), "DUPONT Jean");

    // The new name tells a fresh reading from a repeated entry: DURAND if the file was read again,
    // DUPONT if not.
    mvtest::foreign_sql(file, "update joueur set Nom = 'DURAND' where Ref = 1");
    {
        // The wait is now far longer than the 400 ms the lock lasts, so the export has to outlast
        // the lock and read the new name.
        setcfg("general", "busy_wait", "10");
        auto lock = std::make_unique<mvtest::ForeignLock>(file);
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            lock->release();
        });
        generate_json_interne_eventfile();
        // The thread uses the lock and has to be joined before either is destroyed; destroying a
        // std::thread that is still joinable ends the program.
        release.join();
        EXPECT_EQ(entry_name(), "DURAND Jean");
    }

    // The file now says DUVAL, but the lock outlasts the wait. DURAND in the export therefore
    // shows that the previous entry was used.
    mvtest::foreign_sql(file, "update joueur set Nom = 'DUVAL' where Ref = 1");
    setcfg("general", "busy_wait", "0.3");
    mvtest::ForeignLock lock(file);
    generate_json_interne_eventfile();
    EXPECT_EQ(entry_name(), "DURAND Jean");
    EXPECT_NE(console.text().find("occupé, dernier état repris"), std::string::npos) << console.text();
}

// Empty parts are written as an empty array or object rather than left out; without a colors
// section, "colors" is an empty object.
TEST_F(EventExport, EventWithoutTournamentsStillWritesBothFiles) {
    load_event("event:\n  name: Empty\n");
    generate_json_interne_eventfile();
    for (const char* name : {"i_event.json", "i_event_indent.json"}) {
        const Value doc = Value::parse(mvtest::read_file(out(name)));
        EXPECT_EQ(doc["extra"], Value::array()) << name;
        EXPECT_EQ(doc["Trn"], Value::object()) << name;
        EXPECT_EQ(doc["params"]["colors"], Value::object()) << name;
    }
    const std::string line = mvtest::read_file(out("i_event.json"));
    // The one-line layout has no line break at all, not even at its end.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find(R"("Trn": {})"), std::string::npos);
}

TEST_F(EventExport, ParamsBlock) {
    load_event("colors: [red, blue]\n");
    const Value params = json_params();
    std::vector<std::string> keys;
    // Collected in the order of iteration, so the comparison checks the order of the keys as well
    // as their presence.
    for (auto it = params.begin(); it != params.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "prg", "stamp", "colors"}));
    EXPECT_EQ(params["format"], "1.1");
    EXPECT_EQ(params["prg"], std::string(VERSION));
    EXPECT_TRUE(is_stamp(params["stamp"].get<std::string>())) << params["stamp"];
    EXPECT_EQ(params["colors"], Value::parse(R"(["red", "blue"])"));
}

// The text form is the document's text, stamp aside, for each event loaded in turn; it
// says where its stamp lies.
TEST_F(EventExport, ParamsTextIsTheParamsWritten) {
    // The third event has a color shaped like a stamp, which must not be taken for the real one.
    // The last repeats the first: returning to an earlier event has to give that event's text
    // again.
    for (const char* event : {"colors: [red, blue]\n", "name: x\n", "colors: {a: \"0000-00-00 00:00:00.000000\"}\n",
                              "colors: [red, blue]\n"}) {
        SCOPED_TRACE(event);
        load_event(event);
        // Asked twice for each event, since a repeated call on an unchanged event has to give the
        // same text and a valid stamp position.
        for (int i = 0; i < 2; ++i) {
            const ParamsText params = json_params_text();
            EXPECT_TRUE(is_stamp(params.text.substr(params.stamp_at, params.stamp_size))) << params.text;
            // The 10 characters before the stamp are the key in quotes (7), the colon, the blank
            // and the opening quote, so stamp_at points at the first digit.
            EXPECT_EQ(params.text.substr(params.stamp_at - 10, 10), "\"stamp\": \"") << params.text;
            // The two calls take their stamps at different moments, so only the rest can be
            // compared.
            EXPECT_EQ(mvtest::without_stamp(params.text), mvtest::without_stamp(json_dumps(json_params())));
        }
    }
}

// Keeps the map's own order, so comparing the result with a list also checks the order.
std::vector<std::string> keys_of(const Value& map) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST_F(EventExport, RoundsAreWrittenUpToTheFirstWithoutBoards) {
    // 12 planned rounds, rounds 1 to 10 paired
    pf::Tournament t = pf::tournament("Long", 12);
    t.add("UN", "a", 1500);
    t.add("DEUX", "b", 1400);
    // Player 1 has White in odd rounds and player 2 in even ones. Ten paired rounds also take the
    // round keys to two digits, Rd10 after Rd09.
    for (int r = 1; r <= 10; ++r) t.pair(r, r % 2 ? 1 : 2, r % 2 ? 2 : 1, Result::Draw);
    const std::string file = write(t);

    const Value all = generate_tournoi_intern2json(file, "L");
    EXPECT_EQ(keys_of(all), (std::vector<std::string>{"info", "data", "players", "GA"}));
    EXPECT_EQ(keys_of(all["data"]), (std::vector<std::string>{"Rd01", "Rd02", "Rd03", "Rd04", "Rd05", "Rd06", "Rd07",
                                                              "Rd08", "Rd09", "Rd10"}));
    EXPECT_EQ(all["info"]["last_pairing_ronde"], 10);
    EXPECT_EQ(all["data"]["Rd10"][0]["Ronde"], 10);

    // one round asked for: that round alone; "extra" only when given
    const Value one = generate_tournoi_intern2json(file, "L", 4, Value::array({"x"}));
    EXPECT_EQ(keys_of(one), (std::vector<std::string>{"info", "data", "extra", "players", "GA"}));
    EXPECT_EQ(keys_of(one["data"]), (std::vector<std::string>{"Rd04"}));
    // An empty array counts as no "extra": the key is left out, not written empty.
    EXPECT_EQ(generate_tournoi_intern2json(file, "L", 0, Value::array()).count("extra"), 0u);
}

TEST_F(EventExport, TournamentsWithoutBoards) {
    const struct {
        std::string what;
        int rounds;
        bool has_last_round;
    } cases[] = {
        {"no rounds planned", 0, false},
        {"round 1 not paired", 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pf::Tournament t = pf::tournament("Vide", c.rounds);
        t.add("UN", "a", 1500);
        t.add("DEUX", "b", 1400);
        const Value trn = generate_tournoi_intern2json(write(t), "V");
        EXPECT_EQ(trn["data"], Value::object());
        // "data" is empty in both cases; what tells them apart is last_pairing_ronde, missing only
        // when no round is planned.
        EXPECT_EQ(trn["info"].contains("last_pairing_ronde"), c.has_last_round);
        EXPECT_EQ(trn["GA"]["data"].size(), 2u);
    }
}

TEST_F(EventExport, PlayersAreTextsWithoutTheBye) {
    Value json_trn = Value::object();
    add2json_players(write(open_a()), json_trn);
    const Value& players = json_trn["players"];
    // open_a adds five players and the bye, six entries in all; the bye is not listed.
    ASSERT_EQ(players.size(), 5u);
    // A rating is written as its number and a letter, "0 F" where none was set, and the club text
    // joins club, league and federation.
    EXPECT_EQ(players[0], Value::parse(R"({"nom": "DUPONT Jean", "cat": "SenM", "elo": "1850 F",
        "rapide": "0 F", "blitz": "0 F", "club": "\u00c9chiquier Ni\u00e7ois - PACA FRA", "CP": "06000"})"));
    EXPECT_EQ(players[2]["nom"], "L\xC3\x89GER ");  // empty first name: trailing blank
    EXPECT_EQ(players[2]["cat"], "None");
    EXPECT_EQ(players[3]["rapide"], "1450 F");
    // The bye would appear with a trailing blank, as a player with an empty first name does, so
    // that is the form looked for.
    for (const Value& p : players) EXPECT_NE(p["nom"], "EXEMPT ");

    pf::Tournament nameless = open_a();
    // A null last name is an error, unlike the null category above.
    nameless.at(2).set("Nom", nullptr);
    Value other = Value::object();
    EXPECT_THROW(add2json_players(write(nameless), other), TournamentError);
}

TEST_F(EventExport, DemoEventIsExported) {
    demoevent::EventOptions opt;
    opt.open_players = 21;
    opt.haley_players = 12;
    opt.rr_players = 5;
    opt.password = "not-used";
    const auto files = demoevent::write_demo_event(dir_.path() / "demo", opt);
    load_event_info(files.event_yaml.string(), true);
    ConsoleCapture console;
    generate_json_interne_eventfile();
    EXPECT_EQ(console.text().find("!!!!ERROR"), std::string::npos) << console.text();

    // The demo event lies in its own subfolder, so its output is not where the fixture's out()
    // looks.
    const fs::path out_dir = files.event_yaml.parent_path() / "out";
    const Value line = Value::parse(mvtest::read_file(out_dir / "i_event.json"));
    const Value indented = Value::parse(mvtest::read_file(out_dir / "i_event_indent.json"));
    EXPECT_EQ(line, indented);
    EXPECT_EQ(keys_of(line["Trn"]), (std::vector<std::string>{"1", "2", "3"}));
    const Value& open = line["Trn"]["1"];
    // round 6 of 9 paired, about half of its results entered
    EXPECT_EQ(open["info"]["last_pairing_ronde"], 6);
    EXPECT_EQ(keys_of(open["data"]).back(), "Rd06");
    int pending = 0, entered = 0;
    // An empty RES is a game without a result. Both counts have to be above zero for the round to
    // be partly entered.
    for (const Value& row : open["data"]["Rd06"]) (row["RES"] == "" ? pending : entered)++;
    EXPECT_GT(pending, 0);
    EXPECT_GT(entered, 0);
    EXPECT_EQ(open["players"].size(), 21u);
    EXPECT_EQ(open["GA"]["data"].size(), 21u);
    // the round robin of 5 has a bye: round 1 has three boards, the bye one last
    const Value& rr = line["Trn"]["3"];
    EXPECT_EQ(rr["data"]["Rd01"].size(), 3u);
    EXPECT_EQ(rr["data"]["Rd01"].back()["p2"]["name"], "EXEMPT");

    // the same seed gives the same files
    const auto again = demoevent::write_demo_event(dir_.path() / "again", opt);
    // The second set is written with the same options to another folder, so equal bytes also show
    // that the folder leaves no trace in the files.
    for (std::size_t i = 0; i < files.pairing_files.size(); ++i) {
        EXPECT_EQ(mvtest::read_file(files.pairing_files[i]), mvtest::read_file(again.pairing_files[i]));
    }
}

}  // namespace
}  // namespace mv
