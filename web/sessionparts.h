#pragma once
// The parts of the browser sessions, a file each, and what each offers the others: the
// records in memory with the request steps (sessions.cpp), the browser identifier
// (sessionid.cpp), the sessions folder with its listing and tidying (sessionfolder.cpp) and
// the session files' writer (sessionwriter.cpp). Callers outside the sessions use
// web/sessions.h.
#include <cstdint>
#include <string>
#include <string_view>

namespace mv::sessionparts {

// ---- the records (sessions.cpp) ----

// Keys the server sets by itself: a record that holds nothing else is worth no file.
bool is_server_key(std::string_view key);
// The writer's outcomes: the write `asked` of a browser's file done, not done; its file gone.
void file_written(const std::string& zuuid, std::uint64_t asked);
void file_unwritten(const std::string& zuuid, std::uint64_t asked);
void file_removed(const std::string& zuuid);
// Makes the record book now: a part made after it (the writer) goes before it at exit.
void hold_record_book();

// ---- the folder (sessionfolder.cpp) ----

// The sessions folder setting when the folder may be used, else empty. A setting not seen
// before, or a tidying due, is handed to the writer: the caller never lists the folder.
std::string sessions_dir();
std::string session_file_path(const std::string& dir, const std::string& zuuid);
// Whether the sessions folder may hold a file of `zuuid`: known from the folder's listing,
// looked for on disk only while the folder is not listed.
bool may_have_file(const std::string& zuuid);
// On the writer's thread: checks the folder (owner-only, else refused) and lists it,
// removing old and surplus session files, without holding the folder's lock meanwhile.
void tidy_folder();
// On the writer's thread: a file it wrote is in the listing (trimmed past the cap).
void note_new_session_file(const std::string& zuuid);
// Whether the folder still takes files (it was not refused since the write was asked).
bool folder_takes_files();
// The folder is listed again at its next use, its setting read again (as after a restart).
void forget_listing();
// Session files counted in the folder's last listing.
std::size_t listed_files();
// Makes the folder's state now: a part made after it goes before it at exit.
void hold_session_folder();

// ---- the writer (sessionwriter.cpp) ----

// False when the queue is full or no thread can be started for it.
bool write_file(const std::string& zuuid, std::uint64_t asked, std::string path, std::string text);
void touch_file(const std::string& zuuid, std::string path);
void ask_tidy();
// Waits until the jobs asked before (tidying included) are done.
void flush_writer();

}  // namespace mv::sessionparts
