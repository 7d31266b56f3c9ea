#include "web/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <tuple>

#include "foundation/console.h"
#include "foundation/runlog.h"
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

// Bodies no larger than a form keep this part of the bound on bodies held at once to themselves.
constexpr std::size_t form_reserve_part = 16;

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
    : ioc_(ioc), app_(app), sweep_timer_(ioc), alive_(std::make_shared<bool>(true)) {}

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
        connection.link.socket.shutdown(tcp::socket::shutdown_both, ec);
        connection.link.socket.close(ec);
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
    connection.link.socket.shutdown(tcp::socket::shutdown_both, ec);
    connection.link.socket.close(ec);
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
    stalled->link.socket.set_option(asio::socket_base::linger(true, 0), ec);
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
    sweep();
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
    Exchange(HttpServer& s, Link& l, beast::flat_buffer& b, const asio::ip::address& from, std::weak_ptr<bool> a,
             Request& req)
        : server(s), link(l), buffer(b), address(from), alive(std::move(a)), reader(req) {}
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
    Link& link;
    beast::flat_buffer& buffer;
    const asio::ip::address& address;
    std::weak_ptr<bool> alive;
    RequestReader reader;
    HeadFacts head;                // what its head told
    std::size_t held = 0;          // counted in body_bytes_ and body_per_address_
    std::optional<Reply> refusal;  // the body is refused with this reply
};

// What a connection keeps from one request to the next: its request (refilled in place),
// the room of its replies' heads, its buffer, and the refusal that ends it.
struct HttpServer::Session {
    Session(Connection& c, std::weak_ptr<bool> a) : self(c), alive(std::move(a)) {
        req.remote_address = self.address.to_string();
        req.peer_closed = [&socket = self.link.socket] { return peer_has_closed(socket); };
    }
    Connection& self;
    std::weak_ptr<bool> alive;
    Request req;
    std::string head_text;
    beast::flat_buffer buffer;
    std::optional<Reply> refusal;  // the last reply: the connection ends after it
    bool refused_head = false;     // it answers a HEAD request: no body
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
    auto& reader = exchange.reader;
    while (!reader.is_done()) {
        const std::chrono::duration<double> earned(static_cast<double>(reader.body_size()) / rate);
        exchange.link.deadline = start + header_timeout + std::chrono::duration_cast<clock::duration>(earned);
        auto [ec, n] = co_await bhttp::async_read_some(exchange.link.socket, exchange.buffer, reader, tuple_awaitable);
        if (exchange.alive.expired() || ec) co_return ec;
        const std::size_t size = reader.body_size();
        if (size <= exchange.held) continue;
        const std::size_t more = size - exchange.held;
        // A body counts as large as its announced length from its first byte.
        const std::uint64_t announced = reader.content_length().value_or(0);
        const auto body_after = static_cast<std::size_t>(std::max<std::uint64_t>(size, announced));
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

asio::awaitable<HttpServer::Next> HttpServer::read_request(Session& s, Exchange& exchange) {
    Connection& self = s.self;
    set_waiting(self, true);
    if (s.buffer.size() > 0) {
        // A request sent behind the last one waits for its turn: a reply written at once does
        // not give the loop back.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (s.alive.expired()) co_return Next::end;
    } else {
        // An idle connection holds a small buffer (the room of one request head, a few
        // hundred bytes, kept from the last) until its next request begins.
        if (s.buffer.capacity() > 2048) s.buffer.shrink_to_fit();
        self.link.deadline = clock::now() + timeout;
        auto [ec, n] = co_await self.link.socket.async_read_some(s.buffer.prepare(1024), tuple_awaitable);
        if (s.alive.expired() || ec) co_return Next::end;  // closed, timed out or reset
        s.buffer.commit(n);
    }
    auto& parser = exchange.reader;
    parser.body_limit(app_.max_body);
    parser.header_limit(64 * 1024);
    beast::error_code ec = co_await read_head(self.link, s.buffer, parser, header_timeout);
    if (s.alive.expired()) co_return Next::end;
    std::optional<Reply> failure;
    if (!ec) {
        exchange.head = parser.facts();
        failure = std::move(exchange.head.refusal);
    }
    // A form is small whatever its framing: a chunked one is cut at the same size.
    if (!ec && !failure && exchange.head.form) parser.body_limit(std::min<std::uint64_t>(max_form_size, app_.max_body));
    if (!ec && !failure && !parser.is_done() && exchange.head.expects_continue) {
        // The client waits for this before it sends the body it announced.
        Reply interim;
        interim.status = 100;
        ec = co_await write_text(self.link, reply_head(interim, *wire_body(interim), 11, true), timeout);
        if (s.alive.expired()) co_return Next::end;
    }
    if (!ec && !failure && !parser.is_done()) {
        ec = co_await read_body(exchange);
        if (s.alive.expired()) co_return Next::end;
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
        co_return Next::end;  // closed, timed out or reset
    }
    // Read: no deadline while it is served.
    self.link.deadline = clock::time_point::max();
    set_waiting(self, false);
    if (!failure) co_return Next::serve;
    s.refusal = std::move(failure);
    // Known once the request line was read; a line that was not is no HEAD.
    s.refused_head = parser.method() == bhttp::verb::head;
    co_return Next::refuse;
}

asio::awaitable<void> HttpServer::serve(Session& s, Reply& reply) {
    try {
        take_target(s.req);
        co_await app_.respond(s.req, reply);
    } catch (const HttpError& e) {
        reply = error_reply(e.status(), e.reason());
    }
    release_request(s.req);
}

asio::awaitable<bool> HttpServer::write(Session& s, Reply& reply, unsigned version, bool keep_alive,
                                        bool head_only) {
    Connection& self = s.self;
    self.writing = true;
    self.progressed = clock::now();
    ReplyPace pace{self.progressed, header_timeout, static_cast<double>(std::max<std::size_t>(reply_min_rate, 1)),
                   self.progressed, s.alive};
    const beast::error_code ec =
        co_await write_reply(self.link, reply, s.head_text, version, keep_alive, head_only, pace);
    if (s.alive.expired()) co_return false;
    self.writing = false;
    co_return !ec;
}

asio::awaitable<void> HttpServer::session(Entry entry, std::weak_ptr<bool> alive) {
    if (alive.expired()) co_return;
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
        self.link.socket.set_option(tcp::no_delay(true), ec);
        self.link.socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(send_buffer)), ec);
        // Writes are tried at once, and waited for only when the socket would block.
        self.link.socket.non_blocking(true, ec);
    }
    Session s(self, alive);
    try {
        for (;;) {
            Exchange exchange(*this, self.link, s.buffer, self.address, alive, s.req);
            const Next next = co_await read_request(s, exchange);
            if (next == Next::end) co_return;
            if (next == Next::refuse) break;  // the request's body and its share of the bound are let go first
            const unsigned version = exchange.reader.version();
            const bool head = exchange.reader.method() == bhttp::verb::head;
            Reply reply;
            co_await serve(s, reply);
            if (alive.expired()) co_return;
            if (!co_await write(s, reply, version, exchange.head.keep_alive, head) || !exchange.head.keep_alive) break;
        }
        if (s.refusal) {
            if (!co_await write(s, *s.refusal, 11, false, s.refused_head)) co_return;
            set_waiting(self, true);
            co_await linger(self.link, app_.max_body, alive);
            co_return;
        }
    } catch (const std::exception& e) {
        if (!alive.expired()) console_err_line(std::string("!!!!ERROR: connection: ") + audit_text(e.what()));
        co_return;
    }
    if (alive.expired()) co_return;
    boost::system::error_code ec;
    self.link.socket.shutdown(tcp::socket::shutdown_send, ec);
}

void HttpServer::sweep() {
    if (sweeping_ || open_.empty()) return;
    sweeping_ = true;
    sweep_timer_.expires_after(sweep_every);
    sweep_timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code&) {
        if (alive.expired()) return;
        sweeping_ = false;
        const auto now = clock::now();
        for (Connection& connection : open_)
            if (!connection.closing && connection.link.deadline <= now) close(connection);
        sweep();
    });
}

asio::io_context* current_loop() { return g_current_loop; }
void set_current_loop(asio::io_context* loop) { g_current_loop = loop; }

}  // namespace mv::http
