#pragma once
// The HTTP server library's own objects as the rest of the system sees them: the request a
// handler receives, the reply it returns, the errors that become status replies, and the
// interface of the one adapter (`httpdBridge`) that the web facade reaches through CTX().bridge.
// Header only: the facade and the handler modules use these types without linking the server.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/value.h"

namespace mv::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What page rendering needs of a request's page buffer; the page kit's ZBuffer implements it.
class PageBuffer {
public:
    virtual ~PageBuffer() = default;
    // Fills the markers of a page template from the zones.
    virtual std::string field_replace(const std::string& page) = 0;
};

// The portal's per-request record, attached to the request as `ctx`.
struct RequestCtx {
    std::string z1;
    std::shared_ptr<PageBuffer> buf;
    std::optional<std::string> zuuid;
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
    std::string method;         // "GET", "POST", ...
    std::string target;         // as received: path and query
    std::string path;           // percent-decoded path
    Pairs query;                // decoded, in order, repeats kept
    Pairs headers;              // names lower-cased
    std::map<std::string, std::string> cookies;
    std::map<std::string, std::string> route_params;  // of the route that matched
    std::string body;
    std::string remote_address;
    std::shared_ptr<RequestCtx> ctx;
    std::optional<Pairs> form;  // parsed once, on first use

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return std::nullopt;
    }
};

struct Reply {
    int status = 200;
    std::string reason;  // empty: the standard phrase
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::optional<std::filesystem::path> file;  // read when the reply is sent
    Pairs headers;
    std::vector<Cookie> cookies;
};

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

}  // namespace mv::http
