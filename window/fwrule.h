#pragma once
// Sets up the firewall rule that lets the server program accept connections from the local
// network: the inbound rule `fw_entry` for `program` is deleted, then added again, through
// the firewall command `netsh advfirewall`. The module needs administrator rights and, when
// it lacks them, starts its own executable again through the platform's elevation tool.
//
// It works on the console only (standard output and standard input); nothing of the
// system loads it: the program fwsetup, installed beside mirvane, calls update_firewall().
#include <filesystem>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/command.h"

namespace mv {

// The rule name.
inline constexpr std::string_view fw_entry = "mirvane";

// The server executable "mirvane.exe" of the installation folder (the parent of the
// folder that holds this library), absolute. Loading the library prints "program: " and it.
const std::filesystem::path& program();

// ---- command runner (run_command: foundation/command.h) ----

// A command that ended with a status other than 0.
class CommandFailed : public std::runtime_error {
public:
    CommandFailed(const std::vector<std::string>& argv, const CommandResult& result);
    int status() const { return status_; }
    const std::string& output() const { return output_; }

private:
    int status_;
    std::string output_;
};

// run_command, with a status other than 0 raised as CommandFailed.
std::string check_output(const std::vector<std::string>& argv);

// ---- firewall rule ----

// The arguments given to netsh to delete the rule, and to add it for `program_path`.
std::vector<std::string> fw_delete_args();
std::vector<std::string> fw_add_args(const std::filesystem::path& program_path);

// Whether the process has administrator rights (effective user id 0).
bool is_admin();

// Deletes the rule ("Rien à supprimer" when that fails), adds it again ("erreur: " and the
// failure when that fails), then prints "Appuyez sur Entrée pour continuer..." and waits
// for one line of `in`. Never fails before the prompt. Answers whether the rule was added.
bool update_firewall_adminmode(const std::filesystem::path& program_path, std::ostream& out, std::istream& in);
// The same for program() on the process console.
bool update_firewall_adminmode();

// Starts this process's own executable again, with the same arguments, through `elevator`
// (argument list, no shell) and waits for it. Failures to start it are printed on `out`.
// Answers whether the elevated run ended with status 0.
bool relaunch_as_admin(std::ostream& out, const std::string& elevator = "pkexec");

// The entry point: with administrator rights update_firewall_adminmode(); without them
// "Passage en mode admin", then relaunch_as_admin(). `admin` is is_admin() in update_firewall().
// Answers whether the rule was set (by this process or by the elevated run).
bool update_firewall(bool admin, const std::filesystem::path& program_path, std::ostream& out, std::istream& in);
bool update_firewall();

}  // namespace mv
