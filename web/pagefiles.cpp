// Page templates and zone files of the folder "html", filled through the request's page
// buffer. No page file is cached: each call reads its file again. A rendered page carries
// validators, so that a browser revalidating it is answered 304 when it shows the same.
#include "web/pagefiles.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "foundation/filekit.h"
#include "foundation/textkit.h"
#include "web/webfacade.h"

namespace mv {

namespace fs = std::filesystem;

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// A relative path of allowed characters, without empty, "." or ".." components.
void check_relative_name(std::string_view name) {
    if (name.empty()) throw PageFileError("empty page file name");
    std::size_t start = 0;
    while (true) {
        std::size_t slash = name.find('/', start);
        std::string_view part =
            name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            throw PageFileError("page file name refused: " + std::string(name));
        for (char c : part)
            if (!is_name_char(c)) throw PageFileError("page file name refused: " + std::string(name));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
}

fs::path program_folder(const http::AppBase& app) {
    fs::path dir = fs::path(app.ctx.app_dir).lexically_normal();
    if (dir.has_parent_path() && dir.filename().empty()) dir = dir.parent_path();
    return dir.parent_path();
}

// The folder `rep` that holds `file_name`: the program folder's, else AppCtx.out_dir's when
// the file is not in the program's and out_dir is set.
fs::path page_folder(const http::AppBase& app, std::string_view rep, std::string_view file_name) {
    fs::path folder = program_folder(app) / std::string(rep);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder / std::string(file_name), ec)) && app.ctx.out_dir)
        folder = fs::path(*app.ctx.out_dir) / std::string(rep);
    return folder;
}

// The page file opened without leaving its folder; invalid (errno set) when it cannot be
// opened. Throws PageFileError when it would leave the folder.
UniqueFd open_page_file(const fs::path& folder, std::string_view file_name) {
    const OpenFolder open_folder(folder);
    UniqueFd fd = open_folder.open(file_name, O_RDONLY);
    if (!fd.valid() && (errno == EXDEV || errno == ELOOP))
        throw PageFileError("page file leaves its folder: " + std::string(file_name));
    return fd;
}

// The page file's text with CR LF and lone CR turned into LF.
std::string read_page_file(const http::AppBase& app, std::string_view rep, std::string_view file_name) {
    check_relative_name(file_name);
    const fs::path folder = page_folder(app, rep, file_name);
    const std::string path = (folder / std::string(file_name)).string();
    const UniqueFd fd = open_page_file(folder, file_name);
    if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "cannot open page file " + path);
    const auto raw = read_all(fd.get(), std::numeric_limits<std::size_t>::max());
    if (!raw) throw std::system_error(errno, std::generic_category(), "cannot read page file " + path);
    return unify_line_ends(*raw);
}

http::PageBuffer& request_buffer(const Request& req) {
    http::PageBuffer* buf = req.ctx ? req.ctx->page_buffer() : nullptr;
    if (!buf) throw std::logic_error("request has no page buffer");
    return *buf;
}

Value as_map(Value extra) { return extra.is_null() ? Value::object() : std::move(extra); }

// The validators of a rendered page: its entity tag from what it shows. No date: a page
// shows the event and the session as they are now, and two versions within one second, or
// one text shown again, would share one; an If-Modified-Since alone could then answer 304
// for a page the browser was not shown.
void add_page_validators(Reply& reply) {
    reply.headers.emplace_back("ETag", http::entity_tag(text_hash(reply.body)));
    reply.headers.emplace_back("Cache-Control", "no-cache");
}

}  // namespace

bool is_page_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (char c : name)
        if (!is_name_char(c)) return false;
    return true;
}

std::string search_filename(const http::AppBase& app, std::string_view rep, std::string_view file_name) {
    check_relative_name(file_name);
    const fs::path folder = page_folder(app, rep, file_name);
    open_page_file(folder, file_name);
    return (folder / std::string(file_name)).string();
}

boost::asio::awaitable<Reply> render_htmlfile(const http::AppBase& app, Request& req, std::string html_fname,
                                              Value extra) {
    Value fields = as_map(std::move(extra));
    std::string content = read_page_file(app, "html", html_fname);
    content = request_buffer(req).field_replace(content, fields);
    Reply reply = response_html(std::move(content));
    add_page_validators(reply);
    co_return reply;
}

void load_zone_file(const http::AppBase& app, Request& req, const std::string& html_fname, const Value& extra) {
    const Value fields = extra.is_null() ? Value::object() : extra;
    const std::string text = read_page_file(app, "html", html_fname);
    http::PageBuffer& buf = request_buffer(req);
    static constexpr std::string_view marker = "!!zone:";
    std::string zone;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string_view line(text.data() + start, end - start);
        if (line.substr(0, marker.size()) == marker) {
            zone = trim(line.substr(marker.size()));
        } else {
            buf.append_zone(zone, buf.field_replace(std::string(line), fields));
        }
        start = end;
    }
}

boost::asio::awaitable<Reply> render_pausepage(const http::AppBase& app, Request& req, Value& extra) {
    if (extra.is_null()) extra = Value::object();
    extra["STATUS"] = "PAUSE PAGE";
    co_return co_await render_htmlfile(app, req, "pause.htm", extra);
}

boost::asio::awaitable<Reply> render_pausepage(const http::AppBase& app, Request& req) {
    Value extra = Value::object();
    co_return co_await render_pausepage(app, req, extra);
}

}  // namespace mv
