#pragma once
// What the server reads and writes on one connection: a request's head (its fields taken
// and checked in one pass), a reply written at a minimum pace, the bytes a refused request
// still sends dropped. Each read or write is bounded by the connection's deadline, which the
// server's sweep enforces (HttpServer): no timer is armed per operation.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>

#include "web/httpcore.h"

namespace mv::http {

using Clock = std::chrono::steady_clock;

// A request head's fields are held in its connection's own room while the request is
// served: let go at once when the next one begins, never one by one.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body,
                                                         std::pmr::polymorphic_allocator<char>>;
inline constexpr std::size_t fields_room = 2048;
// Longest request target (path and query) that is routed; a longer one is answered 414.
inline constexpr std::size_t max_target_size = 8 * 1024;
// Most fields of a request head; a head with more is answered 431 before it is parsed.
inline constexpr std::size_t max_head_fields = 100;

// A connection's socket and the time its read or write in progress must have ended by: past
// it, the server's sweep closes the connection, and the operation ends with an error.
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

// Reads a request head into `parser`: the bytes already in `buffer` first (a head that came
// whole is parsed at once), then what comes within `time`. A line ended by a bare LF fails
// the head at once as a bad line ending (the parser would wait for an end that never comes),
// and a head of more than max_head_fields fields as too large, before the parser sees it.
boost::asio::awaitable<boost::system::error_code> read_head(Link& link, boost::beast::flat_buffer& buffer,
                                                            RequestParser& parser, Clock::duration time);

// What the head of a request tells the server, its fields taken into the connection's
// `Request` (names lower-cased, refilled in place) in the same pass.
struct HeadFacts {
    std::optional<Reply> refusal;  // the reply refusing it before its body is read
    bool form = false;             // its body is a form
    bool expects_continue = false;
    bool keep_alive = false;
};
HeadFacts take_head(Request& req, const RequestParser& parser);

// Makes `req` the request of `msg`, whose fields take_head took: its method, target, path,
// query and body. Throws HttpError(400) for a target that is no origin form.
void take_request(Request& req, RequestParser::value_type& msg);
// What one request alone holds goes once it is answered; what the next one refills stays.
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
