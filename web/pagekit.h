#pragma once
// Dispatch of "/mod" and "/def" URLs to the functions of the handler modules, static files
// looked up in several folders under one URL prefix, and HTML link builders.
//
// A handler module is a plug-in loaded by key from the library search path under a fixed
// name ("zedu" tourneypages, "ronde" roundpages, "annonce" noticepages, "test" testpages,
// "pointe" checkinpages). It offers its functions through one exported C function,
//     extern "C" const mv::HandlerTable* mirvane_handler_table();
// answering a table that lives as long as the module. URL text only ever selects an
// entry of that table.
#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/value.h"
#include "web/httpcore.h"
#include "web/zbuffer.h"

namespace mv {

// A handler function: the request and the rest of the path after the function's segment.
using ModHandler = std::function<boost::asio::awaitable<http::Reply>(http::Request&, std::string rest)>;

// One named function of a module. A function that is not asynchronous is listed with
// `is_async` false: the dispatch refuses it with a console line.
struct HandlerEntry {
    ModHandler handler;
    bool is_async = true;
};
// Function name ("hreq_players", "module_handler", ...) to entry.
using HandlerTable = std::map<std::string, HandlerEntry>;

// The exported function of a module.
using HandlerTableFn = const HandlerTable* (*)();
inline constexpr const char* HANDLER_TABLE_SYMBOL = "mirvane_handler_table";

// Key to module library name.
const std::map<std::string, std::string>& handler_modules();

// The handler for "key.function" (a module's function, "hreq_" + function, else
// function + "_handler") or for a bare name (a function of the page kit itself); nothing
// when there is none. A function that is not asynchronous gives the console line
// "!!!!ERROR <name> must be async" and nothing; asked for by a request from `requester`,
// that line is told once a minute for that address (console_request_line).
std::optional<ModHandler> get_func_handler(std::string_view name, std::string_view requester = {});

// "/mod/<key[.function]>/<rest>": the module's function (".module" when no point), or the
// pause page while my_threads().global_pause is set; not found ("Func <name> not exist")
// otherwise. Reads the matched route's "page_path"; the argument is not used.
boost::asio::awaitable<http::Reply> mod_handler(http::Request& request, std::optional<std::string> page_path = {});
// "/def/<function>/<rest>": the function, else a JSON echo of the URL.
// Without `page_path` the route's "page_path" is read.
boost::asio::awaitable<http::Reply> dydef_handler(http::Request& request, std::optional<std::string> page_path = {});
// A file of a prefix registered by add_static_multipath: the first folder holding it.
boost::asio::awaitable<http::Reply> multi_static_handler(http::Request& request,
                                                         std::optional<std::string> page_path = {});

// Registers `entry` (a one-segment URL path such as "/ext") for the folders, in order; a
// prefix registered again gets the folders appended. `app` is not used.
void add_static_multipath(const http::AppBase* app, const std::string& entry, const std::vector<std::string>& list_path,
                          std::string name = "");
void add_static_multipath(const http::AppBase* app, const std::string& entry, const std::string& path,
                          std::string name = "");
// The folders registered for a prefix key ("ext"); empty when none.
std::vector<std::string> static_paths(const std::string& key);

// " <a href=\"link\">display</a>   ", arguments as their text, not escaped.
std::string href(const Value& link, const Value& display);
std::string href_path(const Value& ref, const Value& path);
std::string get_odetail_link(const Value& ref);

}  // namespace mv
