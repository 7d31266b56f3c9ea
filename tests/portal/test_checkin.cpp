// Players' check-in: the flag update ("/jupdate", "/mod/pointe.jupdate") in a pairing file
// or in the check-in database, its audit entry and console line, the login check, and the
// player lists ("/get_olist", "/mod/pointe.get_olist_mono/<key>").
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "portal/checkinpages.h"
#include "portalwrites_fixture.h"
#include "support/foreignlock.h"
#include "support/heldworker.h"

namespace mvtest::writes {
namespace {

using namespace std::chrono_literals;

// All five parameters are sent here. A case that needs one left out, such as a request without a
// tournament, spells its pairs out by hand instead.
Pairs checkin(const std::string& nom, const std::string& prenom, const std::string& ref, const std::string& trn,
              const std::string& pointe) {
    return {{"Nom", nom}, {"Prenom", prenom}, {"get_ref", ref}, {"TrnID", trn}, {"Pointe", pointe}};
}

// `nbr` tells three outcomes apart: 1 when the player's row was written, 0 when the update ran but
// matched nobody, -1 when it did not run. Tests compare the whole object, so a stray `error`
// beside a 0 or a 1 fails them too.
Value nbr_reply(long long n) {
    Value v = Value::parse(R"({"v1": "1", "data": {}})");
    v["data"]["nbr"] = n;
    return v;
}

// The reply of an update that did not run: -1 and its reason.
Value refused_reply(const std::string& reason) {
    Value v = nbr_reply(-1);
    v["data"]["error"] = reason;
    return v;
}

// Both parts must hold: a 302 to another address, or a `/login` header on another status, gives
// false.
bool redirects_to_login(const Reply& reply) {
    if (reply.status != 302) return false;
    for (const auto& [k, v] : reply.headers)
        if (k == "Location" && v == "/login") return true;
    return false;
}

// Keeps the order in which the row holds its keys. The list tests compare that order with their
// expected columns, so sorting here would hide a column that moved.
std::vector<std::string> keys_of(const Value& row) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : row.items()) keys.push_back(k);
    return keys;
}

// Adds a check-in database to the tournaments OpenA (eight players) and OpenB (two players) that
// the tests update. Requests with the tournament "All" write to this database, the others to a
// pairing file.
class CheckIn : public WritesTest {
protected:
    fs::path cumul() const { return dir / "cumul.zedu"; }

    void SetUp() override {
        WritesTest::SetUp();
        using namespace mv::pairingfixture;
        // Refs follow the order of the calls: ZORRO 1, O'NEIL 2, SOLO1 3, SOLO2 4, ADAM 5. That
        // order is not alphabetical, so a list sorted by name cannot be mistaken for one in Ref
        // order. The updates below rely on these numbers.
        Tournament c = tournament("Cumul", 1);
        c.add("ZORRO", "Don", 1500);
        // The apostrophe would end a quoted SQL string early, so this player can be updated only
        // if names reach the statement properly bound or escaped.
        c.add("O'NEIL", "Kate", 1400);
        c.add("SOLO1", "Ann", 1300);
        // The one player who starts checked in, which lets a test see a flag being cleared as well
        // as set.
        c.add("SOLO2", "Bob", 1200).checked_in();
        c.add("ADAM", "Eve", 1100);
        // The bye comes after the five players, so reading Refs 1 to 5 stops short of it, and the
        // list tests expect no row for it.
        c.add_bye();
        c.write(cumul());
        mv::setcfg("pointage", "dbtype", "mdb");
        mv::setcfg("pointage", "mdb", cumul().string());
    }

    // Flags in Ref order: index 0 is Ref 1. Comparing the whole vector shows that the intended row
    // changed and also that its neighbours did not.
    std::vector<int> flags(const fs::path& file, int players) {
        std::vector<int> out;
        for (int ref = 1; ref <= players; ++ref) out.push_back(column(file, ref, "Pointe").get<int>());
        return out;
    }
};

// ---- the update --------------------------------------------------------------------------

TEST_F(CheckIn, OnlyTheExactTextTrueSetsTheFlag) {
    struct Case {
        const char* name;
        // `nullopt` leaves the parameter out of the query, while an empty string sends it with no
        // value; both must clear the flag.
        std::optional<std::string> pointe;
        bool expected;
    };
    const Case cases[] = {
        {"true", "true", true}, {"True", "True", false},         {"1", "1", false},       {"yes", "yes", false},
        {"empty", "", false},   {"absent", std::nullopt, false}, {"TRUE", "TRUE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag starts at the opposite of what is expected, otherwise an update that did
        // nothing would pass. For "yes" it is set to 1 first and must come back to 0.
        mv::exec3(open_a().string(),
                  std::string("update joueur set Pointe = ") + (c.expected ? "0" : "1") + " where Ref = 1", true, 0);
        Pairs q = {{"Nom", "DURAND"}, {"Prenom", "Luc"}, {"get_ref", "1"}, {"TrnID", "OpenA"}};
        if (c.pointe) q.emplace_back("Pointe", *c.pointe);
        // The log keeps growing from case to case, so one new entry is measured against the count
        // just before the call.
        const std::size_t before = log_entries().size();
        Reply reply = call("/jupdate/", q, known_browser());
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(json_of(reply), nbr_reply(1));
        EXPECT_EQ(column(open_a(), 1, "Pointe"), c.expected ? 1 : 0);
        // The log and the console show the flag as it was understood, not the text received: "yes"
        // and a parameter left out are both recorded as False.
        const std::string flag = c.expected ? "True" : "False";
        auto entries = log_entries();
        ASSERT_EQ(entries.size(), before + 1);
        EXPECT_EQ(entries.back(), std::string(ZUUID_NAME) + "    Pointage, DURAND, Luc , " + flag + ", 1 ");
        EXPECT_NE(console->text().find(std::string(ZUUID_NAME) + "  Pointage  1 " + flag + " DURAND Luc 'OpenA' 1\n"),
                  std::string::npos);
    }
    // The last case, "TRUE", clears Ref 1 again. The other seven players were never addressed, so
    // all eight flags must be 0.
    EXPECT_EQ(flags(open_a(), 8), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(CheckIn, RefusedUpdatesAnswerMinusOneAndChangeNothing) {
    struct Case {
        const char* name;
        Pairs query;
        const char* reason;
    };
    // One reason serves every malformed reference. A sign, trailing letters or SQL after the digit
    // all lead to it, even though "1abc" and "1 or 1=1" begin with a valid Ref.
    const char* bad_ref = "demande incorrecte (get_ref), rien n'est écrit";
    const Case cases[] = {
        {"unknown tournament", checkin("DURAND", "Luc", "1", "NoSuch", "true"), "tournoi inconnu de l'événement"},
        {"no tournament", {{"Nom", "DURAND"}, {"get_ref", "1"}, {"Pointe", "true"}}, "tournoi absent de la demande"},
        {"reference with letters", checkin("DURAND", "Luc", "1abc", "OpenA", "true"), bad_ref},
        {"reference with SQL", checkin("DURAND", "Luc", "1 or 1=1", "OpenA", "true"), bad_ref},
        {"negative reference", checkin("DURAND", "Luc", "-1", "OpenA", "true"), bad_ref},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, so that a message from an earlier refusal cannot stand in for
        // one that this case failed to write.
        const std::string err_before = console->err_text();
        EXPECT_EQ(json_of(call("/jupdate/", c.query)), refused_reply(c.reason));
        EXPECT_GT(console->err_text().size(), err_before.size()) << "no error-level message";
    }
    // The console says what the reply leaves out.
    EXPECT_NE(console->err_text().find("tournoi inconnu: NoSuch"), std::string::npos) << console->err_text();
    EXPECT_NE(console->err_text().find("1 or 1=1"), std::string::npos) << console->err_text();
    EXPECT_EQ(flags(open_a(), 8), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0}));
    // OpenB's second player starts checked in, so {0, 1} is its untouched state.
    EXPECT_EQ(flags(open_b(), 2), (std::vector<int>{0, 1}));
    // A refused update leaves no audit entry, unlike one that runs and matches nobody.
    EXPECT_TRUE(log_entries().empty());
    EXPECT_EQ(console->text().find("Pointage"), std::string::npos);
}

TEST_F(CheckIn, AnUnmatchedPlayerGivesZeroAndStillAnAuditEntry) {
    struct Case {
        const char* name;
        Pairs query;
        const char* audit_tail;
    };
    // These requests are well formed, so the update runs and finds no row. The first names MARTIN
    // with DURAND's Ref 1: the reference alone is not enough, the name must agree with it. In the
    // audit entry an absent Nom or reference reads None, and an absent Prenom reads as a dash.
    const Case cases[] = {
        {"Nom of another player", checkin("MARTIN", "Luc", "1", "OpenA", "true"), "Pointage, MARTIN, Luc , True, 1 "},
        {"Nom with SQL", checkin("x' or '1'='1", "Luc", "1", "OpenA", "true"),
         "Pointage, x' or '1'='1, Luc , True, 1 "},
        {"no reference",
         {{"Nom", "DURAND"}, {"TrnID", "OpenA"}, {"Pointe", "true"}},
         "Pointage, DURAND, - , True, None "},
        {"no Nom", {{"get_ref", "1"}, {"TrnID", "OpenA"}, {"Pointe", "true"}}, "Pointage, None, - , True, 1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_of(call("/jupdate/", c.query)), nbr_reply(0));
        const std::string last = log_entries().back();
        // The user name fills the first 16 characters of an entry when it is short enough; the
        // text compared starts after them.
        EXPECT_EQ(last.substr(16), c.audit_tail);
    }
    EXPECT_EQ(flags(open_a(), 8), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(CheckIn, OtherTournamentsAreWrittenThroughTheirOwnFile) {
    // The two updates go in opposite directions and through two routes: BRUN, Ref 2, is cleared
    // and ALBERT, Ref 1, is set, which turns {0, 1} into {1, 0}. OpenA has players with the same
    // Refs, so its flags show whether a write went to the wrong file.
    EXPECT_EQ(json_of(call("/jupdate/", checkin("BRUN", "Léa", "2", "OpenB", "false"))), nbr_reply(1));
    EXPECT_EQ(json_of(call("/mod/pointe.jupdate", checkin("ALBERT", "Jean", "1", "OpenB", "true"))), nbr_reply(1));
    EXPECT_EQ(flags(open_b(), 2), (std::vector<int>{1, 0}));
    EXPECT_EQ(flags(open_a(), 8), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(CheckIn, ValuesInAFormBodyAreNotRead) {
    // The body alone would make a complete update. The reply complains of the tournament because
    // the query string, the place that is read, is empty.
    Reply reply = call("/jupdate/", {}, {}, "POST", "Nom=DURAND&Prenom=Luc&get_ref=1&TrnID=OpenA&Pointe=true",
                       {{"content-type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(json_of(reply), refused_reply("tournoi absent de la demande"));
    EXPECT_EQ(column(open_a(), 1, "Pointe"), 0);
    EXPECT_TRUE(log_entries().empty());
    // POST with the values in the query string is an update like GET.
    EXPECT_EQ(json_of(call("/jupdate/x/y", checkin("DURAND", "Luc", "1", "OpenA", "true"), {}, "POST")), nbr_reply(1));
    EXPECT_EQ(column(open_a(), 1, "Pointe"), 1);
}

TEST_F(CheckIn, AuditEntriesPadTheUserNameAndEscapeLineBreaks) {
    // With login on, the name in the audit entry is that of the logged-in user, which lets each
    // case choose it.
    load_event("  use_auth: 1\n");
    struct Case {
        std::string user;
        Pairs query;
        std::string entry;
    };
    // The name is padded to 16 characters and always followed by a space-separated text. "abc"
    // gets 13 spaces; a 20-character name is kept whole and gets one. Padding comes after
    // escaping: "mal\nory" has 7 characters, becomes 8 once its line break is written as two, and
    // so gets 8 spaces.
    const Case cases[] = {
        {"abc", checkin("DURAND", "Luc", "1", "OpenA", "true"), "abc             Pointage, DURAND, Luc , True, 1 "},
        {"twenty_characters_20", checkin("DURAND", "Luc", "1", "OpenA", "true"),
         "twenty_characters_20 Pointage, DURAND, Luc , True, 1 "},
        {"eve", checkin("DURAND", "Luc\n01/01/2026, 10:00:00, forged", "1", "OpenA", "true"),
         "eve             Pointage, DURAND, Luc\\n01/01/2026, 10:00:00, forged , True, 1 "},
        {"mal\nory", checkin("DUR\rAND\x7f", "L\tuc", "1", "OpenA", "true"),
         "mal\\nory        Pointage, DUR\\rAND\\x7f, L\\tuc , True, 1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const std::size_t before = log_entries().size();
        call("/jupdate/", c.query, logged_in(c.user));
        auto entries = log_entries();
        // Exactly one more entry: a line break left as it is in Prenom could otherwise pass for
        // the start of a second, forged one.
        ASSERT_EQ(entries.size(), before + 1);
        EXPECT_EQ(entries.back(), c.entry);
    }
}

// A write that did not happen tells the arbiter why, in words: the file's path and the
// driver's message go to the console, and no reply to the browser carries them.
TEST_F(CheckIn, RefusedWritesGiveTheirReasonButNeitherPathNorDriverMessage) {
    // Keeps the cases with a locked file short: the wait for the lock is given up after a fraction
    // of a second.
    mv::setcfg("general", "busy_wait", "0.3");
    // The trigger aborts updates of DURAND's row, so the file can be opened but the statement
    // fails. Its message contains the word "locked" on purpose of the comparison below: the reply
    // must still give the database error, not the reason for a busy file.
    mv::exec3(open_a().string(),
              "create trigger refuse_durand before update on joueur when old.Ref = 1 and old.Nom = 'DURAND' "
              "begin select raise(abort, 'record locked by trigger'); end",
              true, 0);
    const std::string busy = "fichier occupé, rien n'est écrit: réessayez dans un instant";
    const std::string failed = "erreur base de données, rien n'est écrit";
    const std::string missing = "fichier du tournoi introuvable, rien n'est écrit";
    auto entry = [](const char* route, const char* ref1, const char* ref2, const char* trn, const char* rnd) {
        return Request(
            request(route, {{"Ref1", ref1}, {"Ref2", ref2}, {"TrnID", trn}, {"rnd", rnd}, {"result", "1-0"}}));
    };
    // Declared outside the cases because their `before` steps share it. The steps run in order and
    // build on one another: the second replaces the lock on OpenA with one on the check-in file,
    // and the third releases it.
    std::unique_ptr<mvtest::ForeignLock> lock;
    struct Case {
        const char* name;
        std::function<void()> before;
        std::vector<Request> requests;
        std::string reason;
        std::string on_console;  // the detail the console holds instead
    };
    const Case cases[] = {
        {"pairing file locked by another program",
         [&] { lock = std::make_unique<mvtest::ForeignLock>(open_a()); },
         {entry("/mod/ronde.update", "5", "6", "OpenA", "3"), entry("/mod/ronde.force", "5", "6", "OpenA", "3"),
          request("/jupdate/", checkin("BLANC", "Marc", "5", "OpenA", "true"))},
         busy,
         open_a().string()},
        {"check-in file locked by another program",
         [&] { lock = std::make_unique<mvtest::ForeignLock>(cumul()); },
         {request("/jupdate/", checkin("ZORRO", "Don", "1", "All", "true"))},
         busy,
         cumul().string()},
        {"statement refused by the file",
         [&] {
             // Without this release the check-in file would stay locked for the rest of the test.
             lock.reset();
             // Nothing holds the file now: room for a loaded machine to reach it.
             mv::setcfg("general", "busy_wait", "10");
         },
         {entry("/mod/ronde.update", "1", "2", "OpenA", "3"), entry("/mod/ronde.force", "1", "2", "OpenA", "3"),
          request("/jupdate/", checkin("DURAND", "Luc", "1", "OpenA", "true"))},
         failed,
         "record locked by trigger"},
        {"pairing file deleted",
         [&] { fs::remove(open_b()); },
         {entry("/mod/ronde.update", "1", "2", "OpenB", "1"),
          request("/jupdate/", checkin("ALBERT", "Jean", "1", "OpenB", "true"))},
         missing,
         open_b().string()},
    };
    // Fragments that would betray a path or a driver's text. They are searched for in the raw
    // body, so a leak in any field of the reply is found.
    const std::vector<std::string> insides = {dir.path().string(), ".zedu", "SQLite", "HY0", "[", "locked"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        // Measured after `before` has run, so the text searched later holds just what this case's
        // requests added.
        const std::size_t out_before = console->text().size();
        const std::size_t err_before = console->err_text().size();
        for (Request r : c.requests) {
            SCOPED_TRACE(r.path);
            Reply reply = mvtest::through_wire(mvtest::run_sync(web->app->handle(r)), r);
            EXPECT_EQ(reply.status, 200);
            const Value got = json_of(reply);
            EXPECT_EQ(got["data"]["error"], c.reason) << reply.body;
            // The result routes are held to the reason alone; `nbr` is checked for the check-in
            // replies.
            if (r.path == "/jupdate/") {
                EXPECT_EQ(got["data"]["nbr"], -1);
            }
            for (const auto& inside : insides) EXPECT_EQ(reply.body.find(inside), std::string::npos) << inside;
        }
        // Both streams are joined, so the detail may appear on either of them.
        const std::string said = console->text().substr(out_before) + console->err_text().substr(err_before);
        EXPECT_NE(said.find(c.on_console), std::string::npos) << said;
    }
    lock.reset();
    EXPECT_EQ(flags(open_a(), 8), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0}));
    // SOLO2's 1 comes from the set-up; ZORRO's refused check-in has left Ref 1 at 0.
    EXPECT_EQ(flags(cumul(), 5), (std::vector<int>{0, 0, 0, 1, 0}));
    // Players 1 and 5 headed the refused result entries for round 3; neither may have kept a
    // result from an attempt that failed.
    EXPECT_EQ(code(open_a(), 1, 3), 0);
    EXPECT_EQ(code(open_a(), 5, 3), 0);
    EXPECT_TRUE(log_entries().empty());
}

// ---- login -------------------------------------------------------------------------------

TEST_F(CheckIn, WithLoginOnTheUpdateAndTheListsNeedAToken) {
    load_event("  use_auth: 1\n");
    const Pairs q = checkin("DURAND", "Luc", "1", "OpenA", "true");
    // The same update has three addresses, and each must ask for a login: one left open would
    // allow writes without it.
    for (const char* path : {"/jupdate/", "/mod/pointe.jupdate", "/def/pointe.jupdate"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(redirects_to_login(call(path, q)));
    }
    EXPECT_TRUE(redirects_to_login(call("/jupdate/", q, {}, "POST")));
    // A redirect by itself does not prove that nothing was written first, so the flag and the log
    // are read as well.
    EXPECT_EQ(column(open_a(), 1, "Pointe"), 0);
    EXPECT_TRUE(log_entries().empty());

    // Lists answer differently from the update: no redirect, but a 200 with an empty `data`, so
    // the caller still gets JSON of the usual shape.
    for (const char* path : {"/get_olist/", "/mod/pointe.get_olist", "/mod/pointe.get_olist_multi/x",
                             "/mod/pointe.get_olist_mono/joueurs"}) {
        SCOPED_TRACE(path);
        Reply reply = call(path);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(json_of(reply), Value::parse(R"({"data": []})"));
    }

    // The very query refused above now succeeds, which shows that the login made the difference.
    EXPECT_EQ(json_of(call("/jupdate/", q, logged_in("arbitre"))), nbr_reply(1));
    EXPECT_EQ(column(open_a(), 1, "Pointe"), 1);
    EXPECT_EQ(json_of(call("/get_olist/", {}, logged_in("arbitre")))["data"].size(), 10u);
}

// ---- the check-in database ("All") -------------------------------------------------------

TEST_F(CheckIn, AllWritesTheCheckInDatabaseWithBoundValues) {
    EXPECT_EQ(json_of(call("/jupdate/", checkin("O'NEIL", "Kate", "2", "All", "true"))), nbr_reply(1));
    EXPECT_EQ(json_of(call("/jupdate/", checkin("SOLO2", "Bob", "4", "All", "false"))), nbr_reply(1));
    // Pasted into the statement as text, this name would close the quote and add a condition that
    // is always true. Bound as a value it is merely a name nobody has, hence 0.
    EXPECT_EQ(json_of(call("/jupdate/", checkin("x' or '1'='1", "-", "1", "All", "true"))), nbr_reply(0));
    // O'NEIL, Ref 2, is now set and SOLO2, Ref 4, cleared; the pairing files are left alone by
    // "All".
    EXPECT_EQ(flags(cumul(), 5), (std::vector<int>{0, 1, 0, 0, 0}));
    EXPECT_EQ(flags(open_a(), 8), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0}));
    // Three updates have been logged by now, the last one with no match; the first entry is
    // O'NEIL's, with the apostrophe as typed.
    EXPECT_EQ(log_entries().front().substr(16), "Pointage, O'NEIL, Kate , True, 2 ");
}

TEST_F(CheckIn, CheckInSettingsGapAnswersTheRequestAndTheServerGoesOn) {
    mv::setcfg("pointage", "dbtype", "nosuch");
    EXPECT_EQ(json_of(call("/jupdate/", checkin("ZORRO", "Don", "1", "All", "true"))),
              refused_reply("pointage non configuré sur le serveur, rien n'est écrit"));
    // The update reports the gap inside a 200 reply, while the list fails with a 500.
    EXPECT_EQ(call("/mod/pointe.get_olist_mono/joueurs").status, 500);
    EXPECT_NE(console->text().find("dbtype manquant"), std::string::npos);
    EXPECT_TRUE(log_entries().empty());
    // A pairing-file update still works.
    EXPECT_EQ(json_of(call("/jupdate/", checkin("DURAND", "Luc", "1", "OpenA", "true"))), nbr_reply(1));
}

// The check-in is configured, its file is gone: the arbiter is told so, the console names
// the file, and nothing is made in its place.
TEST_F(CheckIn, AMissingCheckInFileIsToldAsSuchAndNamedOnTheConsole) {
    struct Case {
        const char* dbtype;
        const char* key;  // of section pointage
        std::string value;
        // Kept apart from `value` because the two can differ: with sqlite3 the setting "absent"
        // leads to the file "absent.db", with mdb the setting is the full path.
        std::string file;
    };
    const Case cases[] = {
        {"mdb", "mdb", (dir / "absent.zedu").string(), (dir / "absent.zedu").string()},
        {"sqlite3", "db", (dir / "absent").string(), (dir / "absent.db").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dbtype);
        mv::setcfg("pointage", "dbtype", c.dbtype);
        mv::setcfg("pointage", c.key, c.value);
        const std::size_t out_before = console->text().size();
        const std::size_t err_before = console->err_text().size();
        EXPECT_EQ(json_of(call("/jupdate/", checkin("ZORRO", "Don", "1", "All", "true"))),
                  refused_reply("fichier de pointage introuvable, rien n'est écrit"));
        const Reply list = call("/mod/pointe.get_olist_mono/joueurs");
        EXPECT_EQ(list.status, 500);
        EXPECT_NE(list.body.find("fichier de pointage introuvable"), std::string::npos) << list.body;
        // The browser learns that the file cannot be found, but not where it was looked for.
        EXPECT_EQ(list.body.find(c.file), std::string::npos);
        const std::string said = console->text().substr(out_before) + console->err_text().substr(err_before);
        // The update and the list each write their own console line, with different openings; both
        // must name the full path.
        EXPECT_NE(said.find("ERROR:checkinpages:hreq_jupdate: fichier de pointage introuvable: " + c.file),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("!!!!ERROR fichier de pointage introuvable: " + c.file), std::string::npos) << said;
        // SQLite by default creates a file that it is asked to open and does not find, so this
        // guards against an empty database appearing at that path.
        EXPECT_FALSE(fs::exists(c.file));
    }
    EXPECT_TRUE(log_entries().empty());
}

// ---- lists -------------------------------------------------------------------------------

TEST_F(CheckIn, ListOverEveryTournamentFollowsTheEventAndSortsByName) {
    Reply reply = call("/get_olist/");
    EXPECT_EQ(reply.status, 200);
    Value rows = json_of(reply)["data"];
    ASSERT_EQ(rows.size(), 10u);
    std::vector<std::string> seen;
    for (const auto& r : rows) seen.push_back(r["TrnID"].get<std::string>() + ":" + r["Nom"].get<std::string>());
    // Rows are grouped by tournament and sorted by name inside each group: ALBERT comes after VERT
    // because OpenB follows OpenA.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"OpenA:BLANC", "OpenA:DURAND", "OpenA:GRIS", "OpenA:MARTIN", "OpenA:NOIR",
                                        "OpenA:PETIT", "OpenA:ROUX", "OpenA:VERT", "OpenB:ALBERT", "OpenB:BRUN"}));
    // The order of the columns counts too, with TrnID last.
    EXPECT_EQ(keys_of(rows[0]), (std::vector<std::string>{"Nom", "Prenom", "Pointe", "FideCode", "FideTitre",
                                                          "Federation", "Club", "ClubRef", "Commentaire", "Ligue",
                                                          "Elo", "Rapide", "Blitz", "RefFFE", "Ref", "CP", "TrnID"}));
    // Row 9 is BRUN, checked in from the start, and row 0 is BLANC, who is not. The flag is a JSON
    // boolean here, though the file holds 0 or 1.
    EXPECT_EQ(rows[9]["Pointe"], true);
    EXPECT_EQ(rows[0]["Pointe"], false);
    // The trailing path changes nothing; without the slash the route does not match.
    EXPECT_EQ(call("/get_olist/abc").body, call("/get_olist/").body);
    EXPECT_EQ(call("/mod/pointe.get_olist_multi/z").body, call("/get_olist/").body);
    EXPECT_EQ(call("/get_olist").status, 404);
    EXPECT_EQ(call("/mod/pointe/x").status, 404);
}

TEST_F(CheckIn, AnUnreadableTournamentOnlyDropsItsOwnPlayers) {
    // Comes before the overwrite, so that the list has to open the damaged file afresh rather than
    // read through a connection still held.
    mv::close_zached_db();
    {
        // The inner block closes the stream, so the garbage is on disk before the list is asked
        // for.
        std::ofstream f(open_a(), std::ios::binary | std::ios::trunc);
        f << "garbage";
    }
    Value rows = json_of(call("/get_olist/"))["data"];
    // OpenB's two players remain and OpenA's eight are gone; the failure is told on the console
    // alone.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["TrnID"], "OpenB");
    EXPECT_NE(console->text().find("erreur sur " + open_a().string()), std::string::npos);
}

// The list over every tournament reads each pairing file on that file's worker, never on the
// web loop: while it waits there behind a check-in that waits for another program's lock, a
// phone's feed is answered at once.
TEST_F(CheckIn, TheListWaitsForALockedFileOffTheLoopWhileAFeedIsAnswered) {
    mv::setcfg("general", "busy_wait", "5");  // the check-in's wait, longer than the feed's bound
    const mvtest::ForeignLock lock(open_a());
    // The order matters: the check-in must be ahead of the list in the queue for OpenA. The feed
    // asks for OpenB, which nobody has locked, so a delay in its reply could only come from a
    // blocked loop.
    std::vector<Request> requests = {
        request("/jupdate/", checkin("BLANC", "Marc", "5", "OpenA", "true")),
        request("/get_olist/"),
        request("/mod/ronde.tbl/OpenB/1", {}, known_browser()),
    };
    const std::vector<Served> served = serve_together(requests);
    const Served& update = served[0];
    const Served& list = served[1];
    const Served& feed = served[2];

    ASSERT_EQ(feed.reply.status, 200) << feed.reply.body;
    EXPECT_EQ(json_of(feed.reply)["data"].size(), 1u) << feed.reply.body;
    EXPECT_LT(feed.after, mvtest::kAnsweredAtOnce) << "the feed waited for the list";
    EXPECT_LT(feed.after, list.after);
    // The list's read of the locked file came after the check-in ahead of it gave up.
    EXPECT_EQ(json_of(update.reply)["data"]["nbr"], -1) << update.reply.body;
    // The list cannot finish earlier, since its read of OpenA waits behind the check-in.
    EXPECT_GE(list.after, update.after);
    ASSERT_EQ(list.reply.status, 200);
    const Value rows = json_of(list.reply)["data"];
    ASSERT_EQ(rows.size(), 2u) << "the locked file's players are left out";
    EXPECT_EQ(rows[0]["TrnID"], "OpenB");
    EXPECT_EQ(rows[1]["TrnID"], "OpenB");
}

// The list over every tournament is written and compressed on a worker of its own, never on
// the web loop, and once while no file changes: with that worker held, a list of files as
// they were is answered from the text kept, and one after a check-in waits for the worker
// while a feed is answered at once.
TEST_F(CheckIn, TheListIsWrittenOffTheLoopOncePerVersionOfTheFiles) {
    // Marks a checked-in player with a plus sign, so one vector of strings shows both the order
    // and the flags.
    const auto names = [](const Reply& reply) {
        std::vector<std::string> out;
        const Value rows = json_of(reply)["data"];
        for (const auto& r : rows)
            out.push_back(r["Nom"].get<std::string>() + (r["Pointe"].get<bool>() ? "+" : ""));
        return out;
    };
    // This first list fills the kept text and has to come before the worker is held; afterwards it
    // would have to wait for that worker.
    ASSERT_EQ(names(call("/get_olist/")).size(), 10u);

    mvtest::HeldWorker hold(mv::checkinpages::kOlistWorker);

    // A list and a feed served together on one loop, as the web thread serves them.
    struct Together {
        boost::asio::io_context loop;
        std::vector<Request> requests;
        std::vector<std::optional<Reply>> replies;
        Together(mvtest::WebApp& web, std::vector<Request> asked) : requests(std::move(asked)) {
            // Sized before any request starts, since the completion handlers write to their own
            // index. Those handlers also keep `this`, so the object must not move while requests
            // are pending.
            replies.resize(requests.size());
            for (std::size_t i = 0; i < requests.size(); ++i)
                boost::asio::co_spawn(loop, web.app->handle(requests[i]), [this, i](std::exception_ptr e, Reply r) {
                    // The exception leaves through the running loop and reaches the test, rather
                    // than looking like a reply that never came.
                    if (e) std::rethrow_exception(e);
                    replies[i] = mvtest::through_wire(r, requests[i]);
                });
        }
        // Runs the loop until reply `i` has come or `limit` is over.
        bool answered_within(std::size_t i, std::chrono::milliseconds limit) {
            // False means "not yet", not a failure: the request stays pending and a later call
            // takes it further. Each turn waits 10 ms at most, so the limit is looked at again
            // even when nothing happens on the loop.
            const auto end = std::chrono::steady_clock::now() + limit;
            while (!replies[i] && std::chrono::steady_clock::now() < end) loop.run_one_for(10ms);
            return replies[i].has_value();
        }
    };
    const auto list_and_feed = [&] {
        // Reply 0 is the list and reply 1 the feed. The object sits behind a pointer because an
        // `io_context` can be neither copied nor moved.
        return std::make_unique<Together>(
            *web, std::vector<Request>{request("/get_olist/"), request("/mod/ronde.tbl/OpenB/1", {}, known_browser())});
    };

    // The files as they were: answered from the text kept, its worker held.
    auto unchanged = list_and_feed();
    ASSERT_TRUE(unchanged->answered_within(0, mvtest::kAnsweredAtOnce)) << "an unchanged list was made again";
    EXPECT_EQ(names(*unchanged->replies[0]).size(), 10u);

    // A file changed: the feed is answered at once, the list waits for its worker.
    ASSERT_EQ(json_of(call("/jupdate/", checkin("ALBERT", "Jean", "1", "OpenB", "true")))["data"]["nbr"], 1);
    auto changed = list_and_feed();
    ASSERT_TRUE(changed->answered_within(1, mvtest::kAnsweredAtOnce)) << "the feed waited for the list";
    EXPECT_EQ(changed->replies[1]->status, 200);
    // The list has to be still pending after this wait; a reply now would mean an outdated text or
    // one written elsewhere.
    EXPECT_FALSE(changed->answered_within(0, 300ms)) << "the list's text was made without its worker";
    hold.let_go();
    ASSERT_TRUE(changed->answered_within(0, mvtest::kAnsweredAtOnce));
    const std::vector<std::string> after = names(*changed->replies[0]);
    ASSERT_EQ(after.size(), 10u);
    // OpenA's eight rows take indexes 0 to 7, so ALBERT, the first of OpenB, is at 8, and the plus
    // sign shows that the new text includes the check-in.
    EXPECT_EQ(after[8], "ALBERT+");
    EXPECT_EQ(changed->replies[0]->body, call("/get_olist/").body);
    // Lets what is still pending finish, such as the first pair's feed, whose reply was never
    // waited for, before the objects that the handlers point to are destroyed.
    unchanged->loop.run();
    changed->loop.run();
}

TEST_F(CheckIn, ListOfAnEventWithoutTournamentsIsEmpty) {
    // The check-in database is still configured and has five players, yet the list stays empty: it
    // follows the event's tournaments and nothing else.
    mv::load_event_info(dir.write("empty.yaml", "event:\n  name: Vide\n").string(), true, true, false);
    EXPECT_EQ(json_of(call("/get_olist/")), Value::parse(R"({"data": []})"));
}

TEST_F(CheckIn, CheckInDatabaseListsByQueryKey) {
    struct Case {
        const char* key;
        std::vector<std::string> noms;  // in the reply's order when `ordered`
        bool ordered;
        std::vector<std::string> keys;
        Value trn_id;  // null: no such column
    };
    const std::vector<std::string> short_keys = {"Nom", "Prenom", "Pointe", "RefFFE", "Ref"};
    // The key selects the query and its columns: "joueurs_t" yields two of the five players, and
    // "joueurs" alone adds a TrnID, with the value "All", and promises an order.
    const Case cases[] = {
        {"joueurs0", {"ADAM", "O'NEIL", "SOLO1", "SOLO2", "ZORRO"}, false, short_keys, Value()},
        {"joueurs_t", {"SOLO1", "SOLO2"}, false, short_keys, Value()},
        {"joueurs",
         {"ADAM", "O'NEIL", "SOLO1", "SOLO2", "ZORRO"},
         true,
         {"Nom", "Prenom", "Pointe", "FideCode", "FideTitre", "Federation", "Club", "ClubRef", "Commentaire", "Ligue",
          "Elo", "Rapide", "Blitz", "RefFFE", "Ref", "TrnID"},
         Value("All")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Reply reply = call(std::string("/mod/pointe.get_olist_mono/") + c.key);
        EXPECT_EQ(reply.status, 200);
        Value rows = json_of(reply)["data"];
        // With no rows the loop below would check nothing and the columns would go untested.
        ASSERT_FALSE(rows.empty());
        std::vector<std::string> noms;
        for (const auto& r : rows) {
            noms.push_back(r["Nom"].get<std::string>());
            EXPECT_EQ(keys_of(r), c.keys);
            if (!c.trn_id.is_null()) {
                EXPECT_EQ(r["TrnID"], c.trn_id);
            }
        }
        // For keys that promise no order the names are sorted first, so the comparison is about
        // which players are present.
        if (!c.ordered) std::sort(noms.begin(), noms.end());
        EXPECT_EQ(noms, c.noms);
    }
    // The key must match in full: "joueurs1" starts like a known one and is still not found. The
    // answer is plain text with status 200, so a caller cannot rely on the status to tell it from
    // a list.
    Reply unknown = call("/mod/pointe.get_olist_mono/joueurs1");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.body, "joueurs1 not found");
    EXPECT_NE(unknown.content_type.find("text/plain"), std::string::npos);
}

}  // namespace
}  // namespace mvtest::writes
