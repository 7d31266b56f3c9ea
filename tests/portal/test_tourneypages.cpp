// The "zedu" module's pages, answered through the "/mod" route of a real application that
// loads the module by key, on small SQLite pairing files read through the ODBC driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventdb/dbtools.h"
#include "eventdb/eventfile.h"
#include "eventdb/pairingfile.h"
#include "eventdb/sqlgate.h"
#include "foundation/bootpath.h"
#include "foundation/refusallines.h"
#include "foundation/settings.h"
#include "support/foreignlock.h"
#include "support/sqlitefile.h"
#include "support/tempdir.h"
#include "tools/pairingfixture/pairingfixture.h"
#include "tournament/tiebreaks.h"
#include "tournament/tournament.h"
#include "web/pagekit.h"
#include "web/web_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace pf = mv::pairingfixture;
using mv::Value;
using mvtest::Reply;

// Five players and the bye over three rounds: rounds 1 and 2 played, round 3 paired
// without results. Player 3's name is markup, to show that names are escaped.
pf::Tournament three_rounds(const std::string& nom, const std::string& pairing) {
    pf::Tournament t = pf::tournament(nom, 3);
    t.set_info("Pairing", pairing);
    t.set_info("EloBase1", 1800);  // accelerated points: only player 1 (1850) gets them
    t.add("DUPONT", "Jean", 1850).with_title("g");
    t.add("MARTIN", "Élise", 1720);
    t.add("<script>alert(1)</script>", "Zoé", 1600);
    t.add("LEROY", "Paul", 1500);
    t.add("PETIT", "Anne", 1400);
    t.pair(1, 1, 2, pf::Result::WhiteWins).pair(1, 3, 4, pf::Result::Draw).bye(1, 5, 3, "B");
    t.bye(2, 1, 3, "B").pair(2, 2, 4, pf::Result::BlackWins).pair(2, 5, 3, pf::Result::Draw);
    t.pair(3, 1, 5).pair(3, 4, 3).bye(3, 2, 0, "B");
    return t;
}

// The reply with an HTML page's own text: the site's frame around it (its style sheet, a
// phone's width) is checked and taken off.
Reply unframed(Reply r, const std::string& path) {
    if (r.status != 200 || r.content_type.rfind("text/html", 0) != 0) return r;
    const std::string head = "<link rel=\"stylesheet\" href=\"/rc/mirvane.css\">";
    const std::string open = "<main>\n", close = "\n</main></body></html>\n";
    const std::size_t at = r.body.find(open);
    EXPECT_EQ(r.body.rfind("<!DOCTYPE html>", 0), 0u) << path;
    EXPECT_NE(r.body.find("<meta name=\"viewport\" content=\"width=device-width"), std::string::npos) << path;
    EXPECT_LT(r.body.find(head), at) << path;
    if (at == std::string::npos || !r.body.ends_with(close)) {
        ADD_FAILURE() << path << ": no frame around the page\n" << r.body;
        return r;
    }
    r.body = r.body.substr(at + open.size(), r.body.size() - at - open.size() - close.size());
    return r;
}

// The event ("Accession" is the pairing page's tournament, accelerated pairings) and the
// check-in source file (same games, standard pairings), written once.
class TourneyPages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<mvtest::TempDir>();
        three_rounds("Open Accession", "Haley").write(dir_->path() / "acc.zedu");
        three_rounds("Source cumul", "Standard").write(dir_->path() / "cumul.zedu");
        dir_->write("event.yaml", "event:\n  name: Open test\ntournois:\n  - \"Accession;acc.zedu;12345;X;1\"\n");
        dir_->write("other.yaml", "event:\n  name: Other\ntournois:\n  - \"Main;acc.zedu;12345;X;1\"\n");
    }
    static void TearDownTestSuite() {
        mv::close_zached_db();  // the files go with the folder
        dir_.reset();
    }

    void SetUp() override {
        configure();
        mv::add_route_path([](mvtest::Request& r) { return mv::mod_handler(r); }, "/mod");
    }

    // The settings and the event every page expects.
    static void configure() {
        mv::set_config_sys_section(dir_->path() / "config.ini");
        mv::setcfg("general", "odbc", "SQLite3");
        mv::setcfg("pointage", "mdb", source().string());
        mv::setcfg("pointage", "source", "0");
        mv::setcfg("ZeduDataRef", "mdb", "REFDB.mdb");
        mv::load_event_info((dir_->path() / "event.yaml").string(), true, true, false);
    }

    static fs::path source() { return dir_->path() / "cumul.zedu"; }
    Reply get(const std::string& path) { return unframed(web_.get(path), path); }

    static inline std::unique_ptr<mvtest::TempDir> dir_;
    mvtest::WebApp web_;
};

const std::string SCRIPT_NAME = "&lt;script&gt;alert(1)&lt;/script&gt;";

// The module's own page links each of its other pages, and every link it gives is answered.
TEST_F(TourneyPages, PageOfLinksReachesEveryPageOfTheModule) {
    dir_->write("1event.json", "{\"x\": 1}");
    Reply page = get("/mod/zedu");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.content_type.find("text/html"), std::string::npos);
    const std::string head = "module db_name v2=REFDB.mdb<br>Salut<br>";
    ASSERT_EQ(page.body.rfind(head, 0), 0u) << page.body;

    // After the head, links alone, each as the page kit builds it and followed by <br>.
    std::vector<std::pair<std::string, std::string>> links;
    const std::string open = " <a href=\"";
    for (std::size_t at = head.size(); at < page.body.size();) {
        ASSERT_EQ(page.body.compare(at, open.size(), open), 0) << page.body.substr(at);
        const std::size_t quote = page.body.find("\">", at);
        const std::size_t close = page.body.find("</a>", at);
        ASSERT_TRUE(quote != std::string::npos && close != std::string::npos) << page.body.substr(at);
        const std::string link = page.body.substr(at + open.size(), quote - at - open.size());
        const std::string label = page.body.substr(quote + 2, close - quote - 2);
        const std::string piece = mv::href(Value(link), Value(label)) + "<br>";
        ASSERT_EQ(page.body.compare(at, piece.size(), piece), 0) << page.body.substr(at);
        links.emplace_back(link, label);
        at += piece.size();
    }

    // Every function of the module, read from its own table, is linked but the page itself.
    const mv::LoadedLibrary module = mv::load_library(mv::handler_modules().at("zedu"));
    const auto table_of = reinterpret_cast<mv::HandlerTableFn>(module.symbol(mv::HANDLER_TABLE_SYMBOL));
    ASSERT_TRUE(table_of);
    std::set<std::string> linked;
    const std::string prefix = "/mod/zedu.";
    for (const auto& [link, label] : links) {
        if (link.rfind(prefix, 0) != 0) continue;
        const std::size_t end = link.find('/', prefix.size());
        linked.insert(link.substr(prefix.size(), end == std::string::npos ? end : end - prefix.size()));
    }
    for (const auto& [name, entry] : *table_of()) {
        const std::string function = name.substr(std::string("hreq_").size());
        if (function == "module") continue;
        EXPECT_TRUE(linked.count(function)) << name << " is not linked";
    }
    EXPECT_TRUE(std::any_of(links.begin(), links.end(), [](const auto& l) { return l.first == "/pairing/1"; }))
        << "the portal's pairing page of round 1";

    std::set<std::string> labels;
    for (const auto& [link, label] : links) {
        EXPECT_FALSE(label.empty()) << link;
        EXPECT_TRUE(labels.insert(label).second) << "label twice: " << label;
        if (link.rfind(prefix, 0) == 0) {
            EXPECT_EQ(get(link).status, 200) << link;
        }
    }
    EXPECT_EQ(get("/mod/zedu/x/y").body, page.body);
}

TEST_F(TourneyPages, TextPages) {
    web_.app->ctx.port = 8123;
    web_.app->ctx.app_dir = "/opt/mv/lib";
    Reply cfg = get("/mod/zedu.cfg");
    EXPECT_EQ(cfg.content_type.rfind("text/plain", 0), 0u);
    EXPECT_EQ(cfg.body.rfind("TEST:\n{", 0), 0u) << cfg.body;
    EXPECT_NE(cfg.body.find("'port': 8123"), std::string::npos) << cfg.body;
    EXPECT_NE(cfg.body.find("'app_dir': '/opt/mv/lib'"), std::string::npos) << cfg.body;

    EXPECT_EQ(get("/mod/zedu.db").body, "db_name v2=REFDB.mdb");

    // The source file's name, its info map, then every row of its table `info`.
    Reply info = get("/mod/zedu.dbinfo");
    ASSERT_EQ(info.status, 200) << info.body;
    const std::string head = source().string() + "\n{";
    EXPECT_EQ(info.body.rfind(head, 0), 0u) << info.body;
    EXPECT_NE(info.body.find("'Nom': 'Source cumul'"), std::string::npos) << info.body;
    EXPECT_NE(info.body.find("'Pairing': 'Standard'"), std::string::npos) << info.body;
    EXPECT_NE(info.body.back(), '\n');
}

struct RoundLinkCase {
    const char* name;
    std::string path;
    std::string middle;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

void PrintTo(const RoundLinkCase& c, std::ostream* os) { *os << c.name; }

class PairingRoundLinks : public TourneyPages, public ::testing::WithParamInterface<RoundLinkCase> {};

TEST_P(PairingRoundLinks, LinksToTheNeighbouringRounds) {
    const auto& c = GetParam();
    Reply page = get(c.path);
    ASSERT_EQ(page.status, 200) << page.body;
    // Accession's info map, sorted by key, escaped.
    const std::string info =
        "{&#x27;Homologation&#x27;: &#x27;&#x27;, &#x27;NbrRondes&#x27;: 3, "
        "&#x27;Nom&#x27;: &#x27;Open Accession&#x27;, &#x27;RondeActive&#x27;: 1}<br> VER 127 <br>";
    EXPECT_EQ(page.body.rfind(info, 0), 0u) << page.body;
    EXPECT_NE(page.body.find(c.middle), std::string::npos) << page.body;
    for (const auto& p : c.present) EXPECT_NE(page.body.find(p), std::string::npos) << p;
    for (const auto& a : c.absent) EXPECT_EQ(page.body.find(a), std::string::npos) << a;
}

const std::string PREV1 = " <a href=\"/mod/zedu.ronde/1\">ronde 1</a>      [RONDE 2] ";
const std::string NEXT3 = " [RONDE 2]  <a href=\"/mod/zedu.ronde/3\">ronde 3</a>     <br> <br>";

INSTANTIATE_TEST_SUITE_P(
    Rounds, PairingRoundLinks,
    ::testing::Values(RoundLinkCase{"default_is_round_1",
                                    "/mod/zedu.ronde",
                                    "<br> VER 127 <br> [RONDE 1]  <a href=\"/mod/zedu.ronde/2\">ronde 2</a>     "
                                    "<br> <br><table>",
                                    {},
                                    {"/mod/zedu.ronde/0"}},
                      RoundLinkCase{"middle_round", "/mod/zedu.ronde/2", PREV1, {NEXT3}, {}},
                      RoundLinkCase{"last_round",
                                    "/mod/zedu.ronde/3",
                                    " <a href=\"/mod/zedu.ronde/2\">ronde 2</a>      [RONDE 3] <br> <br>",
                                    {},
                                    {"/mod/zedu.ronde/4"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows in board order: board number and position in the list by lower Ref, points before
// the round (accelerated ones in brackets), names escaped, the bye board cut short.
TEST_F(TourneyPages, PairingRowsInBoardOrder) {
    const std::string head =
        "<table>\n<tr><td>No</td><td>Pts</td><td>Blancs</td><td>Bi</td><td>RES</td><td>Pts</td>"
        "<td>Noirs</td><td>Ni</td></tr>\n";
    struct Case {
        std::string path;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases = {
        {"/mod/zedu.ronde/1",
         {"<tr><td>1, 0</td><td>0 [1]</td><td>DUPONT Jean</td><td>(1)1850 F</td><td>1-0</td>"
          "<td>0 </td><td>MARTIN Élise </td><td>(2)1720 F</td></tr>",
          "<tr><td>2, 1</td><td>0 </td><td>" + SCRIPT_NAME +
              " Zoé</td><td>(3)1600 F</td><td>X-X</td><td>0 </td><td>LEROY Paul </td>"
              "<td>(4)1500 F</td></tr>",
          "<tr><td>3, 2</td><td>0 </td><td>PETIT Anne</td><td>(5)1400 F</td><td>1-F</td>"
          "<td>EXEMPT<td></tr>"}},
        {"/mod/zedu.ronde/2",
         {"<tr><td>1, 2</td><td>1 </td><td>PETIT Anne</td><td>(5)1400 F</td><td>X-X</td>"
          "<td>0.5 </td><td>" +
              SCRIPT_NAME + " Zoé </td><td>(3)1600 F</td></tr>",
          "<tr><td>2, 1</td><td>0 </td><td>MARTIN Élise</td><td>(2)1720 F</td><td>0-1</td>"
          "<td>0.5 </td><td>LEROY Paul </td><td>(4)1500 F</td></tr>",
          "<tr><td>3, 0</td><td>1 [2]</td><td>DUPONT Jean</td><td>(1)1850 F</td><td>1-F</td>"
          "<td>EXEMPT<td></tr>"}},
        {"/mod/zedu.ronde/3",
         {"<tr><td>1, 0</td><td>2 </td><td>DUPONT Jean</td><td>(1)1850 F</td><td></td>"
          "<td>1.5 </td><td>PETIT Anne </td><td>(5)1400 F</td></tr>",
          "<tr><td>2, 2</td><td>1.5 </td><td>LEROY Paul</td><td>(4)1500 F</td><td></td>"
          "<td>1 </td><td>" +
              SCRIPT_NAME + " Zoé </td><td>(3)1600 F</td></tr>",
          "<tr><td>3, 1</td><td>0 </td><td>MARTIN Élise</td><td>(2)1720 F</td><td></td>"
          "<td>EXEMPT<td></tr>"}},
    };
    for (const auto& c : cases) {
        Reply page = get(c.path);
        ASSERT_EQ(page.status, 200) << c.path << page.body;
        std::string table = head;
        for (const auto& row : c.rows) table += row;
        table += "</table>";
        const std::size_t at = page.body.find("<table>");
        ASSERT_NE(at, std::string::npos) << c.path;
        EXPECT_EQ(page.body.substr(at), table) << c.path;
    }
}

const std::string HEADINGS = "first incomplete ronde:3<br>last complete ronde: 2<br>last pairing ronde: 3<br>";
const std::string HEAD3 =
    "<table>\n<tr><td>No</td><td>Ref</td><td>T</td><td>Nom Prenom</td><td>Elo</td><td>Pts</td>\n"
    "<td>1</td><td>2</td><td>3</td></tr>";

// Standings of the source file after the last round: bye left out, rows numbered without
// a gap, totals as the model holds them (fractional: "2.0").
TEST_F(TourneyPages, StandingsAfterTheLastRound) {
    const std::string expected = HEADINGS + HEAD3 +
                                 "<tr><td>1</td><td>1</td><td>g 10</td><td>DUPONT Jean</td><td>1850 F</td><td>2.0</td>"
                                 "<td>2B+</td><td>6B+</td><td>5B.</td></tr>"
                                 "<tr><td>2</td><td>4</td><td> 0</td><td>LEROY Paul</td><td>1500 F</td><td>1.5</td>"
                                 "<td>3N=</td><td>2N+</td><td>3B.</td></tr>"
                                 "<tr><td>3</td><td>5</td><td> 0</td><td>PETIT Anne</td><td>1400 F</td><td>1.5</td>"
                                 "<td>6B+</td><td>3B=</td><td>1N.</td></tr>"
                                 "<tr><td>4</td><td>3</td><td> 0</td><td>" +
                                 SCRIPT_NAME +
                                 " Zoé</td><td>1600 F</td><td>1.0</td><td>4B=</td><td>5N=</td><td>4N.</td></tr>"
                                 "<tr><td>5</td><td>2</td><td> 0</td><td>MARTIN Élise</td><td>1720 F</td><td>0.0</td>"
                                 "<td>1N-</td><td>4B-</td><td>6B.</td></tr>"
                                 "</table>\n";
    EXPECT_EQ(get("/mod/zedu.ls_score").body, expected);
    EXPECT_EQ(get("/mod/zedu.ls_score/3").body, expected);
}

TEST_F(TourneyPages, StandingsBeforeRoundOneHaveNoRoundColumn) {
    Reply page = get("/mod/zedu.ls_score/0");
    ASSERT_EQ(page.status, 200) << page.body;
    const std::string expected =
        HEADINGS +
        "<table>\n<tr><td>No</td><td>Ref</td><td>T</td><td>Nom Prenom</td><td>Elo</td><td>Pts</td>\n"
        "</tr>"
        "<tr><td>1</td><td>1</td><td>g 10</td><td>DUPONT Jean</td><td>1850 F</td><td>0</td></tr>"
        "<tr><td>2</td><td>2</td><td> 0</td><td>MARTIN Élise</td><td>1720 F</td><td>0</td></tr>"
        "<tr><td>3</td><td>3</td><td> 0</td><td>" +
        SCRIPT_NAME +
        " Zoé</td><td>1600 F</td><td>0</td></tr>"
        "<tr><td>4</td><td>4</td><td> 0</td><td>LEROY Paul</td><td>1500 F</td><td>0</td></tr>"
        "<tr><td>5</td><td>5</td><td> 0</td><td>PETIT Anne</td><td>1400 F</td><td>0</td></tr>"
        "</table>\n";
    EXPECT_EQ(page.body, expected);
}

TEST_F(TourneyPages, PlayersTableListsEveryoneByRefByeIncluded) {
    Reply page = get("/mod/zedu.players/5");  // the rest is not read
    ASSERT_EQ(page.status, 200) << page.body;
    ASSERT_EQ(page.body.rfind(HEADINGS + HEAD3, 0), 0u) << page.body;
    std::vector<std::string> starts;
    for (int ref = 1; ref <= 6; ++ref)
        starts.push_back("<tr><td>" + std::to_string(ref) + "</td><td>" + std::to_string(ref) + "</td>");
    std::size_t at = 0;
    for (const auto& s : starts) {
        std::size_t found = page.body.find(s, at);
        ASSERT_NE(found, std::string::npos) << s << " in order in\n" << page.body;
        at = found + s.size();
    }
    EXPECT_NE(page.body.find("<td>EXEMPT </td>"), std::string::npos);
    EXPECT_NE(page.body.find("<td>" + SCRIPT_NAME + " Zoé</td>"), std::string::npos);
    EXPECT_TRUE(page.body.ends_with("</tr></table>\n"));
}

// No page lets a name from a pairing file through as markup.
TEST_F(TourneyPages, NamesAreEscapedOnEveryHtmlPage) {
    for (const char* path :
         {"/mod/zedu.ronde/1", "/mod/zedu.ronde/2", "/mod/zedu.ronde/3", "/mod/zedu.ls_score", "/mod/zedu.players"}) {
        Reply page = get(path);
        ASSERT_EQ(page.status, 200) << path;
        EXPECT_EQ(page.body.find("<script>"), std::string::npos) << path;
        EXPECT_NE(page.body.find(SCRIPT_NAME), std::string::npos) << path;
    }
}

// The pages read the tournament as kept until its file changes: another program's change
// shows on the next page; while it locks the file, the pages show what was last read.
TEST_F(TourneyPages, PagesFollowTheFileAndAnswerWhileAnotherProgramLocksIt) {
    const fs::path file = dir_->path() / "locked.zedu";
    three_rounds("Source locked", "Standard").write(file);
    mv::setcfg("pointage", "mdb", file.string());
    const Reply first = get("/mod/zedu.players");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_NE(first.body.find("LEROY"), std::string::npos);

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mvtest::foreign_sql(file, "update joueur set Nom = 'LEBRUN' where Ref = 4");
    EXPECT_NE(get("/mod/zedu.players").body.find("LEBRUN"), std::string::npos);

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mvtest::foreign_sql(file, "update joueur set Nom = 'LEGRAND' where Ref = 4");
    {
        mvtest::ForeignLock lock(file);
        const auto t0 = std::chrono::steady_clock::now();
        for (const char* path : {"/mod/zedu.players", "/mod/zedu.ls_score", "/mod/zedu.player/4"}) {
            const Reply page = get(path);
            EXPECT_EQ(page.status, 200) << path;
            EXPECT_NE(page.body.find("LEBRUN"), std::string::npos) << path;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, mvtest::kAnsweredAtOnce);
    }
    EXPECT_NE(get("/mod/zedu.players").body.find("LEGRAND"), std::string::npos);
}

// The loop never waits for the ODBC driver manager: while another thread makes or closes a
// connection, a kept page is answered at once, the driver found before still trusted.
TEST_F(TourneyPages, AKeptPageIsAnsweredWhileTheDriverManagerIsBusy) {
    ASSERT_EQ(get("/mod/zedu.players").status, 200);
    // Past the second for which a driver found is trusted without asking.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::unique_lock busy(mv::driver_manager_lock());
    auto answer = std::async(std::launch::async, [&] { return get("/mod/zedu.players"); });
    const auto answered = answer.wait_for(mvtest::kAnsweredAtOnce);
    busy.unlock();
    ASSERT_EQ(answered, std::future_status::ready);
    EXPECT_EQ(answer.get().status, 200);
}

TEST_F(TourneyPages, RoundJsonOfTheSourceFile) {
    Reply one = get("/mod/zedu.ronde_js/1");
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_NE(one.content_type.find("application/json"), std::string::npos);
    Value doc = Value::parse(one.body);
    EXPECT_EQ(doc["info"]["Nom"], "Source cumul");
    EXPECT_EQ(doc["data"].size(), 3u);
    EXPECT_EQ(get("/mod/zedu.ronde_js").body, one.body) << "round 1 by default";

    // Round 0 is the last paired round.
    Reply last = get("/mod/zedu.ronde_js/0");
    ASSERT_EQ(last.status, 200) << last.body;
    EXPECT_EQ(Value::parse(last.body)["info"]["last_pairing_ronde"], 3);
    EXPECT_EQ(last.body, get("/mod/zedu.ronde_js/3").body);
    EXPECT_NE(last.body, one.body);
}

TEST_F(TourneyPages, OnePlayersRecord) {
    struct Case {
        std::string path;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/mod/zedu.player", "il faut rajouter le numero ref du player"},
        {"/mod/zedu.player/77", "pas de player 77"},
        {"/mod/zedu.player/0077", "pas de player 77"},
    };
    for (const auto& c : cases) {
        Reply r = get(c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
    Reply dump = get("/mod/zedu.player/1");
    ASSERT_EQ(dump.status, 200) << dump.body;
    EXPECT_EQ(dump.content_type.rfind("text/plain", 0), 0u);
    EXPECT_NE(dump.body.find("CPlayer"), std::string::npos) << dump.body;
    EXPECT_NE(dump.body.find("DUPONT"), std::string::npos);
    EXPECT_NE(dump.body.find("CRonde"), std::string::npos);
    EXPECT_LT(dump.body.find("nom"), dump.body.find("rondes")) << "fields in the order set";
    EXPECT_NE(dump.body.back(), '\n');
    EXPECT_EQ(get("/mod/zedu.player/01").body, dump.body);
}

TEST_F(TourneyPages, EventJsonFileOfTheSettingsFolder) {
    dir_->write("1event.json", "{\"x\": 1}");
    mvtest::ConsoleCapture console;
    Reply r = get("/mod/zedu.get_js/1");
    const fs::path expected = dir_->path() / "1event.json";
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"x\": 1}");
    EXPECT_TRUE(console.has("--------------- " + expected.string())) << console.text();
}

// Rounds the tournament does not have, and references that are no numbers, fail the
// request; the server goes on. A round is checked before anything is built from it: the
// largest ones would otherwise size a table of that many columns.
TEST_F(TourneyPages, BadRoundsAndReferencesFailTheRequest) {
    for (const char* path :
         {"/mod/zedu.ronde/abc", "/mod/zedu.ronde/-1", "/mod/zedu.ronde/4", "/mod/zedu.ronde/0", "/mod/zedu.ronde/2x",
          "/mod/zedu.ls_score/9", "/mod/zedu.ls_score/-1", "/mod/zedu.ronde_js/9", "/mod/zedu.player/x1",
          "/mod/zedu.ls_score/10000000", "/mod/zedu.ls_score/2147483647", "/mod/zedu.ls_score/-2147483648",
          "/mod/zedu.ronde/2147483647", "/mod/zedu.ronde_js/2147483647", "/mod/zedu.ronde_js/-2147483648",
          "/mod/zedu.player/99999999999999999999"}) {
        EXPECT_EQ(get(path).status, 500) << path;
    }
    // A standings page whose round is no number names no page: not found, and no failure's
    // line on the console.
    mv::forget_refusal_lines();
    mvtest::ConsoleCapture console(mvtest::ConsoleCapture::out_and_err);
    for (const char* path : {"/mod/zedu.ls_score/abc", "/mod/zedu.ls_score/2x", "/mod/zedu.ls_score/%00",
                             "/mod/zedu.ls_score/99999999999999999999"})
        EXPECT_EQ(get(path).status, 404) << path;
    EXPECT_EQ(console.text().find("!!!!ERROR"), std::string::npos) << console.text();
    EXPECT_EQ(get("/mod/zedu.ronde/1").status, 200);
    EXPECT_EQ(get("/mod/zedu.ls_score/3").status, 200);
}

// A settings gap met by a request answers that request with an error and a console line,
// told once a minute whoever asks; the process is not stopped (an interrupt would end this
// test program).
TEST_F(TourneyPages, SettingsGapsFailTheRequestOnly) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::vector<std::string> paths;
        std::string console_piece;
    };
    const std::vector<Case> cases = {
        {"driver_not_installed",
         [] { mv::setcfg("general", "odbc", "No Such Driver 9"); },
         {"/mod/zedu.players", "/mod/zedu.ronde/1", "/mod/zedu.dbinfo", "/mod/zedu.player/1"},
         "ODBC MANQUANT: No Such Driver 9"},
        {"no_source_file",
         [] {
             mv::setcfg("pointage", "mdb", "");
             mv::setcfg("pointage", "source", "7");  // no section "Tournoi-7"
         },
         {"/mod/zedu.players", "/mod/zedu.ls_score", "/mod/zedu.ronde_js/1"},
         "fichier source du pointage"},
    };
    for (const auto& c : cases) {
        configure();
        mv::forget_refusal_lines();
        c.setup();
        mvtest::ConsoleCapture console;
        for (int round = 0; round < 3; ++round)
            for (const auto& path : c.paths) EXPECT_EQ(get(path).status, 500) << c.name << " " << path;
        std::size_t told = 0;
        for (std::size_t at = 0; (at = console.text().find(c.console_piece, at)) != std::string::npos; ++at) ++told;
        EXPECT_EQ(told, 1u) << c.name << console.text();
        // The portal's routes tell their gaps with the same marker.
        EXPECT_TRUE(console.has_line_starting("!!!!ERROR: " + c.console_piece)) << c.name << console.text();
    }
    configure();
    EXPECT_EQ(get("/mod/zedu.players").status, 200) << "served again once the settings are back";
}

// ---- pages built off the loop ----

// Holds the module's page builds until release(), and records each build's page key in the
// order the builds begin.
class HeldBuilds {
public:
    HeldBuilds() : module_(mv::load_library(mv::handler_modules().at("zedu"))) {
        set_hook_ = reinterpret_cast<SetHook>(module_.symbol("mirvane_zedu_build_hook"));
        State& s = state();
        std::lock_guard lock(s.m);
        s.open = false;
        s.keys.clear();
        if (set_hook_) set_hook_(&HeldBuilds::hook);
    }
    ~HeldBuilds() {
        release();
        if (set_hook_) set_hook_(nullptr);
    }
    HeldBuilds(const HeldBuilds&) = delete;
    HeldBuilds& operator=(const HeldBuilds&) = delete;

    bool hooked() const { return set_hook_ != nullptr; }
    // Whether a build has begun (and is held) within `bound`.
    bool begun_within(std::chrono::milliseconds bound) {
        State& s = state();
        std::unique_lock lock(s.m);
        return s.cv.wait_for(lock, bound, [&] { return !s.keys.empty(); });
    }
    void release() {
        State& s = state();
        std::lock_guard lock(s.m);
        s.open = true;
        s.cv.notify_all();
    }
    std::vector<std::string> keys() {
        State& s = state();
        std::lock_guard lock(s.m);
        return s.keys;
    }

private:
    using SetHook = void (*)(void (*)(const char*));
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool open = true;
        std::vector<std::string> keys;
    };
    // Never destroyed: a build may leave the hook after the test.
    static State& state() {
        static State& s = *new State;
        return s;
    }
    static void hook(const char* key) {
        State& s = state();
        std::unique_lock lock(s.m);
        s.keys.emplace_back(key);
        s.cv.notify_all();
        s.cv.wait(lock, [&] { return s.open; });
    }

    mv::LoadedLibrary module_;
    SetHook set_hook_ = nullptr;
};

// Requests answered together by one loop on a thread of its own, as the web thread answers
// them, each from the address given.
class LoopThread {
public:
    explicit LoopThread(mv::http::HttpApp& app) : app_(app), thread_([this] { loop_.run(); }) {}
    ~LoopThread() {
        work_.reset();
        thread_.join();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    std::future<Reply> ask(const std::string& path, const std::string& address) {
        mvtest::Request& r = requests_.emplace_back();
        r.method = "GET";
        r.path = path;
        r.target = path;
        r.remote_address = address;
        r.headers.emplace_back("sec-fetch-site", "same-origin");
        auto answer = std::make_shared<std::promise<Reply>>();
        boost::asio::co_spawn(loop_, app_.handle(r), [answer, &r](std::exception_ptr e, Reply reply) {
            if (e) {
                answer->set_exception(e);
                return;
            }
            answer->set_value(mvtest::through_wire(reply, r));
        });
        return answer->get_future();
    }

    // Whether the loop has run a hundred turns within `bound`: the requests asked before have
    // gone as far as they go without waiting for anything.
    bool settled_within(std::chrono::milliseconds bound) {
        auto settled = std::make_shared<std::promise<void>>();
        auto done = settled->get_future();
        post_turns(100, settled);
        return done.wait_for(bound) == std::future_status::ready;
    }

private:
    void post_turns(int left, std::shared_ptr<std::promise<void>> settled) {
        boost::asio::post(loop_, [this, left, settled] {
            if (left == 0)
                settled->set_value();
            else
                post_turns(left - 1, settled);
        });
    }

    mv::http::HttpApp& app_;
    boost::asio::io_context loop_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(loop_);
    std::list<mvtest::Request> requests_;
    std::thread thread_;
};

// How long a request may take to reach its page's build, or the loop to run its turns: not
// what the tests measure.
constexpr std::chrono::milliseconds kReachesItsBuild{60000};

// While a page of the feed's own file is being built, the loop answers the round feed (read
// from that file) and the pages kept.
TEST_F(TourneyPages, ABuildHeldUpHoldsUpNeitherTheFeedNorAPageKept) {
    const Reply players = get("/mod/zedu.players");
    ASSERT_EQ(players.status, 200) << players.body;
    // The pairing page and the feed both read the file again.
    const std::string accession = (dir_->path() / "acc.zedu").string();
    mv::pairingfile::forget(accession);

    LoopThread loop(*web_.app);
    HeldBuilds held;  // released before the loop ends, whatever happens
    ASSERT_TRUE(held.hooked());
    auto page = loop.ask("/mod/zedu.ronde/2", "10.0.0.1");
    ASSERT_TRUE(held.begun_within(kReachesItsBuild));
    auto feed = loop.ask("/mod/ronde.tbl/Accession/2", "10.0.0.2");
    auto kept = loop.ask("/mod/zedu.players", "10.0.0.2");
    const bool feed_answered = feed.wait_for(mvtest::kAnsweredAtOnce) == std::future_status::ready;
    const bool kept_answered = kept.wait_for(mvtest::kAnsweredAtOnce) == std::future_status::ready;
    EXPECT_EQ(page.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the build is held";
    held.release();
    EXPECT_TRUE(feed_answered) << "the feed waited for a page's build";
    EXPECT_TRUE(kept_answered) << "a page kept waited for another page's build";

    const Reply fed = feed.get();
    ASSERT_EQ(fed.status, 200) << fed.body;
    EXPECT_EQ(Value::parse(fed.body)["data"].size(), 3u) << fed.body;
    EXPECT_EQ(unframed(kept.get(), "kept").body, players.body);
    const Reply built = unframed(page.get(), "built");
    ASSERT_EQ(built.status, 200) << built.body;
    mv::pairingfile::forget(accession);
    EXPECT_EQ(built.body, get("/mod/zedu.ronde/2").body);
}

// One address asking many pages hands the page worker a few at a time: another address's
// page is built after a few of them, not after all.
TEST_F(TourneyPages, AnAddressAskingManyPagesPutsAFewBuildsAheadOfAnothers) {
    LoopThread loop(*web_.app);
    HeldBuilds held;
    ASSERT_TRUE(held.hooked());
    std::vector<std::future<Reply>> flood;
    flood.push_back(loop.ask("/mod/zedu.player/1", "10.0.0.1"));
    ASSERT_TRUE(held.begun_within(kReachesItsBuild));
    const std::vector<std::string> more = {"2", "3", "4", "5", "77", "78"};
    for (const auto& ref : more) flood.push_back(loop.ask("/mod/zedu.player/" + ref, "10.0.0.1"));
    auto other = loop.ask("/mod/zedu.player/6", "10.0.0.2");
    // Not asserted: with the builds on the loop, the loop waits for the one held.
    (void)loop.settled_within(kReachesItsBuild);
    held.release();

    const Reply mine = other.get();
    EXPECT_EQ(mine.status, 200);
    EXPECT_NE(mine.body.find("EXEMPT"), std::string::npos) << mine.body;
    for (std::size_t i = 0; i < flood.size(); ++i) {
        const Reply r = flood[i].get();
        EXPECT_EQ(r.status, 200) << i;
        if (i < 5) {
            EXPECT_NE(r.body.find("CPlayer"), std::string::npos) << i << r.body;
        } else {
            EXPECT_EQ(r.body, "pas de player " + more[i - 1]);
        }
    }
    const auto keys = held.keys();
    ASSERT_EQ(keys.size(), flood.size() + 1);
    const auto at = std::find(keys.begin(), keys.end(), "zedu.player/6");
    ASSERT_NE(at, keys.end());
    EXPECT_LE(at - keys.begin(), 3) << "builds of the other address's " << flood.size() << " pages before it";
}

// ---- players' cards ----

// An event of one tournament "Open" (the three rounds above, standard pairings) whose
// players have clubs and leagues.
class PlayerCards : public TourneyPages {
protected:
    void SetUp() override {
        TourneyPages::SetUp();
        pf::Tournament t = three_rounds("Open des cartes", "Standard");
        t.at(1).with_club("Cavalier Club").set("Ligue", "IDF");
        t.at(4).with_club("Tour de Nesle").set("Federation", "BEL");
        file_ = dir_->path() / "cards.zedu";
        t.write(file_);
        mv::pairingfile::forget(file_.string());
        dir_->write("cards.yaml", "event:\n  name: Cartes\n  public_read: " + public_read_ +
                                      "\ntournois:\n  - \"Open;cards.zedu;1;X;0\"\n  - \"Accession;acc.zedu;2;X;0\"\n");
        mv::load_event_info((dir_->path() / "cards.yaml").string(), true, true, false);
    }
    void TearDown() override { mv::setcfg("param", "use_auth", "0"); }

    Value json(const std::string& path) {
        const Reply r = get(path);
        EXPECT_EQ(r.status, 200) << path << " " << r.body;
        EXPECT_NE(r.content_type.find("application/json"), std::string::npos) << path;
        return Value::parse(r.body, nullptr, false);
    }

    fs::path file_;
    std::string public_read_ = "0";
};

// Each card shows what the pairing file holds, as the other pages show it: the place and the
// tie-breaks of the standings crosstable, the board numbers of the round feed, every
// round's opponent, colour, result and running score.
TEST_F(PlayerCards, EachCardMatchesTheStandingsAndTheRoundFeed) {
    mv::CTournoi trn(file_.string());
    trn.get_players();
    mv::CTournoi ranked(file_.string());
    const Value ga = mv::add2json_ga(ranked);
    const Value header = ga["header"];
    std::vector<Value> feeds;
    for (int r = 1; r <= 3; ++r) feeds.push_back(json("/mod/ronde.tbl/Open/" + std::to_string(r)));

    for (int ref = 1; ref <= 5; ++ref) {
        SCOPED_TRACE("player " + std::to_string(ref));
        const mv::CPlayer& player = trn.players.at(ref);
        const Value card = json("/mod/zedu.fiche/Open/" + std::to_string(ref));
        ASSERT_TRUE(card.is_object());
        EXPECT_EQ(card["TrnID"], "Open");
        EXPECT_EQ(card["Nom"], "Open des cartes");
        EXPECT_EQ(card["NbrRondes"], 3);
        EXPECT_EQ(card["ronde"], 3);
        const Value& me = card["joueur"];
        EXPECT_EQ(me["Ref"], ref);
        EXPECT_EQ(me["name"], player.nom + " " + player.prenom);
        EXPECT_EQ(me["Rating"], player.elo);
        EXPECT_EQ(me["fede"], ref == 4 ? "BEL" : "FRA");
        EXPECT_EQ(me["club"], ref == 1 ? "Cavalier Club" : ref == 4 ? "Tour de Nesle" : "");
        EXPECT_EQ(me["ligue"], ref == 1 ? "IDF" : "");
        EXPECT_EQ(me["Pts"].get<double>(), player.reel_total.value);

        // The standings' row of the same name: its place and its tie-break cells.
        const Value* row = nullptr;
        for (const Value& r : ga["data"])
            if (r[1] == player.nom + " " + player.prenom) row = &r;
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(me["Pl"], (*row)[0]);
        const std::vector<std::string> names = {"Br\xC3\xA9silien", "Solkoff", "Performance"};
        ASSERT_EQ(me["dep"].size(), 3u);
        for (std::size_t j = 0; j < 3; ++j) {
            const std::size_t column = header.size() - 3 + j;
            EXPECT_EQ(me["dep"][j]["abbr"], header[column]);
            EXPECT_EQ(me["dep"][j]["nom"], names[j]);
            EXPECT_EQ(me["dep"][j]["val"].get<double>(), std::stod((*row)[column].get<std::string>())) << j;
        }

        ASSERT_EQ(card["rondes"].size(), 3u);
        for (int r = 1; r <= 3; ++r) {
            SCOPED_TRACE("round " + std::to_string(r));
            const Value& round = card["rondes"][static_cast<std::size_t>(r - 1)];
            const mv::CRonde& rec = player.ronde(r);
            EXPECT_EQ(round["r"], r);
            EXPECT_EQ(round["code"], rec.res_code);
            EXPECT_EQ(round["pts"].get<double>(), rec.point_ronde.value);
            EXPECT_EQ(round["total"].get<double>(), rec.reel_total.value);
            EXPECT_EQ(round["couleur"], rec.couleur);
            // The board that holds this player in the round's feed.
            Value num;
            for (const Value& b : feeds[static_cast<std::size_t>(r - 1)]["data"])
                if (b["Ref1"] == ref || b["Ref2"] == ref) num = b["NUM"];
            EXPECT_EQ(round["ech"], num);
            if (rec.ref_adv == trn.no_exempt) {
                EXPECT_EQ(round["adv"], "EXEMPT");
            } else {
                const mv::CPlayer& opp = trn.players.at(rec.ref_adv);
                EXPECT_EQ(round["adv"]["Ref"], opp.ref);
                EXPECT_EQ(round["adv"]["name"], opp.nom + " " + opp.prenom);
                EXPECT_EQ(round["adv"]["Rating"], opp.elo);
            }
        }
        // The current round's results: as many as its boards with one.
        int with_result = 0;
        for (const Value& b : feeds[2]["data"]) with_result += b["RES"] != "" ? 1 : 0;
        EXPECT_EQ(card["resultats"], Value::array({with_result, static_cast<int>(feeds[2]["data"].size())}));
    }
}

// The list a search by name looks in: every player but the bye, by name, with the event's
// tournaments; no tournament named: the event's first.
TEST_F(PlayerCards, ListOfPlayersForASearchByName) {
    const Value list = json("/mod/zedu.fiche/Open");
    EXPECT_EQ(list["TrnID"], "Open");
    EXPECT_EQ(list["extra"], mv::get_event_list_extra());
    const Value expected = Value::parse(R"([[3, "<script>alert(1)</script> Zo\u00e9", 1600], [1, "DUPONT Jean", 1850],
        [4, "LEROY Paul", 1500], [2, "MARTIN \u00c9lise", 1720], [5, "PETIT Anne", 1400]])");
    EXPECT_EQ(list["joueurs"], expected);
    EXPECT_EQ(json("/mod/zedu.fiche").dump(), list.dump());
    EXPECT_EQ(json("/mod/zedu.fiche/Accession")["TrnID"], "Accession");
}

TEST_F(PlayerCards, UnknownPlayersAndTournamentsAreNotFound) {
    for (const char* path : {"/mod/zedu.fiche/Open/77", "/mod/zedu.fiche/Open/6", "/mod/zedu.fiche/Open/x",
                             "/mod/zedu.fiche/Open/-1", "/mod/zedu.fiche/NoSuch/1", "/mod/zedu.fiche/NoSuch",
                             "/mod/zedu.fiche/Open/99999999999999999999"}) {
        const Reply r = get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_TRUE(Value::parse(r.body, nullptr, false).contains("erreur")) << path << " " << r.body;
    }
    EXPECT_EQ(get("/mod/zedu.fiche/Open/2").status, 200) << "the server goes on";
}

// What the cards are made from is built once per version of the file: a second card, and the
// same card again, cost no build, and the browser's copy is confirmed with 304. A change of
// the file shows in the next card.
TEST_F(PlayerCards, CardsAreKeptPerVersionOfTheFile) {
    HeldBuilds builds;
    ASSERT_TRUE(builds.hooked());
    builds.release();
    const Reply first = get("/mod/zedu.fiche/Open/4");
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_NE(first.header("ETag"), nullptr);
    const std::string tag = *first.header("ETag");
    EXPECT_EQ(get("/mod/zedu.fiche/Open/2").status, 200);
    EXPECT_EQ(get("/mod/zedu.fiche/Open").status, 200);
    const Reply again = web_.get("/mod/zedu.fiche/Open/4", {}, {}, "GET", {{"if-none-match", tag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(builds.keys(), std::vector<std::string>{"zedu.fiche/Open"});

    // Round 3 played: 4 (White) beats 3, as another program writes it.
    {
        mvtest::OpenConnection other(file_);
        other.exec("update joueur set Rd03Res = 3 where Ref = 4; update joueur set Rd03Res = 1 where Ref = 3");
    }
    mv::pairingfile::forget(file_.string());
    const Value card = json("/mod/zedu.fiche/Open/4");
    EXPECT_EQ(card["rondes"][2]["code"], 3);
    EXPECT_EQ(card["rondes"][2]["total"].get<double>(), 2.5);
    EXPECT_EQ(card["joueur"]["Pts"].get<double>(), 2.5);
    EXPECT_EQ(builds.keys().size(), 2u);
    EXPECT_NE(web_.get("/mod/zedu.fiche/Open/4", {}, {}, "GET", {{"if-none-match", tag}}).status, 304);
}

// With the login on, a card is read with the login, or by anyone when the event's
// public_read is on.
class PublicCards : public PlayerCards {
protected:
    void SetUp() override {
        public_read_ = "1";
        PlayerCards::SetUp();
    }
};

TEST_F(PlayerCards, LoginOnAsksForItBeforeACard) {
    mv::setcfg("param", "use_auth", "1");
    for (const char* path : {"/mod/zedu.fiche/Open/4", "/mod/zedu.fiche/Open"}) {
        const Reply r = get(path);
        EXPECT_EQ(r.status, 302) << path;
        EXPECT_EQ(r.header("Location") ? *r.header("Location") : "", "/login") << path;
    }
}

TEST_F(PublicCards, PublicReadOpensTheCardsWithTheLoginOn) {
    mv::setcfg("param", "use_auth", "1");
    for (const char* path : {"/mod/zedu.fiche/Open/4", "/mod/zedu.fiche/Open"}) EXPECT_EQ(get(path).status, 200) << path;
}

TEST_F(TourneyPages, EventWithoutAccessionFailsThePairingPageOnly) {
    mv::load_event_info((dir_->path() / "other.yaml").string(), true, true, false);
    EXPECT_EQ(get("/mod/zedu.ronde/1").status, 500);
    EXPECT_EQ(get("/mod/zedu.players").status, 200);
}

}  // namespace
