#pragma once
// Browser sessions: the cookie "zuuid" naming a server-side record per browser, kept in
// memory and in the session files of general/sessions_dir.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/value.h"
#include "web/httpcore.h"

namespace mv {

// The server-side record of one browser: an insertion-ordered map ("sid", "!modified",
// then the stored keys). The same object is handed to every caller.
using SessionRecord = Value;

// A failure of a session operation (request without browser identifier).
class SessionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "vrq-" followed by a canonical lower-case version-4 UUID.
bool is_zuuid(std::string_view text);
// A new browser identifier of that form, of 16 random bytes (random_bytes).
std::string new_zuuid();
// The identifier of 16 random bytes (their version and variant bits set here).
std::string zuuid_from_bytes(std::array<unsigned char, 16> bytes);

// Gives the request's context its browser identifier (from a well-formed "zuuid" cookie,
// else a new one, noted as made); makes the context when the request has none. A cookie
// naming no record in memory and no session file is served like a made identifier: it
// keeps its value, but nothing is looked up on disk or kept for it until a handler uses
// the session. The record of an identifier made for the request is dropped when the
// request ends without a reply that carries the cookie (a failed handler): no browser
// could use it.
void start_zsession(Request& owner);
// Sets the "zuuid" cookie (SameSite=Lax) on the reply and has the session file of a record
// marked "!modified" hold the record as it is, when the setting general/sessions_dir is not
// empty: a record equal to what its file holds (or will hold once the writes asked are done)
// costs nothing, a changed one (a login, a logout, any value stored or removed) is handed to
// the session files' writer, which writes it off the web loop (the last state of a browser
// wins over one still waiting). The file's time is set again, off the loop too, at most once
// an hour while its browser is answered: its age is the time since the browser last came.
// A record holding only what the server sets itself ("sid", "!modified", "count", defaults
// stored by zsession_get) is not written: a browser that never logged in leaves no file. A
// browser whose identifier was made for this request gets a record only when the handler
// used its session.
void propage_zsession(Request& request, Reply& response);
// Only the cookie of propage_zsession (what a static file's reply carries); false, with the
// console line of a request without identifier, when there is none.
bool propage_zsession_cookie(const Request& request, Reply& response);
// The browser's record, read from its session file the first time (a corrupt or unreadable
// file gives a fresh record and a console line).
std::shared_ptr<SessionRecord> get_zsession_cache(const std::string& zuuid);

// The value under `sess_var`; a missing or false value is first replaced by `defval`
// (without marking the record). Throws SessionError for a request without identifier.
Value zsession_get(const Request& owner, const std::string& sess_var, const Value& defval = Value("?"));
// Stores the value and marks the record "!modified".
void zsession_set(const Request& owner, const std::string& sess_var, Value new_val);
// Removes the key; any failure is ignored.
void zsession_del(const Request& owner, const std::string& sess_var);
inline Value get_sess(const Request& owner, const std::string& sess_var, const Value& defval = Value("?")) {
    return zsession_get(owner, sess_var, defval);
}
inline void set_sess(const Request& owner, const std::string& sess_var, Value new_val) {
    zsession_set(owner, sess_var, std::move(new_val));
}
inline void del_sess(const Request& owner, const std::string& sess_var) { zsession_del(owner, sess_var); }
// The user name for audit lines: "username" of the record, else the last 12 characters
// of the browser identifier; "uid" (after a console line "?uid") when neither can be read.
std::string get_id_username(const Request& owner);
// A copy of the request's session record; null when the request has no identifier.
Value get_session_dict(const Request& owner);

// An application that keeps its request steps in two lists.
struct SessionStepLists {
    std::vector<std::function<void(Request&)>> request_middleware;
    std::vector<std::function<void(Request&, Reply&)>> response_middleware;
};
// Puts start_zsession first in request_middleware and propage_zsession last in
// response_middleware.
void start_app_session(SessionStepLists& owner);

// Records kept in memory: beyond the limit the least recently used records whose content
// is also in their session file (or was never changed) are dropped, to be read again.
void set_session_record_limit(std::size_t limit);
std::size_t session_record_limit();
// The records currently in memory.
std::size_t session_record_count();
// Waits for the writes asked so far, then drops every record from memory, unsaved changes
// included (saved records are read again from their files at their next use), and lists the
// sessions folder again at its next use: as after a restart.
void drop_session_records();

// The session files' writer: its thread starts with the first file to write and ends with
// stop_session_writer, which writes what waits first (the server calls it once its web
// thread has ended). At most 1 024 browsers wait for their file; beyond, a changed record
// stays pinned in memory and is handed over again at its browser's next reply, with a
// console line ("session non écrite") once a minute. A file that cannot be written is said
// on the console the same way as before, and its record stays pinned.
// Waits until the writes (and the folder's tidying) asked so far are done.
void flush_session_files();
void stop_session_writer();

// The sessions folder (setting general/sessions_dir, backslashes as separators, read again
// when the settings change) is kept owner-only (0700) whenever a new setting is first used;
// a folder that is missing or cannot be made so is refused with a console line, and
// sessions then live in memory only. Session files unused for longer than
// general/sessions_keep_days (default 6, the cookie's life) are removed when the folder is
// first used and then at most once an hour; beyond general/sessions_max_files (default 2000)
// the least recently used ones are removed. The folder's listing, kept up to date by the
// server's own writes and removals, tells which browsers have a file: nothing else is looked
// up on disk (until the folder is listed, a browser's file is looked for). The check, the
// listing and the tidying run on the writer, the folder's lock held only to take in their
// outcome: a request never waits for them, a first use included.
// Answers the folder in use, once the writer has checked and listed a new setting (the
// start-up waits for it); empty when sessions live in memory only.
std::string open_sessions_dir();
// Has the writer remove old and surplus session files now; answers the files left.
std::size_t tidy_session_files();
// Session files counted in the folder in use, once the writes asked are done.
std::size_t session_file_count();
// Called on the writer's thread each time a tidying has listed the folder, before the
// listing is taken in (tests hold a tidying there); empty: nothing is called.
void on_session_tidy(std::function<void()> hook);

}  // namespace mv
