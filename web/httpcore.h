#pragma once
// The HTTP server library's own objects as the rest of the system sees them: the request a
// handler receives, the reply it returns, the errors that become status replies, and the
// interface of the one adapter (`httpdBridge`) that the web facade reaches through CTX().bridge.
// Header only: the facade and the handler modules use these types without linking the server.
#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/filekit.h"
#include "foundation/singletons.h"
#include "foundation/value.h"

// GCC 12 pairs the coroutine frame's aligned_alloc in Boost.Asio with its class operator
// delete (which frees it) and warns of a mismatch wherever a handler coroutine is inlined:
// a false positive, silenced for every file that writes handlers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mv::gzip {
struct Piece;
}

namespace mv::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What page rendering needs of a request's page buffer; the page kit's ZBuffer implements it.
class PageBuffer {
public:
    virtual ~PageBuffer() = default;
    // Fills the markers of a page template from the zones, then from `extra` (a map whose
    // values are shown as text), then from the markers' defaults.
    virtual std::string field_replace(const std::string& page, const Value& extra) = 0;
    std::string field_replace(const std::string& page) { return field_replace(page, Value::object()); }
    // Appends `text` to the zone `zone` (made when missing); the current zone stays.
    virtual void append_zone(const std::string& zone, const std::string& text) = 0;
};

// The portal's per-request record, attached to the request as `ctx`.
struct RequestCtx {
    std::string z1;
    // The request's page buffer: made by `make_buf` at its first use, since most requests
    // (feeds, files) render no page. Read it through page_buffer().
    std::shared_ptr<PageBuffer> buf;
    std::shared_ptr<PageBuffer> (*make_buf)() = nullptr;
    PageBuffer* page_buffer() {
        if (!buf && make_buf) buf = make_buf();
        return buf.get();
    }
    std::optional<std::string> zuuid;
    bool zuuid_made = false;  // the identifier was made for this request (no usable cookie)
    // The session's hold on the record of this request, released when the request ends.
    std::shared_ptr<void> session_hold;
};

struct Cookie {
    std::string name;
    std::string value;
    long max_age = 518400;
    bool http_only = true;
    std::string path = "/";
    std::string same_site;  // empty: no SameSite attribute
};

class Request {
public:
    std::string method;  // "GET", "POST", ...
    std::string target;  // as received: path and query
    std::string path;    // percent-decoded path
    Pairs query;         // decoded, in order, repeats kept
    Pairs headers;       // names lower-cased; the cookies are read from them (request_cookie)
    std::map<std::string, std::string> route_params;  // of the route that matched
    std::string body;
    std::string remote_address;
    std::shared_ptr<RequestCtx> ctx;
    std::optional<Pairs> form;  // parsed once, on first use
    // Whether the client has closed its connection; set by the server, called on its loop
    // only (empty: not known).
    std::function<bool()> peer_closed;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return std::nullopt;
    }
};

// The end of a body that many replies share, made once by the reply coding's `shared_end`:
// its text, and what is sent of it compressed (the final piece of a deflate stream).
struct SharedEnd {
    std::string text;
    std::shared_ptr<const gzip::Piece> deflated;
};

// A file sent as a reply's body: opened (inside its folder) by its handler, or opened by
// `open` when its bytes are needed.
struct FileBody {
    std::shared_ptr<UniqueFd> fd;
    std::function<UniqueFd()> open;
    // What fstat told of `fd`, or what stat told of the file when it was found as it was
    // (then kept bytes or a 304 need no opening); fstat of `fd` when not known.
    std::optional<struct stat> st;
};

// Bytes kept for many replies and never copied for one (a shared end, a kept file or its
// compressed form), then a trailer of the reply's own.
struct KeptBytes {
    std::shared_ptr<const std::string> bytes;
    std::string trailer;
};

// What a reply's body holds after its text: nothing, a shared end (as it is or compressed,
// as the reply coding decides), a file or kept bytes. Handlers give the first three; the
// reply coding leaves the first, a file or kept bytes, for the writer.
using BodyRest = std::variant<std::monostate, std::shared_ptr<const SharedEnd>, FileBody, KeptBytes>;

struct Reply {
    int status = 200;
    std::string reason;  // empty: the standard phrase
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;  // the text of the body, followed by `rest`
    BodyRest rest;
    Pairs headers;
    std::vector<Cookie> cookies;
    // Shows text of the request beside a secret (a login form, echoed request headers with
    // a token): sent uncompressed whatever the request accepts, so that the compressed size
    // cannot tell the secret.
    bool keep_plain = false;

    // The value of header `name` (as written), if set.
    const std::string* header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return &v;
        return nullptr;
    }
};

// A strong entity tag made of a fingerprint: its hexadecimal digits in double quotes.
inline std::string entity_tag(std::uint64_t fingerprint) {
    char text[18] = {'"'};
    char* end = std::to_chars(text + 1, text + sizeof text - 1, fingerprint, 16).ptr;
    *end++ = '"';
    return std::string(text, end);
}

// An HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"). The last one made on a
// thread is kept: a file's date is asked again at each of its replies.
inline std::string http_date(std::time_t when) {
    thread_local std::optional<std::pair<std::time_t, std::string>> last;
    if (last && last->first == when) return last->second;
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    gmtime_r(&when, &t);
    const int year = t.tm_year + 1900;
    if (year < 0 || year > 9999) {
        char text[48];
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday,
                      months[t.tm_mon], year, t.tm_hour, t.tm_min, t.tm_sec);
        last.emplace(when, text);
        return text;
    }
    // Four-digit years: the fields put in place, their widths fixed.
    std::string text = "Ddd, 00 Mmm 0000 00:00:00 GMT";
    const auto digits = [&](std::size_t at, int value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
            text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    text.replace(0, 3, days[t.tm_wday]);
    digits(5, t.tm_mday, 2);
    text.replace(8, 3, months[t.tm_mon]);
    digits(12, year, 4);
    digits(17, t.tm_hour, 2);
    digits(20, t.tm_min, 2);
    digits(23, t.tm_sec, 2);
    last.emplace(when, text);
    return text;
}

// Raised out of a handler: the server answers with `status` and `reason`.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, std::string reason)
        : std::runtime_error(reason), status_(status), reason_(std::move(reason)) {}
    int status() const { return status_; }
    const std::string& reason() const { return reason_; }

private:
    int status_;
    std::string reason_;
};

class NotFound : public HttpError {
public:
    explicit NotFound(std::string reason) : HttpError(404, std::move(reason)) {}
};

using Handler = std::function<boost::asio::awaitable<Reply>(Request&)>;

// The application's context record, filled by the portal's start-up steps before the
// server listens and only read afterwards.
struct AppCtx : SObject {
    std::string class_name() const override { return "AppCtx"; }

    std::string app_dir;                 // folder of the server's libraries
    bool is_frozen = false;              // packaged build
    int port = 0;                        // listening port
    std::optional<std::string> out_dir;  // ".outweb" of the installation folder, when present
    std::shared_ptr<PageBuffer> buf;     // the application's page buffer (a ZBuffer)
};

// What every part outside the server sees of the HTTP application. CTX().app holds a
// std::shared_ptr<AppBase> (type-erased): read it through ctx_app().
class AppBase {
public:
    virtual ~AppBase() = default;
    AppCtx ctx;
};

using Methods = std::optional<std::vector<std::string>>;

// The operations of the server adapter (httpdBridge). CTX().bridge holds a
// std::shared_ptr<HttpdBridgeApi> (type-erased): read it through ctx_bridge().
// Missing request values answer defaults instead of failing.
class HttpdBridgeApi {
public:
    virtual ~HttpdBridgeApi() = default;

    // Stops the event loop of the calling thread.
    virtual void stop_server(AppBase& app) = 0;
    // Console line "!!!!ERROR: <data>", then throws NotFound(data).
    [[noreturn]] virtual void raise_exception(const std::string& data) = 0;

    virtual Reply html(std::string data) = 0;   // 200, text/html
    virtual Reply json(const Value& data) = 0;  // 200, application/json; throws when unwritable
    virtual Reply text(std::string data) = 0;   // 200, text/plain
    // 200 with the file's bytes, read when the reply is sent; type from the extension.
    virtual boost::asio::awaitable<Reply> file(std::filesystem::path fname) = 0;
    virtual Reply redirect(std::string url) = 0;  // 302, Location: url, empty body

    // Registers `handler` at `uri` for each method (null: "GET" only); `name` is unused.
    // Throws when no application is attached to the web context or the pattern is refused.
    virtual void add_route(Handler handler, std::string uri, Methods methods, std::optional<std::string> name) = 0;
    // add_route with `uri` + "/{page_path:.*}".
    virtual void add_route_path(Handler handler, std::string uri, Methods methods, std::optional<std::string> name) = 0;

    // The route parameter "page_path" of the matched route; "" when absent.
    virtual std::string get_parm_path(const Request& request, std::optional<std::string> page_path) = 0;
    // The form field `parm` (URL-encoded or multipart body, parsed once per request);
    // nullopt when missing or when the request has no form. Throws on an unparsable body.
    virtual boost::asio::awaitable<std::optional<std::string>> get_post(Request& request, std::string parm) = 0;
    virtual std::string get_id(const Request& request) = 0;  // "0000-0000"
    // Serves the files below `folder` at `uri` + "/" + relative path; no listings, nothing
    // outside the folder. Throws when the folder does not exist.
    virtual void static_(std::string uri, std::filesystem::path folder, std::string name) = 0;
    // First value of query parameter `name`; `defval` when absent. `index` is unused.
    virtual std::optional<std::string> get_args(const Request& request, std::string name, int index,
                                                std::optional<std::string> defval) = 0;

    // Cookie with Max-Age 518400, HttpOnly, path "/", no Secure; SameSite=`same_site`
    // when not empty ("Lax", "Strict").
    virtual void set_cookie(Reply& owner, std::string cookie_var, std::string value, std::string same_site) = 0;
    virtual std::optional<std::string> get_cookie(const Request& owner, std::string cookie_var) = 0;
    // The cookie with an empty value and Max-Age 0.
    virtual void del_cookie(Reply& owner, std::string cookie_var) = 0;
};

// The web context's application and adapter; std::logic_error before the web server
// library has attached them.
inline std::shared_ptr<AppBase> ctx_app() {
    auto app = CTX().app;
    if (!app) throw std::logic_error("web context has no application yet");
    return std::static_pointer_cast<AppBase>(app);
}

inline std::shared_ptr<HttpdBridgeApi> ctx_bridge() {
    auto bridge = CTX().bridge;
    if (!bridge) throw std::logic_error("web context has no server adapter yet");
    return std::static_pointer_cast<HttpdBridgeApi>(bridge);
}

}  // namespace mv::http

namespace mv {
using http::Reply;
using http::Request;
}  // namespace mv
