/*
 * Turns the first segment of a URL path into a handler function and awaits its reply, and serves
 * files from several folders registered under one prefix. A name with a point leads to a loaded
 * module's table, a name without one to the table kept here. The two dispatchers differ when
 * nothing is found: one throws a 404, the other echoes the URL as JSON. Found handlers, loaded
 * modules and registered folders are shared between requests, each behind its own mutex.
 */
#include "web/pagekit.h"

#include <filesystem>
#include <memory>
#include <mutex>

#include "foundation/bootpath.h"
#include "foundation/boundedmap.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/filekit.h"
#include "foundation/refusallines.h"
#include "foundation/runlog.h"
#include "foundation/threadkit.h"
#include "web/pagefiles.h"
#include "web/webfacade.h"

namespace mv {

namespace fs = std::filesystem;
using http::Reply;
using http::Request;

namespace {

// First segment of a path and the other segments joined again with "/".
std::pair<std::string, std::string> first_and_rest(std::string_view page_path) {
    std::size_t slash = page_path.find('/');
    if (slash == std::string_view::npos) return {std::string(page_path), ""};
    // "zedu.players/a/b" gives "zedu.players" and "a/b"; "zedu/" gives the same pair as "zedu", an
    // empty rest.
    return {std::string(page_path.substr(0, slash)), std::string(page_path.substr(slash + 1))};
}

// The page kit's own functions, offered to names without a point.
const HandlerTable& own_table() {
    // The last entry has no function and is marked not asynchronous, so asking for "get_func" ends
    // in the refusal line of get_func_handler before its empty handler is looked at.
    static const HandlerTable table = {
        {"mod_handler", {[](Request& r, std::string rest) { return mod_handler(r, std::move(rest)); }, true}},
        {"dydef_handler", {[](Request& r, std::string rest) { return dydef_handler(r, std::move(rest)); }, true}},
        {"multi_static_handler",
         {[](Request& r, std::string rest) { return multi_static_handler(r, std::move(rest)); }, true}},
        {"get_func_handler", {nullptr, false}},
    };
    return table;
}

// The module's table, loading the module on first use; null when it cannot be had.
// Modules stay loaded until the process ends, and are never unloaded: objects that outlive
// the server (kept values, static tables) may still point into them at exit.
const HandlerTable* module_table(const std::string& key) {
    auto mod = handler_modules().find(key);
    // A key that is not listed stops here, so text from a URL never becomes a library name.
    if (mod == handler_modules().end()) return nullptr;
    // The table is a static object of the module: looked up once.
    struct Loaded {
        std::shared_ptr<LoadedLibrary> library;
        const HandlerTable* table = nullptr;
    };
    static std::mutex mutex;
    // Allocated and never deleted, so no destructor unloads the modules at exit.
    static auto& loaded = *new std::map<std::string, Loaded>;
    // Held during the load too: two first requests for one module load it once, and a request for
    // another module waits meanwhile.
    std::lock_guard lock(mutex);
    if (auto it = loaded.find(key); it != loaded.end()) return it->second.table;
    try {
        auto library = std::make_shared<LoadedLibrary>(load_library(mod->second));
        auto fn = reinterpret_cast<HandlerTableFn>(library->symbol(HANDLER_TABLE_SYMBOL));
        const HandlerTable* table = fn ? fn() : nullptr;
        // A null table is stored as well, so a module without one is not loaded again at each
        // request.
        loaded.emplace(key, Loaded{std::move(library), table});
        return table;
    } catch (...) {
        // Nothing was stored, so the next call for this key tries the load again.
        return nullptr;
    }
}

// Folders by prefix key, the key without its leading slash; `paths` is read and changed under
// `mutex`.
struct StaticPaths {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> paths;
};

StaticPaths& statics() {
    static StaticPaths s;
    return s;
}

// The file `page_path` below `folder`, or nothing when the path is absolute, has a drive or
// a ".." segment.
std::optional<fs::path> candidate_in(const std::string& folder, const std::string& page_path) {
    // An absolute right side would replace `folder` in the join below, and a NUL would cut the
    // name short in C calls.
    if (page_path.empty() || page_path.front() == '/' || page_path.front() == '\\' ||
        (page_path.size() >= 2 && page_path[1] == ':') || page_path.find('\\') != std::string::npos ||
        page_path.find('\0') != std::string::npos)
        return std::nullopt;
    // Whole segments are compared: "a/../b" is refused, "a..b" is not.
    for (const auto& part : split(page_path, '/'))
        if (part == "..") return std::nullopt;
    return fs::path(folder) / page_path;
}

std::string escaped(std::string_view text) { return html_escape(text); }

// A 404 for what the request names, its console line told once a minute for the address.
[[noreturn]] void not_found(const Request& request, std::string_view kind, const std::string& what) {
    // `kind` is a fixed phrase at both calls; the request's own words go only into the told text,
    // through audit_text.
    console_refusal_line(request.remote_address, kind, "!!!!ERROR: " + audit_text(what));
    throw http::NotFound(what);
}

}  // namespace

const std::map<std::string, std::string>& handler_modules() {
    static const std::map<std::string, std::string> modules = {
        {"zedu", "tourneypages"}, {"ronde", "roundpages"},    {"annonce", "noticepages"},
        {"test", "testpages"},    {"pointe", "checkinpages"},
    };
    return modules;
}

// Looks in the cache of found handlers first, then in the table the name leads to.
// "zedu.players.x" takes the table of "zedu" and tries "hreq_players", then "players_handler".
std::optional<ModHandler> get_func_handler(std::string_view name, std::string_view requester) {
    // The handlers found, by name: a module's table never changes once loaded, nor goes.
    static std::mutex mutex;
    // Needs a bound: "zedu.module.a" and "zedu.module.b" reach one handler under two keys, so URLs
    // can make up new keys without end.
    static auto& found = *new ClearedWhenFull<std::string, const ModHandler*>(256);
    const std::string key(name);
    {
        std::lock_guard lock(mutex);
        if (const ModHandler* const* known = found.find(key)) return **known;
    }
    // "function", or "module.function" (anything after a second point is not read).
    const std::size_t point = name.find('.');
    const HandlerTable* table = point == std::string_view::npos ? &own_table()
                                                                : module_table(std::string(name.substr(0, point)));
    const std::string_view after = point == std::string_view::npos ? name : name.substr(point + 1);
    const std::string function(after.substr(0, after.find('.')));
    if (!table) return std::nullopt;
    auto it = table->find("hreq_" + function);
    if (it == table->end()) it = table->find(function + "_handler");
    if (it == table->end()) return std::nullopt;
    if (!it->second.is_async) {
        // The kind is the table's name for the function, never the request's text.
        console_request_line(requester, "pas asynchrone: " + it->first,
                             "!!!!ERROR " + audit_text(name) + " must be async");
        return std::nullopt;
    }
    if (!it->second.handler) return std::nullopt;
    std::lock_guard lock(mutex);
    // Only handlers that were found are stored, so unknown names take no room. Two threads may
    // both get here for one name; they store the same pointer.
    found[key] = &it->second.handler;
    return it->second.handler;
}

boost::asio::awaitable<Reply> mod_handler(Request& request, std::optional<std::string>) {
    const std::string page_path = get_parm_path(request);
    auto [module_part, rest] = first_and_rest(page_path);
    // "zedu" becomes "zedu.module", while "zedu.players" stays. The name looked up thus has a
    // point in either case, and the page kit's own table is not reached from here.
    const std::string function = module_part.find('.') != std::string::npos ? module_part : module_part + ".module";
    // Tested before the lookup: during a pause no module is loaded, and an unknown function gets
    // the pause page too, not a 404.
    if (my_threads().global_pause.load()) {
        // Parts of the URL reach the page: shown escaped.
        Value extra = Value::object();
        extra["path"] = escaped(page_path);
        extra["func_name"] = escaped(function);
        extra["data"] = escaped(rest);
        auto app = get_app();
        co_return co_await render_pausepage(*app, request, extra);
    }
    auto handler = get_func_handler(function, request.remote_address);
    if (!handler) not_found(request, "fonction inconnue", "Func " + function + " not exist");
    // `handler` is a copy held in this coroutine's frame, so the callable outlives the coroutine
    // it started.
    co_return co_await (*handler)(request, rest);
}

// Each pass through the page kit's own table takes one segment off: "dydef/a/b" calls this
// function again with "a/b", which, with no function "a", is echoed with func_name "a" and data
// "b". An empty rest finds no function and ends in the echo.
boost::asio::awaitable<Reply> dydef_handler(Request& request, std::optional<std::string> page_path) {
    const std::string path = page_path ? *page_path : get_parm_path(request);
    auto [function, rest] = first_and_rest(path);
    auto handler = get_func_handler(function, request.remote_address);
    if (handler) co_return co_await (*handler)(request, rest);
    Value reply = Value::object();
    reply["status"] = "test";
    reply["path"] = path;
    reply["func_name"] = function;
    reply["data"] = rest;
    co_return response_json(reply);
}

boost::asio::awaitable<Reply> multi_static_handler(Request& request, std::optional<std::string> page_path) {
    const std::string path = page_path ? *page_path : get_parm_path(request);
    bool found = false;
    Reply reply;
    try {
        auto segments = split(request.path, '/');
        // "/ext/a.css" splits into "", "ext" and "a.css"; the second piece is the key that
        // add_static_multipath made from "/ext".
        const std::string key = segments.size() > 1 ? segments[1] : "";
        std::optional<fs::path> candidate;
        std::shared_ptr<UniqueFd> opened;
        if (!path.empty()) {
            for (const auto& folder : static_paths(key)) {
                candidate = candidate_in(folder, path);
                if (!candidate) continue;
                // Opened here, so that the file sent is the one found inside the folder.
                UniqueFd fd = OpenFolder(folder).open(path, O_RDONLY);
                if (fd.valid()) {
                    opened = std::make_shared<UniqueFd>(std::move(fd));
                    break;
                }
                // The name led out of this folder: its path must not be handed to response_file
                // below. After other errors the candidate stays, and the next folder replaces it.
                if (errno == EXDEV || errno == ELOOP) candidate.reset();
            }
        }
        if (candidate) {
            reply = co_await response_file(*candidate);
            // The reply's body becomes the descriptor opened above. It carries no stat, so
            // finish_reply takes size and validators from this very descriptor.
            if (opened) reply.rest = http::FileBody{std::move(opened), nullptr, {}};
            found = true;
        }
    } catch (...) {
        found = false;
    }
    // Outside the try block, whose catch would swallow the NotFound thrown here.
    if (!found) not_found(request, "fichier introuvable", "Could not find file:" + path + ".");
    co_return reply;
}

// The first registration of a prefix adds its route; later ones only append folders, searched
// after the earlier ones, and their `name` goes unused.
void add_static_multipath(const http::AppBase*, const std::string& entry, const std::vector<std::string>& list_path,
                          std::string name) {
    if (name.empty()) name = entry;
    const std::string key = entry.empty() ? "" : entry.substr(1);
    {
        std::lock_guard lock(statics().mutex);
        auto it = statics().paths.find(key);
        if (it != statics().paths.end()) {
            it->second.insert(it->second.end(), list_path.begin(), list_path.end());
            return;
        }
        statics().paths.emplace(key, list_path);
    }
    // Reached after the lock is released, so the route is added without holding the folders'
    // mutex.
    add_route_path([](Request& r) { return multi_static_handler(r); }, entry, std::nullopt, name);
}

void add_static_multipath(const http::AppBase* app, const std::string& entry, const std::string& path,
                          std::string name) {
    add_static_multipath(app, entry, std::vector<std::string>{path}, std::move(name));
}

// Answers a copy made under the lock, so a registration meanwhile cannot disturb a caller walking
// the list.
std::vector<std::string> static_paths(const std::string& key) {
    std::lock_guard lock(statics().mutex);
    auto it = statics().paths.find(key);
    return it == statics().paths.end() ? std::vector<std::string>{} : it->second;
}

// The outer spaces belong to the result and keep links written one after another apart.
std::string href(const Value& link, const Value& display) {
    return " <a href=\"" + text_form(link) + "\">" + text_form(display) + "</a>   ";
}

// A ref "12" with path "zedu" links to "/zedu/12" and shows "12".
std::string href_path(const Value& ref, const Value& path) {
    std::string link = "/";
    link += text_form(path);
    link += '/';
    link += text_form(ref);
    return href(link, ref);
}

std::string get_odetail_link(const Value& ref) { return href("/get_odetail/" + text_form(ref), ref); }

}  // namespace mv
