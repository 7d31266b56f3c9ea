#pragma once
// Start-up and shutdown of the server process. Loading this library starts nothing; the
// server program calls start_module1, which first redirects the console to the log file,
// prints the start banner, makes the HTTP application with its request steps and diagnostic
// routes and starts the signal thread that takes interrupt and terminate, then runs the main
// flow until every thread of the system has ended.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/singletons.h"
#include "foundation/threadkit.h"
#include "web/httpd.h"
#include "web/sessions.h"

namespace mv {

// Window mode: the control window is started and the stop waits on stop_event.
inline constexpr bool use_win = true;

// The application and, once the server listens, the web thread's loop and server.
struct WebServerInfo : SObject {
    std::string class_name() const override { return "web_server_info"; }

    std::shared_ptr<http::HttpApp> app;
    // Guards web_loop / web_server: the web thread clears them before they go away.
    std::mutex mutex;
    boost::asio::io_context* web_loop = nullptr;
    http::HttpServer* web_server = nullptr;
};

WebServerInfo& web_server_info();
// The request to stop the process.
Event& stop_event();

// Makes the application with its three request steps (static files: the identifier step
// alone) and an empty AppCtx, and attaches it and a new httpdBridge to the web context.
std::shared_ptr<http::HttpApp> create_app();
// The portal's start-up steps, then every route. Errors reach the caller.
std::shared_ptr<http::HttpApp> configure_app(std::shared_ptr<http::HttpApp> app);

// Request steps, in chain order.
http::Handler middleware_run_before(http::AppBase& app, http::Handler handler);
http::Handler middleware_start_zsession(http::AppBase& app, http::Handler handler);
http::Handler middleware_propage_zsession(http::AppBase& app, http::Handler handler);
// The steps of a static file: the browser identifier before, its cookie on the reply after;
// no page buffer, no session record.
http::StaticSteps static_session_steps();

// Diagnostic handlers: "/x2" and "/y/..", "/y2/..".
boost::asio::awaitable<http::Reply> handler(http::Request& request,
                                            std::optional<std::string> page_path = std::nullopt);
boost::asio::awaitable<http::Reply> handler_y(http::Request& request,
                                              std::optional<std::string> page_path = std::nullopt);

// The main flow on the calling thread.
void func_module4();
// The body of the web thread.
void run_web_server();
// The stop sequence on the main thread.
void wait_terminate();
// Interrupt and terminate handling, run outside the signal context.
void _signal_handler(int sig, void* frame);
// A variant of the main flow that serves on the calling thread (port 8080) until the loop
// is stopped. Nothing calls it.
void func_module1(void* event = nullptr);

// The failure of a web start (configuration, listening): start_module1 raises it once the
// other threads have been stopped.
class WebStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace mv

// The entry point that the server program finds by name. Raises a failure of the process's
// preparation, a failed web start, or an error of the main flow.
extern "C" void start_module1();
