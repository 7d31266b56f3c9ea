#pragma once
// The web interface of the portal: replies, routes, static folders, request values and
// cookies, each forwarded to the server adapter found in CTX().bridge at the call. The
// browser sessions are in web/sessions.h, the page files in web/pagefiles.h.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/value.h"
#include "web/httpcore.h"

namespace mv {

// Each call takes the adapter from the web context and forwards to it; before the web
// server has attached it, std::logic_error.

void stop_server(http::AppBase& app);
// Console line "!!!!ERROR: <data>", then raises http::NotFound(data).
[[noreturn]] void raise_exception(const std::string& data);
// A settings or event value that a request cannot do without: the console line
// "!!!!ERROR: <what>", told once a minute whoever asks, then counted (console_refusal_line
// for every address), then raises http::HttpError(500, what). The server goes on.
[[noreturn]] void settings_gap(const std::string& what);
Reply response_html(std::string data);
Reply response_json(const Value& data);
Reply response_text(std::string data);
// Plain text that echoes what a request sent (a diagnostic page): a browser never takes it
// for another type ("X-Content-Type-Options: nosniff").
Reply response_echo(std::string data);
boost::asio::awaitable<Reply> response_file(std::filesystem::path fname);
Reply response_redirect(std::string url);

// Null `methods`: "GET" alone. `name` changes nothing.
void add_route(http::Handler handler, std::string uri, http::Methods methods = std::nullopt,
               std::optional<std::string> name = std::nullopt);
// The same at `uri` + "/{page_path:.*}".
void add_route_path(http::Handler handler, std::string uri, http::Methods methods = std::nullopt,
                    std::optional<std::string> name = std::nullopt);
// The matched route's parameter "page_path"; "" when it has none.
std::string get_parm_path(const Request& request, std::optional<std::string> page_path = std::nullopt);
// A form field of the body; nullopt when missing.
boost::asio::awaitable<std::optional<std::string>> get_post(Request& request, std::string parm);
// The web context's application (the same object on every call, from every thread).
std::shared_ptr<http::AppBase> get_app();
std::string get_id(const Request& request);
// Serves a folder under a URL prefix; throws when the folder does not exist.
void static_(std::string uri, std::filesystem::path file_or_directory, std::string name = "static");
// The first value of a query parameter; `defval` when absent.
std::optional<std::string> get_args(const Request& request, std::string name, int index = 0,
                                    std::optional<std::string> defval = std::nullopt);
// Cookie with the adapter's attributes (6 days, HttpOnly, path /) and SameSite
// `same_site` when given ("Lax", "Strict").
void set_cookie(Reply& owner, std::string cookie_var, std::string value, std::string same_site = "");
std::optional<std::string> get_cookie(const Request& owner, std::string cookie_var);
void del_cookie(Reply& owner, std::string cookie_var);

// Text made safe to put inside an HTML page or attribute (& < > " ' escaped), and "[" so
// that it can never form a marker of a page template.
std::string html_escape(std::string_view text);
// Only the four HTML special characters escaped (& < > ").
std::string html_special_escape(std::string_view text);

}  // namespace mv
