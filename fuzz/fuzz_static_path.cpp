// Static files: whatever the decoded URL path, the file served is a regular file inside the
// static folder, never one that a link or a ".." reaches outside it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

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
    static const fs::path root = make_tree();
    const auto file = mv::http::resolve_inside(root, mvfuzz::as_text(data, size));
    if (!file) return 0;
    const fs::path rel = file->lexically_relative(root);
    if (rel.empty() || *rel.begin() == ".." || !file->is_absolute())
        mvfuzz::broken("a static file outside its folder");
    if (!fs::is_regular_file(*file)) mvfuzz::broken("a static file that is no regular file");
    if (fs::canonical(*file) != *file) mvfuzz::broken("a static file that is not its real path");
    return 0;
}
