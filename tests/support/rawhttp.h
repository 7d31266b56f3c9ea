#pragma once
// Plain loopback HTTP clients for tests that push a server: one connection kept alive for
// many requests, and many connections that send nothing.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/beasthttp.h"
#include "support/httpclient.h"

namespace mvtest {

// The answer of a reply that Beast's parser has read.
HttpAnswer answer_of(const boost::beast::http::response<boost::beast::http::string_body>& res);

// One loopback connection; requests go out one after the other on it.
class KeptConnection {
public:
    // `from`: the loopback address the connection comes from (any of 127.0.0.0/8).
    explicit KeptConnection(unsigned short port, const std::string& from = "") : socket_(ioc_) {
        if (!from.empty()) {
            socket_.open(boost::asio::ip::tcp::v4());
            socket_.bind({boost::asio::ip::make_address(from), 0});
        }
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }

    // Sends `raw` as it is and reads one answer. Throws when the connection fails.
    HttpAnswer exchange(const std::string& raw) {
        boost::asio::write(socket_, boost::asio::buffer(raw));
        namespace bhttp = boost::beast::http;
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        parser.header_limit(1024 * 1024);  // a reason phrase may repeat the request
        bhttp::read(socket_, buffer_, parser);
        return answer_of(parser.get());
    }
    // A GET with no cookie, the connection kept.
    HttpAnswer get(const std::string& target) {
        return exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// One request on a fresh connection closed afterwards.
inline HttpAnswer http_once(unsigned short port, const std::string& method, const std::string& target,
                            const std::string& extra_headers = "") {
    KeptConnection connection(port);
    return connection.exchange(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                               extra_headers + "\r\n");
}

// Sends `raw` (a request that ends the connection) on a fresh connection and reads every
// byte the server sends until it closes.
inline std::string raw_reply(unsigned short port, const std::string& raw) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(socket, boost::asio::buffer(raw));
    std::string out;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(out), ec);
    return out;
}

// The most bytes the system keeps unsent for one connection (its largest send buffer): a
// reply larger than twice this stalls for a client that reads nothing.
inline std::size_t send_buffer_most() {
    std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0, initial = 0, most = 0;
    limits >> least >> initial >> most;
    return std::max<std::size_t>(most, 4 * 1024 * 1024);
}

// The bytes the system holds unsent on the loopback connection from `local_port` to
// `remote_port` (a row of /proc/net/tcp); nullopt when there is no such connection.
inline std::optional<std::size_t> unsent_bytes(unsigned short local_port, unsigned short remote_port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        unsigned local = 0, remote = 0, state = 0;
        unsigned long unsent = 0, unread = 0;
        if (std::sscanf(line.c_str(), " %*u: %*8x:%x %*8x:%x %x %lx:%lx", &local, &remote, &state, &unsent, &unread) ==
                5 &&
            local == local_port && remote == remote_port)
            return static_cast<std::size_t>(unsent);
    }
    return std::nullopt;
}

// How IdleConnections open: what each sends once open, from which loopback address (null:
// 127.0.0.1) and the size of each one's receive buffer (0: the system's).
struct Opening {
    std::string first;
    const char* from = nullptr;
    int receive_buffer = 0;
};

// Connections to a loopback port that send nothing (or only `first`) and read nothing, closed
// with the object.
class IdleConnections {
public:
    // Opens up to `count`, stopping at the first that cannot be made (out of descriptors);
    // each sends `first` once it is open.
    IdleConnections(unsigned short port, std::size_t count, const std::string& first = "")
        : IdleConnections(port, count, Opening{first}) {}
    IdleConnections(unsigned short port, std::size_t count, const Opening& how) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (how.from) ::inet_pton(AF_INET, how.from, &from.sin_addr);
        const int one = 1;
        for (std::size_t i = 0; i < count; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            if (how.receive_buffer > 0)
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &how.receive_buffer, sizeof how.receive_buffer);
            // The port is left to connect: many connections from one address share none.
            if (how.from && (::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) != 0 ||
                             ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)) {
                ::close(fd);
                break;
            }
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                ::close(fd);
                break;
            }
            fds_.push_back(fd);
            if (!how.first.empty()) ::send(fd, how.first.data(), how.first.size(), MSG_NOSIGNAL);
        }
    }
    ~IdleConnections() { close_all(); }
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    std::size_t size() const { return fds_.size(); }
    // How many of them the server has closed, looked at without waiting.
    std::size_t closed_by_server() const {
        std::size_t closed = 0;
        for (int fd : fds_) {
            char byte;
            ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
        }
        return closed;
    }
    // How many of them have bytes from the server waiting, looked at without waiting.
    std::size_t answered() const {
        std::size_t answered = 0;
        for (int fd : fds_) {
            char byte;
            if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) ++answered;
        }
        return answered;
    }
    void close_all() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

private:
    std::vector<int> fds_;
};

}  // namespace mvtest
