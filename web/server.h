#pragma once
// The HTTP server: Boost.Beast on one io_context with one coroutine per connection (read a
// request, route it, write the reply, loop while the connection is kept alive).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "web/application.h"

namespace mv::http {

// Longest request target (path and query) that is routed; a longer one is answered 414.
inline constexpr std::size_t max_target_size = 8 * 1024;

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
