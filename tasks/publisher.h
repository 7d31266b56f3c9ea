#pragma once
// The publishing worker: on the period `auto_publish` of the event (in one-second ticks), or
// at once when the control window asks for it through my_threads().force_pusblish, it
// regenerates the event export, sends it to the maker's service (and to the event's local
// folder), then uploads to the federation site each pairing file changed since the last
// publication (every one when forced). The marker file "auto_save/publish.txt" of the event
// folder records, by its modification time, where the federation part of the last
// publication that ended began: it is written once the uploads are over, so a publication
// cut by a stop or a crash changes nothing there.
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/threadkit.h"

namespace mv {

// Waits one tick on the worker's stop event; answers true when the event is set.
using PublishTickWait = std::function<bool(Event& stop)>;
// One publication: the stop event and whether it was forced.
using PublishAction = std::function<void(Event& stop, bool flag_force)>;

// Held for a whole publication.
std::mutex& publish_lock();

// The worker function of the thread "publish": waits at most 30 seconds for gui_ready,
// then runs publish_loop with one-second ticks and publish_tournoi.
void publish_worker(InfoThread& info_thread, const NamedArgs& args);

// The tick loop. Each tick: the period is read again (a negative or unreadable value counts
// as 0, with one console line until it changes); when it has ended and the pause is off, or
// when force_pusblish is set, `publish` runs with the force flag's value, which is cleared
// afterwards. An error of a publication is written as a console line and the loop goes on.
// Writes "-------- end publish task" and returns when `wait` answers true.
void publish_loop(Event& stop, const PublishTickWait& wait, const PublishAction& publish);

// One publication under publish_lock: the maker's part, then the federation part. An error
// of the maker's part is written as the console line "erreur publish orvanta: <error>" and
// the federation part runs all the same; errors of the federation part's set-up reach the
// caller.
void publish_tournoi(Event& event, bool flag_force);

// Regenerates "i_event.json", copies it to "1event.json", uploads that file to the maker's
// service when the event gives event_id and event_pass, and copies it to
// <event_local>/<event_id with "." as "/"> when event_local is set. An export that holds none
// of the tournaments the event lists (no file of theirs could be read) goes no further than
// "i_event.json": "1event.json", its local copy and the maker's copy stay as they were, and
// the console says so. Errors reach the caller.
void publish_orvanta_protected(Event& event);

// Uploads the changed (or, forced, every) pairing file whose tournament has a usable
// password; a file changed when it or its write-ahead log was modified at or after the
// marker's time. Each file is copied through SQLite (pairingfile::copy, holding the file's
// glock) to a temporary folder and uploaded from there without it. A failed upload gives
// "erreur pendant <step> <error>". When every tournament has been looked at, the marker gets
// this publication's entry, dated when it began, or at the oldest modification time of the
// failed files when that is earlier, so that the next timed publication sends them again; a
// stop that ends it sooner leaves the marker as it was. A marker that cannot be written gives
// "erreur publish: <error>", and the next publication sends the files changed since its last
// entry.
void publish_tournoi_protected(Event& event, bool flag_force);

// Records in the marker file a publication whose federation part began at `began`: its entry
// "\nPublish : <began as %d-%m-%yT%H-%M-%S>" appended (the file holds it alone when its last
// change is more than ten hours old, it cannot be read or it holds more than 4 MiB), the file
// dated `dated`, in one step that a cut leaves undone (a new file synced and renamed over the
// old one, see ReplacingFile). Answers its modification time from before, in seconds since
// the epoch, 0 when it could not be read. An empty path means publish.txt of the event's
// "auto_save" folder. Throws when the file cannot be written.
double flag_time_file(const std::string& file_publish, const struct timespec& began, const struct timespec& dated);
// The same for a publication beginning now.
double flag_time_file(const std::string& file_publish = "");

// The marker file of the loaded event: <event folder>/auto_save/publish.txt. Throws when no
// event is loaded.
std::filesystem::path publish_marker_path();

// Modification time of a file in seconds since the epoch; 0 when it cannot be read.
double file_mtime(const std::filesystem::path& file);

}  // namespace mv
