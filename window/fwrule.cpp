/*
 * Locates the server executable beside the loaded module and runs the commands that replace its
 * inbound firewall rule. The path is worked out while the module loads, then shared by later calls
 * to program(). update_firewall() either does the work in this process or has the same executable
 * run again with more rights. In the first case the rule is deleted before it is added, and
 * failures become console lines and a false result instead of exceptions.
 */
#include "window/fwrule.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

namespace mv {
namespace fs = std::filesystem;

namespace {

// dladdr finds the binary holding this function's own address: the shared library when the code
// sits in one, not the program that loaded it. When that gives no name, the running executable
// stands in.
fs::path module_file() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&module_file), &info) == 0 || info.dli_fname == nullptr)
        return fs::path("/proc/self/exe");
    return fs::path(info.dli_fname);
}

// Two levels are dropped from the module's path: /opt/app/lib/libx.so gives /opt/app/mirvane.exe.
// Links are resolved first, so the parents are those of the real file; if resolving fails, the
// absolute path is used unresolved.
fs::path find_program() {
    std::error_code ec;
    fs::path file = fs::weakly_canonical(fs::absolute(module_file()), ec);
    if (ec) file = fs::absolute(module_file());
    return file.parent_path().parent_path() / "mirvane.exe";
}

// Printed once, when the library is loaded.
[[maybe_unused]] const bool program_announced = [] {
    std::cout << "program: " << program().string() << std::endl;
    return true;
}();

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

std::string quoted(std::string_view name, const std::string& value) { return std::string(name) + "=\"" + value + "\""; }

// The arguments this process was started with, after the program name.
std::vector<std::string> own_arguments() {
    // The kernel ends each argument with a zero byte, so "prog\0-a\0" is cut into {"prog", "-a"}
    // and answers {"-a"}. Empty arguments are kept, and an unreadable file gives an empty list.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

}  // namespace

// Being a function-local static, the path is computed on the first call, so the announcement made
// during loading does not depend on the order of initialisation.
const fs::path& program() {
    static const fs::path path = find_program();
    return path;
}

// The base class needs its message before the members exist, so a lambda builds it from the
// parameters. Status 1 with output "x\n" gives "... exit status 1. x"; output() keeps the line
// end.
CommandFailed::CommandFailed(const std::vector<std::string>& argv, const CommandResult& result)
    : std::runtime_error([&] {
          std::string text =
              "Command '" + joined(argv) + "' returned non-zero exit status " + std::to_string(result.status) + ".";
          std::string detail = result.output;
          while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
          if (!detail.empty()) text += " " + detail;
          return text;
      }()),
      status_(result.status),
      output_(result.output) {}

std::string check_output(const std::vector<std::string>& argv) {
    CommandResult result = run_command(argv);
    if (result.status != 0) throw CommandFailed(argv, result);
    return std::move(result.output);
}

std::vector<std::string> fw_delete_args() {
    return {"netsh", "advfirewall", "firewall", "delete", "rule", quoted("name", std::string(fw_entry))};
}

std::vector<std::string> fw_add_args(const fs::path& program_path) {
    return {"netsh",
            "advfirewall",
            "firewall",
            "add",
            "rule",
            "dir=in",
            "action=allow",
            quoted("name", std::string(fw_entry)),
            quoted("program", program_path.string())};
}

bool is_admin() { return ::geteuid() == 0; }

bool update_firewall_adminmode(const fs::path& program_path, std::ostream& out, std::istream& in) {
    try {
        // Deleting comes first because netsh adds a further rule of the same name instead of
        // replacing one. A failure here, as on a first run with nothing to delete, must not stop
        // the add.
        check_output(fw_delete_args());
    } catch (const std::exception&) {
        out << "Rien à supprimer" << std::endl;
    }
    bool added = true;
    try {
        check_output(fw_add_args(program_path));
    } catch (const std::exception& e) {
        out << "erreur: " << e.what() << std::endl;
        added = false;
    }
    out << "Appuyez sur Entrée pour continuer..." << std::flush;
    std::string line;
    // End of input also ends the wait, so a closed standard input does not block.
    std::getline(in, line);
    return added;
}

bool update_firewall_adminmode() { return update_firewall_adminmode(program(), std::cout, std::cin); }

bool relaunch_as_admin(std::ostream& out, const std::string& elevator) {
    std::error_code ec;
    // The link gives an absolute path, so the elevated run does not depend on the current
    // directory or on how the program was called.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        out << "erreur: " << ec.message() << std::endl;
        return false;
    }
    std::vector<std::string> argv{elevator, self.string()};
    for (auto& arg : own_arguments()) argv.push_back(std::move(arg));
    auto ptrs = spawn_argv(argv);
    pid_t pid = 0;
    // posix_spawnp looks the elevator up in PATH and returns the error number itself, hence
    // strerror(rc) rather than errno.
    int rc = posix_spawnp(&pid, elevator.c_str(), nullptr, nullptr, ptrs.data(), environ);
    if (rc != 0) {
        out << "erreur: " << elevator << ": " << std::strerror(rc) << std::endl;
        return false;
    }
    return wait_exit(pid) == 0;
}

bool update_firewall(bool admin, const fs::path& program_path, std::ostream& out, std::istream& in) {
    if (admin) return update_firewall_adminmode(program_path, out, in);
    out << "Passage en mode admin" << std::endl;
    return relaunch_as_admin(out);
}

bool update_firewall() { return update_firewall(is_admin(), program(), std::cout, std::cin); }

}  // namespace mv
