// The check-in database on a MariaDB server that hangs (held still with SIGSTOP): the
// whole-event check-ins and the whole-event list are refused within the busy wait with
// their reason, those queued behind the first one too, nothing is written, the pairing
// files' check-ins go on, and once the server answers again the next check-in is written.
// The test stops the one test server: the program runs alone beside the others that use it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "eventdb/checkin.h"
#include "portalwrites_fixture.h"
#include "support/foreignlock.h"
#include "support/mariadbstop.h"
#include "support/services.h"

namespace mvtest::writes {
namespace {

using namespace std::chrono_literals;

Pairs checkin(const std::string& nom, const std::string& prenom, const std::string& ref, const std::string& trn) {
    return {{"Nom", nom}, {"Prenom", prenom}, {"get_ref", ref}, {"TrnID", trn}, {"Pointe", "true"}};
}

class HungCheckInDatabase : public WritesTest {
protected:
    void SetUp() override {
        const char* url = std::getenv("MIRVANE_TEST_MYSQL_URL");
        MV_NEED_SERVICE(url && *url, "MIRVANE_TEST_MYSQL_URL is not set: no MariaDB server for this run");
        pid_ = mvtest::test_mariadb_pid();
        MV_NEED_SERVICE(pid_, "MIRVANE_TEST_MYSQL_PIDFILE names no running MariaDB server");
        WritesTest::SetUp();
        mv::setcfg("pointage", "dbtype", "mysql");
        mv::setcfg("pointage", "mysql", url);
        mv::setcfg("general", "busy_wait", "2");
        run("drop table if exists joueur");
        run("create table joueur (Ref int, Nom varchar(40), Prenom varchar(40), Pointe int, RefFFE varchar(12))");
        run("insert into joueur values (1, 'ZORRO', 'Don', 0, 'A1'), (2, 'ADAM', 'Eve', 0, 'A2'), "
            "(3, 'SOLO1', 'Ann', 0, 'A3')");
    }
    void TearDown() override {
        if (pid_) run("drop table if exists joueur");
        WritesTest::TearDown();
    }

    static void run(const std::string& sql) { mv::exec_qury_all_cumulatif(sql, true); }
    static std::vector<long long> flags() {
        std::vector<long long> out;
        for (const auto& row : mv::exec_qury_all_cumulatif("select Pointe from joueur order by Ref"))
            out.push_back(row["Pointe"].get<long long>());
        return out;
    }

    std::optional<pid_t> pid_;
};

TEST_F(HungCheckInDatabase, RequestsAreRefusedWithinTheWaitAndTheNextCheckInIsWritten) {
    const std::vector<Request> requests = {
        request("/jupdate/", checkin("ZORRO", "Don", "1", "All")),
        request("/jupdate/", checkin("ADAM", "Eve", "2", "All")),
        request("/mod/pointe.get_olist_mono/joueurs0"),
        request("/jupdate/", checkin("SOLO1", "Ann", "3", "All")),
        request("/jupdate/", checkin("DURAND", "Luc", "1", "OpenA")),  // a pairing file's
    };
    // Each check-in is answered at the end of the busy wait of 2 s, whatever step the
    // database holds: before another whole second of a client time-out could pass, with the
    // rest of that second as room for a loaded machine (the fraction of a second is
    // MariaDb.ACheckInIsAnsweredAtTheEndOfItsWait's). The whole run waits longer.
    const auto answered_by = 2s + 1s;
    const auto bound = 2s + mvtest::kAnsweredAtOnce;
    std::vector<Served> served;
    {
        mvtest::StoppedServer stopped(*pid_, 60s);
        auto together = std::async(std::launch::async, [&] { return serve_together(requests); });
        if (together.wait_for(bound) != std::future_status::ready) {
            stopped.resume();
            together.wait();
            FAIL() << "requests still waited for the stopped database after " << bound.count() << " ms";
        }
        served = together.get();
    }

    const std::string no_answer = "base de pointage sans réponse, rien n'est écrit: réessayez dans un instant";
    for (std::size_t i : {0u, 1u, 3u}) {
        SCOPED_TRACE(requests[i].query[0].second);
        EXPECT_EQ(json_of(served[i].reply)["data"]["nbr"], -1);
        EXPECT_EQ(json_of(served[i].reply)["data"]["error"], no_answer);
        EXPECT_LT(served[i].after, answered_by);
    }
    EXPECT_EQ(served[2].reply.status, 503);
    EXPECT_NE(served[2].reply.body.find("base de pointage sans réponse"), std::string::npos) << served[2].reply.body;
    EXPECT_EQ(json_of(served[4].reply)["data"]["nbr"], 1);
    EXPECT_LT(served[4].after, mvtest::kAnsweredAtOnce);
    // The reason for the console names the database, never the password.
    const std::string said = console->text() + console->err_text();
    EXPECT_NE(said.find("base de pointage"), std::string::npos) << said;
    EXPECT_EQ(said.find(std::getenv("MIRVANE_TEST_MYSQL_URL")), std::string::npos);
    // Those queued behind the first are told as the database's, not as a busy file.
    EXPECT_EQ(said.find("fichier occupé"), std::string::npos) << said;

    EXPECT_EQ(flags(), (std::vector<long long>{0, 0, 0}));
    const Reply next = call("/jupdate/", checkin("ZORRO", "Don", "1", "All"));
    EXPECT_EQ(json_of(next)["data"]["nbr"], 1) << next.body;
    EXPECT_EQ(flags(), (std::vector<long long>{1, 0, 0}));
    const auto entries = log_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].find("Pointage, DURAND"), std::string::npos) << entries[0];
    EXPECT_NE(entries[1].find("Pointage, ZORRO"), std::string::npos) << entries[1];
}

}  // namespace
}  // namespace mvtest::writes
