// The server program end to end: an installation folder made of the built program and
// libraries, a test event, a free loopback port; requests, then a stop signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventdb/dbtools.h"
#include "foundation/settings.h"
#include "foundation/threadname.h"
#include "support/beasthttp.h"
#include "support/httpclient.h"
#include "support/program.h"
#include "support/tempdir.h"
#include "tools/pairingfixture/pairingfixture.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Answer = mvtest::HttpAnswer;

// One request, or nothing when the server does not answer.
std::optional<Answer> get(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& headers = "") {
    try {
        return mvtest::http_request(port, method, target, headers);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole answer as sent, on a connection the server closes after it.
std::string raw_exchange(unsigned short port, const std::string& raw) {
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(raw));
    std::string answer;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer;
}

// The form the server gives browser identifiers (lower-case version-4 UUID after "vrq-").
bool issued_form(const std::string& id) {
    if (id.size() != 40 || id.rfind("vrq-", 0) != 0 || id[18] != '4') return false;
    for (std::size_t i = 4; i < id.size(); ++i) {
        const bool hyphen = i == 12 || i == 17 || i == 22 || i == 27;
        const char c = id[i];
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool has_cookie(const Answer& a, const std::string& name) { return a.set_cookie(name).has_value(); }

// An installation folder (the program and its libraries, linked from the build tree, with
// "rc" and "rex"), an event folder and a data folder, and the server started in them.
class ServerProcess : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path out = MV_OUT_DIR;
        install_ = tmp_.path() / "inst";
        fs::create_directories(install_ / "lib");
        place(out / "mirvane", install_ / "mirvane");
        for (const auto& entry : fs::directory_iterator(out / "lib"))
            if (entry.is_regular_file()) place(entry.path(), install_ / "lib" / entry.path().filename());
        tmp_.write("inst/rc/css/a.css", "body{}");
        tmp_.write("inst/rex/r.txt", "r");
        tmp_.write("inst/secret.txt", "TOP SECRET");
        fs::create_symlink(install_ / "secret.txt", install_ / "rc" / "link.txt");
        fs::create_directories(tmp_.path() / "data");
        event_ = tmp_.path() / "event";
        tmp_.write("event/event.yaml", "event:\n  name: Test event\ntournois: []\n");
    }

    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    static void place(const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::create_hard_link(from, to, ec);
        if (ec) fs::copy_file(from, to);
    }

    void configure(unsigned short port) {
        port_ = port;
        const std::string ini = "[general]\nport=" + std::to_string(port) + "\n";
        tmp_.write("inst/app.ini", ini);
        tmp_.write("event/config.ini", ini + config_lines_);
    }

    void start() {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string var(*e);
            for (const char* drop : {"HOME=", "XDG_DATA_HOME=", "APPDATA=", "DISPLAY=", "WAYLAND_DISPLAY="})
                if (var.rfind(drop, 0) == 0) var.clear();
            if (!var.empty()) env.push_back(var);
        }
        env.push_back("HOME=" + (tmp_.path() / "home").string());
        env.push_back("XDG_DATA_HOME=" + (tmp_.path() / "data").string());
        env.push_back("APPDATA=" + (tmp_.path() / "data").string());
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);

        std::string program = (install_ / "mirvane").string();
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string console = (tmp_.path() / "console.txt").string();
        posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, event_.c_str());
        int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0) << "cannot start " << program;
    }

    // Starts the server on a port of its own (a new one whenever another process took it)
    // and waits until it serves.
    bool serve() {
        const auto attempt = [this](int port) {
            configure(static_cast<unsigned short>(port));
            start();
            if (wait_log("serveur web OK démarré", 90s)) return mvtest::Start::serving;
            const bool taken = exited_ && mvtest::says_port_taken(diagnostics());
            exited_.reset();
            return taken ? mvtest::Start::port_taken : mvtest::Start::failed;
        };
        int port = 0;
        return mvtest::start_on_a_port(attempt, port) == mvtest::Start::serving;
    }

    // The console-output log of the data folder.
    std::string log() const { return slurp(tmp_.path() / "data" / "orvanta" / "orvanta.log"); }

    // Waits until `text` shows in the log, or the time is up or the process has ended.
    bool wait_log(const std::string& text, std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (log().find(text) != std::string::npos) return true;
            if (exited_) return false;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = status;
                pid_ = -1;
            }
            std::this_thread::sleep_for(100ms);
        }
        return log().find(text) != std::string::npos;
    }

    // The exit status once the process has ended within `limit`.
    std::optional<int> wait_exit(std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!exited_ && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = status;
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        if (!exited_ || !WIFEXITED(*exited_)) return std::nullopt;
        return WEXITSTATUS(*exited_);
    }

    std::string diagnostics() { return "log:\n" + log() + "\nconsole:\n" + slurp(tmp_.path() / "console.txt"); }

    mvtest::TempDir tmp_;
    fs::path install_, event_;
    std::string config_lines_;  // config.ini's lines after the port
    unsigned short port_ = 0;
    pid_t pid_ = -1;
    std::optional<int> exited_;
};

TEST_F(ServerProcess, ServesTheDiagnosticRoutesAndStopsOnTerminate) {
    ASSERT_TRUE(serve()) << diagnostics();

    auto x2 = get(port_, "GET", "/x2");
    ASSERT_TRUE(x2);
    EXPECT_EQ(x2->status, 200);
    EXPECT_EQ(x2->body, "Hello, world x2");
    EXPECT_TRUE(has_cookie(*x2, "zuuid"));

    struct Case {
        std::string method, target;
        int status;
        std::string body_start;
        bool zuuid;
    } cases[] = {
        {"POST", "/x2", 405, "", false},
        // The diagnostic routes answer GET alone.
        {"HEAD", "/x2", 405, "", false},
        {"HEAD", "/y2/", 405, "", false},
        {"GET", "/y/", 200, "Hello, world y2<br>", true},
        {"GET", "/y/a/b/c?q=1", 200, "Hello, world y2<br>", true},
        {"GET", "/y", 404, "", false},
        {"GET", "/y2/", 200, "Hello, world y2<br>", true},
        {"GET", "/y2", 404, "", false},
        {"GET", "/nowhere", 404, "", false},
        {"GET", "/rc/css/a.css", 200, "body{}", true},
        {"GET", "/rc/../secret.txt", 404, "", false},
        {"GET", "/rc/%2e%2e/secret.txt", 404, "", false},
        {"GET", "/rc/css/..%2F..%2Fsecret.txt", 404, "", false},
        {"GET", "/rc/link.txt", 404, "", false},
        {"GET", "/rc/", 404, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto a = get(port_, c.method, c.target);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status);
        EXPECT_EQ(a->body.rfind(c.body_start, 0), 0u) << a->body;
        EXPECT_EQ(a->body.find("SECRET"), std::string::npos);
        EXPECT_EQ(has_cookie(*a, "zuuid"), c.zuuid);
    }

    // A browser keeps its connection open: the stop must not wait for it.
    asio::io_context ioc;
    asio::ip::tcp::socket idle(ioc);
    idle.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(idle, asio::buffer(std::string("GET /x2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> kept;
    bhttp::read(idle, buffer, kept);
    ASSERT_TRUE(kept.keep_alive());

    pid_t pid = pid_;
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    auto status = wait_exit(10s);
    ASSERT_TRUE(status) << "no orderly end within 10 s\n" << diagnostics();
    EXPECT_EQ(*status, 0) << diagnostics();

    const std::string text = log();
    EXPECT_EQ(text.rfind("-------- started \n", 0), 0u) << text;
    const std::string banner =
        "----------------------------------------------- orvanta mirvane start 1.6.28.r2 pid: " + std::to_string(pid) +
        "\n";
    EXPECT_NE(text.find(banner), std::string::npos) << text;
    auto sig = text.find("handling sig: 15\n");
    auto end = text.find("-------- end web server\n");
    EXPECT_NE(sig, std::string::npos) << text;
    EXPECT_NE(end, std::string::npos) << text;
    EXPECT_LT(sig, end);
    EXPECT_FALSE(get(port_, "GET", "/x2")) << "still serving after the stop";
}

// The names of the threads of process `pid`, as top -H and ps -L show them.
std::multiset<std::string> thread_names(pid_t pid) {
    std::multiset<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::ifstream in(it->path() / "comm");
        std::string name;
        if (std::getline(in, name)) names.insert(name);
    }
    return names;
}

// A loopback port where a server database would listen, but which never answers: a client
// connects (the system completes the connection) and waits for a greeting that never comes.
class SilentServer {
public:
    SilentServer() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {}
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context ioc_;
    asio::ip::tcp::acceptor acceptor_;
};

// The kind of each of `names` as kThreadNames gives them (a name that begins with a kind
// ending in ':' is that kind, counted once however many there are); a name of no kind as it
// is.
std::multiset<std::string> kinds_of(const std::multiset<std::string>& names) {
    std::multiset<std::string> kinds;
    for (const std::string& name : names) {
        std::string kind = name;
        for (const std::string_view k : mv::kThreadNames)
            if (k.ends_with(':') && name.starts_with(k)) kind = std::string(k);
        if (!kind.ends_with(':') || kinds.count(kind) == 0) kinds.insert(kind);
    }
    return kinds;
}

// Every thread of the server names itself, so that top -H and /proc tell them apart: the
// main thread alone keeps the program's name. Every kind of thread is started (a pairing
// file read, a check-in on a server database that never answers, "/stop", a logout) and
// all of them are found at once, each by the name of its kind.
TEST_F(ServerProcess, EveryThreadCarriesAName) {
    tmp_.write("inst/rc/css/big.css", std::string(256 * 1024, 'z'));
    {
        namespace pf = mv::pairingfixture;
        mv::set_config_sys_section(tmp_.path() / "writer.ini");
        mv::setcfg("general", "odbc", "SQLite3");
        pf::Tournament a = pf::tournament("Open A", 3);
        a.add("A1", "P", 1500);
        a.add("A2", "P", 1400);
        a.pair(1, 1, 2);
        a.write(event_ / "open_a.zedu");
        mv::close_zached_db();
    }
    tmp_.write("event/event.yaml",
               "event:\n  name: Test event\n  use_auth: 0\ntournois:\n  - \"OpenA;open_a.zedu;111;pw;1\"\n");
    const SilentServer database;
    config_lines_ = "odbc = SQLite3\nbusy_wait = 60\n\n[pointage]\ndbtype = mysql\nmysql = mysql://mvtest:pw@127.0.0.1:" +
                    std::to_string(database.port()) +
                    "/mvtest\n\n[param]\nuse_auth = 0\nmy_secret = test-signing-key-17\n\n[users]\narbitre = "
                    "Mot-de-passe-7\n";
    ASSERT_TRUE(serve()) << diagnostics();
    // A file to compress starts the kept files' compressing thread (once the file is old
    // enough to be given validators).
    EXPECT_TRUE(mvtest::eventually(
        [&] {
            const Answer big = mvtest::http_request(port_, "GET", "/rc/css/big.css", "Accept-Encoding: gzip\r\n");
            const auto tag = big.headers.find("etag");
            return big.headers.count("content-encoding") > 0 && tag != big.headers.end() &&
                   tag->second.rfind("W/", 0) == 0;
        },
        30s));
    const std::string own_page = "Sec-Fetch-Site: same-origin\r\n";
    // The closing of the connections, on its thread until the loop ends.
    EXPECT_EQ(mvtest::http_request(port_, "GET", "/stop", own_page).status, 200) << diagnostics();
    // A logout: its token goes to the revoked tokens' writer.
    const Answer login = mvtest::http_request(port_, "POST", "/login",
                                              "Content-Type: application/x-www-form-urlencoded\r\n",
                                              "username=arbitre&password=Mot-de-passe-7");
    const auto token = login.set_cookie("zjeton");
    ASSERT_TRUE(token) << login.status << " " << login.body << diagnostics();
    EXPECT_EQ(mvtest::http_request(port_, "GET", "/logout", "Cookie: " + token->substr(0, token->find(';')) + "\r\n")
                  .status,
              302);
    // A round feed: the pairing file read on a worker of its own (which stays 30 s).
    EXPECT_EQ(mvtest::http_request(port_, "GET", "/mod/ronde.tbl/OpenA/1").status, 200) << diagnostics();
    // A check-in of every tournament: the check-in database's worker, and the statement's
    // thread waiting for the database's greeting (up to the minute of busy_wait).
    auto checkin = std::async(std::launch::async, [&] {
        return get(port_, "GET", "/jupdate/?Nom=A1&Prenom=P&get_ref=1&TrnID=All&Pointe=true", own_page);
    });

    std::multiset<std::string> expected = {"mirvane"};
    for (const std::string_view kind : mv::kThreadNames) expected.emplace(kind);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own background thread, started before main, keeps the program's name.
    expected.insert("mirvane");
#endif
    std::multiset<std::string> names;
    const bool all_at_once = mvtest::eventually(
        [&] {
            names = thread_names(pid_);
            return kinds_of(names) == expected;
        },
        50s);
    EXPECT_TRUE(all_at_once);
    EXPECT_EQ(kinds_of(names), expected);
    ::kill(pid_, SIGKILL);
    checkin.wait();
}

// The value of header `name` in a raw answer replaced by `mark`; the value itself.
std::string mask_header(std::string& answer, const std::string& name, const std::string& mark) {
    const std::size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    const std::size_t from = at + name.size() + 4, end = answer.find("\r\n", from);
    const std::string value = answer.substr(from, end - from);
    answer.replace(from, end - from, mark);
    return value;
}

// The exact replies of a static file and of a page, with and without a usable "zuuid"
// cookie: the identifier comes back (or a new one is issued) with the same attributes.
TEST_F(ServerProcess, ExactHeadersOfStaticAndPageReplies) {
    ASSERT_TRUE(serve()) << diagnostics();
    // Past the time within which a file that has just changed goes out without validators.
    std::this_thread::sleep_for(2500ms);
    struct stat st {};
    ASSERT_EQ(::stat((install_ / "rc/css/a.css").c_str(), &st), 0);
    char modified[64];
    std::tm t{};
    const std::time_t changed = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
    std::strftime(modified, sizeof modified, "%a, %d %b %Y %H:%M:%S GMT", gmtime_r(&changed, &t));

    const std::string sent = "vrq-0f8e6c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
    const std::string cookie_line = "Set-Cookie: zuuid=<id>; HttpOnly; Max-Age=518400; Path=/; SameSite=Lax\r\n";
    const std::string css_head =
        "HTTP/1.1 200 OK\r\nServer: mirvane\r\nContent-Type: text/css; charset=utf-8\r\n"
        "Cache-Control: max-age=300\r\nETag: <tag>\r\nLast-Modified: " +
        std::string(modified) + "\r\n" + cookie_line + "Connection: close\r\nContent-Length: 6\r\n\r\n";
    const std::string x2 = "HTTP/1.1 200 OK\r\nServer: mirvane\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                           cookie_line + "Connection: close\r\nContent-Length: 15\r\n\r\nHello, world x2";
    // A client of HTTP/1.0 is answered in its version, its connection closed without saying so.
    const std::string x2_10 = "HTTP/1.0 200 OK\r\nServer: mirvane\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                              cookie_line + "Content-Length: 15\r\n\r\nHello, world x2";
    std::string css_head_10 = "HTTP/1.0" + css_head.substr(8);
    css_head_10.erase(css_head_10.find("Connection: close\r\n"), 19);
    struct Case {
        std::string method, target;
        std::optional<std::string> cookie;
        std::string expected;
        std::string version = "HTTP/1.1";
    } cases[] = {
        {"GET", "/rc/css/a.css", std::nullopt, css_head + "body{}"},
        {"GET", "/rc/css/a.css", sent, css_head + "body{}"},
        {"GET", "/rc/css/a.css", "vrq-bad", css_head + "body{}"},
        {"HEAD", "/rc/css/a.css", std::nullopt, css_head},
        {"HEAD", "/rc/css/a.css", sent, css_head},
        {"GET", "/x2", std::nullopt, x2},
        {"GET", "/x2", sent, x2},
        {"GET", "/x2", "vrq-bad", x2},
        {"GET", "/x2", sent, x2_10, "HTTP/1.0"},
        {"HEAD", "/rc/css/a.css", sent, css_head_10, "HTTP/1.0"},
    };
    std::vector<std::string> issued;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.version + " " + c.cookie.value_or("(no cookie)"));
        std::string raw = c.method + " " + c.target + " " + c.version + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (c.cookie) raw += "Cookie: zuuid=" + *c.cookie + "\r\n";
        std::string answer = raw_exchange(port_, raw + "\r\n");
        const std::size_t at = answer.find("zuuid=");
        ASSERT_NE(at, std::string::npos) << answer;
        const std::string id = answer.substr(at + 6, 40);
        answer.replace(at + 6, 40, "<id>");
        if (c.target != "/x2") {
            const std::string tag = mask_header(answer, "ETag", "<tag>");
            EXPECT_EQ(tag.size(), tag.find_first_not_of("0123456789abcdef", 1) + 1) << tag;
            EXPECT_TRUE(tag.size() >= 3 && tag.front() == '"' && tag.back() == '"') << tag;
        }
        EXPECT_EQ(answer, c.expected);
        EXPECT_TRUE(issued_form(id)) << id;
        if (c.cookie == sent) {
            EXPECT_EQ(id, sent);
        } else {
            EXPECT_EQ(std::find(issued.begin(), issued.end(), id), issued.end()) << "a new identifier";
            EXPECT_NE(id, sent);
            issued.push_back(id);
        }
    }
}

// The diagnostic dump shows the request's headers, but never the login token: the page that
// asked could be read by a script, and the token's cookie is HttpOnly.
TEST_F(ServerProcess, DiagnosticDumpHidesTheLoginToken) {
    ASSERT_TRUE(serve()) << diagnostics();
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJ1c2VybmFtZSI6ImFyYiJ9.SECRET-SIGNATURE";
    for (const char* target : {"/y2/", "/y/a?b=c"}) {
        SCOPED_TRACE(target);
        const Answer a =
            mvtest::http_request(port_, "GET", target, "Cookie: lang=fr; zjeton=" + token + "; theme=dark\r\n");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body.find("SECRET-SIGNATURE"), std::string::npos) << a.body;
        EXPECT_NE(a.body.find("lang=fr; zjeton=<hidden>; theme=dark"), std::string::npos) << a.body;
        // An echo of the request: never sniffed as a page of another type.
        const auto sniff = a.headers.find("x-content-type-options");
        EXPECT_TRUE(sniff != a.headers.end() && sniff->second == "nosniff");
    }
}

TEST_F(ServerProcess, PortInUseEndsTheProcessWithAnError) {
    asio::io_context ioc;
    asio::ip::tcp::acceptor holder(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    configure(holder.local_endpoint().port());
    start();
    auto status = wait_exit(90s);
    ASSERT_TRUE(status) << diagnostics();
    EXPECT_NE(*status, 0);
    const std::string text = log();
    auto failed = text.find("erreur démarrage web sur le port " + std::to_string(port_) + "\n");
    auto end = text.find("-------- end web server\n");
    EXPECT_NE(failed, std::string::npos) << text;
    EXPECT_NE(end, std::string::npos) << text;
    EXPECT_LT(failed, end);
    EXPECT_EQ(text.find("serveur web OK"), std::string::npos);
    // What the tests' start helpers read as "port taken, start again elsewhere".
    EXPECT_TRUE(mvtest::says_port_taken(diagnostics())) << diagnostics();
}

// Another process binds the chosen port before the server does: the start helper sees the
// server end for that reason and starts it again on a new port, where it serves.
TEST_F(ServerProcess, AStartWhosePortWasTakenMovesToANewPort) {
    asio::io_context ioc;
    asio::ip::tcp::acceptor holder(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    const int taken = holder.local_endpoint().port();
    mvtest::ServerStart how = mvtest::server_start(install_, event_, tmp_.path() / "data", tmp_.path() / "console.txt");
    how.env.emplace_back("HOME", (tmp_.path() / "home").string());
    std::vector<int> given;
    how.set_port = [&](int port) {
        given.push_back(port);
        configure(static_cast<unsigned short>(given.size() == 1 ? taken : port));
    };
    const mvtest::RunningServer run = mvtest::start_server(how);
    pid_ = run.pid;
    ASSERT_GT(run.pid, 0) << run.why;
    EXPECT_EQ(run.starts, 2);
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(run.port, given[1]);
    EXPECT_NE(run.port, taken);
    auto x2 = get(static_cast<unsigned short>(run.port), "GET", "/x2");
    ASSERT_TRUE(x2) << diagnostics();
    EXPECT_EQ(x2->status, 200);
}

// Ports for servers lie outside the range of outgoing connections and are free when given;
// a refusing port refuses connections and cannot be bound by anyone else while it is held.
TEST(ServerPorts, ServerPortsAvoidTheEphemeralRangeAndRefusingPortsRefuse) {
    int low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    for (int i = 0; i < 50; ++i) {
        const int port = mvtest::server_port();
        SCOPED_TRACE(port);
        if (low > 10000 || high < 65535) {
            EXPECT_TRUE(port < low || port > high);
        }
        asio::io_context ioc;
        asio::ip::tcp::acceptor acceptor(ioc);
        boost::system::error_code ec;
        acceptor.open(asio::ip::tcp::v4());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind({asio::ip::address_v4::any(), static_cast<unsigned short>(port)}, ec);
        EXPECT_FALSE(ec) << ec.message();
    }

    const mvtest::RefusingPort refusing;
    const auto port = static_cast<unsigned short>(refusing.port());
    EXPECT_EQ(refusing.base(), "http://127.0.0.1:" + std::to_string(port));
    asio::io_context ioc;
    asio::ip::tcp::socket client(ioc);
    boost::system::error_code ec;
    client.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
    asio::ip::tcp::acceptor other(ioc);
    other.open(asio::ip::tcp::v4());
    other.set_option(asio::socket_base::reuse_address(true));
    other.bind({asio::ip::address_v4::any(), port}, ec);
    EXPECT_EQ(ec, asio::error::address_in_use) << ec.message();

    // Whose is the listening socket of a port: this process's listener, no one's for the
    // refusing port (bound, not listening).
    asio::ip::tcp::acceptor listener(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(mvtest::listens_on(::getpid(), listener.local_endpoint().port()));
    EXPECT_FALSE(mvtest::listens_on(::getpid(), port));
    EXPECT_FALSE(mvtest::listens_on(::getppid(), listener.local_endpoint().port()));
}

}  // namespace
