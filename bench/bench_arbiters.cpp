// Arbiters entering results as fast as they are answered, on loopback: each logs in once
// (POST /login), reads the boards of its tournament's round from the feed, then sends its
// next entry as soon as the last one is answered: first the boards of its share without a
// result ("/mod/ronde.update"), then corrections of its boards in turn ("/mod/ronde.force").
//
//   bench_arbiters --port P --user U --password PW --trn OPEN:6[,OPEN2:9...]
//                  [--arbiters 10] [--seconds 10]
//
// Arbiter i works in the tournament i modulo the list (identifier and round), the arbiters
// of one tournament sharing its boards. Every answer time is taken from the request's first
// byte sent to the reply's last byte read. Prints one line: entries answered, entries a
// second, p50, p99 and max in ms, errors (a failed request, a status other than 200, an
// entry refused).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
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
using benchclient::Tally;
using mv::percent_encode;
using mv::Value;

struct Tournament {
    std::string id;
    int round = 0;
};

struct Options {
    unsigned short port = 0;
    std::string user;
    std::string password;
    std::vector<Tournament> trns;
    int arbiters = 10;
    int seconds = 10;
};

struct Board {
    int ref1 = 0;
    int ref2 = 0;
    bool entered = false;
};

awaitable<void> arbiter(asio::io_context& ioc, const Options& o, int index, Clock::time_point end, Tally& tally) {
    Browser b(ioc, o.port);
    const Tournament& trn = o.trns[static_cast<std::size_t>(index) % o.trns.size()];
    // The arbiters of this tournament, and this one's place among them.
    const int sharing = (o.arbiters - 1 - index % static_cast<int>(o.trns.size())) / static_cast<int>(o.trns.size()) + 1;
    const int place = index / static_cast<int>(o.trns.size());
    std::vector<Board> mine;
    try {
        const auto login =
            co_await b.request(bhttp::verb::post, "/login",
                               "username=" + percent_encode(o.user) + "&password=" + percent_encode(o.password));
        if (login.status != 302)
            throw std::runtime_error("login refused (status " + std::to_string(login.status) + ")");
        const auto feed =
            co_await b.request(bhttp::verb::get, "/mod/ronde.tbl/" + trn.id + "/" + std::to_string(trn.round));
        const Value doc = Value::parse(feed.body);
        int k = 0;
        for (const auto& row : doc.at("data")) {
            if (k++ % sharing != place) continue;
            const int ref1 = row.at("Ref1").get<int>();
            const int ref2 = row.at("Ref2").get<int>();
            if (ref1 <= 0 || ref2 <= 0) continue;  // the bye
            mine.push_back({ref1, ref2, !row.at("RES").get<std::string>().empty()});
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "arbiter %d: %s\n", index, e.what());
        ++tally.errors;
        co_return;
    }
    if (mine.empty()) co_return;
    static const char* const kResults[] = {"1-0", "0-1", "X-X"};
    for (std::size_t turn = 0; Clock::now() < end; ++turn) {
        Board& board = mine[turn % mine.size()];
        const std::string fn = board.entered ? "force" : "update";
        const std::string target = "/mod/ronde." + fn + "?Ref1=" + std::to_string(board.ref1) +
                                   "&Ref2=" + std::to_string(board.ref2) + "&TrnID=" + percent_encode(trn.id) +
                                   "&rnd=" + std::to_string(trn.round) + "&result=" + kResults[turn % 3];
        const auto t0 = Clock::now();
        try {
            const auto answer = co_await b.request(bhttp::verb::get, target);
            tally.add(Clock::now() - t0);
            const Value reply = Value::parse(answer.body);
            if (answer.status != 200 || reply.at("data") != Value::object()) {
                if (++tally.errors <= 5)
                    std::fprintf(stderr, "arbiter %d: %s -> %d %s\n", index, target.c_str(), answer.status,
                                 answer.body.c_str());
                continue;
            }
            board.entered = true;
        } catch (const std::exception& e) {
            ++tally.errors;
            std::fprintf(stderr, "arbiter %d: %s: %s\n", index, target.c_str(), e.what());
        }
    }
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const std::string v = argv[i + 1];
        if (a == "--port") {
            o.port = static_cast<unsigned short>(std::stoi(v));
        } else if (a == "--user") {
            o.user = v;
        } else if (a == "--password") {
            o.password = v;
        } else if (a == "--trn") {
            for (const std::string& item : mv::split(v, ',')) {
                const auto colon = item.find(':');
                if (colon == std::string::npos) throw std::invalid_argument("--trn wants ID:ROUND, not " + item);
                o.trns.push_back({item.substr(0, colon), std::stoi(item.substr(colon + 1))});
            }
        } else if (a == "--arbiters") {
            o.arbiters = std::max(1, std::stoi(v));
        } else if (a == "--seconds") {
            o.seconds = std::max(1, std::stoi(v));
        } else {
            throw std::invalid_argument("unknown option " + a);
        }
    }
    if (o.port == 0 || o.trns.empty()) throw std::invalid_argument("--port and --trn are required");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse(argc, argv);
        asio::io_context ioc;
        const auto t0 = Clock::now();
        const auto end = t0 + std::chrono::seconds(o.seconds);
        Tally tally;
        for (int i = 0; i < o.arbiters; ++i) asio::co_spawn(ioc, arbiter(ioc, o, i, end, tally), asio::detached);
        ioc.run();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const std::size_t n = tally.ms.size();
        std::printf("%6zu entries %8.1f /s  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  errors %ld\n", n,
                    static_cast<double>(n) / seconds, tally.percentile(50), tally.percentile(99),
                    tally.percentile(100), tally.errors);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_arbiters: %s\n", e.what());
        return 1;
    }
}
