// Static files: whatever the decoded URL path, the file served is a regular file inside the
// static folder, never one that a link or a ".." reaches outside it. The same holds for the
// answers of a static folder served over and over (kept compressed bytes, 304s): a folder
// served, then moved out with a link left in its place, is never answered from out there.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "foundation/gzipkit.h"
#include "fuzz/fuzzapp.h"
#include "fuzz/fuzzsupport.h"
#include "web/httpd.h"
#include "web/replycoding.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using mv::http::Reply;
using mv::http::Request;

namespace {

// What a served file of the moving folder holds: worth compressing, so that it is kept.
const std::string& moving_text() {
    static const std::string text = [] {
        std::string out;
        for (int i = 0; out.size() < 4000; ++i) out += "p.moved-" + std::to_string(i) + "{color:red}\n";
        return out;
    }();
    return text;
}

// static/ holds files, a folder, links inside and links that lead out to secret/, in the
// last step or a middle one, relative or absolute; static/moving/ is moved to secret/moving
// and back for every input.
fs::path make_tree() {
    mvfuzz::quiet_console();
    const fs::path base = mvfuzz::scratch();
    mvfuzz::write_file(base / "static" / "index.html", "<p>");
    mvfuzz::write_file(base / "static" / "css" / "site.css", "p{}");
    mvfuzz::write_file(base / "static" / ".hidden", "h");
    mvfuzz::write_file(base / "static" / "moving" / "app.css", moving_text());
    mvfuzz::write_file(base / "secret" / "key.txt", "secret");
    mvfuzz::write_file(base / "static-other" / "x.txt", "beside");
    fs::create_directory_symlink("css", base / "static" / "style");
    fs::create_directory_symlink(base / "static" / "css", base / "static" / "style-abs");
    fs::create_directory_symlink("../secret", base / "static" / "out");
    fs::create_directory_symlink(base / "secret", base / "static" / "out-abs");
    fs::create_symlink("../secret/key.txt", base / "static" / "key");
    fs::create_symlink("/etc/passwd", base / "static" / "passwd");
    fs::create_symlink("loop", base / "static" / "loop");
    // Files just written have no identity yet: nothing would be kept or validated.
    std::this_thread::sleep_for(mv::racy_margin + std::chrono::milliseconds(300));
    return fs::canonical(base / "static");
}

const fs::path& root_path() {
    static const fs::path root = make_tree();
    return root;
}

// The folder in place, or moved out with a link to it left in its place.
void move_out(bool out) {
    const fs::path inside = root_path() / "moving", outside = root_path().parent_path() / "secret" / "moving";
    if (out) {
        fs::rename(inside, outside);
        fs::create_directory_symlink(outside, inside);
    } else {
        fs::remove(inside);
        fs::rename(outside, inside);
    }
}

std::shared_ptr<mv::http::HttpApp> make_app() {
    auto app = std::make_shared<mv::http::HttpApp>();
    app->add_static("/s", root_path());
    return app;
}

Reply answer(mv::http::HttpApp& app, std::string_view rel, mv::http::Pairs headers) {
    Request request;
    request.method = "GET";
    request.path = "/s/" + std::string(rel);
    request.target = request.path;
    request.headers = std::move(headers);
    return mvfuzz::handled(app, request);
}

std::string header_of(const Reply& reply, const char* name) {
    const std::string* value = reply.header(name);
    return value ? *value : std::string();
}

// The file opened inside: a regular file whose real path lies inside the folder.
bool opens_inside(std::string_view rel) {
    const auto file = mv::http::open_static_file(mv::OpenFolder(root_path()), rel);
    if (!file) return false;
    std::error_code ec;
    const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(file->fd.get()), ec);
    if (ec) mvfuzz::broken("an opened static file without a path");
    const fs::path inner = real.lexically_relative(root_path());
    if (inner.empty() || *inner.begin() == ".." || *inner.begin() == ".") mvfuzz::broken("a static file outside its folder");
    if (!fs::is_regular_file(real)) mvfuzz::broken("a static file that is no regular file");
    return true;
}

// Any file answer (its bytes, kept ones included, or a 304) of a file that does not open
// inside the folder now breaks the property.
void check(const Reply& reply, bool inside) {
    if ((reply.status == 200 || reply.status == 304) && !inside) mvfuzz::broken("a static answer from outside its folder");
    if (reply.status != 200) return;
    std::string body = reply.body;
    if (const auto* kept = std::get_if<mv::http::KeptBytes>(&reply.rest)) body += *kept->bytes + kept->trailer;
    if (header_of(reply, "Content-Encoding") == "gzip") body = mv::gzip::decompress(body, 1 << 20).value_or(body);
    if (body == moving_text() && !inside) mvfuzz::broken("the moved folder's file served");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::shared_ptr<mv::http::HttpApp> app = make_app();
    const std::string_view rel = mvfuzz::as_text(data, size);
    const mv::http::Pairs gzip = {{"accept-encoding", "gzip"}};

    // Served from inside, twice: the second answer comes from what the first kept.
    const bool inside = opens_inside(rel);
    std::string tag, modified;
    for (int i = 0; i < 2; ++i) {
        check(answer(*app, rel, gzip), inside);
        const Reply plain = answer(*app, rel, {});
        check(plain, inside);
        tag = header_of(plain, "ETag");
        modified = header_of(plain, "Last-Modified");
    }

    move_out(true);
    const bool still_inside = opens_inside(rel);
    check(answer(*app, rel, gzip), still_inside);
    check(answer(*app, rel, {}), still_inside);
    if (!tag.empty()) check(answer(*app, rel, {{"if-none-match", tag}}), still_inside);
    if (!modified.empty()) check(answer(*app, rel, {{"if-modified-since", modified}}), still_inside);
    move_out(false);
    return 0;
}
