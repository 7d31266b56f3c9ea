/*
 * Turns the web facade's calls into operations on the HTTP server: handlers get Reply values built
 * here, and routes and static folders go to the application found in the web context. The class
 * holds no state of its own; what lasts between calls sits in the Request, the Reply or that
 * application. Routes can therefore be added only once the context holds an HttpApp. Replies are
 * only described here, and a file's bytes are not read.
 */
#include "web/reqbridge.h"

#include <fcntl.h>

#include "foundation/console.h"
#include "foundation/jsonwriter.h"
#include "foundation/runlog.h"
#include "web/httpd.h"

namespace mv::http {

namespace {

HttpApp& context_app() {
    // The cast gives null both for no application and for one of another type, so both throw. The
    // caller gets a plain reference and must not keep it beyond the application's life.
    auto app = std::dynamic_pointer_cast<HttpApp>(ctx_app());
    if (!app) throw std::logic_error("web context application is not an HTTP server application");
    return *app;
}

Reply body_reply(std::string body, std::string content_type) {
    Reply reply;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

}  // namespace

void httpdBridge::stop_server(AppBase&) {
    // Without a current loop the call does nothing.
    if (auto* loop = current_loop()) loop->stop();
}

void httpdBridge::raise_exception(const std::string& data) {
    // Written before the throw, since nothing after it runs; the exception carries the text as
    // given.
    console_line("!!!!ERROR: " + audit_text(data));
    throw NotFound(data);
}

Reply httpdBridge::html(std::string data) { return body_reply(std::move(data), "text/html; charset=utf-8"); }

Reply httpdBridge::json(const Value& data) { return body_reply(json_dumps(data), "application/json; charset=utf-8"); }

Reply httpdBridge::text(std::string data) { return body_reply(std::move(data), "text/plain; charset=utf-8"); }

boost::asio::awaitable<Reply> httpdBridge::file(std::filesystem::path fname) {
    Reply reply;
    reply.content_type = content_type_for(fname.native());
    // Opening waits until this function is called, so a missing file raises no error here. The
    // path is captured by copy because the call comes after this coroutine has ended.
    reply.rest = FileBody{nullptr, [fname] { return UniqueFd(::open(fname.c_str(), O_RDONLY | O_CLOEXEC)); }, {}};
    co_return reply;
}

Reply httpdBridge::redirect(std::string url) {
    Reply reply;
    reply.status = 302;
    reply.content_type = "text/plain; charset=utf-8";
    reply.headers.emplace_back("Location", std::move(url));
    return reply;
}

void httpdBridge::add_route(Handler handler, std::string uri, Methods methods, std::optional<std::string>) {
    HttpApp& app = context_app();
    // Without a list, GET (and HEAD as GET); a list names every method the route answers.
    if (!methods) return app.add_route("GET", uri, std::move(handler));
    // The handler is copied for each method, as the next turn needs it again. An empty list,
    // unlike an absent one, adds no route.
    for (const auto& method : *methods) app.add_route(method, uri, handler, false);
}

void httpdBridge::add_route_path(Handler handler, std::string uri, Methods methods, std::optional<std::string> name) {
    // The name page_path must stay the key get_parm_path looks up: "/docs" is registered as
    // "/docs/{page_path:.*}".
    add_route(std::move(handler), uri + "/{page_path:.*}", std::move(methods), std::move(name));
}

std::string httpdBridge::get_parm_path(const Request& request, std::optional<std::string>) {
    auto it = request.route_params.find("page_path");
    return it == request.route_params.end() ? std::string() : it->second;
}

boost::asio::awaitable<std::optional<std::string>> httpdBridge::get_post(Request& request, std::string parm) {
    // Parsed at the first call and kept in the request, so later calls for other fields reuse it.
    if (!request.form) request.form = parse_form(request);
    for (const auto& [key, value] : *request.form)
        if (key == parm) co_return value;
    co_return std::nullopt;
}

std::string httpdBridge::get_id(const Request&) { return "0000-0000"; }

void httpdBridge::static_(std::string uri, std::filesystem::path folder, std::string) {
    context_app().add_static(std::move(uri), folder);
}

std::optional<std::string> httpdBridge::get_args(const Request& request, std::string name, int,
                                                 std::optional<std::string> defval) {
    // The first match wins, and a key present with an empty value returns that empty text, not the
    // default.
    for (const auto& [key, value] : request.query)
        if (key == name) return value;
    return defval;
}

void httpdBridge::set_cookie(Reply& owner, std::string cookie_var, std::string value, std::string same_site) {
    Cookie cookie;
    cookie.name = std::move(cookie_var);
    cookie.value = std::move(value);
    cookie.same_site = std::move(same_site);
    owner.cookies.push_back(std::move(cookie));
}

std::optional<std::string> httpdBridge::get_cookie(const Request& owner, std::string cookie_var) {
    auto found = request_cookie(owner, cookie_var);
    if (!found) return std::nullopt;
    return std::string(*found);
}

void httpdBridge::del_cookie(Reply& owner, std::string cookie_var) {
    Cookie cookie;
    cookie.name = std::move(cookie_var);
    // A Max-Age of zero makes the browser drop its cookie at once.
    cookie.max_age = 0;
    owner.cookies.push_back(std::move(cookie));
}

}  // namespace mv::http
