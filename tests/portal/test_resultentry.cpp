// Result entry by board ("/mod/ronde.update", "/mod/ronde.force") against real pairing
// files: the codes written for both players, the refusals, the audit entries, the login
// check, failures in the middle of an entry, and entries arriving at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventdb/pairingfile.h"
#include "portal/auditedwrite.h"
#include "portal/checkinpages.h"
#include "portalwrites_fixture.h"
#include "support/foreignlock.h"
#include "support/heldworker.h"
#include "support/madefiles.h"

namespace mvtest::writes {
namespace {

using mv::auditedwrite::audit_user;

Pairs entry(const std::string& ref1, const std::string& ref2, const std::string& rnd, const std::string& result,
            const std::string& trn = "OpenA") {
    return {{"Ref1", ref1}, {"Ref2", ref2}, {"TrnID", trn}, {"rnd", rnd}, {"result", result}};
}

Value ok_reply() { return Value::parse(R"({"v1": "1", "data": {}})"); }

// The reply of a refused or failed entry: v1_reply's shape with the reason in "data".
void expect_refused(const Reply& reply) {
    EXPECT_EQ(reply.status, 200);
    Value got = Value::parse(reply.body);
    EXPECT_EQ(got["v1"], "1");
    ASSERT_TRUE(got["data"].is_object());
    ASSERT_TRUE(got["data"].contains("error")) << reply.body;
    EXPECT_TRUE(got["data"]["error"].is_string());
    EXPECT_FALSE(got["data"]["error"].get<std::string>().empty());
}

class ResultEntry : public WritesTest {
protected:
    void expect_codes(int ref1, int ref2, int rnd, int c1, int c2) {
        EXPECT_EQ(code(open_a(), ref1, rnd), c1) << "Ref " << ref1;
        EXPECT_EQ(code(open_a(), ref2, rnd), c2) << "Ref " << ref2;
    }
    std::size_t entries_with(const std::string& piece) {
        std::size_t n = 0;
        for (const auto& e : log_entries()) n += e.find(piece) != std::string::npos;
        return n;
    }
};

// ---- first entry -----------------------------------------------------------------------

TEST_F(ResultEntry, UpdateWritesBothCodesAndOneAuditEntry) {
    struct Case {
        int white, black;
        const char* result;
        int c1, c2;
        const char* nom1;
        const char* nom2;
    };
    const Case cases[] = {
        {1, 2, "1-0", 3, 1, "DURAND", "MARTIN"},
        {5, 6, "0-1", 1, 3, "BLANC", "NOIR"},
        {7, 8, "X-X", 2, 2, "VERT", "GRIS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        const std::size_t before = log_entries().size();
        Reply reply = call("/mod/ronde.update", entry(std::to_string(c.white), std::to_string(c.black), "3", c.result),
                           known_browser());
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(json_of(reply), ok_reply());
        expect_codes(c.white, c.black, 3, c.c1, c.c2);
        auto entries = log_entries();
        ASSERT_EQ(entries.size(), before + 1);
        EXPECT_EQ(entries.back(),
                  std::string(ZUUID_NAME) + "    saisie, OpenA, " + c.nom1 + ", " + c.result + " , " + c.nom2 + ", 2 ");
        EXPECT_NE(
            console->text().find(std::string("update: OpenA ") + c.nom1 + " [" + c.result + "] " + c.nom2 + " => 2"),
            std::string::npos);
    }
    // Other boards and rounds untouched.
    expect_codes(3, 4, 3, 3, 1);
    expect_codes(1, 3, 1, 3, 1);
}

TEST_F(ResultEntry, UpdateRefusesResultsOutsideTheTableEvenOnAFreeBoard) {
    struct Case {
        const char* name;
        Pairs query;
        const char* shown;
    };
    const Case cases[] = {
        {"0-0", entry("1", "2", "3", "0-0"), "0-0"},
        {"2-0", entry("1", "2", "3", "2-0"), "2-0"},
        {"lower case", entry("1", "2", "3", "x-x"), "x-x"},
        {"absent", {{"Ref1", "1"}, {"Ref2", "2"}, {"TrnID", "OpenA"}, {"rnd", "3"}}, "None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = call("/mod/ronde.update", c.query);
        expect_refused(reply);
        EXPECT_EQ(json_of(reply)["data"]["error"], "résultat refusé: 1-0, 0-1 ou X-X attendu");
        expect_codes(1, 2, 3, 0, 0);
        // Refused before the file is asked: the line names the board, not its rows.
        const std::string line =
            std::string("!!!!!!! UPDATE IMPOSSIBLE. OpenA, 1, ") + c.shown + " , 2 (résultat hors de 1-0, 0-1, X-X)";
        EXPECT_NE(console->text().find(line), std::string::npos) << console->text();
        EXPECT_EQ(log_entries().back(), line);
    }
    EXPECT_EQ(entries_with("saisie"), 0u);
}

TEST_F(ResultEntry, SecondUpdateOfABoardIsRefusedAndShowsTheCurrentRows) {
    ASSERT_EQ(json_of(call("/mod/ronde.update", entry("1", "2", "3", "1-0"))), ok_reply());
    Reply again = call("/mod/ronde.update", entry("1", "2", "3", "0-1"));
    expect_refused(again);
    expect_codes(1, 2, 3, 3, 1);
    EXPECT_EQ(log_entries().back(),
              "!!!!!!! UPDATE IMPOSSIBLE. OpenA, 1:[{'Nom': 'DURAND', 'Prenom': 'Luc', 'Rd03Res': 3}], 0-1 , "
              "2:[{'Nom': 'MARTIN', 'Prenom': 'Élise', 'Rd03Res': 1}]");
    EXPECT_EQ(entries_with("saisie"), 1u);
}

// ---- correction ------------------------------------------------------------------------

TEST_F(ResultEntry, ForceRewritesOrRemovesTheResultOfABoard) {
    struct Case {
        const char* name;
        Pairs query;
        int c3, c4;
        const char* shown;
    };
    const Case cases[] = {
        {"draw", entry("3", "4", "3", "X-X"), 2, 2, "X-X"},
        {"black wins", entry("3", "4", "3", "0-1"), 1, 3, "0-1"},
        {"white wins", entry("3", "4", "3", "1-0"), 3, 1, "1-0"},
        {"removed by 0-0", entry("3", "4", "3", "0-0"), 0, 0, "0-0"},
        {"set again from the other side", entry("4", "3", "3", "1-0"), 1, 3, "1-0"},
        {"removed by other text", entry("3", "4", "3", "2-0"), 0, 0, "2-0"},
        {"removed without result", {{"Ref1", "3"}, {"Ref2", "4"}, {"TrnID", "OpenA"}, {"rnd", "3"}}, 0, 0, "None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = log_entries().size();
        Reply reply = call("/mod/ronde.force", c.query, known_browser());
        EXPECT_EQ(json_of(reply), ok_reply());
        expect_codes(3, 4, 3, c.c3, c.c4);
        auto entries = log_entries();
        ASSERT_EQ(entries.size(), before + 1);
        const bool from_black = c.query[0].second == "4";
        EXPECT_EQ(entries.back(), std::string(ZUUID_NAME) + "    saisie, OpenA, " + (from_black ? "ROUX" : "PETIT") +
                                      ", " + c.shown + " , " + (from_black ? "PETIT" : "ROUX") + ", 2 ");
    }
}

TEST_F(ResultEntry, BothHandlersRefusePlayersNotPairedTogether) {
    struct Case {
        const char* name;
        Pairs query;
    };
    const Case cases[] = {
        {"different boards", entry("1", "3", "3", "1-0")},
        {"paired in another round", entry("1", "3", "2", "1-0")},
        {"a player and himself", entry("1", "1", "3", "1-0")},
        {"unknown reference", entry("1", "99", "3", "1-0")},
        {"round 99 has no columns", entry("1", "2", "99", "1-0")},
    };
    for (const char* route : {"/mod/ronde.update", "/mod/ronde.force"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(route) + " " + c.name);
            expect_refused(call(route, c.query));
        }
    }
    for (int ref = 1; ref <= 8; ++ref) {
        EXPECT_EQ(code(open_a(), ref, 2), 0);
        EXPECT_EQ(code(open_a(), ref, 3), ref == 3 ? 3 : ref == 4 ? 1 : 0);
    }
    EXPECT_NE(console->text().find("!!!!!!! FORCE IMPOSSIBLE. rien à faire"), std::string::npos);
    EXPECT_NE(console->text().find("erreur sur " + open_a().string()), std::string::npos);
    EXPECT_EQ(entries_with("saisie"), 0u);
    EXPECT_EQ(entries_with("FORCE IMPOSSIBLE"), 0u);
}

TEST_F(ResultEntry, RoundsOfTwoDigitsUseTheirOwnColumns) {
    EXPECT_EQ(json_of(call("/mod/ronde.update", entry("1", "4", "12", "0-1"))), ok_reply());
    EXPECT_EQ(code(open_a(), 1, 12), 1);
    EXPECT_EQ(code(open_a(), 4, 12), 3);
    EXPECT_EQ(code(open_a(), 1, 1), 3);
}

// ---- values that never reach a statement -----------------------------------------------

TEST_F(ResultEntry, NonNumericReferencesAndRoundsAreRefusedBeforeAnyRead) {
    struct Case {
        const char* name;
        Pairs query;
    };
    const Case cases[] = {
        {"Ref1 letters", entry("abc", "2", "3", "1-0")},
        {"Ref1 digits then letters", entry("1abc", "2", "3", "1-0")},
        {"Ref2 with SQL", entry("1", "2 or 1=1", "3", "1-0")},
        {"Ref1 signed", entry("+1", "2", "3", "1-0")},
        {"Ref1 with blank", entry(" 1", "2", "3", "1-0")},
        {"Ref1 fraction", entry("1.0", "2", "3", "1-0")},
        {"Ref1 empty", entry("", "2", "3", "1-0")},
        {"Ref2 absent", {{"Ref1", "1"}, {"TrnID", "OpenA"}, {"rnd", "3"}, {"result", "1-0"}}},
        {"round absent", {{"Ref1", "1"}, {"Ref2", "2"}, {"TrnID", "OpenA"}, {"result", "1-0"}}},
        {"round with letters", entry("1", "2", "3x", "1-0")},
        {"round negative", entry("1", "2", "-3", "1-0")},
        {"round beyond int", entry("1", "2", "99999999999", "1-0")},
    };
    for (const char* route : {"/mod/ronde.update", "/mod/ronde.force"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(route) + " " + c.name);
            const std::string err_before = console->err_text();
            expect_refused(call(route, c.query));
            EXPECT_GT(console->err_text().size(), err_before.size()) << "no error-level message";
        }
    }
    expect_codes(1, 2, 3, 0, 0);
    EXPECT_TRUE(log_entries().empty());
    EXPECT_EQ(console->text().find("erreur sur"), std::string::npos);
}

TEST_F(ResultEntry, TournamentIdentifierSelectsTheFile) {
    // Unknown: nothing written anywhere, error-level message.
    expect_refused(call("/mod/ronde.update", entry("1", "2", "3", "1-0", "NoSuch")));
    expect_refused(call("/mod/ronde.force", entry("1", "2", "2", "1-0", "OpenB")));  // OpenB: 1-2 in round 1 only
    expect_codes(1, 2, 3, 0, 0);
    EXPECT_NE(console->err_text().find("NoSuch"), std::string::npos);
    EXPECT_TRUE(log_entries().empty() || log_entries().back().find("saisie") == std::string::npos);

    // OpenB is written through its own file.
    EXPECT_EQ(json_of(call("/mod/ronde.update", entry("1", "2", "1", "X-X", "OpenB"))), ok_reply());
    EXPECT_EQ(code(open_b(), 1, 1), 2);
    EXPECT_EQ(code(open_b(), 2, 1), 2);
    EXPECT_EQ(code(open_a(), 1, 1), 3);

    // Absent: the event's first tournament, "None" in the audit entry.
    Reply reply =
        call("/mod/ronde.update", {{"Ref1", "1"}, {"Ref2", "2"}, {"rnd", "3"}, {"result", "1-0"}}, known_browser());
    EXPECT_EQ(json_of(reply), ok_reply());
    expect_codes(1, 2, 3, 3, 1);
    EXPECT_EQ(log_entries().back(), std::string(ZUUID_NAME) + "    saisie, None, DURAND, 1-0 , MARTIN, 2 ");
}

// ---- audit entries ---------------------------------------------------------------------

TEST_F(ResultEntry, AuditUserNameIsPaddedToFifteenCharactersAndKeptWhole) {
    load_event("  use_auth: 1\n");
    struct Case {
        std::string user;
        std::string shown;
    };
    const Case cases[] = {
        {"abcde", "abcde          "},
        {"arbitre_principal_1", "arbitre_principal_1"},
        {"twenty_characters_20", "twenty_characters_20"},
        {"Zoé", "zoé            "},  // a user name in its one form, lower case
        {"exactly_15_char", "exactly_15_char"},
    };
    int board = 0;
    const int boards[][2] = {{1, 2}, {5, 6}, {7, 8}, {3, 4}, {1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        const int* b = boards[board++];
        Reply reply =
            call("/mod/ronde.force", entry(std::to_string(b[0]), std::to_string(b[1]), "3", "X-X"), logged_in(c.user));
        EXPECT_EQ(json_of(reply), ok_reply());
        EXPECT_EQ(log_entries().back().substr(0, c.shown.size() + 9), c.shown + " saisie, ");
    }
    EXPECT_EQ(audit_user("abc"), "abc            ");
}

TEST_F(ResultEntry, AuditEntriesCannotBeForgedByValues) {
    // A name in the pairing file and a user name that carry line breaks (the user name,
    // escaped, is exactly 15 characters long).
    {
        using namespace mv::pairingfixture;
        Tournament a = tournament("Open A", 3);
        a.add("EVIL\n01/01/2026, 10:00:00, forged", "X", 1500);
        a.add("GOOD", "Y", 1400);
        a.pair(3, 1, 2);
        mv::close_zached_db();
        a.write(open_a());
    }
    load_event("  use_auth: 1\n");
    const std::size_t before = log_entries().size();
    Reply reply = call("/mod/ronde.update", entry("1", "2", "3", "1-0"), logged_in("bob\r\nfake\x01"));
    EXPECT_EQ(json_of(reply), ok_reply());
    auto entries = log_entries();
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back(), "bob\\r\\nfake\\x01 saisie, OpenA, EVIL\\n01/01/2026, 10:00:00, forged, 1-0 , GOOD, 2 ");

    // The refused line copies the rows: escaped as well.
    expect_refused(call("/mod/ronde.update", entry("1", "2", "3", "1-0"), logged_in("bob")));
    entries = log_entries();
    ASSERT_EQ(entries.size(), before + 2);
    EXPECT_NE(entries.back().find("'EVIL\\n01/01/2026"), std::string::npos);
}

// ---- login -----------------------------------------------------------------------------

TEST_F(ResultEntry, WithLoginOnEntriesNeedAValidToken) {
    load_event("  use_auth: 1\n");
    struct Case {
        const char* path;
        std::map<std::string, std::string> cookies;
    };
    auto forged = logged_in("bob");
    forged["zjeton"] += "x";
    const Case refused[] = {
        {"/mod/ronde.update", {}}, {"/def/ronde.update", {}},     {"/mod/ronde.force", {}},
        {"/def/ronde.force", {}},  {"/mod/ronde.update", forged},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        Reply reply = call(c.path, entry("1", "2", "3", "1-0"), c.cookies);
        EXPECT_EQ(reply.status, 302);
        bool to_login = false;
        for (const auto& [k, v] : reply.headers) to_login |= (k == "Location" && v == "/login");
        EXPECT_TRUE(to_login);
    }
    expect_codes(1, 2, 3, 0, 0);
    EXPECT_TRUE(log_entries().empty());

    EXPECT_EQ(json_of(call("/mod/ronde.update", entry("1", "2", "3", "1-0"), logged_in("arbitre"))), ok_reply());
    expect_codes(1, 2, 3, 3, 1);
    ASSERT_EQ(log_entries().size(), 1u);
    EXPECT_EQ(log_entries().back(), "arbitre         saisie, OpenA, DURAND, 1-0 , MARTIN, 2 ");

    EXPECT_EQ(json_of(call("/def/ronde.force", entry("1", "2", "3", "X-X"), logged_in("arbitre"))), ok_reply());
    expect_codes(1, 2, 3, 2, 2);
}

// Every write comes from the portal's own pages: another page the arbiter's browser shows
// (another port of the same host included, which the browser sends the login cookie to)
// enters no result and checks no player in.
TEST_F(ResultEntry, WritesFromAnotherPageAreRefused) {
    load_event("  use_auth: 1\n");
    const Pairs albert = {{"Nom", "ALBERT"}, {"get_ref", "1"}, {"TrnID", "OpenB"}, {"Pointe", "true"}};
    const std::pair<const char*, Pairs> writes[] = {
        {"/mod/ronde.update", entry("1", "2", "3", "1-0")},
        {"/def/ronde.update", entry("1", "2", "3", "1-0")},
        {"/mod/ronde.force", entry("1", "2", "3", "1-0")},
        {"/def/ronde.force", entry("1", "2", "3", "1-0")},
        {"/jupdate/", albert},
        {"/mod/pointe.jupdate", albert},
    };
    const Pairs elsewhere[] = {
        {{"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:9000"}},
        {{"host", "127.0.0.1:8080"}, {"referer", "http://127.0.0.1:9000/result.html"}},
        {{"host", "127.0.0.1:8080"}, {"sec-fetch-site", "same-site"}, {"origin", "http://127.0.0.1:8080"}},
        {{"host", "127.0.0.1:8080"}, {"sec-fetch-site", "cross-site"}},
        // A link opened from a mail or chat program, with its cookie.
        {{"host", "127.0.0.1:8080"}, {"sec-fetch-site", "none"}},
        {{"host", "127.0.0.1:8080"}, {"origin", "http://evil.example"}, {"sec-fetch-site", "none"}},
        {{"host", "127.0.0.1:8080"}, {"referer", ""}},
    };
    for (const auto& [path, query] : writes) {
        for (const Pairs& headers : elsewhere) {
            SCOPED_TRACE(std::string(path) + " " + headers.back().first);
            EXPECT_EQ(call(path, query, logged_in("arbitre"), "GET", "", headers).status, 403);
        }
    }
    expect_codes(1, 2, 3, 0, 0);
    EXPECT_EQ(column(open_b(), 1, "Pointe"), 0);
    EXPECT_TRUE(log_entries().empty());

    // The same writes from the portal's page.
    const Pairs own = {{"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:8080"}};
    EXPECT_EQ(json_of(call("/mod/ronde.update", entry("1", "2", "3", "1-0"), logged_in("arbitre"), "GET", "", own)),
              ok_reply());
    expect_codes(1, 2, 3, 3, 1);
    const Pairs own_referer = {{"host", "127.0.0.1:8080"}, {"referer", "http://127.0.0.1:8080/page/pointage"}};
    Reply checked = call("/jupdate/", albert, logged_in("arbitre"), "GET", "", own_referer);
    EXPECT_EQ(json_of(checked)["data"]["nbr"], 1) << checked.body;
    EXPECT_EQ(log_entries().size(), 2u);
}

// ---- faults ----------------------------------------------------------------------------

TEST_F(ResultEntry, FailingSecondUpdateLeavesNeitherCode) {
    mv::exec3(open_a().string(),
              "create trigger refuse_black before update of Rd03Res on joueur when new.Ref = 2 "
              "begin select raise(abort, 'record locked'); end",
              true, 0);
    for (const char* route : {"/mod/ronde.update", "/mod/ronde.force"}) {
        SCOPED_TRACE(route);
        Reply reply = call(route, entry("1", "2", "3", "1-0"));
        expect_refused(reply);
        // The driver's message is for the console only.
        EXPECT_EQ(json_of(reply)["data"]["error"], "erreur base de données, rien n'est écrit");
        expect_codes(1, 2, 3, 0, 0);
    }
    EXPECT_NE(console->err_text().find("record locked"), std::string::npos);
    EXPECT_EQ(entries_with("saisie"), 0u);

    // Nothing stays pending on the shared connection: the next write commits alone.
    EXPECT_EQ(json_of(call("/mod/ronde.update", entry("5", "6", "3", "1-0"))), ok_reply());
    mv::close_zached_db();
    expect_codes(5, 6, 3, 3, 1);
    expect_codes(1, 2, 3, 0, 0);
    // And the file's glock was released.
    EXPECT_NO_THROW(mv::pairingfile::Glock(open_a().string(), mv::pairingfile::NO_WAIT));
}

TEST_F(ResultEntry, AFailedTransactionDoesNotWedgeTheFile) {
    // RAISE(ROLLBACK) ends the transaction inside SQLite, behind the driver's back.
    mv::exec3(open_a().string(),
              "create trigger refuse_black before update of Rd03Res on joueur when new.Ref = 2 "
              "begin select raise(rollback, 'refused by the file'); end",
              true, 0);
    Reply failed = call("/mod/ronde.update", entry("1", "2", "3", "1-0"));
    expect_refused(failed);
    EXPECT_EQ(json_of(failed)["data"]["error"], "erreur base de données, rien n'est écrit");
    EXPECT_NE(console->err_text().find("refused by the file"), std::string::npos);

    // Every later write is answered as it went, with its audit entry.
    EXPECT_EQ(json_of(call("/mod/ronde.update", entry("5", "6", "3", "0-1"), known_browser())), ok_reply());
    EXPECT_EQ(log_entries().back(), std::string(ZUUID_NAME) + "    saisie, OpenA, BLANC, 0-1 , NOIR, 2 ");
    EXPECT_EQ(json_of(call("/mod/ronde.force", entry("7", "8", "3", "X-X"))), ok_reply());
    Reply checked = call("/jupdate/", {{"Nom", "GRIS"}, {"get_ref", "8"}, {"TrnID", "OpenA"}, {"Pointe", "true"}});
    EXPECT_EQ(json_of(checked)["data"]["nbr"], 1);
    EXPECT_EQ(entries_with("Pointage, GRIS"), 1u);
    expect_codes(5, 6, 3, 1, 3);
    expect_codes(7, 8, 3, 2, 2);
    expect_codes(1, 2, 3, 0, 0);
    EXPECT_EQ(column(open_a(), 8, "Pointe"), 1);
    // Closing the connections (the stop route) works and the next entry opens the file anew.
    EXPECT_NO_THROW(mv::close_zached_db());
    EXPECT_EQ(json_of(call("/mod/ronde.update", entry("1", "4", "12", "1-0"))), ok_reply());
    EXPECT_EQ(code(open_a(), 1, 12), 3);
}

TEST_F(ResultEntry, EachRefusalGivesItsOwnReason) {
    // A short wait only while another program holds the file: room for a loaded machine
    // elsewhere, the first entry opening the file included.
    mv::setcfg("general", "busy_wait", "10");
    struct Case {
        const char* name;
        std::function<void()> before;
        Pairs query;
        const char* reason;  // the start of data.error
    };
    std::unique_ptr<mvtest::ForeignLock> lock;
    const Case cases[] = {
        {"not paired",
         {},
         entry("1", "3", "3", "1-0"),
         "saisie impossible: joueurs non appariés dans cette ronde ou résultat déjà saisi"},
        {"already entered",
         {},
         entry("3", "4", "3", "0-1"),
         "saisie impossible: joueurs non appariés dans cette ronde ou résultat déjà saisi"},
        {"result outside the table", {}, entry("1", "2", "3", "2-0"), "résultat refusé: 1-0, 0-1 ou X-X attendu"},
        {"unknown tournament", {}, entry("1", "2", "3", "1-0", "NoSuch"), "tournoi inconnu de l'événement"},
        {"round not a number", {}, entry("1", "2", "3e", "1-0"), "demande incorrecte (Ref1, Ref2 ou rnd)"},
        {"locked by another program",
         [&] {
             mv::setcfg("general", "busy_wait", "0.3");
             lock = std::make_unique<mvtest::ForeignLock>(open_a());
         },
         entry("1", "2", "3", "1-0"), "fichier occupé"},
        {"lock gone",
         [&] {
             lock.reset();
             mv::setcfg("general", "busy_wait", "10");
         },
         entry("5", "6", "3", "1-0"), ""},
        {"file deleted", [&] { fs::remove(open_b()); }, entry("1", "2", "1", "1-0", "OpenB"),
         "fichier du tournoi introuvable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) c.before();
        Reply reply = call("/mod/ronde.update", c.query);
        if (std::string(c.reason).empty()) {
            EXPECT_EQ(json_of(reply), ok_reply());
            continue;
        }
        expect_refused(reply);
        EXPECT_EQ(json_of(reply)["data"]["error"].get<std::string>().rfind(c.reason, 0), 0u) << reply.body;
    }
    expect_codes(1, 2, 3, 0, 0);
    expect_codes(3, 4, 3, 3, 1);
    expect_codes(5, 6, 3, 3, 1);
    EXPECT_FALSE(fs::exists(open_b()));
}

TEST_F(ResultEntry, AMissingDriverIsItsOwnReason) {
    // The missing driver is reported and the process asks itself to stop: ignored here.
    auto previous = std::signal(SIGINT, SIG_IGN);
    mv::setcfg("general", "odbc", "Absent Driver");
    Reply reply = call("/mod/ronde.update", entry("1", "2", "3", "1-0"));
    std::signal(SIGINT, previous);
    expect_refused(reply);
    EXPECT_EQ(json_of(reply)["data"]["error"].get<std::string>().rfind("pilote ODBC manquant", 0), 0u) << reply.body;
    EXPECT_NE(console->text().find("ODBC MANQUANT"), std::string::npos);
    mv::setcfg("general", "odbc", "SQLite3");
    expect_codes(1, 2, 3, 0, 0);
}

// ---- another program, a replaced file -------------------------------------------------

TEST_F(ResultEntry, ALockedFileHoldsUpNeitherThePortalNorTheOtherTournaments) {
    mv::setcfg("general", "busy_wait", "6");
    mvtest::ForeignLock other(open_a());
    auto served = serve_together({
        request("/mod/ronde.update", entry("1", "2", "3", "1-0")),  // waits for the lock
        request("/mod/ronde.update", entry("1", "2", "1", "X-X", "OpenB")),
        request("/mod/ronde.tbl/OpenB/1"),
        request("/mod/ronde.tbl/OpenA/3"),  // the locked tournament: answered at once
        request("/jupdate/", {{"Nom", "ALBERT"}, {"get_ref", "1"}, {"TrnID", "OpenB"}, {"Pointe", "true"}}),
    });
    // Each answered well before the waiting write's 6 s are over, with room for a loaded
    // machine: held up by the lock, they would wait as long as the write.
    for (std::size_t i = 1; i < served.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(served[i].after.count(), 4000);
        EXPECT_EQ(served[i].reply.status, 200);
    }
    EXPECT_EQ(json_of(served[1].reply), ok_reply());
    EXPECT_EQ(json_of(served[2].reply)["data"].size(), 1u);
    EXPECT_TRUE(json_of(served[3].reply)["data"].is_null());
    EXPECT_EQ(json_of(served[4].reply)["data"]["nbr"], 1);

    // The waiting write answers "busy" once its wait is over, and nothing of it is kept.
    EXPECT_GE(served[0].after.count(), 5900);
    EXPECT_LT(served[0].after.count(), 20000);
    expect_refused(served[0].reply);
    EXPECT_EQ(json_of(served[0].reply)["data"]["error"].get<std::string>().rfind("fichier occupé", 0), 0u);
    other.release();
    expect_codes(1, 2, 3, 0, 0);
    EXPECT_EQ(code(open_b(), 1, 1), 2);
    EXPECT_EQ(entries_with("saisie, OpenA"), 0u);
    EXPECT_EQ(entries_with("saisie, OpenB"), 1u);
}

TEST_F(ResultEntry, AWriteWaitingForALockIsWrittenWhenTheLockEnds) {
    mv::setcfg("general", "busy_wait", "15");
    auto other = std::make_unique<mvtest::ForeignLock>(open_a());
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(6000));
        other->release();
    });
    auto served = serve_together({request("/mod/ronde.update", entry("1", "2", "3", "1-0"), known_browser()),
                                  request("/mod/ronde.tbl/OpenB/1")});
    releaser.join();
    // The other tournament's page does not wait for the write: held up, it would take the
    // lock's 6 s (a wide margin below that for loaded machines).
    EXPECT_LT(served[1].after.count(), 4000);
    EXPECT_GE(served[0].after.count(), 5950);
    EXPECT_EQ(json_of(served[0].reply), ok_reply());
    expect_codes(1, 2, 3, 3, 1);
    EXPECT_EQ(log_entries().back(), std::string(ZUUID_NAME) + "    saisie, OpenA, DURAND, 1-0 , MARTIN, 2 ");
}

// Entries sent together behind another program's lock: each one's wait counts from its
// arrival, not from its turn, and none is written once its answer has said busy.
TEST_F(ResultEntry, EntriesQueuedBehindALockAnswerWithinTheWaitAndAreNeverWrittenLater) {
    mv::setcfg("general", "busy_wait", "1");
    auto other = std::make_unique<mvtest::ForeignLock>(open_a());
    std::vector<Request> entries;
    for (const auto& [r1, r2] : {std::pair{"1", "2"}, {"5", "6"}, {"7", "8"}, {"2", "1"}, {"6", "5"}, {"8", "7"}})
        entries.push_back(request("/mod/ronde.force", entry(r1, r2, "3", "X-X"), known_browser()));
    const auto served = serve_together(std::move(entries));
    for (std::size_t i = 0; i < served.size(); ++i) {
        SCOPED_TRACE(i);
        expect_refused(served[i].reply);
        // Queued one after another, the last would answer after six waits: the bound leaves
        // a loaded machine room and still catches the fifth and sixth.
        EXPECT_LT(served[i].after.count(), 4000);
    }
    other.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const int ref : {1, 2, 5, 6, 7, 8}) EXPECT_EQ(code(open_a(), ref, 3), 0) << ref;
    EXPECT_EQ(entries_with("saisie"), 0u);
}

// Requesters that close their connection while their entry waits for a lock: the entry
// waiting its turn is given up, the one trying stops before its next try.
TEST_F(ResultEntry, AnEntryWhoseRequesterHasGoneIsNeverWritten) {
    mv::setcfg("general", "busy_wait", "5");
    auto other = std::make_unique<mvtest::ForeignLock>(open_a());
    std::atomic<bool> gone{false};
    std::vector<Request> entries = {request("/mod/ronde.force", entry("1", "2", "3", "1-0"), known_browser()),
                                    request("/mod/ronde.force", entry("5", "6", "3", "1-0"), known_browser())};
    for (auto& r : entries) r.peer_closed = [&gone] { return gone.load(); };
    std::thread leave([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gone = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        other->release();
    });
    const auto served = serve_together(std::move(entries));
    leave.join();
    for (const auto& s : served) expect_refused(s.reply);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    expect_codes(1, 2, 3, 0, 0);
    expect_codes(5, 6, 3, 0, 0);
    EXPECT_EQ(entries_with("saisie"), 0u);
    // The board is free: the next entry is written.
    EXPECT_EQ(json_of(call("/mod/ronde.update", entry("1", "2", "3", "1-0"), known_browser())), ok_reply());
    expect_codes(1, 2, 3, 3, 1);
}

TEST_F(ResultEntry, AFileReplacedByRenameIsServedAsItIsNow) {
    auto names = [&] {
        std::string all;
        const Value feed = json_of(call("/mod/ronde.tbl/OpenA/3"));
        for (const auto& row : feed["data"])
            all += row["p1"]["name"].get<std::string>() + "|" + row["p2"]["name"].get<std::string>() + "|";
        return all;
    };
    ASSERT_NE(names().find("DURAND"), std::string::npos);
    EXPECT_EQ(names().find("-BIS"), std::string::npos);
    // The pairing program saves: a new file with the names changed, renamed over the old one.
    mvtest::replace_by_rename(open_a(), [](const fs::path& copy) {
        mv::exec3(copy.string(), "update joueur set Nom = Nom || '-BIS'", true, 0);
    });
    EXPECT_NE(names().find("DURAND-BIS"), std::string::npos);
    EXPECT_EQ(json_of(call("/mod/ronde.update", entry("1", "2", "3", "1-0"))), ok_reply());
    expect_codes(1, 2, 3, 3, 1);
    EXPECT_EQ(column(open_a(), 1, "Nom"), "DURAND-BIS");
}

TEST_F(ResultEntry, UnreadablePairingFileGivesTheErrorReplyAndStaysAsItWas) {
    mv::close_zached_db();
    {
        std::ofstream f(open_a(), std::ios::binary | std::ios::trunc);
        f << "not a pairing file at all";
    }
    const std::string bytes = mvtest::read_file(open_a());
    for (const char* route : {"/mod/ronde.update", "/mod/ronde.force"}) {
        SCOPED_TRACE(route);
        expect_refused(call(route, entry("1", "2", "3", "1-0")));
    }
    EXPECT_EQ(mvtest::read_file(open_a()), bytes);
    EXPECT_NE(console->text().find("erreur sur " + open_a().string()), std::string::npos);
    EXPECT_EQ(entries_with("saisie"), 0u);
}

TEST_F(ResultEntry, EntryWaitsWhileABackupHoldsTheLock) {
    std::atomic<bool> answered{false};
    auto backup = std::make_unique<mv::pairingfile::Glock>(open_a().string(), mv::pairingfile::NO_WAIT);
    std::thread arbiter([&] {
        call("/mod/ronde.update", entry("1", "2", "3", "1-0"));
        answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(answered.load());
    expect_codes(1, 2, 3, 0, 0);
    backup.reset();
    arbiter.join();
    EXPECT_TRUE(answered.load());
    expect_codes(1, 2, 3, 3, 1);
}

// A first entry whose result is none of the table is answered from its values alone: no
// file, lock or worker is asked, so it is answered at once while the file's worker is busy
// and a copy of the file holds its glock.
TEST_F(ResultEntry, ARefusedResultIsAnsweredWithoutTheFileItsLocksOrItsWorker) {
    const std::string file = open_a().string();
    mvtest::HeldWorker held(file);
    auto copying = std::make_unique<mv::pairingfile::Glock>(file, mv::pairingfile::NO_WAIT);
    auto answer = std::async(std::launch::async, [&] { return call("/mod/ronde.update", entry("1", "2", "3", "2-0")); });
    const auto answered = answer.wait_for(mvtest::kAnsweredAtOnce);
    const std::size_t handed = mv::pairingfile::waiting(file);
    held.let_go();
    copying.reset();
    const Reply reply = answer.get();
    EXPECT_EQ(answered, std::future_status::ready);
    EXPECT_EQ(handed, 0u);
    EXPECT_EQ(json_of(reply)["data"]["error"], "résultat refusé: 1-0, 0-1 ou X-X attendu");
    expect_codes(1, 2, 3, 0, 0);
}

// ---- many writes at once ---------------------------------------------------------------

class ManyWrites : public ResultEntry {
protected:
    static constexpr int kBoards = 24;
    // Round 1 of a 48-player tournament: board k is 2k-1 against 2k, no result.
    void write_files() override {
        using namespace mv::pairingfixture;
        Tournament a = tournament("Open A", 5);
        for (int i = 1; i <= 2 * kBoards; ++i) a.add("P" + std::to_string(i), "N" + std::to_string(i), 2000 - i);
        for (int k = 1; k <= kBoards; ++k) a.pair(1, 2 * k - 1, 2 * k);
        a.write(open_a());
        Tournament b = tournament("Open B", 5);
        b.add("ALBERT", "Jean", 1400);
        b.write(open_b());
    }
    static const char* result_of(int board) {
        static const char* results[] = {"1-0", "0-1", "X-X"};
        return results[board % 3];
    }
};

TEST_F(ManyWrites, EntriesAndCheckInsAtOnceLandExactlyOnceAndKeepBoardsWhole) {
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> half_boards{0};
    std::atomic<int> replies_not_ok{0};
    std::atomic<int> read_failures{0};

    // A reader of the file through the shared connection, as the publisher reads it. A read
    // that finds the file in use past its grace is told busy, as to any caller.
    std::thread reader([&] {
        while (!done) {
            Value rows;
            try {
                rows = mv::exec_mdb(open_a().string(), "select Ref, Rd01Adv, Rd01Res from joueur order by Ref");
            } catch (const mv::pairingfile::FileError& e) {
                if (e.trouble() != mv::pairingfile::Trouble::busy) ++read_failures;
                continue;
            }
            if (!rows.is_array()) continue;
            std::map<long long, long long> res;
            for (const auto& r : rows) res[r["Ref"].get<long long>()] = r["Rd01Res"].get<long long>();
            for (int k = 1; k <= kBoards; ++k)
                if ((res[2 * k - 1] == 0) != (res[2 * k] == 0)) ++half_boards;
            ++reads;
        }
    });

    std::vector<std::thread> arbiters;
    for (int t = 0; t < 8; ++t) {
        arbiters.emplace_back([&, t] {
            for (int k = t + 1; k <= kBoards; k += 8) {
                Reply r = call("/mod/ronde.update",
                               entry(std::to_string(2 * k - 1), std::to_string(2 * k), "1", result_of(k)));
                if (Value::parse(r.body) != ok_reply()) ++replies_not_ok;
                Reply p = call("/jupdate/", {{"Nom", "P" + std::to_string(2 * k)},
                                             {"get_ref", std::to_string(2 * k)},
                                             {"TrnID", "OpenA"},
                                             {"Pointe", "true"}});
                if (Value::parse(p.body)["data"]["nbr"] != 1) ++replies_not_ok;
            }
        });
    }
    for (auto& a : arbiters) a.join();
    done = true;
    reader.join();

    EXPECT_EQ(replies_not_ok.load(), 0);
    EXPECT_EQ(read_failures.load(), 0);
    EXPECT_EQ(half_boards.load(), 0);
    EXPECT_GT(reads.load(), 0);
    for (int k = 1; k <= kBoards; ++k) {
        SCOPED_TRACE(k);
        const std::string res = result_of(k);
        const int c1 = res == "1-0" ? 3 : res == "0-1" ? 1 : 2;
        const int c2 = res == "1-0" ? 1 : res == "0-1" ? 3 : 2;
        EXPECT_EQ(code(open_a(), 2 * k - 1, 1), c1);
        EXPECT_EQ(code(open_a(), 2 * k, 1), c2);
        EXPECT_EQ(column(open_a(), 2 * k, "Pointe"), 1);
        EXPECT_EQ(column(open_a(), 2 * k - 1, "Pointe"), 0);
    }
    // One audit entry per write, each whole.
    std::set<std::string> saisies;
    std::set<std::string> pointages;
    for (const auto& e : log_entries()) {
        if (e.find(" saisie, ") != std::string::npos)
            EXPECT_TRUE(saisies.insert(e).second) << e;
        else if (e.find(" Pointage, ") != std::string::npos)
            EXPECT_TRUE(pointages.insert(e).second) << e;
        else
            ADD_FAILURE() << "unexpected entry: " << e;
    }
    EXPECT_EQ(saisies.size(), static_cast<std::size_t>(kBoards));
    EXPECT_EQ(pointages.size(), static_cast<std::size_t>(kBoards));
    for (int k = 1; k <= kBoards; ++k) {
        const std::string tail = "saisie, OpenA, P" + std::to_string(2 * k - 1) + ", " + result_of(k) + " , P" +
                                 std::to_string(2 * k) + ", 2 ";
        bool found = false;
        for (const auto& s : saisies)
            found |= s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
        EXPECT_TRUE(found) << tail;
    }
}

// Entries and a check-in that wait for one file together are committed together: one
// transaction writes the file, and each is answered once that commit and its audit line are
// on the disk; an entry refused meanwhile is refused alone.
TEST_F(ManyWrites, EntriesWaitingForTheFileShareOneCommitAndEachIsAnsweredAfterIt) {
    const std::string file = open_a().string();
    mvtest::HeldWorker held(file);
    mvtest::MadeFiles made(dir.path());

    constexpr int kArbiters = 6;
    struct Answer {
        Value reply;
        bool in_file = false;  // its change, read as the answer came
        bool in_log = false;   // its audit line, likewise
    };
    std::vector<Answer> answers(kArbiters + 2);
    const auto logged = [&](const std::string& piece) {
        for (const auto& e : log_entries())
            if (e.find(piece) != std::string::npos) return true;
        return false;
    };
    // Each arbiter on a device of its own: the requests of one browser share its session
    // record, which the server's one loop serves one at a time, never two threads at once.
    std::vector<std::thread> requests;
    for (int k = 1; k <= kArbiters; ++k) {
        requests.emplace_back([&, k] {
            Answer& a = answers[k - 1];
            const std::string white = std::to_string(2 * k - 1), black = std::to_string(2 * k);
            a.reply = json_of(call("/mod/ronde.update", entry(white, black, "1", result_of(k))));
            a.in_file = code(open_a(), 2 * k - 1, 1) != 0 && code(open_a(), 2 * k, 1) != 0;
            a.in_log = logged("saisie, OpenA, P" + white + ", " + result_of(k) + " , P" + black + ", 2 ");
        });
    }
    requests.emplace_back([&] { answers[kArbiters].reply = json_of(call("/mod/ronde.update", entry("1", "4", "1", "1-0"))); });
    requests.emplace_back([&] {
        Answer& a = answers[kArbiters + 1];
        a.reply = json_of(call("/jupdate/", {{"Nom", "P3"}, {"get_ref", "3"}, {"TrnID", "OpenA"}, {"Pointe", "true"}}));
        a.in_file = column(open_a(), 3, "Pointe") == 1;
        a.in_log = logged("Pointage, P3, - , True, 3 ");
    });
    for (int i = 0; i < 2000 && mv::pairingfile::waiting(file) < kArbiters + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::size_t waiting = mv::pairingfile::waiting(file);
    held.let_go();
    for (auto& r : requests) r.join();

    ASSERT_EQ(waiting, static_cast<std::size_t>(kArbiters + 2));
    EXPECT_EQ(made.made("open_a.zedu-journal"), 1);
    for (int k = 1; k <= kArbiters; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(answers[k - 1].reply, ok_reply());
        EXPECT_TRUE(answers[k - 1].in_file);
        EXPECT_TRUE(answers[k - 1].in_log);
    }
    EXPECT_EQ(answers[kArbiters].reply["data"]["error"],
              "saisie impossible: joueurs non appariés dans cette ronde ou résultat déjà saisi");
    EXPECT_EQ(answers[kArbiters + 1].reply["data"]["nbr"], 1);
    EXPECT_TRUE(answers[kArbiters + 1].in_file);
    EXPECT_TRUE(answers[kArbiters + 1].in_log);
}

// Another program reads the file as the entries come, then saves it (a copy renamed over it)
// and keeps it locked a while: the commits kept out by its read fail after their audit lines,
// which are followed by "NON ÉCRIT"; every arbiter told "busy" sends again.
TEST_F(ManyWrites, EverySuccessIsInTheFileOnceWithItsAuditEvenWhenTheFileIsReplacedAndLocked) {
    mv::setcfg("general", "busy_wait", "1");
    // Each board is entered twice at once, from both sides: only one entry may win.
    struct Attempt {
        int board;
        int ref1, ref2;
        std::string result;
        Value reply;
    };
    std::vector<Attempt> attempts;
    for (int k = 1; k <= kBoards; ++k) {
        attempts.push_back({k, 2 * k - 1, 2 * k, "1-0", {}});
        attempts.push_back({k, 2 * k, 2 * k - 1, k % 2 ? "1-0" : "X-X", {}});
    }
    std::vector<Value> checkins(2 * kBoards + 1);
    const auto answered_busy = [](const Value& reply) {
        if (!reply.contains("data") || !reply["data"].contains("error")) return false;
        const Value& error = reply["data"]["error"];
        return error.is_string() && error.get<std::string>().rfind("fichier occupé", 0) == 0;
    };
    // Sent again while the answer is "busy", a bounded number of times.
    const auto send = [&](const std::string& path, const Pairs& values) {
        Value reply;
        for (int tries = 0; tries < 100; ++tries) {
            reply = json_of(call(path, values));
            if (!answered_busy(reply)) break;
        }
        return reply;
    };
    const auto not_written_lines = [&] {
        std::size_t n = 0;
        for (const auto& e : log_entries()) n += e.rfind("!!!!!!! NON ÉCRIT (", 0) == 0;
        return n;
    };

    // The read begins before the first entry: the first commit waits for it after its lines.
    auto reader = std::make_unique<mvtest::ForeignLock>(open_a(), mvtest::ForeignLock::Hold::shared);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> disturbed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < attempts.size(); i += 8) {
                Attempt& a = attempts[i];
                a.reply = send("/mod/ronde.update", entry(std::to_string(a.ref1), std::to_string(a.ref2), "1", a.result));
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int ref = 1 + t; ref <= 2 * kBoards; ref += 3)
                checkins[ref] = send("/jupdate/", {{"Nom", "P" + std::to_string(ref)},
                                                   {"get_ref", std::to_string(ref)},
                                                   {"TrnID", "OpenA"},
                                                   {"Pointe", "true"}});
        });
    }
    std::thread reader_of_pages([&] {
        while (!done) {
            Reply feed = call("/mod/ronde.tbl/OpenA/1");
            Reply list = call("/get_olist/");
            if (feed.status == 200 && list.status == 200) ++reads;
        }
    });
    // The other program's read ends once a commit has failed after its lines (or, without such
    // a failure, after a minute); then it saves the file once and keeps it locked a while.
    std::atomic<bool> failed_after_lines{false};
    std::thread other_program([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (not_written_lines() == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        failed_after_lines = not_written_lines() > 0;
        reader->release();
        ++disturbed;
        mvtest::replace_by_rename(open_a());
        ++disturbed;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        mvtest::ForeignLock hold(open_a());
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        hold.release();
        ++disturbed;
    });
    for (auto& t : threads) t.join();
    other_program.join();
    done = true;
    reader_of_pages.join();
    EXPECT_TRUE(failed_after_lines) << "no commit kept out by the read was followed by NON ÉCRIT";
    EXPECT_EQ(disturbed.load(), 3);
    EXPECT_GT(reads.load(), 0);

    // Results: exactly one entry of each board succeeded, its codes are in the file, and
    // its audit entry is in the run log once; the refused one left nothing. The lines of a
    // commit that failed after them are each followed by "NON ÉCRIT" (written_entries leaves
    // both out, and fails on a follower without its line).
    const std::vector<std::string> written = written_entries();
    std::multiset<std::string> saisies;
    for (const auto& e : written)
        if (e.find(" saisie, ") != std::string::npos) saisies.insert(e.substr(e.find(" saisie, ")));
    EXPECT_EQ(saisies.size(), static_cast<std::size_t>(kBoards));
    for (int k = 1; k <= kBoards; ++k) {
        SCOPED_TRACE(k);
        const Attempt& a = attempts[2 * (k - 1)];
        const Attempt& b = attempts[2 * (k - 1) + 1];
        const bool a_won = a.reply == ok_reply();
        const bool b_won = b.reply == ok_reply();
        ASSERT_NE(a_won, b_won) << a.reply.dump() << " " << b.reply.dump();
        const Attempt& won = a_won ? a : b;
        const Attempt& lost = a_won ? b : a;
        EXPECT_EQ(lost.reply["data"]["error"],
                  "saisie impossible: joueurs non appariés dans cette ronde ou résultat déjà saisi");
        const int c1 = won.result == "1-0" ? 3 : 2;
        const int c2 = won.result == "1-0" ? 1 : 2;
        EXPECT_EQ(code(open_a(), won.ref1, 1), c1);
        EXPECT_EQ(code(open_a(), won.ref2, 1), c2);
        const std::string audit = " saisie, OpenA, P" + std::to_string(won.ref1) + ", " + won.result + " , P" +
                                  std::to_string(won.ref2) + ", 2 ";
        EXPECT_EQ(saisies.count(audit), 1u) << audit;
    }
    // Check-ins: every one answered as done is set, once in the log.
    std::multiset<std::string> pointages;
    for (const auto& e : written)
        if (e.find(" Pointage, ") != std::string::npos) pointages.insert(e.substr(e.find(" Pointage, ")));
    for (int ref = 1; ref <= 2 * kBoards; ++ref) {
        SCOPED_TRACE(ref);
        EXPECT_EQ(checkins[ref]["data"]["nbr"], 1) << checkins[ref].dump();
        EXPECT_EQ(column(open_a(), ref, "Pointe"), 1);
        EXPECT_EQ(pointages.count(" Pointage, P" + std::to_string(ref) + ", - , True, " + std::to_string(ref) + " "),
                  1u);
    }
    EXPECT_EQ(pointages.size(), static_cast<std::size_t>(2 * kBoards));
}

}  // namespace
}  // namespace mvtest::writes
