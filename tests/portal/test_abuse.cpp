// What a hostile device on the venue's network can send: each row is an attack on the
// running portal and what must come of it; after every row the portal still answers a
// plain request. Each row runs in a process of its own (settings, sessions, limits).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/refusallines.h"
#include "foundation/runlog.h"
#include "portal/loginpages.h"
#include "portal/portal_server.h"
#include "support/freshprocess.h"
#include "support/rawhttp.h"
#include "support/terminal.h"
#include "web/httpd.h"
#include "web/sessions.h"
#include "web/webauth.h"
#include "web/webfacade.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using portaltest::ConsoleCapture;
using portaltest::PortalServer;

struct Attack {
    const char* name;
    std::size_t max_connections;  // the server's cap
    std::function<void(PortalServer&, ConsoleCapture&)> run;
};

std::size_t session_files(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".json") ++n;
    return n;
}

// CPU time of this process so far.
std::chrono::microseconds cpu_time() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return std::chrono::duration_cast<std::chrono::microseconds>(us(usage.ru_utime) + us(usage.ru_stime));
}

void long_paths(PortalServer& portal, ConsoleCapture&) {
    for (const std::string prefix : {"/page/", "/hi/", "/mod/", "/def/", "/y2/"}) {
        for (std::size_t length : {10000u, 30000u, 60000u}) {
            SCOPED_TRACE(prefix + " followed by " + std::to_string(length) + " characters");
            EXPECT_EQ(mvtest::http_once(portal.port, "GET", prefix + std::string(length, 'a')).status, 414);
        }
    }
    // Beyond the largest request head: refused as such, not routed either.
    EXPECT_EQ(mvtest::http_once(portal.port, "GET", "/page/" + std::string(100000, 'a')).status, 431);
    // Just below the limit the path is routed as any other.
    auto routed = mvtest::http_once(portal.port, "GET", "/mod/" + std::string(mv::http::max_target_size - 5, 'a'));
    EXPECT_EQ(routed.status, 404);
    EXPECT_NE(routed.body.find("Func aaaa"), std::string::npos);
}

void idle_connections_over_the_cap(PortalServer& portal, ConsoleCapture&) {
    mvtest::IdleConnections idle(portal.port, 60);
    ASSERT_EQ(idle.size(), 60u);
    // A browser arriving now is served: the connections idle the longest make room.
    EXPECT_EQ(mvtest::http_once(portal.port, "GET", "/hi").status, 200);
    EXPECT_LE(portal.open_connections(), 20u);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (idle.closed_by_server() < 40 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(idle.closed_by_server(), 40u);
}

void out_of_descriptors(PortalServer& portal, ConsoleCapture&) {
    // The sanitizer's type checks need a descriptor the first time they meet a type: the
    // paths of a request and of a closed connection are met once before descriptors run out.
    EXPECT_EQ(mvtest::http_once(portal.port, "GET", "/hi").status, 200);
    { mvtest::IdleConnections warm(portal.port, 1); }
    for (int i = 0; i < 200 && portal.open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);

    // Few descriptors for the whole process: its own connections use them up.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit low = limit;
    low.rlim_cur = 200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    {
        mvtest::IdleConnections idle(portal.port, 1000);
        EXPECT_LT(idle.size(), 1000u) << "the descriptors were not used up";
        std::this_thread::sleep_for(300ms);
        // The accept loop waits for descriptors instead of spinning.
        const auto before = cpu_time();
        std::this_thread::sleep_for(1s);
        EXPECT_LT(cpu_time() - before, 400ms);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (status != 200 && std::chrono::steady_clock::now() < deadline) {
        try {
            status = mvtest::http_once(portal.port, "GET", "/hi").status;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_EQ(status, 200);
}

void cookie_less_flood(PortalServer& portal, ConsoleCapture&) {
    const fs::path sessions = portal.root / "sessions";
    fs::create_directory(sessions);
    portal.settings({{"general", "sessions_dir", sessions.string()},
                     {"general", "sessions_max_files", "50"},
                     {"users", "arb", "pw-arb"}});
    portal.login_required(true);
    mvtest::KeptConnection browserless(portal.port);
    for (int i = 0; i < 20000; ++i) {
        auto answer = browserless.get("/page/home");
        ASSERT_EQ(answer.status, 302) << "request " << i;
    }
    mv::flush_session_files();
    EXPECT_EQ(session_files(sessions), 0u) << "no file for a browser that never logged in";
    EXPECT_LE(mv::session_record_count(), mv::session_record_limit());

    // Logins do leave files, within the cap.
    for (int i = 0; i < 80; ++i) {
        portal.jar.clear();
        ASSERT_EQ(portal.post("/login", "username=arb&password=pw-arb").status, 302);
    }
    mv::flush_session_files();
    EXPECT_GT(session_files(sessions), 0u);
    EXPECT_LE(session_files(sessions), 50u);

    // Login still works.
    portal.jar.clear();
    auto login = portal.post("/login", "username=arb&password=pw-arb");
    EXPECT_EQ(login.status, 302);
    EXPECT_EQ(login.location(), "/page/ls");
    auto home = portal.get("/page/home");
    EXPECT_EQ(home.status, 200);
    EXPECT_TRUE(home.has("home page")) << home.body;
}

void forged_console_lines(PortalServer& portal, ConsoleCapture& console) {
    portal.settings({{"users", "arb", "pw-arb"}});
    // A login's line names the user in its one form, lower case.
    EXPECT_EQ(portal.post("/login", "username=x%0Aforged-1&password=nope").status, 200);
    // From another address: a second failed login of one address within a minute is counted only.
    mvtest::KeptConnection other(portal.port, "127.0.0.2");
    EXPECT_EQ(
        other
            .exchange(mvtest::http_request_text("POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n",
                                                "username=x%0D%0Aforged-2%1B%5B2j&password=nope"))
            .status,
        200);
    portal.get("/connectors/jFileTree?dir=%250AFORGED-3");
    // A listing's lines are told once a minute for an address: the next one from another.
    mvtest::KeptConnection third(portal.port, "127.0.0.3");
    third.get("/connectors/jFileTree?dir=%0AFORGED-4");
    portal.get("/mod/x%0AFORGED-5");
    portal.get("/def/get_func%0AFORGED-6/x");
    portal.get("/page/%0AFORGED-7");
    const std::string text = console.text();
    for (const char* mark : {"forged-1", "forged-2", "FORGED-3", "FORGED-4", "FORGED-5", "FORGED-7"}) {
        SCOPED_TRACE(mark);
        EXPECT_NE(text.find(mark), std::string::npos) << "the line is written, escaped";
        EXPECT_EQ(text.find(std::string("\n") + mark), std::string::npos) << text;
        EXPECT_EQ(text.find(std::string("\r") + mark), std::string::npos) << text;
    }
    EXPECT_NE(text.find("x\\nforged-1  auth nok"), std::string::npos) << text;
    EXPECT_NE(text.find("x\\r\\nforged-2\\x1b[2j  auth nok"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

void sessions_folder_is_private(PortalServer& portal, ConsoleCapture& console) {
    const fs::path sessions = portal.root / "wide-open";
    fs::create_directory(sessions);
    fs::permissions(sessions, fs::perms::all, fs::perm_options::replace);
    portal.settings({{"general", "sessions_dir", sessions.string()}, {"users", "arb", "pw-arb"}});
    ASSERT_EQ(portal.post("/login", "username=arb&password=pw-arb").status, 302);
    // The writer makes the folder owner-only before it writes the login's file there.
    mv::flush_session_files();
    struct stat st {};
    ASSERT_EQ(::stat(sessions.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(session_files(sessions), 1u);

    // A folder that cannot be made owner-only is refused; sessions stay in memory.
    const fs::path not_a_folder = portal.root.write("plain-file", "x");
    portal.settings({{"general", "sessions_dir", not_a_folder.string()}});
    portal.jar.clear();
    auto login = portal.post("/login", "username=arb&password=pw-arb");
    EXPECT_EQ(login.status, 302);
    EXPECT_TRUE(PortalServer::set_cookie(login, "zjeton"));
    mv::flush_session_files();
    EXPECT_TRUE(console.has("sessions folder " + not_a_folder.string() + " refused")) << console.text();
    EXPECT_EQ(portal.get("/page/home").status, 200);
}

void pathological_event_name(PortalServer& portal, ConsoleCapture&) {
    std::string markers;
    for (int i = 0; i < 500; ++i) markers += "[!";
    portal.event("event:\n  name: |-\n    " + markers + "\n    [!event_name]\n");
    auto home = portal.get("/page/home");
    EXPECT_EQ(home.status, 200);
    // The name is text: its markers are shown, never replaced.
    EXPECT_EQ(home.body.substr(0, home.body.find("</title>") + 8),
              "<title>" + mv::html_escape(markers + "\n[!event_name]") + "</title>");
    EXPECT_LT(home.body.size(), 8192u);
}

void long_request_text_in_console(PortalServer& portal, ConsoleCapture& console) {
    const std::string long_part(mv::http::max_target_size - 100, 'a');
    // Requests whose failure lines show the path: a static file, a module, a page.
    for (const std::string prefix : {"/def/multi_static/", "/mod/", "/page/"}) {
        SCOPED_TRACE(prefix);
        console.clear();
        mvtest::http_once(portal.port, "GET", prefix + long_part);
        const std::string text = console.text();
        // Each line shows a few hundred characters of the path, marked as cut.
        EXPECT_NE(text.find("[...cut, "), std::string::npos) << text.substr(0, 2000);
        EXPECT_EQ(text.find(std::string(mv::audit_text_limit + 10, 'a')), std::string::npos) << text.substr(0, 2000);
        EXPECT_LT(text.size(), 2048u) << text.substr(0, 2000);
    }
}

// ---- slow and heavy senders ----

// The head of a login whose body never comes.
const std::string stalled_login =
    "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 1000\r\n\r\nusername=";

// Waits up to 10 s for the server to close `count` of `connections`.
std::size_t closed_within(const mvtest::IdleConnections& connections, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (connections.closed_by_server() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return connections.closed_by_server();
}

void stalled_bodies_over_the_cap(PortalServer& portal, ConsoleCapture&) {
    mvtest::IdleConnections stalled(portal.port, 60, stalled_login);
    ASSERT_EQ(stalled.size(), 60u);
    EXPECT_GE(closed_within(stalled, 40), 40u);
    // The 20 left have each sent the 9 bytes of body they will ever send. A connection closed
    // to make room gives its bytes back once its reader has ended, a moment later on a loaded
    // machine: the count settles at 20 connections' worth.
    auto body_bytes = [&portal] { return portal.on_loop([&portal] { return portal.server->body_bytes(); }); };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (body_bytes() != 20 * 9 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(body_bytes(), 20u * 9);
    // A browser arriving now is served: the connection stalled the longest makes room.
    EXPECT_EQ(mvtest::http_once(portal.port, "GET", "/hi").status, 200);
    EXPECT_GE(closed_within(stalled, 41), 41u);
    EXPECT_LE(portal.open_connections(), 20u);
}

void one_address_holds_its_share(PortalServer& portal, ConsoleCapture&) {
    portal.on_loop([&portal] { portal.server->max_per_address = 16; });
    mvtest::IdleConnections idle(portal.port, 50);
    mvtest::IdleConnections stalled(portal.port, 50, stalled_login);
    ASSERT_EQ(idle.size() + stalled.size(), 100u);
    EXPECT_GE(closed_within(idle, 50) + closed_within(stalled, 34), 84u);
    EXPECT_LE(portal.open_connections(), 16u);
}

void heavy_form_bodies(PortalServer& portal, ConsoleCapture&) {
    portal.settings({{"users", "arb", "pw-arb"}});
    // Bodies of separators, 4 MB (refused unread) and 60 kB (refused before they are split
    // into fields).
    for (const std::string target : {"/login", "/connectors/jFileTree"}) {
        for (std::size_t size : {4000000u, 60000u}) {
            SCOPED_TRACE(target + " with " + std::to_string(size) + " bytes of &");
            EXPECT_EQ(portal.post(target, std::string(size, '&')).status, 413);
        }
    }
    // Bodies of other kinds are read up to the largest body; those held at once have one
    // bound, and a login fits beside what slow senders hold.
    portal.on_loop([&portal] { portal.server->max_body_total = 256 * 1024; });
    const std::string big_head =
        "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: 1000000\r\n\r\n";
    mvtest::IdleConnections holders(portal.port, 2, big_head + std::string(100000, 'u'));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (portal.on_loop([&portal] { return portal.server->body_bytes(); }) < 200000 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(portal.on_loop([&portal] { return portal.server->body_bytes(); }), 200000u);
    auto refused = mvtest::http_exchange(portal.port, big_head + std::string(100000, 'v')).front();
    EXPECT_EQ(refused.status, 503);
    auto login = portal.post("/login", "username=arb&password=pw-arb");
    EXPECT_EQ(login.status, 302);
    EXPECT_EQ(login.location(), "/page/ls");
}

// The status of one request on a fresh connection; 0 when the connection ends unanswered.
int status_of_fresh(unsigned short port, const std::string& target) {
    try {
        return mvtest::http_once(port, "GET", target).status;
    } catch (const std::exception&) {
        return 0;
    }
}

void unread_replies_over_the_cap(PortalServer& portal, ConsoleCapture&) {
    // A static file larger than what the system keeps unsent for a client that reads nothing.
    portal.root.write("large/file.bin", std::string(2 * mvtest::send_buffer_most() + 1024 * 1024, 'x'));
    portal.on_loop([&portal] { mv::static_("/large", portal.root / "large"); });
    mvtest::IdleConnections readers(portal.port, 60,
                                    {"GET /large/file.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", nullptr, 4096});
    ASSERT_EQ(readers.size(), 60u);
    auto stalled = [&portal] { return portal.on_loop([&portal] { return portal.server->stalled_replies(); }); };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (stalled() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_GT(stalled(), 0u);
    // A phone arriving now is served: the reply stalled the longest makes room.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(status_of_fresh(portal.port, "/hi"), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_LE(portal.open_connections(), 20u);
}

// Readers from four addresses hold the cap, each reply begun and its client reading
// nothing, none stalled long yet: a phone from another address is let in at once in the
// place of the one whose client stopped reading first, where a reader's address, at its
// share, is not.
void unread_replies_make_room_at_once(PortalServer& portal, ConsoleCapture&) {
    portal.root.write("large/file.bin", std::string(2 * mvtest::send_buffer_most() + 1024 * 1024, 'x'));
    portal.on_loop([&portal] {
        mv::static_("/large", portal.root / "large");
        portal.server->reply_stall = std::chrono::minutes(10);
    });
    const std::vector<std::string> addresses = {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"};
    std::vector<std::unique_ptr<mvtest::IdleConnections>> readers;
    for (const std::string& from : addresses) {
        readers.push_back(std::make_unique<mvtest::IdleConnections>(
            portal.port, 5,
            mvtest::Opening{"GET /large/file.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", from.c_str(), 4096}));
        ASSERT_EQ(readers.back()->size(), 5u);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto begun = [&readers] {
        std::size_t n = 0;
        for (const auto& r : readers) n += r->answered();
        return n;
    };
    while (begun() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(begun(), 20u);
    ASSERT_EQ(portal.open_connections(), 20u);

    const auto status_from = [&portal](const std::string& from) {
        try {
            mvtest::KeptConnection phone(portal.port, from);
            return phone.get("/hi").status;
        } catch (const std::exception&) {
            return 0;
        }
    };
    EXPECT_EQ(status_from(addresses[0]), 0) << "an address at its share took another's place";
    EXPECT_EQ(status_from("127.0.0.1"), 200);
    EXPECT_LE(portal.open_connections(), 20u);
}

void one_address_holds_its_share_of_the_bodies(PortalServer& portal, ConsoleCapture&) {
    portal.settings({{"users", "arb", "pw-arb"}});
    // A bound of 16 bodies of 80 KiB: an address holds four of them, and the last one is
    // kept for bodies no larger than a form. The held bodies outlast the row.
    constexpr std::size_t body = 80 * 1024;
    portal.on_loop([&portal] {
        portal.app->max_body = 2 * body;
        portal.server->max_body_total = 16 * body;
        portal.server->header_timeout = std::chrono::seconds(60);
    });
    // Each sends all but the last byte of its body, then waits.
    const mvtest::Opening large{
        "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(body + 1) + "\r\n\r\n" + std::string(body, 'u')};
    auto body_bytes = [&portal] { return portal.on_loop([&portal] { return portal.server->body_bytes(); }); };
    auto settled_at = [&body_bytes](std::size_t expected) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (body_bytes() != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return body_bytes();
    };
    auto login = [&portal] {
        portal.jar.clear();
        auto answer = portal.post("/login", "username=arb&password=pw-arb");
        EXPECT_EQ(answer.status, 302) << answer.body;
        EXPECT_EQ(answer.location(), "/page/ls");
    };

    // One address sending as many bodies as the whole bound holds.
    mvtest::Opening first = large;
    first.from = "127.0.0.2";
    mvtest::IdleConnections one(portal.port, 16, first);
    ASSERT_EQ(one.size(), 16u);
    EXPECT_EQ(settled_at(4 * body), 4 * body) << "the address holds its share";
    login();

    // Three more addresses: together they reach what bodies larger than a form may hold.
    std::vector<std::unique_ptr<mvtest::IdleConnections>> others;
    for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        mvtest::Opening opening = large;
        opening.from = from;
        others.push_back(std::make_unique<mvtest::IdleConnections>(portal.port, 16, opening));
        ASSERT_EQ(others.back()->size(), 16u);
    }
    EXPECT_EQ(settled_at(15 * body), 15 * body);
    login();
    EXPECT_EQ(settled_at(15 * body), 15 * body) << "the login's body was let go";
}

// ---- end of slow and heavy senders ----
// ---- requests against the handlers: sessions, logins, writes, renders, diagnostics ------

// A GET on a raw connection, as a browser of the portal sends it (Host with the port).
mvtest::HttpAnswer browser_get(unsigned short port, const std::string& target, const std::string& headers) {
    return mvtest::http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                           "\r\nConnection: close\r\n" + headers + "\r\n")
        .front();
}

void failing_pages_keep_no_session(PortalServer& portal, ConsoleCapture&) {
    // Login off, as installed: the login check still counts in the session record of each
    // cookie-less request, whose handler then fails.
    const std::size_t before = mv::session_record_count();
    mvtest::KeptConnection browserless(portal.port);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(browserless.get("/page/nosuchpage").status, 500) << "request " << i;
    EXPECT_EQ(mv::session_record_count(), before);
}

void random_session_cookies(PortalServer& portal, ConsoleCapture&) {
    const fs::path sessions = portal.root / "sessions";
    fs::create_directory(sessions);
    portal.settings({{"general", "sessions_dir", sessions.string()}});
    mvtest::KeptConnection device(portal.port);
    for (int i = 0; i < 3000; ++i) {
        const std::string id = mv::new_zuuid();
        auto answer = device.exchange("GET /hi HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zuuid=" + id + "\r\n\r\n");
        ASSERT_EQ(answer.status, 200);
        ASSERT_EQ(answer.set_cookie("zuuid").value_or("").substr(0, 46), "zuuid=" + id);
    }
    EXPECT_EQ(mv::session_record_count(), 0u) << "identifiers nobody was given keep nothing";
    mv::flush_session_files();
    EXPECT_EQ(session_files(sessions), 0u);
}

// The one-time code the terminal shows for `account`; empty when it shows none.
std::string code_on(const std::string& terminal, const std::string& account) {
    const std::string head = "code de connexion à usage unique pour « " + account + " » : ";
    const std::size_t at = terminal.rfind(head);
    return at == std::string::npos ? std::string() : terminal.substr(at + head.size(), 8);
}

// Wrong passwords for one user from one address: kBurst are checked, then every login of
// that user from a device it does not know waits, unchecked (429, the figure said), the right
// password included. The terminal then shows the account's one-time code, which the log never
// holds, and the code lets a device in at once, once.
void login_guessing(PortalServer& portal, ConsoleCapture& console) {
    using mv::loginpages::GuessBudgets;
    portal.settings({{"users", "arb", "pw-arb"}});
    mvtest::TerminalCapture terminal(portal.root / "terminal.txt");
    for (int i = 1; i <= GuessBudgets::kBurst; ++i)
        ASSERT_EQ(portal.post("/login", "username=arb&password=guess-" + std::to_string(i)).status, 200) << i;
    for (int i = 0; i < 50; ++i) {
        auto refused = portal.post("/login", "username=arb&password=pw-arb");
        ASSERT_EQ(refused.status, 429) << "attempt " << i;
        ASSERT_TRUE(refused.has("trop d'essais")) << refused.body;
        ASSERT_TRUE(refused.has("au plus 10 mots de passe faux d'affilée, puis 30 par heure")) << refused.body;
        ASSERT_FALSE(PortalServer::set_cookie(refused, "zjeton"));
        const int wait = std::stoi(refused.headers["retry-after"]);
        ASSERT_GE(wait, 1);
        ASSERT_LE(wait, 120);
    }
    EXPECT_EQ(mvtest::http_once(portal.port, "GET", "/hi").status, 200) << "others are served meanwhile";
    const std::string code = code_on(terminal.text(), "arb");
    ASSERT_EQ(code.size(), GuessBudgets::kCodeDigits) << terminal.text();
    EXPECT_EQ(terminal.text().find(code), terminal.text().rfind(code)) << "one code while it lives";
    EXPECT_FALSE(console.has(code)) << "the code reached the log: " << console.text();
    EXPECT_TRUE(console.has("code à usage unique donné au terminal et dans la fenêtre")) << console.text();
    std::string wrong = code;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    EXPECT_EQ(portal.post("/login", "username=arb&password=pw-arb&code=" + wrong).status, 429) << "a wrong code";
    EXPECT_EQ(portal.post("/login", "username=arb&password=pw-arb&code=" + code).status, 302);
    // Another device (no cookie) with the same code.
    const std::string again = "username=arb&password=pw-arb&code=" + code;
    mvtest::KeptConnection other(portal.port, "127.0.8.1");
    EXPECT_EQ(other
                  .exchange("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                            "application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(again.size()) + "\r\n\r\n" + again)
                  .status,
              429)
        << "the code is spent";
}

// Guesses for one user from 5 000 addresses (all of 127.0.0.0/8 is loopback), each a device
// of its own, round after round, and with a copy of the arbiter's device cookie from elsewhere:
// no more are checked than the account's figure for the time it took, whatever the number of
// addresses. Meanwhile the arbiter's device (its cookie, at its address) logs in, and a new
// device, held, logs in with the code the terminal shows.
void login_guesses_from_many_addresses(PortalServer& portal, ConsoleCapture&) {
    using mv::loginpages::GuessBudgets;
    using Clock = std::chrono::steady_clock;
    portal.settings({{"users", "arb", "pw-arb"}});
    mvtest::TerminalCapture terminal(portal.root / "terminal.txt");
    const auto login_text = [](const std::string& password, const std::string& cookie, const std::string& code) {
        const std::string body = "username=arb&password=" + password + (code.empty() ? "" : "&code=" + code);
        return "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
               (cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const auto login_from = [&](const std::string& from, const std::string& password, const std::string& cookie = "",
                                const std::string& code = "") {
        mvtest::KeptConnection device(portal.port, from);
        return device.exchange(login_text(password, cookie, code));
    };
    const auto started = Clock::now();
    // The arbiter's device, once logged in, holds its device cookie.
    const auto first = login_from("127.3.0.1", "pw-arb");
    ASSERT_EQ(first.status, 302);
    const auto device_cookie = first.set_cookie(mv::kDeviceCookie);
    ASSERT_TRUE(device_cookie);
    const std::string device = device_cookie->substr(0, device_cookie->find(';'));

    constexpr std::size_t kAddresses = 5000;
    const auto address = [](std::size_t i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); };
    long long checked = 0;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < kAddresses; ++i) {
            const int status = login_from(address(i), "nope-" + std::to_string(round)).status;
            ASSERT_TRUE(status == 200 || status == 429) << address(i) << " " << status;
            checked += status == 200;
        }
    }
    for (int i = 0; i < 20; ++i) checked += login_from("127.5.0.1", "copy-" + std::to_string(i), device).status == 200;
    const auto took = Clock::now() - started;
    EXPECT_LE(checked, GuessBudgets::kBurst + took / GuessBudgets::kRefill);
    EXPECT_GE(checked, GuessBudgets::kBurst) << "the figure is what is checked, not less";

    EXPECT_EQ(login_from("127.3.0.1", "pw-arb", device).status, 302) << "the arbiter's device";
    EXPECT_EQ(login_from("127.2.0.2", "pw-arb").status, 429) << "a device never seen";
    const std::string code = code_on(terminal.text(), "arb");
    ASSERT_EQ(code.size(), GuessBudgets::kCodeDigits) << terminal.text();
    EXPECT_EQ(login_from("127.2.0.2", "pw-arb", "", code).status, 302) << "the new device, with the code";
}

// A device cookie stands for its device's own guesses, at its address, for its user in any
// letter case: with the account's budget spent from elsewhere, kBurst wrong passwords with it
// are checked still, and it gives another user's login nothing.
void device_cookie_guessing(PortalServer& portal, ConsoleCapture&) {
    using mv::loginpages::GuessBudgets;
    portal.settings({{"users", "arb", "pw-arb"}, {"users", "other", "pw-other"}});
    ASSERT_EQ(portal.post("/login", "username=Arb&password=pw-arb").status, 302);
    ASSERT_EQ(portal.jar.count(mv::kDeviceCookie), 1u);
    const auto elsewhere = [&portal](const std::string& password) {
        mvtest::KeptConnection device(portal.port, "127.0.7.1");
        const std::string body = "username=arb&password=" + password;
        return device
            .exchange("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)
            .status;
    };
    for (int i = 1; i <= GuessBudgets::kBurst; ++i) ASSERT_EQ(elsewhere("guess-" + std::to_string(i)), 200) << i;
    ASSERT_EQ(elsewhere("pw-arb"), 429);
    for (int i = 1; i <= GuessBudgets::kBurst; ++i)
        ASSERT_EQ(portal.post("/login", "username=ARB&password=guess-" + std::to_string(i)).status, 200) << i;
    EXPECT_EQ(portal.post("/login", "username=arb&password=pw-arb").status, 429) << "both budgets spent";
    // For another user the cookie names no device, and that user's budget is whole.
    EXPECT_EQ(portal.post("/login", "username=other&password=pw-other").status, 302);
}

// Logins that succeed, thousands of them from a few addresses: each address's line is told
// once a minute, then counted, so that no device fills the console with them.
void many_logins_from_a_few_addresses(PortalServer& portal, ConsoleCapture& console) {
    portal.settings({{"users", "arb", "pw-arb"}});
    constexpr int kAddresses = 8;
    constexpr int kLogins = 10000;
    const std::string body = "username=arb&password=pw-arb";
    const std::string login = "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<std::unique_ptr<mvtest::KeptConnection>> devices;
    for (int a = 0; a < kAddresses; ++a)
        devices.push_back(std::make_unique<mvtest::KeptConnection>(portal.port, "127.0.4." + std::to_string(a + 1)));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLogins; ++i) ASSERT_EQ(devices[i % kAddresses]->exchange(login).status, 302) << i;
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start);
    std::size_t told = 0;
    for (const std::string& line : console.lines()) told += line == "arb  auth ok";
    EXPECT_GE(told, static_cast<std::size_t>(kAddresses)) << "each address's first login is told";
    // Each address: its line and the count of the others, once a minute.
    EXPECT_LE(console.lines().size(), static_cast<std::size_t>(kAddresses * 2 * (minutes.count() + 1)))
        << console.text().substr(0, 4000);
}

void tokens_end(PortalServer& portal, ConsoleCapture&) {
    portal.login_required(true);
    portal.settings({{"users", "arb", "pw-arb"}});
    ASSERT_EQ(portal.post("/login", "username=arb&password=pw-arb").status, 302);
    const std::string token = portal.jar["zjeton"];
    ASSERT_EQ(portal.get("/page/home").status, 200);
    ASSERT_EQ(portal.get("/logout").status, 302);

    auto signed_token = [](const mv::Value& claims) { return mv::jwt_encode_hs256(claims, portaltest::SIGNING_KEY); };
    const std::pair<const char*, std::string> refused[] = {
        {"the token of the logout, copied before it", token},
        {"a token that ended long ago", signed_token({{"username", "arb"}, {"myjeton", 1}, {"exp", 1}})},
        {"a token without an end", signed_token({{"username", "arb"}, {"myjeton", 1}})},
    };
    for (const auto& [what, cookie] : refused) {
        SCOPED_TRACE(what);
        auto answer = mvtest::http_once(portal.port, "GET", "/page/home", "Cookie: zjeton=" + cookie + "\r\n");
        EXPECT_EQ(answer.status, 302);
        EXPECT_EQ(answer.location(), "/login");
    }
    ASSERT_EQ(portal.post("/login", "username=arb&password=pw-arb").status, 302);
    EXPECT_NE(portal.jar["zjeton"], token);
    EXPECT_EQ(portal.get("/page/home").status, 200);
}

void writes_from_other_pages(PortalServer& portal, ConsoleCapture& console) {
    const std::string own = "http://127.0.0.1:" + std::to_string(portal.port);
    const std::string other = "http://127.0.0.1:" + std::to_string(portal.port + 1);
    struct From {
        const char* name;
        std::string headers;
        int status;
    };
    const From cases[] = {
        {"a page of another port", "Origin: " + other + "\r\n", 403},
        {"an image of another port's page", "Sec-Fetch-Site: same-site\r\nReferer: " + other + "/a.html\r\n", 403},
        {"a page elsewhere", "Sec-Fetch-Site: cross-site\r\n", 403},
        {"a link opened from a mail or chat program", "Sec-Fetch-Site: none\r\n", 403},
        {"a link from outside any page, naming another site",
         "Sec-Fetch-Site: none\r\nOrigin: http://evil.example\r\n", 403},
        {"a link from outside any page, naming the portal", "Sec-Fetch-Site: none\r\nOrigin: " + own + "\r\n", 403},
        {"a request that tells nothing", "", 403},
        {"the portal's page", "Sec-Fetch-Site: same-origin\r\n", 200},
        {"the portal's page in an older browser", "Origin: " + own + "\r\n", 200},
        {"a link of the portal's page", "Referer: " + own + "/page/home\r\n", 200},
    };
    for (const From& from : cases) {
        SCOPED_TRACE(from.name);
        // Each the first refusal of its address: its line is told (later ones are counted).
        mv::forget_refusal_lines();
        auto answer = browser_get(portal.port, "/stop", from.headers);
        EXPECT_EQ(answer.status, from.status) << answer.body;
        if (from.status == 403) {
            EXPECT_FALSE(console.has("stopping.....")) << "a refused write runs nothing";
        }
    }
    EXPECT_TRUE(console.has("!!!!ERROR:webauth: écriture refusée (origin " + other + ")")) << console.text();
    EXPECT_TRUE(console.has("!!!!ERROR:webauth: écriture refusée (sec-fetch-site none)")) << console.text();
}

// A device repeating refused requests (writes, logins, pages that do not exist, bad tokens,
// request heads) writes one console line per kind in a minute, whatever it sends; another
// address is still told.
void repeated_refusals_from_one_address(PortalServer& portal, ConsoleCapture& console) {
    portal.settings({{"users", "arb", "pw-arb"}});
    portal.login_required(true);
    mvtest::KeptConnection device(portal.port, "127.0.0.3");
    // A request of the kept connection.
    const auto text = [](const std::string& method, const std::string& target, const std::string& headers = "",
                         const std::string& body = "") {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const auto send = [&device](const std::string& raw, int status) {
        const auto answer = device.exchange(raw);
        ASSERT_EQ(answer.status, status) << answer.body;
    };
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string long_target = "/page/" + std::string(mv::http::max_target_size + 10, 'a');
    // Each kind writes its first line (a failed login two: the failure, then the wait), and
    // perhaps the count of an earlier kind whose minute is over; a page asked without a login
    // and a refused head none.
    struct Kind {
        const char* name;
        int times;
        std::function<void()> refused;
        const char* line;  // its first line, when it has one
        std::size_t most;  // console lines in all
    } kinds[] = {
        {"refused writes", 2000, [&] { send(text("GET", "/stop"), 403); },
         "!!!!ERROR:webauth: écriture refusée (rien) de 127.0.0.3: /stop", 2},
        {"pages asked without a login", 500, [&] { send(text("GET", "/page/home"), 302); }, nullptr, 0},
        {"a token that is none", 500, [&] { send(text("GET", "/page/home", "Cookie: zjeton=x.y.z\r\n"), 302); },
         nullptr, 2},
        {"tokens while no signing key is set", 500,
         [&] {
             portal.settings({{"param", "my_secret", ""}});
             send(text("GET", "/page/home", "Cookie: zjeton=x.y.z\r\n"), 302);
             portal.settings({{"param", "my_secret", portaltest::SIGNING_KEY}});
         },
         nullptr, 2},
        {"failed logins", 500,
         [&] {
             const auto answer = device.exchange(text("POST", "/login", form, "username=arb&password=nope"));
             ASSERT_TRUE(answer.status == 200 || answer.status == 429) << answer.status;
         },
         "arb  auth nok", 3},
        {"functions that do not exist", 500, [&] { send(text("GET", "/mod/nosuch.f"), 404); },
         "!!!!ERROR: Func nosuch.f not exist", 2},
        {"files that do not exist", 500, [&] { send(text("GET", "/def/multi_static/nosuch.css"), 404); },
         "!!!!ERROR: Could not find file:nosuch.css.", 2},
        {"request heads", 500, [&] { EXPECT_EQ(mvtest::http_once(portal.port, "GET", long_target).status, 414); },
         nullptr, 0},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        console.clear();
        for (int i = 0; i < kind.times; ++i) kind.refused();
        const auto lines = console.lines();
        if (kind.line) {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), kind.line), 1) << console.text();
        }
        EXPECT_LE(lines.size(), kind.most) << console.text();
    }
    // Another address is told at once.
    console.clear();
    mvtest::KeptConnection other(portal.port, "127.0.0.4");
    EXPECT_EQ(other.get("/stop").status, 403);
    EXPECT_TRUE(console.has_line("!!!!ERROR:webauth: écriture refusée (rien) de 127.0.0.4: /stop")) << console.text();
}

// A device whose requests fail, each with a path of its own, writes one line a minute: the
// lines of another device's refusals are still told.
void varied_failing_paths(PortalServer& portal, ConsoleCapture& console) {
    mvtest::KeptConnection device(portal.port, "127.0.0.5");
    for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_EQ(device.get("/page/nothing-" + n).status, 500);
        ASSERT_EQ(device.get("/mod/zedu" + n + ".f").status, 404);
    }
    const auto lines = console.lines();
    EXPECT_LE(lines.size(), 2u) << console.text();
    mvtest::KeptConnection other(portal.port, "127.0.0.6");
    EXPECT_EQ(other.get("/stop").status, 403);
    EXPECT_EQ(other.get("/page/elsewhere").status, 500);
    EXPECT_TRUE(console.has_line("!!!!ERROR:webauth: écriture refusée (rien) de 127.0.0.6: /stop")) << console.text();
    EXPECT_TRUE(console.has_line_starting("!!!!ERROR: GET /page/elsewhere: ")) << console.text();
}

void event_name_bringing_itself_back(PortalServer& portal, ConsoleCapture& console) {
    // 1 KB of markers that would each bring the whole name back: megabytes of page, for
    // every page of every device, were the name not text.
    std::string name;
    for (int i = 0; name.size() < 1000; ++i) name += "[!event_name|" + std::to_string(i) + "]";
    portal.event("event:\n  name: \"" + name + "\"\n");
    for (const char* page : {"/page/home", "/pairing/3"}) {
        SCOPED_TRACE(page);
        auto answer = portal.get(page);
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(answer.has("<title>" + mv::html_escape(name) + "</title>")) << answer.body.substr(0, 2000);
        EXPECT_LE(answer.body.size(), 2 * mv::ZBuffer::min_replace_bound);
    }
    EXPECT_FALSE(console.has("field_replace")) << console.text().substr(0, 2000);
}

void refused_setting_read_at_every_request(PortalServer& portal, ConsoleCapture& console) {
    // The least of three runs of 100 pages (each page reads list_labels): a value expanded
    // at every page costs every run its 100 refusals, where the machine's load only inflates
    // some runs.
    auto cpu_of_requests = [&portal] {
        auto least = std::chrono::nanoseconds::max();
        for (int run = 0; run < 3; ++run) {
            mvtest::KeptConnection browser(portal.port);
            const auto start = cpu_time();
            for (int i = 0; i < 100; ++i) EXPECT_EQ(browser.get("/page/home").status, 200);
            least = std::min<std::chrono::nanoseconds>(least, cpu_time() - start);
        }
        return least;
    };
    const auto plain = cpu_of_requests();
    // Every reference fans out eight times, eight levels deep, down to an empty value:
    // refused for the work it takes, once.
    portal.settings({{"pointage", "leaf", ""}});
    for (int level = 7; level >= 0; --level) {
        const std::string next = level == 7 ? "leaf" : "l" + std::to_string(level + 1);
        std::string value;
        for (int k = 0; k < 8; ++k) value += "%(" + next + ")s";
        portal.settings({{"pointage", level == 0 ? "list_labels" : "l" + std::to_string(level), value}});
    }
    // The one refusal the change costs (its work bound, long under a sanitizer).
    EXPECT_EQ(portal.get("/page/home").status, 200);
    const auto refused = cpu_of_requests();
    EXPECT_TRUE(console.has("!!!!ERROR settings: [pointage] list_labels")) << console.text();
    EXPECT_LT(refused, 3 * plain + 250ms) << "the refused value is expanded again at every request";
    // A change of the settings is seen at once.
    portal.settings({{"pointage", "list_labels", "Pointé,Absent"}});
    EXPECT_EQ(mv::getcfg("pointage", "list_labels"), "Pointé,Absent");
}

void console_lines_of_the_request_dump(PortalServer& portal, ConsoleCapture& console) {
    auto answer = portal.get("/req?k%C2%9B=%C2%85x%E2%80%A8y%E2%80%A9z%1B%5B2J");
    EXPECT_EQ(answer.status, 200);
    const std::string text = console.text();
    for (const char* raw : {"\xc2\x85", "\xc2\x9b", "\xe2\x80\xa8", "\xe2\x80\xa9", "\x1b"})
        EXPECT_EQ(text.find(raw), std::string::npos) << testing::PrintToString(std::string(raw));
    EXPECT_NE(text.find("\\u0085x\\u2028y\\u2029z"), std::string::npos) << text;
    EXPECT_NE(text.find("k\\u009b"), std::string::npos) << text;
}

// Requests a device may frame against HTTP/1.1: each is answered at once and alone (nothing
// sent behind it is taken as a request), or answered as the protocol has it.
void heads_outside_http11_framing(PortalServer& portal, ConsoleCapture&) {
    const std::string next = "GET /hi HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* name;
        std::string raw;
        const char* status;
    } cases[] = {
        {"no Host", "GET /hi HTTP/1.1\r\n\r\n" + next, "400"},
        {"two Host fields", "GET /hi HTTP/1.1\r\nHost: portal\r\nHost: elsewhere\r\n\r\n" + next, "400"},
        {"chunked in HTTP/1.0",
         "POST /login HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             next,
         "400"},
        {"a head ended by CRLF LF", "GET /hi HTTP/1.1\r\nHost: x\r\n\n", "400"},
        {"HEAD of a page", "HEAD /page/home HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = mvtest::raw_reply(portal.port, c.raw);
        ASSERT_EQ(text.rfind("HTTP/1.1 ", 0), 0u) << text;
        EXPECT_EQ(text.substr(9, 3), c.status) << text;
        EXPECT_EQ(text.find("HTTP/1.1 ", 1), std::string::npos) << "one reply only: " << text;
        EXPECT_EQ(portal.get("/hi").status, 200);
    }
    // HEAD is GET without the body.
    const auto page = portal.get("/page/home");
    auto head = portal.request("HEAD", "/page/home");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers["content-length"], std::to_string(page.body.size()));
}

TEST(Abuse, EachAttackHasItsAnswerAndThePortalServesOn) {
    const Attack attacks[] = {
        {"long paths are refused before routing", 2000, long_paths},
        {"idle connections beyond the cap make room", 20, idle_connections_over_the_cap},
        {"out of descriptors the accept loop waits", 2000, out_of_descriptors},
        {"cookie-less requests leave no session file", 2000, cookie_less_flood},
        {"request text cannot forge console lines", 2000, forged_console_lines},
        {"the sessions folder is owner-only or refused", 2000, sessions_folder_is_private},
        {"an event name full of markers renders at once", 2000, pathological_event_name},
        {"long request text is cut in console lines", 2000, long_request_text_in_console},
        {"connections stalled in their body make room", 20, stalled_bodies_over_the_cap},
        {"one address holds its share of the connections", 2000, one_address_holds_its_share},
        {"heavy form bodies are refused and bodies held have a bound", 2000, heavy_form_bodies},
        {"replies their clients never read make room", 20, unread_replies_over_the_cap},
        {"replies their clients stopped reading make room at once", 20, unread_replies_make_room_at_once},
        {"one address holds its share of the bodies held", 2000, one_address_holds_its_share_of_the_bodies},
        {"failing pages leave no session record behind", 2000, failing_pages_keep_no_session},
        {"random session cookies keep nothing", 2000, random_session_cookies},
        {"login guesses are held to the account's budget, then the code lets a device in", 2000, login_guessing},
        {"guesses from many addresses are held to the account's budget, known and new devices log in", 2000,
         login_guesses_from_many_addresses},
        {"a device cookie answers for its own guesses", 2000, device_cookie_guessing},
        {"thousands of logins from a few addresses are told once a minute each", 2000,
         many_logins_from_a_few_addresses},
        {"tokens end at logout and with their cookie", 2000, tokens_end},
        {"writes come from the portal's own pages only", 2000, writes_from_other_pages},
        {"repeated refusals from one address are told once, then counted", 2000, repeated_refusals_from_one_address},
        {"a device varying failing paths leaves another's refusals told", 2000, varied_failing_paths},
        {"an event name that brings itself back stays a small page", 2000, event_name_bringing_itself_back},
        {"a refused setting is not expanded at every request", 2000, refused_setting_read_at_every_request},
        {"the request dump's console lines are escaped", 2000, console_lines_of_the_request_dump},
        {"heads outside HTTP/1.1 framing are answered at once and alone", 2000, heads_outside_http11_framing},
    };
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        mvtest::in_fresh_process([&attack] {
            PortalServer portal(attack.max_connections);
            ConsoleCapture console;
            attack.run(portal, console);
            EXPECT_EQ(mvtest::http_once(portal.port, "GET", "/hi").status, 200) << "after: " << attack.name;
        });
    }
}

}  // namespace
