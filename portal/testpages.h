#pragma once
// Diagnostic pages: fixed answers with which an operator checks that the portal is up,
// that the login guard works, that route parameters reach a handler and that "/mod/test..."
// reaches this module. No page reads or changes event or tournament data, and none shows
// a password, a signing key, a login token or a browser identifier.
//
// Also a handler module (key "test"): it exports the page kit's
//     extern "C" const mv::HandlerTable* mirvane_handler_table();
// with hreq_module, hreq_test (behind the login guard), hreq_cscan, hreq_hi, hreq_hi1,
// hreq_req and hreq_g1.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/value.h"
#include "web/httpcore.h"
#include "web/pagekit.h"

namespace mv::testpages {

// The greeting of the module's pages.
inline constexpr const char* GREETING = "Bonjour";

// Registers, each for GET: "/test" (behind the login guard), "/cscan", "/hi", "/hi/<rest>",
// "/req" and the literal path "/req/<arg:path>". `app` is not used.
void add_routes(http::AppBase& app);

using MaybeArg = std::optional<std::string>;
// HTML: the greeting and " sans<br>", appended to the request buffer's current zone.
boost::asio::awaitable<http::Reply> hreq_module(http::Request& request, MaybeArg arg = {});
// Text "Hello, world.\nX<greeting> aurevoir tout le monde" (unguarded: add_routes wraps it).
boost::asio::awaitable<http::Reply> hreq_test(http::Request& request, MaybeArg arg = {});
// Redirect to "/cscan/jsQrDemo.htm".
boost::asio::awaitable<http::Reply> hreq_cscan(http::Request& request, MaybeArg arg = {});
// Text: the request identifier, " --- ---" and the matched route's trailing path.
boost::asio::awaitable<http::Reply> hreq_hi(http::Request& request, MaybeArg page_path = {});
// Text: the request identifier and " --- ---X".
boost::asio::awaitable<http::Reply> hreq_hi1(http::Request& request, MaybeArg page_path = {});
// Text: a dump of the request (see request_dump).
boost::asio::awaitable<http::Reply> hreq_req(http::Request& request, MaybeArg arg = {});
// HTML: an empty two-column table.
boost::asio::awaitable<http::Reply> hreq_g1(http::Request& request, MaybeArg arg = {});

// The module's functions as the page kit dispatches them.
const HandlerTable& handler_table();

// Whether a name (query parameter, session key) names something secret: a password, a
// key, a token or an identifier. Compared without regard to letter case.
bool is_secret_name(std::string_view name);
// The session record as the dump shows it: only "username", "user", "count",
// "user_roles" and "!modified" keep their values; every other value is "<hidden>".
Value shown_session(const Value& record);

}  // namespace mv::testpages
