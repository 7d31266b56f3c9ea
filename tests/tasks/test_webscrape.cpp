#include "tasks/webscrape.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/tempdir.h"
#include "tasks/fakesites.h"

using namespace mv;
using mvtest::ConsoleCapture;
using mvtest::FakeReply;
using mvtest::FakeRequest;
using mvtest::FakeServer;

// ---- request forms ----

TEST(ReadUrl, NoDataOrEmptyDataIsAGet) {
    FakeServer site([](const FakeRequest&) { return FakeReply::html("<p>ok</p>"); });
    HttpSession session;
    EXPECT_EQ(read_url(session, site.base() + "/a"), "<p>ok</p>");
    EXPECT_EQ(read_url(session, site.base() + "/b", FormData{}), "<p>ok</p>");
    EXPECT_EQ(read_url(session, site.base() + "/c", FormData{}, FormFiles{}), "<p>ok</p>");
    auto reqs = site.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "GET") << r.path;
        EXPECT_TRUE(r.body.empty()) << r.path;
    }
}

TEST(ReadUrl, FormPostKeepsOrderEncodesAndLeavesOutAbsentValues) {
    FakeServer site([](const FakeRequest&) { return FakeReply::html("done"); });
    HttpSession session;
    FormData data{{"z", "1"}, {"empty", ""}, {"gone", std::nullopt}, {"a b", "é &=+/"}};
    EXPECT_EQ(read_url(session, site.base() + "/form", data), "done");
    auto reqs = site.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_TRUE(reqs[0].header("content-type").starts_with("application/x-www-form-urlencoded"));
    EXPECT_EQ(reqs[0].body, "z=1&empty=&a+b=%C3%A9+%26%3D%2B%2F");
    EXPECT_EQ(reqs[0].field_names(), (std::vector<std::string>{"z", "empty", "a b"}));
    EXPECT_EQ(reqs[0].field("a b"), "é &=+/");
}

TEST(ReadUrl, MultipartSendsTextPartsThenFilesUnchanged) {
    mvtest::TempDir dir;
    const std::string bytes("ZEDU\0\x01\xff\r\n--end", 13);
    auto file = dir.write("sub/t1.zedu", bytes);
    auto other = dir.write("t2.txt", "second");
    FakeServer site([](const FakeRequest&) { return FakeReply::html("up"); });
    HttpSession session;

    struct Case {
        const char* name;
        std::optional<FormData> data;
        FormFiles files;
        std::vector<std::string> fields;
        std::vector<std::string> file_names;
    };
    std::vector<Case> cases = {
        {"file only", std::nullopt, {{"up", file.string()}}, {}, {"t1.zedu"}},
        {"fields and files",
         FormData{{"act", "Upload"}, {"none", std::nullopt}, {"blank", ""}},
         {{"up", file.string()}, {"up2", other.string()}},
         {"act", "blank"},
         {"t1.zedu", "t2.txt"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_url(session, site.base() + "/m", c.data, c.files), "up") << c.name;
        FakeRequest r = site.requests().back();
        EXPECT_EQ(r.method, "POST") << c.name;
        EXPECT_TRUE(r.is_multipart()) << c.name;
        EXPECT_EQ(r.field_names(), c.fields) << c.name;
        ASSERT_EQ(r.files.size(), c.file_names.size()) << c.name;
        for (std::size_t i = 0; i < r.files.size(); ++i) {
            EXPECT_EQ(r.files[i].filename, c.file_names[i]) << c.name;
            EXPECT_EQ(r.files[i].field, c.files[i].first) << c.name;
        }
        EXPECT_EQ(r.files[0].content, bytes) << c.name;
        // Text parts come before the file parts in the body.
        if (!c.fields.empty()) {
            EXPECT_LT(r.body.find("name=\"act\""), r.body.find("filename=")) << c.name;
        }
    }
}

// ---- answers ----

// The body of an error page comes back like any other; the answer form also tells the status.
TEST(ReadUrl, ErrorStatusBodiesAreReturned) {
    for (int status : {200, 404, 500}) {
        FakeServer site([status](const FakeRequest&) {
            return FakeReply::html("<h1 id=\"result\">page " + std::to_string(status) + "</h1>", status);
        });
        HttpSession session;
        EXPECT_EQ(read_url(session, site.base() + "/x"), "<h1 id=\"result\">page " + std::to_string(status) + "</h1>");
        const auto answer = read_url_answer(session, site.base() + "/x");
        ASSERT_TRUE(answer) << status;
        EXPECT_EQ(answer->status, status);
        EXPECT_EQ(answer->refused(), status != 200);
        EXPECT_EQ(answer->body, "<h1 id=\"result\">page " + std::to_string(status) + "</h1>");
    }
}

TEST(ReadUrl, CookiesAreKeptAndPostRedirectEndsInAGet) {
    FakeServer site([](const FakeRequest& r) {
        if (r.path == "/start") {
            FakeReply reply = FakeReply::html("start");
            reply.headers.emplace_back("Set-Cookie", "sid=abc; path=/");
            return reply;
        }
        if (r.path == "/login") {
            FakeReply reply = FakeReply::redirect("/home");
            reply.headers.emplace_back("Set-Cookie", "auth=yes; path=/");
            return reply;
        }
        return FakeReply::html("home " + r.cookie("sid").value_or("-") + " " + r.cookie("auth").value_or("-"));
    });
    HttpSession session;
    read_url(session, site.base() + "/start");
    EXPECT_EQ(read_url(session, site.base() + "/login", FormData{{"u", "1"}}), "home abc yes");
    auto reqs = site.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].cookie("sid"), "abc");
    EXPECT_EQ(reqs[2].method, "GET");
    EXPECT_EQ(reqs[2].path, "/home");

    // A new session starts without cookies.
    HttpSession fresh;
    EXPECT_EQ(read_url(fresh, site.base() + "/home"), "home - -");
}

// ---- failures: one "erreur sur <url> <failure>" line, nothing returned ----

TEST(ReadUrl, FailuresWriteOneLineWithTheAddressAndReturnNothing) {
    mvtest::TempDir dir;
    auto good = dir.write("ok.txt", "x");
    FakeServer site([](const FakeRequest& r) {
        if (r.path == "/latin1") return FakeReply::html("caf\xe9 cr\xe8me");
        if (r.path == "/drop") return FakeReply::drop();
        return FakeReply::html("fine");
    });
    const std::string port = std::to_string(site.port());
    struct Case {
        const char* name;
        std::string url;
        std::optional<FormFiles> files;
        std::string shown;  // the address as the line gives it: the url unless told
    };
    std::vector<Case> cases = {
        {"body not UTF-8", site.base() + "/latin1", std::nullopt, ""},
        {"connection closed", site.base() + "/drop", std::nullopt, ""},
        {"password in the address", "http://bob:s3cret@127.0.0.1:" + port + "/drop", std::nullopt,
         "http://bob:***@127.0.0.1:" + port + "/drop"},
        {"nothing listening", mvtest::refused_base() + "/", std::nullopt, ""},
        {"missing file", site.base() + "/up", FormFiles{{"a", good.string()}, {"b", (dir / "missing.zedu").string()}},
         ""},
        {"plain http off this machine", "http://0.0.0.0:" + port + "/", std::nullopt, ""},
        {"not an address", "no address at all", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        ConsoleCapture console;
        HttpSession session;
        EXPECT_EQ(read_url(session, c.url, std::nullopt, c.files), std::nullopt) << c.name;
        auto lines = console.lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        const std::string start = "erreur sur " + (c.shown.empty() ? c.url : c.shown) + " ";
        EXPECT_TRUE(lines[0].starts_with(start)) << c.name << ": " << lines[0];
        EXPECT_GT(lines[0].size(), start.size()) << c.name;
        EXPECT_EQ(lines[0].find("s3cret"), std::string::npos) << c.name;
    }
    // Neither the missing file's upload nor the refused address reached the site.
    for (const auto& r : site.requests()) EXPECT_TRUE(r.path == "/latin1" || r.path == "/drop") << r.path;
}

TEST(ReadUrl, RedirectOffThisMachineOverPlainHttpIsRefused) {
    int port = 0;
    FakeServer site([&port](const FakeRequest& r) {
        if (r.path == "/go") return FakeReply::redirect("http://0.0.0.0:" + std::to_string(port) + "/leak");
        return FakeReply::html("leaked");
    });
    port = site.port();
    ConsoleCapture console;
    HttpSession session;
    EXPECT_EQ(read_url(session, site.base() + "/go", FormData{{"pwd", "secret"}}), std::nullopt);
    EXPECT_TRUE(console.has_line_starting("erreur sur " + site.base() + "/go redirection refusée")) << console.text();
    for (const auto& r : site.requests()) EXPECT_NE(r.path, "/leak");
}

TEST(ReadUrl, SilentPeerEndsWithTheTimeout) {
    mvtest::set_site_setting("timeout", "1");
    FakeServer site([](const FakeRequest&) { return FakeReply::hang(); });
    ConsoleCapture console;
    HttpSession session;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_url(session, site.base() + "/slow"), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_TRUE(console.has_line_starting("erreur sur " + site.base() + "/slow ")) << console.text();
    mvtest::set_site_setting("timeout", "30");
}

TEST(AddressAllowed, HttpsEverywhereHttpOnlyOnLoopback) {
    struct Case {
        const char* url;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{
             {"https://admin.example.org", true},
             {"https://admin.example.org/Default.aspx", true},
             {"http://127.0.0.1:8080/x", true},
             {"http://127.1.2.3/", true},
             {"http://localhost:81/", true},
             {"HTTP://LOCALHOST/", true},
             {"http://[::1]:8080/", true},
             {"http://admin.example.org/", false},
             {"http://127.0.0.1.example.org/", false},
             {"http://10.0.0.1/", false},
             {"http://0.0.0.0/", false},
             {"ftp://127.0.0.1/", false},
             {"file:///etc/passwd", false},
             {"", false},
         })
        EXPECT_EQ(address_allowed(c.url), c.allowed) << c.url;
}

// ---- HTML fields ----

namespace {
const char* const PAGE = R"(<html><head><title>t</title></head><body>
<form>
<input type="hidden" name="__VIEWSTATE" value="first&amp;one" />
<input type="hidden" name="__VIEWSTATE" value="second" />
<input type="hidden" name="novalue" />
<input name='a"b' value="quoted" />
</form>
<div id="label">Dés<b>activer</b> l'affichage
  <span>du  tournoi</span></div>
<p id="result">un</p><p id="other">x</p><p id="result">deux &eacute;t&#233;</p>
<ul><li>1<li>2</ul>
</body></html>)";
}  // namespace

TEST(HtmlFields, IdentTextJoinsDescendantsAsWritten) {
    HtmlPage page(PAGE);
    FieldMap vars;
    get_ident_text(page, vars, "label");
    EXPECT_EQ(vars.at("label"), "Désactiver l'affichage\n  du  tournoi");
}

TEST(HtmlFields, AttrValueReadsTheFirstMatchAndAbsentValue) {
    HtmlPage page(PAGE);
    FieldMap vars;
    get_attr_value(page, vars, "__VIEWSTATE");
    get_attr_value(page, vars, "novalue");
    get_attr_value(page, vars, "a\"b");
    EXPECT_EQ(vars.at("__VIEWSTATE"), "first&one");
    ASSERT_TRUE(vars.contains("novalue"));
    EXPECT_EQ(vars.at("novalue"), std::nullopt);
    EXPECT_EQ(vars.at("a\"b"), "quoted");
}

TEST(HtmlFields, MissingElementsWriteALineAndKeepTheOldValue) {
    HtmlPage page(PAGE);
    FieldMap vars{{"__EVENTVALIDATION", "old"}, {"switch", "old label"}};
    ConsoleCapture console;
    get_attr_value(page, vars, "__EVENTVALIDATION");
    get_ident_text(page, vars, "switch");
    get_ident_text(page, vars, "__VIEWSTATE");  // a name, not an id
    EXPECT_EQ(vars.at("__EVENTVALIDATION"), "old");
    EXPECT_EQ(vars.at("switch"), "old label");
    EXPECT_FALSE(vars.contains("__VIEWSTATE"));
    auto lines = console.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("erreur lecture __EVENTVALIDATION: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("erreur lecture id switch: ")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("erreur lecture id __VIEWSTATE: ")) << lines[2];
}

TEST(HtmlFields, AttrValueByIdShowsAndStoresTheText) {
    HtmlPage page(PAGE);
    FieldMap vars;
    ConsoleCapture console;
    get_attr_value(page, vars, "other", "id");
    EXPECT_EQ(vars.at("other"), "x");
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"getting ..... other", "x"}));
}

TEST(HtmlPage, FindsAllByIdAndTagInDocumentOrder) {
    HtmlPage page(PAGE);
    auto results = page.find_all_id("result");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].text(), "un");
    EXPECT_EQ(results[1].text(), "deux été");
    auto items = page.find_all_tag("LI");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].text(), "2");
    EXPECT_EQ(page.find_attr("NAME", "__VIEWSTATE")->attr("value"), "first&one");
    EXPECT_FALSE(page.find_id("nothing"));
}

TEST(HtmlPage, EmptyAndBrokenPagesParse) {
    HtmlPage empty("");
    EXPECT_TRUE(empty.find_all_id("result").empty());
    HtmlPage broken("<div id=result>open <b>bold <i>deep");
    auto found = broken.find_id("result");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->text(), "open bold deep");
}
