// Connection and cursor records over real engines: pairing files (SQLite files built by the
// fixture builder) through the SQLite3 ODBC driver and SQLite natively (MariaDB through the
// toolkit variant: test_mariadb.cpp).
#include "eventdb/sqlgate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "foundation/console.h"
#include "foundation/runlog.h"
#include "foundation/settings.h"
#include "support/console.h"
#include "support/tempdir.h"
#include "tools/pairingfixture/pairingfixture.h"

namespace fs = std::filesystem;
using namespace mv;
namespace pf = mv::pairingfixture;

namespace {

// Settings with the SQLite3 ODBC driver as the pairing-file driver.
void use_driver(const std::string& driver) {
    // The flag lasts as long as the process, so the first call loads the ini text and later calls
    // go straight to the setcfg below.
    static bool loaded = false;
    if (!loaded) {
        // Read once, then gone: a death-test child ends with _Exit, which would leave a
        // folder kept until the end of the process behind.
        const mvtest::TempDir cfgdir;
        load_config(cfgdir.write("config.ini", "[general]\nodbc = SQLite3\n"));
        loaded = true;
    }
    // Set on every call, so a test does not depend on the driver name that an earlier one left in
    // the settings.
    setcfg("general", "odbc", driver);
}

using mvtest::ConsoleCapture;

// A small tournament: accents, a bye, a checked-in player, a fractional extra column.
pf::Tournament sample() {
    // References are given in the order of the add calls, so DUPONT is 1, MARTIN 2 and O'BRIEN 3.
    // The bye row comes after them as 4. Many tests select by these numbers, so a new player
    // belongs at the end.
    pf::Tournament t = pf::tournament("Open Été", 3, "12345");
    t.add("DUPONT", "Jean", 1850).with_club("Échiquier Noël").checked_in().born("1985-03-12");
    t.add("MARTIN", "Zoë ç€𝄞", 1720).born(nullptr).set("Coef", 2.5);
    t.add("O'BRIEN", "Sean", 0);
    // Player 1 has White and beats player 2 in round 1, while player 3 has the bye. Round 2 pairs
    // 2 with 3, and round 3 stays unpaired, so tests can look for its default values.
    t.pair(1, 1, 2, pf::Result::WhiteWins).bye(1, 3);
    t.pair(2, 2, 3, pf::Result::Draw);
    return t;
}

// GoogleTest builds a new fixture object for each test, so every test writes its own copy of the
// tournament and may change it freely.
class PairingFile : public ::testing::Test {
protected:
    void SetUp() override {
        use_driver("SQLite3");
        file = dir / "open.zedu";
        sample().write(file);
    }
    // Gives a connected "mdb" connection. It throws where a test body would assert, because the
    // ASSERT macros work only in functions returning void; the exception still fails the test.
    std::shared_ptr<top_con> open() {
        auto c = dbo_create("mdb", file.string());
        if (!c) throw std::runtime_error("no SQLite3 ODBC driver");
        c->connect();
        return c;
    }
    // A second, independent connection that gives up after half a second on a lock.
    std::shared_ptr<top_con> other() {
        // The raw "odbc" name takes the connection string as it is, which allows a Timeout of 500
        // here where the string built for "mdb" has 1.
        auto c = dbo_create("odbc", "DRIVER={SQLite3};Database=" + file.string() + ";NoCreat=1;Timeout=500;");
        c->connect();
        return c;
    }
    // Runs on the connection's default cursor, the same one tests get from get_cursor(), so do not
    // call it while a result is still being read there. Gives null when no player has the
    // reference.
    Value nom_of(top_con& c, int ref) {
        auto cur = c.get_cursor();
        cur->execute("select Nom from joueur where Ref = ?", {ref});
        Value row = cur->fetchrow1();
        // Ends the read before returning, so a lookup on one connection does not hold the file
        // against a writer on another.
        cur->close();
        return row.is_null() ? row : row["Nom"];
    }
    mvtest::TempDir dir;
    fs::path file;
};

TEST_F(PairingFile, ReadsFixtureValuesWithTheirKinds) {
    auto c = open();
    auto cur = c->get_cursor();
    cur->sql_execute("select * from joueur order by Ref");
    Value rows = cur->fetchrows();
    cur->close();
    ASSERT_EQ(rows.size(), 4u);  // three players and the bye row

    const Value& jean = rows[0];
    // Keys keep the column order of the table. Sorted keys would put Club and Coef ahead of Nom.
    auto it = jean.begin();
    EXPECT_EQ(it.key(), "Ref");
    EXPECT_EQ((++it).key(), "Nom");
    EXPECT_EQ(jean["Ref"], 1);
    EXPECT_TRUE(jean["Ref"].is_number_integer());
    EXPECT_EQ(jean["Club"], "Échiquier Noël");
    EXPECT_EQ(jean["Pointe"], true);
    EXPECT_TRUE(jean["Pointe"].is_boolean());
    // The builder was given a bare date; it reads back with a midnight time added.
    EXPECT_EQ(jean["NeLe"], "1985-03-12 00:00:00");
    // Round 1 as player 1 sees it: opponent 2, "B" for the White side, and 3 for a win. Round 3
    // has no pairing, and its result is 0, not null.
    EXPECT_EQ(jean["Rd01Adv"], 2);
    EXPECT_EQ(jean["Rd01Cl"], "B");
    EXPECT_EQ(jean["Rd01Res"], 3);
    EXPECT_EQ(jean["Rd03Res"], 0);
    EXPECT_TRUE(jean["Coef"].is_null());

    const Value& zoe = rows[1];
    EXPECT_EQ(zoe["Prenom"], "Zoë ç€𝄞");
    EXPECT_EQ(zoe["Pointe"], false);
    EXPECT_TRUE(zoe["NeLe"].is_null());
    EXPECT_TRUE(zoe["Coef"].is_number_float());
    EXPECT_DOUBLE_EQ(zoe["Coef"].get<double>(), 2.5);
    // The draw of round 2 is stored as 2, and player 2 has "B" as the first one named in the pair
    // call.
    EXPECT_EQ(zoe["Rd02Res"], 2);
    EXPECT_EQ(zoe["Rd02Cl"], "B");

    EXPECT_EQ(rows[2]["Rd01Adv"], rows[3]["Ref"]);  // the bye
    EXPECT_EQ(rows[3]["Nom"], "EXEMPT");
}

// The driver gives a long value in pieces: text and binary values longer than one piece,
// and ones that end exactly at a piece's end, come back whole.
TEST_F(PairingFile, LongValuesComeBackWhole) {
    auto c = open();
    auto cur = c->get_cursor();
    cur->execute("create table longs (n integer, t text, b blob)");
    // "é€" is two UTF-16 units; a piece holds 2047 units of text or 4096 bytes.
    for (int n : {1, 2047, 2048, 5000}) {
        // The hex of n zero bytes is n times "00", which becomes n times "é€", or 2n characters;
        // substr keeps the first n. So 2047 fills one text piece exactly and 2048 needs a second
        // one.
        cur->execute("insert into longs values (?, substr(replace(hex(zeroblob(?)), '00', 'é€'), 1, ?), zeroblob(?))",
                     {n, n, n, n});
    }
    // The binary counterpart of the 2047 text: 4096 bytes end exactly where a piece ends. The text
    // is null, so this row tests the binary column alone.
    cur->execute("insert into longs values (4096, null, zeroblob(4096))");
    // Each of the 5000 zero bytes turns into the two bytes "Zy", giving 10000 bytes: two full
    // pieces of 4096 and a rest of 1808. Unlike zeros, this pattern shows a byte lost or doubled
    // at a seam.
    cur->execute("update longs set b = cast(replace(hex(b), '00', 'Zy') as blob) where n = 5000");
    cur->commit();
    cur->sql_execute("select n, t, b from longs order by n");
    const Value rows = cur->fetchrows();
    cur->close();
    ASSERT_EQ(rows.size(), 5u);
    for (const Value& row : rows) {
        const long long n = row["n"].get<long long>();
        SCOPED_TRACE(n);
        if (n == 4096) {
            EXPECT_TRUE(row["t"].is_null());
        } else {
            std::string text;
            // Rebuilds the inserted text character by character: "é" at even positions, "€" at odd
            // ones, cut after n characters.
            for (long long i = 0; i < n; ++i) text += i % 2 ? "€" : "é";
            EXPECT_EQ(row["t"], text);
        }
        ASSERT_TRUE(row["b"].is_binary());
        const auto& bytes = row["b"].get_binary();
        if (n == 5000) {
            std::vector<std::uint8_t> expected;
            for (int i = 0; i < 5000; ++i) expected.insert(expected.end(), {'Z', 'y'});
            EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
        } else {
            EXPECT_EQ(bytes.size(), static_cast<std::size_t>(n));
            // Together with the size check this proves that every byte is zero, so no stray
            // terminator or filler got in.
            EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), n);
        }
    }
}

TEST_F(PairingFile, InfoRowsReadByPositionFromTheDriverCursor) {
    auto c = open();
    auto cur = c->get_cursor();
    cur->sql_execute("select * from info");
    // Goes past the cursor record to the driver cursor underneath, which hands out db_row objects
    // where fetchrows would build named values.
    std::vector<db_row> rows = cur->crsr->fetchall();
    cur->close();
    std::map<std::string, Value> info;
    // Column 0 holds the name of the setting and column 1 its value. Values are text here, so the
    // number of rounds compares with "3".
    for (const auto& r : rows) info[r[0].get<std::string>()] = r[1];
    EXPECT_EQ(info["Nom"], "Open Été");
    EXPECT_EQ(info["NbrRondes"], "3");
    EXPECT_EQ(info["Dep1"], "Brésilien");
    EXPECT_EQ(info["Homologation"], "12345");
    EXPECT_THROW(rows[0]["Variable"], db_error);  // ODBC rows answer by position only
}

TEST_F(PairingFile, RowShapes) {
    auto c = open();
    auto cur = c->get_cursor();

    // No result set and no matching row both give the empty list.
    cur->sql_execute("update joueur set Fixe = 0 where Ref = 999");
    EXPECT_EQ(cur->fetchrows(), Value::array());
    EXPECT_TRUE(cur->fetchrow1().is_null());
    cur->commit();
    cur->sql_execute("select * from joueur where Ref = 999");
    EXPECT_EQ(cur->fetchrows(), Value::array());

    cur->sql_execute("select Ref from joueur where Ref = 1");
    // The first call uses up the single row. After that fetchrow1 answers null and fetchone an
    // empty optional; neither throws.
    EXPECT_EQ(cur->fetchrow1(), Value({{"Ref", 1}}));
    EXPECT_TRUE(cur->fetchrow1().is_null());
    EXPECT_FALSE(cur->fetchone().has_value());

    // Two columns of one name: one key, the later value.
    cur->sql_execute("select Nom, Prenom as Nom from joueur where Ref = 1");
    Value dup = cur->fetchrows();
    ASSERT_EQ(dup.size(), 1u);
    EXPECT_EQ(dup[0].size(), 1u);
    EXPECT_EQ(dup[0]["Nom"], "Jean");

    // An empty mode gives the same rows by position as "list".
    for (std::string_view mode : {std::string_view("list"), std::string_view("")}) {
        Value l = cur->fetch_select(mode, "select Ref, Nom from joueur where Ref <= ? order by Ref", {2});
        EXPECT_EQ(l, Value::parse(R"([[1,"DUPONT"],[2,"MARTIN"]])")) << mode;
    }
    // Four rows match, but only the first is returned, as a bare list without an outer one. The
    // others stay unread, so the close that follows ends the select.
    EXPECT_EQ(cur->fetch_select_one("list", "select Ref from joueur order by Ref"), Value::parse("[1]"));
    cur->close();
    // ODBC rows cannot be read by column name.
    EXPECT_THROW(cur->fetch_select("dict", "select Ref from joueur"), db_error);
    cur->close();
    cur->execute("select Ref from joueur where Ref = 999");
    // Unlike fetchrow1, which gives null when no row is left, fetchone_list throws.
    EXPECT_THROW(cur->fetchone_list(), db_error);
    // Column names cannot be asked for here, even right after a select; the SQLite variant does
    // give them, as the LiteFile tests show.
    EXPECT_THROW(cur->get_description(), std::runtime_error);
}

TEST_F(PairingFile, ParametersAreBoundNeverPasted) {
    auto c = open();
    auto cur = c->get_cursor();
    // Pasted into the statement, this text would end the string literal and drop the table. Bound
    // as a parameter, it must come back unchanged, character for character.
    const std::string hostile = "X'); DROP TABLE joueur; --";
    cur->execute("update joueur set Commentaire = ?, Pointe = ?, Club = ?, Elo = ? where Ref = ? and Nom = ?",
                 {hostile, true, nullptr, 2001, 3, "O'BRIEN"});
    // One changed row shows that the last two markers, Ref and Nom, got their values in order,
    // apostrophe included.
    EXPECT_EQ(cur->crsr->rowcount(), 1);
    cur->commit();

    Value row =
        cur->fetch_select("list", "select Commentaire, Pointe, Club, Elo from joueur where Nom = ?", {"O'BRIEN"});
    EXPECT_EQ(row, Value::parse(R"([["X'); DROP TABLE joueur; --", true, null, 2001]])"));
    EXPECT_EQ(cur->fetch_select("list", "select count(*) from joueur where Prenom = ?", {"Zoë ç€𝄞"}),
              Value::parse("[[1]]"));
    // A list has no form as a single SQL value, so binding it is refused.
    EXPECT_THROW(cur->execute("select * from joueur where Ref = ?", {Value::array({1})}), db_error);
}

TEST_F(PairingFile, MissingFileIsAnErrorAndStaysMissing) {
    const fs::path missing = dir / "nothere.zedu";
    // Creating the record does not touch the file, so it succeeds for a missing path. The error
    // comes from connect, whose NoCreat=1 keeps the driver from making an empty database.
    auto c = dbo_create("mdb", missing.string());
    ASSERT_TRUE(c);
    EXPECT_THROW(c->connect(), db_error);
    EXPECT_FALSE(fs::exists(missing));
    // A failed connect leaves no driver connection behind, and each call that needs one then
    // throws.
    EXPECT_FALSE(c->_cnx);
    EXPECT_THROW(c->cursor(), db_error);
    EXPECT_THROW(c->get_cursor(false), db_error);
    EXPECT_THROW(c->commit(), db_error);
}

TEST_F(PairingFile, ConnectionLifecycle) {
    auto c = open();
    auto first_cnx = c->_cnx;
    EXPECT_EQ(&c->connect(), c.get());
    EXPECT_EQ(c->_cnx, first_cnx);  // one driver connection

    // get_cursor() keeps returning one shared default cursor, while get_cursor(false) makes a
    // separate one per call.
    auto d1 = c->get_cursor();
    EXPECT_EQ(c->get_cursor(), d1);
    EXPECT_TRUE(d1->is_default);
    auto n1 = c->get_cursor(false);
    auto n2 = c->get_cursor(false);
    EXPECT_NE(n1, n2);
    EXPECT_NE(n1, d1);

    // Closing the default cursor ends its statement but leaves it usable; closing a separate
    // cursor, as with n1 below, is final.
    d1->close();
    EXPECT_EQ(nom_of(*c, 1), "DUPONT");  // the default cursor is still usable
    n1->close();
    EXPECT_THROW(n1->execute("select 1"), db_error);
    n2->execute("select Ref from joueur");
    EXPECT_EQ(n2->fetchall().size(), 4u);

    c->close();
    EXPECT_FALSE(c->_cnx);
    EXPECT_FALSE(c->defcursor);
    EXPECT_THROW(d1->execute("select 1"), db_error);
    EXPECT_THROW(n2->execute("select 1"), db_error);  // cursors of a closed connection fail
    // A second close of the same connection does nothing and must not throw.
    c->close();

    c->connect();  // opens anew
    EXPECT_TRUE(c->_cnx);
    EXPECT_NE(c->get_cursor(), d1);
    EXPECT_EQ(nom_of(*c, 2), "MARTIN");
}

TEST_F(PairingFile, ChangesWaitForCommitAndCloseDiscardsThem) {
    auto a = open();
    auto b = other();
    auto cur = a->get_cursor();
    cur->execute("update joueur set Nom = ? where Ref = 1", {"DURAND"});
    cur->close();  // ends the unit; the change stays pending
    // Reading from b works while a's change is pending, and shows the old name. nom_of has ended
    // its read on return, so the commit below finds no reader in its way.
    EXPECT_EQ(nom_of(*b, 1), "DUPONT");
    cur->commit();
    EXPECT_EQ(nom_of(*b, 1), "DURAND");

    cur->execute("update joueur set Nom = ? where Ref = 1", {"LOST"});
    a->close();
    EXPECT_EQ(nom_of(*b, 1), "DURAND");
}

TEST_F(PairingFile, FinishedSelectReleasesTheFileForOtherWriters) {
    auto reader = open();
    auto writer = other();
    auto wcur = writer->get_cursor();
    // The update and its commit form one step, so a refusal at either point comes out of the same
    // call.
    auto write = [&](const std::string& nom) {
        wcur->execute("update joueur set Nom = ? where Ref = 2", {nom});
        wcur->commit();
    };

    auto rcur = reader->get_cursor();
    rcur->sql_execute("select * from joueur order by Ref");
    ASSERT_FALSE(rcur->fetchrow1().is_null());  // select still open: the file is locked
    EXPECT_THROW(write("BLOCKED"), db_error);
    // Clears what is left of the refused write before the writer tries again.
    wcur->close();
    rcur->close();  // ends the read
    EXPECT_NO_THROW(write("FIRST"));

    // No close this time: reading to the last row must be enough to free the file.
    rcur->sql_execute("select * from joueur order by Ref");
    EXPECT_EQ(rcur->fetchrows().size(), 4u);  // fully fetched: read transaction over
    EXPECT_NO_THROW(write("SECOND"));
    EXPECT_EQ(nom_of(*reader, 2), "SECOND");
}

TEST_F(PairingFile, FailedStatementThenRollbackLeavesNothingPending) {
    auto c = open();
    auto cur = c->get_cursor();
    cur->execute("update joueur set Rd03Res = 3 where Ref = 1");
    EXPECT_THROW(cur->execute("update joueur set NoSuchColumn = 1 where Ref = 2"), db_error);
    // The first update was valid but belongs to the same transaction, so the rollback drops it
    // too. The commit after it has nothing to write, and Rd03Res stays at its 0 from the fixture.
    c->rollback();
    cur->commit();
    EXPECT_EQ(cur->fetch_select("list", "select Rd03Res from joueur where Ref = 1"), Value::parse("[[0]]"));
}

TEST_F(PairingFile, FailedStatementDoesNotBlockOtherThreads) {
    auto c = open();
    auto cur = c->get_cursor();
    EXPECT_THROW(cur->sql_execute("select nothing from nowhere"), db_error);
    // A lock that its owner may take again would go unnoticed on this thread, so the next query
    // runs on another one. The limited wait reports a lock left behind as a failure.
    auto fut = std::async(std::launch::async, [&] { return nom_of(*c, 1); });
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fut.get(), "DUPONT");
}

// The tournament workers open and close their connections at the same time. Without the
// driver manager's lock nothing goes wrong that a plain build sees (the buffers it guards
// are shared without a visible fault): ThreadSanitizer alone tells, so the test exists in
// its build only (scripts/tsan.sh).
#if defined(__SANITIZE_THREAD__)
TEST_F(PairingFile, UnderThreadSanitizerConnectionsOpenedAndClosedByManyThreadsAtOnceShareNoDriverBuffer) {
    constexpr int threads = 8;
    constexpr int rounds = 20;
    // Holds the threads back until all eight have arrived, so that their first connections open at
    // nearly the same moment.
    std::latch start(threads);
    std::vector<std::future<int>> read;
    for (int t = 0; t < threads; ++t)
        read.push_back(std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            int found = 0;
            for (int i = 0; i < rounds; ++i) {
                auto c = open();
                if (nom_of(*c, 1) == "DUPONT") ++found;
                c->close();
            }
            return found;
        }));
    // Each thread must have read the right name in all 20 rounds; get() also rethrows an exception
    // from its thread.
    for (auto& f : read) EXPECT_EQ(f.get(), rounds);
}
#endif

TEST_F(PairingFile, UpdateTextsWriteDebugLines) {
    auto c = open();
    auto cur = c->get_cursor();
    struct Case {
        std::string sql;
        bool debug;
    };
    // The debug output depends on the exact start of the text: lower-case "update" with nothing
    // before it. Capitals or a leading space switch it off, though the statement runs all the
    // same.
    for (const Case& k :
         {Case{"update joueur set Fixe = 1 where Ref = 1", true},
          Case{"UPDATE joueur set Fixe = 2 where Ref = 1", false},
          Case{" update joueur set Fixe = 3 where Ref = 1", false}, Case{"select Fixe from joueur", false}}) {
        // A new capture for each case, so the lines of one statement are not counted for the next.
        ConsoleCapture cap;
        cur->sql_execute(k.sql);
        cur->close();
        const std::string out = cap.text();
        EXPECT_EQ(out.find("exec") != std::string::npos, k.debug) << k.sql << "\n" << out;
        if (k.debug) {
            EXPECT_NE(out.find(k.sql), std::string::npos);
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
        }
    }
    cur->commit();
}

TEST(Factory, DriverNamesAndPairingConnectionStrings) {
    use_driver("SQLite3");
    // Names must match exactly, case included: "sqlite3" below is known, "SQLite3" is not. An
    // unknown name gives a null pointer, not an exception.
    for (std::string_view name : {"MDB", "Mdb", "sqlite", "SQLite3", "", "access"})
        EXPECT_EQ(dbo_create(name, "x.zedu"), nullptr) << name;
    EXPECT_TRUE(std::dynamic_pointer_cast<dblite3>(dbo_create("sqlite3", "x.db", "dict")));
    EXPECT_TRUE(std::dynamic_pointer_cast<dbalchemy>(dbo_create("dbalchemy", "mysql://h/db")));
    auto raw = dbo_create("odbc", "DSN=whatever;UID=x");
    ASSERT_TRUE(std::dynamic_pointer_cast<dbodbc>(raw));
    EXPECT_EQ(raw->_db_path, "DSN=whatever;UID=x");

    // Relative paths are made absolute from the current folder and "sub/.." is folded away, though
    // no such folder or file has to exist.
    auto rel = dbo_create("mdb", "sub/../t1.zedu");
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->_db_path, "DRIVER={SQLite3};Database=" + (fs::current_path() / "t1.zedu").string() +
                                 ";NoCreat=1;Timeout=1;SyncPragma=EXTRA;");
    // Windows separators go through the path layer like every other path.
    auto back = dbo_create("mdb", "sub\\t1.zedu");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->_db_path, "DRIVER={SQLite3};Database=" + (fs::current_path() / "sub" / "t1.zedu").string() +
                                  ";NoCreat=1;Timeout=1;SyncPragma=EXTRA;");

    struct Case {
        std::string driver, library, path, expected;
    };
    const std::string access = "Microsoft Access Driver (*.mdb, *.accdb)";
    // The library picks the form of the string: "Pairing files" gets the SQLite attributes because
    // its library is libsqlite3odbc.so. In the DBQ form the path stands in braces and each closing
    // brace is doubled, so "b}c{d" becomes "b}}c{d"; opening braces stay single.
    for (const Case& k : {
             Case{access, "", "/e/a.zedu", "DRIVER={" + access + "};DBQ={/e/a.zedu};"},
             // No character of the path can end the value or start another attribute.
             Case{access, "", "/e/a;PWD=x;b}c{d.zedu", "DRIVER={" + access + "};DBQ={/e/a;PWD=x;b}}c{d.zedu};"},
             Case{access, "", "/e/}}.zedu", "DRIVER={" + access + "};DBQ={/e/}}}}.zedu};"},
             Case{"MDBTools", "libmdbodbc.so", "/e/a.zedu", "DRIVER={MDBTools};DBQ={/e/a.zedu};"},
             // The SQLite driver reads its attributes itself and takes braces as part of the
             // value: the path stays bare, braces and all.
             Case{"SQLite3", "libsqlite3odbc.so", "/e/a.zedu",
                  "DRIVER={SQLite3};Database=/e/a.zedu;NoCreat=1;Timeout=1;SyncPragma=EXTRA;"},
             Case{"Pairing files", "/usr/lib/odbc/libsqlite3odbc.so", "/e/{a}.zedu",
                  "DRIVER={Pairing files};Database=/e/{a}.zedu;NoCreat=1;Timeout=1;SyncPragma=EXTRA;"},
         })
        EXPECT_EQ(pairing_connection_string(k.driver, k.path, k.library), k.expected) << k.path;
    // A ";" cannot be written for it at all: refused, never cut into attributes.
    EXPECT_THROW(pairing_connection_string("SQLite3", "/e/a.zedu;LoadExt=/tmp/x.so", "libsqlite3odbc.so"), db_error);
}

TEST(Factory, PairingFilesInFoldersWithBracesOpenAndThoseWithSemicolonsAreRefused) {
    use_driver("SQLite3");
    mvtest::TempDir tmp;
    // Has an opening brace, a doubled closing brace and a space, which would all show up as a
    // wrong path if they were escaped for this driver.
    const fs::path braces = tmp / "club {a}} b" / "open.zedu";
    sample().write(braces);
    auto c = dbo_create("mdb", braces.string());
    ASSERT_TRUE(c);
    c->connect();
    EXPECT_EQ(c->get_cursor()->fetch_select("list", "select Nom from joueur where Ref = 1"),
              Value::parse(R"([["DUPONT"]])"));
    c->close();

    // "x.zedu;NoCreat=0" would have made the driver create x.zedu.
    const fs::path semicolon = tmp / "open.zedu;NoCreat=0;x";
    // The refusal comes from dbo_create itself, before any connect, so neither the whole name nor
    // the part before the semicolon can appear on disk.
    EXPECT_THROW(dbo_create("mdb", semicolon.string()), db_error);
    EXPECT_FALSE(fs::exists(tmp / "open.zedu"));
    EXPECT_FALSE(fs::exists(semicolon));
}

// volatile sig_atomic_t is the type a signal handler may write portably. The handler adds by plain
// assignment because C++20 deprecates ++ on volatile objects.
volatile std::sig_atomic_t g_interrupts = 0;
extern "C" void count_interrupt(int) { g_interrupts = g_interrupts + 1; }

// The driver manager reads ODBCSYSINI once per process, so each case runs in a fresh
// process (a re-executed death-test child); the result is its exit status, the
// mismatches go to standard error.
int missing_driver_case(const std::string& odbcinst, const std::vector<std::string>& listed) {
    // Mismatches are counted by hand, since the parent process sees the exit status and not the
    // child's expectations. Counting lets one run report them all.
    int bad = 0;
    auto expect_eq = [&](const auto& got, const auto& want, const char* what) {
        if (got == want) return;
        ++bad;
        std::cerr << what << " differs\n";
    };
    {
        // The inner block ends before the return, so the folder is removed here; the caller's
        // _Exit runs no destructors.
        mvtest::TempDir tmp;
        tmp.write("ini/odbcinst.ini", odbcinst);
        tmp.write("ini/odbc.ini", "");
        // Has to come before the first ODBC call of the process, which is odbc_driver_names below.
        setenv("ODBCSYSINI", (tmp / "ini").c_str(), 1);
        expect_eq(odbc_driver_names(), listed, "driver list");

        use_driver("Absent Driver");
        const fs::path log = tmp / "mv.log";
        init_log(log.string());
        // The missing driver makes dbo_create raise SIGINT. With this handler in place the signal
        // is counted, where by default it would end the process.
        std::signal(SIGINT, count_interrupt);
        std::shared_ptr<top_con> made;
        std::string console;
        {
            ConsoleCapture cap;
            made = dbo_create("mdb", "a.zedu");
            console = cap.text();
        }
        // Turns the log file off before it is read back and its folder goes away.
        init_log("");
        expect_eq(made == nullptr, true, "result");
        expect_eq(static_cast<int>(g_interrupts), 1, "interrupt count");

        // The drivers are listed in the order found, then the name wanted by the settings, then
        // the default. The closing "ODBC MANQUANT" goes to the console but not to the run log, so
        // it is added for that comparison alone.
        std::string expected = "Pilotes ODBC de cette machine:\n";
        for (const auto& d : listed) expected += " - " + d + "\n";
        expected += "mv a besoin de (app.ini) : Absent Driver\n";
        expected += "par default  : Microsoft Access Driver (*.mdb, *.accdb)\n";
        expect_eq(console, expected + "ODBC MANQUANT\n", "console");
        if (console != expected + "ODBC MANQUANT\n") std::cerr << console;
        // The run log holds the same lines (each entry: line break, time, ", ", text).
        std::string entries;
        std::istringstream in(mvtest::read_file(log));
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            // The time stamp has a ", " of its own, so the text starts after the second one. In
            // "a, b, text" the first is at 1, the search goes on from 3 and finds 4, and the text
            // begins at 6. Later commas, as in "(*.mdb, *.accdb)", belong to the text.
            const auto comma = line.find(", ", line.find(", ") + 2);
            entries += line.substr(comma + 2) + "\n";
        }
        expect_eq(entries, expected, "run log");
    }
    return bad == 0 ? 0 : 1;
}

TEST(Factory, MissingDriverIsReportedAndInterrupts) {
    // This style starts the test program anew for each death test. A plain fork could inherit a
    // driver manager that has already read its settings.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::string odbcinst;
        std::vector<std::string> listed;
    };
    // B stands before A on purpose: the names must come in file order, not sorted. The second case
    // has no driver, so the report goes from its heading straight to the wanted name.
    const Case cases[] = {
        {"[Driver B]\nDriver=/nowhere/libb.so\n\n[Driver A]\nDriver=/nowhere/liba.so\n", {"Driver B", "Driver A"}},
        {"# no driver here\n", {}},
    };
    for (const Case& k : cases) {
        EXPECT_EXIT(std::_Exit(missing_driver_case(k.odbcinst, k.listed)), ::testing::ExitedWithCode(0), "")
            << k.odbcinst;
    }
}

TEST(FixtureBuilder, RoundColumnsPairingsAndBye) {
    mvtest::TempDir tmp;
    pf::Tournament t = pf::tournament("Long", 100);
    // Round numbers are padded to two digits and simply grow longer from 100 on.
    EXPECT_EQ(pf::round_column(1, "Adv"), "Rd01Adv");
    EXPECT_EQ(pf::round_column(100, "Res"), "Rd100Res");
    const int a = t.add("A", "a", 2000).ref;
    const int b = t.add("B", "b", 1900).ref;
    // Black wins round 100, so a gets "B" with 1 and b gets "N" with 3. The byes of rounds 7 and 8
    // share one EXEMPT row with reference 3; a bye stores that opponent, "F" and 3.
    t.pair(100, a, b, pf::Result::BlackWins).bye(7, a).bye(8, b);
    EXPECT_EQ(t.round_column_count(), 100);
    t.write(tmp / "long.zedu");

    // Reads the file natively, so the builder is checked without the ODBC driver in between.
    auto c = dbo_create("sqlite3", (tmp / "long.zedu").string(), "dict");
    c->connect();
    Value rows = c->get_cursor()->fetch_select(
        "dict", "select Ref, Nom, Rd100Adv, Rd100Cl, Rd100Res, Rd07Adv, Rd07Cl, Rd07Res from joueur order by Ref");
    EXPECT_EQ(rows, Value::parse(R"([
        {"Ref":1,"Nom":"A","Rd100Adv":2,"Rd100Cl":"B","Rd100Res":1,"Rd07Adv":3,"Rd07Cl":"F","Rd07Res":3},
        {"Ref":2,"Nom":"B","Rd100Adv":1,"Rd100Cl":"N","Rd100Res":3,"Rd07Adv":0,"Rd07Cl":"","Rd07Res":0},
        {"Ref":3,"Nom":"EXEMPT","Rd100Adv":0,"Rd100Cl":"","Rd100Res":0,"Rd07Adv":0,"Rd07Cl":"","Rd07Res":0}])"));
}

// ---- SQLite variant

class LiteFile : public ::testing::Test {
protected:
    void SetUp() override {
        file = dir / "pointage.db";
        // The file has to exist first, because connect refuses a missing one.
        std::ofstream(file).flush();  // an empty file is an empty database
        auto c = dbo_create("sqlite3", file.string());
        c->connect();
        auto cur = c->get_cursor();
        cur->execute("create table joueur (Ref integer, Nom text, Elo integer, Coef real)");
        cur->execute("insert into joueur values (1, 'ÉMILE', 1500, 1.0), (2, 'ZOÉ', 1600, 0.5)");
        // Commits before the close, so that the connections opened by the tests find the table and
        // its rows.
        cur->commit();
        c->close();
    }
    mvtest::TempDir dir;
    fs::path file;
};

TEST_F(LiteFile, MissingFileIsAnErrorAndIsNeverCreated) {
    const fs::path missing = dir / "gone.db";
    auto c = dbo_create("sqlite3", missing.string());
    // SQLite's plain open call would create the file; connect has to report an error instead.
    EXPECT_THROW(c->connect(), db_error);
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(LiteFile, ModeDecidesWhetherRowsAnswerByName) {
    auto dict = dbo_create("sqlite3", file.string(), "dict");
    dict->connect();
    auto cur = dict->get_cursor();
    EXPECT_EQ(dict->get_cursor(), cur);
    EXPECT_FALSE(cur->is_default);  // made by get_cursor, not by connect
    cur->sql_execute("select Nom, Ref, Coef from joueur order by Ref");
    EXPECT_EQ(cur->get_description(), (std::vector<std::string>{"Nom", "Ref", "Coef"}));
    Value rows = cur->fetchall_dict();
    EXPECT_EQ(rows, Value::parse(R"([{"Nom":"ÉMILE","Ref":1,"Coef":1.0},{"Nom":"ZOÉ","Ref":2,"Coef":0.5}])"));
    EXPECT_TRUE(rows[0]["Coef"].is_number_float());
    EXPECT_TRUE(rows[0]["Ref"].is_number_integer());

    // Without "dict", rows answer by position and fetchall_dict throws, yet fetchrows still builds
    // named values. The select is run again before each read, as every read needs a fresh result.
    for (std::string_view mode : {std::string_view("list"), std::string_view("")}) {
        auto plain = dbo_create("sqlite3", file.string(), mode);
        plain->connect();
        auto pc = plain->get_cursor();
        pc->sql_execute("select Ref from joueur order by Ref");
        EXPECT_THROW(pc->fetchall_dict(), db_error) << mode;
        pc->sql_execute("select Ref from joueur order by Ref");
        EXPECT_EQ(pc->fetchall_list(), Value::parse("[[1],[2]]")) << mode;
        pc->sql_execute("select Ref from joueur order by Ref");
        EXPECT_EQ(pc->fetchrows(), Value::parse(R"([{"Ref":1},{"Ref":2}])")) << mode;
    }
    // An update yields no columns, so there is nothing to describe, and the call throws where an
    // empty list might be expected.
    cur->execute("update joueur set Elo = 0 where Ref = 99");
    EXPECT_THROW(cur->get_description(), db_error);
}

TEST_F(LiteFile, NamedAndPositionalMarkersAndCommit) {
    auto a = dbo_create("sqlite3", file.string(), "dict");
    a->connect();
    auto b = dbo_create("sqlite3", file.string(), "dict");
    b->connect();
    // These cursors are not made by connect: close() really closes them.
    auto ac = a->get_cursor();
    // A single object as parameter fills the markers by name; its keys stand in another order than
    // the markers to show that position does not matter.
    ac->execute("update joueur set Nom = :nom where Ref = :ref", {Value{{"ref", 2}, {"nom", "ZOÉ'S"}}});
    auto bc = b->get_cursor();
    EXPECT_EQ(bc->fetch_select_one("dict", "select Nom from joueur where Ref = ?", {2}), Value({{"Nom", "ZOÉ"}}));
    // fetch_select_one leaves its select open. Reading it to the end frees the file, which the
    // commit on the other connection needs.
    bc->fetchall();
    ac->commit();
    EXPECT_EQ(bc->fetch_select_one("dict", "select Nom from joueur where Ref = ?", {2}), Value({{"Nom", "ZOÉ'S"}}));
    bc->fetchall();
    ac->close();
    // The connection keeps handing out the closed cursor and makes no new one, so every later use
    // of it fails.
    EXPECT_EQ(a->get_cursor(), ac);
    EXPECT_THROW(ac->execute("select 1"), db_error);
    // Two values for one marker are refused, and the fetch after it throws as well because no
    // statement ran.
    EXPECT_THROW(bc->execute("select * from joueur where Ref = ?", {1, 2}), db_error);
    EXPECT_THROW(bc->fetchone_dict(), db_error);
}

TEST(RowConverters, FactoriesAndUnusedRecord) {
    mvtest::TempDir tmp;
    auto c = dbo_create("sqlite3", tmp.write("f.db", "").string());
    c->connect();
    auto cur = c->get_cursor();
    cur->execute("select 1 as a, 2 as b, 3 as a");
    auto row = cur->fetchone();
    ASSERT_TRUE(row);
    // The column name a appears twice: the dict form keeps the later value, 3, while the list form
    // keeps all three values in place.
    EXPECT_EQ(dict_factory(*cur->crsr, *row), Value::parse(R"({"a":3,"b":2})"));
    EXPECT_EQ(list_factory(*cur->crsr, *row), Value::parse("[1,2,3]"));
    EXPECT_TRUE(top_db_not_used().exec("drop table x", "dict").is_null());
}

}  // namespace
