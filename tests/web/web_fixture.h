#pragma once
// A real HTTP application and adapter attached to the web context, requests run through
// it without sockets.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/console.h"
#include "foundation/singletons.h"
#include "support/console.h"
#include "support/wirereply.h"
#include "web/httpd.h"
#include "web/reqbridge.h"
#include "web/sessions.h"
#include "web/webfacade.h"
#include "web/zbuffer.h"

namespace mvtest {

using mv::http::Reply;
using mv::http::Request;

// Runs an awaitable to its end on a loop of its own.
template <class T>
T run_sync(boost::asio::awaitable<T> aw) {
    boost::asio::io_context ioc;
    std::optional<T> result;
    std::exception_ptr error;
    boost::asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr e, T value) {
        if (e)
            error = e;
        else
            result.emplace(std::move(value));
    });
    ioc.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

// The request carries `cookies` as a browser sends them: one "Cookie" header.
inline void add_cookies(Request& r, const std::map<std::string, std::string>& cookies) {
    if (cookies.empty()) return;
    std::string header;
    for (const auto& [name, value] : cookies) header += (header.empty() ? "" : "; ") + name + "=" + value;
    r.headers.emplace_back("cookie", std::move(header));
}

inline boost::asio::awaitable<Reply> with_page_ctx(mv::http::Handler next, Request& r) {
    if (!r.ctx) r.ctx = std::make_shared<mv::http::RequestCtx>();
    r.ctx->buf = std::make_shared<mv::ZBuffer>();
    co_return co_await next(r);
}

inline boost::asio::awaitable<Reply> with_session_start(mv::http::Handler next, Request& r) {
    mv::start_zsession(r);
    co_return co_await next(r);
}

inline boost::asio::awaitable<Reply> with_session_end(mv::http::Handler next, Request& r) {
    Reply reply = co_await next(r);
    mv::propage_zsession(r, reply);
    co_return reply;
}

// An application with the request steps of the server: a fresh request context holding a
// ZBuffer, the session start, the handler, the session propagation. Attached to CTX() with
// a new adapter; the previous ones are put back at the end.
class WebApp {
public:
    WebApp() {
        using mv::http::Handler;
        using mv::http::Middleware;
        std::vector<Middleware> steps = {
            [](mv::http::AppBase&, Handler next) -> Handler {
                return [next](Request& r) { return with_page_ctx(next, r); };
            },
            [](mv::http::AppBase&, Handler next) -> Handler {
                return [next](Request& r) { return with_session_start(next, r); };
            },
            [](mv::http::AppBase&, Handler next) -> Handler {
                return [next](Request& r) { return with_session_end(next, r); };
            },
        };
        app = std::make_shared<mv::http::HttpApp>(std::move(steps));
        saved_app_ = mv::CTX().app;
        saved_bridge_ = mv::CTX().bridge;
        mv::CTX().app = std::static_pointer_cast<mv::http::AppBase>(app);
        mv::CTX().bridge =
            std::static_pointer_cast<mv::http::HttpdBridgeApi>(std::make_shared<mv::http::httpdBridge>());
    }
    ~WebApp() {
        mv::CTX().app = saved_app_;
        mv::CTX().bridge = saved_bridge_;
    }
    WebApp(const WebApp&) = delete;
    WebApp& operator=(const WebApp&) = delete;

    // Answers one request (path without query; query pairs, cookies and headers, names in
    // lower case, given apart), as the portal's own pages make it: the reply as the wire
    // carries it.
    Reply get(const std::string& path, mv::http::Pairs query = {}, std::map<std::string, std::string> cookies = {},
              std::string method = "GET", mv::http::Pairs headers = {}) {
        last = Request{};
        last.method = std::move(method);
        last.path = path;
        last.target = path;
        last.query = std::move(query);
        last.headers = std::move(headers);
        add_cookies(last, cookies);
        last.headers.emplace_back("sec-fetch-site", "same-origin");
        return through_wire(run_sync(app->handle(last)), last);
    }

    std::shared_ptr<mv::http::HttpApp> app;
    Request last;  // the last request answered, with its context

private:
    std::shared_ptr<void> saved_app_;
    std::shared_ptr<void> saved_bridge_;
};

// The cookie of that name on a reply, if any.
inline std::optional<mv::http::Cookie> reply_cookie(const Reply& reply, const std::string& name) {
    for (const auto& c : reply.cookies)
        if (c.name == name) return c;
    return std::nullopt;
}

}  // namespace mvtest
