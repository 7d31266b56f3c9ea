#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "eventdb/checkin.h"
#include "eventdb/dbtools.h"
#include "foundation/console.h"
#include "foundation/settings.h"
#include "support/console.h"
#include "support/tempdir.h"

namespace {

using mv::Value;

const std::string kDashes(77, '-');

using mvtest::ConsoleCapture;

// The console report of app_stop for `values` (already in their printed form).
std::string stop_report(const std::vector<std::string>& printed) {
    std::string out = kDashes + " STOP1\n";
    for (const auto& p : printed) out += p + "\n";
    return out + kDashes + "\n";
}

// Runs `f`, expecting the exit request; answers what reached the console meanwhile, from the
// first STOP1 line on (debug lines before it are not part of the report).
template <class F>
std::string stop_output(F f) {
    ConsoleCapture console;
    EXPECT_THROW(f(), mv::ExitRequest);
    const std::string text = console.text();
    const auto at = text.find(kDashes + " STOP1");
    return at == std::string::npos ? text : text.substr(at);
}

class CheckIn : public ::testing::Test {
protected:
    void SetUp() override {
        mv::set_config_sys_section(dir_.path() / "config.ini");
        mv::setcfg("general", "odbc", "SQLite3");
        mv::setcfg("Event", "abville", "CHK");
        mv::setcfg("pointage", "source", "0");
        mv::setcfg("pointage", "mdb", "");
        mv::setcfg("pointage", "db", "");
        mv::setcfg("pointage", "mysql", "");
        mv::setcfg("pointage", "dbtype", "sqlite3");
    }

    // An empty file is an empty SQLite database; the table is made through exec3 itself.
    std::string make_checkin_db(const std::string& name) {
        const std::string file = dir_.write(name, "").string();
        mv::exec3(file, "CREATE TABLE joueurs (Ref INTEGER, Nom TEXT, Pointe INTEGER)", true, 0);
        mv::exec3(file, "INSERT INTO joueurs VALUES (1, 'Alpha', 0), (2, 'O''Brien', 0), (3, 'Gamma', 1)", true, 0);
        return file;
    }

    mvtest::TempDir dir_;
};

TEST(AppStop, ReportThenExitRequestThatOrdinaryHandlersMiss) {
    EXPECT_EQ(stop_output([] { mv::app_stop(); }), stop_report({}));
    EXPECT_EQ(stop_output([] { mv::app_stop("erreur sur x.zedu", "bad file"); }),
              stop_report({"'erreur sur x.zedu'", "'bad file'"}));

    bool passed_ordinary_handler = false;
    try {
        try {
            ConsoleCapture quiet;
            mv::app_stop("dbtype manquant");
        } catch (const std::exception&) {
            ADD_FAILURE() << "the exit request was caught as an ordinary error";
        }
    } catch (const mv::ExitRequest&) {
        passed_ordinary_handler = true;
    }
    EXPECT_TRUE(passed_ordinary_handler);
}

TEST_F(CheckIn, MissingSettingsStop) {
    struct Case {
        const char* dbtype;
        const char* source;  // "2" names an incomplete section: no file name can be formed
        std::string report;
    };
    const std::vector<Case> cases = {
        {"", "0", "'dbtype manquant'"},
        {"MDB", "0", "'dbtype manquant'"},
        {"SQLite3", "0", "'dbtype manquant'"},
        {"access", "0", "'dbtype manquant'"},
        {"mdb", "2", "'mdb MANQUANTE pour le pointage'"},
        {"sqlite3", "2", "'dblite MANQUANTE pour le pointage'"},
        {"mysql", "0", "'mysql_url MANQUANTE'"},
    };
    mv::setcfg("Tournoi-2", "File", "");
    mv::setcfg("Tournoi-2", "NoHomologation", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dbtype);
        mv::setcfg("pointage", "dbtype", c.dbtype);
        mv::setcfg("pointage", "source", c.source);
        EXPECT_EQ(stop_output([] { mv::exec_qury_all_cumulatif("select 1"); }), stop_report({c.report}));
    }
}

TEST_F(CheckIn, SqliteKindUsesTheDbEntryWithDbEnding) {
    // The "db" entry falls back to the cumulative name; the SQLite file adds ".db" to it.
    const std::string file = make_checkin_db("cumulatif-CHK.zedu.db");
    const Value rows = mv::exec_qury_all_cumulatif("SELECT Ref, Nom FROM joueurs WHERE Pointe = 0 ORDER BY Ref");
    EXPECT_EQ(rows, (Value{{{"Ref", 1}, {"Nom", "Alpha"}}, {{"Ref", 2}, {"Nom", "O'Brien"}}}));

    // The whole-event check-in update with its three values, committed.
    const std::string update = "UPDATE joueurs SET Pointe = ? WHERE Ref = ? AND Nom = ?";
    EXPECT_EQ(mv::exec_qury_all_cumulatif(update, true, {1, 2, "O'Brien"}), Value::array());
    // Without commit the change is discarded with the call's connection.
    mv::exec_qury_all_cumulatif(update, false, {1, 1, "Alpha"});
    EXPECT_EQ(mv::exec3(file, "SELECT Ref FROM joueurs WHERE Pointe = 1 ORDER BY Ref", false, 0),
              (Value{{{"Ref", 2}}, {{"Ref", 3}}}));

    // A statement error reaches the caller as an ordinary error.
    EXPECT_THROW(mv::exec_qury_all_cumulatif("SELECT nothing FROM nowhere"), std::runtime_error);

    mv::setcfg("pointage", "db", (dir_.path() / "named").string());
    make_checkin_db("named.db");
    EXPECT_EQ(mv::exec_qury_all_cumulatif("SELECT count(*) AS n FROM joueurs"), (Value{{{"n", 3}}}));
}

TEST_F(CheckIn, SqliteKindMissingFileStopsWithoutCreatingIt) {
    const std::string expected = (dir_.path() / "cumulatif-CHK.zedu.db").string();
    EXPECT_EQ(stop_output([] { mv::exec_qury_all_cumulatif("select 1"); }),
              stop_report({"'db introuvable: " + expected + " '"}));
    EXPECT_FALSE(std::filesystem::exists(expected));
}

TEST_F(CheckIn, Exec3ParmReplacementAndResultShapes) {
    const std::string file = make_checkin_db("t.db");
    mv::exec3(file, "CREATE TABLE parm (x INTEGER)", true, 0);

    // Every "[parm]" becomes the table name.
    EXPECT_EQ(
        mv::exec3(file, "SELECT count(*) AS n FROM [parm] WHERE Ref IN (SELECT Ref FROM [parm])", false, 0, "joueurs"),
        (Value{{{"n", 3}}}));
    // Without a table name the statement runs unchanged: SQLite reads [parm] as the table parm.
    EXPECT_EQ(mv::exec3(file, "SELECT count(*) AS n FROM [parm]", false, 0), (Value{{{"n", 0}}}));

    EXPECT_EQ(mv::exec3(file, "SELECT x FROM parm", false, 1), (Value{{"code", 0}, {"data", Value::array()}}));
    EXPECT_EQ(mv::exec3(file, "SELECT Nom FROM joueurs WHERE Ref = ?", false, 1, "", {3}),
              (Value{{"code", 0}, {"data", {{{"Nom", "Gamma"}}}}}));

    for (const char* bad : {"joueurs; DROP TABLE joueurs", "1abc", "a b", "x'y"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(mv::exec3(file, "SELECT * FROM [parm]", false, 0, bad), std::invalid_argument);
    }
    EXPECT_EQ(mv::exec3(file, "SELECT count(*) AS n FROM joueurs", false, 0), (Value{{{"n", 3}}}));
}

TEST_F(CheckIn, MdbKindUsesTheCachedPairingFile) {
    // An empty file opens as an empty database through the SQLite ODBC driver.
    const std::string file = dir_.write("checkin.zedu", "").string();
    mv::setcfg("pointage", "dbtype", "mdb");
    mv::setcfg("pointage", "mdb", file);
    EXPECT_EQ(mv::exec_qury_all_cumulatif("CREATE TABLE joueurs (Ref INTEGER, Nom TEXT, Pointe INTEGER)", true),
              Value::array());
    mv::exec_qury_all_cumulatif("INSERT INTO joueurs VALUES (?, ?, ?)", true, {7, "Delta", 0});
    EXPECT_EQ(
        mv::exec_qury_all_cumulatif("UPDATE joueurs SET Pointe = ? WHERE Ref = ? AND Nom = ?", true, {1, 7, "Delta"}),
        Value::array());
    EXPECT_EQ(mv::exec_mdb(file, "SELECT Ref, Pointe FROM joueurs"), (Value{{{"Ref", 7}, {"Pointe", 1}}}));

    // A file that cannot be opened stops with the file name and the driver's error.
    const std::string missing = (dir_.path() / "absent.zedu").string();
    mv::setcfg("pointage", "mdb", missing);
    const std::string out = stop_output([] { mv::exec_qury_all_cumulatif("select 1"); });
    EXPECT_EQ(out.rfind(kDashes + " STOP1\n'erreur sur " + missing + "'\n'", 0), 0u) << out;
    EXPECT_FALSE(std::filesystem::exists(missing));
    mv::close_zached_db();
}

TEST_F(CheckIn, FileNamesFromTheSettingsGoThroughThePathLayer) {
    mvtest::WorkingFolder here(dir_.path());
    dir_.write("data/checkin.zedu", "");
    make_checkin_db("data/pointage.db");
    dir_.write("D:\\checkin.zedu", "");  // what a Windows path named here before
    dir_.write("D:\\pointage.db", "");
    struct Case {
        const char* dbtype;
        const char* entry;  // "mdb" or "db" of section pointage
        const char* value;
        bool found;
    };
    const Case cases[] = {
        {"mdb", "mdb", "data\\checkin.zedu", true},
        {"mdb", "mdb", "D:\\checkin.zedu", false},
        {"sqlite3", "db", "data\\pointage", true},
        {"sqlite3", "db", "D:\\pointage", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        mv::setcfg("pointage", "dbtype", c.dbtype);
        mv::setcfg("pointage", "mdb", "");
        mv::setcfg("pointage", "db", "");
        mv::setcfg("pointage", c.entry, c.value);
        if (c.found) {
            ConsoleCapture quiet;
            EXPECT_EQ(mv::exec_qury_all_cumulatif("select 1 as one"), (Value{{{"one", 1}}}));
        } else {
            const std::string out = stop_output([] { mv::exec_qury_all_cumulatif("select 1 as one"); });
            EXPECT_NE(out.find(std::string(c.dbtype) == "mdb" ? "'erreur sur " : "'db introuvable: "),
                      std::string::npos)
                << out;
        }
    }
    mv::close_zached_db();
}

}  // namespace
