// The "ronde" module's round feed, round page, test feed and greeting, answered through
// the "/mod" route of a real application that loads the module by key, on SQLite pairing
// files read through the ODBC driver.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventdb/dbtools.h"
#include "eventdb/eventfile.h"
#include "eventdb/pairingfile.h"
#include "foundation/corelib.h"
#include "foundation/gzipkit.h"
#include "foundation/jsonwriter.h"
#include "foundation/refusallines.h"
#include "foundation/settings.h"
#include "foundation/threadkit.h"
#include "support/foreignlock.h"
#include "support/heldworker.h"
#include "support/shape.h"
#include "support/tempdir.h"
#include "support/wirereply.h"
#include "tools/pairingfixture/pairingfixture.h"
#include "web/pagekit.h"
#include "web/replycoding.h"
#include "web/web_fixture.h"

namespace roundpagestest {
namespace {

namespace fs = std::filesystem;
namespace pf = mv::pairingfixture;
using mv::Value;
using mvtest::Reply;
using mvtest::without_stamp;

// Keys come back in the document's own order, so comparing the result with a vector checks the
// order of the fields as well as their presence.
std::vector<std::string> keys_of(const Value& map) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : map.items()) keys.push_back(k);
    return keys;
}

// OpenA: 8 players over 5 rounds, rounds 1 and 2 played, round 3 paired without results.
// OpenB: 2 players, round 1 paired. OpenC (only in the second event): 6 rounds paired.
class RoundPages : public ::testing::Test {
protected:
    // Declared before the application, so destroyed after it: the folder with the pairing files
    // and page files outlives the server that uses them.
    mvtest::TempDir dir;
    mvtest::WebApp web;

    void SetUp() override {
        mv::set_config_sys_section(dir / "config.ini");
        mv::setcfg("general", "odbc", "SQLite3");
        // Kept reads as by default, whatever an earlier test of this process set.
        mv::setcfg("general", "read_cache_mb", "64");
        // A pause left on by an earlier test would put the pause page in place of every "/mod"
        // reply here.
        mv::my_threads().global_pause = false;

        pf::Tournament a = pf::tournament("Open A", 5, "H123");
        // Players are numbered from 1 in the order they are added, so "A1" (rating 1990) is Ref 1
        // and "A8" (rating 1920) is Ref 8. The pairings below and the Ref1 and Ref2 the tests
        // expect rest on this order.
        for (int i = 1; i <= 8; ++i) a.add("A" + std::to_string(i), "P", 2000 - 10 * i);
        a.pair(1, 1, 5, pf::Result::WhiteWins).pair(1, 2, 6, pf::Result::Draw);
        a.pair(1, 3, 7, pf::Result::BlackWins).pair(1, 4, 8, pf::Result::WhiteWins);
        a.pair(2, 1, 2, pf::Result::Draw).pair(2, 7, 3, pf::Result::WhiteWins);
        a.pair(2, 5, 6, pf::Result::WhiteWins).pair(2, 8, 4, pf::Result::BlackWins);
        // Four boards without a result: their RES reads as empty text, and round 3 is the last
        // paired one, which a path without a round number shows.
        a.pair(3, 1, 7).pair(3, 2, 4).pair(3, 3, 5).pair(3, 6, 8);
        a.write(dir / "open_a.zedu");

        pf::Tournament b = pf::tournament("Open B", 3);
        b.add("B1", "P", 1500);
        b.add("B2", "P", 1400);
        b.pair(1, 1, 2);
        b.write(dir / "open_b.zedu");

        pf::Tournament c = pf::tournament("Open C", 6);
        c.add("C1", "P", 1500);
        c.add("C2", "P", 1400);
        // The two players swap sides from round to round: round 1 pairs 1 with 2, round 2 pairs 2
        // with 1.
        for (int r = 1; r <= 6; ++r) c.pair(r, r % 2 ? 1 : 2, r % 2 ? 2 : 1, pf::Result::Draw);
        c.write(dir / "open_c.zedu");

        // The marker names must match what the page fills in: json_uri_of reads the first
        // attribute, the greeting lands in the heading, and the "boards" zone written below
        // replaces the last marker.
        dir.write("html/struct.htm",
                  "<main data-json-uri=\"[!json_uri]\" data-page-uri=\"[!page_uri]\"><h1>[!deb-corps]</h1>"
                  "[!boards]</main>");
        dir.write("html/ronde.zone.htm", "!!zone:boards\n<table id=\"boards\"></table>\n");
        web.app->ctx.app_dir = (dir / "lib").string();

        load_event("");
        mv::add_route_path([](mvtest::Request& r) { return mv::mod_handler(r); }, "/mod");
    }
    // Runs before the fixture's members are destroyed, so the connections to the pairing files are
    // closed before their folder goes away.
    void TearDown() override { mv::close_zached_db(); }

    // Writes event.yaml again and loads it, so a test can change the event halfway. The extra text
    // goes in between two top-level sections: it has to be whole sections itself and end with a
    // line break, or the tournament list after it would no longer parse.
    void load_event(const std::string& extra_sections, bool with_c = false) {
        std::string yaml = "event:\n  name: Test\n" + extra_sections +
                           "tournois:\n"
                           "  - \"OpenA;open_a.zedu;111;pw;1\"\n"
                           "  - \"OpenB;open_b.zedu;222;pw;1\"\n";
        if (with_c) yaml += "  - \"OpenC;open_c.zedu;333;pw;1\"\n";
        mv::load_event_info(dir.write("event.yaml", yaml).string(), true, true, false);
    }

    // The text is glued to the route's name, so it brings its own slash; an empty one asks for the
    // bare route. The status is only an EXPECT because ASSERT cannot be used in a function that
    // returns a value; the body is parsed even after a wrong status.
    Value feed(const std::string& rest) {
        Reply reply = web.get("/mod/ronde.tbl" + rest);
        EXPECT_EQ(reply.status, 200) << rest;
        return Value::parse(reply.body);
    }

    // Gives the attribute's raw text, or nullopt when the attribute or its closing quote is
    // missing, so that a page lacking it is told apart from one naming an empty address. The
    // search for the closing quote starts after the opening one, which is part of the searched
    // text.
    std::optional<std::string> json_uri_of(const Reply& reply) {
        const std::string attr = "data-json-uri=\"";
        const auto start = reply.body.find(attr);
        if (start == std::string::npos) return std::nullopt;
        const auto end = reply.body.find('"', start + attr.size());
        if (end == std::string::npos) return std::nullopt;
        return reply.body.substr(start + attr.size(), end - start - attr.size());
    }
};

// ---- the feed ----------------------------------------------------------------------------

TEST_F(RoundPages, FeedOfAKnownRoundCarriesWhatResultEntryNeeds) {
    Value f = feed("/OpenA/3");
    EXPECT_EQ(keys_of(f), (std::vector<std::string>{"params", "extra", "info", "data"}));

    const Value& params = f["params"];
    EXPECT_EQ(keys_of(params), (std::vector<std::string>{"format", "prg", "stamp", "colors"}));
    EXPECT_EQ(params["format"], "1.1");
    EXPECT_EQ(params["prg"], std::string(mv::VERSION));
    const std::string stamp = params["stamp"].get<std::string>();
    EXPECT_TRUE(mvtest::has_shape(stamp, "####-##-## ##:##:##") ||
                mvtest::has_shape(stamp, "####-##-## ##:##:##.######"))
        << stamp;
    // The event of SetUp has no colors section, and that gives an empty object, not null.
    EXPECT_EQ(params["colors"], Value::object());

    // Titles are the ids of the event file, "OpenA", and not the tournament's own name "Open A",
    // which comes in info. Ord counts from 1 in the order of the event file.
    EXPECT_EQ(f["extra"], Value::parse(R"([{"Title": "OpenA", "Ord": 1}, {"Title": "OpenB", "Ord": 2}])"));

    const Value& info = f["info"];
    EXPECT_EQ(info["cur_ronde"], 3);
    EXPECT_EQ(info["Nom"], "Open A");
    EXPECT_EQ(info["Homologation"], "H123");
    EXPECT_EQ(keys_of(info).back(), "TrnID");
    EXPECT_EQ(info["TrnID"], "OpenA");

    ASSERT_EQ(f["data"].size(), 4u);
    // The order of the boards is left open, so they are gathered in a set. Together with the four
    // rows required above, four different pairs in the set also rule out a board sent twice.
    std::set<std::pair<int, int>> boards;
    for (const auto& row : f["data"]) {
        EXPECT_EQ(keys_of(row),
                  (std::vector<std::string>{"TrnId", "Ronde", "Ord", "Ref1", "Ref2", "RES", "NUM", "p1", "p2"}));
        EXPECT_EQ(row["TrnId"], "OpenA");
        EXPECT_EQ(row["Ronde"], 3);
        EXPECT_EQ(keys_of(row["p1"]), (std::vector<std::string>{"Ref", "name", "Pts", "Rating"}));
        EXPECT_EQ(row["p1"]["Ref"], row["Ref1"]);
        EXPECT_EQ(row["p2"]["Ref"], row["Ref2"]);
        boards.emplace(row["Ref1"].get<int>(), row["Ref2"].get<int>());
    }
    EXPECT_EQ(boards, (std::set<std::pair<int, int>>{{1, 7}, {2, 4}, {3, 5}, {6, 8}}));
}

TEST_F(RoundPages, FeedPathChoosesTournamentAndRound) {
    struct Case {
        const char* rest;
        const char* trn;
        int round;
    };
    // Without a round the last paired one is taken: 3 for OpenA, although it has 5 rounds and the
    // third has no results yet. An empty id, as in "//2", means the first tournament of the event
    // while the round after it still counts. Parts after the round are ignored.
    const Case cases[] = {
        {"/OpenA", "OpenA", 3}, {"/OpenA/", "OpenA", 3}, {"/OpenA/1", "OpenA", 1}, {"/OpenA/2/ignored", "OpenA", 2},
        {"", "OpenA", 3},       {"/", "OpenA", 3},       {"//2", "OpenA", 2},      {"/OpenB/1", "OpenB", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        Value f = feed(c.rest);
        EXPECT_EQ(f["info"]["TrnID"], c.trn);
        EXPECT_EQ(f["info"]["cur_ronde"], c.round);
        // Stops here on an empty list, since the next lines index its first row.
        ASSERT_FALSE(f["data"].empty());
        EXPECT_EQ(f["data"][0]["TrnId"], c.trn);
        EXPECT_EQ(f["data"][0]["Ronde"], c.round);
    }
}

TEST_F(RoundPages, FeedThatCannotBeBuiltKeepsItsParamsAndNullsTheRest) {
    // One unknown id and two rounds past the end, OpenA having 5 rounds and OpenB 3. The feed
    // helper also checks that these are answered 200: a client learns of the failure from the
    // nulls, not from the status.
    for (const char* rest : {"/NoSuch/1", "/OpenA/9", "/OpenB/7"}) {
        SCOPED_TRACE(rest);
        Value f = feed(rest);
        EXPECT_EQ(keys_of(f), (std::vector<std::string>{"params", "extra", "info", "data"}));
        EXPECT_EQ(f["params"]["format"], "1.1");
        EXPECT_TRUE(f["extra"].is_null());
        EXPECT_TRUE(f["info"].is_null());
        EXPECT_TRUE(f["data"].is_null());
    }
    // A round that is no number is a failure of the request itself, unlike a number the tournament
    // lacks. The page route answers the same mistake with 404.
    EXPECT_EQ(web.get("/mod/ronde.tbl/OpenA/x").status, 500);
}

// Rounds from the URL that the tournament does not have make no feed to keep: a device
// asking for every round number in turn neither fills the store of kept reads nor pushes the
// rounds that exist out of it.
TEST_F(RoundPages, FeedOfARoundTheTournamentLacksKeepsNothing) {
    EXPECT_FALSE(feed("/OpenA/3")["data"].is_null());
    const std::size_t kept = mv::pairingfile::kept_size().first;
    // Starts well above the 5 rounds of OpenA and asks for twice as many rounds as the store has
    // entries, so that keeping even these empty answers would overflow it and drop round 3.
    for (int rnd = 13; rnd < 13 + 2 * static_cast<int>(mv::pairingfile::kKeptEntries); ++rnd) {
        Value f = feed("/OpenA/" + std::to_string(rnd));
        ASSERT_TRUE(f["data"].is_null()) << rnd;
    }
    // The two large values are the limits of a 32-bit int: they still read as numbers, so they
    // must end in null data like other missing rounds and not in the 500 of a text that is no
    // number.
    for (const char* rest : {"/OpenA/-1", "/OpenA/2147483647", "/OpenA/-2147483648"})
        EXPECT_TRUE(feed(rest)["data"].is_null()) << rest;
    EXPECT_EQ(mv::pairingfile::kept_size().first, kept);
    EXPECT_FALSE(feed("/OpenA/3")["data"].is_null());
}

TEST_F(RoundPages, FeedCopiesTheEventColors) {
    // The quotes around the first color are needed: in YAML a # after a space begins a comment,
    // and the value would be lost.
    load_event("colors:\n  win: \"#00ff00\"\n  loss: red\n");
    EXPECT_EQ(feed("/OpenA/1")["params"]["colors"], Value::parse(R"({"win": "#00ff00", "loss": "red"})"));
}

// ---- the feed kept until its file changes ------------------------------------------------

TEST_F(RoundPages, FeedBytesAreTheSameKeptOrRead) {
    const char* rests[] = {"/OpenA/3", "/OpenA", "/OpenA/1", "/OpenB/1", "/NoSuch/1", "/OpenA/9"};
    std::vector<std::string> first;
    for (const char* rest : rests) {
        SCOPED_TRACE(rest);
        const Reply read = web.get(std::string("/mod/ronde.tbl") + rest);
        const Reply kept = web.get(std::string("/mod/ronde.tbl") + rest);
        ASSERT_EQ(read.status, 200);
        EXPECT_NE(read.content_type.find("application/json"), std::string::npos);
        EXPECT_EQ(without_stamp(kept.body), without_stamp(read.body));
        // The text made of kept pieces is the text of the whole document written at once.
        EXPECT_EQ(mv::json_dumps(Value::parse(read.body)), read.body);
        // Stored in the order of the paths, because the second pass compares by index.
        first.push_back(without_stamp(read.body));
    }
    // Keeps the comparisons from passing on empty feeds: the first path must really carry rows.
    EXPECT_NE(first[0].find("\"TrnId\": \"OpenA\""), std::string::npos);

    // Nothing kept: every request reads the file, and the bytes are the same.
    mv::setcfg("general", "read_cache_mb", "0");
    mv::close_zached_db();
    for (std::size_t i = 0; i < std::size(rests); ++i) {
        SCOPED_TRACE(rests[i]);
        EXPECT_EQ(without_stamp(web.get(std::string("/mod/ronde.tbl") + rests[i]).body), first[i]);
    }
}

// The RES of the board of Ref1 `ref1` in round 3 of OpenA.
std::string result_of(const Value& feed, int ref1) {
    for (const auto& row : feed["data"])
        if (row["Ref1"] == ref1) return row["RES"].get<std::string>();
    // Differs from the empty RES of a board without a result, so a missing board cannot pass for
    // one that is still being played.
    return "<no board>";
}

TEST_F(RoundPages, FeedFollowsEveryChangeOfItsFile) {
    mv::setcfg("param", "use_auth", "0");
    const fs::path file = dir / "open_a.zedu";
    // Besides checking the start, these requests leave the feed kept, so the first change below
    // has a kept feed to outdate.
    ASSERT_EQ(result_of(feed("/OpenA/3"), 1), "");
    ASSERT_EQ(result_of(feed("/OpenA/3"), 2), "");

    struct Change {
        const char* what;
        std::function<void()> make;
        int ref1;
        const char* res;
    };
    // The changes add up on one file, but each touches another board (Ref1 1, 2 and 3), so an
    // expected result can only come from its own change.
    const Change changes[] = {
        {"an entry through the server",
         [&] {
             const Reply r =
                 web.get("/mod/ronde.update",
                         {{"Ref1", "1"}, {"Ref2", "7"}, {"TrnID", "OpenA"}, {"rnd", "3"}, {"result", "1-0"}});
             EXPECT_EQ(Value::parse(r.body)["data"], Value::object()) << r.body;
         },
         1, "1-0"},
        {"another program's update",
         [&] { mvtest::foreign_sql(file, "update joueur set Rd03Res = 2 where Ref in (2, 4)"); }, 2, "X-X"},
        {"a copy renamed over the file",
         [&] {
             mvtest::replace_by_rename(file, [](const fs::path& copy) {
                 // Each player's row holds that player's own side of the result: 1 for Ref 3 and 3
                 // for Ref 5 read as "0-1", while 2 in both rows, as in the change before, reads
                 // as "X-X".
                 mvtest::foreign_sql(copy,
                                     "update joueur set Rd03Res = case Ref when 3 then 1 else 3 end "
                                     "where Ref in (3, 5)");
             });
         },
         3, "0-1"},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        // Past the time granularity of the file system, as any two real changes are.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.make();
        EXPECT_EQ(result_of(feed("/OpenA/3"), c.ref1), c.res);
        // The path without a round also leads to round 3, and must follow the change just as the
        // numbered one does.
        EXPECT_EQ(result_of(feed("/OpenA"), c.ref1), c.res);
    }
}

TEST_F(RoundPages, WhileAnotherProgramLocksTheFileTheLastFeedReadServes) {
    const fs::path file = dir / "open_a.zedu";
    const std::string before = without_stamp(web.get("/mod/ronde.tbl/OpenA/3").body);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Made before the lock is taken, so the kept feed is already out of date when it is served.
    // The new result may show only after the release, where board 1-7 reads "X-X".
    mvtest::foreign_sql(file, "update joueur set Rd03Res = 2 where Ref in (1, 7)");

    mvtest::ForeignLock lock(file);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(without_stamp(web.get("/mod/ronde.tbl/OpenA/3").body), before);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, mvtest::kAnsweredAtOnce);
    // Another round is made from the tournament as last loaded.
    Value other = feed("/OpenA/2");
    ASSERT_EQ(other["data"].size(), 4u);
    EXPECT_EQ(other["info"]["cur_ronde"], 2);
    // The other tournament is not held up.
    EXPECT_FALSE(feed("/OpenB/1")["data"].is_null());

    lock.release();
    EXPECT_EQ(result_of(feed("/OpenA/3"), 1), "X-X");
    EXPECT_FALSE(feed("/OpenA/2")["data"].is_null());
}

// ---- the feed on the air -----------------------------------------------------------------

const mv::http::Pairs kBrowser = {{"accept-encoding", "gzip, deflate, br"}};

std::string header_of(const Reply& reply, const std::string& name) {
    const std::string* value = reply.header(name);
    return value ? *value : "<none>";
}

// A gzip feed decompresses to the feed as it is sent to a browser that takes no gzip, and
// ends with its part's text compressed apart from the reply's own beginning.
TEST_F(RoundPages, GzipFeedIsTheFeedByteForByte) {
    for (const char* rest : {"/OpenA/3", "/OpenA", "/OpenB/1", "/NoSuch/1", "/OpenA/9"}) {
        SCOPED_TRACE(rest);
        const Reply plain = web.get(std::string("/mod/ronde.tbl") + rest);
        const Reply packed = web.get(std::string("/mod/ronde.tbl") + rest, {}, {}, "GET", kBrowser);
        ASSERT_EQ(packed.status, 200);
        // The threshold is held against the uncompressed length, so a short feed, such as one of
        // nulls, may go out plain even to a browser that takes gzip.
        const bool worth = plain.body.size() >= mv::http::min_gzip_size;
        EXPECT_EQ(header_of(packed, "Content-Encoding"), worth ? "gzip" : "<none>");
        EXPECT_EQ(header_of(plain, "Content-Encoding"), "<none>");
        const std::string body = worth ? mv::gzip::decompress(packed.body, 1 << 24).value_or("") : packed.body;
        EXPECT_EQ(without_stamp(body), without_stamp(plain.body));
        if (!worth) continue;
        // The cut lies after params and extra, so the stamp, which differs between the two
        // replies, stays out of the compared piece.
        const std::size_t from = plain.body.find(", \"info\": ");
        ASSERT_NE(from, std::string::npos);
        const auto end =
            mv::gzip::deflate_piece(std::string_view(plain.body).substr(from), true, mv::gzip::Effort::renewed);
        // Also keeps the subtraction below from wrapping around, as the sizes are unsigned.
        ASSERT_GT(packed.body.size(), end.deflated.size() + 8);
        // A gzip stream ends with 8 bytes of checksum and length, so the piece's compressed bytes
        // are expected right before them.
        EXPECT_EQ(packed.body.substr(packed.body.size() - 8 - end.deflated.size(), end.deflated.size()), end.deflated);
    }
}

// The feed's tag covers what it shows but the stamp: an unchanged feed is answered 304, a
// result entered, other colors or another round are not.
TEST_F(RoundPages, FeedAnswers304UntilWhatItShowsChanges) {
    mv::setcfg("param", "use_auth", "0");
    auto tag_of = [&](const std::string& rest) {
        const Reply r = web.get("/mod/ronde.tbl" + rest);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(header_of(r, "Cache-Control"), "no-cache");
        return header_of(r, "ETag");
    };
    // Takes the headers by value, because the tag is added to them for this one request.
    auto status_with = [&](const std::string& rest, const std::string& tag, mv::http::Pairs headers = {}) {
        headers.emplace_back("if-none-match", tag);
        return web.get("/mod/ronde.tbl" + rest, {}, {}, "GET", headers).status;
    };
    // Weak: two feeds with the same tag may differ in their stamp.
    const std::string first = tag_of("/OpenA/3");
    ASSERT_EQ(first.rfind("W/\"", 0), 0u) << first;
    EXPECT_EQ(status_with("/OpenA/3", first), 304);
    // Dropping the first two characters turns W/"abc" into "abc": If-None-Match compares weakly,
    // so both forms must match.
    EXPECT_EQ(status_with("/OpenA/3", first.substr(2)), 304);
    EXPECT_EQ(status_with("/OpenA/3", first, kBrowser), 304);
    EXPECT_NE(tag_of("/OpenA/2"), first);
    const std::string missing = tag_of("/NoSuch/1");
    EXPECT_EQ(status_with("/NoSuch/1", missing), 304);

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Reply entry = web.get("/mod/ronde.update",
                                {{"Ref1", "1"}, {"Ref2", "7"}, {"TrnID", "OpenA"}, {"rnd", "3"}, {"result", "1-0"}});
    ASSERT_EQ(Value::parse(entry.body)["data"], Value::object()) << entry.body;
    EXPECT_EQ(status_with("/OpenA/3", first), 200);
    const std::string entered = tag_of("/OpenA/3");
    EXPECT_NE(entered, first);
    EXPECT_EQ(status_with("/OpenA/3", entered), 304);

    load_event("colors:\n  OpenA: red\n");
    EXPECT_EQ(status_with("/OpenA/3", entered), 200);
    // The colors are part of params, which even a feed that cannot be built carries, so its tag
    // changes with them too.
    EXPECT_EQ(status_with("/NoSuch/1", missing), 200);
}

// ---- the page ----------------------------------------------------------------------------

TEST_F(RoundPages, PageNamesItsFeed) {
    struct Case {
        const char* rest;
        const char* json_uri;
    };
    // A path without a round hands 0 to the feed, and an unknown id is replaced by "1" while its
    // round is kept.
    const Case cases[] = {
        {"/OpenA/2", "/mod/ronde.tbl/OpenA/2"},
        {"/OpenB", "/mod/ronde.tbl/OpenB/0"},
        {"/NoSuch/2", "/mod/ronde.tbl/1/2"},
        {"", "/mod/ronde.tbl/OpenA/0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        Reply reply = web.get(std::string("/mod/ronde.page") + c.rest);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(json_uri_of(reply), std::optional<std::string>(c.json_uri)) << reply.body;
        EXPECT_NE(reply.body.find("data-page-uri=\"/mod/ronde.page\""), std::string::npos);
        EXPECT_NE(reply.body.find("<h1>HI!World</h1>"), std::string::npos);
        EXPECT_NE(reply.body.find("<table id=\"boards\"></table>"), std::string::npos);
    }
    // A round that is no number names no page: not found, and no failure's line on the console.
    mv::forget_refusal_lines();
    // Earlier refusal lines are forgotten first, since a line told shortly before might be held
    // back and leave the console empty for the wrong reason.
    mvtest::ConsoleCapture console(mvtest::ConsoleCapture::out_and_err);
    // "1x" must not be read as round 1, and in "a/b/c" the text in the round's place is "b".
    for (const char* junk : {"/mod/ronde.page/OpenA/x", "/mod/ronde.page/OpenA/1x", "/mod/ronde.page/a/b/c"})
        EXPECT_EQ(web.get(junk).status, 404) << junk;
    EXPECT_EQ(console.text().find("!!!!ERROR"), std::string::npos) << console.text();
}

TEST_F(RoundPages, PageWithoutItsPageFilesFails) {
    fs::remove(dir / "html" / "ronde.zone.htm");
    EXPECT_GE(web.get("/mod/ronde.page/OpenA/1").status, 400);
}

// ---- test feed and greeting --------------------------------------------------------------

TEST_F(RoundPages, TestFeedNeedsTournamentOpenC) {
    // The event loaded by SetUp has no OpenC; the next line loads one that has.
    EXPECT_EQ(web.get("/mod/ronde.tbl0").status, 500);
    load_event("", true);
    Reply reply = web.get("/mod/ronde.tbl0");
    ASSERT_EQ(reply.status, 200);
    Value doc = Value::parse(reply.body);
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"info", "data"}));
    EXPECT_EQ(doc["info"]["Nom"], "Open C");
    EXPECT_EQ(doc["data"].size(), 1u);
}

// Requests answered by one loop, as the web thread answers them: each reply as it comes.
struct OneLoop {
    boost::asio::io_context loop;
    std::vector<mvtest::Request> requests;
    std::vector<std::optional<Reply>> replies;

    // All requests are stored and the replies sized before the first coroutine is started, so no
    // vector grows while a handler may refer to its elements. Starting them only queues work:
    // nothing runs until the test runs the loop.
    OneLoop(mvtest::WebApp& web, const std::vector<std::string>& paths) {
        for (const auto& path : paths) {
            mvtest::Request& r = requests.emplace_back();
            r.method = "GET";
            r.path = r.target = path;
            r.headers.emplace_back("sec-fetch-site", "same-origin");
        }
        replies.resize(requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i)
            boost::asio::co_spawn(loop, web.app->handle(requests[i]), [this, i](std::exception_ptr e, Reply r) {
                // Thrown out of the completion handler, a failure surfaces in the test through the
                // call that runs the loop.
                if (e) std::rethrow_exception(e);
                replies[i] = mvtest::through_wire(r, requests[i]);
            });
    }
    // Runs the loop until reply `i` has come or `limit` is over.
    bool answered_within(std::size_t i, std::chrono::milliseconds limit) {
        // The loop runs in slices of at most 10 ms while idle, so the deadline is noticed even
        // when nothing happens.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!replies[i] && std::chrono::steady_clock::now() < end) loop.run_one_for(std::chrono::milliseconds(10));
        return replies[i].has_value();
    }
};

// The test feed never reads its pairing file on the loop: with the file's reading worker
// held, a feed of a file whose tournament is not kept waits there while the loop answers
// another request; a kept one is answered at once, until the file changes.
TEST_F(RoundPages, TestFeedReadsItsFileOnlyOffTheLoop) {
    using std::chrono::milliseconds;
    load_event("", true);
    const auto info = mv::info_tournoi_byid(std::string_view("OpenC"));
    ASSERT_TRUE(info);
    // A worker is held by its name, so this must be exactly the one used for reading the file;
    // holding another would let the feed through in the steps that expect it to wait.
    const std::string reading_worker = info->db_name + "\n(lecture)";
    // On the heap because the completion handlers keep a pointer to the object, which therefore
    // must not move. Reply 0 is the test feed, reply 1 the greeting.
    const auto feed_and_greeting = [&] {
        return std::make_unique<OneLoop>(web, std::vector<std::string>{"/mod/ronde.tbl0", "/mod/ronde"});
    };
    struct Step {
        const char* what;
        std::function<void()> before;
        bool kept;  // answered without the worker
    };
    // The order matters: the first step leaves the tournament kept for the second, and the third
    // outdates it.
    const Step steps[] = {
        {"nothing kept", [] {}, false},
        {"kept", [] {}, true},
        {"the file changed", [&] { mvtest::foreign_sql(dir / "open_c.zedu", "update joueur set Nom = 'CHANGE' where Ref = 1"); },
         false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        auto held = std::make_unique<mvtest::HeldWorker>(reading_worker);
        auto asked = feed_and_greeting();
        ASSERT_TRUE(asked->answered_within(1, mvtest::kAnsweredAtOnce)) << "the greeting waited";
        // A kept feed gets the full limit and must come; otherwise 300 ms have to pass without a
        // reply while the worker is held.
        EXPECT_EQ(asked->answered_within(0, step.kept ? mvtest::kAnsweredAtOnce : milliseconds(300)), step.kept);
        held.reset();
        ASSERT_TRUE(asked->answered_within(0, mvtest::kAnsweredAtOnce));
        // Lets what is left on the loop finish before the object is destroyed at the end of the
        // step.
        asked->loop.run();
        ASSERT_EQ(asked->replies[0]->status, 200);
        const Value doc = Value::parse(asked->replies[0]->body);
        EXPECT_EQ(doc["info"]["Nom"], "Open C");
        EXPECT_EQ(doc.dump().find("CHANGE") != std::string::npos, std::string(step.what) == "the file changed");
    }
}

TEST_F(RoundPages, GreetingAnswersTheModuleAlone) {
    for (const char* path : {"/mod/ronde", "/mod/ronde/anything"}) {
        SCOPED_TRACE(path);
        Reply reply = web.get(path);
        EXPECT_EQ(reply.status, 200);
        EXPECT_NE(reply.content_type.find("text/html"), std::string::npos);
        ASSERT_GE(reply.body.size(), 4u);
        EXPECT_EQ(reply.body.substr(reply.body.size() - 4), "<br>");
        // The first line break found is also the one at the very end, so there is exactly one. The
        // size check above keeps the subtraction from wrapping.
        EXPECT_EQ(reply.body.find("<br>"), reply.body.size() - 4);  // one line
    }
}

}  // namespace
}  // namespace roundpagestest
