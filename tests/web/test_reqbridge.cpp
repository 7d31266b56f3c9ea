// The server adapter and the HTTP server behind it, exercised over a loopback socket.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventdb/exitrequest.h"
#include "foundation/console.h"
#include "foundation/refusallines.h"
#include "support/beasthttp.h"
#include "support/console.h"
#include "support/freshprocess.h"
#include "support/httpclient.h"
#include "support/loopbackserver.h"
#include "support/rawhttp.h"
#include "support/tempdir.h"
#include "web/httpd.h"
#include "web/reqbridge.h"
#include "web/staticfiles.h"

namespace {

namespace asio = boost::asio;
using namespace mv::http;

using Answer = mvtest::HttpAnswer;
using mvtest::ConsoleCapture;

// The shared client under this file's short names.
Answer request(unsigned short port, const std::string& method, const std::string& target,
               const std::string& extra_headers = "", const std::string& body = "") {
    return mvtest::http_request(port, method, target, extra_headers, body);
}
std::vector<Answer> exchange(unsigned short port, const std::string& raw, std::size_t replies = 1) {
    return mvtest::http_exchange(port, raw, replies);
}

// The loopback server (routes registered before start()) and its loop's helpers.
class BridgeServer : public mvtest::LoopbackServer {
protected:
    // Runs `work` on the server's loop and answers its result.
    template <class F>
    auto on_loop(F work) {
        // The task holds both the callable and its result, so whatever `work` throws on the loop
        // is rethrown by `get()` in the test's thread. The caller blocks until the loop has run
        // it: calling this from the loop's own thread, or before the loop runs, would wait without
        // end.
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        // Posting a reference is enough because `result.get()` keeps this frame, and the task in
        // it, alive until the loop has called it. An early return added between the two would
        // leave the loop with a dangling reference.
        asio::post(loop_, [&task] { task(); });
        return result.get();
    }
    // Waits up to 10 s for `done` (asked on the server's loop); answers whether it came.
    template <class F>
    bool eventually(F done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The question is put once before any waiting, so a condition that already holds costs no
        // sleep. `done` is copied for each round and runs on the loop, where it can read the
        // server's counters without a race with the code that changes them.
        while (!on_loop(done)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

// A loopback connection the test drives byte by byte; `receive_buffer` bounds what the
// system keeps for it unread (0: the system's size).
class RawConnection {
public:
    explicit RawConnection(unsigned short port, int receive_buffer = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The buffer is set before `connect` because TCP settles the window scale in the
        // handshake; set later, the size would not reliably bound what the server can push. A
        // `receive_buffer` of 0 skips the call and keeps the system's size.
        if (fd_ >= 0 && receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        // A failed `socket` is tested first, so `connect` is not called on -1. Both failures end
        // in the same exception, and a test that gets past the constructor has a connected
        // descriptor.
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            throw std::runtime_error("cannot connect");
    }
    ~RawConnection() { ::close(fd_); }
    // The object owns its descriptor and closes it in the destructor; a copy would close the same
    // number twice, perhaps after the system had given it to another connection.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // The port the system chose for this end. Together with the server's port it tells this
    // connection from the others, which is how the test of unsent bytes finds the right one.
    unsigned short local_port() const {
        sockaddr_in at{};
        socklen_t size = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
        return ntohs(at.sin_port);
    }
    // False when the bytes could not all be sent (the server has closed).
    bool send(const std::string& text) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error result; without it
        // SIGPIPE would end the whole test program. The socket blocks, so a true answer means the
        // system took all the bytes, not that the server has read them.
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // The server has closed the connection without a reply waiting (looked at without waiting).
    bool closed() const {
        char byte;
        // MSG_PEEK leaves the byte in place for a later read, and MSG_DONTWAIT makes an open,
        // silent connection fail with EAGAIN. A result of 0 is an orderly end and another error,
        // such as a reset, counts as closed too. With a reply still unread the result is 1, so the
        // answer is false.
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    // The first `n` bytes the server sends (fewer when it closes first); throws when they
    // have not all come after 10 s.
    std::string read_exactly(std::size_t n) {
        // The limit is set on the socket and starts again with each `recv`: it is 10 s of silence
        // that ends the wait. When it runs out, `recv` fails with EAGAIN, which falls through to
        // the throw below.
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string text(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            // One `recv` may bring fewer bytes than asked, since TCP keeps no message borders.
            // Asking for `n - got` also keeps bytes beyond the first `n` in the socket for the
            // next read.
            const ssize_t r = ::recv(fd_, text.data() + got, n - got, 0);
            if (r > 0) {
                got += static_cast<std::size_t>(r);
            } else if (r == 0 || errno == ECONNRESET) {
                // A reset counts as an end like an orderly close: a server that closes with unread
                // input makes the system send a reset instead of a plain end. `errno` is looked at
                // only when `r` is negative, as it means nothing after 0.
                break;
            } else if (errno != EINTR) {
                throw std::runtime_error("the server sent nothing more");
            }
        }
        // The text was made `n` long beforehand; cutting it to `got` removes the NUL padding when
        // the server closed early, so a caller comparing texts sees just what came.
        text.resize(got);
        return text;
    }
    // Everything the server sends until it closes; throws when it is still open after 10 s.
    std::string read_until_closed() {
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string text;
        char piece[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
            if (n > 0) {
                // The length is passed along because the piece is not NUL-terminated and may
                // itself hold NUL bytes.
                text.append(piece, static_cast<std::size_t>(n));
            } else if (n == 0 || errno == ECONNRESET) {
                // Tests that send more than the server cares to read can end in a reset; what had
                // arrived before it is still the reply to check, so it is returned rather than
                // thrown away.
                return text;
            } else if (errno != EINTR) {
                throw std::runtime_error("the server kept the connection open");
            }
        }
    }

private:
    int fd_;
};

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    // The search resumes one character after each find, so overlapping pieces count too: "aa" is
    // found twice in "aaa". The texts counted here, such as "HTTP/1.", cannot overlap themselves.
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// The head alone, with its closing empty line. The caller decides how much of the promised body
// follows, so a stalled or slow body is made by sending less than `length`.
std::string post_head(std::size_t length) {
    return "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A handler answering the text that `f` makes of the request.
template <class F>
Handler echo(F f) {
    // `f` is copied into the handler, but what it captures by reference must outlive the server.
    // It runs when the server awaits the handler, so an exception from it surfaces in the server
    // as that of any handler.
    return [f](Request& r) -> asio::awaitable<Reply> { co_return ctx_bridge()->text(f(r)); };
}

TEST_F(BridgeServer, RoutesByMethodAndPatternWithTrailingPath) {
    // The brackets show an empty path as "[]", which sets a handler reached without a trailing
    // path apart from an empty body.
    auto path_of = echo([](Request& r) { return "[" + ctx_bridge()->get_parm_path(r, "ignored") + "]"; });
    bridge_->add_route_path(path_of, "/page", std::nullopt, std::nullopt);
    bridge_->add_route(path_of, "/plain", std::nullopt, std::string("named"));
    // A parameter under another name than the one `add_route_path` uses: "/other/x/y" matches, yet
    // `get_parm_path` finds nothing and the answer is "[]".
    bridge_->add_route(path_of, "/other/{rest:.*}", std::nullopt, std::nullopt);
    bridge_->add_route(path_of, "/both", std::vector<std::string>{"GET", "POST"}, std::nullopt);
    // Angle brackets are plain text in a pattern, not a parameter. The path is decoded before it
    // is matched, so "/a%3Cb%3E" reaches this route while "/ab" reaches none.
    bridge_->add_route(path_of, "/a<b>", std::nullopt, std::nullopt);
    start();

    // 404 means that no pattern fits the path, 405 that one fits but not for this method. So
    // "/page" without its slash is 404, since the pattern needs "/page/", while a POST to
    // "/page/x" is 405.
    struct Case {
        std::string method, target;
        int status;
        std::string body;  // checked for 200 only
    } cases[] = {
        {"GET", "/page/", 200, "[]"},
        {"GET", "/page/home", 200, "[home]"},
        {"GET", "/page/a/b.htm", 200, "[a/b.htm]"},
        {"GET", "/page/a%20b", 200, "[a b]"},
        {"GET", "/page", 404, ""},
        {"GET", "/plain", 200, "[]"},
        {"GET", "/other/x/y", 200, "[]"},
        {"POST", "/plain", 405, ""},
        {"POST", "/page/x", 405, ""},
        {"GET", "/both", 200, "[]"},
        {"POST", "/both", 200, "[]"},
        {"PUT", "/both", 405, ""},
        {"GET", "/a%3Cb%3E", 200, "[]"},
        {"GET", "/ab", 404, ""},
        {"GET", "/nowhere", 404, ""},
        // HEAD takes the route of GET, the reply without its body, unless the route lists
        // the methods it answers.
        {"HEAD", "/plain", 200, ""},
        {"HEAD", "/page/home", 200, ""},
        {"HEAD", "/both", 405, ""},
        {"HEAD", "/nowhere", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Answer a = request(port_, c.method, c.target);
        EXPECT_EQ(a.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(a.body, c.body);
            // `rfind(text, 0)` looks at position 0 alone, so this asks whether the type begins
            // with text/plain and leaves room for a charset after it.
            EXPECT_EQ(a.headers["content-type"].rfind("text/plain", 0), 0u);
        }
    }
    // A 405 names the methods that would do. A route with no list answers GET and therefore HEAD;
    // a route with its own list is quoted as it was given, without HEAD being added.
    EXPECT_EQ(request(port_, "POST", "/plain").headers["allow"], "GET, HEAD");
    EXPECT_EQ(request(port_, "PUT", "/both").headers["allow"], "GET, POST");
    // The head of a HEAD is the head of the GET: the length is the GET body's.
    Answer get = request(port_, "GET", "/page/a/b.htm"), head = request(port_, "HEAD", "/page/a/b.htm");
    EXPECT_EQ(head.headers["content-length"], std::to_string(get.body.size()));
    EXPECT_EQ(head.headers["content-type"], get.headers["content-type"]);
}

TEST_F(BridgeServer, HeadsOutsideHttp11FramingAreRefusedAtOnceAndTheConnectionEnds) {
    bridge_->add_route(echo([](Request& r) { return "got " + r.body; }), "/up", std::vector<std::string>{"GET", "POST"},
                       std::nullopt);
    // A head that waits is seen by the test's own 10 s patience, not by the server's time-out.
    start([](HttpServer& server) { server.header_timeout = std::chrono::seconds(120); });
    // A well-formed request put right behind the bad one in the same bytes. If the server went on
    // after a refusal, it would answer this one too and the count of replies below would be 2.
    const std::string next = "GET /up HTTP/1.1\r\nHost: x\r\n\r\n";
    // The HTTP/1.0 cases that must be refused ask for keep-alive, since HTTP/1.0 closes by itself
    // otherwise and the end of the connection would prove nothing about the refusal. The last case
    // has no request behind it: it is served, and its own version ends the connection.
    struct Case {
        const char* name;
        std::string raw;
        std::string status;  // of the one reply before the connection ends
    } cases[] = {
        {"no Host", "GET /up HTTP/1.1\r\n\r\n" + next, "400"},
        {"two Host fields", "GET /up HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + next, "400"},
        {"two Host fields in HTTP/1.0", "GET /up HTTP/1.0\r\nHost: x\r\nHost: x\r\nConnection: keep-alive\r\n\r\n" + next,
         "400"},
        {"a Host that is no host", "GET /up HTTP/1.1\r\nHost: a b\r\n\r\n" + next, "400"},
        {"chunked in HTTP/1.0",
         "POST /up HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n" +
             next,
         "400"},
        // Nothing after these heads: the server must not wait for an end in CRLF.
        {"head ended by CRLF LF", "GET /up HTTP/1.1\r\nHost: x\r\n\n", "400"},
        {"lines ended by LF", "GET /up HTTP/1.1\nHost: x\n\n", "400"},
        {"one field line ended by LF", "GET /up HTTP/1.1\r\nHost: x\nX-A: 1\r\n", "400"},
        // HTTP/1.0 needs no Host; it ends its connection itself.
        {"HTTP/1.0 without Host", "GET /up HTTP/1.0\r\n\r\n", "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(c.raw));
        std::string text;
        // A server still waiting for more of the head makes this throw after 10 s of silence. It
        // is caught as a failure of this case alone, with `text` left empty, and the other cases
        // still run.
        EXPECT_NO_THROW(text = connection.read_until_closed());
        // Without a status line there is nothing to take apart: `substr(9, 3)` throws for a text
        // shorter than 9 characters and would end the test before the remaining cases.
        if (text.rfind("HTTP/1.", 0) != 0) {
            ADD_FAILURE() << "no reply: " << text;
            continue;
        }
        // "HTTP/1.1 " takes nine characters, so the three from position 9 are the status: "400" in
        // "HTTP/1.1 400 ...".
        EXPECT_EQ(text.substr(9, 3), c.status) << text;
        EXPECT_EQ(count_of(text, "HTTP/1."), 1u) << "the request behind it is not answered: " << text;
        // A new connection shows that the refusal ended just the one it came on. The GET has no
        // body, hence "got " with nothing after it.
        EXPECT_EQ(request(port_, "GET", "/up").body, "got ");
    }
}

// A head of more fields than any browser sends is refused with 431 as soon as its lines are
// counted, before it is parsed and whether its end has come or not; up to the bound it is
// served.
TEST_F(BridgeServer, HeadsOfTooManyFieldsAreRefusedBeforeTheyAreParsed) {
    // The handler answers the number of fields it was given. The filler fields all bear the same
    // name, so the count in the 200 case also shows that repeats are kept one by one.
    bridge_->add_route(echo([](Request& r) { return std::to_string(r.headers.size()); }), "/n", std::nullopt,
                       std::nullopt);
    // A head that waits is seen by the test's own 10 s patience, not by the server's time-out.
    start([](HttpServer& server) { server.header_timeout = std::chrono::seconds(120); });
    const auto fields = [](std::size_t n) {
        std::string out;
        // Five bytes a field make a head with very many fields and modest size: 12 000 of them
        // come to 60 000 bytes.
        for (std::size_t i = 0; i < n; ++i) out += "X:a\r\n";
        return out;
    };
    // This text brings two fields of its own, Host and Connection, so `max_head_fields - 2`
    // fillers reach the bound exactly and one more passes it. "Connection: close" ends the
    // connection after the accepted request, which `read_until_closed` relies on.
    const std::string line = "GET /n HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    struct Case {
        const char* name;
        std::string raw;
        std::string status;
    } cases[] = {
        {"as many as the bound", line + fields(max_head_fields - 2) + "\r\n", "200"},
        {"one more", line + fields(max_head_fields - 1) + "\r\n", "431"},
        {"12 000 tiny fields", line + fields(12000) + "\r\n", "431"},
        {"12 000 fields, the end still to come", line + fields(12000), "431"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(c.raw));
        std::string text;
        EXPECT_NO_THROW(text = connection.read_until_closed());
        // The first twelve characters are the version and the status, as in "HTTP/1.1 431". Taking
        // them from position 0 is valid on an empty text too, which then simply fails the
        // comparison.
        EXPECT_EQ(text.substr(0, 12), "HTTP/1.1 " + c.status) << text.substr(0, 200);
        if (c.status == "200") {
            // The body starts four characters after the first CRLF CRLF; it must tell the bound
            // itself, the two fixed fields included.
            EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), std::to_string(max_head_fields));
        }
    }
}

// A refusal of a HEAD request is its head alone, as every reply to HEAD: the length it
// tells is that of the body a GET gets.
TEST_F(BridgeServer, ARefusedHeadRequestGetsTheHeadWithoutTheBody) {
    bridge_->add_route(echo([](Request&) { return "x"; }), "/x", std::nullopt, std::nullopt);
    start();
    // Each `rest` is refused while its head is being read, before any handler is chosen: a long
    // target, a doubled Host, a head of more than 70 000 bytes. The server has to know the method
    // at that early point to leave out the body.
    struct Case {
        const char* name;
        std::string rest;  // the request after its method
        std::string status;
    } cases[] = {
        {"a target too long", " /x" + std::string(9000, 'a') + " HTTP/1.0\r\n\r\n", "414"},
        {"two Host fields", " /x HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400"},
        {"a head too large", " /x HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n", "431"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> replies;
        for (const std::string method : {"GET", "HEAD"}) {
            RawConnection connection(port_);
            // The result is not checked: the server may refuse and close before it has taken all
            // of a 70 000 byte head, and the send then fails although the reply is right.
            connection.send(method + c.rest);
            std::string text;
            EXPECT_NO_THROW(text = connection.read_until_closed());
            EXPECT_EQ(text.substr(0, 12), "HTTP/1.1 " + c.status) << text;
            // Both replies to the same request are kept so that they can be compared below; the
            // map is new for each case.
            replies[method] = text;
        }
        const std::string& get = replies["GET"];
        const std::size_t end = get.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << get;
        const std::string body = get.substr(end + 4);
        // An empty body would make the GET and HEAD replies equal whatever the server did, so the
        // comparison below needs a body to leave out.
        EXPECT_FALSE(body.empty());
        EXPECT_NE(get.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << get;
        // The heads must agree byte for byte. A field whose value changes from one request to the
        // next, if ever added to refusals, would break this comparison.
        EXPECT_EQ(replies["HEAD"], get.substr(0, end + 4));
    }
}

TEST_F(BridgeServer, AnExpectedBodyIsAskedForWithContinueUnlessRefusedFirst) {
    bridge_->add_route(echo([](Request& r) { return "got " + r.body; }), "/up", std::vector<std::string>{"POST"},
                       std::nullopt);
    start();
    const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    {
        // The client sends its body only once told to.
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(
            "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
        std::string interim;
        // Exactly the 25 bytes of the interim reply are read, so that nothing of the final one is
        // taken with it. A server that waited for the body instead would send nothing, and this
        // would throw after 10 s.
        ASSERT_NO_THROW(interim = connection.read_exactly(go_on.size()));
        EXPECT_EQ(interim, go_on);
        ASSERT_TRUE(connection.send("hello"));
        // "Connection: close" in the head makes the server end the connection after the final
        // reply; that end tells the test the reply is complete.
        const std::string text = connection.read_until_closed();
        EXPECT_EQ(text.rfind("HTTP/1.1 200 ", 0), 0u) << text;
        EXPECT_TRUE(text.ends_with("\r\n\r\ngot hello")) << text;
    }
    // Neither case sends its body. The final status has to come in place of the 100, and the
    // connection has to end, because the server cannot know whether a body is still on its way.
    struct Case {
        const char* name;
        std::string head;
        std::string status;
    } cases[] = {
        {"a form too large", "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000000\r\n\r\n",
         "413"},
        {"no Host", "POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(c.head));
        std::string text;
        ASSERT_NO_THROW(text = connection.read_until_closed());
        EXPECT_EQ(text.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << text;
        // The spaces around the number keep this from matching a 100 inside another word; the
        // interim status line would contain " 100 ".
        EXPECT_EQ(text.find(" 100 "), std::string::npos) << text;
        EXPECT_EQ(request(port_, "POST", "/up", "", "abc").body, "got abc");
    }
    // HTTP/1.0 knows no interim reply: its body follows its head unasked.
    RawConnection old(port_);
    ASSERT_TRUE(old.send("POST /up HTTP/1.0\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
    // The pause leaves the head alone at the server for a while. With the body arriving together
    // with it, a server that wrongly sends the interim reply could skip it and the test would miss
    // that.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(old.send("abc"));
    const std::string text = old.read_until_closed();
    EXPECT_EQ(text.find(" 100 "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\r\n\r\ngot abc")) << text;
}

TEST_F(BridgeServer, QueryValuesFirstOfRepeatsAndDefaults) {
    bridge_->add_route(
        echo([](Request& r) {
            // Three outcomes stay distinct in the answer: "null" for no value, "<>" for a value
            // that is there but empty, and the text in brackets otherwise.
            auto show = [](const std::optional<std::string>& v) { return v ? "<" + *v + ">" : std::string("null"); };
            auto b = ctx_bridge();
            return show(b->get_args(r, "a", 0, std::nullopt)) + " " + show(b->get_args(r, "a", 1, std::nullopt)) + " " +
                   show(b->get_args(r, "e", 0, "-")) + " " + show(b->get_args(r, "Prenom", 0, "-")) + " " +
                   show(b->get_args(r, "Nom", 0, std::nullopt)) + " " + show(b->get_args(r, "sp", 0, std::nullopt));
        }),
        "/args", std::nullopt, std::nullopt);
    start();
    // In order: "a" gives <1> for index 0 and for index 1 as well, the first of its repeats; "e"
    // is present and empty, so its default is not used; "Prenom" is absent and takes "-"; "Nom" is
    // absent without a default. In "sp" the plus and %20 become spaces and %26 an ampersand.
    Answer a = request(port_, "GET", "/args?a=1&a=2&e=&sp=x+y%20z%26");
    EXPECT_EQ(a.body, "<1> <1> <> <-> null <x y z&>");
}

TEST_F(BridgeServer, FormsAreParsedOnceAndReadTwice) {
    bridge_->add_route(
        [](Request& r) -> asio::awaitable<Reply> {
            auto b = ctx_bridge();
            auto show = [](const std::optional<std::string>& v) { return v ? "<" + *v + ">" : std::string("null"); };
            // The fields are awaited one after another on the same request: the later calls must
            // find what the first one parsed, as the body has been used by then. Asking for
            // "missing" shows that an absent field is no error.
            std::string user = show(co_await b->get_post(r, "username"));
            std::string pass = show(co_await b->get_post(r, "password"));
            std::string none = show(co_await b->get_post(r, "missing"));
            co_return b->text(user + " " + pass + " " + none);
        },
        "/login", std::vector<std::string>{"GET", "POST"}, std::nullopt);
    start();

    // `n` fields before the ones the handler reads, each with its own name.
    auto fields = [](std::size_t n) {
        // Names differ and values are empty, for example "f0=&f1=&", so the count of fields grows
        // while the body stays short. The trailing "&" lets the real fields be appended directly.
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += "f" + std::to_string(i) + "=&";
        return text;
    };
    auto parts = [](std::size_t n) {
        std::string text;
        // Complete small parts sharing the name "f", closed by the final boundary, so that the
        // count of parts is the sole reason for a refusal.
        for (std::size_t i = 0; i < n; ++i) text += "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
        return text + "--XyZ--\r\n";
    };
    // The password is an empty part, which must be read as "" and not as absent. The part with a
    // file name has a line break in its content, which must not be taken for a boundary.
    const std::string multipart =
        "--XyZ\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nbob smith\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nline1\r\nline2\r\n--XyZ--\r\n";
    // Sizes are set at the edges: "password=&username=" is 19 characters, so `max_form_size - 19`
    // more make a body of exactly the limit. Two named fields after `max_form_fields - 2` others
    // reach the cap, after one more they pass it. The cut multipart ends at 60 bytes, two
    // characters into "bob", without a closing boundary, hence 400.
    struct Case {
        std::string name, method, headers, body;
        int status;
        std::string expected;
    } cases[] = {
        {"url-encoded", "POST", "Content-Type: application/x-www-form-urlencoded\r\n",
         "username=bob+smith&password=&username=other", 200, "<bob smith> <> null"},
        {"multipart", "POST", "Content-Type: multipart/form-data; boundary=XyZ\r\n", multipart, 200,
         "<bob smith> <> null"},
        {"quoted boundary", "POST", "Content-Type: multipart/form-data; boundary=\"XyZ\"\r\n", multipart, 200,
         "<bob smith> <> null"},
        {"no form", "GET", "", "", 200, "null null null"},
        {"other body type", "POST", "Content-Type: application/json\r\n", "{\"username\":1}", 200, "null null null"},
        {"cut multipart", "POST", "Content-Type: multipart/form-data; boundary=XyZ\r\n", multipart.substr(0, 60), 400,
         ""},
        {"bad escape", "POST", "Content-Type: application/x-www-form-urlencoded\r\n", "username=%zz", 400, ""},
        {"as many fields as allowed", "POST", "Content-Type: application/x-www-form-urlencoded\r\n",
         fields(max_form_fields - 2) + "password=p&username=u", 200, "<u> <p> null"},
        {"one field too many", "POST", "Content-Type: application/x-www-form-urlencoded\r\n",
         fields(max_form_fields - 1) + "password=p&username=u", 413, ""},
        {"separators only", "POST", "Content-Type: application/x-www-form-urlencoded\r\n", std::string(60000, '&'), 413,
         ""},
        {"form body too large", "POST", "Content-Type: application/x-www-form-urlencoded\r\n",
         "username=" + std::string(max_form_size, 'u'), 413, ""},
        {"largest form body", "POST", "Content-Type: application/x-www-form-urlencoded\r\n",
         "password=&username=" + std::string(max_form_size - 19, 'u'), 200,
         "<" + std::string(max_form_size - 19, 'u') + "> <> null"},
        {"multipart parts beyond the cap", "POST", "Content-Type: multipart/form-data; boundary=XyZ\r\n",
         parts(max_form_fields + 1), 413, ""},
        {"multipart boundary beyond 70 characters", "POST",
         "Content-Type: multipart/form-data; boundary=" + std::string(71, 'b') + "\r\n",
         "--" + std::string(71, 'b') + "--", 400, ""},
        {"large body of another type", "POST", "Content-Type: application/octet-stream\r\n",
         std::string(max_form_size + 1, '&'), 200, "null null null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = request(port_, c.method, "/login", c.headers, c.body);
        EXPECT_EQ(a.status, c.status);
        // The body is compared for served forms alone; for refusals the status is the contract,
        // and their `expected` is left empty.
        if (c.status == 200) {
            EXPECT_EQ(a.body, c.expected);
        }
    }
}

TEST_F(BridgeServer, CookiesReadSetAndDeleted) {
    bridge_->add_route(
        [](Request& r) -> asio::awaitable<Reply> {
            auto b = ctx_bridge();
            // "zuuid" stands between two other cookies in the request, so it has to be picked from
            // the list by its name; "zjeton" is not sent and comes back as no value.
            auto got = b->get_cookie(r, "zuuid");
            auto none = b->get_cookie(r, "zjeton");
            Reply reply = b->text((got ? *got : "null") + " " + (none ? *none : "null"));
            // Cookies are added to a reply already made, each in a Set-Cookie field of its own;
            // the checks below rely on their order being kept.
            b->set_cookie(reply, "zuuid", "abc-123", "");
            b->set_cookie(reply, "zjeton", "t.o.k", "Strict");
            b->del_cookie(reply, "old");
            co_return reply;
        },
        "/c", std::nullopt, std::nullopt);
    start();
    Answer a = request(port_, "GET", "/c", "Cookie: a=1; zuuid=xyz; b=2\r\n");
    EXPECT_EQ(a.body, "xyz null");
    // An assertion that stops the test, because the lines below index three elements.
    ASSERT_EQ(a.set_cookies.size(), 3u);
    // 518400 seconds are six days of 86400. SameSite is written just for the cookie set with
    // "Strict", and a deletion is an empty value with Max-Age=0 on the same path, since a browser
    // replaces a cookie only when name and path agree.
    EXPECT_EQ(a.set_cookies[0], "zuuid=abc-123; HttpOnly; Max-Age=518400; Path=/");
    EXPECT_EQ(a.set_cookies[1], "zjeton=t.o.k; HttpOnly; Max-Age=518400; Path=/; SameSite=Strict");
    EXPECT_EQ(a.set_cookies[2], "old=; HttpOnly; Max-Age=0; Path=/");
    // The requests come over plain HTTP, where a browser would not send a Secure cookie back.
    for (const auto& c : a.set_cookies) EXPECT_EQ(c.find("Secure"), std::string::npos) << c;
}

// The type follows the extension of the last name alone, in any case; a leading dot makes a
// hidden name, not an extension.
TEST(ContentType, FollowsTheLastNamesExtension) {
    // The second type is the fallback for names without a known extension. A dot in a folder's
    // name does not count, as in "dir.css/file", and of "site.css.gz" the last extension decides.
    const std::string css = "text/css; charset=utf-8", other = "application/octet-stream";
    const std::pair<std::string, std::string> cases[] = {
        {"site.css", css},          {"css/site.CSS", css},   {"/abs/dir/a.b.css", css},
        {"app.js", "text/javascript; charset=utf-8"},        {"logo.png", "image/png"},
        {".css", other},            {"css/.css", other},     {"site.css/", other},
        {"dir.css/file", other},    {"file.", other},        {"..", other},
        {"site.css.gz", other},     {"", other},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(mv::http::content_type_for(name), type) << name;
}

// What would break a head's line: CR, LF or NUL anywhere in the text.
TEST(HeadText, LineBreaksAreFoundAnywhere) {
    // The text holding a NUL is built with its length, as a plain literal would end at the NUL.
    // Tab, vertical tab and form feed (9, 11, 12) lie right beside LF and CR (10, 13) and must not
    // be taken for them. The longer texts put the break at position 8, the start of the second
    // word, at 16 in the tail after two words, and at 40 after five.
    const std::pair<std::string, bool> cases[] = {
        {"", false},          {"text/css; charset=utf-8", false}, {"a\rb", true},  {"a\nb", true},
        {"\r", true},         {"value\n", true},                  {"\tv w", false}, {std::string("a\0b", 3), true},
        {"ab\x85", false},
        // Texts of several words of eight bytes: a break in a word, in the tail, or none among
        // other low bytes and high ones.
        {"01234567\n9abcdefgh", true},
        {"0123456789abcdef\rx", true},
        {std::string(40, 'x') + std::string(1, '\0') + "y", true},
        {"a long value\twith tabs\vand\ffeeds", false},
        {"\xc3\xa9t\xc3\xa9 caf\xc3\xa9 \xff\xfe\x80 d\xc3\xa9j\xc3\xa0", false},
    };
    for (const auto& [text, breaks] : cases)
        EXPECT_EQ(mv::http::has_line_break(text), breaks) << testing::PrintToString(text);
}

TEST_F(BridgeServer, StaticFolderServesFilesAndRefusesWhatLeavesIt) {
    mvtest::TempDir dir;
    dir.write("rc/css/a.css", "body{}");
    dir.write("rc/page.htm", "<p>x</p>");
    dir.write("secret.txt", "TOP SECRET");
    // A neighbour whose name begins with the served folder's name: a check that compares paths as
    // plain text would take "rc2" for something inside "rc".
    dir.write("rc2/b.txt", "neighbour");
    // The links cover each way out: an absolute link to a file, a link to the folder above and a
    // relative one. "alias" also is a link but its target is inside, so it has to be served;
    // refusing links altogether would fail this test.
    std::filesystem::create_symlink(dir / "secret.txt", dir / "rc/link.txt");
    std::filesystem::create_symlink(dir / "rc/css", dir / "rc/alias");
    std::filesystem::create_directory_symlink(dir.path(), dir / "rc/up");
    std::filesystem::create_symlink("../secret.txt", dir / "rc/relative.txt");
    const std::string big(300 * 1024, 'b');  // past the size read in one piece
    dir.write("rc/big.bin", big);
    // The marker stands at the front, so even a reply cut short after its first bytes would show
    // that the file outside was read.
    dir.write("big-secret.bin", "SECRET" + big);
    std::filesystem::create_symlink(dir / "big-secret.bin", dir / "rc/big-link.bin");
    bridge_->static_("/rc", dir / "rc", "static");
    // A folder that does not exist is refused when it is registered, rather than by a 404 for each
    // later request.
    EXPECT_THROW(bridge_->static_("/ext", dir / "missing", "static"), std::runtime_error);
    start();

    // The escaped forms matter as much as the plain ones: "%2e%2e" is ".." and "..%2f" is "../"
    // once decoded, so the path must be judged after decoding. A folder, with or without its
    // slash, is 404 and gets no listing.
    struct Case {
        std::string target;
        int status;
        std::string body, type;
    } cases[] = {
        {"/rc/css/a.css", 200, "body{}", "text/css"},
        {"/rc/page.htm", 200, "<p>x</p>", "text/html"},
        {"/rc/alias/a.css", 200, "body{}", "text/css"},  // a link that stays inside
        {"/rc/", 404, "", ""},
        {"/rc/css", 404, "", ""},
        {"/rc/css/", 404, "", ""},
        {"/rc/nothing.css", 404, "", ""},
        {"/rc/../secret.txt", 404, "", ""},
        {"/rc/css/../../secret.txt", 404, "", ""},
        {"/rc/%2e%2e/secret.txt", 404, "", ""},
        {"/rc/%2E%2E/rc2/b.txt", 404, "", ""},
        {"/rc/css/..%2f..%2fsecret.txt", 404, "", ""},
        {"/rc/link.txt", 404, "", ""},
        {"/rc/up/secret.txt", 404, "", ""},
        {"/rc/relative.txt", 404, "", ""},
        {"/rc/big.bin", 200, big, "application/octet-stream"},
        {"/rc/big-link.bin", 404, "", ""},
        {"/rc/../big-secret.bin", 404, "", ""},
        {"/rc2/b.txt", 404, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Answer a = request(port_, "GET", c.target);
        EXPECT_EQ(a.status, c.status);
        // Checked whatever the status, so that content of a file outside the folder cannot slip
        // out in the body of an error either.
        EXPECT_EQ(a.body.find("SECRET"), std::string::npos);
        if (c.status == 200) {
            EXPECT_EQ(a.body, c.body);
            EXPECT_EQ(a.headers["content-type"].rfind(c.type, 0), 0u);
        }
    }
    Answer head = request(port_, "HEAD", "/rc/css/a.css");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-length"], "6");
    // A file too large to read at once is sent from the descriptor opened inside the folder.
    Answer big_head = request(port_, "HEAD", "/rc/big.bin");
    // The length must come from the opened file, as nothing of its content is sent for HEAD: 300 *
    // 1024 is 307200 bytes.
    EXPECT_EQ(big_head.status, 200);
    EXPECT_EQ(big_head.headers["content-length"], std::to_string(big.size()));
    EXPECT_EQ(big_head.body, "");
    // The path names a file that exists, so the wrong method is told as 405 and not as 404.
    EXPECT_EQ(request(port_, "POST", "/rc/css/a.css").status, 405);
}

TEST_F(BridgeServer, ReplyKinds) {
    mvtest::TempDir dir;
    auto file = dir.write("doc.json", "{\"k\": 1}");
    auto add = [&](std::string uri, Handler h) { bridge_->add_route(std::move(h), uri, std::nullopt, std::nullopt); };
    add("/html", [](Request&) -> asio::awaitable<Reply> { co_return ctx_bridge()->html("<b>é</b>"); });
    // A string given to `json` is encoded as a JSON value, so the answer is the word with its
    // quotes and not the bare text.
    add("/json-text", [](Request&) -> asio::awaitable<Reply> { co_return ctx_bridge()->json("abc"); });
    add("/json-map", [](Request&) -> asio::awaitable<Reply> {
        // "b" is put in before "a" and has to come out first: the order of insertion is kept, not
        // sorted.
        co_return ctx_bridge()->json(mv::Value{{"b", 1}, {"a", 2.5}});
    });
    add("/redirect", [](Request&) -> asio::awaitable<Reply> { co_return ctx_bridge()->redirect("/login"); });
    // The path is captured by value, since the handler runs after this statement, on the server's
    // loop. The coroutine reads it from the handler object, which stays registered while the
    // request runs.
    add("/file", [file](Request&) -> asio::awaitable<Reply> { co_return co_await ctx_bridge()->file(file); });
    add("/gone", [file](Request&) -> asio::awaitable<Reply> {
        co_return co_await ctx_bridge()->file(file.parent_path() / "gone.txt");
    });
    add("/id", [](Request& r) -> asio::awaitable<Reply> { co_return ctx_bridge()->text(ctx_bridge()->get_id(r)); });
    start();

    struct Case {
        std::string target;
        int status;
        std::string body, type;
    } cases[] = {
        {"/html", 200, "<b>é</b>", "text/html"},
        {"/json-text", 200, "\"abc\"", "application/json"},
        {"/json-map", 200, "{\"b\": 1, \"a\": 2.5}", "application/json"},
        {"/redirect", 302, "", ""},
        {"/file", 200, "{\"k\": 1}", "application/json"},
        {"/id?x=1", 200, "0000-0000", "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Answer a = request(port_, "GET", c.target);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        // The redirect has no type to check, so its empty `type` skips this step; its target is
        // checked after the loop.
        if (!c.type.empty()) {
            EXPECT_EQ(a.headers["content-type"].rfind(c.type, 0), 0u);
        }
    }
    EXPECT_EQ(request(port_, "GET", "/redirect").headers["location"], "/login");
    // The route exists and the handler runs; the missing file is found out during the request and
    // still becomes a 404, not a 500.
    EXPECT_EQ(request(port_, "GET", "/gone").status, 404);
}

TEST_F(BridgeServer, RaiseExceptionEndsTheRequestWithAPrintableReason) {
    ConsoleCapture console(ConsoleCapture::out_and_err);
    // Written by the server's side and read by the test, hence atomic. It stays false because
    // `raise_exception` leaves the handler by throwing, so nothing after the call is reached.
    std::atomic<bool> after{false};
    bridge_->add_route(
        [&after](Request&) -> asio::awaitable<Reply> {
            ctx_bridge()->raise_exception("page <b>é</b>\r\nX-Evil: 1");
            after = true;
            co_return Reply{};
        },
        "/missing", std::nullopt, std::nullopt);
    start();
    Answer a = request(port_, "GET", "/missing");
    EXPECT_EQ(a.status, 404);
    // The reason phrase is part of the status line, so CR and LF are dropped and what follows
    // stays on that line as harmless text; the non-ASCII letter goes as well. The body keeps the
    // letter, since it has a charset and no such limits.
    EXPECT_EQ(a.reason, "page <b></b>X-Evil: 1");
    EXPECT_EQ(a.headers.count("x-evil"), 0u);
    EXPECT_NE(a.body.find("page <b>é</b>"), std::string::npos);
    EXPECT_EQ(a.headers["content-type"].rfind("text/plain", 0), 0u);
    EXPECT_FALSE(after);
    EXPECT_NE(console.text().find("!!!!ERROR: page <b>é</b>"), std::string::npos);
}

TEST_F(BridgeServer, HandlerFailuresAnswerOneRequestAndTheServerGoesOn) {
    mv::forget_refusal_lines();
    ConsoleCapture console(ConsoleCapture::out_and_err);
    auto add = [&](std::string uri, Handler h) { bridge_->add_route(std::move(h), uri, std::nullopt, std::nullopt); };
    add("/boom", [](Request&) -> asio::awaitable<Reply> {
        throw std::runtime_error("boom");
        // Not reached, but the `co_return` makes this lambda a coroutine. Without it the body
        // would be a plain function that throws when called, instead of failing when it is
        // awaited.
        co_return Reply{};
    });
    add("/exit", [](Request&) -> asio::awaitable<Reply> {
        // In a handler a request to stop the program becomes an ordinary failure: the client gets
        // a 500 and the console tells of the refusal, not of the text given here.
        mv::app_stop("dbtype manquant");
        co_return Reply{};
    });
    add("/split",
        [](Request&) -> asio::awaitable<Reply> { co_return ctx_bridge()->redirect("/x\r\nSet-Cookie: evil=1"); });
    add("/ok", [](Request&) -> asio::awaitable<Reply> { co_return ctx_bridge()->text("ok"); });
    start();
    const struct {
        const char* target;
        const char* line;
    } failures[] = {
        {"/boom", "!!!!ERROR: GET /boom: boom"},
        {"/exit", "!!!!ERROR: GET /exit: stop request refused inside a request handler"},
        {"/split", "!!!!ERROR: GET /split: reply header with a line break refused"},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.target);
        // Failure lines are told once an address in a minute and counted after that, and all
        // requests here come from one address. Without forgetting, the second and third failures
        // would print nothing and their checks would fail.
        mv::forget_refusal_lines();
        console.clear();
        Answer a = request(port_, "GET", failure.target);
        EXPECT_EQ(a.status, 500);
        EXPECT_TRUE(a.set_cookies.empty());
        // The next request after each failure has to be served, which shows that the exception
        // ended neither the loop nor the program.
        EXPECT_EQ(request(port_, "GET", "/ok").body, "ok");
        EXPECT_TRUE(console.has_line(failure.line)) << console.text();
    }
    // Repeated, whatever their paths, the failures of one address are counted once one has
    // been told in the minute.
    console.clear();
    // The index runs through the three failures in turn, so a limit kept by path or by message
    // would show up as extra lines. The last round of the loop above has already told one line for
    // this address.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(request(port_, "GET", failures[i % 3].target).status, 500);
    EXPECT_FALSE(console.has("!!!!ERROR: GET ")) << console.text();
}

TEST_F(BridgeServer, BodyCapKeepAliveAndBadRequests) {
    // The bound is put in place before the server starts. It is inclusive: 1000 bytes are read,
    // 1001 are answered with 413.
    app_->max_body = 1000;
    bridge_->add_route(echo([](Request& r) { return std::to_string(r.body.size()); }), "/up",
                       std::vector<std::string>{"GET", "POST"}, std::nullopt);
    start();
    EXPECT_EQ(request(port_, "POST", "/up", "", std::string(1000, 'a')).body, "1000");
    EXPECT_EQ(request(port_, "POST", "/up", "", std::string(1001, 'a')).status, 413);

    const std::string one = "GET /up HTTP/1.1\r\nHost: x\r\n\r\n";
    // Both requests go out in one write, so the server has to keep the bytes behind the first one
    // and take them as the start of the second. The lengths "0" and "3" show that neither took
    // anything from the other.
    auto both = exchange(port_, one + "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 2);
    EXPECT_EQ(both[0].body, "0");
    EXPECT_EQ(both[1].body, "3");

    EXPECT_EQ(exchange(port_, "GARBAGE\r\n\r\n").front().status, 400);
}

TEST_F(BridgeServer, FormBodiesBeyondTheirSizeAreRefusedUnread) {
    // The handler does not read the form: the server itself keeps form bodies small.
    bridge_->add_route(echo([](Request& r) { return std::to_string(r.body.size()); }), "/size",
                       std::vector<std::string>{"POST"}, std::nullopt);
    start();
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    // Only the head is sent: the refusal does not wait for the body.
    RawConnection declared(port_);
    // The declared length alone is enough for the refusal. None of the million bytes follow, so a
    // server that waited for them would keep `read_until_closed` waiting until it throws.
    ASSERT_TRUE(declared.send("POST /size HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 1000000\r\n\r\n"));
    const std::string refused = declared.read_until_closed();
    EXPECT_EQ(refused.rfind("HTTP/1.1 413 ", 0), 0u) << refused;

    // Chunked, the same size is the limit.
    auto chunked = [&](std::size_t size) {
        // Chunk sizes are written in hexadecimal: 1000 would be sent as "3e8". The body is one
        // chunk followed by the closing chunk of size 0. There is no declared length here, so the
        // server finds out the size as the data comes.
        std::ostringstream hex;
        hex << std::hex << size;
        return mvtest::http_exchange(port_, "POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + form +
                                                "Transfer-Encoding: chunked\r\n\r\n" + hex.str() + "\r\n" +
                                                std::string(size, 'u') + "\r\n0\r\n\r\n")
            .front();
    };
    // The two calls stand on either side of the limit: a body of exactly `max_form_size` is
    // accepted, one byte more is not.
    EXPECT_EQ(chunked(max_form_size).body, std::to_string(max_form_size));
    EXPECT_EQ(chunked(max_form_size + 1).status, 413);
    // Bodies of other kinds are read up to the largest body.
    EXPECT_EQ(request(port_, "POST", "/size", "", std::string(1000000, 'b')).body, "1000000");
}

TEST_F(BridgeServer, TransferCodingsOtherThanChunkedAloneEndTheConnection) {
    bridge_->add_route(echo([](Request& r) { return "got " + r.body; }), "/up", std::vector<std::string>{"GET", "POST"},
                       std::nullopt);
    start();
    const std::string next = "GET /up HTTP/1.1\r\nHost: x\r\n\r\n";
    // One chunk of five bytes and the closing empty chunk, thus a well-formed chunked body; in the
    // cases that use it the coding is what is refused, not the data.
    const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
    // With any of these codings the server cannot tell where the body ends, so it cannot tell
    // either where the next request begins. Answering 400 and closing keeps body bytes from being
    // read as a request.
    struct Case {
        const char* name;
        std::string fields, body;
    } cases[] = {
        {"unknown coding", "Transfer-Encoding: xchunked\r\n", ""},
        {"gzip alone", "Transfer-Encoding: gzip\r\n", ""},
        {"gzip with a length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"},
        {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", chunks},
        {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunks},
        {"chunked twice in one list", "Transfer-Encoding: chunked, chunked\r\n", chunks},
        {"two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunks},
        {"empty coding", "Transfer-Encoding: \r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(port_);
        // Each `fields` ends its own lines, and the extra CRLF after it ends the head. For the
        // cases without a body, the next request follows the head directly.
        ASSERT_TRUE(connection.send("POST /up HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + c.body + next));
        const std::string text = connection.read_until_closed();
        EXPECT_EQ(text.rfind("HTTP/1.1 400 ", 0), 0u) << text;
        EXPECT_EQ(count_of(text, "HTTP/1.1 "), 1u) << "the request behind it is not answered: " << text;
    }
    // Chunked alone is read, and the request behind it is answered.
    auto both =
        exchange(port_, "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunks + next, 2);
    // The coding was sent as "Chunked": its name is compared without regard to case. The second
    // answer has an empty body, so the chunks were consumed exactly up to their end.
    EXPECT_EQ(both[0].body, "got hello");
    EXPECT_EQ(both[1].body, "got ");
}

TEST_F(BridgeServer, SlowHeadsAndBodiesAreClosedWhileIdleConnectionsWait) {
    bridge_->add_route(echo([](Request& r) { return std::to_string(r.body.size()); }), "/up",
                       std::vector<std::string>{"GET", "POST"}, std::nullopt);
    start([](HttpServer& server) {
        // The three limits lie far apart so that each closing can be laid to one cause: 2 s for a
        // head, 1000 bytes a second for a body, and 30 s for a connection doing nothing, longer
        // than the test waits.
        server.timeout = std::chrono::seconds(30);
        server.header_timeout = std::chrono::seconds(2);
        server.body_min_rate = 1000;
    });
    using clock = std::chrono::steady_clock;
    const auto begin = clock::now();
    RawConnection idle(port_), slow_head(port_), slow_body(port_);
    ASSERT_TRUE(slow_head.send("GET /up HTTP/1.1\r\n"));
    // Five bytes every 100 ms are about 50 a second, a twentieth of the minimum rate, and the
    // promised 100 000 bytes would take over half an hour.
    ASSERT_TRUE(slow_body.send(post_head(100000)));
    // Both keep sending, far below any useful rate: a header line, 5 bytes of body each 100 ms.
    // The idle time-out (30 s) would leave them open beyond this test's patience.
    while (!(slow_head.closed() && slow_body.closed()) && clock::now() - begin < std::chrono::seconds(15)) {
        // The results are left unchecked: one of the two connections is usually closed before the
        // other, and sending on it then fails as it should.
        slow_head.send("X-Slow: 1\r\n");
        slow_body.send("aaaaa");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(slow_head.closed()) << "a head that never ends is closed";
    EXPECT_TRUE(slow_body.closed()) << "a body slower than the minimum rate is closed";

    // The head's time counts from its first byte: the idle connection is still served.
    std::this_thread::sleep_until(begin + std::chrono::seconds(5));
    EXPECT_FALSE(idle.closed());
    ASSERT_TRUE(idle.send("GET /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(idle.read_until_closed().rfind("HTTP/1.1 200 ", 0), 0u);

    // A body sent in pieces, each well within the rate, is read whole.
    RawConnection pieces(port_);
    // Three pieces of 1000 bytes, 100 ms apart, come to about 10 000 bytes a second, ten times the
    // minimum, though the body never arrives in one go.
    ASSERT_TRUE(pieces.send("POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3000\r\n\r\n"));
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(pieces.send(std::string(1000, 'p')));
    }
    const std::string answer = pieces.read_until_closed();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n3000")) << answer;
}

TEST_F(BridgeServer, AReplyItsClientStopsReadingIsClosedAtTheMinimumRate) {
    // Larger than what the system keeps unsent for a client that reads nothing.
    const std::string large(2 * mvtest::send_buffer_most() + 1024 * 1024, 'r');
    bridge_->add_route(echo([large](Request&) { return large; }), "/large", std::nullopt, std::nullopt);
    start([](HttpServer& server) {
        server.header_timeout = std::chrono::seconds(3);
        server.reply_min_rate = 1024 * 1024;
    });
    // A client reading the reply as it comes gets it whole.
    EXPECT_EQ(request(port_, "GET", "/large").body.size(), large.size());
    // A client that asks it and reads nothing is closed once the reply falls behind (3 s, and
    // a second for each MiB the system took for it), long before the idle time-out (30 s).
    RawConnection unread(port_, 4096);
    ASSERT_TRUE(unread.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The connection of the request before may still be closing; waiting for a count of exactly
    // one leaves just the unread connection for the loop below to watch.
    ASSERT_TRUE(eventually([this] { return server_->open_connections() == 1; }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The wait ends at 20 s, under the 30 s of the idle time-out, so a count that falls to 0 in
    // time can be put down to the minimum rate.
    while (on_loop([this] { return server_->open_connections(); }) > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(on_loop([this] { return server_->open_connections(); }), 0u) << "the reply is still written";
    // Reading starts after the server has let go, so this collects what the system's buffers had
    // already taken: the start of a valid reply that is shorter than its body alone should be.
    const std::string got = unread.read_until_closed();
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u);
    EXPECT_LT(got.size(), large.size()) << "the reply was cut";
}

TEST_F(BridgeServer, AClientThatReadsNothingHoldsLittleOfItsReplyInTheSystem) {
    // Thousands of such clients each holding megabytes would exhaust the system's memory for
    // connections, and their writes would go on trickling instead of stalling.
    const std::string large(4 * 1024 * 1024, 'r');
    bridge_->add_route(echo([large](Request&) { return large; }), "/large", std::nullopt, std::nullopt);
    // The long time keeps the stalled reply from being cut for slowness while its unsent bytes are
    // being measured.
    start([](HttpServer& server) { server.header_timeout = std::chrono::seconds(60); });
    RawConnection unread(port_, 4096);
    ASSERT_TRUE(unread.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The most the system held unsent for it: once the reply has begun, until that has not
    // grown for a second.
    std::size_t most = 0;
    auto last_growth = std::chrono::steady_clock::now();
    const auto until = last_growth + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        // Asked by the pair of ports, the one on the server's side and the client's own, so that
        // no other connection is measured. No value means the connection is gone, and then the
        // measurement is worth nothing.
        const auto unsent = mvtest::unsent_bytes(port_, unread.local_port());
        ASSERT_TRUE(unsent.has_value()) << "the server closed the connection";
        // The largest figure is kept, and each growth restarts the second of quiet. The wait for
        // `most > 0` keeps the loop from ending before the first byte of the reply was written.
        if (*unsent > most) {
            most = *unsent;
            last_growth = std::chrono::steady_clock::now();
        } else if (most > 0 && std::chrono::steady_clock::now() - last_growth >= std::chrono::seconds(1)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(most, 0u) << "the reply was written";
    // The reply is 4 MiB, so at most an eighth of it may lie in the system; the rest has to wait
    // in the server until the client reads.
    EXPECT_LE(most, 512u * 1024) << "held unsent for a client that reads nothing";
    // A client that reads gets it whole.
    EXPECT_EQ(request(port_, "GET", "/large").body.size(), large.size());
}

TEST_F(BridgeServer, BodiesHeldAtOnceHaveOneBound) {
    bridge_->add_route(echo([](Request& r) { return std::to_string(r.body.size()); }), "/up",
                       std::vector<std::string>{"GET", "POST"}, std::nullopt);
    start([](HttpServer& server) {
        server.max_body_total = 100000;
        server.header_timeout = std::chrono::seconds(60);  // the stalled bodies outlast the test
    });
    auto held = [this] { return on_loop([this] { return server_->body_bytes(); }); };
    // Held by pointer so that the test can close each at a chosen moment and watch the total fall.
    auto first = std::make_unique<RawConnection>(port_);
    auto second = std::make_unique<RawConnection>(port_);
    ASSERT_TRUE(first->send(post_head(80000) + std::string(60000, 'a')));
    ASSERT_TRUE(second->send(post_head(80000) + std::string(30000, 'b')));
    // The two declare 160 000 bytes together, more than the bound of 100 000, and both are
    // admitted: what counts is what has arrived, 60 000 and 30 000.
    ASSERT_TRUE(eventually([this] { return server_->body_bytes() == 90000; })) << held();

    // One more body beyond the bound: refused, its connection closed, the bound kept.
    RawConnection third(port_);
    // With these 20 000 bytes the total would be 110 000. The newcomer is the one refused, and the
    // two that were there first keep their places.
    ASSERT_TRUE(third.send(post_head(50000) + std::string(20000, 'c')));
    const std::string refused = third.read_until_closed();
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
    EXPECT_NE(refused.find("Retry-After:"), std::string::npos);
    // Still 90 000: what had been read of the refused body was given back, or the room left would
    // shrink with each refusal.
    EXPECT_EQ(held(), 90000u);

    // A small body still fits; a closed connection gives back what it held.
    EXPECT_EQ(request(port_, "POST", "/up", "", std::string(1000, 'd')).body, "1000");
    first.reset();
    EXPECT_TRUE(eventually([this] { return server_->body_bytes() == 30000; })) << held();
    // 30 000 are held and 60 000 more fit under the bound. Before the first connection was closed
    // this body would have been too much, so the room was really freed.
    EXPECT_EQ(request(port_, "POST", "/up", "", std::string(60000, 'e')).body, "60000");
    second.reset();
    EXPECT_TRUE(eventually([this] { return server_->body_bytes() == 0; })) << held();
}

TEST_F(BridgeServer, OneAddressHoldsItsShareOfConnectionsAndStalledOnesMakeRoom) {
    std::atomic<int> holding{0};
    bridge_->add_route(
        [&holding](Request&) -> asio::awaitable<Reply> {
            ++holding;
            // The timer suspends the coroutine and leaves the loop free, so ten of these can be
            // held at the same time; a sleep in the thread would let them run one by one and
            // `holding` would not reach 10.
            asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(2));
            co_await wait.async_wait(asio::use_awaitable);
            --holding;
            co_return ctx_bridge()->text("held");
        },
        "/hold", std::nullopt, std::nullopt);
    bridge_->add_route(echo([](Request&) { return std::string("ok"); }), "/ok", std::nullopt, std::nullopt);
    start([](HttpServer& server) { server.max_per_address = 10; });
    auto open = [this] { return on_loop([this] { return server_->open_connections(); }); };

    // Connections stalled in a body, beyond the address's share: the longest waiting are closed.
    mvtest::IdleConnections stalled(port_, 40, post_head(1000) + "part");
    ASSERT_EQ(stalled.size(), 40u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // 40 connections against a share of 10 leave 30 to be closed. The closings come as the server
    // takes in the newcomers, hence the polling.
    while (stalled.closed_by_server() < 30 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(stalled.closed_by_server(), 30u);
    EXPECT_LE(open(), 10u);
    // Ten survivors with four bytes each make 40: the closed connections gave back what they had
    // counted.
    ASSERT_TRUE(eventually([this] { return server_->body_bytes() == 10 * 4; })) << "each sent its part of body";
    EXPECT_EQ(request(port_, "GET", "/ok").body, "ok") << "the newcomer takes a stalled one's place";
    stalled.close_all();
    ASSERT_TRUE(eventually([this] { return server_->open_connections() == 0; })) << open();

    // Every connection of the address busy with a request: a newcomer is closed unanswered.
    std::vector<std::future<Answer>> busy;
    for (int i = 0; i < 10; ++i)
        busy.push_back(std::async(std::launch::async, [this] { return request(port_, "GET", "/hold"); }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (holding < 10 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // All ten have to be inside the handler together, within the two seconds each one stays there;
    // otherwise the newcomer below could find a place and the test would prove nothing.
    ASSERT_EQ(holding, 10);
    RawConnection refused(port_);
    refused.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    // Empty means closed without even a status line. A connection with a running handler is not
    // given up for a newcomer, unlike the stalled ones above.
    EXPECT_EQ(refused.read_until_closed(), "");
    // Each of the ten still gets its full answer, so turning the newcomer away did not disturb
    // them; `get()` also waits for them before the last request is made.
    for (auto& answer : busy) EXPECT_EQ(answer.get().body, "held");
    EXPECT_EQ(request(port_, "GET", "/ok").body, "ok");
}

TEST_F(BridgeServer, RegistrationNeedsTheApplicationAndAValidPattern) {
    auto h = echo([](Request&) { return std::string(); });
    EXPECT_THROW(bridge_->add_route(h, "/bad/{open", std::nullopt, std::nullopt), std::invalid_argument);
    // The order counts: the bad pattern has to be tried while the application is there, as
    // afterwards each registration fails with `logic_error` for want of it.
    mv::CTX().app.reset();
    EXPECT_THROW(bridge_->add_route(h, "/x", std::nullopt, std::nullopt), std::logic_error);
    EXPECT_THROW(bridge_->static_("/rc", std::filesystem::temp_directory_path(), "static"), std::logic_error);
}

TEST_F(BridgeServer, StopServerStopsTheCallingThreadsLoop) {
    asio::io_context loop;
    set_current_loop(&loop);
    bool later = false;
    // Both tasks are queued before the loop runs, the stop first. Stopping makes `run()` return
    // with the second still in the queue, so `later` stays false; if the stop had no effect, the
    // loop would run it and end by itself.
    asio::post(loop, [&] { bridge_->stop_server(*app_); });
    asio::post(loop, [&] { later = true; });
    loop.run();
    // `loop` is a local object and the test's thread goes on to other tests, so the pointer to it
    // must not stay behind.
    set_current_loop(nullptr);
    EXPECT_FALSE(later);
}

// Request steps: the first step runs first and ends last; an error skips what follows it.
class StepServer : public BridgeServer {
protected:
    Middleware step(std::string name) {
        // The step is called with the handler to wrap and returns a new one around it. `name` and
        // `next` are captured by value because the returned handler lives on after this call has
        // ended.
        return [this, name](AppBase&, Handler next) -> Handler {
            return [this, name, next](Request& r) -> asio::awaitable<Reply> {
                log_.push_back(name + ">");
                // When `next` throws, the line after this is not run and the log lacks "<" and the
                // name. That is how the tests tell an error passing through from a reply being
                // returned.
                Reply reply = co_await next(r);
                log_.push_back("<" + name);
                co_return reply;
            };
        };
    }
    // The first in the list is the outermost: "1" is entered first and left last, which gives 1>,
    // 2>, h, <2, <1 for a served route.
    std::vector<Middleware> middlewares() override { return {step("1"), step("2")}; }

    using L = std::vector<std::string>;
    struct Case {
        std::string method, target;
        int status;
        L steps;
    };
    void check(const std::vector<Case>& cases) {
        // The folder has to outlive the requests, since the files are read when they are asked
        // for; it is removed when this function ends.
        mvtest::TempDir dir;
        dir.write("rc/a.txt", "A");
        bridge_->static_("/rc", dir / "rc", "static");
        bridge_->add_route(echo([this](Request&) {
                               log_.push_back("h");
                               return std::string("x");
                           }),
                           "/x", std::nullopt, std::nullopt);
        start();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method + " " + c.target);
            // Each reply has been received before the log is cleared or read, and the steps write
            // to it before the reply is sent, so one request's entries do not mix with another's.
            log_.clear();
            EXPECT_EQ(request(port_, c.method, c.target).status, c.status);
            EXPECT_EQ(log_, c.steps);
        }
    }
    std::vector<std::string> log_;
};

TEST_F(StepServer, StepsWrapRoutesStaticFilesAndErrors) {
    // A served file passes the steps without the "h" of the handler. A missing file and an unknown
    // path pass them too, but just on the way in, since their 404 arises as an error.
    check({
        {"GET", "/x", 200, L{"1>", "2>", "h", "<2", "<1"}},
        {"GET", "/rc/a.txt", 200, L{"1>", "2>", "<2", "<1"}},
        {"GET", "/rc/missing.txt", 404, L{"1>", "2>"}},
        {"GET", "/nowhere", 404, L{"1>", "2>"}},
    });
}

// Static files with steps of their own: routes, errors and refused methods keep the others.
class StaticStepServer : public StepServer {
protected:
    std::optional<StaticSteps> static_steps() override {
        // A pair of plain functions instead of a wrapping coroutine: the first runs before the
        // file is looked up, the second on the finished reply. A missing file therefore logs "s>"
        // alone, and a refused POST does not reach either of them.
        return StaticSteps{[this](Request&) { log_.push_back("s>"); },
                           [this](const Request&, Reply&) { log_.push_back("<s"); }};
    }
};

TEST_F(StaticStepServer, StaticFilesPassOnlyTheirOwnSteps) {
    check({
        {"GET", "/x", 200, L{"1>", "2>", "h", "<2", "<1"}},
        {"GET", "/rc/a.txt", 200, L{"s>", "<s"}},
        {"HEAD", "/rc/a.txt", 200, L{"s>", "<s"}},
        {"GET", "/rc/missing.txt", 404, L{"s>"}},
        {"POST", "/rc/a.txt", 405, L{"1>", "2>"}},
        {"GET", "/nowhere", 404, L{"1>", "2>"}},
    });
}

TEST(RoutePattern, MatchesLiteralTextAndParameters) {
    using Params = std::map<std::string, std::string>;
    // An expected value without parameters, `Params{}`, means a match that yields nothing, while
    // `nullopt` means no match.
    struct Case {
        const char* pattern;
        std::string path;
        std::optional<Params> expected;
    };
    // "{id}" takes one segment that is not empty, so "/t//x/a.js" and "/t/4/2/x/a.js" fail.
    // "{rest:.*}" takes all that is left, slashes included, and may be empty. The other text is
    // compared as it stands: the dot is not a wildcard, and a trailing slash makes another path.
    const Case cases[] = {
        {"/y/{tail:.*}", "/y/", Params{{"tail", ""}}},
        {"/y/{tail:.*}", "/y/a/b", Params{{"tail", "a/b"}}},
        {"/y/{tail:.*}", "/y", std::nullopt},
        {"/y/{tail:.*}", "/yy/a", std::nullopt},
        {"/t/{id}/x/{rest:.*}", "/t/42/x/a.js", Params{{"id", "42"}, {"rest", "a.js"}}},
        {"/t/{id}/x/{rest:.*}", "/t/4/2/x/a.js", std::nullopt},
        {"/t/{id}/x/{rest:.*}", "/t//x/a.js", std::nullopt},
        {"/t/{id}", "/t/42", Params{{"id", "42"}}},
        {"/t/{id}", "/t/42/", std::nullopt},
        {"/a.b", "/a.b", Params{}},
        {"/a.b", "/aXb", std::nullopt},
        {"/req/<arg:path>", "/req/<arg:path>", Params{}},
        {"/req/<arg:path>", "/req/x", std::nullopt},
        {"/x2", "/x2/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.path);
        const RoutePattern pattern(c.pattern);
        EXPECT_EQ(pattern.match(c.path), c.expected);
        // `matches` has to agree with `match` in each case, as both answer the same question, one
        // without handing out the parameters.
        EXPECT_EQ(pattern.matches(c.path), c.expected.has_value());
        // The parameters of a request before it on the connection give way to its own.
        if (!c.expected) continue;
        // One old entry shares a name with the patterns and the others do not: the first has to be
        // overwritten, the rest removed. For "/a.b", which has no parameters, the map must end up
        // empty.
        Params kept{{"id", "old"}, {"page_path", "a/b"}, {"tail", "older"}};
        pattern.fill(c.path, kept);
        EXPECT_EQ(kept, *c.expected);
    }
}

TEST(RoutePattern, PathsOfAnyLengthMatchInOnePass) {
    // A path that a recursive matcher would choke on.
    const std::string tail(2'000'000, 'a');
    auto m = RoutePattern("/page/{page_path:.*}").match("/page/" + tail);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("page_path"), tail);
    // The same length on the failing side: the parameter takes all two million characters, and
    // only then is "/x" found to be missing. Trying shorter matches one after another would make
    // this very slow.
    EXPECT_FALSE(RoutePattern("/t/{id}/x").match("/t/" + tail));
}

TEST(RoutePattern, RefusesFormsItDoesNotKnow) {
    // In turn: an expression of its own, text after the open-ended parameter, text after a
    // parameter in the same segment, two parameters side by side, a brace left open, two without a
    // name, and a slash within a name. Each is refused at construction, so a mistyped route cannot
    // turn into one that silently matches nothing.
    for (const char* bad : {"/t/{id:[a-z]+}", "/t/{rest:.*}/x", "/t/{id}.json", "/t/{a}{b:.*}", "/t/{", "/t/{}",
                            "/t/{:.*}", "/t/{a/b}"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(RoutePattern{bad}, std::invalid_argument);
    }
}

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
    // The limit belongs to the whole process, so lowering it here would weigh on the tests that
    // come after; the process started for this one takes the change away with it.
    mvtest::in_fresh_process([] {
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        // With a hard limit of 256 or less, the lowered soft limit could not be seen to rise.
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
        rlimit low = limit;
        // Only the soft limit is lowered. It may be raised again up to the hard one without
        // privileges, whereas a lowered hard limit could not be restored by an ordinary user.
        low.rlim_cur = 256;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        const std::size_t now = mv::http::raise_descriptor_limit();
        // The limit is read again from the system, so the check rests on what is in force and not
        // just on the number that was returned.
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
        EXPECT_GT(now, 256u);
        // An unlimited value is a marker and not a count of descriptors, so the returned number is
        // compared with it only when it is a real figure.
        if (limit.rlim_cur != RLIM_INFINITY) {
            EXPECT_EQ(now, static_cast<std::size_t>(limit.rlim_cur));
        }
    });
}

}  // namespace
