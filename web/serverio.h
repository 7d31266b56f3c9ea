#pragma once
// What the server reads and writes on one connection: a request read straight into the
// connection's request (its fields checked as they are parsed), a reply written at a
// minimum pace, the bytes a refused request still sends dropped. Each read or write is bounded by the connection's deadline, which the
// server's sweep enforces (HttpServer): no timer is armed per operation.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/optional.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "web/httpcore.h"

namespace mv::http {

using Clock = std::chrono::steady_clock;

// Longest request target (path and query) that is routed; a longer one is answered 414.
inline constexpr std::size_t max_target_size = 8 * 1024;
// Most fields of a request head; a head with more is answered 431 before it is parsed.
inline constexpr std::size_t max_head_fields = 100;

// A connection's socket (it does not block: what it cannot take at once is waited for on the
// loop) and the time its read or write in progress must have ended by: past it, the
// server's sweep closes the connection, and the operation ends with an error.
struct Link {
    explicit Link(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    Clock::time_point deadline = Clock::time_point::max();
};

// The pace a reply's write keeps: its client takes `rate` bytes a second, after a grace
// time; `progressed` (the connection's) tells when it last took some.
struct ReplyPace {
    Clock::time_point start;
    Clock::duration grace;
    double rate;
    Clock::time_point& progressed;
    std::weak_ptr<bool> alive;
    std::uint64_t sent = 0;

    Clock::time_point deadline() const {
        const std::chrono::duration<double> earned(static_cast<double>(sent) / rate);
        return start + grace + std::chrono::duration_cast<Clock::duration>(earned);
    }
};

// What the head of a request tells the server.
struct HeadFacts {
    std::optional<Reply> refusal;  // the reply refusing it before its body is read
    bool form = false;             // its body is a form
    bool expects_continue = false;
    bool keep_alive = false;
};

// Reads a request into the connection's `Request`: its method, target, fields (names
// lower-cased) and body go straight there, refilled in place, so that a request like the one
// before it on the connection costs no allocation; what the server decides on is noted as
// the fields pass. A head of more than max_head_fields fields fails as too large as the next
// one is read.
class RequestReader final : public boost::beast::http::basic_parser<true> {
public:
    explicit RequestReader(Request& req) : req_(req) {}
    // Once the head is done.
    HeadFacts facts() const;
    boost::beast::http::verb method() const { return method_; }
    unsigned version() const { return version_; }
    std::size_t body_size() const { return req_.body.size(); }

private:
    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                         boost::beast::string_view target, int version, boost::system::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                       boost::beast::string_view value, boost::system::error_code& ec) override;
    void on_header_impl(boost::system::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) override;
    std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::system::error_code& ec) override;
    void on_finish_impl(boost::system::error_code&) override {}

    Request& req_;
    boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
    unsigned version_ = 11;
    std::size_t fields_ = 0;
    std::size_t hosts_ = 0, codings_ = 0;
    bool bad_host_ = false, coded_ = false, chunked_alone_ = true, expect_ = false;
    std::optional<std::string> content_type_, connection_;
};

// Reads a request head into `reader`: the bytes already in `buffer` first (a head that came
// whole is parsed at once), then what comes within `time`. While the head is not whole, a
// line ended by a bare LF fails it at once as a bad line ending (the parser would wait for
// an end that never comes), and more than max_head_fields fields as too large.
boost::asio::awaitable<boost::system::error_code> read_head(Link& link, boost::beast::flat_buffer& buffer,
                                                            RequestReader& reader, Clock::duration time);

// Makes the request read its path and query from its target. Throws HttpError(400) for a
// target that is no origin form.
void take_target(Request& req);
// What one request alone holds goes once it is answered; what the next one refills stays
// (its route's parameters too: the router sets them for each request).
void release_request(Request& req);

// Writes one reply: its head (made in `head`, the connection's), its text, the kept bytes
// that follow it and their trailer in one gathered write (kept bytes are never copied for
// one reply), then a file's bytes, handed by the system from the file to the socket (a
// stalled client holds no buffer of its reply); without the body for a HEAD request. A file
// that cannot be sent any more is answered 404.
boost::asio::awaitable<boost::system::error_code> write_reply(Link& link, Reply& reply, std::string& head,
                                                              unsigned version, bool keep_alive, bool head_only,
                                                              ReplyPace& pace);
// Writes `text` whole within `time` (an interim reply).
boost::asio::awaitable<boost::system::error_code> write_text(Link& link, const std::string& text,
                                                             Clock::duration time);

// Ends a connection after a refusal: what the client still sends (a body refused unread) is
// read and dropped, up to `most` bytes for at most 5 s while it keeps coming, since closing
// with it unread would reset the connection and could take the reply away before the client
// reads it.
boost::asio::awaitable<void> linger(Link& link, std::size_t most, std::weak_ptr<bool> alive);

// Whether the client closed its side (or reset it): a peek that reads an end or an error.
// Data waiting (a next request) or nothing yet means it is still there.
bool peer_has_closed(boost::asio::ip::tcp::socket& socket);

}  // namespace mv::http
