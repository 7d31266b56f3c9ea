// Page names from URLs: a name is refused with PageFileError or names a path inside the
// page folder, whatever links lie there; names that pass is_page_name are never refused
// for their characters.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "web/pagefiles.h"

namespace fs = std::filesystem;

namespace {

// The installation: lib/ (the libraries' folder), html/ with pages, a sub folder and links
// that lead out, and a secret beside it.
mv::http::AppBase& make_app() {
    static mv::http::AppBase app;
    const fs::path base = mvfuzz::scratch();
    mvfuzz::write_file(base / "html" / "index.htm", "[!deb-corps]");
    mvfuzz::write_file(base / "html" / "home.zone.htm", "!!zone:x\n");
    mvfuzz::write_file(base / "html" / "sub" / "a.htm", "a");
    mvfuzz::write_file(base / "secret.txt", "secret");
    fs::create_directories(base / "lib");
    fs::create_symlink("../secret.txt", base / "html" / "leak.htm");
    fs::create_directory_symlink("..", base / "html" / "up");
    fs::create_directory_symlink("sub", base / "html" / "inner");
    app.ctx.app_dir = (base / "lib").string();
    return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static mv::http::AppBase& app = make_app();
    static const fs::path pages = mvfuzz::scratch() / "html";
    const std::string_view name = mvfuzz::as_text(data, size);
    const bool plain = mv::is_page_name(name);
    try {
        const fs::path path = mv::search_filename(app, "html", name);
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(path, ec);
        if (ec) return 0;
        const fs::path rel = real.lexically_relative(pages);
        if (rel.empty() || *rel.begin() == "..") mvfuzz::broken("a page file outside the page folder");
    } catch (const mv::PageFileError& e) {
        // A plain name is refused only for where it leads (a link out of the folder).
        if (plain && std::string_view(e.what()).find("leaves its folder") == std::string_view::npos)
            mvfuzz::broken("a plain page name refused for its characters");
    }
    return 0;
}
