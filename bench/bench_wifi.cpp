// The venue's air at a round's start, on loopback: the bytes each phone moves to open the
// round page and follow it, as a browser does today against what the server sends now.
//
//   bench_wifi --port P --trn OPEN --round 6 --user U --password PW [--phones 300]
//
// Each phone has its own connection and cookie and sends a browser's headers (the
// navigation's, a style sheet's, a script's, an icon's, the page script's fetch), with
// "Accept-Encoding: gzip, deflate, br". Its cache follows the answers: validators are sent
// back as If-None-Match / If-Modified-Since, a max-age spares the request while it lasts,
// and the page script's fetches always revalidate ("no-cache"). The phones first open the
// round page (HTML, then the style sheet, the icon, the script and the feed the page names),
// open it again later (once while the max-age lasts, once after it), then poll the feed
// three times; an arbiter enters a result between the first and the second poll. The feed
// is read from its file once before the phones ask for it (at the start, after the entry),
// as the first of many phones polling over a period would have it read. Last, each phone
// opens a player's card (its page, then what it names and the card's data) and polls the
// card twice, unchanged.
//
// Today's figures: the same phones and requests against the same server, without the
// validators and the compression, as the server and its page script behaved before (every
// answer whole, the header lines the server did not send then left out of the count, the
// Accept-Encoding line the browser sends counted all the same).
//
// Bytes on the wire: the HTTP bytes both ways (request and answer, headers and body).
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/gzipkit.h"
#include "foundation/textkit.h"
#include "foundation/value.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using mv::Value;

struct Options {
    unsigned short port = 0;
    std::string trn = "OPEN";
    int round = 6;
    std::string user;
    std::string password;
    int phones = 300;
    long long card_ref = 0;  // the player whose card the phones open: the first board's White
};

const char* const kUserAgent =
    "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile "
    "Safari/537.36";
const char* const kAcceptEncoding = "Accept-Encoding: gzip, deflate, br\r\n";
const char* const kLanguage = "Accept-Language: fr-FR,fr;q=0.9,en-US;q=0.8,en;q=0.7\r\n";

// What a browser asks for, and with which Accept line.
enum class Kind { page, style, script, image, fetch };

std::string accept_of(Kind kind) {
    switch (kind) {
        case Kind::page:
            return "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
                   "application/signed-exchange;v=b3;q=0.7";
        case Kind::style: return "text/css,*/*;q=0.1";
        case Kind::image: return "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";
        default: return "*/*";
    }
}

// A cached answer: its validators, its lifetime, its content.
struct Cached {
    std::string etag, last_modified, body;
    int max_age = -1;  // seconds; -1: none (revalidated each time)
    double stored_at = 0;
};

struct Wire {
    long bytes = 0;
    long requests = 0;
    void add(long b) {
        bytes += b;
        ++requests;
    }
};

// Header lines the server did not send before it had validators and compression.
bool new_header(const std::string& name) {
    const std::string n = mv::ascii_lower(name);
    return n == "etag" || n == "last-modified" || n == "cache-control" || n == "vary" || n == "content-encoding";
}

// One phone: a kept-alive connection, a cookie jar and an HTTP cache.
class Phone {
public:
    Phone(asio::io_context& ioc, const Options& o, bool today) : stream_(ioc), o_(o), today_(today) {}

    struct Answer {
        int status = 0;
        std::string body;  // decoded
    };

    // One request as the browser makes it for `kind`, through the cache; `clock` is the
    // virtual time in seconds. Nothing when the cache served it without a request.
    awaitable<std::optional<Answer>> get(const std::string& target, Kind kind, double clock, Wire& wire,
                                         const std::string& referer = "") {
        Cached* cached = nullptr;
        if (!today_) {
            auto it = cache_.find(target);
            if (it != cache_.end()) cached = &it->second;
        }
        // A fetch with cache 'no-cache' always asks; otherwise a fresh copy serves.
        if (cached && kind != Kind::fetch && cached->max_age >= 0 && clock - cached->stored_at < cached->max_age)
            co_return Answer{200, cached->body};

        std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o_.port) +
                          "\r\nConnection: keep-alive\r\n";
        if (kind == Kind::page) req += "Upgrade-Insecure-Requests: 1\r\n";
        req += std::string("User-Agent: ") + kUserAgent + "\r\nAccept: " + accept_of(kind) + "\r\n";
        if (!referer.empty()) req += "Referer: http://127.0.0.1:" + std::to_string(o_.port) + referer + "\r\n";
        long uncounted = 0;
        if (today_)
            uncounted = -static_cast<long>(std::string(kAcceptEncoding).size());  // sent by the browser all the same
        else
            req += kAcceptEncoding;
        req += kLanguage;
        std::string cookies;
        for (const auto& [name, value] : jar_) cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
        if (!cookies.empty()) req += "Cookie: " + cookies + "\r\n";
        if (cached && !cached->etag.empty()) req += "If-None-Match: " + cached->etag + "\r\n";
        if (cached && !cached->last_modified.empty()) req += "If-Modified-Since: " + cached->last_modified + "\r\n";
        req += "\r\n";

        // A server that holds a request unanswered fails it rather than the whole run.
        stream_.expires_after(std::chrono::seconds(30));
        if (!open_) {
            co_await stream_.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), o_.port),
                                           use_awaitable);
            open_ = true;
        }
        co_await asio::async_write(stream_, asio::buffer(req), use_awaitable);
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        const std::size_t got = co_await bhttp::async_read(stream_, buffer_, parser, use_awaitable);
        auto res = parser.release();
        for (const auto& field : res) {
            if (field.name() == bhttp::field::set_cookie) keep_cookie(std::string(field.value()));
            if (today_ && new_header(std::string(field.name_string())))
                uncounted += static_cast<long>(field.name_string().size() + field.value().size() + 4);
        }
        wire.add(static_cast<long>(req.size() + got) - uncounted);
        if (!res.keep_alive()) close();

        const int status = static_cast<int>(res.result_int());
        if (status == 304) {
            if (!cached) throw std::runtime_error("304 without a cached copy: " + target);
            remember(*cached, res, clock);
            co_return Answer{200, cached->body};
        }
        std::string body = std::move(res.body());
        if (res[bhttp::field::content_encoding] == "gzip") {
            auto plain = mv::gzip::decompress(body, 64 * 1024 * 1024);
            if (!plain) throw std::runtime_error("bad gzip body: " + target);
            body = std::move(*plain);
        }
        if (!today_ && status == 200 &&
            (res.count(bhttp::field::etag) || res.count(bhttp::field::last_modified) ||
             res[bhttp::field::cache_control].find("max-age") != beast::string_view::npos)) {
            Cached entry;
            entry.body = body;
            remember(entry, res, clock);
            cache_[target] = std::move(entry);
        }
        co_return Answer{status, std::move(body)};
    }

    // After a failed request: the next one starts on a new connection.
    void drop() { close(); }

private:
    static void remember(Cached& entry, const bhttp::response<bhttp::string_body>& res, double clock) {
        if (res.count(bhttp::field::etag)) entry.etag = std::string(res[bhttp::field::etag]);
        if (res.count(bhttp::field::last_modified)) entry.last_modified = std::string(res[bhttp::field::last_modified]);
        const std::string policy(res[bhttp::field::cache_control]);
        const auto at = policy.find("max-age=");
        entry.max_age = at == std::string::npos ? -1 : std::atoi(policy.c_str() + at + 8);
        entry.stored_at = clock;
    }
    void keep_cookie(const std::string& header) {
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
    const Options& o_;
    bool today_;
    bool open_ = false;
    beast::flat_buffer buffer_;
    std::map<std::string, std::string> jar_;
    std::map<std::string, Cached> cache_;
};

// The value of attribute `attr` of the first tag that holds `marker`.
std::string attribute_near(const std::string& html, const std::string& marker, const std::string& attr) {
    const auto at = html.find(marker);
    if (at == std::string::npos) return "";
    const auto tag_start = html.rfind('<', at);
    const auto tag_end = html.find('>', at);
    const std::string tag = html.substr(tag_start, tag_end - tag_start);
    const auto a = tag.find(attr + "=\"");
    if (a == std::string::npos) return "";
    const auto from = a + attr.size() + 2;
    return tag.substr(from, tag.find('"', from) - from);
}

// An attribute's text with its "&amp;" turned back into "&".
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text.compare(i, 5, "&amp;") == 0) i += 4;
    }
    return out;
}

struct Figures {
    Wire first, repeat_fresh, repeat_expired, poll_unchanged, poll_changed, card_first, card_unchanged;
    long errors = 0;
};

std::string page_target(const Options& o) { return "/mod/ronde.page/" + o.trn + "/" + std::to_string(o.round); }

// The round page as a browser opens it: the HTML, then what it names.
awaitable<void> open_page(Phone& p, const Options& o, double clock, Wire& wire, long& errors) {
    const std::string page = page_target(o);
    try {
        auto html = co_await p.get(page, Kind::page, clock, wire);
        if (!html || html->status != 200) throw std::runtime_error("round page not served");
        const std::string style = attribute_near(html->body, "rel=\"stylesheet\"", "href");
        const std::string icon = attribute_near(html->body, "rel=\"icon\"", "href");
        const std::string script = attribute_near(html->body, "<script", "src");
        const std::string feed = unescape(attribute_near(html->body, "data-feed=", "data-feed"));
        if (style.empty() || icon.empty() || script.empty() || feed.empty())
            throw std::runtime_error("round page names no style, icon, script or feed");
        for (const auto& [target, kind] : {std::pair{style, Kind::style}, std::pair{icon, Kind::image},
                                           std::pair{script, Kind::script}, std::pair{feed, Kind::fetch}}) {
            auto a = co_await p.get(target, kind, clock, wire, page);
            if (a && a->status != 200) throw std::runtime_error(target + " answered " + std::to_string(a->status));
            if (a && kind == Kind::fetch && !Value::parse(a->body).at("data").is_array())
                throw std::runtime_error(target + " answered a feed without data");
        }
    } catch (const std::exception& e) {
        p.drop();
        if (errors++ == 0) std::fprintf(stderr, "bench_wifi: %s\n", e.what());
    }
}

std::string feed_target(const Options& o) { return "/mod/ronde.tbl/" + o.trn + "/" + std::to_string(o.round); }

std::string card_page_target(const Options& o) { return "/page/joueur/" + o.trn + "/" + std::to_string(o.card_ref); }
std::string card_target(const Options& o) { return "/mod/zedu.fiche/" + o.trn + "/" + std::to_string(o.card_ref); }

// A player's card as a browser opens it from the round page: the HTML, what it names (from
// the cache while the max-age lasts), then the card's data, which the page script reads.
awaitable<void> open_card(Phone& p, const Options& o, double clock, Wire& wire, long& errors) {
    const std::string page = card_page_target(o);
    try {
        auto html = co_await p.get(page, Kind::page, clock, wire, page_target(o));
        if (!html || html->status != 200) throw std::runtime_error("card page not served");
        const std::string style = attribute_near(html->body, "rel=\"stylesheet\"", "href");
        const std::string icon = attribute_near(html->body, "rel=\"icon\"", "href");
        const std::string script = attribute_near(html->body, "<script", "src");
        for (const auto& [target, kind] : {std::pair{style, Kind::style}, std::pair{icon, Kind::image},
                                           std::pair{script, Kind::script}, std::pair{card_target(o), Kind::fetch}}) {
            auto a = co_await p.get(target, kind, clock, wire, page);
            if (a && a->status != 200) throw std::runtime_error(target + " answered " + std::to_string(a->status));
            if (a && kind == Kind::fetch && !Value::parse(a->body).at("rondes").is_array())
                throw std::runtime_error(target + " answered a card without rounds");
        }
    } catch (const std::exception& e) {
        p.drop();
        if (errors++ == 0) std::fprintf(stderr, "bench_wifi: card: %s\n", e.what());
    }
}

awaitable<void> poll_card(Phone& p, const Options& o, double clock, Wire& wire, long& errors) {
    try {
        auto a = co_await p.get(card_target(o), Kind::fetch, clock, wire, card_page_target(o));
        if (!a || a->status != 200 || !Value::parse(a->body).at("joueur").is_object())
            throw std::runtime_error("card not as expected");
    } catch (const std::exception& e) {
        p.drop();
        if (errors++ == 0) std::fprintf(stderr, "bench_wifi: card poll: %s\n", e.what());
    }
}

awaitable<void> poll(Phone& p, const Options& o, double clock, Wire& wire, long& errors,
                     std::function<bool(const Value&)> check) {
    try {
        auto a = co_await p.get(feed_target(o), Kind::fetch, clock, wire, page_target(o));
        if (!a || a->status != 200 || !check(Value::parse(a->body))) throw std::runtime_error("feed not as expected");
    } catch (const std::exception& e) {
        p.drop();
        if (errors++ == 0) std::fprintf(stderr, "bench_wifi: poll: %s\n", e.what());
    }
}

// Runs one step for every phone at once and waits for all of them.
void for_all(asio::io_context& ioc, std::vector<std::unique_ptr<Phone>>& phones,
             const std::function<awaitable<void>(Phone&)>& step) {
    for (auto& p : phones) asio::co_spawn(ioc, step(*p), asio::detached);
    ioc.run();
    ioc.restart();
}

struct Board {
    long long ref1, ref2;
};

// An arbiter logs in and enters the result of the first board of the round without one.
awaitable<void> enter_result(asio::io_context& ioc, const Options& o, std::optional<Board>& board, long& errors) {
    beast::tcp_stream stream(ioc);
    try {
        co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), o.port),
                                      use_awaitable);
        const std::string form =
            "username=" + mv::percent_encode(o.user) + "&password=" + mv::percent_encode(o.password);
        bhttp::request<bhttp::string_body> login(bhttp::verb::post, "/login", 11);
        login.set(bhttp::field::host, "127.0.0.1");
        login.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
        login.set("Sec-Fetch-Site", "same-origin");  // as the portal's pages send it
        login.body() = form;
        login.prepare_payload();
        co_await bhttp::async_write(stream, login, use_awaitable);
        beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> res;
        co_await bhttp::async_read(stream, buffer, res, use_awaitable);
        std::string cookies;
        for (const auto& field : res)
            if (field.name() == bhttp::field::set_cookie) {
                const std::string c(field.value());
                cookies += (cookies.empty() ? "" : "; ") + c.substr(0, c.find(';'));
            }
        if (res.result_int() != 302) throw std::runtime_error("login refused");
        bhttp::request<bhttp::string_body> read(bhttp::verb::get, feed_target(o), 11);
        read.set(bhttp::field::host, "127.0.0.1");
        read.set(bhttp::field::cookie, cookies);
        co_await bhttp::async_write(stream, read, use_awaitable);
        bhttp::response<bhttp::string_body> feed;
        co_await bhttp::async_read(stream, buffer, feed, use_awaitable);
        const Value doc = Value::parse(feed.body());
        for (const auto& row : doc.at("data"))
            if (row.at("RES").get<std::string>().empty()) {
                board = Board{row.at("Ref1").get<long long>(), row.at("Ref2").get<long long>()};
                break;
            }
        if (!board) throw std::runtime_error("no board without a result");
        const std::string target = "/mod/ronde.update?Ref1=" + std::to_string(board->ref1) +
                                   "&Ref2=" + std::to_string(board->ref2) + "&TrnID=" + mv::percent_encode(o.trn) +
                                   "&rnd=" + std::to_string(o.round) + "&result=1-0";
        bhttp::request<bhttp::string_body> entry(bhttp::verb::get, target, 11);
        entry.set(bhttp::field::host, "127.0.0.1");
        entry.set(bhttp::field::cookie, cookies);
        entry.set("Sec-Fetch-Site", "same-origin");
        co_await bhttp::async_write(stream, entry, use_awaitable);
        bhttp::response<bhttp::string_body> answer;
        co_await bhttp::async_read(stream, buffer, answer, use_awaitable);
        if (Value::parse(answer.body()).at("data") != Value::object())
            throw std::runtime_error("entry refused: " + answer.body());
        // The changed feed read once from its file, as the first phone to poll would.
        co_await bhttp::async_write(stream, read, use_awaitable);
        bhttp::response<bhttp::string_body> again;
        co_await bhttp::async_read(stream, buffer, again, use_awaitable);
    } catch (const std::exception& e) {
        ++errors;
        board.reset();
        std::fprintf(stderr, "bench_wifi: arbiter: %s\n", e.what());
    }
}

bool shows(const Value& feed, const Board& b, const std::string& res) {
    for (const auto& row : feed.at("data"))
        if (row.at("Ref1").get<long long>() == b.ref1 && row.at("Ref2").get<long long>() == b.ref2)
            return row.at("RES").get<std::string>() == res;
    return false;
}

Figures run(const Options& o, bool today) {
    asio::io_context ioc;
    std::vector<std::unique_ptr<Phone>> phones;
    for (int i = 0; i < o.phones; ++i) phones.push_back(std::make_unique<Phone>(ioc, o, today));
    Figures f;
    // The virtual clock: the first visit at 0, a visit within the max-age, one after it.
    for_all(ioc, phones, [&](Phone& p) { return open_page(p, o, 0, f.first, f.errors); });
    for_all(ioc, phones, [&](Phone& p) { return open_page(p, o, 60, f.repeat_fresh, f.errors); });
    for_all(ioc, phones, [&](Phone& p) { return open_page(p, o, 3600, f.repeat_expired, f.errors); });
    const auto has_data = [](const Value& feed) { return feed.at("data").is_array() && !feed.at("data").empty(); };
    for_all(ioc, phones, [&](Phone& p) { return poll(p, o, 3602, f.poll_unchanged, f.errors, has_data); });
    std::optional<Board> board;
    if (!today) {
        asio::co_spawn(ioc, enter_result(ioc, o, board, f.errors), asio::detached);
        ioc.run();
        ioc.restart();
    }
    for_all(ioc, phones, [&](Phone& p) {
        return poll(p, o, 3604, f.poll_changed, f.errors,
                    [&](const Value& feed) { return has_data(feed) && (!board || shows(feed, *board, "1-0")); });
    });
    for_all(ioc, phones, [&](Phone& p) { return poll(p, o, 3606, f.poll_unchanged, f.errors, has_data); });
    for_all(ioc, phones, [&](Phone& p) { return open_card(p, o, 3608, f.card_first, f.errors); });
    for_all(ioc, phones, [&](Phone& p) { return poll_card(p, o, 3610, f.card_unchanged, f.errors); });
    for_all(ioc, phones, [&](Phone& p) { return poll_card(p, o, 3612, f.card_unchanged, f.errors); });
    return f;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--port")
            o.port = static_cast<unsigned short>(std::stoi(v));
        else if (a == "--trn")
            o.trn = v;
        else if (a == "--round")
            o.round = std::stoi(v);
        else if (a == "--user")
            o.user = v;
        else if (a == "--password")
            o.password = v;
        else if (a == "--phones")
            o.phones = std::max(1, std::stoi(v));
        else
            throw std::invalid_argument("unknown option " + a);
    }
    if (o.port == 0) throw std::invalid_argument("--port is required");
    return o;
}

double per_phone(const Wire& w, int phones) { return static_cast<double>(w.bytes) / phones; }

}  // namespace

int main(int argc, char** argv) {
    try {
        Options o = parse(argc, argv);
        {
            // The round's feed read once from its file before the phones come; its first
            // board's White is the player whose card they open.
            asio::io_context ioc;
            Phone first(ioc, o, true);
            Wire unused;
            long errors = 0;
            asio::co_spawn(ioc,
                           poll(first, o, 0, unused, errors,
                                [&](const Value& feed) {
                                    o.card_ref = feed.at("data").at(0).at("Ref1").get<long long>();
                                    return true;
                                }),
                           asio::detached);
            ioc.run();
            if (errors || o.card_ref == 0) throw std::runtime_error("no first board in the round's feed");
        }
        const Figures today = run(o, true);
        const Figures now = run(o, false);
        const int n = o.phones;
        std::printf("wifi: %d phones, each its own connection and cookie, a browser's headers; HTTP bytes both ways\n",
                    n);
        std::printf("  %-40s %10s %5s %10s %5s\n", "bytes per phone", "today", "req", "now", "req");
        auto line = [&](const char* what, const Wire& t, const Wire& w, double polls) {
            std::printf("  %-40s %10.0f %5.1f %10.0f %5.1f\n", what, per_phone(t, n) / polls, t.requests / (n * polls),
                        per_phone(w, n) / polls, w.requests / (n * polls));
        };
        line("first visit (HTML, CSS, icon, JS, feed)", today.first, now.first, 1);
        line("repeat visit within the max-age (300 s)", today.repeat_fresh, now.repeat_fresh, 1);
        line("repeat visit after the max-age", today.repeat_expired, now.repeat_expired, 1);
        line("poll, feed unchanged (each of two)", today.poll_unchanged, now.poll_unchanged, 2);
        line("poll, a result entered before it", today.poll_changed, now.poll_changed, 1);
        line("a player's card (HTML, CSS, icon, JS, card)", today.card_first, now.card_first, 1);
        line("card poll, unchanged (each of two)", today.card_unchanged, now.card_unchanged, 2);
        std::printf("  errors: today %ld, now %ld\n", today.errors, now.errors);
        std::printf("  air at the round's start, %d phones opening the page: today %.1f MB, now %.1f MB\n", n,
                    today.first.bytes / 1e6, now.first.bytes / 1e6);
        std::printf("ratios (one run):\n");
        const auto ratio = [&](const Wire& w, const Wire& t) { return static_cast<double>(w.bytes) / t.bytes; };
        std::printf("  %-58s %8.3f   (goal <= 0.25)\n", "wifi first visit / today's", ratio(now.first, today.first));
        std::printf("  %-58s %8.3f   (goal <= 0.15)\n", "wifi repeat visit after the max-age / today's",
                    ratio(now.repeat_expired, today.repeat_expired));
        std::printf("  %-58s %8.3f   (for information)\n", "wifi repeat visit within the max-age / today's",
                    ratio(now.repeat_fresh, today.repeat_fresh));
        std::printf("  %-58s %8.0f   (goal <= 1024 bytes)\n", "wifi unchanged poll, bytes per phone",
                    per_phone(now.poll_unchanged, n) / 2);
        std::printf("  %-58s %8.3f   (goal <= 0.20)\n", "wifi changed poll / today's",
                    ratio(now.poll_changed, today.poll_changed));
        std::printf("  %-58s %8.3f   (goal <= 0.25)\n", "wifi a player's card / today's",
                    ratio(now.card_first, today.card_first));
        std::printf("  %-58s %8.0f   (goal <= 1024 bytes)\n", "wifi unchanged card poll, bytes per phone",
                    per_phone(now.card_unchanged, n) / 2);
        return today.errors + now.errors == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_wifi: %s\n", e.what());
        return 1;
    }
}
