/*
 * Copies the loaded event's pairing files one after another into a fresh folder, a failed copy
 * costing only that file. backup_worker hands exec_auto_save to backup_loop, which leaves the
 * timing to periodic_loop. exec_auto_save carries the run: it names each copy with unique_name,
 * calls safe_copy and keeps the failures for the closing lines. One stop event ends both the
 * ticking and the copying.
 */
#include "tasks/backupper.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "eventdb/eventfile.h"
#include "eventdb/pairingfile.h"
#include "foundation/filekit.h"
#include "tasks/periodic.h"

namespace mv {
namespace fs = std::filesystem;

namespace {

// The copy's name in the backup folder: the file's own name, or, when an earlier file of
// the same backup already took it, the name with "-2", "-3"... before its extension.
std::string unique_name(const fs::path& file, std::set<std::string>& used) {
    std::string name = file.filename().string();
    if (used.insert(name).second) return name;
    const std::string stem = file.stem().string();
    const std::string ext = file.extension().string();
    for (int n = 2;; ++n) {
        // Two files named open.db in different folders become open.db and open-2.db; a later file
        // really called open-2.db then finds its name taken and becomes open-2-2.db. Each result
        // enters `used`, so no copy lands on another.
        std::string candidate = stem + "-" + std::to_string(n) + ext;
        if (used.insert(candidate).second) return candidate;
    }
}

std::string event_folder() {
    Value dir = event_param("sys", "dir", Value());
    if (!dir.is_string() || dir.get<std::string>().empty()) throw std::runtime_error("aucun événement chargé");
    return dir.get<std::string>();
}

}  // namespace

std::string backup_folder_name(std::time_t when, std::string_view label) {
    return "bak-" + local_time_text("%d-%m-%yT%H-%M-%S", when) + "-" + std::string(label);
}

bool safe_copy(const fs::path& fname, const fs::path& dest_dir, const std::string& dest_name, std::string* why) {
    try {
        const fs::path target = dest_dir / (dest_name.empty() ? fname.filename() : fs::path(dest_name));
        pairingfile::copy(fname.string(), target, pairingfile::busy_wait());
        return true;
    } catch (const std::exception& e) {
        if (why) *why = e.what();
        return false;
    }
}

void exec_auto_save(Event& event, std::string_view label) {
    const fs::path dir = event_folder();
    // Read before the folder is made: a list that cannot be built leaves no empty backup folder
    // behind.
    const std::vector<tournoi_info> tournois = get_event_list_tournoi();
    const fs::path folder = dir / "auto_save" / backup_folder_name(std::time(nullptr), label);
    out("start backup:", folder);
    make_folders(folder);
    // Marked until every copy was tried: the next start tells a folder cut before that.
    std::optional<UnfinishedFolder> unfinished;
    try {
        // When the mark cannot be set, the optional stays empty and the backup still runs.
        unfinished.emplace(folder);
    } catch (const std::system_error& e) {
        out("!!!!ERROR sauvegarde sans marque de copie en cours:", e.what());
    }

    std::set<std::string> used;
    std::vector<std::pair<std::string, std::string>> failed;  // file, why
    std::size_t tried = 0;
    for (const tournoi_info& trn : tournois) {
        const std::string name = unique_name(trn.db_name, used);
        std::string why;
        if (!safe_copy(trn.db_name, folder, name, &why)) failed.emplace_back(trn.db_name, why);
        ++tried;
        // Tested after the count, so a stop during the last copy still counts as a complete run.
        if (event.is_set()) break;
    }
    // A failed copy counts as tried: 5 files with 1 failure still end the mark, while a stop after
    // 3 of 5 keeps it.
    if (unfinished && tried == tournois.size()) unfinished->finished();
    if (failed.empty()) {
        out("backup OK");
    } else {
        for (const auto& [file, why] : failed) out("backup ERREUR:", file, why);
    }
}

void backup_loop(Event& stop, const BackupTickWait& wait, const BackupAction& backup) {
    // Cleared before the backup: a request made while it runs gets a backup of its own.
    const PeriodicJob job{"auto_save", "backup", my_threads().force_backup, true};
    periodic_loop(job, stop, wait, [&](Event& e, bool) { backup(e); });
}

void backup_worker(InfoThread& info_thread, const NamedArgs& args) {
    Event& stop = info_thread.event;
    gui_ready().wait(30.0);
    // Drops a request raised before this point, so that it does not start a backup on the first
    // tick.
    my_threads().force_backup = false;
    backup_loop(
        stop, [](Event& e) { return e.wait(1.0); }, [](Event& e) { exec_auto_save(e); });
}

}  // namespace mv
