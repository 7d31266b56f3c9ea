#pragma once
// A finished reply of an application run without a socket, sent through the server's own
// writer and read back: what a test sees of it is what the wire carries (a HEAD request's
// reply without its body, a shared end joined, a file read).
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/textkit.h"
#include "web/httpcore.h"
#include "web/wire.h"

namespace mvtest {

// A "Set-Cookie" value as the server writes it, read back.
inline mv::http::Cookie cookie_of(std::string_view value) {
    mv::http::Cookie cookie;
    cookie.http_only = false;
    bool first = true;
    for (const auto& item : mv::split(value, ';')) {
        const std::string_view part = mv::trim(item);
        const std::size_t eq = part.find('=');
        const std::string name(part.substr(0, eq));
        const std::string text(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
        if (first) {
            cookie.name = name;
            cookie.value = text;
            first = false;
        } else if (name == "HttpOnly") {
            cookie.http_only = true;
        } else if (name == "Max-Age") {
            cookie.max_age = std::stol(text);
        } else if (name == "Path") {
            cookie.path = text;
        } else if (name == "SameSite") {
            cookie.same_site = text;
        }
    }
    return cookie;
}

// `finished` (as the application answered `request`) sent on a kept-alive HTTP/1.1
// connection, read back: status, reason phrase, content type
// (empty when none is sent), the reply's own fields, cookies and body. Throws when the wire
// text cannot be read as one reply.
inline mv::http::Reply through_wire(const mv::http::Reply& finished, const mv::http::Request& request) {
    namespace bhttp = boost::beast::http;
    const bool head = request.method == "HEAD";
    const std::string wire = mv::http::wire_text(finished, 11, true, head);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.skip(head);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::beast::error_code ec;
    std::string_view rest = wire;
    while (!parser.is_done() && !rest.empty()) {
        const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        if (ec) break;
        rest.remove_prefix(used);
    }
    if (!ec && !parser.is_done()) parser.put_eof(ec);
    if (ec || !parser.is_done() || !rest.empty())
        throw std::runtime_error("not one reply on the wire: " + (ec ? ec.message() : std::string("bytes left")));
    auto& res = parser.get();
    mv::http::Reply out;
    out.status = static_cast<int>(res.result_int());
    out.reason = std::string(res.reason());
    out.content_type.clear();
    for (const auto& field : res) {
        switch (field.name()) {
            case bhttp::field::server:
            case bhttp::field::content_length:
            case bhttp::field::connection:
                break;
            case bhttp::field::content_type:
                out.content_type = std::string(field.value());
                break;
            case bhttp::field::set_cookie:
                out.cookies.push_back(cookie_of(field.value()));
                break;
            default:
                out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
    }
    out.body = std::move(res.body());
    return out;
}

}  // namespace mvtest
