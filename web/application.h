#pragma once
// The HTTP application: a route table, static folders and request steps around them.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/httpcore.h"
#include "web/replycoding.h"
#include "web/routes.h"

namespace mv::http {

// A request step: wraps the next handler of the chain.
using Middleware = std::function<Handler(AppBase& app, Handler next)>;

// The steps of static files when they have their own: plain calls before the file's reply is
// made and after it (not when it fails), run in one coroutine with the file's own work.
struct StaticSteps {
    std::function<void(Request&)> before;
    std::function<void(const Request&, Reply&)> after;
};

class HttpApp : public AppBase {
public:
    // Static files pass `static_steps` when given, else the same steps as routes.
    explicit HttpApp(std::vector<Middleware> middlewares = {}, std::optional<StaticSteps> static_steps = std::nullopt);

    // Throws std::invalid_argument for a malformed pattern or an empty method. A GET route
    // answers HEAD too, with the same head and no body, unless `head_too` is false.
    void add_route(std::string method, const std::string& pattern, Handler handler, bool head_too = true);
    // Throws std::runtime_error when `folder` is not an existing folder.
    void add_static(std::string prefix, const std::filesystem::path& folder);

    // Answers a request: the request steps around the route's handler (or a static file,
    // or the not-found / method-not-allowed error), errors turned into status replies, the
    // reply made what goes out for the request (finish_reply).
    boost::asio::awaitable<Reply> handle(Request& request);
    // The same into `reply` (the server's, kept from one request to the next).
    boost::asio::awaitable<void> respond(Request& request, Reply& reply);

    // Largest request body; a larger one is answered 413.
    std::size_t max_body = 4 * 1024 * 1024;
    // Cache-Control of the files of a static folder, by prefix (as given to add_static, set
    // before it); "no-cache" for the others.
    std::map<std::string, std::string> static_cache_control;
    // Files' bytes, as they are and compressed, kept by identity within the read cache's bound.
    KeptFiles kept_files;

private:
    struct Route {
        std::string method;
        RoutePattern pattern;
        Handler chain;  // the handler inside the request steps
        bool head = false;  // a HEAD request takes this GET route
    };
    struct StaticFolder {
        std::string prefix;  // without the final "/"
        Handler chain;
    };
    static Handler wrap(const std::vector<Middleware>& steps, HttpApp& app, Handler inner);
    Handler wrap(Handler inner) { return wrap(middlewares_, *this, std::move(inner)); }
    // The chain that answers the request; sets its route parameters.
    const Handler& select(Request& request, Handler& scratch);

    std::vector<Middleware> middlewares_;
    std::optional<StaticSteps> static_steps_;
    std::vector<Route> routes_;
    // The routes (their places in routes_, in order) by the first segment of the paths they
    // match, and those whose fixed text does not hold a whole first segment: a path is tried
    // against the routes of its first segment and those alone.
    std::map<std::string, std::vector<std::size_t>, std::less<>> by_segment_;
    std::vector<std::size_t> any_segment_;
    std::vector<StaticFolder> statics_;
    Handler not_found_;
};

// The reply for an error: its status, a printable reason, the full text as a plain body.
Reply error_reply(int status, std::string_view reason);

}  // namespace mv::http
