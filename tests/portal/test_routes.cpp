// The portal's fixed routes over a loopback socket: the login and pause columns of the
// route table, the zoned pages, the pairing page, the event JSON file, the folder listing
// and "/stop".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "eventdb/dbtools.h"
#include "eventdb/pairingfile.h"
#include "foundation/corelib.h"
#include "foundation/refusallines.h"
#include "portal/portal_server.h"
#include "support/foreignlock.h"
#include "support/heldworker.h"
#include "tools/pairingfixture/pairingfixture.h"

namespace {

using portaltest::Answer;
using portaltest::ConsoleCapture;
using portaltest::PortalServer;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Route table: which routes the login guards and which the pause flag replaces

struct RouteCase {
    const char* target;
    bool login_on;
    bool paused;
    int status;
    const char* location;  // for 302
    const char* piece;     // in the body, for 200
};

TEST(RouteTable, LoginAndPauseColumns) {
    const RouteCase cases[] = {
        // "/" redirects with or without login.
        {"/", false, false, 302, "/page/home", nullptr},
        {"/", true, false, 302, "/page/home", nullptr},
        // Pages and pairings need the login when it is on.
        {"/page/home", true, false, 302, "/login", nullptr},
        {"/pairing/2", true, false, 302, "/login", nullptr},
        {"/page/home", false, false, 200, nullptr, "home page"},
        {"/pairing/2", false, false, 200, nullptr, "ronde=2"},
        // "/stop" too (it closes every pairing-file connection).
        {"/stop", true, false, 302, "/login", nullptr},
        {"/stop", false, false, 200, nullptr, "connexions fermees"},
        // The others answer without login.
        {"/getevent", true, false, 200, nullptr, "config folder"},
        {"/connectors/jFileTree", true, false, 200, nullptr, "jqueryFileTree"},
        {"/mod/test.hi/x", true, false, 200, nullptr, "0000-0000 --- ---test.hi/x"},
        {"/def/nothing/more", true, false, 200, nullptr, "\"func_name\""},
        // Only "/mod" pages give way to the pause page.
        {"/mod/test.hi/x", false, true, 200, nullptr, "PAUSE PAUSE PAGE"},
        {"/page/home", false, true, 200, nullptr, "home page"},
        {"/pairing/2", false, true, 200, nullptr, "ronde=2"},
        {"/hi/x", false, true, 200, nullptr, "0000-0000 --- ---x"},
        {"/def/nothing", false, true, 200, nullptr, "\"func_name\""},
    };
    PortalServer portal;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.login_on ? " login" : "") + (c.paused ? " paused" : ""));
        portal.login_required(c.login_on);
        mv::my_threads().global_pause = c.paused;
        Answer a = portal.get(c.target);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.location) {
            EXPECT_EQ(a.location(), c.location);
        }
        if (c.piece) {
            EXPECT_TRUE(a.has(c.piece)) << a.body;
        }
    }
}

TEST(RouteTable, LoggedInBrowserReachesProtectedPages) {
    PortalServer portal;
    portal.login_required(true);
    portal.settings({{"users", "bob", "s3cret"}});
    ASSERT_EQ(portal.post("/login", "username=bob&password=s3cret").status, 302);
    for (const char* target : {"/page/home", "/pairing/4"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(portal.get(target).status, 200);
    }
}

// With the event's public_read on and the login on, the pages that only show the event
// answer every browser; the check-in page, any other page, "/stop" and the diagnostic page
// behind the login still ask for it. Without public_read nothing opens.
TEST(RouteTable, PublicReadOpensThePagesThatOnlyShowTheEvent) {
    struct Case {
        const char* target;
        bool public_read;
        int status;
    };
    const Case cases[] = {
        {"/page/home", true, 200},    {"/page/info", true, 200},      {"/page/ls", true, 200},
        {"/page/joueur", true, 200},  {"/page/joueur/OPEN/3", true, 200}, {"/pairing/2", true, 200},
        {"/page/pointage", true, 302}, {"/page/other", true, 302},   {"/page/", true, 302},
        {"/stop", true, 302},         {"/test", true, 302},
        {"/page/home", false, 302},   {"/page/ls", false, 302},       {"/page/joueur/OPEN/3", false, 302},
        {"/pairing/2", false, 302},   {"/page/pointage", false, 302},
    };
    PortalServer portal;
    portal.root.write("html/joueur.zone.htm", "!!zone:corps\ncard page\n");
    portal.root.write("html/pointage.zone.htm", "!!zone:corps\ncheck-in page\n");
    portal.root.write("html/other.zone.htm", "!!zone:corps\nother page\n");
    portal.login_required(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.public_read ? " public" : ""));
        portal.event(std::string("event:\n  name: Open test\n  public_read: ") + (c.public_read ? "1" : "0") + "\n");
        const Answer a = portal.get(c.target);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status == 302) {
            EXPECT_EQ(a.location(), "/login");
        }
    }
    // A page read without the login is no login: it shows a player's controls.
    portal.event("event:\n  name: Open test\n  public_read: 1\n");
    EXPECT_TRUE(portal.get("/page/home").has("compte=joueur"));
    portal.settings({{"users", "bob", "s3cret"}});
    ASSERT_EQ(portal.post("/login", "username=bob&password=s3cret").status, 302);
    EXPECT_TRUE(portal.get("/page/home").has("compte=arbitre"));
    EXPECT_TRUE(portal.get("/pairing/1").has("compte=arbitre"));
    EXPECT_EQ(portal.get("/page/pointage").status, 200);
}

// ---------------------------------------------------------------------------------------
// Zoned pages

TEST(ZonedPages, PageFunctionsFillTheirZones) {
    PortalServer portal;
    struct Case {
        const char* target;
        const char* velsite;  // setting
        std::vector<std::string> pieces;
        std::vector<std::string> absent;
    };
    const std::string local = "http://" + mv::get_ip_adress().value_or("?") + "</div>";
    const Case cases[] = {
        {"/page/info", "", {"<div id=\"info\">INFO-ZONE<br></div>", "info page"}, {"id=\"velsite\">http"}},
        {"/page/home",
         "http://tournoi.example:8080/x",
         {"INFO-ZONE<br>", "<div id=\"velsite\">http://tournoi.example:8080/x</div>", "home page", "<p>HI!World</p>",
          "<title>Open test</title>"},
         {}},
        // No address set: the machine's own, without a port.
        {"/page/home", "", {"<div id=\"velsite\">" + local}, {}},
        // The address is text, as every value of the settings.
        {"/page/home",
         "http://x/?a=1&b=\"<i>\"",
         {"<div id=\"velsite\">http://x/?a=1&amp;b=&quot;&lt;i&gt;&quot;</div>"},
         {"<i>"}},
        // A page without page function renders from its zone file alone.
        {"/page/ls", "", {"ls page", "<h1>ici:ls<br>ls</h1>"}, {"INFO-ZONE"}},
        {"/page/home/extra/part", "", {"<h1>ici:home<br>home/extra/part</h1>"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        portal.settings({{"velsite", "url", c.velsite}});
        Answer a = portal.get(c.target);
        ASSERT_EQ(a.status, 200) << a.body;
        for (const auto& piece : c.pieces) EXPECT_TRUE(a.has(piece)) << piece << "\n" << a.body;
        for (const auto& piece : c.absent) EXPECT_FALSE(a.has(piece)) << piece << "\n" << a.body;
    }
}

TEST(ZonedPages, PageWithoutZoneFileFailsAndTheServerGoesOn) {
    PortalServer portal;
    ConsoleCapture console;
    EXPECT_EQ(portal.get("/page/nothing").status, 500);
    // The empty page name looks for ".zone.htm".
    EXPECT_EQ(portal.get("/page/").status, 500);
    portal.root.write("html/.zone.htm", "!!zone:corps\nno name page\n");
    Answer a = portal.get("/page/");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.has("no name page")) << a.body;
    // Names that would leave the page folder.
    portal.root.write("secret.zone.htm", "!!zone:corps\nnot a page\n");
    for (const char* target : {"/page/..%2Fsecret", "/page/..%5Csecret", "/page/%2E%2E"}) {
        SCOPED_TRACE(target);
        Answer refused = portal.get(target);
        EXPECT_NE(refused.status, 200);
        EXPECT_FALSE(refused.has("not a page"));
    }
    EXPECT_EQ(portal.get("/page/home").status, 200);
}

TEST(ZonedPages, TextOfTheUrlIsEscaped) {
    PortalServer portal;
    portal.settings({{"velsite", "url", "SECRET-ADDRESS"}});
    struct Case {
        const char* target;
        const char* shown;
    };
    const Case cases[] = {
        {"/page/home/%3Cscript%3Ealert(1)%3C/script%3E",
         "<h1>ici:home<br>home/&lt;script&gt;alert(1)&lt;/script&gt;</h1>"},
        // A marker in the URL stays text: it never pulls in a zone.
        {"/page/home/%5B!velsite%5D", "<br>home/&#91;!velsite]</h1>"},
        {"/pairing/%3Cb%3E1", "ronde=&lt;b&gt;1"},
        {"/pairing/%22onx%3D", "ronde=&quot;onx="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Answer a = portal.get(c.target);
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_TRUE(a.has(c.shown)) << a.body;
        EXPECT_FALSE(a.has("<script>"));
        EXPECT_FALSE(a.has("<b>1"));
    }
}

TEST(PairingPage, RoundTextComesFromThePath) {
    PortalServer portal;
    struct Case {
        const char* target;
        const char* round;
    };
    for (const Case& c :
         {Case{"/pairing/", "1"}, Case{"/pairing/3", "3"}, Case{"/pairing/3/x", "3"}, Case{"/pairing/12/a/b", "12"}}) {
        SCOPED_TRACE(c.target);
        Answer a = portal.get(c.target);
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_TRUE(a.has(std::string("ronde=") + c.round + "\n")) << a.body;
        EXPECT_TRUE(a.has("<p>HI!World</p>"));
    }
    fs::remove(portal.root / "html" / "pairing.zone.htm");
    EXPECT_EQ(portal.get("/pairing/1").status, 500);
}

// ---------------------------------------------------------------------------------------
// Event JSON

// Its trace line comes at the first request for each version of the file, not at every poll.
// The pages' service worker comes from the installation's "rc" folder at the site's root
// (the only place from which it may keep every page), as a script, with or without the
// login.
TEST(ServiceWorker, ServedFromTheRootAsAScript) {
    PortalServer portal;
    portal.root.write("rc/mirvane.sw.js", "self.addEventListener('fetch', function () {});\n");
    portal.login_required(true);
    const Answer a = portal.get("/mirvane.sw.js");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "self.addEventListener('fetch', function () {});\n");
    ASSERT_TRUE(a.headers.count("content-type"));
    EXPECT_NE(a.headers.at("content-type").find("javascript"), std::string::npos) << a.headers.at("content-type");
}

TEST(GetEvent, ServesTheFileOfTheConfigFolderWithOneTraceLinePerVersion) {
    PortalServer portal;
    ConsoleCapture console;
    const fs::path file = portal.root / "start" / "1event.json";
    const std::string trace = "--------------- " + file.string();
    const auto traces = [&] {
        const auto lines = console.lines();
        return std::count(lines.begin(), lines.end(), trace);
    };
    for (int poll = 0; poll < 3; ++poll) {
        Answer a = portal.get("/getevent");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "{\"from\": \"config folder\"}");
    }
    EXPECT_EQ(traces(), 1) << console.text();

    // A new publication replaces the file: one more line, then quiet again.
    std::ofstream(file.parent_path() / "next.json") << "{\"from\": \"next publication\"}";
    fs::rename(file.parent_path() / "next.json", file);
    EXPECT_EQ(portal.get("/getevent").body, "{\"from\": \"next publication\"}");
    EXPECT_EQ(portal.get("/getevent").status, 200);
    EXPECT_EQ(traces(), 2) << console.text();

    fs::remove(file);
    EXPECT_EQ(portal.get("/getevent").status, 404);
}

// The tag follows the bytes: a publication writing the same document keeps it (the phones
// are answered 304), one writing another document changes it.
TEST(GetEvent, TagFollowsTheDocumentsBytesNotItsFile) {
    PortalServer portal;
    ConsoleCapture console;
    const fs::path file = portal.root / "start" / "1event.json";
    const auto publish = [&](const std::string& text) {
        std::ofstream(file.parent_path() / "next.json") << text;
        fs::rename(file.parent_path() / "next.json", file);
    };
    const auto tag_of = [&] {
        Answer a = portal.get("/getevent");
        EXPECT_EQ(a.status, 200);
        return a.headers["etag"];
    };
    const auto status_with = [&](const std::string& tag) {
        return mvtest::http_request(portal.port, "GET", "/getevent", "If-None-Match: " + tag + "\r\n").status;
    };
    publish("{\"round\": 1}");
    const std::string first = tag_of();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(status_with(first), 304);
    publish("{\"round\": 1}");
    EXPECT_EQ(tag_of(), first);
    EXPECT_EQ(status_with(first), 304);
    publish("{\"round\": 2}");
    const std::string second = tag_of();
    EXPECT_NE(second, first);
    EXPECT_EQ(status_with(first), 200);
    EXPECT_EQ(portal.get("/getevent").body, "{\"round\": 2}");
}

// A new version's tag is hashed on a worker, never on the web loop: while that worker is
// held, the document waits for it and other requests are answered at once.
TEST(GetEvent, TheTagIsHashedOffTheLoop) {
    PortalServer portal;
    ConsoleCapture console;
    const fs::path file = portal.root / "start" / "1event.json";
    std::ofstream(file.parent_path() / "next.json") << "{\"round\": 3}";
    fs::rename(file.parent_path() / "next.json", file);
    mvtest::HeldWorker hold(mv::kEventTagWorker);

    auto document = std::async(std::launch::async, [&] { return portal.get("/getevent"); });
    auto page = std::async(std::launch::async, [&] { return portal.get("/page/home"); });
    const bool answered = page.wait_for(mvtest::kAnsweredAtOnce) == std::future_status::ready;
    EXPECT_EQ(document.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the tag was hashed without its worker";
    hold.let_go();
    EXPECT_TRUE(answered) << "a request waited for the document's tag";
    EXPECT_EQ(page.get().status, 200);
    Answer a = document.get();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"round\": 3}");
    EXPECT_FALSE(a.headers["etag"].empty());
    EXPECT_EQ(mvtest::http_request(portal.port, "GET", "/getevent", "If-None-Match: " + a.headers["etag"] + "\r\n").status,
              304);
}

TEST(GetEvent, UnknownConfigFolderFailsThatRequestOnly) {
    PortalServer portal;
    ConsoleCapture console;
    mv::setcfg(mv::SYS_SECTION, "ini_dir", "");
    // Without it the file would be looked for in the working folder.
    Answer a = portal.get("/getevent");
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(console.has("ini_dir")) << console.text();
    EXPECT_EQ(portal.get("/page/home").status, 200);
}

// ---------------------------------------------------------------------------------------
// Folder listing

class FolderListing : public ::testing::Test {
protected:
    void SetUp() override {
        out = portal.root / "event" / "out";
        root_text = out.string();
        fs::create_directories(out / "sub");
        portal.root.write("event/out/sub/a.tar.gz", "x");
        portal.root.write("event/out/README", "x");
        portal.root.write("event/out/.profile", "x");
        portal.root.write("event/out/x&<y>\".txt", "x");
        portal.root.write("event/outside/secret.txt", "x");
        portal.root.write("event/event-passwords.txt", "x");
    }
    static std::string head() { return "<ul class=\"jqueryFileTree\" style=\"display: none;\">"; }

    PortalServer portal;
    fs::path out;
    std::string root_text;
};

TEST_F(FolderListing, ItemsOfTheRoot) {
    Answer a = portal.get("/connectors/jFileTree");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.headers["content-type"].rfind("text/html", 0), 0u);
    EXPECT_EQ(a.body.rfind(head(), 0), 0u) << a.body;
    EXPECT_EQ(a.body.substr(a.body.size() - 5), "</ul>");
    const std::string items[] = {
        "<li class=\"directory collapsed\"><a href=\"#\" rel=\"" + root_text + "/sub/\">sub</a></li>",
        "<li class=\"file ext_\"><a href=\"#\" rel=\"" + root_text + "/README\">README</a></li>",
        "<li class=\"file ext_\"><a href=\"#\" rel=\"" + root_text + "/.profile\">.profile</a></li>",
        "<li class=\"file ext_json\"><a href=\"#\" rel=\"" + root_text + "/1event.json\">1event.json</a></li>",
        "<li class=\"file ext_txt\"><a href=\"#\" rel=\"" + root_text +
            "/x&amp;&lt;y&gt;&quot;.txt\">x&amp;&lt;y&gt;&quot;.txt</a></li>",
    };
    std::size_t total = head().size() + 5;
    for (const auto& item : items) {
        EXPECT_TRUE(a.has(item)) << item << "\n" << a.body;
        total += item.size();
    }
    EXPECT_EQ(a.body.size(), total) << "an item too many: " << a.body;
}

TEST_F(FolderListing, RequestedFolder) {
    // The listing of "sub" as reached through `folder_text`, which the items' paths repeat.
    auto sub_listing = [this](const std::string& folder_text) {
        return head() + "<li class=\"file ext_gz\"><a href=\"#\" rel=\"" + folder_text +
               "a.tar.gz\">a.tar.gz</a></li></ul>";
    };
    const std::string sub = root_text + "/sub/";
    struct Case {
        std::string method, target, body;
        std::string expected;  // whole reply; empty = the root's listing
    };
    const Case cases[] = {
        {"GET", "/connectors/jFileTree?dir=/sub/", "", sub_listing(sub)},
        {"GET", "/connectors/jFileTree?dir=/sub", "", sub_listing(sub)},
        {"GET", "/connectors/jFileTree?dir=" + root_text + "/sub/", "", sub_listing(sub)},
        {"GET", "/connectors/jFileTree?dir=/sub/../sub/", "", sub_listing(root_text + "/sub/../sub/")},
        // Percent escapes left in the value are decoded once more.
        {"GET", "/connectors/jFileTree?dir=%252Fsub%252F", "", sub_listing(sub)},
        {"POST", "/connectors/jFileTree", "dir=%2Fsub%2F", sub_listing(sub)},
        {"POST", "/connectors/jFileTree", "other=1", ""},
        {"GET", "/connectors/jFileTree?dir=", "", ""},
    };
    const std::string whole_root = portal.get("/connectors/jFileTree").body;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        Answer a = portal.request(c.method, c.target, c.body);
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body, c.expected.empty() ? whole_root : c.expected);
    }
}

TEST_F(FolderListing, PlusSignStaysAPlusSign) {
    fs::create_directories(out / "a+b");
    portal.root.write("event/out/a+b/c d.pgn", "x");
    Answer a = portal.get("/connectors/jFileTree?dir=%2Fa%2Bb%2F");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(a.has("rel=\"" + root_text + "/a+b/c d.pgn\">c d.pgn</a>")) << a.body;
}

TEST_F(FolderListing, PathsLeavingTheRootAreRefused) {
    fs::create_symlink(portal.root / "event", out / "escape");
    fs::create_symlink(portal.root / "event" / "outside", out / "sideways");
    const std::string cases[] = {
        "/..",
        "/../",
        "/sub/../../",
        "%2F..%2F",         // decoded by the server
        "%252E%252E%252F",  // decoded by the listing
        "/%2E%2E/outside",
        root_text + "side",  // sibling whose name begins with the root's
        "side/",
        "/escape/",  // symlink to the event folder
        "/sideways",
        "/README",  // not a folder
        "/missing/",
        "/sub/%00/../..",
    };
    for (const auto& dir : cases) {
        SCOPED_TRACE(dir);
        Answer a = portal.get("/connectors/jFileTree?dir=" + dir);
        EXPECT_NE(a.status, 200) << a.body;
        EXPECT_FALSE(a.has("secret.txt"));
        EXPECT_FALSE(a.has("event-passwords"));
    }
    EXPECT_EQ(portal.get("/connectors/jFileTree?dir=/sub/").status, 200);
}

TEST_F(FolderListing, RootSettingNeverHoldsPasswordFolders) {
    fs::create_directories(portal.root / "listing");
    portal.root.write("listing/shared.pdf", "x");
    fs::create_directories(portal.root / "appdata" / "orvanta");
    struct Case {
        std::string setting;
        bool allowed;
        bool exists = true;
    };
    const Case cases[] = {
        {"../listing", true},  // relative to the folder of config.ini
        {(portal.root / "listing").string(), true},
        {(portal.root / "event").string(), false},
        {(portal.root / "start").string(), false},                // config.ini
        {".", false},                                             // the same, relatively
        {portal.root.path().string(), false},                     // holds all of them
        {(portal.root / "appdata" / "orvanta").string(), false},  // data folder
        {(portal.root / "nowhere").string(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        // Each case the first of its kind: a settings gap is told once a minute.
        mv::forget_refusal_lines();
        ConsoleCapture console;
        portal.settings({{"general", "filetree_root", c.setting}});
        Answer a = portal.get("/connectors/jFileTree");
        if (c.allowed) {
            EXPECT_EQ(a.status, 200) << a.body;
            EXPECT_TRUE(a.has(">shared.pdf</a>")) << a.body;
        } else {
            EXPECT_EQ(a.status, 500) << a.body;
            EXPECT_TRUE(console.has(c.exists ? "listing root refused" : "listing root missing")) << console.text();
        }
    }
}

TEST_F(FolderListing, ConsoleLinesFollowTheValue) {
    ConsoleCapture console;
    ASSERT_EQ(portal.get("/connectors/jFileTree?dir=%252Fsub").status, 200);
    EXPECT_TRUE(console.has("dirlist0: %2Fsub\n")) << console.text();
    EXPECT_TRUE(console.has("dirlist1: /sub\n"));
    EXPECT_TRUE(console.has("dirlist: " + root_text + "/sub\n"));
}

// ---------------------------------------------------------------------------------------
// Stop

TEST(Stop, ClosesTheCachedConnectionsAndTheServerGoesOn) {
    PortalServer portal;
    portal.settings({{"general", "odbc", "SQLite3"}});
    auto t = mv::pairingfixture::tournament("Open A", 3);
    t.add("DUPONT", "Jean", 1850);
    const std::string file = (portal.root / "event" / "open_a.zedu").string();
    t.write(file);
    auto first = mv::cnx_dbaccess(file);
    ASSERT_FALSE(mv::cache_keys(mv::DB_CACHE_SECTION).empty());

    // Login on and no login: the connections stay.
    portal.login_required(true);
    EXPECT_EQ(portal.get("/stop").location(), "/login");
    EXPECT_FALSE(mv::cache_keys(mv::DB_CACHE_SECTION).empty());

    portal.login_required(false);
    ConsoleCapture console;
    Answer a = portal.get("/stop");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-type"].rfind("text/plain", 0), 0u);
    EXPECT_EQ(a.body, "stop: connexions fermees\n");
    EXPECT_TRUE(mv::cache_keys(mv::DB_CACHE_SECTION).empty());
    const std::string lines = console.text();
    for (const char* line : {"stopping.....", "zleaning.....", "closing....", "end zleaning", "app.stop....."})
        EXPECT_NE(lines.find(line), std::string::npos) << line << "\n" << lines;

    // The server still answers and the next use opens a fresh connection.
    EXPECT_EQ(portal.get("/page/home").status, 200);
    auto second = mv::cnx_dbaccess(file);
    EXPECT_NE(second, first);
    EXPECT_FALSE(mv::exec_mdb(file, "SELECT Ref FROM joueur").empty());
}

// A closing joins the files' workers: while one waits for a worker busy with its job, the
// server answers other requests at once, and "/stop" once the closing has ended.
TEST(Stop, ClosesTheConnectionsOffTheLoop) {
    PortalServer portal;
    portal.settings({{"general", "odbc", "SQLite3"}});
    auto t = mv::pairingfixture::tournament("Open A", 3);
    t.add("DUPONT", "Jean", 1850);
    const std::string file = (portal.root / "event" / "open_a.zedu").string();
    t.write(file);
    ASSERT_TRUE(mv::cnx_dbaccess(file));
    mvtest::HeldWorker hold(file);

    ConsoleCapture console;
    auto stop = std::async(std::launch::async, [&] { return portal.get("/stop"); });
    const auto begun = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!console.has_line("closing....") && std::chrono::steady_clock::now() < begun)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(console.has_line("closing....")) << console.text();
    auto page = std::async(std::launch::async, [&] { return portal.get("/page/home"); });
    const bool answered = page.wait_for(mvtest::kAnsweredAtOnce) == std::future_status::ready;
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the worker is held";
    hold.let_go();
    EXPECT_TRUE(answered) << "a request waited for the closing";
    EXPECT_EQ(page.get().status, 200);
    const Answer closed = stop.get();
    EXPECT_EQ(closed.status, 200);
    EXPECT_EQ(closed.body, "stop: connexions fermees\n");
    EXPECT_TRUE(mv::cache_keys(mv::DB_CACHE_SECTION).empty());
    const std::string lines = console.text();
    EXPECT_LT(lines.find("closing...."), lines.find("end zleaning")) << lines;
    EXPECT_LT(lines.find("end zleaning"), lines.find("app.stop.....")) << lines;
}

}  // namespace
