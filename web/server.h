#pragma once
// The HTTP server: Boost.Beast's parser on one io_context with one coroutine per connection
// (read a request, serve it, write the reply, loop while the connection is kept alive), and
// one sweep of the connections' deadlines for all of them.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "web/application.h"
#include "web/serverio.h"

namespace mv::http {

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

    // Idle time allowed before a request's first byte.
    std::chrono::seconds timeout{30};
    // Time allowed for a request head from its first byte. A body gets the same time, plus
    // one second for each `body_min_rate` bytes it has sent: a slower sender is closed.
    std::chrono::seconds header_timeout{10};
    std::size_t body_min_rate = 64 * 1024;
    // A reply's write gets `header_timeout`, plus one second for each `reply_min_rate` bytes
    // the client has taken: a slower reader is closed.
    std::size_t reply_min_rate = 32 * 1024;
    // A reply whose client has taken nothing for this long is stalled: it may be closed to
    // make room for a new connection.
    std::chrono::milliseconds reply_stall{1000};
    // What the system keeps unsent for one connection (it doubles this for its own use): a
    // client that reads nothing holds no more of its reply, which then stalls, instead of
    // the system's largest buffer that thousands of such clients would exhaust.
    std::size_t send_buffer = 64 * 1024;
    // Bytes of request bodies held at once by all connections; a body that would pass it is
    // answered 503 and its connection closed. One address holds at most a `body_shares`th
    // of it (or the largest body when that is more), and a part of it is kept for bodies no
    // larger than a form.
    std::size_t max_body_total = 32 * 1024 * 1024;
    std::size_t body_shares = 4;
    // Most connections open at once (lowered at listen to what the descriptor limit allows).
    // A new connection beyond it closes the connection that has waited longest for its
    // client (idle, or sending a request's head or body), else the one whose reply has been
    // stalled longest; one from an address below its share (the cap divided among the
    // addresses holding connections) closes, failing those, the reply whose client has
    // stopped reading the longest, at once. Otherwise the new one is closed.
    std::size_t max_connections = 2000;
    // Most connections open at once from one address; beyond it the new connection takes
    // the place of that address's connection waiting longest (or stalled longest), or is
    // closed.
    std::size_t max_per_address = 64;
    // Pause of the accept loop when the process is out of descriptors.
    std::chrono::milliseconds accept_pause{100};

    // Connections open now, bytes of request bodies held now, and replies stalled now (for
    // the tests and the benchmark).
    std::size_t open_connections() const { return live_; }
    std::size_t body_bytes() const { return body_bytes_; }
    std::size_t stalled_replies() const;

    // How often the deadlines of the connections' reads and writes are looked at.
    std::chrono::milliseconds sweep_every{100};

private:
    struct Connection {
        Connection(boost::asio::ip::tcp::socket s, boost::asio::ip::address a)
            : link(std::move(s)), address(std::move(a)) {}
        Link link;
        boost::asio::ip::address address;
        bool closing = false;
        std::optional<std::list<Connection*>::iterator> waiting;  // in waiting_ while waiting
        bool writing = false;                                     // a reply is being written
        std::chrono::steady_clock::time_point progressed;         // the reply's last bytes taken
    };
    using Entry = std::list<Connection>::iterator;
    struct Exchange;
    struct Session;
    enum class Next { serve, refuse, end };
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> session(Entry entry, std::weak_ptr<bool> alive);
    // Reads the next request of the connection (its head, checked, then its body): to serve,
    // to refuse (its reply in the session) or the connection's end.
    boost::asio::awaitable<Next> read_request(Session& s, Exchange& exchange);
    boost::asio::awaitable<boost::system::error_code> read_body(Exchange& exchange);
    // Makes `reply` the reply to the request read.
    boost::asio::awaitable<void> serve(Session& s, Reply& reply);
    // Writes a reply at the pace the server asks of its readers; false when it failed.
    boost::asio::awaitable<bool> write(Session& s, Reply& reply, unsigned version, bool keep_alive, bool head_only);
    // Whether `more` bytes of body fit beside what is held, for a body (of `address`) that
    // would then hold `body_after`.
    bool body_fits(const boost::asio::ip::address& address, std::size_t more, std::size_t body_after) const;
    void admit(boost::asio::ip::tcp::socket socket);
    void set_waiting(Connection& connection, bool waiting);
    // Whether its reply has been written without its client taking any of it for `stall`.
    bool reply_stalled(const Connection& connection, std::chrono::steady_clock::time_point now,
                       std::chrono::steady_clock::duration stall) const;
    // Whether `address` holds fewer connections than its share of the cap.
    bool below_share(const boost::asio::ip::address& address) const;
    // Closes the connection that has waited longest for its client, else the one whose reply
    // has been stalled longest, for `stall` at least (of `address` only when given); false
    // when none does.
    bool close_longest_waiting(const boost::asio::ip::address* address, std::chrono::steady_clock::duration stall);
    void close(Connection& connection);
    // Counts a connection out of the live ones (once).
    void forget(Connection& connection);
    // Closes, every sweep_every while connections are open, those past their deadline.
    void sweep();

    boost::asio::io_context& ioc_;
    HttpApp& app_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::list<Connection> open_;
    std::list<Connection*> waiting_;                               // waiting longest first
    std::map<boost::asio::ip::address, std::size_t> per_address_;  // live connections
    std::size_t live_ = 0;                                         // open and not being closed
    std::size_t cap_ = 0;                                          // max_connections as the descriptor limit allows
    std::size_t body_bytes_ = 0;
    std::map<boost::asio::ip::address, std::size_t> body_per_address_;  // bytes held, when some
    boost::asio::steady_timer sweep_timer_;
    bool sweeping_ = false;  // the sweep's timer is armed
    std::shared_ptr<bool> alive_;
};

// Raises the soft limit of open descriptors to the hard limit; answers the limit now in force.
std::size_t raise_descriptor_limit();

// The event loop recorded as current for this thread (nullptr when none).
boost::asio::io_context* current_loop();
void set_current_loop(boost::asio::io_context* loop);

}  // namespace mv::http
