#pragma once
// The HTTP server: an application with a route table, static folders and request steps,
// served by Boost.Beast on one io_context with one coroutine per connection (read a
// request, route it, write the reply, loop while the connection is kept alive).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/filekit.h"
#include "web/httpcore.h"
#include "web/replycoding.h"

namespace mv::http {

// A request step: wraps the next handler of the chain.
using Middleware = std::function<Handler(AppBase& app, Handler next)>;

// A route pattern: literal text, except "{name}" (one path segment, not empty; followed by
// the end or by a "/") and "{name:.*}" (all the rest of the path, slashes included,
// possibly empty; last in the pattern). Matched in one pass over the path, whatever its
// length. Throws std::invalid_argument for any other form.
class RoutePattern {
public:
    explicit RoutePattern(std::string pattern);
    const std::string& text() const { return text_; }
    // The parameters when the whole path matches.
    std::optional<std::map<std::string, std::string>> match(const std::string& path) const;

private:
    struct Piece {
        enum Kind { literal, segment, rest } kind;
        std::string text;  // the literal text or the parameter's name
    };
    std::string text_;
    std::vector<Piece> pieces_;
};

// Longest request target (path and query) that is routed; a longer one is answered 414.
inline constexpr std::size_t max_target_size = 8 * 1024;

// Largest form body and most fields that are parsed; beyond either the form is answered 413
// (the server refuses a larger form body before reading it). A login or a folder name needs
// a few hundred bytes.
inline constexpr std::size_t max_form_size = 64 * 1024;
inline constexpr std::size_t max_form_fields = 256;

// Content type for a file name's extension; "application/octet-stream" when unknown.
std::string content_type_for(const std::filesystem::path& file);

// The regular file that the decoded URL path `rel` names below a static folder, opened
// without leaving it (links that stay inside are followed); nothing for a missing file, one
// that is not regular or outside, or a path with "." or ".." segments, backslashes or NUL.
struct StaticFile {
    UniqueFd fd;
    std::size_t size = 0;
    struct stat st {};
};
std::optional<StaticFile> open_static_file(const OpenFolder& folder, std::string_view rel);
// The same file found without opening it for reading: `fd` is an O_PATH descriptor, good for
// fstat alone.
std::optional<StaticFile> look_static_file(const OpenFolder& folder, std::string_view rel);

// Form fields of a request body: application/x-www-form-urlencoded or multipart/form-data
// (file parts give their content). No or another content type: no fields. Throws
// HttpError(400) for a body that cannot be parsed, HttpError(413) for one larger than
// max_form_size or with more than max_form_fields fields.
Pairs parse_form(const Request& request);

// Cookies of a "Cookie" header, first occurrence of a name kept.
std::map<std::string, std::string> parse_cookies(std::string_view header);
// One "Set-Cookie" value.
std::string cookie_header(const Cookie& cookie);
// Printable ASCII only (0x20-0x7e), for a status line's reason phrase.
std::string printable_reason(std::string_view reason);

class HttpApp : public AppBase {
public:
    // Static files pass `static_middlewares` when given, else the same steps as routes.
    explicit HttpApp(std::vector<Middleware> middlewares = {},
                     std::optional<std::vector<Middleware>> static_middlewares = std::nullopt);

    // Throws std::invalid_argument for a malformed pattern or an empty method.
    void add_route(std::string method, const std::string& pattern, Handler handler);
    // Throws std::runtime_error when `folder` is not an existing folder.
    void add_static(std::string prefix, const std::filesystem::path& folder);

    // Answers a request: the request steps around the route's handler (or a static file,
    // or the not-found / method-not-allowed error), errors turned into status replies.
    boost::asio::awaitable<Reply> handle(Request& request);

    // Largest request body; a larger one is answered 413.
    std::size_t max_body = 4 * 1024 * 1024;
    // Cache-Control of the files of a static folder, by prefix (as given to add_static, set
    // before it); "no-cache" for the others.
    std::map<std::string, std::string> static_cache_control;
    // Compressed files kept by identity, within the read cache's bound.
    KeptGzip kept_gzip;

private:
    struct Route {
        std::string method;
        RoutePattern pattern;
        Handler chain;  // the handler inside the request steps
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
    std::optional<std::vector<Middleware>> static_middlewares_;
    std::vector<Route> routes_;
    std::vector<StaticFolder> statics_;
    Handler not_found_;
};

// The reply for an error: its status, a printable reason, the full text as a plain body.
Reply error_reply(int status, std::string_view reason);

// Listens for `app` on `ioc`. All members are to be called on the loop's thread, except
// the constructor and listen (before the loop runs).
class HttpServer {
public:
    HttpServer(boost::asio::io_context& ioc, HttpApp& app);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    // Binds and listens (std::system_error when the port is taken), then accepts on the loop.
    void listen(const std::string& address, unsigned short port);
    // The bound port.
    unsigned short port() const;
    // Stops accepting and closes every open connection; pending work ends with an error.
    void stop();

    // Idle time allowed before a request's first byte, and for one reply's write.
    std::chrono::seconds timeout{30};
    // Time allowed for a request head from its first byte. A body gets the same time, plus
    // one second for each `body_min_rate` bytes it has sent: a slower sender is closed.
    std::chrono::seconds header_timeout{10};
    std::size_t body_min_rate = 64 * 1024;
    // Bytes of request bodies held at once by all connections; a body that would pass it is
    // answered 503 and its connection closed.
    std::size_t max_body_total = 32 * 1024 * 1024;
    // Most connections open at once (lowered at listen to what the descriptor limit allows).
    // A new connection beyond it closes the connection that has waited longest for its
    // client (idle, or sending a request's head or body); when every connection is busy
    // with a request, the new one is closed.
    std::size_t max_connections = 2000;
    // Most connections open at once from one address; beyond it the new connection takes
    // the place of that address's connection waiting longest, or is closed.
    std::size_t max_per_address = 64;
    // Pause of the accept loop when the process is out of descriptors.
    std::chrono::milliseconds accept_pause{100};

    // Connections open now, and bytes of request bodies held now (for the tests and the
    // benchmark).
    std::size_t open_connections() const { return live_; }
    std::size_t body_bytes() const { return body_bytes_; }

private:
    struct Connection {
        Connection(boost::asio::ip::tcp::socket s, boost::asio::ip::address a)
            : pending(std::move(s)), socket(&pending), address(std::move(a)) {}
        boost::asio::ip::tcp::socket pending;  // until the session takes it
        boost::asio::ip::tcp::socket* socket;  // where it is now
        boost::asio::ip::address address;
        bool closing = false;
        std::optional<std::list<Connection*>::iterator> waiting;  // in waiting_ while waiting
    };
    using Entry = std::list<Connection>::iterator;
    struct Exchange;
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> session(Entry entry, std::weak_ptr<bool> alive);
    boost::asio::awaitable<boost::system::error_code> read_body(Exchange& exchange);
    void admit(boost::asio::ip::tcp::socket socket);
    void set_waiting(Connection& connection, bool waiting);
    // Closes the connection that has waited longest for its client (of `address` only when
    // given); false when none waits.
    bool close_longest_waiting(const boost::asio::ip::address* address = nullptr);
    void close(Connection& connection);
    // Counts a connection out of the live ones (once).
    void forget(Connection& connection);

    boost::asio::io_context& ioc_;
    HttpApp& app_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::list<Connection> open_;
    std::list<Connection*> waiting_;                               // waiting longest first
    std::map<boost::asio::ip::address, std::size_t> per_address_;  // live connections
    std::size_t live_ = 0;                                         // open and not being closed
    std::size_t cap_ = 0;                                          // max_connections as the descriptor limit allows
    std::size_t body_bytes_ = 0;
    std::shared_ptr<bool> alive_;
};

// Raises the soft limit of open descriptors to the hard limit; answers the limit now in force.
std::size_t raise_descriptor_limit();

// The event loop recorded as current for this thread (nullptr when none).
boost::asio::io_context* current_loop();
void set_current_loop(boost::asio::io_context* loop);

}  // namespace mv::http
