// The venue at the start of a round, on loopback: phones polling the round feed at a fixed
// period while arbiters, logged in, enter results of that round through the entry URL.
//
//   bench_venue --port P --trn OPEN --round 6 --user U --password PW
//               [--phones 300] [--arbiters 10] [--seconds 30] [--poll-ms 2000] [--entry-ms 3000]
//
// Each phone has its own connection (kept alive, as a browser's) and its own cookie, and
// asks for the feed every poll period from a random start; each arbiter logs in once
// (POST /login), reads the boards of the round from the feed and enters, every entry
// period, the result of its next board without one (its share: every tenth board), then
// corrects its boards in turn. Every answer time is taken from the request's first byte
// sent to the reply's last byte read. An error: a failed connection or request, a status
// other than 200, a feed without data, a refused entry, or an answer later than 2 s.
// At the end, every entry answered as written must show in the feed.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/benchclient.h"
#include "foundation/textkit.h"
#include "foundation/value.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using benchclient::Browser;
using benchclient::Clock;
using benchclient::pause_until;
using benchclient::Tally;
using mv::percent_encode;
using mv::Value;

struct Options {
    unsigned short port = 0;
    std::string trn = "OPEN";
    int round = 6;
    std::string user;
    std::string password;
    int phones = 300;
    int arbiters = 10;
    int seconds = 30;
    int poll_ms = 2000;
    int entry_ms = 3000;
};

std::string feed_target(const Options& o) { return "/mod/ronde.tbl/" + o.trn + "/" + std::to_string(o.round); }

bool feed_has_data(const std::string& body) {
    try {
        const Value doc = Value::parse(body);
        return doc["data"].is_array() && !doc["data"].empty();
    } catch (const std::exception&) {
        return false;
    }
}

awaitable<void> phone(asio::io_context& ioc, const Options& o, Clock::time_point start, Clock::time_point end,
                      Tally& tally) {
    Browser b(ioc, o.port);
    for (auto next = start; next < end; next += std::chrono::milliseconds(o.poll_ms)) {
        co_await pause_until(next);
        const auto t0 = Clock::now();
        try {
            const auto answer = co_await b.request(bhttp::verb::get, feed_target(o));
            tally.add(Clock::now() - t0);
            if (answer.status != 200 || !feed_has_data(answer.body)) ++tally.errors;
        } catch (const std::exception&) {
            ++tally.errors;
        }
    }
}

struct Board {
    int ref1 = 0;
    int ref2 = 0;
    std::string res;  // as the feed shows it
};

struct Written {
    int ref1, ref2;
    std::string res;
};

awaitable<void> arbiter(asio::io_context& ioc, const Options& o, int index, Clock::time_point start,
                        Clock::time_point end, Tally& tally, std::vector<Written>& written) {
    Browser b(ioc, o.port);
    std::vector<Board> mine;
    try {
        const auto login =
            co_await b.request(bhttp::verb::post, "/login",
                               "username=" + percent_encode(o.user) + "&password=" + percent_encode(o.password));
        if (login.status != 302)
            throw std::runtime_error("login refused (status " + std::to_string(login.status) + ")");
        const auto feed = co_await b.request(bhttp::verb::get, feed_target(o));
        const Value doc = Value::parse(feed.body);
        int k = 0;
        for (const auto& row : doc.at("data")) {
            if (k++ % o.arbiters != index) continue;
            mine.push_back({row.at("Ref1").get<int>(), row.at("Ref2").get<int>(), row.at("RES").get<std::string>()});
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "arbiter %d: %s\n", index, e.what());
        ++tally.errors;
        co_return;
    }
    if (mine.empty()) co_return;
    static const char* const kResults[] = {"1-0", "0-1", "X-X"};
    std::size_t turn = 0;
    for (auto next = start; next < end; next += std::chrono::milliseconds(o.entry_ms), ++turn) {
        co_await pause_until(next);
        // First the boards without a result, then corrections in turn.
        auto free = std::find_if(mine.begin(), mine.end(), [](const Board& bd) { return bd.res.empty(); });
        Board& board = free != mine.end() ? *free : mine[turn % mine.size()];
        const std::string result = kResults[turn % 3];
        const std::string fn = free != mine.end() ? "update" : "force";
        const std::string target = "/mod/ronde." + fn + "?Ref1=" + std::to_string(board.ref1) +
                                   "&Ref2=" + std::to_string(board.ref2) + "&TrnID=" + percent_encode(o.trn) +
                                   "&rnd=" + std::to_string(o.round) + "&result=" + result;
        const auto t0 = Clock::now();
        try {
            const auto answer = co_await b.request(bhttp::verb::get, target);
            tally.add(Clock::now() - t0);
            const Value reply = Value::parse(answer.body);
            if (answer.status != 200 || reply.at("data") != Value::object()) {
                ++tally.errors;
                std::fprintf(stderr, "arbiter %d: %s -> %d %s\n", index, target.c_str(), answer.status,
                             answer.body.c_str());
                continue;
            }
            board.res = result;
            written.push_back({board.ref1, board.ref2, result});
        } catch (const std::exception& e) {
            ++tally.errors;
            std::fprintf(stderr, "arbiter %d: %s: %s\n", index, target.c_str(), e.what());
        }
    }
}

// Entries answered as written that the feed does not show as the last one entered.
awaitable<void> check_written(asio::io_context& ioc, const Options& o, const std::vector<Written>& written,
                              long& lost) {
    Browser b(ioc, o.port);
    std::map<std::pair<int, int>, std::string> last;
    for (const auto& w : written) last[{w.ref1, w.ref2}] = w.res;
    const auto feed = co_await b.request(bhttp::verb::get, feed_target(o));
    const Value doc = Value::parse(feed.body);
    std::map<std::pair<int, int>, std::string> shown;
    for (const auto& row : doc.at("data"))
        shown[{row.at("Ref1").get<int>(), row.at("Ref2").get<int>()}] = row.at("RES").get<std::string>();
    for (const auto& [board, res] : last)
        if (shown[board] != res) ++lost;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const std::string v = argv[i + 1];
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
            o.phones = std::stoi(v);
        else if (a == "--arbiters")
            o.arbiters = std::max(0, std::stoi(v));
        else if (a == "--seconds")
            o.seconds = std::stoi(v);
        else if (a == "--poll-ms")
            o.poll_ms = std::max(1, std::stoi(v));
        else if (a == "--entry-ms")
            o.entry_ms = std::max(1, std::stoi(v));
        else
            throw std::invalid_argument("unknown option " + a);
    }
    if (o.port == 0) throw std::invalid_argument("--port is required");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse(argc, argv);
        asio::io_context ioc;
        std::mt19937 rng(20240504);
        const auto t0 = Clock::now() + std::chrono::milliseconds(200);
        const auto end = t0 + std::chrono::seconds(o.seconds);
        Tally phones, arbiters;
        std::vector<Written> written;
        for (int i = 0; i < o.phones; ++i) {
            const auto start =
                t0 + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, o.poll_ms - 1)(rng));
            asio::co_spawn(ioc, phone(ioc, o, start, end, phones), asio::detached);
        }
        for (int i = 0; i < o.arbiters; ++i) {
            const auto start =
                t0 + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, o.entry_ms - 1)(rng));
            asio::co_spawn(ioc, arbiter(ioc, o, i, start, end, arbiters, written), asio::detached);
        }
        ioc.run();
        long lost = 0;
        ioc.restart();
        asio::co_spawn(ioc, check_written(ioc, o, written, lost), asio::detached);
        ioc.run();

        std::printf("venue: %d phones polling every %d ms, %d arbiters entering every %d ms, %d s\n", o.phones,
                    o.poll_ms, o.arbiters, o.entry_ms, o.seconds);
        std::printf(
            "venue phones  : %6zu answers, p50 %7.1f ms, p99 %7.1f ms, max %7.1f ms, errors %ld (%ld later than 2 s)\n",
            phones.ms.size(), phones.percentile(50), phones.percentile(99), phones.percentile(100),
            phones.errors + phones.late, phones.late);
        std::printf(
            "venue arbiters: %6zu entries, p50 %7.1f ms, p99 %7.1f ms, max %7.1f ms, errors %ld (%ld later than 2 s), not in the feed %ld\n",
            arbiters.ms.size(), arbiters.percentile(50), arbiters.percentile(99), arbiters.percentile(100),
            arbiters.errors + arbiters.late, arbiters.late, lost);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_venue: %s\n", e.what());
        return 1;
    }
}
