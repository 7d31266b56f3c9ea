// Exactly --count requests for one target, shared among --conns kept-alive connections, each
// request with the header lines and cookies given; every answer must be 200. The cost
// command (bench/cost.sh) counts a server's instructions over such a run.
//
//   bench_cost --port P --target T [--count 2000] [--conns 8]
//              [--header "Name: value"]... [--cookie name=value]...
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/benchclient.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using benchclient::Browser;

struct Options {
    unsigned short port = 0;
    std::string target;
    long count = 2000;
    long conns = 8;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> cookies;
};

// "Name: value" or "name=value" split at its separator.
std::pair<std::string, std::string> split_at(const std::string& text, char sep) {
    const auto at = text.find(sep);
    if (at == std::string::npos || at == 0) throw std::invalid_argument("no '" + std::string(1, sep) + "' in " + text);
    std::string value = text.substr(at + 1);
    if (sep == ':' && !value.empty() && value.front() == ' ') value.erase(0, 1);
    return {text.substr(0, at), value};
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) throw std::invalid_argument("option " + a + " needs a value");
        const std::string v = argv[++i];
        if (a == "--port")
            o.port = static_cast<unsigned short>(std::stoi(v));
        else if (a == "--target")
            o.target = v;
        else if (a == "--count")
            o.count = std::stol(v);
        else if (a == "--conns")
            o.conns = std::stol(v);
        else if (a == "--header")
            o.headers.push_back(split_at(v, ':'));
        else if (a == "--cookie")
            o.cookies.push_back(split_at(v, '='));
        else
            throw std::invalid_argument("unknown option " + a);
    }
    if (o.port == 0 || o.target.empty()) throw std::invalid_argument("--port and --target are required");
    if (o.count < 0 || o.conns < 1) throw std::invalid_argument("--count 0 or more, --conns 1 or more");
    return o;
}

// One connection's share of the requests, one after the other.
asio::awaitable<void> connection(asio::io_context& ioc, const Options& o, long share, long& failed,
                                 std::string& why) {
    // Under callgrind a server answers a hundred times slower than it does.
    Browser b(ioc, o.port, std::chrono::seconds(120));
    for (const auto& [name, value] : o.cookies) b.set_cookie(name, value);
    for (const auto& [name, value] : o.headers) b.add_header(name, value);
    for (long i = 0; i < share; ++i) {
        try {
            const auto answer = co_await b.request(bhttp::verb::get, o.target);
            if (answer.status == 200) continue;
            why = "status " + std::to_string(answer.status);
        } catch (const std::exception& e) {
            why = e.what();
        }
        ++failed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse(argc, argv);
        asio::io_context ioc;
        long failed = 0;
        std::string why;
        for (long c = 0; c < o.conns; ++c) {
            const long share = o.count / o.conns + (c < o.count % o.conns ? 1 : 0);
            asio::co_spawn(ioc, connection(ioc, o, share, failed, why), asio::detached);
        }
        ioc.run();
        if (failed > 0) {
            std::fprintf(stderr, "bench_cost: %ld of %ld requests failed (last: %s)\n", failed, o.count, why.c_str());
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_cost: %s\n", e.what());
        return 1;
    }
}
