// The portal's fixed routes: the root redirect, the zoned pages, the pairing page, the
// event JSON file, the folder listing of the file-tree widget and "/stop".
//
// The folder listing shows one folder and what lies below it, never more: the setting
// general/filetree_root (a path; relative to the folder of config.ini), by default the
// folder "out" of the event folder. A root that is, or holds, the event folder, the folder
// of config.ini, the installation folder or the data folder is refused: those hold the
// passwords of the event and of the settings.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "eventdb/dbtools.h"
#include "eventdb/eventfile.h"
#include "foundation/filekit.h"
#include "foundation/refusallines.h"
#include "foundation/runlog.h"
#include "foundation/settings.h"
#include "foundation/textkit.h"
#include "foundation/threadkit.h"
#include "portal/filework.h"
#include "portal/portalsite.h"
#include "web/pagefiles.h"
#include "web/offloop.h"
#include "web/pagekit.h"
#include "web/webauth.h"
#include "web/webfacade.h"
#include "web/zbuffer.h"

namespace fs = std::filesystem;

namespace mv {
namespace {

using boost::asio::awaitable;
using http::Reply;
using http::Request;

using PageFunction = std::function<void(http::AppBase&, Request&, const std::string&)>;

http::PageBuffer& request_buffer(Request& request) {
    http::PageBuffer* buf = request.ctx ? request.ctx->page_buffer() : nullptr;
    if (!buf) throw std::logic_error("request has no page buffer");
    return *buf;
}

std::string first_segment(const std::string& path) { return path.substr(0, path.find('/')); }

// ---- pages ----------------------------------------------------------------------------

std::string app_info_zone(const http::AppBase& app) {
    auto* buf = dynamic_cast<ZBuffer*>(app.ctx.buf.get());
    if (!buf) throw std::logic_error("application has no page buffer");
    return buf->get_zone("info");
}

void funcpage_info(http::AppBase& app, Request& request, const std::string&) {
    request_buffer(request).append_zone("info", app_info_zone(app));
}

void funcpage_home(http::AppBase& app, Request& request, const std::string& page_path) {
    funcpage_info(app, request, page_path);
    std::string address = getcfg("velsite", "url");
    if (address.empty()) address = "http://" + get_ip_adress().value_or("?");
    request_buffer(request).append_zone("velsite", html_escape(address));
}

const std::map<std::string, PageFunction>& page_functions() {
    static const std::map<std::string, PageFunction> table = {
        {"home", funcpage_home},
        {"info", funcpage_info},
    };
    return table;
}

// "HI!World": the fixed text of the "deb-corps" field of "index.htm", for the pages of
// "/page" and "/pairing".
Value index_fields() { return Value{{"deb-corps", "HI!World"}}; }

// The pages that only show the event: with the event's public_read on, every browser reads
// them. Any other page (the check-in page among them) asks for the login whenever it is on.
bool shows_only(std::string_view page) { return page == "home" || page == "info" || page == "ls" || page == "joueur"; }

awaitable<Reply> root_page(Request&) { co_return response_redirect("/page/home"); }

awaitable<Reply> handler_page(Request& request) {
    const std::string rest = get_parm_path(request);
    auto app = get_app();
    const std::string page = first_segment(rest);
    // Text of the URL goes into the page escaped (and can never form a template marker).
    http::PageBuffer& buf = request_buffer(request);
    buf.append_zone("titre-corps", "ici:" + html_escape(page));
    buf.append_zone("titre-corps", "<br>" + html_escape(rest));

    if (auto it = page_functions().find(page); it != page_functions().end()) {
        try {
            it->second(*app, request, rest);
        } catch (const std::exception&) {
            // The page is built all the same.
        }
    }
    // Zone files are looked up inside the page folder only.
    if (page.find('\\') != std::string::npos) throw PageFileError("page name refused: " + page);
    show_login_state(request);
    load_zone_file(*app, request, page + ".zone.htm");
    co_return co_await render_htmlfile(*app, request, "index.htm", index_fields());
}

awaitable<Reply> handler_pairing(Request& request) {
    const std::string rest = get_parm_path(request);
    auto app = get_app();
    std::string round = first_segment(rest);
    if (round.empty()) round = "1";
    show_login_state(request);
    load_zone_file(*app, request, "pairing.zone.htm", Value{{"parm", html_escape(round)}});
    co_return co_await render_htmlfile(*app, request, "index.htm", index_fields());
}

// Phones poll "/getevent": its trace line is written at the first request for each version
// of the file (or its absence), so that the log grows with the publications, not the polls.
bool first_serve_of_version(const fs::path& file) {
    struct stat st {};
    std::string seen = file.string();
    if (::stat(file.c_str(), &st) == 0)
        seen += " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    static std::mutex lock;
    static std::string last;
    std::lock_guard hold(lock);
    if (seen == last) return false;
    last = std::move(seen);
    return true;
}

// The entity tag of the document the phones read, from the bytes it holds: a publication
// that writes the same document again keeps it. Hashed once per version of the file (its
// identity) off the web loop (some milliseconds for 4 MB), the requests for one version
// sharing that hashing; `fd` is the opened file that the reply then sends. Nothing when it
// cannot be read whole.
struct DocumentTags {
    std::mutex lock;
    std::string version;  // of the file hashed last
    std::string tag;
};
DocumentTags& document_tags() {
    static auto& tags = *new DocumentTags;  // never destroyed: a worker may still write it at exit
    return tags;
}

awaitable<std::optional<std::string>> content_tag(std::shared_ptr<UniqueFd> fd, struct stat st) {
    std::string version = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                          std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                          std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
                          std::to_string(st.st_ctim.tv_nsec);
    {
        DocumentTags& tags = document_tags();
        std::lock_guard hold(tags.lock);
        if (version == tags.version) co_return tags.tag;
    }
    // Made apart from the co_await: temporaries inside one are not safe with this compiler.
    std::function<std::optional<std::string>()> hashing = [fd, size = st.st_size, version]() -> std::optional<std::string> {
        std::uint64_t hash = text_hash("");
        std::vector<char> chunk(1 << 16);
        for (off_t at = 0; at < size;) {
            const ssize_t n = ::pread(fd->get(), chunk.data(), chunk.size(), at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            hash = text_hash(std::string_view(chunk.data(), static_cast<std::size_t>(n)), hash);
            at += n;
        }
        std::string tag = http::entity_tag(hash);
        DocumentTags& tags = document_tags();
        std::lock_guard hold(tags.lock);
        tags.version = version;
        tags.tag = tag;
        return tag;
    };
    std::string worker = kEventTagWorker;
    try {
        co_return co_await filework::shared_read<std::optional<std::string>>(std::move(worker), std::move(version),
                                                                             std::move(hashing));
    } catch (const pairingfile::FileError&) {
        co_return std::nullopt;  // the workers are closing (/stop): this reply goes without its tag
    }
}

awaitable<Reply> handler_getevent(Request&) {
    const std::string ini_dir = getcfg(SYS_SECTION, "ini_dir");
    if (ini_dir.empty()) settings_gap("getevent: folder of config.ini unknown (ini_dir)");
    const fs::path file = fs::path(ini_dir) / "1event.json";
    if (first_serve_of_version(file)) out("---------------", file.string());
    // The file is opened here and that one version is sent with the tag of its bytes (a
    // publication replaces the file, never rewrites it).
    UniqueFd opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!opened.valid() || ::fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode)) co_return co_await response_file(file);
    auto fd = std::make_shared<UniqueFd>(std::move(opened));
    Reply reply = co_await response_file(file);
    // Made apart from the co_await: temporaries inside one are not safe with this compiler.
    auto tagging = content_tag(fd, st);
    if (auto tag = co_await std::move(tagging)) reply.headers.emplace_back("ETag", *tag);
    reply.rest = http::FileBody{std::move(fd), nullptr, st};
    co_return reply;
}

// The pages' service worker (the phones' copies of the pages and their data for a network
// that drops): served from the site's root, the only place from which it may keep every page.
awaitable<Reply> handler_service_worker(Request&) {
    const fs::path file = fs::path(get_app()->ctx.app_dir).parent_path() / "rc" / "mirvane.sw.js";
    co_return co_await response_file(file);
}

// ---- folder listing -------------------------------------------------------------------

// The text after the last dot; empty when the name has no dot apart from leading ones.
std::string file_extension(const std::string& name) {
    const std::size_t start = name.find_first_not_of('.');
    if (start == std::string::npos) return "";
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < start) return "";
    return name.substr(dot + 1);
}

bool same_or_inside(const fs::path& folder, const fs::path& path) {
    const fs::path rel = path.lexically_relative(folder);
    return !rel.empty() && (rel == "." || *rel.begin() != "..");
}

// Canonical form of a folder that may not exist (or cannot be resolved): nothing.
std::optional<fs::path> resolved(const fs::path& folder) {
    std::error_code ec;
    fs::path path = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    return path;
}

// Folders whose files hold passwords, keys or the settings.
std::vector<fs::path> protected_folders() {
    std::vector<fs::path> folders;
    auto add = [&folders](const fs::path& folder) {
        if (folder.empty()) return;
        if (auto path = resolved(folder)) folders.push_back(*path);
    };
    const Value event_dir = event_param("sys", "dir");
    if (event_dir.is_string() && event_dir.get_ref<const std::string&>() != "?") add(event_dir.get<std::string>());
    add(getcfg(SYS_SECTION, "ini_dir"));
    try {
        const std::string app_dir = get_app()->ctx.app_dir;
        if (!app_dir.empty()) add(fs::path(app_dir).parent_path());
    } catch (const std::exception&) {
        // No application yet: nothing installed to protect.
    }
    try {
        add(get_datadir());
    } catch (const std::exception&) {
        // No data folder known.
    }
    return folders;
}

// The listing root as its text (used to complete the requested value) and resolved.
struct ListingRoot {
    std::string text;
    fs::path path;
};

ListingRoot listing_root() {
    std::string text;
    if (!getcfg("general", "filetree_root").empty()) {
        text = get_location("general", "filetree_root");
    } else {
        const Value event_dir = event_param("sys", "dir");
        if (!event_dir.is_string() || event_dir.get_ref<const std::string&>() == "?")
            settings_gap("jFileTree: no event loaded, no listing root");
        text = (fs::path(event_dir.get<std::string>()) / "out").string();
    }
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    auto path = resolved(text);
    if (!path || !fs::is_directory(*path)) settings_gap("jFileTree: listing root missing: " + text);
    for (const fs::path& guarded : protected_folders()) {
        if (same_or_inside(*path, guarded))
            settings_gap("jFileTree: listing root refused, it holds " + guarded.string());
    }
    return {text, *path};
}

// The listing of the folder `value` names, for a request from `requester`: its three trace
// lines are told once a minute for that address.
std::string folder_listing(std::string value, std::string_view requester) {
    console_request_line(requester, "dirlist0", out_line("dirlist0:", audit_text(value)));
    value = percent_decode(value);
    console_request_line(requester, "dirlist1", out_line("dirlist1:", audit_text(value)));

    const ListingRoot root = listing_root();
    if (value.compare(0, root.text.size(), root.text) != 0) value = root.text + value;
    console_request_line(requester, "dirlist", out_line("dirlist:", audit_text(value)));

    if (value.find('\0') != std::string::npos) throw http::HttpError(400, "dirlist: bad folder name");
    // Below the root only: the folder is opened from the root without leaving it.
    std::string_view rel(value);
    rel.remove_prefix(root.text.size());
    if (!rel.empty() && rel.front() != '/' && root.text.back() != '/')
        throw http::HttpError(404, "dirlist: folder refused");
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    UniqueFd folder = OpenFolder(root.path).open(rel, O_RDONLY | O_DIRECTORY);
    if (!folder.valid()) throw http::HttpError(404, "dirlist: folder refused");
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(folder.get()), ::closedir);
    if (!listing) throw http::HttpError(404, "dirlist: folder refused");
    folder.release();

    std::string reply = "<ul class=\"jqueryFileTree\" style=\"display: none;\">";
    const std::string prefix = value.empty() || value.back() == '/' ? value : value + "/";
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = prefix + name;
        struct stat st {};
        if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
            reply += "<li class=\"directory collapsed\"><a href=\"#\" rel=\"" + html_special_escape(path) + "/\">" +
                     html_special_escape(name) + "</a></li>";
        } else {
            reply += "<li class=\"file ext_" + html_special_escape(file_extension(name)) + "\"><a href=\"#\" rel=\"" +
                     html_special_escape(path) + "\">" + html_special_escape(name) + "</a></li>";
        }
    }
    reply += "</ul>";
    return reply;
}

awaitable<Reply> handler_dirlist(Request& request) {
    std::optional<std::string> requested;
    if (request.method == "POST")
        requested = co_await get_post(request, "dir");
    else
        requested = get_args(request, "dir");
    co_return response_html(folder_listing(requested.value_or(""), request.remote_address));
}

// ---- stop -----------------------------------------------------------------------------

// Closes the cached pairing-file connections; each close waits for the unit of work in
// progress on that connection, so no other thread loses a connection mid-statement.
// Closes the cached pairing-file connections on a thread of its own, never on the web loop:
// a closing joins the files' workers, each after its job, and waits for each file's lock.
// The requests that come before a closing begins share it; one that comes later waits for
// the next, which begins after it came. A service of the loop: the loop's end joins the
// thread, a closing in progress ending first.
class Closer : public boost::asio::execution_context::service {
public:
    using key_type = Closer;
    static inline boost::asio::execution_context::id id;

    explicit Closer(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

    // Throws std::runtime_error with the closing's failure.
    awaitable<void> close() {
        using Failure = std::string;  // empty: closed
        const auto ex = co_await boost::asio::this_coro::executor;
        auto pending = std::make_shared<offloop::Pending<Failure>>();
        boost::asio::steady_timer wake(ex);
        pending->wake = &wake;
        const offloop::Unhook<Failure> unhook{*pending};
        {
            std::lock_guard lock(m_);
            waiting_.push_back(Waiter{ex, offloop::life_of(ex), pending});
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        wake_.notify_one();
        const Failure failure = co_await offloop::answer_of(pending, wake);
        if (!failure.empty()) throw std::runtime_error(failure);
    }

private:
    struct Waiter {
        boost::asio::any_io_executor ex;
        std::shared_ptr<offloop::LoopLife> life;
        std::shared_ptr<offloop::Pending<std::string>> pending;
    };

    void run() {
        pthread_setname_np(pthread_self(), "mv-closer");
        std::unique_lock lock(m_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            const std::vector<Waiter> these = std::exchange(waiting_, {});
            lock.unlock();
            std::string failure;
            try {
                trc("zleaning.....");
                close_zached_db();
                trc("end zleaning");
            } catch (const std::exception& e) {
                failure = e.what();
            }
            for (const Waiter& w : these) {
                w.pending->value.emplace(failure);
                offloop::wake_up(w.pending, w.life, w.ex);
            }
            lock.lock();
        }
    }

    void shutdown() override {
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    std::mutex m_;
    std::condition_variable wake_;
    std::vector<Waiter> waiting_;  // for the next closing
    bool stopping_ = false;
    std::thread thread_;
};

awaitable<void> manual_zlean() {
    const auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::use_service<Closer>(boost::asio::query(ex, boost::asio::execution::context)).close();
}

awaitable<Reply> handler_stop(Request&) {
    trc("stopping.....");
    co_await manual_zlean();
    get_app();
    trc("app.stop.....");
    // The server goes on; the next page reopens its pairing file.
    co_return response_text("stop: connexions fermees\n");
}

}  // namespace

std::string jfiletree_listing(std::string_view dir) { return folder_listing(std::string(dir), ""); }

void main_add_routes(http::AppBase&) {
    const std::vector<std::string> get_post_methods = {"GET", "POST"};
    add_route(root_page, "/");
    static const http::Handler reader = need_read_auth(http::Handler(handler_page));
    static const http::Handler arbiter = need_auth(http::Handler(handler_page));
    add_route_path([](Request& r) { return shows_only(first_segment(get_parm_path(r))) ? reader(r) : arbiter(r); },
                   "/page");
    add_route_path([](Request& r) { return mod_handler(r); }, "/mod");
    add_route_path([](Request& r) { return dydef_handler(r); }, "/def");
    add_route_path(need_read_auth(http::Handler(handler_pairing)), "/pairing");
    add_route(handler_getevent, "/getevent");
    add_route(handler_service_worker, "/mirvane.sw.js");
    add_route(handler_dirlist, "/connectors/jFileTree", get_post_methods);
    // Closing every connection is an operator's act: behind the login when it is on, and
    // from the portal's pages only.
    add_route(need_write_auth(http::Handler(handler_stop)), "/stop");
}

}  // namespace mv
