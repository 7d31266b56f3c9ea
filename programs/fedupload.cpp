// The console upload program: sends every tournament of one event file (the first argument,
// "event.yaml" by default) with a usable password to the federation site once. The site's
// address comes from the settings file config.ini of the working folder (section "sites").
// Exit status: 0 when no upload failed, 1 when one did, 2 when the event could not be used.
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "eventdb/eventfile.h"
#include "foundation/bootpath.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/settings.h"
#include "tasks/fedsite.h"

namespace fs = std::filesystem;

namespace {

// The installation folder (the parent of the program's own folder) joins the end of the
// library search path.
void add_install_folder_to_search_path() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    auto folders = mv::search_path();
    folders.push_back(exe.parent_path().parent_path());
    mv::set_search_path(std::move(folders));
}

int main_func(int argc, char** argv) {
    mv::console_line("fedsend - version " + std::string(mv::VERSION));
    mv::console_line("cur dir: " + fs::current_path().string());
    const std::string event_file = argc > 1 ? argv[1] : "event.yaml";
    return mv::page_ffe(event_file) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    add_install_folder_to_search_path();
    mv::set_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    try {
        mv::load_config(fs::absolute("config.ini"));
        return main_func(argc, argv);
    } catch (const std::exception& e) {
        mv::console_err_line(std::string("fedupload: ") + e.what());
        return 2;
    }
}
