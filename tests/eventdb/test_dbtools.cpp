/*
 * Runs the pairing-file functions of the database library against a real file through the SQLite3
 * ODBC driver. Reads and writes go through a connection that is cached per file name and shared by
 * its callers together with one cursor, so many tests close the cache to see what was truly
 * committed. The tests cover result shapes, value binding, rollback, the audit line that must
 * precede a commit, failures to open a file and use from two threads. Each test starts from a new
 * file made by the fixture.
 */
#include "eventdb/dbtools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/runlog.h"
#include "foundation/settings.h"
#include "support/console.h"
#include "support/tempdir.h"
#include "tools/pairingfixture/pairingfixture.h"

namespace {

using mv::Value;
namespace pf = mv::pairingfixture;

using mvtest::ConsoleCapture;

// A pairing file with three players (Refs 1 to 3) and the bye, read through the SQLite3
// ODBC driver like the real pairing files.
class PairingFile : public ::testing::Test {
protected:
    // The settings come first because the ODBC driver is chosen there. Refs are given in the order
    // of adding, so the three players get 1, 2 and 3, and pairing the first two in round 1 makes
    // each the other's Rd01Adv.
    void SetUp() override {
        mv::set_config_sys_section(dir_.path() / "config.ini");
        mv::setcfg("general", "odbc", "SQLite3");
        pf::Tournament t = pf::tournament("Open A", 3);
        const int a = t.add("DUPONT", "Jean", 1850).ref;
        const int b = t.add("MARTIN", "Elise", 1720).ref;
        t.add("O'NEIL", "Sean", 1600);
        t.add_bye();
        t.pair(1, a, b);
        t.write(file_);
    }
    // The connection cache outlives a test, so it is emptied here, before the members and with
    // them the temporary folder are destroyed. The capture keeps the "closing...." line out of the
    // test output.
    void TearDown() override {
        ConsoleCapture quiet;
        mv::close_zached_db();
    }

    // Leaves out the bye and sorts by Ref, so that index i of the answer is the player with Ref i
    // + 1.
    Value results_of_round1() {
        return mv::exec_mdb(file_, "SELECT Ref, Rd01Res FROM joueur WHERE Nom <> 'EXEMPT' ORDER BY Ref");
    }

    // Must stay declared before file_, whose initializer takes the folder's path; members are
    // initialized in the order of declaration.
    mvtest::TempDir dir_;
    std::string file_ = (dir_.path() / "open_a.zedu").string();
};

TEST_F(PairingFile, ExecMdbReadsRowsInSelectOrder) {
    const Value rows = mv::exec_mdb(file_, "SELECT Nom, Prenom, Ref FROM joueur WHERE Ref <= 2 ORDER BY Ref");
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (Value{{"Nom", "DUPONT"}, {"Prenom", "Jean"}, {"Ref", 1}}));
    EXPECT_EQ(rows[1]["Nom"], "MARTIN");
    std::vector<std::string> keys;
    for (const auto& item : rows[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Nom", "Prenom", "Ref"}));

    // A select without matching rows and an update both answer the empty list.
    EXPECT_EQ(mv::exec_mdb(file_, "SELECT Nom FROM joueur WHERE Ref = 99"), Value::array());
    // The last argument asks for a commit. The answer says nothing about the number of changed
    // rows; db_query_commit is the function that reports it.
    EXPECT_EQ(mv::exec_mdb(file_, "UPDATE joueur SET Rd01Res = 2 WHERE Ref = 1", true), Value::array());
    EXPECT_EQ(results_of_round1()[0]["Rd01Res"], 2);
}

TEST_F(PairingFile, QueryCommitBindsValuesAndAddsChangedRows) {
    struct Case {
        const char* what;
        std::vector<std::string> statements;
        mv::params_t values;
        long long changed;
        std::vector<int> codes;  // Rd01Res of Refs 1 to 3 afterwards
    };
    // The cases run in order on one file, so the expected codes build on the case before. With the
    // values 2 and 1, the second case sets Ref 1 to 2 and, through the two "+ 1", Ref 2 to 3.
    // Adding or moving a case changes the codes of those after it.
    const std::vector<Case> cases = {
        {"result of one board, two statements",
         {"UPDATE joueur SET Rd01Res = 3 WHERE Ref = 1 AND Rd01Adv = 2",
          "UPDATE joueur SET Rd01Res = 1 WHERE Ref = 2 AND Rd01Adv = 1"},
         {},
         2,
         {3, 1, 0}},
        {"every statement gets the same values",
         {"UPDATE joueur SET Rd01Res = ? WHERE Ref = ?", "UPDATE joueur SET Rd01Res = ? + 1 WHERE Ref = ? + 1"},
         {2, 1},
         2,
         {2, 3, 0}},
        {"a value with a quote is bound, not pasted",
         {"UPDATE joueur SET Rd01Res = ? WHERE Nom = ?"},
         {5, "O'NEIL"},
         1,
         {2, 3, 5}},
        {"no matching row", {"UPDATE joueur SET Rd01Res = 9 WHERE Ref = ?"}, {42}, 0, {2, 3, 5}},
        {"an empty list changes nothing", {}, {}, 0, {2, 3, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The answer is the sum over all statements: two statements that change one row each give
        // 2.
        EXPECT_EQ(mv::db_query_commit(file_, c.statements, c.values), c.changed);
        const Value rows = results_of_round1();
        ASSERT_EQ(rows.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i]["Rd01Res"], c.codes[i]) << "Ref " << i + 1;
    }
    // One text is a list of one statement; the check-in flag reads back as a boolean.
    EXPECT_EQ(mv::db_query_commit(file_, "UPDATE joueur SET Pointe = ? WHERE Ref = ? AND Nom = ?", {true, 3, "O'NEIL"}),
              1);

    // Committed means durable: a fresh connection sees it.
    mv::close_zached_db();
    // The 5 was left by the quote case of the table above, so this reads back two separate
    // commits.
    EXPECT_EQ(mv::exec_mdb(file_, "SELECT Pointe, Rd01Res FROM joueur WHERE Ref = 3"),
              (Value{{{"Pointe", true}, {"Rd01Res", 5}}}));
}

// The first statement succeeds and the second fails, so the whole call has to be undone. Since the
// connection is shared, a change left pending would otherwise be committed by the next caller.
TEST_F(PairingFile, FailedUpdateIsRolledBack) {
    ConsoleCapture console;
    EXPECT_THROW(
        mv::db_query_commit(file_, std::vector<std::string>{"UPDATE joueur SET Rd01Res = 3 WHERE Ref = 1",
                                                            "UPDATE joueur SET NoSuchColumn = 1 WHERE Ref = 2"}),
        std::runtime_error);
    EXPECT_EQ(console.text(), "") << "a statement error is passed on without a console line";

    // The next commit on the shared connection must not carry the first statement with it.
    EXPECT_EQ(mv::db_query_commit(file_, "UPDATE joueur SET Rd01Res = 2 WHERE Ref = 3"), 1);
    // A failing write through exec_mdb gets the same check: it must not disturb the commit made
    // just before.
    EXPECT_THROW(mv::exec_mdb(file_, "UPDATE joueur SET NoSuchColumn = 1", true), std::runtime_error);
    // Closing forces the next read onto a new connection, which sees committed data only: Ref 1
    // keeps its 0 and Ref 3 has the 2.
    mv::close_zached_db();
    const Value rows = results_of_round1();
    EXPECT_EQ(rows[0]["Rd01Res"], 0);
    EXPECT_EQ(rows[2]["Rd01Res"], 2);
}

TEST_F(PairingFile, QueryAllAndOne) {
    // Of the ratings 1850, 1720 and 1600, two are above 1650. In the "list" form each row is an
    // array of values in select order, without column names.
    EXPECT_EQ(mv::db_query_all(file_, "list", "SELECT Ref, Nom FROM joueur WHERE Elo > ? ORDER BY Ref", {1650}),
              (Value{{1, "DUPONT"}, {2, "MARTIN"}}));
    // One row comes back as itself, not wrapped in a list of rows.
    EXPECT_EQ(mv::db_query_one(file_, "list", "SELECT Nom FROM joueur WHERE Ref = ?", {3}), (Value{"O'NEIL"}));
    // ODBC rows are read by position only: the "dict" form is refused.
    EXPECT_THROW(mv::db_query_all(file_, "dict", "SELECT Ref FROM joueur"), std::runtime_error);
    // The cursor is free again afterwards.
    EXPECT_EQ(mv::exec_mdb(file_, "SELECT count(*) AS n FROM joueur"), (Value{{{"n", 4}}}));
}

TEST_F(PairingFile, DictionaryStatements) {
    // The colon and the quote in the comment are there on purpose: values must be bound, and a
    // colon inside one must not be taken for a placeholder.
    const Value change = {{"Rd01Res", 2}, {"Commentaire", "it's: ok"}};
    // These two functions only build the text, with a named placeholder per key in the order of
    // the dictionary; the where clause is appended as given.
    EXPECT_EQ(mv::dict_update_statement(Value{{"a", 1}, {"b", 2}}, "t", "where id = 3"),
              "UPDATE t SET a = :a,b = :b where id = 3");
    EXPECT_EQ(mv::dict_insert_statement(Value{{"a", 1}, {"b", 2}}, "t"), "INSERT INTO t (a,b) VALUES (:a,:b)");

    EXPECT_EQ(mv::db_update_dict(file_, change, "joueur", "where Ref = 2"), 1);
    EXPECT_EQ(mv::exec_mdb(file_, "SELECT Rd01Res, Commentaire FROM joueur WHERE Ref = 2"), (Value{change}));

    // The value ":Nom" looks just like a placeholder of this statement and must still be stored
    // literally.
    EXPECT_EQ(mv::db_insert_dict(file_, Value{{"Ref", 10}, {"Nom", "NEW"}, {"Prenom", ":Nom"}}, "joueur"), 1);
    EXPECT_EQ(mv::exec_mdb(file_, "SELECT Nom, Prenom FROM joueur WHERE Ref = 10"),
              (Value{{{"Nom", "NEW"}, {"Prenom", ":Nom"}}}));
}

// Every way these functions write commits a change only with its audit line on the disk
// before: one line per write that changed rows, none for one that changed nothing, and with a
// run log that cannot be written, nothing committed.
TEST_F(PairingFile, EveryWriteIsCommittedOnlyWithItsAuditLine) {
    // This one path is used first as a folder, which makes the log impossible to write, and then
    // as the ordinary log file.
    const std::filesystem::path log = dir_.path() / "mv.log";
    struct Case {
        const char* what;
        std::function<void()> write;
        std::string read;  // what the write changes
        Value after;
        std::string line;  // the audit line's end, after "dbtools         requête, "
    };
    const std::string comment3 = "SELECT Commentaire FROM joueur WHERE Ref = 3";
    // The first three cases write the same comment one after another, each with a text of its own,
    // so that every case has a visible change to make. The dictionary cases expect "?" in the
    // audit line, as the named placeholders are replaced before the statement is logged.
    const std::vector<Case> cases = {
        {"exec_mdb", [&] { mv::exec_mdb(file_, "UPDATE joueur SET Commentaire = 'exec' WHERE Ref = 3", true); },
         comment3, Value{{{"Commentaire", "exec"}}},
         "open_a.zedu, UPDATE joueur SET Commentaire = 'exec' WHERE Ref = 3 [], 1 "},
        {"db_query_commit",
         [&] { mv::db_query_commit(file_, "UPDATE joueur SET Commentaire = ? WHERE Ref = ?", {"query", 3}); }, comment3,
         Value{{{"Commentaire", "query"}}},
         "open_a.zedu, UPDATE joueur SET Commentaire = ? WHERE Ref = ? [\"query\", 3], 1 "},
        {"db_update_dict", [&] { mv::db_update_dict(file_, Value{{"Commentaire", "dict"}}, "joueur", "where Ref = 3"); },
         comment3, Value{{{"Commentaire", "dict"}}},
         "open_a.zedu, UPDATE joueur SET Commentaire = ? where Ref = 3 [\"dict\"], 1 "},
        {"db_insert_dict", [&] { mv::db_insert_dict(file_, Value{{"Ref", 11}, {"Nom", "NEW"}}, "joueur"); },
         "SELECT Nom FROM joueur WHERE Ref = 11", Value{{{"Nom", "NEW"}}},
         "open_a.zedu, INSERT INTO joueur (Ref,Nom) VALUES (?,?) [11, \"NEW\"], 1 "},
    };
    // Collects what follows the marker up to the end of the line, for each audit entry. A log that
    // does not exist counts as having no entries.
    const auto entries = [&] {
        const std::string begin = "dbtools         requête, ";
        std::vector<std::string> found;
        const std::string text = std::filesystem::exists(log) ? mvtest::read_file(log) : "";
        for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
            const std::size_t end = text.find('\n', at);
            found.push_back(text.substr(at + begin.size(), end == std::string::npos ? end : end - at - begin.size()));
        }
        return found;
    };
    ConsoleCapture quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // If the new value were already there, the refusal and the success below could not be told
        // apart.
        const Value before = mv::exec_mdb(file_, c.read);
        ASSERT_NE(before, c.after);

        // The run log in a folder's place: refused, nothing committed.
        std::filesystem::create_directory(log);
        mv::init_log(log.string());
        EXPECT_THROW(c.write(), std::runtime_error);
        // This reads through the same shared connection, which would show a change that was still
        // pending. An unchanged value therefore means the refused write was rolled back, not
        // merely left uncommitted.
        EXPECT_EQ(mv::exec_mdb(file_, c.read), before);
        std::filesystem::remove(log);

        // The same write now passes without another init_log, so the log has to be opened again
        // after a failure.
        EXPECT_NO_THROW(c.write());
        EXPECT_EQ(mv::exec_mdb(file_, c.read), c.after);
        EXPECT_EQ(entries(), std::vector<std::string>{c.line});
        // Statements that change nothing write no line.
        EXPECT_EQ(mv::db_query_commit(file_, "UPDATE joueur SET Commentaire = 'none' WHERE Ref = 99"), 0);
        EXPECT_EQ(entries().size(), 1u);
        // The next case needs the path free to create its folder, and it expects exactly one
        // entry.
        std::filesystem::remove(log);
    }
    mv::init_log("");
}

// The cache key is the path text as given, not the file it leads to. The test then follows one
// connection from caching through closing to its replacement.
TEST_F(PairingFile, ConnectionCachedPerTextAndReopenedAfterClose) {
    const auto first = mv::cnx_dbaccess(file_);
    EXPECT_EQ(mv::cnx_dbaccess(file_), first);
    EXPECT_EQ(first->get_cursor(), mv::cnx_dbaccess(file_)->get_cursor());
    // Another spelling of the same path is another key, hence another connection.
    const std::string other = (dir_.path() / "." / "open_a.zedu").string();
    const auto second = mv::cnx_dbaccess(other);
    EXPECT_NE(second, first);

    ConsoleCapture console;
    mv::dump_zached_db();
    EXPECT_NE(console.text().find("dump cache ---------------- B\n: ['" + file_ + "'] <dbodbc "), std::string::npos)
        << console.text();
    EXPECT_NE(console.text().find(": ['" + other + "'] <dbodbc "), std::string::npos) << console.text();
    EXPECT_TRUE(console.text().ends_with("dump cache ---------------- E\n")) << console.text();

    // Two connections are cached at this point, yet closing them writes a single line.
    console.clear();
    mv::close_zached_db();
    EXPECT_EQ(console.text(), "closing....\n");
    EXPECT_TRUE(mv::cache_keys(mv::DB_CACHE_SECTION).empty());
    // The holder's own object is emptied, so a pointer kept across the close sees null members.
    EXPECT_EQ(first->_cnx, nullptr);
    EXPECT_EQ(first->defcursor, nullptr);
    // A holder of the closed connection gets an error, never a freed handle.
    EXPECT_THROW(first->get_cursor()->execute("SELECT 1"), std::runtime_error);

    const auto reopened = mv::cnx_dbaccess(file_);
    // The old object is still held here, so the new one cannot have its address and the comparison
    // is meaningful.
    EXPECT_NE(reopened, first);
    EXPECT_EQ(mv::exec_mdb(file_, "SELECT Nom FROM joueur WHERE Ref = 1"), (Value{{{"Nom", "DUPONT"}}}));

    console.clear();
    // The second call finds an empty cache and still writes its line, so closing twice is allowed.
    mv::close_zached_db();
    mv::close_zached_db();
    EXPECT_EQ(console.text(), "closing....\nclosing....\n");
}

TEST_F(PairingFile, UnopenableFileAnswersEmptyMapAndIsRetried) {
    const std::string missing = (dir_.path() / "absent.zedu").string();
    ConsoleCapture console;
    const Value first = mv::exec_mdb(missing, "SELECT * FROM joueur");
    // An empty map means that the file could not be opened, whereas a select without rows answers
    // an empty array. Callers can tell the two apart by type.
    EXPECT_EQ(first, Value::object());
    EXPECT_EQ(console.text().rfind("erreur sur " + missing + " ", 0), 0u) << console.text();
    EXPECT_FALSE(std::filesystem::exists(missing)) << "a missing pairing file must never be created";
    // A failed opening must leave no cache entry, or the retry below would not reach the new file.
    EXPECT_TRUE(mv::cache_keys(mv::DB_CACHE_SECTION).empty());

    // The next call tries again: now the file is there.
    pf::Tournament t = pf::tournament("Late", 1);
    t.add("LATE", "Comer");
    t.write(missing);
    EXPECT_EQ(mv::exec_mdb(missing, "SELECT Nom FROM joueur"), (Value{{{"Nom", "LATE"}}}));

    // The other query functions write the same line, then fail.
    const std::string gone = (dir_.path() / "gone.zedu").string();
    using Call = std::function<void()>;
    const std::vector<std::pair<const char*, Call>> calls = {
        {"db_query_commit", [&] { mv::db_query_commit(gone, "UPDATE joueur SET Pointe = 1"); }},
        {"db_query_all", [&] { mv::db_query_all(gone, "list", "SELECT * FROM joueur"); }},
        {"db_query_one", [&] { mv::db_query_one(gone, "list", "SELECT * FROM joueur"); }},
    };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        // Without this, the line of the previous call would still be at the start of the text and
        // satisfy the check at position 0.
        console.clear();
        EXPECT_THROW(call(), std::runtime_error);
        EXPECT_EQ(console.text().rfind("erreur sur " + gone + " ", 0), 0u) << console.text();
    }
}

TEST_F(PairingFile, StatementErrorReachesCallerWithoutConsoleLine) {
    ConsoleCapture console;
    EXPECT_THROW(mv::exec_mdb(file_, "SELECT * FROM no_such_table"), std::runtime_error);
    EXPECT_EQ(console.text(), "");
    // The shared cursor is still usable.
    EXPECT_EQ(mv::exec_mdb(file_, "SELECT Ref FROM joueur WHERE Ref = 1"), (Value{{{"Ref", 1}}}));
}

TEST_F(PairingFile, TwoThreadsShareOneConnection) {
    // Both threads miss on a fresh name at the same moment: the file is opened once.
    std::shared_ptr<mv::dbodbc> got[2];
    {
        // The latch releases both threads only once each has arrived, which makes a simultaneous
        // cache miss likely. The enclosing block joins the threads at its end, so got is read only
        // after both have finished.
        std::latch start(2);
        std::jthread t0([&] {
            start.arrive_and_wait();
            got[0] = mv::cnx_dbaccess(file_);
        });
        std::jthread t1([&] {
            start.arrive_and_wait();
            got[1] = mv::cnx_dbaccess(file_);
        });
    }
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(mv::cache_keys(mv::DB_CACHE_SECTION).size(), 1u);

    // A writer and a reader on the same cursor: no statement is split from its rows, and
    // every increment lands.
    constexpr int kRounds = 40;
    // Atomic because both threads count into it. They catch their exceptions themselves, as one
    // that leaves a thread function ends the program.
    std::atomic<int> errors{0};
    {
        std::jthread writer([&] {
            for (int i = 0; i < kRounds; ++i) {
                try {
                    // Reads the old value and writes the new one in a single statement: the first
                    // bound value is the step, the second the Ref.
                    mv::db_query_commit(file_, "UPDATE joueur SET Fixe = Fixe + ? WHERE Ref = ?", {1, 1});
                } catch (const std::exception&) {
                    ++errors;
                }
            }
        });
        std::jthread reader([&] {
            for (int i = 0; i < kRounds; ++i) {
                try {
                    const Value rows = mv::exec_mdb(file_, "SELECT Ref, Nom FROM joueur ORDER BY Ref");
                    // Four rows are the three players and the bye. A result mixed up with the
                    // writer's statement would fail the shape, the count or the first name.
                    if (!rows.is_array() || rows.size() != 4 || rows[0]["Nom"] != "DUPONT") ++errors;
                } catch (const std::exception&) {
                    ++errors;
                }
            }
        });
    }
    EXPECT_EQ(errors.load(), 0);
    mv::close_zached_db();
    // Read on a new connection after the close, so the 40 counts committed increments only.
    EXPECT_EQ(mv::exec_mdb(file_, "SELECT Fixe FROM joueur WHERE Ref = 1"), (Value{{{"Fixe", kRounds}}}));
}

}  // namespace
