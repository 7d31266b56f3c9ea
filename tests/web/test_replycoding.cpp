// Replies on their way out, over a loopback socket: gzip when the request takes it and the
// body is worth it (the same bytes once decompressed), validators of files and their 304
// answers, and the compressed files kept by identity.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/gzipkit.h"
#include "support/httpclient.h"
#include "support/foreignlock.h"
#include "support/loopbackserver.h"
#include "support/rawhttp.h"
#include "support/tempdir.h"
#include "web/httpd.h"
#include "web/replycoding.h"
#include "web/reqbridge.h"
#include "web/wire.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace gz = mv::gzip;
using namespace mv::http;
using namespace std::chrono_literals;
using Answer = mvtest::HttpAnswer;

constexpr const char* kBrowser = "gzip, deflate, br";

// Text that compresses like a page: numbered lines.
std::string text_of(std::size_t size) {
    std::string out;
    for (int i = 0; out.size() < size; ++i) out += "<li class=\"board\">board " + std::to_string(i) + "</li>\n";
    out.resize(size);
    return out;
}

// The bytes an answer stands for: its body, decompressed when it came gzip-encoded.
std::string plain_body(const Answer& a) {
    auto it = a.headers.find("content-encoding");
    if (it == a.headers.end()) return a.body;
    EXPECT_EQ(it->second, "gzip");
    return gz::decompress(a.body, 64u << 20).value_or("<not a gzip body>");
}

bool gzipped(const Answer& a) { return a.headers.count("content-encoding") > 0; }
bool varies(const Answer& a) { return a.headers.count("vary") && a.headers.at("vary") == "Accept-Encoding"; }

std::string header_or(const Answer& a, const std::string& name) {
    auto it = a.headers.find(name);
    return it == a.headers.end() ? std::string("<none>") : it->second;
}

// Answers `request` through the application alone, on a loop of its own.
Reply answered_here(HttpApp& app, Request& request) {
    asio::io_context loop;
    std::optional<Reply> out;
    asio::co_spawn(loop, app.handle(request), [&out](std::exception_ptr e, Reply r) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(r));
    });
    loop.run();
    return std::move(*out);
}

// The loopback server with the helpers of these tests.
class CodingServer : public mvtest::LoopbackServer {
protected:
    void route(const std::string& uri, Handler h) { ctx_bridge()->add_route(std::move(h), uri, std::nullopt, {}); }
    Answer get(const std::string& target, const std::string& headers = "", const std::string& method = "GET") {
        return mvtest::http_request(port_, method, target, headers);
    }
    // Files written now count as just changed: past the margin they get validators.
    static void outlive_racy_margin() { std::this_thread::sleep_for(mv::racy_margin + 300ms); }

    mvtest::TempDir dir_;
};

TEST(ReplyCoding, GzipIsTakenUnlessRefused) {
    struct Case {
        const char* header;
        bool gzip;
    } cases[] = {
        {"", false},
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"GZip", true},
        {"x-gzip", true},
        {" gzip ;q=1 ", true},
        {"gzip;q=0.5", true},
        {"br", false},
        {"deflate, identity", false},
        {"gzipx", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"*", true},
        {"br, *;q=0.1", true},
        {"*;q=0", false},
        {"gzip;q=0, *", false},
        // A refusal stands whatever else the list says of the coding.
        {"gzip;q=0, gzip", false},
        {"gzip, gzip;q=0", false},
        {"x-gzip;q=0, gzip", false},
        {"*;q=0, *", false},
        {"gzip;q=1.000", true},
        {"gzip;q=0.001", true},
        {"gzip;Q=0.", false},
        // A weight that is not one leaves its member out.
        {"gzip;q=-1", false},
        {"gzip;q=abc", false},
        {"gzip;q = 0", false},
        {"gzip;q =1", false},
        {"gzip;q", false},
        {"gzip;q=1.5", false},
        {"gzip;q=0.0001", false},
        {"gzip;q=.5", false},
        {"gzip;q=abc, *", true},
    };
    for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.header), c.gzip) << "'" << c.header << "'";
}

TEST(ReplyCoding, HttpDatesAreTheFixedFormOnly) {
    const std::pair<std::time_t, std::string> dates[] = {
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},    {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},           {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"}, {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
    };
    for (const auto& [when, text] : dates) EXPECT_EQ(http_date(when), text) << when;
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date(http_date(1773500966)), 1773500966);
    for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                            "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 32 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994",
                            "Tue, 31 Feb 2026 10:00:00 GMT", "Fri, 29 Feb 2019 10:00:00 GMT",
                            "Thu, 31 Apr 2026 10:00:00 GMT"})
        EXPECT_FALSE(parse_http_date(bad)) << bad;
    EXPECT_EQ(parse_http_date("Thu, 29 Feb 2024 00:00:00 GMT"), 1709164800);
    EXPECT_EQ(parse_http_date("Thu, 31 Dec 2026 23:59:59 GMT"), 1798761599);
}

TEST(ReplyCoding, EntityTagsAreTheFingerprintsHexDigitsQuoted) {
    EXPECT_EQ(entity_tag(0), "\"0\"");
    EXPECT_EQ(entity_tag(0xabc), "\"abc\"");
    EXPECT_EQ(entity_tag(0x0123456789abcdefull), "\"123456789abcdef\"");
    EXPECT_EQ(entity_tag(~0ull), "\"ffffffffffffffff\"");
}

TEST(ReplyCoding, KeptFilesStayWithinTheirBoundLeastRecentlyUsedFirst) {
    auto bytes = [](std::size_t n) { return std::make_shared<const std::string>(n, 'z'); };
    KeptFiles kept(100);
    kept.put("a", bytes(40));
    kept.put("b", bytes(40));
    ASSERT_TRUE(kept.find("a"));  // "b" is now the least recently used
    kept.put("c", bytes(40));
    EXPECT_TRUE(kept.find("a"));
    EXPECT_FALSE(kept.find("b"));
    EXPECT_TRUE(kept.find("c"));
    EXPECT_LE(kept.bytes(), 100u);
    kept.put("huge", bytes(200));  // alone past the bound: not kept, nothing dropped for it
    EXPECT_FALSE(kept.find("huge"));
    EXPECT_TRUE(kept.find("a"));
    kept.put("a", bytes(10));  // replaced, counted once
    EXPECT_EQ(kept.bytes(), 11u + 41u);
    kept.set_bound(0);
    EXPECT_EQ(kept.bytes(), 0u);
    EXPECT_FALSE(kept.find("a"));
}

TEST_F(CodingServer, TextRepliesAreGzipOnlyWhenTakenAndWorthItAndTheSameBytesEitherWay) {
    const std::string page = text_of(4000), small = text_of(1023), edge = text_of(1024);
    const std::string head = "{\"params\": {\"stamp\": \"now\"}", end = ", \"data\": [" + text_of(50000) + "]}";
    const std::shared_ptr<const SharedEnd> shared = shared_end(end);
    const fs::path doc = dir_.write("doc.json", "[\"" + text_of(3000) + "\"]");
    auto html = [](std::string body, bool plain = false) -> Handler {
        return [body, plain](Request&) -> asio::awaitable<Reply> {
            Reply r = ctx_bridge()->html(body);
            r.keep_plain = plain;
            co_return r;
        };
    };
    route("/page", html(page));
    route("/small", html(small));
    route("/edge", html(edge));
    route("/login", html(page, true));
    route("/image", [page](Request&) -> asio::awaitable<Reply> {
        Reply r;
        r.content_type = "image/png";
        r.body = page;
        co_return r;
    });
    ctx_bridge()->add_route(
        [head, shared](Request&) -> asio::awaitable<Reply> {
            Reply r = ctx_bridge()->json(nullptr);
            r.body = head;
            r.rest = shared;
            co_return r;
        },
        "/shared", Methods{{"GET", "HEAD"}}, std::nullopt);
    route("/doc", [doc](Request&) -> asio::awaitable<Reply> { co_return co_await ctx_bridge()->file(doc); });
    route("/fails", [](Request&) -> asio::awaitable<Reply> {
        throw HttpError(404, text_of(2000));
        co_return Reply{};
    });
    start();

    struct Case {
        std::string target, body;
        bool worth;
    } cases[] = {
        {"/page", page, true},
        {"/small", small, false},
        {"/edge", edge, true},
        {"/login", page, false},
        {"/image", page, false},
        {"/shared", head + end, true},
        {"/doc", mvtest::read_file(doc), true},
        {"/fails", "404: " + text_of(2000), true},
    };
    for (const auto& c : cases) {
        for (const char* accept : {"", kBrowser, "br", "gzip;q=0"}) {
            SCOPED_TRACE(c.target + " Accept-Encoding: " + accept);
            const std::string headers = *accept ? std::string("Accept-Encoding: ") + accept + "\r\n" : "";
            const Answer a = get(c.target, headers);
            EXPECT_EQ(plain_body(a), c.body);
            EXPECT_EQ(gzipped(a), c.worth && accepts_gzip(accept));
            EXPECT_EQ(varies(a), c.worth);
        }
    }
    // The shared end is sent as it was compressed once.
    const Answer packed = get("/shared", std::string("Accept-Encoding: ") + kBrowser + "\r\n");
    EXPECT_NE(packed.body.find(shared->deflated->deflated), std::string::npos);
    EXPECT_LT(packed.body.size(), end.size() / 4);
    // Its head alone tells the whole length, the shared end included.
    const Answer head_only = get("/shared", "", "HEAD");
    EXPECT_EQ(head_only.status, 200);
    EXPECT_EQ(head_only.body, "");
    EXPECT_EQ(header_or(head_only, "content-length"), std::to_string(head.size() + end.size()));
}

TEST_F(CodingServer, StaticFilesCarryValidatorsAndAnswer304ToTheirConditions) {
    const std::string js = text_of(5000), big = text_of(300 * 1024);
    dir_.write("rc/app.js", js);
    dir_.write("rc/a.css", "body{}");
    dir_.write("rc/logo.png", text_of(3000));
    dir_.write("rc/big.txt", big);
    dir_.write("ext/page.htm", text_of(2000));
    app_->static_cache_control["/rc"] = "max-age=300";
    ctx_bridge()->static_("/rc", dir_ / "rc", "static");
    ctx_bridge()->static_("/ext", dir_ / "ext", "static");
    outlive_racy_margin();
    start();

    const Answer plain = get("/rc/app.js");
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, js);
    const std::string tag = header_or(plain, "etag"), modified = header_or(plain, "last-modified");
    EXPECT_EQ(tag.front(), '"');
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "rc/app.js").c_str(), &st), 0);
    EXPECT_EQ(modified, http_date(std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec)));
    EXPECT_EQ(header_or(plain, "cache-control"), "max-age=300");
    EXPECT_TRUE(varies(plain));
    EXPECT_EQ(header_or(get("/ext/page.htm"), "cache-control"), "no-cache");

    const std::string accept = std::string("Accept-Encoding: ") + kBrowser + "\r\n";
    const Answer packed = get("/rc/app.js", accept);
    EXPECT_TRUE(gzipped(packed));
    EXPECT_EQ(plain_body(packed), js);
    EXPECT_EQ(header_or(packed, "etag"), "W/" + tag);

    const std::string older = http_date(*parse_http_date(modified) - 1);
    const std::string now = http_date(std::time(nullptr));
    const std::string later = http_date(std::time(nullptr) + 86400);
    struct Case {
        std::string headers;
        int status;
    } cases[] = {
        {"If-None-Match: " + tag + "\r\n", 304},
        {"If-None-Match: W/" + tag + "\r\n", 304},
        {"If-None-Match: \"other\"\r\n", 200},
        {"If-None-Match: \"other\", " + tag + "\r\n", 304},
        {"If-None-Match: *\r\n", 304},
        {"If-Modified-Since: " + modified + "\r\n", 304},
        {"If-Modified-Since: " + now + "\r\n", 304},
        {"If-Modified-Since: " + older + "\r\n", 200},
        {"If-Modified-Since: yesterday\r\n", 200},
        // Dates no browser was given: one to come, one that does not exist, two at once.
        {"If-Modified-Since: " + later + "\r\n", 200},
        {"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", 200},
        {"If-Modified-Since: Wed, 31 Feb 2100 00:00:00 GMT\r\n", 200},
        {"If-Modified-Since: " + modified + "\r\nIf-Modified-Since: " + now + "\r\n", 200},
        // A tag that does not match wins over a date that would.
        {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified + "\r\n", 200},
        {accept + "If-None-Match: W/" + tag + "\r\n", 304},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        const Answer a = get("/rc/app.js", c.headers);
        EXPECT_EQ(a.status, c.status);
        if (c.status == 304) {
            EXPECT_EQ(a.body, "");
            EXPECT_EQ(a.headers.count("content-type"), 0u);
            EXPECT_EQ(a.headers.count("content-length"), 0u);
            EXPECT_EQ(header_or(a, "cache-control"), "max-age=300");
            EXPECT_TRUE(varies(a));
            EXPECT_NE(header_or(a, "etag").find(tag), std::string::npos);
        } else {
            EXPECT_EQ(plain_body(a), js);
        }
    }
    // HEAD: the headers of the GET, the length of what it would carry.
    const Answer head = get("/rc/app.js", accept, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(header_or(head, "content-length"), std::to_string(packed.body.size()));
    EXPECT_EQ(header_or(head, "etag"), "W/" + tag);
    EXPECT_EQ(get("/rc/app.js", "If-None-Match: " + tag + "\r\n", "HEAD").status, 304);
    // Ranges are not served: the whole file comes.
    for (const std::string& with : {std::string(), accept}) {
        const Answer ranged = get("/rc/app.js", with + "Range: bytes=0-9\r\n");
        EXPECT_EQ(ranged.status, 200);
        EXPECT_EQ(plain_body(ranged), js);
    }
    // A 304 leaves the connection ready for the next request.
    const auto both =
        mvtest::http_exchange(port_,
                              "GET /rc/app.js HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + tag +
                                  "\r\n\r\nGET /rc/a.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].status, 304);
    EXPECT_EQ(both[1].body, "body{}");

    // Beyond the size read at once: compressed once and kept, or streamed as it is.
    const Answer big_packed = get("/rc/big.txt", accept);
    EXPECT_TRUE(gzipped(big_packed));
    EXPECT_EQ(plain_body(big_packed), big);
    EXPECT_EQ(get("/rc/big.txt").body, big);
    EXPECT_GT(app_->kept_files.bytes(), 0u);
    // Not text, or too small: as it is, validators all the same.
    for (const char* target : {"/rc/logo.png", "/rc/a.css"}) {
        const Answer a = get(target, accept);
        EXPECT_FALSE(gzipped(a)) << target;
        EXPECT_FALSE(varies(a)) << target;
        EXPECT_NE(header_or(a, "etag"), "<none>") << target;
    }
    // Nothing kept: small files compressed for each reply, large ones streamed.
    app_->kept_files.set_bound(0);
    EXPECT_EQ(plain_body(get("/rc/app.js", accept)), js);
    const Answer big_unkept = get("/rc/big.txt", accept);
    EXPECT_FALSE(gzipped(big_unkept));
    EXPECT_EQ(big_unkept.body, big);
    EXPECT_EQ(app_->kept_files.bytes(), 0u);
}

// A document that every phone reads, larger than any page: the 4.3 MB event document of a
// 4 000-player event.
std::string event_document(int version) {
    std::string text = "{\"version\": " + std::to_string(version) + ", \"players\": [";
    for (int i = 0; text.size() < 4300000; ++i)
        text += std::string(i ? "," : "") + "{\"id\": " + std::to_string(i) + ", \"name\": \"Player " +
                std::to_string(i * 7919 % 100003) + "\", \"rating\": " + std::to_string(1000 + i * 37 % 1800) + "}";
    return text + "]}";
}

// Compressed once per version whatever its size and sent so to each client that takes gzip,
// within the kept bytes' bound; beyond that bound it goes out as it is.
TEST_F(CodingServer, ALargeDocumentIsCompressedOncePerVersion) {
    auto document = event_document;
    const std::string first_text = document(1);
    const fs::path doc = dir_.write("event/1event.json", first_text);
    route("/getevent", [doc](Request&) -> asio::awaitable<Reply> { co_return co_await ctx_bridge()->file(doc); });
    outlive_racy_margin();
    start();
    const std::string accept = std::string("Accept-Encoding: ") + kBrowser + "\r\n";

    const Answer plain = get("/getevent");
    EXPECT_EQ(plain.body, first_text);
    const std::string tag = header_or(plain, "etag");
    ASSERT_NE(tag, "<none>");
    const Answer packed = get("/getevent", accept);
    ASSERT_TRUE(gzipped(packed));
    EXPECT_EQ(plain_body(packed), first_text);
    EXPECT_LT(packed.body.size(), first_text.size() / 4);
    EXPECT_EQ(header_or(packed, "etag"), "W/" + tag);
    EXPECT_EQ(get("/getevent", accept + "If-None-Match: W/" + tag + "\r\n").status, 304);
    // Compressed once: the next replies send the form kept by the file's identity.
    const auto kept = app_->kept_files.find(tag);
    ASSERT_TRUE(kept);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/getevent", accept).body, *kept);
    EXPECT_EQ(app_->kept_files.find(tag), kept);

    // A new version is compressed anew.
    const std::string second_text = document(2);
    dir_.write("event/next.json", second_text);
    fs::rename(dir_ / "event/next.json", doc);
    outlive_racy_margin();
    const Answer next = get("/getevent", accept);
    ASSERT_TRUE(gzipped(next));
    EXPECT_EQ(plain_body(next), second_text);
    EXPECT_NE(header_or(next, "etag"), "W/" + tag);

    // Kept bytes bounded below the document: it goes out as it is.
    app_->kept_files.set_bound(second_text.size() - 1);
    const Answer unkept = get("/getevent", accept);
    EXPECT_FALSE(gzipped(unkept));
    EXPECT_EQ(unkept.body, second_text);
    EXPECT_LT(app_->kept_files.bytes(), second_text.size());
}

// The document is compressed off the loop: while it is being made, the loop answers other
// requests, and the requests for the document wait for that one compression.
TEST_F(CodingServer, ADocumentIsCompressedOffTheLoop) {
    const std::string text = event_document(1);
    const fs::path doc = dir_.write("event/1event.json", text);
    dir_.write("rc/a.css", "body{}");
    // The document's handler counts the requests that reached it.
    const auto handled = std::make_shared<std::atomic<int>>(0);
    route("/getevent", [doc, handled](Request&) -> asio::awaitable<Reply> {
        Reply reply = co_await ctx_bridge()->file(doc);
        ++*handled;
        co_return reply;
    });
    ctx_bridge()->static_("/rc", dir_ / "rc", "static");
    outlive_racy_margin();
    // Each compression is held on its thread until the test lets them all go.
    struct Held {
        std::mutex m;
        std::condition_variable cv;
        int begun = 0;
        bool open = false;
        void let_go() {
            std::lock_guard lock(m);
            open = true;
            cv.notify_all();
        }
    };
    const auto held = std::make_shared<Held>();
    app_->kept_files.on_compressing = [held](const std::string&) {
        std::unique_lock lock(held->m);
        ++held->begun;
        held->cv.notify_all();
        held->cv.wait(lock, [&] { return held->open; });
    };
    struct LetGo {
        Held& held;
        ~LetGo() { held.let_go(); }
    } let_go_at_the_end{*held};
    start();
    const std::string accept = std::string("Accept-Encoding: ") + kBrowser + "\r\n";
    const std::string tag = header_or(get("/getevent"), "etag");
    ASSERT_NE(tag, "<none>");

    auto first = std::async(std::launch::async, [&] { return get("/getevent", accept); });
    {
        std::unique_lock lock(held->m);
        ASSERT_TRUE(held->cv.wait_for(lock, 60s, [&] { return held->begun == 1; })) << "no compression began";
    }
    auto second = std::async(std::launch::async, [&] { return get("/getevent", accept); });
    // The second request reaches its handler while the compression is held; the loop goes
    // from its handler to its wait for that compression in one turn, so it waits for it by
    // the time the loop answers the next request.
    for (int i = 0; i < 6000 && handled->load() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(handled->load(), 3) << "the second request never reached its handler";
    auto other = std::async(std::launch::async, [&] { return get("/rc/a.css"); });
    const bool answered = other.wait_for(mvtest::kAnsweredAtOnce) == std::future_status::ready;
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout) << "the compression is held";
    EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout) << "the compression is held";
    held->let_go();
    EXPECT_TRUE(answered) << "a request waited for the document's compression";
    EXPECT_EQ(other.get().body, "body{}");

    const Answer a = first.get();
    const Answer b = second.get();
    for (const Answer* packed : {&a, &b}) {
        ASSERT_TRUE(gzipped(*packed));
        EXPECT_EQ(plain_body(*packed), text);
        EXPECT_EQ(header_or(*packed, "etag"), "W/" + tag);
        EXPECT_TRUE(varies(*packed));
    }
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(held->begun, 1) << "the requests that came meanwhile shared the compression";
    EXPECT_EQ(*app_->kept_files.find(tag), a.body);
}

// Right after a publication the document has no identity yet: a client that takes gzip gets
// it gzip-encoded all the same, compressed off the loop for that version and kept for none,
// so the version that replaces it is never answered with the bytes of the one before.
TEST_F(CodingServer, ADocumentJustPublishedGoesGzipToo) {
    const fs::path doc = dir_ / "event/1event.json";
    route("/getevent", [doc](Request&) -> asio::awaitable<Reply> { co_return co_await ctx_bridge()->file(doc); });
    start();
    const std::string accept = std::string("Accept-Encoding: ") + kBrowser + "\r\n";
    for (const int version : {1, 2}) {
        SCOPED_TRACE("version " + std::to_string(version));
        const std::string text = event_document(version);
        // Published as the publisher does (a new file renamed over the old one), dated ahead
        // so that it counts as just changed however long the test takes.
        const fs::path next = dir_.write("event/next.json", text);
        fs::last_write_time(next, fs::file_time_type::clock::now() + 1h);
        fs::rename(next, doc);
        const Answer packed = get("/getevent", accept);
        ASSERT_EQ(packed.status, 200);
        ASSERT_TRUE(gzipped(packed));
        EXPECT_EQ(plain_body(packed), text);
        EXPECT_LT(packed.body.size(), text.size() / 4);
        EXPECT_TRUE(varies(packed));
        EXPECT_EQ(header_or(packed, "etag"), "<none>") << "a version that has just changed has no validators";
        EXPECT_EQ(get("/getevent").body, text);
    }
    EXPECT_EQ(app_->kept_files.bytes(), 0u) << "nothing is kept of a version that has just changed";
}

// A file rewritten in place (same inode, same size) is never served from its old
// compressed form nor answered 304 for its old tag; while it has just changed it carries
// no validators at all.
TEST_F(CodingServer, AChangedFileIsServedAsItIsNow) {
    const std::string first = text_of(6000);
    std::string second = first;
    second.replace(100, 5, "XXXXX");
    dir_.write("rc/app.js", first);
    ctx_bridge()->static_("/rc", dir_ / "rc", "static");
    outlive_racy_margin();
    start();
    const std::string accept = std::string("Accept-Encoding: ") + kBrowser + "\r\n";

    const Answer before = get("/rc/app.js", accept);
    EXPECT_EQ(plain_body(before), first);
    EXPECT_EQ(get("/rc/app.js").body, first);  // its bytes kept as they are too
    const std::string old_tag = header_or(before, "etag");
    ASSERT_NE(old_tag, "<none>");

    {
        std::fstream rewrite(dir_ / "rc/app.js", std::ios::in | std::ios::out | std::ios::binary);
        rewrite.write(second.data(), static_cast<std::streamsize>(second.size()));
    }
    const Answer racy = get("/rc/app.js", accept + "If-None-Match: " + old_tag + "\r\n");
    EXPECT_EQ(racy.status, 200);
    EXPECT_EQ(plain_body(racy), second);
    EXPECT_EQ(get("/rc/app.js").body, second);
    EXPECT_EQ(racy.headers.count("etag"), 0u);
    EXPECT_EQ(racy.headers.count("last-modified"), 0u);

    outlive_racy_margin();
    const Answer after = get("/rc/app.js", accept + "If-None-Match: " + old_tag + "\r\n");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(plain_body(after), second);
    EXPECT_NE(header_or(after, "etag"), old_tag);
    EXPECT_EQ(get("/rc/app.js").body, second);
    EXPECT_EQ(get("/rc/app.js", "If-None-Match: " + header_or(after, "etag") + "\r\n").status, 304);
}

// A file found inside its folder as it was when last opened there is answered from what was
// kept (or 304) without opening it again; anything else is opened inside the folder first, so
// a link leading out (last step or middle one), a folder moved out or a file gone is never
// answered from outside, not even by its kept bytes or a 304.
TEST_F(CodingServer, AFileFoundAsItWasIsAnsweredWithoutAnOpeningButNothingFromOutside) {
    const std::string text = text_of(6000);
    dir_.write("rc/sub/app.css", text);
    dir_.write("rc/gone.css", text);
    dir_.write("rc/moved.css", text);
    dir_.write("outside/secret.css", text_of(5000));
    ctx_bridge()->static_("/rc", dir_ / "rc", "static");
    outlive_racy_margin();
    start();
    const std::string accept = std::string("Accept-Encoding: ") + kBrowser + "\r\n";

    // Served twice each way: the second time found as it was.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        for (const std::string target : {"/rc/sub/app.css", "/rc/gone.css", "/rc/moved.css"}) {
            const Answer gz_answer = get(target, accept);
            EXPECT_EQ(gz_answer.status, 200);
            EXPECT_TRUE(gzipped(gz_answer));
            EXPECT_EQ(plain_body(gz_answer), text);
            const Answer plain = get(target);
            EXPECT_EQ(plain.status, 200);
            EXPECT_EQ(plain.body, text);
            EXPECT_EQ(get(target, "If-None-Match: " + header_or(plain, "etag") + "\r\n").status, 304);
        }
    }
    const std::string tag = header_or(get("/rc/gone.css"), "etag");
    const Answer sub_plain = get("/rc/sub/app.css");
    const std::string sub_tag = header_or(sub_plain, "etag"), sub_gz_tag = header_or(get("/rc/sub/app.css", accept), "etag");
    ASSERT_NE(sub_tag, "<none>");
    ASSERT_NE(sub_gz_tag, "<none>");
    ASSERT_NE(header_or(sub_plain, "last-modified"), "<none>");

    // Gone: stat finds nothing, the opening neither.
    fs::remove(dir_ / "rc/gone.css");
    EXPECT_EQ(get("/rc/gone.css", accept).status, 404);
    EXPECT_EQ(get("/rc/gone.css", "If-None-Match: " + tag + "\r\n").status, 404);

    // Its folder moved out and a link left in its place: the file out there is the one kept
    // and validated before, then it changes. Kept bytes, plain bytes and 304s are all refused.
    const std::string requests[] = {
        accept,
        std::string(),
        "If-None-Match: " + sub_tag + "\r\n",
        accept + "If-None-Match: " + sub_gz_tag + "\r\n",
        "If-Modified-Since: " + header_or(sub_plain, "last-modified") + "\r\n",
        accept + "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n",
    };
    fs::rename(dir_ / "rc/sub", dir_ / "outside/sub");
    fs::create_directory_symlink(dir_ / "outside/sub", dir_ / "rc/sub");
    for (const std::string& headers : requests) EXPECT_EQ(get("/rc/sub/app.css", headers).status, 404) << headers;
    {
        std::ofstream changed(dir_ / "outside/sub/app.css", std::ios::binary | std::ios::app);
        changed << "more";
    }
    outlive_racy_margin();
    for (const std::string& headers : requests) EXPECT_EQ(get("/rc/sub/app.css", headers).status, 404) << headers;

    // The same for a file right in the folder, moved out with a link to it left in its place.
    const Answer moved_plain = get("/rc/moved.css");
    const std::string moved_requests[] = {
        accept,
        std::string(),
        "If-None-Match: " + header_or(moved_plain, "etag") + "\r\n",
        accept + "If-None-Match: " + header_or(get("/rc/moved.css", accept), "etag") + "\r\n",
        "If-Modified-Since: " + header_or(moved_plain, "last-modified") + "\r\n",
    };
    fs::rename(dir_ / "rc/moved.css", dir_ / "outside/moved.css");
    fs::create_symlink(dir_ / "outside/moved.css", dir_ / "rc/moved.css");
    for (const std::string& headers : moved_requests) EXPECT_EQ(get("/rc/moved.css", headers).status, 404) << headers;

    // A file in place of a link leading out: never answered, whatever was kept before.
    fs::create_symlink(dir_ / "outside/secret.css", dir_ / "rc/link.css");
    for (const std::string& headers : {accept, std::string()}) {
        EXPECT_EQ(get("/rc/link.css", headers).status, 404);
        EXPECT_EQ(get("/rc/link.css", headers).status, 404);
    }
}

// Every reply's head comes from one writer: a handler's own framing fields never reach the
// wire, a status outside the known set goes out as 500, and what the socket carries is, byte
// for byte, what the writer makes of the same reply for a caller without a socket.
TEST_F(CodingServer, OneWriterFramesEveryReplyTheSameOnAndOffTheSocket) {
    const std::string page = text_of(4000), small = text_of(300);
    dir_.write("rc/app.js", text_of(5000));
    dir_.write("rc/logo.png", text_of(3000));
    dir_.write("rc/big.txt", text_of(300 * 1024));
    ctx_bridge()->static_("/rc", dir_ / "rc", "static");
    const auto own_framing = [](Reply r) {
        r.headers.emplace_back("Connection", "keep-alive, Upgrade");
        r.headers.emplace_back("content-length", "3");
        r.headers.emplace_back("Transfer-Encoding", "chunked");
        r.headers.emplace_back("X-Kept", "yes");
        return r;
    };
    const auto shared = shared_end(text_of(50000));
    const auto route = [](const std::string& uri, Handler h) {
        ctx_bridge()->add_route(std::move(h), uri, Methods{{"GET", "HEAD"}}, std::nullopt);
    };
    route("/text", [=](Request&) -> asio::awaitable<Reply> { co_return own_framing(ctx_bridge()->html(page)); });
    route("/small", [=](Request&) -> asio::awaitable<Reply> { co_return own_framing(ctx_bridge()->html(small)); });
    route("/shared", [=](Request&) -> asio::awaitable<Reply> {
        Reply r = ctx_bridge()->json(nullptr);
        r.body = page;
        r.rest = shared;
        co_return own_framing(r);
    });
    route("/file", [this, own_framing](Request&) -> asio::awaitable<Reply> {
        co_return own_framing(co_await ctx_bridge()->file(dir_ / "rc/big.txt"));
    });
    route("/odd", [=](Request&) -> asio::awaitable<Reply> {
        Reply r = ctx_bridge()->html(page);
        r.status = 299;
        co_return r;
    });
    outlive_racy_margin();
    start();

    for (const char* target : {"/text", "/small", "/shared", "/file", "/odd", "/rc/app.js", "/rc/logo.png", "/rc/big.txt"}) {
        for (const char* accept : {"", kBrowser}) {
            for (const char* method : {"GET", "HEAD"}) {
                SCOPED_TRACE(std::string(method) + " " + target + " Accept-Encoding: " + accept);
                const std::string accept_line = *accept ? std::string("Accept-Encoding: ") + accept + "\r\n" : "";
                const std::string sent = mvtest::raw_reply(
                    port_, std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\n" + accept_line +
                               "Connection: close\r\n\r\n");
                Request request;
                request.method = method;
                request.path = request.target = target;
                request.headers = {{"host", "x"}, {"connection", "close"}};
                if (*accept) request.headers.emplace_back("accept-encoding", accept);
                const Reply reply = answered_here(*app_, request);
                EXPECT_EQ(wire_text(reply, 11, false, request.method == "HEAD"), sent);

                const std::size_t head_end = sent.find("\r\n\r\n");
                ASSERT_NE(head_end, std::string::npos);
                const std::string head = sent.substr(0, head_end + 2);
                const auto count = [&head](const std::string& line) {
                    std::size_t n = 0;
                    for (std::size_t at = head.find(line); at != std::string::npos; at = head.find(line, at + 1)) ++n;
                    return n;
                };
                EXPECT_EQ(count("\r\nContent-Length: "), 1u);
                EXPECT_EQ(count("\r\ncontent-length: "), 0u);
                EXPECT_EQ(count("\r\nTransfer-Encoding: "), 0u);
                EXPECT_EQ(count("\r\nConnection: "), 1u);
                EXPECT_EQ(count("\r\nConnection: close\r\n"), 1u);
                const Answer read = mvtest::http_exchange(port_, std::string(method) + " " + target +
                                                                     " HTTP/1.1\r\nHost: x\r\n" + accept_line +
                                                                     "Connection: close\r\n\r\n",
                                                          1, request.method == "HEAD")[0];
                if (request.method == "GET")
                    EXPECT_EQ(header_or(read, "content-length"), std::to_string(sent.size() - head_end - 4));
                else
                    EXPECT_EQ(sent.size(), head_end + 4);
                if (std::string(target) == "/odd") {
                    EXPECT_EQ(sent.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u);
                } else {
                    EXPECT_EQ(sent.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
                    EXPECT_EQ(count("\r\nX-Kept: yes\r\n"), target[1] == 'r' ? 0u : 1u);
                }
            }
        }
    }
}

// A named pipe in the folder is no file: answered 404 at once, the server never waiting for
// a writer.
TEST_F(CodingServer, APipeInTheFolderIsNotWaitedOn) {
    dir_.write("rc/a.css", "a");
    const fs::path pipe = dir_ / "rc/pipe.css";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    ctx_bridge()->static_("/rc", dir_ / "rc", "static");
    start();
    auto status = std::async(std::launch::async, [this] { return get("/rc/pipe.css").status; });
    const bool answered = status.wait_for(30s) == std::future_status::ready;
    if (!answered) mv::UniqueFd writer(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));  // lets a stuck server go
    EXPECT_TRUE(answered) << "the server waited on the pipe";
    EXPECT_EQ(status.get(), 404);
    EXPECT_EQ(get("/rc/a.css").status, 200);
}

}  // namespace
