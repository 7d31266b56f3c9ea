/*
 * Checks the web layer from routing to replies: a test registers handlers with add_route or
 * add_route_path and sends requests through WebApp::get, or calls the helpers directly on a
 * Request or Reply built by hand. Handlers report back through captured locals, which therefore
 * have to outlive the request. A WebApp comes first wherever a reply is made or the application is
 * asked for, since response_text and get_app throw std::logic_error while no bridge is attached.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include "web/web_fixture.h"

namespace {

using mv::Value;
using mvtest::Reply;
using mvtest::Request;

// The answer is fixed, so a status other than 200 comes from the routing and not from the handler.
boost::asio::awaitable<Reply> ok(Request&) { co_return mv::response_text("ok"); }

TEST(WebFacade, RouteMethodsDefaultToGetAlone) {
    mvtest::WebApp web;
    mv::add_route(ok, "/login");
    // The list of methods lets POST in; "/login", registered without one, refuses it with 405
    // rather than 404, as the path itself is known.
    mv::add_route(ok, "/both", std::vector<std::string>{"GET", "POST"}, "a name");
    struct Case {
        std::string method, path;
        int status;
    };
    for (const Case& c : {Case{"GET", "/login", 200}, Case{"POST", "/login", 405}, Case{"GET", "/both", 200},
                          Case{"POST", "/both", 200}}) {
        EXPECT_EQ(web.get(c.path, {}, {}, c.method).status, c.status) << c.method << c.path;
    }
}

TEST(WebFacade, RouteValuesAnswerDefaults) {
    mvtest::WebApp web;
    std::string seen;
    mv::add_route_path(
        [&](Request& r) -> boost::asio::awaitable<Reply> {
            seen = "[" + mv::get_parm_path(r) + "]";
            co_return mv::response_text("");
        },
        "/page");
    // This route has no path part, so even a lookup by name gives an empty string.
    mv::add_route(
        [&](Request& r) -> boost::asio::awaitable<Reply> {
            seen = "[" + mv::get_parm_path(r, "page_path") + "]";
            co_return mv::response_text("");
        },
        "/plain");
    struct Case {
        std::string path;
        int status;
        std::string seen;
    };
    // The brackets tell an empty path, "[]", from a handler that never ran, "-". "/page" without
    // its final slash does not match the path route, while "/page/a/b.htm" keeps its inner slash.
    for (const Case& c :
         {Case{"/page/", 200, "[]"}, Case{"/page/home", 200, "[home]"}, Case{"/page/a/b.htm", 200, "[a/b.htm]"},
          Case{"/page", 404, "-"}, Case{"/plain", 200, "[]"}}) {
        seen = "-";
        EXPECT_EQ(web.get(c.path).status, c.status) << c.path;
        EXPECT_EQ(seen, c.seen) << c.path;
    }
}

TEST(WebFacade, QueryArgumentsTakeTheCallersDefault) {
    mvtest::WebApp web;
    Request r;
    // A field that is present but empty stays "" and does not count as missing. For "rnd" the
    // argument 1 yields "3", the first of the two values, so it is not a position counted from
    // zero.
    r.query = {{"Prenom", "Ann"}, {"Ref1", ""}, {"rnd", "3"}, {"rnd", "4"}};
    EXPECT_EQ(mv::get_args(r, "Prenom", 0, "-"), "Ann");
    EXPECT_EQ(mv::get_args(r, "Ref1"), "");
    EXPECT_EQ(mv::get_args(r, "rnd", 1), "3");
    EXPECT_EQ(mv::get_args(Request{}, "Prenom", 0, "-"), "-");
    EXPECT_EQ(mv::get_args(r, "Nom"), std::nullopt);
}

TEST(WebFacade, RaiseExceptionEndsTheRequestWithNotFound) {
    mvtest::WebApp web;
    bool after = false;
    mv::add_route(
        [&](Request&) -> boost::asio::awaitable<Reply> {
            // This has to leave the coroutine by throwing: were it to return, `after` would turn
            // true and the reply would be a 200.
            mv::raise_exception("No such page");
            after = true;
            co_return mv::response_text("reached");
        },
        "/gone");
    // Must exist before the request is sent, or the error line would be printed uncaptured.
    mvtest::ConsoleCapture console;
    Reply reply = web.get("/gone");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.reason, "No such page");
    EXPECT_FALSE(after);
    EXPECT_TRUE(console.has("!!!!ERROR: No such page\n"));
    EXPECT_FALSE(mvtest::reply_cookie(reply, "zuuid")) << "an error reply carries no session";
}

TEST(WebFacade, FormFieldsReadTwiceFromOneBody) {
    mvtest::WebApp web;
    Request r;
    r.method = "POST";
    r.headers = {{"content-type", "application/x-www-form-urlencoded"}};
    r.body = "username=ann&password=";
    // The three reads share one Request, so the first must not use up the form. An empty field
    // gives "", an absent one nullopt.
    EXPECT_EQ(mvtest::run_sync(mv::get_post(r, "username")), "ann");
    EXPECT_EQ(mvtest::run_sync(mv::get_post(r, "password")), "");
    EXPECT_EQ(mvtest::run_sync(mv::get_post(r, "other")), std::nullopt);
    Request no_form;
    EXPECT_EQ(mvtest::run_sync(mv::get_post(no_form, "username")), std::nullopt);
}

TEST(WebFacade, RepliesAndCookies) {
    mvtest::WebApp web;
    EXPECT_EQ(mv::response_json("text").body, "\"text\"");
    // Keys keep the order they were given in, and a float keeps its fraction: 2.0 is not shortened
    // to 2.
    EXPECT_EQ(mv::response_json(Value{{"b", 1}, {"a", 2.0}}).body, R"({"b": 1, "a": 2.0})");
    Reply redirect = mv::response_redirect("/login");
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.headers, (mv::http::Pairs{{"Location", "/login"}}));
    EXPECT_TRUE(redirect.body.empty());
    EXPECT_EQ(mv::get_id(Request{}), "0000-0000");

    Reply reply = mv::response_html("<p>");
    mv::set_cookie(reply, "zjeton", "t", "Strict");
    // Deleting means sending the cookie again with an empty value and a max age of 0, which makes
    // the browser drop it.
    mv::del_cookie(reply, "old");
    auto set = mvtest::reply_cookie(reply, "zjeton");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->same_site, "Strict");
    EXPECT_EQ(set->max_age, 518400);
    auto gone = mvtest::reply_cookie(reply, "old");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->max_age, 0);
    EXPECT_EQ(gone->value, "");

    // Read from the request's Cookie headers: the first of a name wins, quotes go.
    struct Case {
        mv::http::Pairs headers;
        std::optional<std::string> zjeton;
    };
    // Names must match whole, so "xzjeton" and "zjetonx" are passed over, as is a pair without "="
    // or a header merely starting with "cookie". "zjeton=" is present with an empty value, not
    // absent.
    const Case cases[] = {
        {{{"cookie", "zjeton=abc"}}, "abc"},
        {{{"cookie", " a=1 ; zjeton = \"abc\" ;zjeton=second"}}, "abc"},
        {{{"cookie", "a=1"}, {"cookie", "zjeton=abc"}, {"cookie", "zjeton=later"}}, "abc"},
        {{{"cookie", "zjeton"}, {"cookie-x", "zjeton=abc"}}, std::nullopt},
        {{{"cookie", "xzjeton=abc; zjetonx=def"}}, std::nullopt},
        {{{"cookie", "zjeton="}}, ""},
    };
    for (const auto& c : cases) {
        Request r;
        r.headers = c.headers;
        EXPECT_EQ(mv::get_cookie(r, "zjeton"), c.zjeton) << r.headers.front().second;
        EXPECT_EQ(mv::get_cookie(r, "zuuid"), std::nullopt);
    }
}

TEST(WebFacade, ApplicationIsTheSameFromEveryThread) {
    mvtest::WebApp web;
    auto here = mv::get_app();
    // std::launch::async forces a second thread, so an application kept per thread would show up
    // as a different pointer.
    auto there = std::async(std::launch::async, [] { return mv::get_app(); }).get();
    EXPECT_EQ(here, there);
    EXPECT_EQ(here.get(), web.app.get());
}

TEST(WebFacade, OperationsBeforeTheServerIsAttachedFail) {
    // Relies on each WebApp of an earlier test in the same process having detached its bridge when
    // it was destroyed.
    ASSERT_FALSE(mv::CTX().bridge);
    EXPECT_THROW(mv::response_text("x"), std::logic_error);
    EXPECT_THROW(mv::get_app(), std::logic_error);
}

TEST(WebFacade, HtmlEscape) {
    struct Case {
        std::string in, out;
    };
    // The "[" of "[!" is escaped too, so escaped text no longer holds the opening that
    // field_replace looks for; a closing bracket stays as it is.
    for (const Case& c : {Case{"plain é", "plain é"}, Case{"<a href=\"x\">", "&lt;a href=&quot;x&quot;&gt;"},
                          Case{"a&b's", "a&amp;b&#x27;s"}, Case{"[!zone]", "&#91;!zone]"}})
        EXPECT_EQ(mv::html_escape(c.in), c.out);
}

}  // namespace
