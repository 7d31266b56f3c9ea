/*
 * Gives request handlers plain functions for replies, routes, cookies and request values, and
 * hands the work to the adapter held in the web context. No adapter is kept between calls: each
 * forwarding function fetches it anew, so routes and replies can only be made once one is
 * attached. By-value strings, paths and handlers are moved on to the adapter, while requests and
 * replies go by reference and stay the caller's. The escaping functions at the end stand apart:
 * they need no adapter and work on the text alone.
 */
#include "web/webfacade.h"

#include "foundation/refusallines.h"

namespace mv {

namespace {
std::shared_ptr<http::HttpdBridgeApi> bridge() { return http::ctx_bridge(); }
}  // namespace

void stop_server(http::AppBase& app) { bridge()->stop_server(app); }

void raise_exception(const std::string& data) {
    bridge()->raise_exception(data);
    throw http::NotFound(data);  // the adapter always raises; this keeps the promise if not
}

void settings_gap(const std::string& what) {
    console_refusal_line("", what, "!!!!ERROR: " + what);
    throw http::HttpError(500, what);
}

Reply response_html(std::string data) { return bridge()->html(std::move(data)); }

Reply response_json(const Value& data) { return bridge()->json(data); }

Reply response_text(std::string data) { return bridge()->text(std::move(data)); }

Reply response_echo(std::string data) {
    // The reply is built first because the header is appended to the one the adapter made, next to
    // whatever headers it already holds.
    Reply reply = response_text(std::move(data));
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return reply;
}

boost::asio::awaitable<Reply> response_file(std::filesystem::path fname) {
    // An asio awaitable starts only when awaited, so the adapter is looked up then, and a missing
    // one throws at the co_await rather than at the call. The local pointer keeps the adapter
    // alive while the coroutine is suspended.
    auto b = bridge();
    co_return co_await b->file(std::move(fname));
}

Reply response_redirect(std::string url) { return bridge()->redirect(std::move(url)); }

void add_route(http::Handler handler, std::string uri, http::Methods methods, std::optional<std::string> name) {
    bridge()->add_route(std::move(handler), std::move(uri), std::move(methods), std::move(name));
}

void add_route_path(http::Handler handler, std::string uri, http::Methods methods, std::optional<std::string> name) {
    bridge()->add_route_path(std::move(handler), std::move(uri), std::move(methods), std::move(name));
}

std::string get_parm_path(const Request& request, std::optional<std::string> page_path) {
    return bridge()->get_parm_path(request, std::move(page_path));
}

// The coroutine frame owns `parm` but holds only a reference to `request`, so the request must
// outlive the await.
boost::asio::awaitable<std::optional<std::string>> get_post(Request& request, std::string parm) {
    auto b = bridge();
    co_return co_await b->get_post(request, std::move(parm));
}

std::shared_ptr<http::AppBase> get_app() { return http::ctx_app(); }

std::string get_id(const Request& request) { return bridge()->get_id(request); }

void static_(std::string uri, std::filesystem::path file_or_directory, std::string name) {
    bridge()->static_(std::move(uri), std::move(file_or_directory), std::move(name));
}

std::optional<std::string> get_args(const Request& request, std::string name, int index,
                                    std::optional<std::string> defval) {
    return bridge()->get_args(request, std::move(name), index, std::move(defval));
}

void set_cookie(Reply& owner, std::string cookie_var, std::string value, std::string same_site) {
    bridge()->set_cookie(owner, std::move(cookie_var), std::move(value), std::move(same_site));
}

std::optional<std::string> get_cookie(const Request& owner, std::string cookie_var) {
    return bridge()->get_cookie(owner, std::move(cookie_var));
}

void del_cookie(Reply& owner, std::string cookie_var) { bridge()->del_cookie(owner, std::move(cookie_var)); }

namespace {
// The HTML special characters escaped; also ' and [ when `page_text`.
std::string escaped(std::string_view text, bool page_text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the "&" of an entity just written is never escaped again; text
    // that already holds "&lt;" does become "&amp;lt;". Bytes of multi-byte UTF-8 characters match
    // no case and are copied unchanged.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // With `page_text` false the apostrophe stays, so that result must not go inside a
            // single-quoted attribute.
            case '\'': out += page_text ? "&#x27;" : "'"; break;
            // Escaping the opening bracket alone is enough to break a marker: "[a'b]" becomes
            // "&#91;a&#x27;b]" with `page_text`, and stays as it is without.
            case '[': out += page_text ? "&#91;" : "["; break;
            default: out += c;
        }
    }
    return out;
}
}  // namespace

std::string html_escape(std::string_view text) { return escaped(text, true); }

std::string html_special_escape(std::string_view text) { return escaped(text, false); }

}  // namespace mv
