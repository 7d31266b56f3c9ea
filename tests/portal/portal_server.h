/*
 * Runs the portal's real HTTP server inside the test process, on a thread of its own, and lets a
 * test talk to it as one browser would. The constructor writes the page, settings and event files,
 * loads them, builds the application and starts the loop. After that, requests travel over the
 * socket, while anything that touches the server object itself is posted to the loop. Settings,
 * the event, the application context and APPDATA are process-wide, so two of these servers must
 * not live at the same time.
 */
#pragma once
// The portal served on a loopback port: an installation folder with small page files, a
// start folder with config.ini, an event folder, the server's three request steps and the
// routes of the login module, the diagnostic module and the portal, in the server's order.
// Requests go through a real socket; a cookie jar plays the browser.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventdb/eventfile.h"
#include "foundation/console.h"
#include "foundation/refusallines.h"
#include "foundation/settings.h"
#include "foundation/singletons.h"
#include "foundation/threadkit.h"
#include "portal/loginpages.h"
#include "portal/portalsite.h"
#include "portal/testpages.h"
#include "support/console.h"
#include "support/httpclient.h"
#include "support/tempdir.h"
#include "web/httpd.h"
#include "web/reqbridge.h"
#include "web/sessions.h"
#include "web/webfacade.h"
#include "web/zbuffer.h"

namespace portaltest {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The constructor stores this in [param] my_secret, so a test can sign values with the key in
// force.
inline constexpr const char* SIGNING_KEY = "k3y-for-portal-tests-0123456789";

using Answer = mvtest::HttpAnswer;

// Both console streams in one text, the server thread's lines included.
struct ConsoleCapture : mvtest::ConsoleCapture {
    ConsoleCapture() : mvtest::ConsoleCapture(out_and_err) {}
};

// Member order matters: destruction runs in reverse, so the server goes before the loop and the
// application it was built on, and the temporary folder outlives them all.
class PortalServer {
public:
    // `max_connections`: the server's cap on open connections.
    explicit PortalServer(std::size_t max_connections = 2000) {
        // The data folder (one of the folders the listing never shows) inside the test's.
        const char* appdata = std::getenv("APPDATA");
        // Copied into a string because the setenv below may invalidate the pointer from getenv.
        // The optional keeps "unset" apart from "set but empty", which the destructor must restore
        // differently.
        saved_appdata_ = appdata ? std::optional<std::string>(appdata) : std::nullopt;
        ::setenv("APPDATA", (root / "appdata").c_str(), 1);
        fs::create_directories(root / "lib");
        fs::create_directories(root / "event" / "out");
        root.write("html/index.htm",
                   "<title>[!event_name]</title>\n<h1>[!titre-corps|]</h1>\n"
                   "<div id=\"info\">[!info|]</div>\n<div id=\"velsite\">[!velsite|]</div>\n"
                   "<p>[!deb-corps]</p>\n<main>[!corps|]</main>\n<p>compte=[!compte|joueur]</p>\n");
        root.write("html/home.zone.htm", "!!zone:corps\nhome page\n");
        root.write("html/info.zone.htm", "!!zone:corps\ninfo page\n");
        root.write("html/ls.zone.htm", "!!zone:corps\nls page\n");
        root.write("html/pairing.zone.htm", "!!zone:corps\nronde=[!parm]\n");
        root.write("html/login.htm", "<form>message=[!message]</form>\n");
        root.write("html/pause.htm", "PAUSE [!STATUS]\n");
        // The two files named 1event.json differ in content, so a reply shows which folder it was
        // read from.
        root.write("start/1event.json", "{\"from\": \"config folder\"}");
        root.write("event/out/1event.json", "{\"from\": \"out folder\"}");

        mv::load_config(root.write("start/config.ini", "[param]\nuse_auth = 0\n"));
        mv::set_config_sys_section(root / "start" / "config.ini");
        // Set after the file is loaded, so that these values are the ones in force. The destructor
        // does not undo them: a later test in the same process starts from whatever was set last.
        settings({{"param", "my_secret", SIGNING_KEY},
                  {"param", "use_auth", "0"},
                  {"general", "sessions_dir", ""},
                  {"general", "filetree_root", ""},
                  {"velsite", "url", "http://portal.example"}});
        event("event:\n  name: Open test\n");
        // The pause flag, the login failures and the refusal lines are state of the whole process.
        // Clearing them here keeps an earlier test from influencing this one.
        mv::my_threads().global_pause = false;
        mv::loginpages::forget_login_failures();
        mv::forget_refusal_lines();

        app = std::make_shared<mv::http::HttpApp>(std::vector<mv::http::Middleware>{
            [](mv::http::AppBase&, mv::http::Handler next) -> mv::http::Handler {
                // The handler keeps its own copy of next, since the factory's parameter is gone
                // once the factory returns.
                return [next](mv::http::Request& r) -> asio::awaitable<mv::http::Reply> {
                    co_await mv::run_before_handler(r);
                    co_return co_await next(r);
                };
            },
            [](mv::http::AppBase&, mv::http::Handler next) -> mv::http::Handler {
                return [next](mv::http::Request& r) -> asio::awaitable<mv::http::Reply> {
                    mv::start_zsession(r);
                    co_return co_await next(r);
                };
            },
            [](mv::http::AppBase&, mv::http::Handler next) -> mv::http::Handler {
                // This step works on the way back: the session is propagated onto a finished
                // reply. If next throws, the lines after the co_await are skipped and no
                // propagation happens.
                return [next](mv::http::Request& r) -> asio::awaitable<mv::http::Reply> {
                    mv::http::Reply reply = co_await next(r);
                    mv::propage_zsession(r, reply);
                    co_return reply;
                };
            },
        });
        app->ctx.app_dir = (root / "lib").string();
        auto info = std::make_shared<mv::ZBuffer>();
        info->outz("info", "INFO-ZONE<br>");
        app->ctx.buf = info;
        mv::CTX().app = std::shared_ptr<mv::http::AppBase>(app);
        mv::CTX().bridge = std::shared_ptr<mv::http::HttpdBridgeApi>(std::make_shared<mv::http::httpdBridge>());

        // The server's order: check-in (none here), diagnostics, login, then the portal.
        mv::testpages::add_routes(*app);
        mv::loginpages::add_routes(*app);
        mv::main_add_routes(*app);

        server = std::make_unique<mv::http::HttpServer>(loop, *app);
        server->max_connections = max_connections;
        // Port 0 lets the system pick a free port. It is read back before the thread starts, so
        // the test can use it without going through the loop.
        server->listen("127.0.0.1", 0);
        port = server->port();
        thread = std::thread([this] { loop.run(); });
    }

    ~PortalServer() {
        // The stop is posted so that it runs on the loop's thread, like the rest of the server's
        // work. The join then guarantees that nothing uses the server when it is reset, nor the
        // environment when APPDATA is put back.
        asio::post(loop, [this] {
            server->stop();
            loop.stop();
        });
        thread.join();
        server.reset();
        mv::my_threads().global_pause = false;
        mv::CTX().app.reset();
        mv::CTX().bridge.reset();
        if (saved_appdata_)
            ::setenv("APPDATA", saved_appdata_->c_str(), 1);
        else
            ::unsetenv("APPDATA");
    }

    struct Setting {
        std::string section, key, value;
    };
    void settings(const std::vector<Setting>& values) {
        for (const auto& s : values) mv::setcfg(s.section, s.key, s.value);
    }
    void login_required(bool on) { mv::setcfg("param", "use_auth", on ? "1" : "0"); }
    // Loads an event file written in the event folder.
    void event(const std::string& yaml) {
        mv::load_event_info(root.write("event/event.yaml", yaml).string(), true, true, false);
    }

    // One request as the portal's own pages make it; the jar's cookies are sent and the
    // reply's Set-Cookie values update it.
    Answer request(const std::string& method, const std::string& target, const std::string& body = "",
                   const std::string& content_type = "application/x-www-form-urlencoded") {
        // With a jar of a=1 and b=2, the header sent is "Cookie: a=1; b=2"; an empty jar sends
        // none.
        std::string headers = "Sec-Fetch-Site: same-origin\r\n";
        std::string cookie_header;
        for (const auto& [name, value] : jar) cookie_header += (cookie_header.empty() ? "" : "; ") + name + "=" + value;
        if (!cookie_header.empty()) headers += "Cookie: " + cookie_header + "\r\n";
        if (method == "POST") headers += "Content-Type: " + content_type + "\r\n";
        Answer answer = mvtest::http_request(port, method, target, headers, body);
        for (const auto& c : answer.set_cookies) keep_cookie(c);
        return answer;
    }
    Answer get(const std::string& target) { return request("GET", target); }
    Answer post(const std::string& target, const std::string& body) { return request("POST", target, body); }

    // The Set-Cookie value for `name` on `answer`, if any.
    static std::optional<std::string> set_cookie(const Answer& answer, const std::string& name) {
        return answer.set_cookie(name);
    }
    // Runs `work` on the server's loop and waits for its end.
    template <class F>
    auto on_loop(F work) {
        // The loop gets only a reference to the task, so this frame must wait for it. An exception
        // thrown by the work comes out of get(). Calling this from the loop's own thread would
        // block forever, as the posted task could never run.
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        asio::post(loop, [&task] { task(); });
        return result.get();
    }
    std::size_t open_connections() {
        return on_loop([this] { return server->open_connections(); });
    }

    // The session record of the jar's browser.
    mv::Value session() {
        // Without a zuuid cookie in the jar there is no record to look up, and the result is a
        // null value.
        auto it = jar.find("zuuid");
        if (it == jar.end()) return nullptr;
        return *mv::get_zsession_cache(it->second);
    }

    mvtest::TempDir root;
    std::shared_ptr<mv::http::HttpApp> app;
    asio::io_context loop;
    std::unique_ptr<mv::http::HttpServer> server;
    std::thread thread;
    unsigned short port = 0;
    std::map<std::string, std::string> jar;

private:
    std::optional<std::string> saved_appdata_;

    void keep_cookie(const std::string& header) {
        const std::size_t eq = header.find('=');
        if (eq == std::string::npos) return;
        const std::string name = header.substr(0, eq);
        const std::size_t end = header.find(';', eq);
        // For "zuuid=abc; Path=/", eq is 5 and end is 9, so 3 characters from position 6 give
        // "abc". With no attributes, end is npos and the rest of the header is taken.
        const std::string value = header.substr(eq + 1, end == std::string::npos ? end : end - eq - 1);
        // Max-Age=0 is how a server deletes a cookie, so the entry is dropped and later requests
        // no longer send it. Other attributes, such as the path, are ignored.
        if (header.find("Max-Age=0") != std::string::npos)
            jar.erase(name);
        else
            jar[name] = value;
    }
};

}  // namespace portaltest
