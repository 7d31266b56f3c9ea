// The folder listing's `dir` value: the listing shows only folders below the listing
// root, whatever the value, its escapes and the links below the root; anything else is
// refused with an HTTP error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/settings.h"
#include "fuzz/fuzzsupport.h"
#include "portal/portalsite.h"
#include "web/httpcore.h"

namespace fs = std::filesystem;

namespace {

// root/ is the listing root; the files named "canary" lie outside it, some behind links.
void make_tree() {
    const fs::path base = mvfuzz::scratch();
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    ::unsetenv("APPDATA");
    mvfuzz::write_file(base / "root" / "a.txt", "a");
    mvfuzz::write_file(base / "root" / "sub" / "b.zedu", "b");
    mvfuzz::write_file(base / "root" / "sub" / "deeper" / "c.json", "c");
    mvfuzz::write_file(base / "secret" / "canary-secret.txt", "s");
    mvfuzz::write_file(base / "rootx" / "canary-beside.txt", "x");
    mvfuzz::write_file(base / "cfg" / "canary-config.ini", "[param]\n");
    fs::create_directory_symlink("..", base / "root" / "up");
    fs::create_directory_symlink("../secret", base / "root" / "sec");
    fs::create_directory_symlink("sub", base / "root" / "alias");
    fs::create_directory_symlink("loop", base / "root" / "loop");
    mv::set_config_sys_section(base / "cfg" / "config.ini");
    mv::setcfg("general", "filetree_root", (base / "root").string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (mvfuzz::quiet_console(), make_tree(), true);
    (void)ready;
    try {
        const std::string reply = mv::jfiletree_listing(mvfuzz::as_text(data, size));
        if (reply.find("canary") != std::string::npos) mvfuzz::broken("a listing shows a folder outside its root");
    } catch (const mv::http::HttpError& e) {
        if (e.status() == 500) mvfuzz::broken("the listing root itself refused");
    }
    return 0;
}
