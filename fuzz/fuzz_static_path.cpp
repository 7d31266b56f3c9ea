// Static files: whatever the decoded URL path, the file served is a regular file inside the
// static folder, never one that a link or a ".." reaches outside it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/fuzzsupport.h"
#include "web/httpd.h"

namespace fs = std::filesystem;

namespace {

// static/ holds files, a folder, a link inside and links that lead out to secret/.
fs::path make_tree() {
    const fs::path base = mvfuzz::scratch();
    mvfuzz::write_file(base / "static" / "index.html", "<p>");
    mvfuzz::write_file(base / "static" / "css" / "site.css", "p{}");
    mvfuzz::write_file(base / "static" / ".hidden", "h");
    mvfuzz::write_file(base / "secret" / "key.txt", "secret");
    mvfuzz::write_file(base / "static-other" / "x.txt", "beside");
    fs::create_directory_symlink("css", base / "static" / "style");
    fs::create_directory_symlink("../secret", base / "static" / "out");
    fs::create_symlink("../secret/key.txt", base / "static" / "key");
    fs::create_symlink("/etc/passwd", base / "static" / "passwd");
    fs::create_symlink("loop", base / "static" / "loop");
    return fs::canonical(base / "static");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const mv::OpenFolder root(make_tree());
    const auto file = mv::http::open_static_file(root, mvfuzz::as_text(data, size));
    if (!file) return 0;
    std::error_code ec;
    const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(file->fd.get()), ec);
    if (ec) mvfuzz::broken("an opened static file without a path");
    const fs::path rel = real.lexically_relative(root.path());
    if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") mvfuzz::broken("a static file outside its folder");
    if (!fs::is_regular_file(real)) mvfuzz::broken("a static file that is no regular file");
    return 0;
}
