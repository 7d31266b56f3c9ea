// The toolkit variant of the connection records (SOCI, MySQL backend) against the MariaDB
// server that scripts/services/mariadb.sh starts on loopback: values, transactions, a
// refused login, the check-in database of the mysql kind, and a server that hangs (held
// still with SIGSTOP), which every step of a connection meets within its time-outs. Some
// tests here stop the one server: the program runs alone beside the others that use it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "eventdb/checkin.h"
#include "eventdb/sqlgate.h"
#include "foundation/settings.h"
#include "foundation/textkit.h"
#include "support/console.h"
#include "support/foreignlock.h"
#include "support/mariadbstop.h"
#include "support/services.h"
#include "support/tempdir.h"

using namespace mv;
using mvtest::ConsoleCapture;

namespace {

class MariaDb : public ::testing::Test {
protected:
    void SetUp() override {
        const char* url = std::getenv("MIRVANE_TEST_MYSQL_URL");
        MV_NEED_SERVICE(url && *url, "MIRVANE_TEST_MYSQL_URL is not set: no MariaDB server for this run");
        url_ = url;
        // One table per test and process: test runs may overlap on the one server.
        table_ = "sqlgate_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                 std::to_string(::getpid());
        auto c = connect();
        auto cur = c->get_cursor();
        cur->execute("create table " + table_ +
                     " (Ref int, Nom varchar(40), Elo int, Coef double, Pointe tinyint(1), "
                     "NeLe datetime) character set utf8mb4");
        cur->commit();
    }
    void TearDown() override {
        // The threads of the check-in statements end with the test, as they do at the stop.
        mv::end_checkin_calls();
        if (table_.empty()) return;
        auto c = connect();
        c->get_cursor()->execute("drop table if exists " + table_);
        c->commit();
    }
    // The statement with "{t}" replaced by this test's table.
    std::string q(std::string sql) const {
        if (auto pos = sql.find("{t}"); pos != std::string::npos) sql.replace(pos, 3, table_);
        return sql;
    }
    std::shared_ptr<top_con> connect(std::string url = "") {
        auto c = dbo_create("dbalchemy", url.empty() ? url_ : url);
        c->connect();
        return c;
    }
    std::string url_;
    std::string table_;
};

TEST_F(MariaDb, BoundValuesRoundTrip) {
    // A "+driver" part of the scheme is accepted.
    auto c = connect("mysql+pymysql" + url_.substr(url_.find("://")));
    auto cur = c->get_cursor();
    EXPECT_FALSE(std::dynamic_pointer_cast<dbalchemy>(c)->f_async);
    cur->execute(q("insert into {t} values (?, ?, ?, ?, ?, ?)"),
                 {1, "O'Brien; DROP TABLE x", 1500, 0.5, true, "1985-03-12 10:11:12"});
    cur->execute(q("insert into {t} (Ref, Nom) values (:ref, :nom)"), {Value{{"nom", "Zoë ç€"}, {"ref", 2}}});
    EXPECT_EQ(cur->crsr->rowcount(), 1);
    cur->commit();

    Value rows =
        cur->fetch_select("dict", q("select Ref, Nom, Elo, Coef, NeLe from {t} where Ref >= ? order by Ref"), {1});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["Nom"], "O'Brien; DROP TABLE x");
    EXPECT_EQ(rows[0]["Elo"], 1500);
    EXPECT_TRUE(rows[0]["Elo"].is_number_integer());
    EXPECT_TRUE(rows[0]["Coef"].is_number_float());
    EXPECT_EQ(rows[0]["NeLe"], "1985-03-12 10:11:12");
    EXPECT_EQ(rows[1]["Nom"], "Zoë ç€");
    EXPECT_TRUE(rows[1]["Elo"].is_null());
    EXPECT_EQ(cur->get_description(), (std::vector<std::string>{"Ref", "Nom", "Elo", "Coef", "NeLe"}));
    EXPECT_EQ(cur->fetch_select_one("list", q("select count(*) from {t}")), Value::parse("[2]"));
}

TEST_F(MariaDb, ChangesWaitForCommit) {
    auto a = connect();
    auto b = connect();
    auto ac = a->get_cursor();
    ac->execute(q("insert into {t} (Ref) values (?)"), {7});
    auto bc = b->get_cursor();
    EXPECT_EQ(bc->fetch_select("list", q("select Ref from {t}")), Value::array());
    ac->commit();
    EXPECT_EQ(bc->fetch_select("list", q("select Ref from {t}")), Value::parse("[[7]]"));
    ac->execute(q("insert into {t} (Ref) values (?)"), {8});
    a->close();  // discarded
    EXPECT_EQ(bc->fetch_select("list", q("select Ref from {t} order by Ref")), Value::parse("[[7]]"));
}

TEST_F(MariaDb, BadPasswordFailsWithoutShowingIt) {
    const auto at = url_.rfind('@');
    const std::string bad = "mysql://mvtest:Wr0ngPassw0rdXYZ" + url_.substr(at);
    auto c = dbo_create("dbalchemy", bad);
    try {
        c->connect();
        FAIL() << "connected with a wrong password";
    } catch (const db_error& e) {
        EXPECT_EQ(std::string(e.what()).find("Wr0ngPassw0rdXYZ"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("***"), std::string::npos) << e.what();
    }
    EXPECT_THROW(dbo_create("dbalchemy", "postgresql://u:p@127.0.0.1/db")->connect(), db_error);
}

// ---- the check-in database of the mysql kind

TEST_F(MariaDb, CheckInDatabaseOfTheMysqlKind) {
    const mvtest::TempDir dir;
    mv::set_config_sys_section(dir / "config.ini");
    mv::setcfg("pointage", "dbtype", "mysql");
    mv::setcfg("pointage", "mysql", url_);
    const std::string url = url_;
    const std::string table = table_ + "_kind";

    ConsoleCapture console;
    EXPECT_EQ(mv::exec_qury_all_cumulatif("CREATE TABLE " + table + " (Ref INT, Nom VARCHAR(40), Pointe INT)", true),
              Value::object());
    EXPECT_EQ(mv::exec_qury_all_cumulatif("INSERT INTO " + table + " VALUES (?, ?, ?), (?, ?, ?)", true,
                                          {1, "O'Brien", 0, 2, "Zed", 0}),
              Value::object());
    mv::exec_qury_all_cumulatif("UPDATE " + table + " SET Pointe = ? WHERE Ref = ? AND Nom = ?", true,
                                {1, 1, "O'Brien"});
    // Without commit an update is discarded with the call's connection.
    mv::exec_qury_all_cumulatif("UPDATE " + table + " SET Pointe = 1 WHERE Ref = 2", false);
    const Value rows = mv::exec_qury_all_cumulatif("SELECT Ref, Nom, Pointe FROM " + table + " ORDER BY Ref");
    mv::exec_qury_all_cumulatif("DROP TABLE " + table, true);

    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["Nom"], "O'Brien");
    EXPECT_EQ(rows[0]["Pointe"].get<long long>(), 1);
    EXPECT_EQ(rows[1]["Pointe"].get<long long>(), 0);
    EXPECT_NE(console.text().find("..." + mv::mask_url_password(url) + "\n"), std::string::npos);
    EXPECT_NE(console.text().find("...SELECT Ref, Nom, Pointe FROM " + table + " ORDER BY Ref\n"), std::string::npos);
    if (mv::mask_url_password(url) != url) {
        EXPECT_EQ(console.text().find(url), std::string::npos) << "the URL reached the console unmasked";
    }

    EXPECT_THROW(mv::exec_qury_all_cumulatif("SELECT nothing FROM " + table), std::runtime_error);
}

// ---- a server that hangs

// The server stopped before a step of a connection with a time limit of one second: the step
// fails with db_no_answer within the limit (and room for a loaded machine), the commit's
// failure says the commit was sent, nothing else is kept, and the next connection works.
TEST_F(MariaDb, AHangingServerIsMetWithinTheTimeLimitAtEveryStep) {
    const auto pid = mvtest::test_mariadb_pid();
    MV_NEED_SERVICE(pid, "MIRVANE_TEST_MYSQL_PIDFILE names no running MariaDB server");
    using Step = std::function<void(top_con&)>;
    const Step connect_only = [](top_con& c) { c.connect(); };
    const Step open = [](top_con& c) { c.connect().get_cursor(); };
    struct Case {
        const char* name;
        std::string query;  // added to the URL
        Step before;        // done before the stop
        Step hung;          // done during the stop: must fail in time
        bool commit_sent;
    };
    const std::string insert = q("insert into {t} (Ref) values (1)");
    const Case cases[] = {
        {"connect", "", [](top_con&) {}, connect_only, false},
        {"statement", "", open, [&](top_con& c) { c.get_cursor()->execute(insert); }, false},
        {"statement, the URL's own longer time-out", "?read_timeout=600", open,
         [&](top_con& c) { c.get_cursor()->execute(insert); }, false},
        {"commit", "", [&](top_con& c) { c.connect().get_cursor()->execute(insert); }, [](top_con& c) { c.commit(); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto con = std::make_shared<dbalchemy>(url_ + c.query);
        con->time_limit = std::chrono::seconds(1);
        c.before(*con);
        std::optional<db_no_answer> failure;
        const auto t0 = std::chrono::steady_clock::now();
        {
            mvtest::StoppedServer stopped(*pid, std::chrono::seconds(30));
            try {
                c.hung(*con);
            } catch (const db_no_answer& e) {
                failure.emplace(e);
            }
        }
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(failure.has_value()) << "the step went through a stopped server";
        EXPECT_LT(took, std::chrono::seconds(1) + mvtest::kAnsweredAtOnce);
        EXPECT_EQ(failure->commit_sent(), c.commit_sent) << failure->what();
        EXPECT_EQ(std::string(failure->what()).find(url_), std::string::npos) << "the password reached the text";
        con->close();
        if (!c.commit_sent) {
            EXPECT_EQ(connect()->get_cursor()->fetch_select("list", q("select count(*) from {t}")),
                      Value::parse("[[0]]"));
        }
    }
}

// A check-in statement has one wait for its whole call: a server stopped throughout is met
// at the end of a wait shorter than a second (the client's own time-outs are whole
// seconds), and one slow at each step, each within a second, at the end of its wait of a
// second all the same. The statement given up is not written.
TEST_F(MariaDb, ACheckInIsAnsweredAtTheEndOfItsWait) {
    const auto pid = mvtest::test_mariadb_pid();
    MV_NEED_SERVICE(pid, "MIRVANE_TEST_MYSQL_PIDFILE names no running MariaDB server");
    const mvtest::TempDir dir;
    mv::set_config_sys_section(dir / "config.ini");
    mv::setcfg("pointage", "dbtype", "mysql");
    mv::setcfg("pointage", "mysql", url_);
    mv::exec_qury_all_cumulatif(q("insert into {t} (Ref, Pointe) values (1, 0)"), true);
    // The insert's worker waits out its idle while: ended here, the one named below is the
    // given-up statement's.
    mv::end_checkin_calls();
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::chrono::milliseconds wait;
        std::optional<std::chrono::milliseconds> stopped;  // then the server goes on; none: throughout
        std::string statement;
    };
    const Case cases[] = {
        {"stopped throughout", 600ms, std::nullopt, q("update {t} set Pointe = 1 where Ref = 1")},
        {"slow to connect and slow to run", 1000ms, 700ms,
         q("update {t} set Pointe = 1 where Ref = 1 and sleep(0.7) = 0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<db_no_answer> failure;
        std::chrono::steady_clock::duration took{};
        {
            mvtest::StoppedServer stopped(*pid, std::chrono::seconds(30));
            std::thread going_on;
            if (c.stopped)
                going_on = std::thread([&stopped, after = *c.stopped] {
                    std::this_thread::sleep_for(after);
                    stopped.resume();
                });
            const auto t0 = std::chrono::steady_clock::now();
            try {
                mv::exec_qury_all_cumulatif(c.statement, true, {}, c.wait);
            } catch (const db_no_answer& e) {
                failure.emplace(e);
            }
            took = std::chrono::steady_clock::now() - t0;
            // The statement given up still waits on its thread of its own, named for top -H.
            if (!c.stopped) {
                std::multiset<std::string> names;
                for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
                    std::string name;
                    std::getline(std::ifstream(task.path() / "comm"), name);
                    names.insert(name);
                }
                EXPECT_EQ(names.count("checkin-call"), 1u) << testing::PrintToString(names);
            }
            if (going_on.joinable()) going_on.join();
        }
        ASSERT_TRUE(failure.has_value()) << "the call went on past its wait";
        EXPECT_LT(took, c.wait + 200ms);
        EXPECT_FALSE(failure->commit_sent()) << failure->what();
        EXPECT_NE(std::string(failure->what()).find("base de pointage"), std::string::npos) << failure->what();
        EXPECT_EQ(std::string(failure->what()).find(url_), std::string::npos) << "the password reached the text";
        // The statement given up ends by its client's time-outs, and leaves nothing.
        mv::end_checkin_calls();
        EXPECT_EQ(connect()->get_cursor()->fetch_select("list", q("select Pointe from {t} where Ref = 1")),
                  Value::parse("[[0]]"));
    }
}

}  // namespace
