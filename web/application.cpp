#include "web/application.h"

#include <fcntl.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "foundation/refusallines.h"
#include "foundation/runlog.h"
#include "web/forms.h"
#include "web/staticfiles.h"

namespace mv::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Status replies raised by the router.
class MethodNotAllowed : public HttpError {
public:
    explicit MethodNotAllowed(std::vector<std::string> allowed)
        : HttpError(405, "Method Not Allowed"), allowed_(std::move(allowed)) {}
    const std::vector<std::string>& allowed() const { return allowed_; }

private:
    std::vector<std::string> allowed_;
};

// Method and path of a request as a console line shows them.
std::string request_text(const Request& request) { return audit_text(request.method + " " + request.path); }

asio::awaitable<Reply> raise_not_found(Request&) {
    throw NotFound("Not Found");
    co_return Reply{};
}


// A reply whose header fields would split the response is not sent as such.
bool head_is_clean(const Reply& reply) {
    if (has_line_break(reply.content_type) || has_line_break(reply.reason)) return false;
    for (const auto& [name, value] : reply.headers)
        if (has_line_break(name) || has_line_break(value)) return false;
    for (const auto& cookie : reply.cookies)
        if (has_line_break(cookie.name) || has_line_break(cookie.value) || has_line_break(cookie.path) ||
            has_line_break(cookie.same_site))
            return false;
    return true;
}


}  // namespace

Reply error_reply(int status, std::string_view reason) {
    Reply reply;
    reply.status = status;
    reply.reason = printable_reason(reason);
    reply.content_type = "text/plain; charset=utf-8";
    reply.body = std::to_string(status) + ": " + std::string(reason);
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return reply;
}

// ---- application ----------------------------------------------------------------------

HttpApp::HttpApp(std::vector<Middleware> middlewares, std::optional<StaticSteps> static_steps)
    : middlewares_(std::move(middlewares)),
      static_steps_(std::move(static_steps)),
      not_found_(wrap(raise_not_found)) {}

Handler HttpApp::wrap(const std::vector<Middleware>& steps, HttpApp& app, Handler inner) {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) inner = (*it)(app, inner);
    return inner;
}

namespace {

// The first segment of a path ("mod" of "/mod/ronde.tbl/1"); nothing for a path that does
// not begin with "/".
std::optional<std::string_view> first_segment(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    return path.substr(1, path.find('/', 1) - 1);
}

}  // namespace

void HttpApp::add_route(std::string method, const std::string& pattern, Handler handler, bool head_too) {
    if (method.empty() || has_line_break(method)) throw std::invalid_argument("bad route method");
    if (!handler) throw std::invalid_argument("route without handler: " + pattern);
    RoutePattern compiled(pattern);
    const bool head = head_too && method == "GET";
    // The first segment of every path the route matches, when its fixed text holds it whole.
    const std::string_view fixed = compiled.fixed();
    std::optional<std::string_view> segment;
    if (compiled.literal() || fixed.find('/', 1) != std::string_view::npos) segment = first_segment(fixed);
    const std::size_t place = routes_.size();
    routes_.push_back(Route{std::move(method), std::move(compiled), wrap(std::move(handler)), head});
    if (segment)
        by_segment_[std::string(*segment)].push_back(place);
    else
        any_segment_.push_back(place);
}

void HttpApp::add_static(std::string prefix, const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) throw std::runtime_error("no such folder: " + folder.string());
    auto root = std::make_shared<const StaticRoot>(folder);
    if (!root->folder().valid()) throw std::runtime_error("cannot open folder: " + folder.string());
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    auto policy = static_cache_control.find(prefix);
    const std::string cache_control = policy == static_cache_control.end() ? "no-cache" : policy->second;
    // The file opened inside the folder, or found as it was when last opened there; read,
    // compressed or streamed on the way out. Its name is the rest of the path after the
    // folder's prefix and its "/".
    auto serve = [root, cache_control, skip = prefix.size() + 1](Request& req) {
        const std::string_view rel = std::string_view(req.path).substr(skip);
        const auto inner = inner_name(rel);
        if (!inner) throw NotFound("Not Found");
        Reply reply;
        reply.content_type = content_type_for(rel);
        reply.headers.emplace_back("Cache-Control", cache_control);
        if (auto st = root->seen(*inner)) {
            reply.rest = FileBody{nullptr, [root, name = *inner, st = *st] { return root->reopen(name, st); }, *st};
            return reply;
        }
        auto file = open_static_file(root->folder(), *inner);
        if (!file) throw NotFound("Not Found");
        root->opened(*inner, file->st);
        reply.rest = FileBody{std::make_shared<UniqueFd>(std::move(file->fd)), nullptr, file->st};
        return reply;
    };
    Handler chain;
    if (static_steps_) {
        chain = [steps = *static_steps_, serve](Request& req) -> asio::awaitable<Reply> {
            if (steps.before) steps.before(req);
            Reply reply = serve(req);
            if (steps.after) steps.after(req, reply);
            co_return reply;
        };
    } else {
        chain = wrap(middlewares_, *this, [serve](Request& req) -> asio::awaitable<Reply> { co_return serve(req); });
    }
    statics_.push_back(StaticFolder{std::move(prefix), std::move(chain)});
}

const Handler& HttpApp::select(Request& request, Handler& scratch) {
    std::vector<std::string> allowed;
    // A HEAD request takes the route of its GET when no route of its own matches first; the
    // writer sends the same head without the body.
    const Route* chosen = nullptr;
    const Route* as_get = nullptr;
    // The routes that may match, in their order: those of the path's first segment and those
    // of any segment.
    static const std::vector<std::size_t> none;
    const std::vector<std::size_t>* same = &none;
    if (const auto segment = first_segment(request.path)) {
        if (const auto it = by_segment_.find(*segment); it != by_segment_.end()) same = &it->second;
    }
    std::size_t in_same = 0, in_any = 0;
    const auto next_candidate = [&]() -> const Route* {
        const bool from_same = in_same < same->size() &&
                               (in_any == any_segment_.size() || (*same)[in_same] < any_segment_[in_any]);
        if (from_same) return &routes_[(*same)[in_same++]];
        return in_any < any_segment_.size() ? &routes_[any_segment_[in_any++]] : nullptr;
    };
    while (const Route* candidate = next_candidate()) {
        const Route& route = *candidate;
        if (!route.pattern.matches(request.path)) continue;
        if (route.method == request.method) {
            chosen = &route;
            break;
        }
        if (!as_get && request.method == "HEAD" && route.head) as_get = &route;
        for (const std::string& method : {route.method, std::string(route.head ? "HEAD" : "")})
            if (!method.empty() && std::find(allowed.begin(), allowed.end(), method) == allowed.end())
                allowed.push_back(method);
    }
    if (!chosen) chosen = as_get;
    if (chosen) {
        chosen->pattern.fill(request.path, request.route_params);
        return chosen->chain;
    }
    request.route_params.clear();
    for (const auto& folder : statics_) {
        const std::string& head = folder.prefix;
        if (request.path.size() <= head.size() || request.path[head.size()] != '/' ||
            request.path.compare(0, head.size(), head) != 0)
            continue;
        if (request.method != "GET" && request.method != "HEAD") {
            allowed.insert(allowed.end(), {"GET", "HEAD"});
            continue;
        }
        return folder.chain;
    }
    if (!allowed.empty()) {
        scratch = wrap([allowed](Request&) -> asio::awaitable<Reply> {
            throw MethodNotAllowed(allowed);
            co_return Reply{};
        });
        return scratch;
    }
    return not_found_;
}

asio::awaitable<Reply> HttpApp::handle(Request& request) {
    Reply reply;
    co_await respond(request, reply);
    co_return reply;
}

asio::awaitable<void> HttpApp::respond(Request& request, Reply& reply) {
    Handler scratch;
    const Handler& chain = select(request, scratch);
    // A failed request's line is told once a minute per address, then counted: a device
    // repeating failing requests, or varying their paths, cannot fill the console.
    const auto failed = [&](const std::string& why) {
        const std::string text = request_text(request);
        console_refusal_line(request.remote_address, "échec", "!!!!ERROR: " + text + ": " + why, true);
    };
    try {
        reply = co_await chain(request);
    } catch (const MethodNotAllowed& e) {
        reply = error_reply(e.status(), e.reason());
        std::string allow;
        for (const auto& m : e.allowed()) allow += (allow.empty() ? "" : ", ") + m;
        reply.headers.emplace_back("Allow", allow);
    } catch (const HttpError& e) {
        reply = error_reply(e.status(), e.reason());
    } catch (const std::exception& e) {
        failed(audit_text(e.what()));
        reply = error_reply(500, "Internal Server Error");
    } catch (...) {
        // An exit request (or any other non-standard error) ends this request only.
        failed("stop request refused inside a request handler");
        reply = error_reply(500, "Internal Server Error");
    }
    if (!head_is_clean(reply)) {
        failed("reply header with a line break refused");
        reply = error_reply(500, "Internal Server Error");
    }
    if (bhttp::int_to_status(static_cast<unsigned>(reply.status)) == bhttp::status::unknown) {
        failed("reply status " + std::to_string(reply.status) + " refused");
        reply = error_reply(500, "Internal Server Error");
    }
    try {
        if (auto compressing = finish_reply(request, reply, kept_files)) co_await std::move(*compressing);
    } catch (const std::exception& e) {
        failed(audit_text(e.what()));
        reply = error_reply(500, "Internal Server Error");
    }
}

}  // namespace mv::http
