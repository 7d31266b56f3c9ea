/*
 * Answers fixed test pages and a dump of the current request. The handlers are reached in two
 * ways, through the paths that add_routes registers and through the table that handler_table hands
 * to the page kit, and the login guard is applied at each of those two places rather than inside a
 * handler. Whatever the dump shows of the query or the session first passes through shown_query or
 * shown_session, which replace values and keep names. The handlers share no state of their own.
 */
#include "portal/testpages.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "foundation/corelib.h"
#include "foundation/refusallines.h"
#include "foundation/runlog.h"
#include "foundation/textkit.h"
#include "foundation/threadkit.h"
#include "web/pagekit.h"
#include "web/sessions.h"
#include "web/webauth.h"
#include "web/webfacade.h"
#include "web/zbuffer.h"

namespace mv::testpages {

namespace {

using boost::asio::awaitable;
using http::Reply;
using http::Request;

constexpr std::string_view HIDDEN = "<hidden>";

// Query pairs with the values of secret names hidden.
http::Pairs shown_query(const http::Pairs& query) {
    http::Pairs shown;
    // Order and repeated names are kept, so the three query forms in hreq_req still agree with
    // each other.
    for (const auto& [key, value] : query) shown.emplace_back(key, is_secret_name(key) ? std::string(HIDDEN) : value);
    return shown;
}

// Keeps order and duplicates: a=1&b=2&a=3 gives [["a","1"],["b","2"],["a","3"]].
Value pairs_list(const http::Pairs& pairs) {
    Value list = Value::array();
    for (const auto& [k, v] : pairs) list.push_back(Value::array({k, v}));
    return list;
}

// Groups the values by name: a=1&b=2&a=3 gives "a" the list ["1","3"] and "b" the list ["2"].
Value pairs_map(const http::Pairs& pairs) {
    Value map = Value::object();
    for (const auto& [k, v] : pairs)
        if (!map.contains(k)) map[k] = Value::array();
    for (const auto& [k, v] : pairs) map[k].push_back(v);
    return map;
}

std::string query_string(const http::Pairs& pairs) {
    std::string text;
    // Each pair adds at least "=", so the text is empty only before the first pair, even if that
    // pair has an empty name. Nothing is escaped here.
    for (const auto& [k, v] : pairs) text += (text.empty() ? "" : "&") + k + "=" + v;
    return text;
}

// A failed session lookup becomes "?", so the rest of the dump is still produced.
Value session_user(const Request& request) {
    try {
        return get_sess(request, "user");
    } catch (const std::exception&) {
        return "?";
    }
}

// Adapts a handler to the page kit's signature (the rest of the path as its argument).
ModHandler mod_entry(awaitable<Reply> (*f)(Request&, MaybeArg)) {
    // The argument built from a string is set even when the string is empty, so through the table
    // hreq_req shows an empty url arg, not "None".
    return [f](Request& request, std::string rest) { return f(request, std::move(rest)); };
}

}  // namespace

// Matches anywhere in the name, preferring to hide too much: "monkey" counts as secret because it
// contains "key". Only the name is lowered, so a new marker must be written in lower case.
bool is_secret_name(std::string_view name) {
    static constexpr std::array<std::string_view, 9> markers = {"pass",  "pwd", "mdp",  "secret", "token",
                                                                "jeton", "key", "uuid", "sid"};
    const std::string text = ascii_lower(name);
    return std::any_of(markers.begin(), markers.end(),
                       [&](std::string_view m) { return text.find(m) != std::string::npos; });
}

// Works from a list of permitted keys, unlike is_secret_name: a key newly added to sessions stays
// hidden until it is listed here. The match is exact, so "User" is hidden while "user" is shown.
Value shown_session(const Value& record) {
    if (!record.is_object()) return record;
    static constexpr std::array<std::string_view, 5> shown_keys = {"username", "user", "count", "user_roles",
                                                                   "!modified"};
    Value shown = Value::object();
    for (const auto& [key, value] : record.items()) {
        const bool harmless = std::find(shown_keys.begin(), shown_keys.end(), key) != shown_keys.end();
        shown[key] = harmless ? value : Value(HIDDEN);
    }
    return shown;
}

awaitable<Reply> hreq_module(Request& request, MaybeArg) {
    // A missing context and a buffer of another type both end as null, and so in the exception
    // below.
    auto* buf = request.ctx ? dynamic_cast<ZBuffer*>(request.ctx->page_buffer()) : nullptr;
    if (!buf) throw std::logic_error("request has no page buffer");
    buf->outx(GREETING, " sans<br>");
    co_return response_html(buf->get_zone(""));
}

awaitable<Reply> hreq_test(Request& request, MaybeArg) {
    console_request_line(request.remote_address, "test", "dans test");
    ZSimpleBuffer text;
    text._("Hello, world.");
    // The std::string is needed because two C string pointers cannot be added.
    text._(std::string("\nX") + GREETING);
    text._(" aurevoir");
    text._(" tout le monde");
    co_return response_text(text._res());
}

awaitable<Reply> hreq_cscan(Request&, MaybeArg) { co_return response_redirect("/cscan/jsQrDemo.htm"); }

awaitable<Reply> hreq_hi(Request& request, MaybeArg) {
    // The trailing path is read from the request, so the handler's own argument is ignored.
    co_return response_echo(get_id(request) + " --- ---" + get_parm_path(request));
}

awaitable<Reply> hreq_hi1(Request& request, MaybeArg) { co_return response_echo(get_id(request) + " --- ---X"); }

awaitable<Reply> hreq_req(Request& request, MaybeArg arg) {
    // Everything below must use this copy, not request.query, or hidden values would reach the
    // console or the reply.
    const http::Pairs query = shown_query(request.query);
    // Request text reaches the console escaped, as on every other console line; the dump is
    // told once a minute for the request's address.
    console_request_line(
        request.remote_address, "req",
        out_line("A-----------\n", audit_text(repr_form(pairs_map(query)))) + "\n" +
            out_line("A-----------\n", "/req?post_id=5") + "\n" +
            out_line("A-----------sess\n", audit_text(repr_form(shown_session(get_session_dict(request))))));

    // Only these names are printed, as a fixed list; it is not read from the request.
    const Value attributes = Value::array({"method", "target", "path", "query", "headers", "cookies", "route_params",
                                           "body", "remote_address", "ctx", "form"});
    std::string text;
    text += "\n----- sess.user:" + text_form(session_user(request));
    text += "\n----- ctx.z1:" + (request.ctx ? request.ctx->z1 : std::string("None"));
    // Routes from add_routes pass no argument, which gives "None" here.
    text += "\n----- url arg:" + arg.value_or("None");
    text += "\n----- query_args:" + repr_form(pairs_list(query));
    text += "\n----- query_string :" + query_string(query);
    text += "\n----- args :" + repr_form(pairs_map(query));
    text += "\n--------------------- \n";
    text += repr_form(attributes);
    co_return response_echo(std::move(text));
}

awaitable<Reply> hreq_g1(Request&, MaybeArg) {
    co_return response_html("<table>\n<tr><td>Ref</td><td>Nom Prenom</td>\n</tr></table>\n");
}

// The lambdas let the default argument apply, which a plain function pointer would not carry.
void add_routes(http::AppBase&) {
    add_route(need_auth(http::Handler([](Request& r) { return hreq_test(r); })), "/test");
    add_route([](Request& r) { return hreq_cscan(r); }, "/cscan");
    add_route([](Request& r) { return hreq_hi(r); }, "/hi");
    add_route_path([](Request& r) { return hreq_hi(r); }, "/hi", std::nullopt, "hi_arg");
    add_route([](Request& r) { return hreq_req(r); }, "/req");
    // Literal text: the route syntax has no "<arg:path>" parameter.
    add_route([](Request& r) { return hreq_req(r); }, "/req/<arg:path>", std::nullopt, "req_arg");
}

// Built on the first call and kept afterwards, so the returned reference stays valid. hreq_test is
// wrapped again because this way in bypasses add_routes. hreq_module, hreq_hi1 and hreq_g1 have no
// route there and are reached through this table.
const HandlerTable& handler_table() {
    static const HandlerTable table = {
        {"hreq_module", {mod_entry(hreq_module), true}},
        {"hreq_test", {need_auth<std::string>(mod_entry(hreq_test)), true}},
        {"hreq_cscan", {mod_entry(hreq_cscan), true}},
        {"hreq_hi", {mod_entry(hreq_hi), true}},
        {"hreq_hi1", {mod_entry(hreq_hi1), true}},
        {"hreq_req", {mod_entry(hreq_req), true}},
        {"hreq_g1", {mod_entry(hreq_g1), true}},
    };
    return table;
}

}  // namespace mv::testpages

// C linkage keeps the symbol name unmangled for lookup, and default visibility exports it even
// when the build hides symbols. The table remains the module's; the caller must not free it.
extern "C" __attribute__((visibility("default"))) const mv::HandlerTable* mirvane_handler_table() {
    return &mv::testpages::handler_table();
}
