#pragma once
// The browsers of the load benchmarks, on loopback: one kept-alive connection and one cookie
// jar each, requests awaited on the caller's io_context, answer times gathered per client.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Clock = std::chrono::steady_clock;

// Answer times of one kind of client; `late` counts those over `late_after`.
struct Tally {
    std::vector<double> ms;
    long errors = 0;
    long late = 0;
    Clock::duration late_after = std::chrono::seconds(2);

    void add(Clock::duration took) {
        ms.push_back(std::chrono::duration<double, std::milli>(took).count());
        if (took > late_after) ++late;
    }
    // The p-th percentile (0..100) of the times so far; 0 without any.
    double percentile(double p) {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        const std::size_t k =
            std::min(ms.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(ms.size())));
        return ms[k];
    }
};

// One browser: a kept-alive connection to 127.0.0.1:port and a cookie jar. Throws the
// connection's error (refused, time-out, cut) after closing the connection.
class Browser {
public:
    Browser(asio::io_context& ioc, unsigned short port, std::chrono::seconds timeout = std::chrono::seconds(10))
        : stream_(ioc), port_(port), timeout_(timeout) {}

    struct Answer {
        int status = 0;
        std::string body;
    };

    // Sends a request and reads its answer. As a browser does, a request that failed on a
    // kept-alive connection before any byte of its answer came (the server had closed the
    // connection while it was idle) is sent again, once, on a new connection.
    asio::awaitable<Answer> request(bhttp::verb verb, const std::string& target, const std::string& form = "") {
        const bool reused = open_;
        try {
            co_return co_await send(verb, target, form);
        } catch (const boost::system::system_error& e) {
            if (!reused || answer_begun_ || e.code() == beast::error::timeout) throw;
        }
        ++resent_;
        co_return co_await send(verb, target, form);
    }

    bool has_cookie(const std::string& name) const { return jar_.contains(name); }
    // A cookie the browser holds from an earlier visit.
    void set_cookie(const std::string& name, const std::string& value) { jar_[name] = value; }
    // A header line each of its requests carries besides Host, Sec-Fetch-Site and Cookie.
    void add_header(const std::string& name, const std::string& value) { headers_.emplace_back(name, value); }
    // Requests sent again on a new connection so far.
    long resent() const { return resent_; }
    // Whether the last failed request had the head of its answer, not all of its body.
    bool cut_short() const { return cut_short_; }

private:
    asio::awaitable<Answer> send(bhttp::verb verb, const std::string& target, const std::string& form) {
        answer_begun_ = false;
        cut_short_ = false;
        bhttp::response_parser<bhttp::string_body> parser;
        try {
            if (!open_) {
                stream_.expires_after(timeout_);
                co_await stream_.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                               asio::use_awaitable);
                open_ = true;
            }
            bhttp::request<bhttp::string_body> req(verb, target, 11);
            req.set(bhttp::field::host, "127.0.0.1");
            // As the portal's page script: a browser marks its requests as made by the page.
            req.set("Sec-Fetch-Site", "same-origin");
            std::string cookies;
            for (const auto& [name, value] : jar_) cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
            if (!cookies.empty()) req.set(bhttp::field::cookie, cookies);
            for (const auto& [name, value] : headers_) req.set(name, value);
            if (verb == bhttp::verb::post) {
                req.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
                req.body() = form;
            }
            req.prepare_payload();
            stream_.expires_after(timeout_);
            co_await bhttp::async_write(stream_, req, asio::use_awaitable);
            parser.body_limit(64 * 1024 * 1024);
            co_await bhttp::async_read(stream_, buffer_, parser, asio::use_awaitable);
            auto res = parser.release();
            for (const auto& field : res)
                if (field.name() == bhttp::field::set_cookie) keep(std::string(field.value()));
            if (!res.keep_alive()) close();
            co_return Answer{static_cast<int>(res.result_int()), std::move(res.body())};
        } catch (...) {
            answer_begun_ = parser.got_some() || buffer_.size() > 0;
            cut_short_ = parser.is_header_done();
            close();
            throw;
        }
    }

    void keep(const std::string& header) {
        const auto eq = header.find('=');
        if (eq == std::string::npos) return;
        const auto end = header.find(';', eq);
        jar_[header.substr(0, eq)] = header.substr(eq + 1, end == std::string::npos ? end : end - eq - 1);
    }
    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        stream_.close();
        open_ = false;
        buffer_.clear();
    }

    beast::tcp_stream stream_;
    unsigned short port_;
    std::chrono::seconds timeout_;
    bool open_ = false;
    bool answer_begun_ = false;
    bool cut_short_ = false;
    long resent_ = 0;
    beast::flat_buffer buffer_;
    std::map<std::string, std::string> jar_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

inline asio::awaitable<void> pause_until(Clock::time_point t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace benchclient
