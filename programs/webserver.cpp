#include "programs/webserver.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "eventdb/dbtools.h"
#include "eventdb/eventfile.h"
#include "eventdb/pairingfile.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/dump.h"
#include "foundation/settings.h"
#include "foundation/textkit.h"
#include "foundation/threadname.h"
#include "portal/checkinpages.h"
#include "portal/loginpages.h"
#include "portal/portalsite.h"
#include "portal/testpages.h"
#include "programs/taskstarter.h"
#include "web/reqbridge.h"
#include "web/revokedtokens.h"
#include "web/sessions.h"
#include "web/webfacade.h"
#include "web/windowlabel.h"

namespace mv {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::Reply;
using http::Request;

namespace {

// Set by the web thread when its start failed.
std::optional<std::string>& web_start_failure() {
    static std::optional<std::string> failure;
    return failure;
}
// Whether the operator read that failure's line on the terminal already.
bool& web_start_failure_told() {
    static bool told = false;
    return told;
}
std::mutex& web_start_mutex() {
    static std::mutex m;
    return m;
}

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "stop request";
    }
}

// The request as the diagnostic dump shows it.
class RequestRecord : public SObject {
public:
    std::string class_name() const override { return "Request"; }
};

Reply plain_text(std::string body) {
    Reply reply;
    reply.content_type = "text/plain; charset=utf-8";
    reply.body = std::move(body);
    return reply;
}

// The routes of the handler modules, registered before the portal's own routes: the
// check-in, diagnostic and login modules, in that order.
void add_handler_module_routes(http::AppBase& app) {
    checkinpages::add_routes(app);
    testpages::add_routes(app);
    loginpages::add_routes(app);
}

// Interrupt and terminate arrive on this thread only (they are blocked everywhere else),
// so the handler runs as ordinary code. stop() ends the thread and joins it, so nothing it
// uses is destroyed under it.
class SignalThread {
public:
    SignalThread() = default;
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;
    ~SignalThread() { stop(); }

    void start() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
            throw std::system_error(rc, std::generic_category(), "signal mask");
        std::lock_guard lock(mutex_);
        if (thread_.joinable()) return;
        thread_ = std::thread([this, set] {
            name_this_thread("signals");
            for (;;) {
                int sig = 0;
                if (sigwait(&set, &sig) != 0) continue;
                if (ending_.load()) return;
                _signal_handler(sig, nullptr);
            }
        });
    }

    // The thread takes the signal that stop() sends it as its cue to end; a signal from
    // outside that comes meanwhile is taken the same way (the process is stopping anyway).
    void stop() {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        ending_.store(true);
        if (int rc = pthread_kill(thread_.native_handle(), SIGTERM); rc != 0) {
            console_err_line(std::string("!!!!ERROR: signal thread: ") + std::strerror(rc));
            thread_.detach();
            return;
        }
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> ending_{false};
};

// Made after stop_event and the console, so it goes (and joins its thread) before them.
SignalThread& signal_thread() {
    static SignalThread thread;
    return thread;
}

void diagnostic_routes() {
    // GET alone: any other method, HEAD included, is not allowed here.
    const std::vector<std::string> get{"GET"};
    add_route([](Request& r) { return handler(r); }, "/x2", get);
    add_route([](Request& r) { return handler_y(r); }, "/y/{tail:.*}", get);
    add_route_path([](Request& r) { return handler_y(r); }, "/y2", get);
}

// The process's preparation, the first step of start_module1 (nothing is done as the
// library loads): the signal thread, started before any other so that every thread started
// after it (the log's syncing first) leaves interrupt and terminate to it, then the console
// to its log file, the start banner and the application with its diagnostic routes. Errors
// reach the caller.
void prepare_process() {
    try {
        stop_event();
        goutlock();
        signal_thread().start();
        redirect_console_to_logfile();
        const std::string banner = "----------------------------------------------- orvanta mirvane start " +
                                   std::string(VERSION) + " pid: " + std::to_string(::getpid());
        console_line(banner);
        auto app = create_app();
        diagnostic_routes();
        web_server_info().app = app;
    } catch (...) {
        console_err_line("!!!!ERROR: web server set-up: " + describe(std::current_exception()));
        throw;
    }
}

// Ends the web start as failed: the process stops with an error (`told`: whose line the
// terminal has shown).
void fail_web_start(std::string message, bool told = false) {
    close_log_head();
    {
        std::lock_guard lock(web_start_mutex());
        web_start_failure() = std::move(message);
        web_start_failure_told() = told;
    }
    web_ready().set();
    stop_event().set();
}

}  // namespace

WebServerInfo& web_server_info() {
    static WebServerInfo info;
    return info;
}

Event& stop_event() {
    static Event event;
    return event;
}

// ---- application ----------------------------------------------------------------------

// The hook and the session start never suspend: each runs as a plain call before the next
// step is handed the request, with no coroutine frame of its own.
http::Handler middleware_run_before(http::AppBase&, http::Handler handler) {
    return [handler](Request& request) {
        begin_request(request);
        return handler(request);
    };
}

http::Handler middleware_start_zsession(http::AppBase&, http::Handler handler) {
    return [handler](Request& request) {
        start_zsession(request);
        return handler(request);
    };
}

http::Handler middleware_propage_zsession(http::AppBase&, http::Handler handler) {
    return [handler](Request& request) -> asio::awaitable<Reply> {
        Reply reply = co_await handler(request);
        propage_zsession(request, reply);
        co_return reply;
    };
}

http::StaticSteps static_session_steps() {
    return {[](Request& request) { start_zsession(request); },
            [](const Request& request, Reply& reply) { propage_zsession_cookie(request, reply); }};
}

std::shared_ptr<http::HttpApp> create_app() {
    auto app = std::make_shared<http::HttpApp>(
        std::vector<http::Middleware>{middleware_run_before, middleware_start_zsession, middleware_propage_zsession},
        static_session_steps());
    // The pages' style, script and icons: a phone keeps them a few minutes without asking,
    // then revalidates them; the other static files are revalidated every time.
    for (const char* prefix : {"/rc", "/rex"}) app->static_cache_control[prefix] = "max-age=300";
    CTX().app = std::shared_ptr<http::AppBase>(app);
    CTX().bridge = std::shared_ptr<http::HttpdBridgeApi>(std::make_shared<http::httpdBridge>());
    return app;
}

std::shared_ptr<http::HttpApp> configure_app(std::shared_ptr<http::HttpApp> app) {
    initial_config(*app);
    // A port taken or refused ends the start before anything else is said.
    check_port_free(app->ctx.port);
    cache_init(app);
    {
        // The web loop does not exist yet: a loop of its own, closed afterwards.
        asio::io_context init_loop;
        std::exception_ptr failure;
        asio::co_spawn(init_loop, my_init_entry(*app), [&failure](std::exception_ptr e) { failure = e; });
        init_loop.run();
        if (failure) std::rethrow_exception(failure);
    }
    add_handler_module_routes(*app);
    main_add_routes(*app);
    return app;
}

asio::awaitable<Reply> handler(Request&, std::optional<std::string>) { co_return plain_text("Hello, world x2"); }

asio::awaitable<Reply> handler_y(Request& request, std::optional<std::string>) {
    RequestRecord record;
    record.set("method", request.method);
    record.set("path", request.path);
    record.set("target", request.target);
    // The login token is never handed back: a script of the page could read it here.
    auto masked_cookies = [](const std::string& header) {
        std::string shown;
        for (const auto& piece : split(header, ';')) {
            if (!shown.empty()) shown += ';';
            const std::size_t eq = piece.find('=');
            shown +=
                trim(std::string_view(piece).substr(0, eq)) == "zjeton" ? piece.substr(0, eq + 1) + "<hidden>" : piece;
        }
        return shown;
    };
    Value headers = Value::object();
    for (const auto& [k, v] : request.headers) headers[k] = k == "cookie" ? masked_cookies(v) : v;
    record.set("headers", headers);
    Value params = Value::object();
    for (const auto& [k, v] : request.route_params) params[k] = v;
    record.set("match_info", params);
    record.set("remote", request.remote_address);
    Value query = Value::array();
    for (const auto& [k, v] : request.query) query.push_back(Value::array({k, v}));
    Reply reply = response_echo("Hello, world y2<br>" + s_dump(record, query));
    reply.keep_plain = true;  // the request's headers, its cookies' tokens among them
    co_return reply;
}

// ---- threads --------------------------------------------------------------------------

void _signal_handler(int sig, void*) {
    console_line("handling sig: " + std::to_string(sig));
    stop_event().set();
}

void run_web_server() {
    gui_ready().wait(100);
    WebServerInfo& info = web_server_info();
    int port = 0;
    try {
        configure_app(info.app);
        port = info.app->ctx.port;
        if (auto window = my_threads().wapp.load())
            std::static_pointer_cast<http::WindowLabelApi>(window)->update_label_event(get_loaded_event_filename());

        asio::io_context loop;
        http::set_current_loop(&loop);
        http::raise_descriptor_limit();
        http::HttpServer server(loop, *info.app);
        server.max_connections = static_cast<std::size_t>(
            getcfg_whole("general", "max_connections", static_cast<long long>(server.max_connections), 1));
        server.max_per_address = static_cast<std::size_t>(
            getcfg_whole("general", "max_connections_per_address", static_cast<long long>(server.max_per_address), 1));
        server.header_timeout = std::chrono::seconds(
            getcfg_whole("general", "header_timeout", static_cast<long long>(server.header_timeout.count()), 1));
        server.body_min_rate =
            static_cast<std::size_t>(
                getcfg_whole("general", "body_min_rate_kb", static_cast<long long>(server.body_min_rate / 1024), 1)) *
            1024;
        server.reply_min_rate =
            static_cast<std::size_t>(
                getcfg_whole("general", "reply_min_rate_kb", static_cast<long long>(server.reply_min_rate / 1024), 1)) *
            1024;
        server.max_body_total = static_cast<std::size_t>(getcfg_whole(
                                    "general", "bodies_max_mb", static_cast<long long>(server.max_body_total >> 20), 1))
                                << 20;
        // Compressed static files take their share of the read cache's setting.
        info.app->kept_files.set_bound(pairingfile::read_cache_share());
        try {
            server.listen("0.0.0.0", static_cast<unsigned short>(port));
            {
                std::lock_guard lock(info.mutex);
                info.web_loop = &loop;
                info.web_server = &server;
            }
            web_ready().set();
            out("serveur web OK démarré");
            close_log_head();
            loop.run();
        } catch (const boost::system::system_error& e) {
            out("erreur démarrage web sur le port", port);
            console_alert_line(listen_failure_line(port, e.code()));
            fail_web_start("web server could not start on port " + std::to_string(port) + ": " + e.code().message(),
                           true);
        } catch (const std::exception& e) {
            out("erreur démarrage web sur le port", port);
            console_err_line(std::string("!!!!ERROR: ") + e.what());
            fail_web_start("web server could not start on port " + std::to_string(port) + ": " + e.what());
        }
        console_line("-------- end web server");
        {
            std::lock_guard lock(info.mutex);
            info.web_loop = nullptr;
            info.web_server = nullptr;
        }
        // Clean-up: stop listening, close the connections, let their tasks unwind; then the
        // compressing thread of the files' bytes ends.
        server.stop();
        loop.restart();
        loop.run_for(std::chrono::seconds(2));
        http::set_current_loop(nullptr);
        info.app->kept_files.stop();
    } catch (const ToldFailure& e) {
        console_err_line(std::string("!!!!ERROR: web thread: ") + e.what());
        console_line("-------- end web server");
        http::set_current_loop(nullptr);
        fail_web_start(e.what(), true);
    } catch (...) {
        auto error = describe(std::current_exception());
        console_err_line("!!!!ERROR: web thread: " + error);
        http::set_current_loop(nullptr);
        fail_web_start("web server start failed: " + error);
    }
}

void wait_terminate() {
    stop_event().wait();
    web_ready().wait(100);
    WebServerInfo& info = web_server_info();
    std::lock_guard lock(info.mutex);
    if (info.web_loop) {
        asio::post(*info.web_loop, [loop = info.web_loop, server = info.web_server] {
            server->stop();
            loop->stop();
        });
    }
}

namespace {

// The pairing files' connections and workers go once nothing else can use them.
void close_pairing_files() {
    try {
        close_zached_db();
    } catch (...) {
        console_err_line("!!!!ERROR: closing the pairing files: " + describe(std::current_exception()));
    }
}

}  // namespace

void func_module4() {
    // Before the window, the workers and the web thread (only the signal thread runs yet) and
    // before the event loads: a refused server writes nothing.
    claim_event_folder(fs::absolute(get_event_default_dir()));
    try {
        start_threads(stop_event(), use_win);
    } catch (...) {
        // The threads already started end too: the window on stop_event, the workers on
        // their own events.
        stop_event().set();
        stop_threads();
        throw;
    }
    gui_ready().wait(30);
    std::thread web([] {
        name_this_thread("web");
        try {
            run_web_server();
        } catch (...) {
            console_err_line("!!!!ERROR: web thread: " + describe(std::current_exception()));
        }
    });
    // Reverse order of the start: the web thread (no request in progress any more) and the
    // session files' writer it handed files to, the window and the workers, then the pairing
    // files that they all used.
    std::exception_ptr failure;
    try {
        wait_terminate();
    } catch (...) {
        failure = std::current_exception();
    }
    web.join();
    stop_session_writer();
    revokedtokens::stop_writer();
    stop_threads();
    close_pairing_files();
    if (failure) std::rethrow_exception(failure);
}

// The variant of the main flow: nothing calls it (start_module1 runs func_module4).
void func_module1(void*) {
    console_line("func1...........................");
    asio::io_context loop;
    http::set_current_loop(&loop);
    {
        http::raise_descriptor_limit();
        http::HttpServer server(loop, *web_server_info().app);
        server.listen("0.0.0.0", 8080);
        loop.run();
    }
    http::set_current_loop(nullptr);
    console_line("tini_func1...........................");
}

}  // namespace mv

extern "C" void start_module1() {
    // However the main flow ends, the signal thread ends with it, then the log's syncing
    // (its last sync done): the caller may then leave the process with no thread of the
    // system left running.
    struct EndProcessThreads {
        ~EndProcessThreads() {
            mv::signal_thread().stop();
            mv::stop_log_sync();
        }
    } end_process_threads;
    mv::prepare_process();
    mv::func_module4();
    std::lock_guard lock(mv::web_start_mutex());
    if (auto failure = mv::web_start_failure()) {
        if (mv::web_start_failure_told()) throw mv::ToldFailure(*failure);
        throw mv::WebStartError(*failure);
    }
}
