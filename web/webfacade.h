#pragma once
// The one web interface of the portal: replies, routes, static folders, request values and
// cookies (each forwarded to the server adapter found in CTX().bridge at the call), the
// browser sessions (cookie "zuuid" and session files) and the page files of the folder
// "html" rendered through the request's page buffer.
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

using http::Reply;
using http::Request;

// ---------------------------------------------------------------------------------------
// Replies, routes and request values. Each call takes the adapter from the web context and
// forwards to it; before the web server has attached it, std::logic_error.

void stop_server(http::AppBase& app);
// Console line "!!!!ERROR: <data>", then raises http::NotFound(data).
[[noreturn]] void raise_exception(const std::string& data);
Reply response_html(std::string data);
Reply response_json(const Value& data);
Reply response_text(std::string data);
boost::asio::awaitable<Reply> response_file(std::filesystem::path fname);
Reply response_redirect(std::string url);

// Null `methods`: "GET" alone. `name` changes nothing.
void add_route(http::Handler handler, std::string uri, http::Methods methods = std::nullopt,
               std::optional<std::string> name = std::nullopt);
// The same at `uri` + "/{page_path:.*}".
void add_route_path(http::Handler handler, std::string uri,
                    http::Methods methods = std::nullopt,
                    std::optional<std::string> name = std::nullopt);
// The matched route's parameter "page_path"; "" when it has none.
std::string get_parm_path(const Request& request,
                          std::optional<std::string> page_path = std::nullopt);
// A form field of the body; nullopt when missing.
boost::asio::awaitable<std::optional<std::string>> get_post(Request& request, std::string parm);
// The web context's application (the same object on every call, from every thread).
std::shared_ptr<http::AppBase> get_app();
std::string get_id(const Request& request);
// Serves a folder under a URL prefix; throws when the folder does not exist.
void static_(std::string uri, std::filesystem::path file_or_directory,
             std::string name = "static");
// The first value of a query parameter; `defval` when absent.
std::optional<std::string> get_args(const Request& request, std::string name, int index = 0,
                                    std::optional<std::string> defval = std::nullopt);
// Cookie with the adapter's attributes (6 days, HttpOnly, path /) and SameSite
// `same_site` when given ("Lax", "Strict").
void set_cookie(Reply& owner, std::string cookie_var, std::string value,
                std::string same_site = "");
std::optional<std::string> get_cookie(const Request& owner, std::string cookie_var);
void del_cookie(Reply& owner, std::string cookie_var);

// Text made safe to put inside an HTML page or attribute (& < > " ' escaped), and "[" so
// that it can never form a marker of a page template.
std::string html_escape(std::string_view text);

// ---------------------------------------------------------------------------------------
// Browser sessions

// The server-side record of one browser: an insertion-ordered map ("sid", "!modified",
// then the stored keys). The same object is handed to every caller.
using SessionRecord = Value;

// A failure of a session operation (request without browser identifier).
class SessionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "vrq-" followed by a canonical lower-case version-4 UUID.
bool is_zuuid(std::string_view text);
// A new browser identifier of that form, from one getrandom call.
std::string new_zuuid();
// The identifier of 16 random bytes (their version and variant bits set here).
std::string zuuid_from_bytes(std::array<unsigned char, 16> bytes);

// Gives the request's context its browser identifier (from a well-formed "zuuid" cookie,
// else a new one, noted as made); makes the context when the request has none.
void start_zsession(Request& owner);
// Sets the "zuuid" cookie (SameSite=Lax) on the reply and writes the session file of a
// record marked "!modified" when the setting general/sessions_dir is not empty. A record
// holding only what the server sets itself ("sid", "!modified", "count", defaults stored
// by zsession_get) is not written: a browser that never logged in leaves no file. A
// browser whose identifier was made for this request gets a record only when the handler
// used its session.
void propage_zsession(Request& request, Reply& response);
// Only the cookie of propage_zsession (what a static file's reply carries); false, with the
// console line of a request without identifier, when there is none.
bool propage_zsession_cookie(const Request& request, Reply& response);
// The browser's record, read from its session file the first time (a corrupt or unreadable
// file gives a fresh record and a console line).
std::shared_ptr<SessionRecord> get_zsession_cache(const std::string& zuuid);

// The value under `sess_var`; a missing or false value is first replaced by `defval`
// (without marking the record). Throws SessionError for a request without identifier.
Value zsession_get(const Request& owner, const std::string& sess_var,
                   const Value& defval = Value("?"));
// Stores the value and marks the record "!modified".
void zsession_set(const Request& owner, const std::string& sess_var, Value new_val);
// Removes the key; any failure is ignored.
void zsession_del(const Request& owner, const std::string& sess_var);
inline Value get_sess(const Request& owner, const std::string& sess_var,
                      const Value& defval = Value("?")) {
    return zsession_get(owner, sess_var, defval);
}
inline void set_sess(const Request& owner, const std::string& sess_var, Value new_val) {
    zsession_set(owner, sess_var, std::move(new_val));
}
inline void del_sess(const Request& owner, const std::string& sess_var) {
    zsession_del(owner, sess_var);
}
// The user name for audit lines: "username" of the record, else the last 12 characters
// of the browser identifier; "uid" (after a console line "?uid") when neither can be read.
std::string get_id_username(const Request& owner);
// A copy of the request's session record; null when the request has no identifier.
Value get_session_dict(const Request& owner);

// An application that keeps its request steps in two lists.
struct SessionStepLists {
    std::vector<std::function<void(Request&)>> request_middleware;
    std::vector<std::function<void(Request&, Reply&)>> response_middleware;
};
// Puts start_zsession first in request_middleware and propage_zsession last in
// response_middleware.
void start_app_session(SessionStepLists& owner);

// Records kept in memory: beyond the limit the least recently used records whose content
// is also in their session file (or was never changed) are dropped, to be read again.
void set_session_record_limit(std::size_t limit);
std::size_t session_record_limit();
// The records currently in memory.
std::size_t session_record_count();
// Drops every record from memory, unsaved changes included (saved records are read again
// from their files at their next use).
void drop_session_records();

// The sessions folder (setting general/sessions_dir, backslashes as separators) is kept
// owner-only (0700) whenever it is used; a folder that is missing or cannot be made so is
// refused with a console line, and sessions then live in memory only. Session files
// unused for longer than general/sessions_keep_days (default 6, the cookie's life) are
// removed when the folder is first used and then at most once an hour; beyond
// general/sessions_max_files (default 2000) the least recently used ones are removed.
// Answers the folder in use; empty when sessions live in memory only.
std::string open_sessions_dir();
// Runs the removal of old and surplus session files now; answers the files left.
std::size_t tidy_session_files();
// Session files counted in the folder in use.
std::size_t session_file_count();

// ---------------------------------------------------------------------------------------
// Page files (folder "html" of the program folder, else of AppCtx.out_dir)

// A name refused for a page file (outside the folder, or characters not allowed).
class PageFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A page name that may come from a URL: letters, digits, "_", "-" and "." (not first).
bool is_page_name(std::string_view name);

// The path of `file_name` in the folder `rep` of the program folder (the parent of
// AppCtx.app_dir), else of AppCtx.out_dir when nothing is there and out_dir is set.
// Throws PageFileError for an absolute name, a ".." or "." component, characters other
// than letters, digits, "_", "-", "." and "/", or a path that (symlinks followed) leaves
// the folder.
std::string search_filename(const http::AppBase& app, std::string_view rep,
                            std::string_view file_name);
// The page template filled through the request's page buffer, as an HTML reply.
boost::asio::awaitable<Reply> render_htmlfile(const http::AppBase& app, Request& req,
                                              std::string html_fname,
                                              Value extra = Value::object());
// Reads a zone file into the request's page buffer, line by line: a line beginning
// "!!zone:" names the current zone; the others are field-replaced and appended to it.
void load_zone_file(const http::AppBase& app, Request& req, const std::string& html_fname,
                    const Value& extra = Value::object());
// "pause.htm" with extra["STATUS"] = "PAUSE PAGE" (the caller's map is changed).
boost::asio::awaitable<Reply> render_pausepage(const http::AppBase& app, Request& req,
                                               Value& extra);
boost::asio::awaitable<Reply> render_pausepage(const http::AppBase& app, Request& req);

}  // namespace mv
