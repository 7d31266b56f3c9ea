// Page templates and zone files of the folder "html", filled through the request's page
// buffer. No page file is cached: each call reads its file again.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "foundation/filekit.h"
#include "foundation/textkit.h"
#include "web/webfacade.h"

namespace mv {

namespace fs = std::filesystem;

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.';
}

// A relative path of allowed characters, without empty, "." or ".." components.
void check_relative_name(std::string_view name) {
    if (name.empty()) throw PageFileError("empty page file name");
    std::size_t start = 0;
    while (true) {
        std::size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : slash - start);
        if (part.empty() || part == "." || part == "..")
            throw PageFileError("page file name refused: " + std::string(name));
        for (char c : part)
            if (!is_name_char(c))
                throw PageFileError("page file name refused: " + std::string(name));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
}

fs::path program_folder(const http::AppBase& app) {
    fs::path dir = fs::path(app.ctx.app_dir).lexically_normal();
    if (dir.has_parent_path() && dir.filename().empty()) dir = dir.parent_path();
    return dir.parent_path();
}

// The file's text with CR LF and lone CR turned into LF.
std::string read_page_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(),
                                     "cannot open page file " + path);
    std::ostringstream raw;
    raw << in.rdbuf();
    if (in.bad()) throw std::system_error(EIO, std::generic_category(),
                                          "cannot read page file " + path);
    return unify_line_ends(raw.str());
}

http::PageBuffer& request_buffer(const Request& req) {
    if (!req.ctx || !req.ctx->buf) throw std::logic_error("request has no page buffer");
    return *req.ctx->buf;
}

Value as_map(Value extra) { return extra.is_null() ? Value::object() : std::move(extra); }

}  // namespace

bool stays_inside_folder(const fs::path& folder, const fs::path& path) {
    std::error_code ec;
    fs::path root = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    fs::path target = fs::weakly_canonical(path, ec);
    if (ec) return false;
    fs::path rel = target.lexically_relative(root);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

bool is_page_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (char c : name)
        if (!is_name_char(c)) return false;
    return true;
}

std::string search_filename(const http::AppBase& app, std::string_view rep,
                            std::string_view file_name) {
    check_relative_name(file_name);
    fs::path base = program_folder(app);
    fs::path path = base / std::string(rep) / std::string(file_name);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec)) && app.ctx.out_dir) {
        base = fs::path(*app.ctx.out_dir);
        path = base / std::string(rep) / std::string(file_name);
    }
    if (!stays_inside_folder(base / std::string(rep), path))
        throw PageFileError("page file leaves its folder: " + std::string(file_name));
    return path.string();
}

boost::asio::awaitable<Reply> render_htmlfile(const http::AppBase& app, Request& req,
                                              std::string html_fname, Value extra) {
    Value fields = as_map(std::move(extra));
    std::string content = read_page_file(search_filename(app, "html", html_fname));
    content = request_buffer(req).field_replace(content, fields);
    co_return response_html(std::move(content));
}

void load_zone_file(const http::AppBase& app, Request& req, const std::string& html_fname,
                    const Value& extra) {
    const Value fields = extra.is_null() ? Value::object() : extra;
    const std::string text = read_page_file(search_filename(app, "html", html_fname));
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

boost::asio::awaitable<Reply> render_pausepage(const http::AppBase& app, Request& req,
                                               Value& extra) {
    if (extra.is_null()) extra = Value::object();
    extra["STATUS"] = "PAUSE PAGE";
    co_return co_await render_htmlfile(app, req, "pause.htm", extra);
}

boost::asio::awaitable<Reply> render_pausepage(const http::AppBase& app, Request& req) {
    Value extra = Value::object();
    co_return co_await render_pausepage(app, req, extra);
}

}  // namespace mv
