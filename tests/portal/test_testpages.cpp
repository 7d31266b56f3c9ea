// The diagnostic pages over a loopback socket, through their own routes and through the
// page kit's "/mod/test..." dispatch, and the secrets the request dump keeps out.
#include <gtest/gtest.h>

#include "portal/portal_server.h"
#include "portal/testpages.h"

namespace {

using portaltest::Answer;
using portaltest::ConsoleCapture;
using portaltest::PortalServer;

// One request and the answer expected of it. The status is compared for each row; a null body or
// location skips that check, so a 404 row tests the status alone.
struct PageCase {
    const char* target;
    // Applied just before the row's request, so a row does not depend on the one above it.
    bool login_on;
    int status;
    const char* body;      // whole body for 200 (nullptr: not checked)
    const char* location;  // for 302
};

// Nobody logs in during this test: rows with the login on show what a visitor without a session
// gets, a redirect from the "/test" page and an ordinary answer from "/hi".
TEST(DiagnosticPages, Answers) {
    // The two ways in echo different text: "/hi/abc/def" adds "abc/def", the path after its own
    // route, while "/mod/test.hi/x" adds "test.hi/x", everything after "/mod/".
    const PageCase cases[] = {
        {"/hi", false, 200, "0000-0000 --- ---", nullptr},
        {"/hi/", false, 200, "0000-0000 --- ---", nullptr},
        {"/hi/abc/def", false, 200, "0000-0000 --- ---abc/def", nullptr},
        {"/mod/test.hi/x", false, 200, "0000-0000 --- ---test.hi/x", nullptr},
        {"/mod/test.hi1/anything", false, 200, "0000-0000 --- ---X", nullptr},
        {"/mod/test/rest", false, 200, "Bonjour sans<br>", nullptr},
        {"/mod/test", false, 200, "Bonjour sans<br>", nullptr},
        {"/mod/test.g1/", false, 200, "<table>\n<tr><td>Ref</td><td>Nom Prenom</td>\n</tr></table>\n", nullptr},
        {"/mod/test.nothing/", false, 404, nullptr, nullptr},
        {"/cscan", false, 302, nullptr, "/cscan/jsQrDemo.htm"},
        {"/mod/test.cscan/", false, 302, nullptr, "/cscan/jsQrDemo.htm"},
        // Where the redirect leads nothing is served.
        {"/cscan/jsQrDemo.htm", false, 404, nullptr, nullptr},
        // "<arg:path>" is no parameter: only that very text matches.
        {"/req/abc", false, 404, nullptr, nullptr},
        {"/req/%3Carg:path%3E", false, 200, nullptr, nullptr},
        {"/test", false, 200, "Hello, world.\nXBonjour aurevoir tout le monde", nullptr},
        {"/mod/test.test/x", false, 200, "Hello, world.\nXBonjour aurevoir tout le monde", nullptr},
        {"/test", true, 302, nullptr, "/login"},
        {"/mod/test.test/x", true, 302, nullptr, "/login"},
        // The other pages need no login.
        {"/hi/x", true, 200, "0000-0000 --- ---x", nullptr},
        {"/mod/test.hi1/", true, 200, "0000-0000 --- ---X", nullptr},
    };
    PortalServer portal;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.login_on ? " login" : ""));
        // The server is shared by all rows, so the setting is written both ways; otherwise a row
        // with the login on would leave it on for the next.
        portal.login_required(c.login_on);
        Answer a = portal.get(c.target);
        EXPECT_EQ(a.status, c.status) << a.body;
        // A std::string must not be compared with a null char pointer, hence the guard here and on
        // the location.
        if (c.body) {
            EXPECT_EQ(a.body, c.body);
        }
        if (c.location) {
            EXPECT_EQ(a.location(), c.location);
        }
    }
}

// The pages that echo what a request sent are plain text a browser never takes for another
// type: a path or query made of markup stays text.
TEST(DiagnosticPages, EchoPagesAreNeverSniffed) {
    PortalServer portal;
    // The %3C and %3E escapes stand for "<" and ">", so these targets carry markup such as a
    // script element once decoded.
    for (const char* target : {"/hi/%3Cscript%3Ealert(1)%3C/script%3E", "/hi", "/req?q=%3Chtml%3E", "/req/%3Carg:path%3E",
                               "/mod/test.hi/%3Cb%3E", "/mod/test.hi1/", "/mod/test.req/x"}) {
        SCOPED_TRACE(target);
        const Answer a = portal.get(target);
        EXPECT_EQ(a.status, 200);
        const auto sniff = a.headers.find("x-content-type-options");
        // The end test comes first, so a missing header fails the check instead of being
        // dereferenced.
        EXPECT_TRUE(sniff != a.headers.end() && sniff->second == "nosniff");
        EXPECT_EQ(a.headers.find("content-type")->second, "text/plain; charset=utf-8");
    }
}

TEST(DiagnosticPages, TestPageAfterLoginWritesItsConsoleLine) {
    PortalServer portal;
    portal.login_required(true);
    portal.settings({{"users", "bob", "pw-bob"}});
    // Without a session "/test" would only redirect to "/login", so the test stops here if the
    // login gives another status.
    ASSERT_EQ(portal.post("/login", "username=bob&password=pw-bob").status, 302);
    // Capturing starts after the login, so the line found below comes from the "/test" request.
    ConsoleCapture console;
    Answer a = portal.get("/test");
    EXPECT_EQ(a.body, "Hello, world.\nXBonjour aurevoir tout le monde");
    EXPECT_FALSE(a.has(portal.jar["zjeton"]));
    EXPECT_TRUE(console.has("dans test\n"));
}

// Secrets reach the dump from several sides: values in the jar after the login, the signing key,
// the user's password and the query string. None may appear in the page or on the console.
TEST(DiagnosticPages, RequestDumpShowsNoSecret) {
    PortalServer portal;
    portal.settings({{"users", "bob", "pw-bob"}});
    ASSERT_EQ(portal.post("/login", "username=bob&password=pw-bob").status, 302);
    const std::string token = portal.jar["zjeton"];
    const std::string browser = portal.jar["zuuid"];
    // An empty string is found at position 0 of any text, so the search below would fail without
    // showing a leak; both values must be there first.
    ASSERT_FALSE(token.empty());
    ASSERT_FALSE(browser.empty());

    ConsoleCapture console;
    // "round" is the harmless parameter that has to survive; the other three have names that mark
    // their values as secret.
    Answer a = portal.get("/req?round=3&password=hunter2&zjeton=copied-token&api_key=k-77");
    ASSERT_EQ(a.status, 200);
    // Page and console are joined so that one search per secret covers both outputs.
    const std::string shown = a.body + console.text();
    for (const std::string& secret : {token, browser, std::string(portaltest::SIGNING_KEY), std::string("pw-bob"),
                                      std::string("hunter2"), std::string("copied-token"), std::string("k-77")}) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << "\n" << shown;
    }
    // What it is for is still there.
    for (const char* piece :
         {"\n----- ctx.z1:zctx-portal", "\n----- sess.user:?", "\n----- url arg:None", "'round'", "'3'",
          "\n----- query_string :round=3&password=<hidden>", "\n--------------------- \n", "'cookies'"}) {
        // Searched in the page alone, so console output cannot stand in for a missing piece. In
        // the query string the key stays and only its value is replaced: "password=hunter2"
        // becomes "password=<hidden>".
        EXPECT_NE(a.body.find(piece), std::string::npos) << piece << "\n" << a.body;
    }
    for (const char* piece :
         {"A-----------\n {", "A-----------\n /req?post_id=5\n", "A-----------sess\n", "'username': 'bob'"}) {
        EXPECT_TRUE(console.has(piece)) << piece << "\n" << console.text();
    }
}

// Calls the two filters directly, without a server.
TEST(SecretNames, QueryKeysAndSessionValues) {
    struct Case {
        const char* name;
        bool secret;
    };
    // Secret words also count when capitalised ("Passwd") or inside a longer name ("my_secret",
    // "jeton_zauth").
    const Case cases[] = {
        {"password", true},    {"Passwd", true},    {"mdp", true},     {"my_secret", true}, {"zjeton", true},
        {"jeton_zauth", true}, {"token", true},     {"api_key", true}, {"zuuid", true},     {"sid", true},
        {"round", false},      {"username", false}, {"count", false},  {"dir", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mv::testpages::is_secret_name(c.name), c.secret) << c.name;

    // "note" holds ordinary text yet is expected hidden, so free text in a session is not shown
    // merely because it looks harmless; "count" and "!modified" keep their number and boolean.
    const mv::Value record = {{"sid", "vrq-1"}, {"!modified", true},     {"jeton_zauth", "t.o.k"}, {"username", "bob"},
                              {"count", 3},     {"user_roles", "admin"}, {"note", "free text"}};
    const mv::Value expected = {{"sid", "<hidden>"}, {"!modified", true}, {"jeton_zauth", "<hidden>"},
                                {"username", "bob"}, {"count", 3},        {"user_roles", "admin"},
                                {"note", "<hidden>"}};
    // Comparing whole records also proves that hidden entries keep their keys and that none is
    // added or dropped.
    EXPECT_EQ(mv::testpages::shown_session(record), expected);
    // No session stays null instead of becoming an empty record.
    EXPECT_TRUE(mv::testpages::shown_session(nullptr).is_null());
}

}  // namespace
