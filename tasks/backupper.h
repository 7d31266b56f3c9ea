#pragma once
// The backup worker: copies every pairing file of the loaded event into a new time-stamped
// folder "auto_save/bak-<stamp>-<label>" of the event folder, on the period `auto_save` of
// the event (in one-second ticks) or at once when the control window asks for it through
// my_threads().force_backup.
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/threadkit.h"

namespace mv {

// Waits one tick on the worker's stop event; answers true when the event is set.
using BackupTickWait = std::function<bool(Event& stop)>;
// One backup, given the stop event tested between files.
using BackupAction = std::function<void(Event& stop)>;

// The worker function of the thread "backup": waits at most 30 seconds for gui_ready, then
// runs backup_loop with one-second ticks and exec_auto_save. Returns when its own stop
// event is set.
void backup_worker(InfoThread& info_thread, const NamedArgs& args);

// The tick loop. Each tick: the period is read again (a negative or unreadable value
// counts as 0, with one console line until it changes); when it has ended and the pause
// is off, or when force_backup is set (cleared before the backup), `backup` runs. An error
// of a backup is written as a console line and the loop goes on. Writes
// "-------- end backup task" and returns when `wait` answers true.
void backup_loop(Event& stop, const BackupTickWait& wait, const BackupAction& backup);

// One backup of every pairing file of the loaded event (safe_copy, each copy holding its
// file's glock); `event` is tested after each copy (set: the rest is skipped). Files whose names repeat get
// "-2", "-3"... before their extension. Writes "backup OK" when every copy succeeded, else one
// "backup ERREUR: <file> <why>" line per failed copy. Throws when there is no event folder,
// the tournament list cannot be built or the folder cannot be made.
void exec_auto_save(Event& event, std::string_view label = "auto");

// The backup folder name for a local time and a label: "bak-%d-%m-%yT%H-%M-%S-<label>".
std::string backup_folder_name(std::time_t when, std::string_view label);

// Copies the pairing file `fname` into `dest_dir` as `dest_name` (its own name when empty)
// through SQLite (pairingfile::copy, with the busy wait): every committed result, its
// permission bits and times. Answers false, leaving no partial copy and the reason in `why`
// when given, when anything fails (a file SQLite cannot read whole included); never throws.
bool safe_copy(const std::filesystem::path& fname, const std::filesystem::path& dest_dir,
               const std::string& dest_name = "", std::string* why = nullptr);

}  // namespace mv
