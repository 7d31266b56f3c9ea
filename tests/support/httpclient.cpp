/*
 * Sends request text over a new loopback connection for each exchange and turns the replies into
 * plain HttpAnswer values. http_request() builds the text with http_request_text() and passes it
 * to http_exchange(), which writes it whole, then parses the replies in order and converts each
 * with answer_of(). All calls block, and connection or parse errors come out as exceptions.
 */
#include "support/httpclient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cctype>

#include "support/beasthttp.h"

namespace mvtest {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

std::string HttpAnswer::location() const {
    auto it = headers.find("location");
    return it == headers.end() ? "" : it->second;
}

std::optional<std::string> HttpAnswer::set_cookie(const std::string& name) const {
    // The "=" is part of the match, so "sid" does not find "sid2=x"; the first match wins and case
    // counts.
    for (const auto& c : set_cookies)
        if (c.rfind(name + "=", 0) == 0) return c;
    return std::nullopt;
}

HttpAnswer answer_of(const boost::beast::http::response<boost::beast::http::string_body>& res) {
    HttpAnswer a;
    a.status = static_cast<int>(res.result_int());
    a.reason = std::string(res.reason());
    a.body = res.body();
    for (const auto& field : res) {
        std::string name(field.name_string());
        // std::tolower is undefined for negative values, hence the cast to unsigned char.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The map keeps one value per name, so repeated cookies are collected separately.
        if (name == "set-cookie") a.set_cookies.emplace_back(field.value());
        a.headers[name] = std::string(field.value());
    }
    return a;
}

std::vector<HttpAnswer> http_exchange(unsigned short port, const std::string& raw, std::size_t replies, bool head) {
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(raw));
    // Shared by all replies: one read may already take in the start of the next reply, which a new
    // buffer would lose.
    boost::beast::flat_buffer buffer;
    std::vector<HttpAnswer> answers;
    for (std::size_t i = 0; i < replies; ++i) {
        bhttp::response_parser<bhttp::string_body> parser;
        // A reply to HEAD may announce a Content-Length without sending a body; unless told to
        // skip it, the parser would wait for those bytes.
        parser.skip(head);
        parser.body_limit(64 * 1024 * 1024);
        bhttp::read(socket, buffer, parser);
        answers.push_back(answer_of(parser.get()));
    }
    return answers;
}

std::string http_request_text(const std::string& method, const std::string& target, const std::string& extra_headers,
                              const std::string& body) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
    // An empty POST sends "Content-Length: 0", a body of "a=1" sends 3; other methods without a
    // body send no length.
    if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return raw + "\r\n" + body;
}

HttpAnswer http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& extra_headers, const std::string& body) {
    return http_exchange(port, http_request_text(method, target, extra_headers, body), 1, method == "HEAD").front();
}

}  // namespace mvtest
