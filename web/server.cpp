#include "web/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/console.h"
#include "foundation/runlog.h"
#include "foundation/textkit.h"
#include "web/forms.h"
#include "web/wire.h"

namespace mv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

thread_local asio::io_context* g_current_loop = nullptr;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using clock = std::chrono::steady_clock;

// A request head's fields are held in its connection's own room (fields_room) while the
// request is served: let go at once when the next one begins, never one by one.
using RequestParser = bhttp::request_parser<bhttp::string_body, std::pmr::polymorphic_allocator<char>>;
constexpr std::size_t fields_room = 2048;

// Bodies no larger than a form keep this part of the bound on bodies held at once to themselves.
constexpr std::size_t form_reserve_part = 16;

// The pace a reply's write keeps: its client takes `rate` bytes a second, after a grace
// time; `progressed` (the connection's) tells when it last took some.
struct ReplyPace {
    clock::time_point start;
    clock::duration grace;
    double rate;
    clock::time_point& progressed;
    std::weak_ptr<bool> alive;
    std::uint64_t sent = 0;

    clock::time_point deadline() const {
        const std::chrono::duration<double> earned(static_cast<double>(sent) / rate);
        return start + grace + std::chrono::duration_cast<clock::duration>(earned);
    }
};

// Writes `buffers` whole, each piece the client takes moving the deadline on.
template <class Buffers>
asio::awaitable<beast::error_code> write_paced(beast::tcp_stream& stream, const Buffers& buffers, ReplyPace& pace) {
    beast::buffers_suffix<Buffers> rest(buffers);
    while (beast::buffer_bytes(rest) > 0) {
        stream.expires_at(pace.deadline());
        auto [ec, n] = co_await stream.async_write_some(rest, tuple_awaitable);
        if (pace.alive.expired()) co_return beast::error_code(asio::error::operation_aborted);
        if (ec) co_return ec;
        rest.consume(n);
        pace.sent += n;
        pace.progressed = clock::now();
    }
    co_return beast::error_code{};
}

// Sends the `size` bytes of a file from its start, read in pieces and written as they come;
// a file shorter than that by now fails the write (its length was sent).
asio::awaitable<beast::error_code> send_file(beast::tcp_stream& stream, const FileBody& file, std::uint64_t size,
                                             ReplyPace& pace) {
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, 64 * 1024)));
    std::uint64_t sent = 0;
    while (sent < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - sent));
        const ssize_t n = ::pread(file.fd->get(), piece.data(), want, static_cast<off_t>(sent));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) co_return beast::error_code(n < 0 ? errno : EIO, boost::system::system_category());
        const beast::error_code ec =
            co_await write_paced(stream, asio::buffer(piece.data(), static_cast<std::size_t>(n)), pace);
        if (ec) co_return ec;
        sent += static_cast<std::uint64_t>(n);
    }
    co_return beast::error_code{};
}

// Writes one reply: its head (made in `head`, the connection's), its text, the kept bytes
// that follow it and their trailer in one gathered write (kept bytes, often the larger part,
// are never copied for one reply), then a file's bytes; without the body for a HEAD request.
// A file that cannot be sent any more is answered 404.
asio::awaitable<beast::error_code> write_reply(beast::tcp_stream& stream, Reply& reply, std::string& head,
                                               unsigned version, bool keep_alive, bool head_only, ReplyPace& pace) {
    auto body = wire_body(reply);
    if (!body) {
        reply = error_reply(404, "Not Found");
        body = wire_body(reply);
    }
    reply_head(head, reply, *body, version, keep_alive);
    if (head_only || body->bodiless) co_return co_await write_paced(stream, asio::buffer(head), pace);
    const std::array<asio::const_buffer, 4> parts{asio::buffer(head), asio::buffer(body->text),
                                                  asio::buffer(body->kept), asio::buffer(body->trailer)};
    beast::error_code ec = co_await write_paced(stream, parts, pace);
    if (!ec && body->file) ec = co_await send_file(stream, *body->file, body->file_size, pace);
    co_return ec;
}

// Whether a Host field's value is a host with an optional port (or empty), as a URI has it.
bool is_host_value(std::string_view value) {
    static constexpr std::string_view allowed = "-._~%!$&'()*+,;=:[]";
    return std::all_of(value.begin(), value.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || allowed.find(c) != std::string_view::npos;
    });
}

// The reply refusing a request head before its body is read; nothing when it is served.
std::optional<Reply> refusal_of_head(const RequestParser& parser) {
    const auto& head = parser.get();
    if (head.target().size() > max_target_size) return error_reply(414, "URI Too Long");
    const auto length = parser.content_length();
    if (length && *length > max_form_size && is_form(head[bhttp::field::content_type]))
        return error_reply(413, "Payload Too Large");
    // A body framed by any coding but chunked alone has no length the server can trust: the
    // connection ends after the refusal, so what follows is never taken as a request.
    bool coded = false;
    std::vector<std::string> codings;
    for (const auto& field : head) {
        if (field.name() != bhttp::field::transfer_encoding) continue;
        coded = true;
        for (const auto& item : split(field.value(), ','))
            if (!trim(item).empty()) codings.push_back(ascii_lower(trim(item)));
    }
    if (coded && (codings.size() != 1 || codings.front() != "chunked")) return error_reply(400, "Bad Request");
    // A message of HTTP/1.0 has no chunked framing: its length cannot be trusted either.
    if (coded && head.version() < 11) return error_reply(400, "Bad Request");
    // One Host, and one at least from HTTP/1.1 on: a request naming two sites, or none, is
    // refused rather than guessed at.
    std::size_t hosts = 0;
    for (const auto& field : head)
        if (field.name() == bhttp::field::host && (++hosts > 1 || !is_host_value(field.value())))
            return error_reply(400, "Bad Request");
    if (hosts == 0 && head.version() >= 11) return error_reply(400, "Bad Request");
    return std::nullopt;
}

// Whether the request asks for an interim 100 before it sends its body.
bool expects_continue(const RequestParser& parser) {
    const auto& head = parser.get();
    if (head.version() < 11) return false;
    for (const auto& field : head)
        if (field.name() == bhttp::field::expect && ascii_lower(trim(field.value())) == "100-continue") return true;
    return false;
}

// Reads a request head into `parser`: the bytes already in `buffer` first (a head that came
// whole is parsed at once), then what comes within `time`. A line ended by a bare LF fails the
// head at once as a bad line ending: the parser would wait for an end that never comes.
asio::awaitable<beast::error_code> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             RequestParser& parser,
                                             std::chrono::steady_clock::duration time) {
    bool timed = false;
    std::size_t scanned = 0;  // bytes at the buffer's start known to hold no bare LF
    for (;;) {
        if (buffer.size() > 0) {
            beast::error_code ec;
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            scanned -= std::min(used, scanned);
            if (ec != bhttp::error::need_more && (ec || parser.is_header_done())) co_return ec;
        }
        const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
        for (std::size_t at = held.find('\n', scanned); at != std::string_view::npos; at = held.find('\n', at + 1))
            if (at == 0 || held[at - 1] != '\r') co_return bhttp::error::bad_line_ending;
        scanned = held.size();
        if (!timed) stream.expires_after(time);
        timed = true;
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), tuple_awaitable);
        if (ec) co_return ec;
        buffer.commit(n);
    }
}

// Ends a connection after a refusal: what the client still sends (a body refused unread) is
// read and dropped, up to `most` bytes for at most 5 s while it keeps coming, since closing
// with it unread would reset the connection and could take the reply away before the client
// reads it.
asio::awaitable<void> linger(beast::tcp_stream& stream, std::size_t most, std::weak_ptr<bool> alive) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::seconds(5);
    std::size_t dropped = 0;
    std::array<char, 16 * 1024> scrap;
    while (dropped < most && clock::now() < end) {
        stream.expires_at(std::min(end, clock::now() + std::chrono::seconds(1)));
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(scrap), tuple_awaitable);
        if (alive.expired() || rec) co_return;
        dropped += n;
    }
}

// Whether the client closed its side (or reset it): a peek that reads an end or an error.
// Data waiting (a next request) or nothing yet means it is still there.
bool peer_has_closed(tcp::socket& socket) {
    if (!socket.is_open()) return true;
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a request target is a path of plain characters alone (RFC 3986's pchar and "/",
// no percent escape, no query): an origin form whose decoded path is itself.
bool plain_path(std::string_view target) {
    static const std::array<bool, 256> plain = [] {
        std::array<bool, 256> table{};
        for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
        for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
        for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
        for (const char c : std::string_view("-._~!$&'()*+,;=:@/")) table[static_cast<unsigned char>(c)] = true;
        return table;
    }();
    return !target.empty() && target.front() == '/' &&
           std::all_of(target.begin(), target.end(), [](char c) { return plain[static_cast<unsigned char>(c)]; });
}

// Sets `text` to `value`, left as it is when equal: a client sends the same fields request
// after request.
void refill(std::string& text, std::string_view value) {
    if (text != value) text.assign(value);
}

// Makes `req`, the connection's request, the request of `msg`: its strings and lists are
// refilled in place, so that a request like the one before it on the connection costs no
// allocation. Throws HttpError(400) for a target that is no origin form.
void fill_request(Request& req, RequestParser::value_type& msg) {
    refill(req.method, msg.method_string());
    const std::string_view target(msg.target());
    refill(req.target, target);
    req.query.clear();
    if (plain_path(target)) {
        refill(req.path, target);
    } else {
        // Parsed from the request's own copy: Boost.URL reads its query up to a NUL.
        auto url = boost::urls::parse_origin_form(req.target);
        if (!url) throw HttpError(400, "bad request target");
        req.path = url->path();
        if (req.path.find('\0') != std::string::npos) throw HttpError(400, "bad request target");
        if (url->has_query()) {
            boost::urls::encoding_opts opt;
            opt.space_as_plus = true;
            for (const auto& p : boost::urls::params_view(url->encoded_query(), opt))
                req.query.emplace_back(p.key, p.has_value ? p.value : std::string());
        }
    }
    std::size_t fields = 0;
    for (const auto& field : msg) {
        if (fields == req.headers.size()) req.headers.emplace_back();
        auto& [name, value] = req.headers[fields++];
        const std::string_view given = field.name_string();
        const bool same_name = name.size() == given.size() && std::equal(name.begin(), name.end(), given.begin(),
                                                                         [](char lowered, char c) {
                                                                             return lowered == ascii_lower_char(c);
                                                                         });
        if (!same_name) {
            name.assign(given);
            for (char& c : name) c = ascii_lower_char(c);
        }
        refill(value, field.value());
    }
    req.headers.resize(fields);
    req.body = std::move(msg.body());
}

// What one request alone holds goes once it is answered; what the next one refills stays.
void release_request(Request& req) {
    req.ctx.reset();
    req.form.reset();
    req.route_params.clear();
    std::string().swap(req.body);
}

}  // namespace

std::size_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(limit.rlim_cur);
}

HttpServer::HttpServer(asio::io_context& ioc, HttpApp& app)
    : ioc_(ioc), app_(app), alive_(std::make_shared<bool>(true)) {}

HttpServer::~HttpServer() {
    alive_.reset();
    if (acceptor_) {
        boost::system::error_code ec;
        acceptor_->close(ec);
    }
}

void HttpServer::listen(const std::string& address, unsigned short port) {
    tcp::endpoint endpoint(asio::ip::make_address(address), port);
    tcp::acceptor acceptor(ioc_);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // Waiting connections are taken without waiting once one has been accepted.
    acceptor.non_blocking(true);
    acceptor_.emplace(std::move(acceptor));
    // Descriptors are left for the files a request opens (pairing files, pages, sessions).
    rlimit limit{};
    cap_ = max_connections;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const auto fds = static_cast<std::size_t>(limit.rlim_cur);
        const std::size_t reserve = std::max<std::size_t>(64, fds / 8);
        cap_ = std::min(cap_, fds > reserve + 16 ? fds - reserve : 16);
    }
    cap_ = std::max<std::size_t>(cap_, 1);
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
}

unsigned short HttpServer::port() const { return acceptor_ ? acceptor_->local_endpoint().port() : 0; }

void HttpServer::stop() {
    boost::system::error_code ec;
    if (acceptor_) acceptor_->close(ec);
    for (auto& connection : open_) {
        connection.socket->shutdown(tcp::socket::shutdown_both, ec);
        connection.socket->close(ec);
    }
}

void HttpServer::set_waiting(Connection& connection, bool waiting) {
    if (connection.closing || waiting == connection.waiting.has_value()) return;
    if (waiting) {
        connection.waiting = waiting_.insert(waiting_.end(), &connection);
    } else {
        waiting_.erase(*connection.waiting);
        connection.waiting.reset();
    }
}

void HttpServer::forget(Connection& connection) {
    if (connection.closing) return;
    set_waiting(connection, false);
    connection.closing = true;
    --live_;
    auto known = per_address_.find(connection.address);
    if (known != per_address_.end() && --known->second == 0) per_address_.erase(known);
}

void HttpServer::close(Connection& connection) {
    forget(connection);
    boost::system::error_code ec;
    connection.socket->shutdown(tcp::socket::shutdown_both, ec);
    connection.socket->close(ec);
}

bool HttpServer::reply_stalled(const Connection& connection, clock::time_point now, clock::duration stall) const {
    return !connection.closing && connection.writing && now - connection.progressed >= stall;
}

std::size_t HttpServer::stalled_replies() const {
    const auto now = clock::now();
    return static_cast<std::size_t>(std::count_if(open_.begin(), open_.end(), [&](const Connection& c) {
        return reply_stalled(c, now, reply_stall);
    }));
}

bool HttpServer::below_share(const asio::ip::address& address) const {
    const auto known = per_address_.find(address);
    const std::size_t held = known == per_address_.end() ? 0 : known->second;
    const std::size_t addresses = per_address_.size() + (known == per_address_.end() ? 1 : 0);
    return held < cap_ / addresses;
}

bool HttpServer::close_longest_waiting(const asio::ip::address* address, clock::duration stall) {
    for (Connection* connection : waiting_) {
        if (address && connection->address != *address) continue;
        close(*connection);
        return true;
    }
    const auto now = clock::now();
    Connection* stalled = nullptr;
    for (Connection& connection : open_) {
        if (!reply_stalled(connection, now, stall) || (address && connection.address != *address)) continue;
        if (!stalled || connection.progressed < stalled->progressed) stalled = &connection;
    }
    if (!stalled) return false;
    // What its client left unread is dropped at once rather than kept for it by the system.
    boost::system::error_code ec;
    stalled->socket->set_option(asio::socket_base::linger(true, 0), ec);
    close(*stalled);
    return true;
}

void HttpServer::admit(tcp::socket socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    const asio::ip::address address = peer.address();
    auto known = per_address_.find(address);
    const bool address_has_room = known == per_address_.end() ||
                                  known->second < std::max<std::size_t>(max_per_address, 1) ||
                                  close_longest_waiting(&address, reply_stall);
    // At the cap, an address below its share is let in at once, in the place of the reply
    // whose client has stopped reading the longest, stalled long or not.
    const bool server_has_room =
        address_has_room && (live_ < cap_ || close_longest_waiting(nullptr, reply_stall) ||
                             (below_share(address) && close_longest_waiting(nullptr, clock::duration::zero())));
    if (!server_has_room) {
        socket.close(ec);  // every connection it could replace is busy: this one waits for none
        return;
    }
    // Counted now: a burst accepted at once meets the caps one connection after the other.
    Entry entry = open_.emplace(open_.end(), std::move(socket), address);
    ++live_;
    ++per_address_[address];
    asio::co_spawn(ioc_, session(entry, alive_), asio::detached);
}

asio::awaitable<void> HttpServer::accept_loop() {
    std::weak_ptr<bool> alive = alive_;
    asio::steady_timer pause(ioc_);
    for (;;) {
        if (alive.expired() || !acceptor_ || !acceptor_->is_open()) co_return;
        auto [ec, socket] = co_await acceptor_->async_accept(tuple_awaitable);
        if (alive.expired()) co_return;
        if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
            ec.value() == ENFILE) {
            // Out of descriptors: free one and let the loop breathe instead of retrying at once.
            close_longest_waiting(nullptr, reply_stall);
            pause.expires_after(accept_pause);
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        if (ec) continue;  // a connection that failed before it was accepted
        admit(std::move(socket));
        for (;;) {
            boost::system::error_code more;
            tcp::socket next = acceptor_->accept(more);
            if (more) break;  // none waiting (or an error the next async accept reports)
            admit(std::move(next));
        }
    }
}

// One request being read: its parser and the bytes of body it holds against the servers' bound.
struct HttpServer::Exchange {
    Exchange(HttpServer& s, beast::tcp_stream& st, beast::flat_buffer& b, const asio::ip::address& from,
             std::weak_ptr<bool> a, std::pmr::memory_resource* fields)
        : server(s),
          stream(st),
          buffer(b),
          address(from),
          alive(std::move(a)),
          parser(std::piecewise_construct, std::make_tuple(),
                 std::make_tuple(std::pmr::polymorphic_allocator<char>(fields))) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() {
        if (alive.expired() || held == 0) return;
        server.body_bytes_ -= held;
        auto known = server.body_per_address_.find(address);
        if (known != server.body_per_address_.end() && (known->second -= held) == 0)
            server.body_per_address_.erase(known);
    }
    HttpServer& server;
    beast::tcp_stream& stream;
    beast::flat_buffer& buffer;
    const asio::ip::address& address;
    std::weak_ptr<bool> alive;
    RequestParser parser;
    std::size_t held = 0;          // counted in body_bytes_ and body_per_address_
    std::optional<Reply> refusal;  // the body is refused with this reply
};

bool HttpServer::body_fits(const asio::ip::address& address, std::size_t more, std::size_t body_after) const {
    const std::size_t for_any = max_body_total - max_body_total / form_reserve_part;
    if (body_bytes_ + more > (body_after <= max_form_size ? max_body_total : for_any)) return false;
    const auto known = body_per_address_.find(address);
    const std::size_t held = known == body_per_address_.end() ? 0 : known->second;
    const std::size_t share = std::max(max_body_total / std::max<std::size_t>(body_shares, 1), app_.max_body);
    return held + more <= share;
}

asio::awaitable<beast::error_code> HttpServer::read_body(Exchange& exchange) {
    const auto start = clock::now();
    const double rate = static_cast<double>(std::max<std::size_t>(body_min_rate, 1));
    auto& body = exchange.parser.get().body();
    while (!exchange.parser.is_done()) {
        const std::chrono::duration<double> earned(static_cast<double>(body.size()) / rate);
        exchange.stream.expires_at(start + header_timeout + std::chrono::duration_cast<clock::duration>(earned));
        auto [ec, n] =
            co_await bhttp::async_read_some(exchange.stream, exchange.buffer, exchange.parser, tuple_awaitable);
        if (exchange.alive.expired() || ec) co_return ec;
        if (body.size() <= exchange.held) continue;
        const std::size_t more = body.size() - exchange.held;
        // A body counts as large as its announced length from its first byte.
        const std::uint64_t announced = exchange.parser.content_length().value_or(0);
        const auto body_after = static_cast<std::size_t>(std::max<std::uint64_t>(body.size(), announced));
        if (!body_fits(exchange.address, more, body_after)) {
            exchange.refusal = error_reply(503, "Service Unavailable");
            exchange.refusal->headers.emplace_back("Retry-After", "5");
            co_return beast::error_code{};
        }
        body_bytes_ += more;
        body_per_address_[exchange.address] += more;
        exchange.held += more;
    }
    co_return beast::error_code{};
}

asio::awaitable<void> HttpServer::session(Entry entry, std::weak_ptr<bool> alive) {
    if (alive.expired()) co_return;
    beast::tcp_stream stream(std::move(entry->pending));
    entry->socket = &stream.socket();
    struct Unregister {
        std::weak_ptr<bool> alive;
        HttpServer& server;
        Entry entry;
        ~Unregister() {
            if (alive.expired()) return;
            server.forget(*entry);
            server.open_.erase(entry);
        }
    } unregister{alive, *this, entry};
    Connection& self = *entry;
    if (self.closing) co_return;  // closed to make room before it started
    {
        // Replies go out as head and body writes: without this, Nagle holds the second.
        boost::system::error_code ec;
        stream.socket().set_option(tcp::no_delay(true), ec);
        stream.socket().set_option(asio::socket_base::send_buffer_size(static_cast<int>(send_buffer)), ec);
    }

    // The connection's request, refilled for each of its requests (fill_request), and the
    // room of its replies' heads.
    Request req;
    std::string reply_head_text;
    req.remote_address = self.address.to_string();
    req.peer_closed = [&stream] { return peer_has_closed(stream.socket()); };
    // A reply's write from now, its progress kept on the connection for the room it may make.
    auto reply_pace = [this, &self, &alive] {
        self.writing = true;
        self.progressed = clock::now();
        return ReplyPace{self.progressed, header_timeout, static_cast<double>(std::max<std::size_t>(reply_min_rate, 1)),
                         self.progressed, alive};
    };
    beast::flat_buffer buffer;
    std::array<std::byte, fields_room> room;
    std::pmr::monotonic_buffer_resource fields(room.data(), room.size());
    std::optional<Reply> refusal;  // the last reply: the connection ends after it
    bool refused_head = false;     // it answers a HEAD request: no body
    try {
        for (;;) {
            set_waiting(self, true);
            fields.release();
            if (buffer.size() == 0) {
                // An idle connection holds a small buffer (the room of one request head, a few
                // hundred bytes, kept from the last) until its next request begins.
                if (buffer.capacity() > 2048) buffer.shrink_to_fit();
                stream.expires_after(timeout);
                auto [ec, n] = co_await stream.async_read_some(buffer.prepare(1024), tuple_awaitable);
                if (alive.expired() || ec) co_return;  // closed, timed out or reset
                buffer.commit(n);
            }
            Exchange exchange(*this, stream, buffer, self.address, alive, &fields);
            auto& parser = exchange.parser;
            parser.body_limit(app_.max_body);
            parser.header_limit(64 * 1024);
            // A head that came whole is parsed at once: waiting for it would cost the loop a
            // round for every request.
            beast::error_code ec = co_await read_head(stream, buffer, parser, header_timeout);
            if (alive.expired()) co_return;
            std::optional<Reply> failure;
            if (!ec) failure = refusal_of_head(parser);
            // A form is small whatever its framing: a chunked one is cut at the same size.
            if (!ec && !failure && is_form(parser.get()[bhttp::field::content_type]))
                parser.body_limit(std::min<std::uint64_t>(max_form_size, app_.max_body));
            if (!ec && !failure && !parser.is_done() && expects_continue(parser)) {
                // The client waits for this before it sends the body it announced.
                Reply interim;
                interim.status = 100;
                const std::string go_on = reply_head(interim, *wire_body(interim), 11, true);
                stream.expires_after(timeout);
                std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(go_on), tuple_awaitable);
                if (alive.expired()) co_return;
            }
            if (!ec && !failure && !parser.is_done()) {
                ec = co_await read_body(exchange);
                if (alive.expired()) co_return;
                failure = std::move(exchange.refusal);
            }
            if (failure) {
                // already decided
            } else if (ec == bhttp::error::body_limit) {
                failure = error_reply(413, "Payload Too Large");
            } else if (ec == bhttp::error::header_limit) {
                failure = error_reply(431, "Request Header Fields Too Large");
            } else if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                       ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                failure = error_reply(400, "Bad Request");
            } else if (ec) {
                co_return;  // closed, timed out or reset
            }
            set_waiting(self, false);
            if (failure) {
                refusal = std::move(failure);
                // Known once the request line was read; a line that was not is no HEAD.
                refused_head = parser.get().method() == bhttp::verb::head;
                break;  // the request's body and its share of the bound are let go first
            }

            auto& msg = parser.get();
            const bool keep_alive = msg.keep_alive();
            const unsigned version = msg.version();
            const bool head = msg.method() == bhttp::verb::head;
            Reply reply;
            try {
                fill_request(req, msg);
                reply = co_await app_.handle(req);
            } catch (const HttpError& e) {
                reply = error_reply(e.status(), e.reason());
            }
            release_request(req);
            if (alive.expired()) co_return;

            auto pace = reply_pace();
            const beast::error_code wec =
                co_await write_reply(stream, reply, reply_head_text, version, keep_alive, head, pace);
            if (alive.expired()) co_return;
            self.writing = false;
            if (wec || !keep_alive) break;
        }
        if (refusal) {
            auto pace = reply_pace();
            const beast::error_code wec =
                co_await write_reply(stream, *refusal, reply_head_text, 11, false, refused_head, pace);
            if (alive.expired() || wec) co_return;
            self.writing = false;
            set_waiting(self, true);
            co_await linger(stream, app_.max_body, alive);
            co_return;
        }
    } catch (const std::exception& e) {
        if (!alive.expired()) console_err_line(std::string("!!!!ERROR: connection: ") + audit_text(e.what()));
        co_return;
    }
    if (alive.expired()) co_return;
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::io_context* current_loop() { return g_current_loop; }
void set_current_loop(asio::io_context* loop) { g_current_loop = loop; }

}  // namespace mv::http
