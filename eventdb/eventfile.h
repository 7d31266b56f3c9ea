#pragma once
// The event description file ("event.yaml") and the one event map of the process: loading
// and merging files, event parameters with defaults, and the event's tournaments with their
// pairing files and passwords.
//
// The event map is an immutable snapshot replaced whole by each load: a reader always sees
// one complete event. The tournament data is computed from a snapshot on first use and kept
// beside it until the next load that starts afresh. Every accessor answers a copy, so what a
// caller holds never changes under it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/value.h"

namespace mv {

// A value that cannot be used as asked (a period that is not a whole number, a tournament
// line that cannot be read, a position outside the tournament list).
class EventError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One tournament of the event.
struct tournoi_info {
    std::string db_name;     // absolute path of the pairing file (it existed when computed)
    std::string no_homolog;  // federation homologation number, as written
    std::string flag;        // "1": shown on the federation site
    std::string trn_id;      // identifier, as written
    std::int64_t ord = 0;    // 1-based position of its line, skipped lines counted

    bool operator==(const tournoi_info&) const = default;
};

// Identifier to record, in the order in which identifiers first appear.
using tournoi_dict = std::vector<std::pair<std::string, tournoi_info>>;

// ---------------------------------------------------------------------------------------
// Event file and event map

// Loads `yfile` (relative to the working folder) and makes the result the event map:
// `init` starts from an empty map instead of the current one, `event` adds the section
// `sys` (dir, file, id_stamp), `verbose` prints the read error. A file that cannot be
// read leaves `sys.file` "<no event>"; nothing is raised for it. Answers the new map.
Value load_event_info(std::string_view yfile, bool init = false, bool event = true, bool verbose = true);

// The event map with its tournament data (eventfile.cpp).
struct EventSnapshot;

// An event file read and parsed, ready to serve but not in service.
struct EventFileRead {
    // Absolute path.
    std::string file;
    // The event folder (`sys.dir`): where its backups and publications go.
    std::string folder;
    // The event map it makes, its tournaments computed.
    std::shared_ptr<const EventSnapshot> event;
};

// Why the last load found no event in its file: the file, whether it was there to read, and
// the reader's error (what its "!!!!>>>" line says: for a YAML mistake its line and column
// first, and the line where a quote was left open when the reader stopped further on).
// Nothing after a load that read its file.
struct LoadFailure {
    std::string file;
    bool file_read = false;
    std::string reason;
};
std::optional<LoadFailure> last_load_failure();
// Where a quoted text of the file the last load read runs past the end of its line ("line
// 2, column 9"): legal YAML, but in an event file the mark of a quote left open, whose text
// then takes in the lines after it. Nothing when there is none.
std::optional<std::string> last_load_open_quote();

// A line the operator must read about the event file in service: a section or key that no
// reader reads (with the known name nearest to it), a value of the wrong form, a text read as
// Latin-1. `text` names the file and the line.
struct EventSlip {
    std::int64_t line = 0;
    std::string text;
    // A use_auth, or the section event, written so that nobody reads it: logins stay on.
    bool hides_use_auth = false;
};
// The event file's slips, in line order.
std::vector<EventSlip> get_event_slips();
// Why the event file in service hides its login switch: a use_auth or its section misspelt
// (the slip's line), or a file there that could not be read. Logins then stay on whatever
// the settings say. Nothing when the file says what it says.
std::optional<std::string> event_use_auth_hidden();
// Whether a reader may read that key: every key of the section "event" is in the table of
// the event file's keys (kKnownEventKeys, eventfile.cpp; a new key is one line there), and
// event_param throws std::logic_error for one it lacks. The other sections hold any key.
bool known_event_param(std::string_view section, std::string_view key);

// Reads and parses `yfile` (relative to the working folder) and leaves the event in service
// as it is. Throws EventError saying why when the file cannot be read, is not YAML, holds
// neither the section "event" nor "tournois", or has no tournament whose pairing file is
// there and readable (none listed, every line malformed, or every file missing); the
// "#####" console lines of its tournament list say which lines could not be used.
EventFileRead read_event_file(std::string_view yfile);

// Puts a file that read_event_file read in service, as load_event_info(file, true, true)
// does with a file it can read, with the tournament data computed by the read. Answers the
// new map.
Value serve_event_file(const EventFileRead& read);

// `dict2` merged over a copy of `dict1`: maps merge key by key at any depth, any other
// value replaces the earlier one whole.
Value recursive_merge(const Value& dict1, const Value& dict2);

// Key `param` of `section` (the whole section when `param` is absent); `defval` when the
// section or key is missing or the section is not a map. A key of the section "event" that
// the table of keys lacks is a std::logic_error (known_event_param).
Value event_param(std::string_view section, std::optional<std::string_view> param = std::nullopt,
                  const Value& defval = Value("?"));

// event_param in text form: a text unchanged, a whole number in decimal.
std::string event_param_str(std::string_view section, std::optional<std::string_view> param = std::nullopt,
                            const Value& defval = Value("?"));

// A top-level section unchanged; an empty map when missing or null.
Value event_list(std::string_view section);
// The same section as loaded, not copied: the same object until the event is loaded again.
std::shared_ptr<const Value> event_list_shared(std::string_view section);

// event_param("event", "name", "No Name").
Value event_name();

// The event key `public_read` (section `event`): whether the pages that only show the event
// answer without the login. On for 1 written as a number, as the text "1" or as true; absent,
// 0 or anything else keeps them behind the login, as a mistyped value must.
bool event_public_read();

// Period of `parm` of section `event`: 0 when absent or "0", else its whole-number value
// (blanks and a sign allowed). Throws EventError when the value is not a whole number.
std::int64_t get_event_timeout(std::string_view parm);

// The period of an event key ("auto_save", "auto_publish") as the workers read it at every
// tick: a value that cannot be used, or a negative one, counts as 0 (no timed run) and its
// console line is written once, not at every tick.
class PeriodReader {
public:
    explicit PeriodReader(std::string key) : key_(std::move(key)) {}
    long long read();

private:
    std::string key_;
    std::string last_note_;
};

// The event map.
Value get_event_info();

// Absolute path of the last loaded file; "<no event>" after a failed read, "?" before any
// load with `event`.
std::string get_loaded_event_filename();

// The event file named on the command line (first argument after the program), made
// absolute; "event.yaml" in the working folder when there is none.
std::string get_event_default_filename();
std::string get_event_default_dir();

// Arguments after the program name, as the process got them. Read from the system when
// never set.
void set_command_line(std::vector<std::string> args);

// Path of `fname` in the folder "out" of the event folder, made (with its parents) when
// missing. Throws EventError before any load and std::filesystem::filesystem_error when the
// folder cannot be made.
std::string event_outfname(std::string_view fname);

// The folder of the event's local publication: `event_local` joined with `event_id`, each
// "." of the identifier a folder level; nothing when either key is absent or empty.
std::optional<std::filesystem::path> local_publish_folder();

// The operator's line when the event's publication does not reach `served` (the document the
// phones read at /getevent): the local copy goes to another folder, or a timed publication
// makes none, or the folder that should hold the copy's folder is missing. It says where the
// publication writes, where /getevent reads, that the phones will not see the tie-breaks,
// and the two keys that would lead there. Nothing when the phones read what it writes.
std::optional<std::string> publication_target_mistake(const std::filesystem::path& served);
// Writes that line as an alert (console and terminal) unless it is the one told last.
void tell_publication_target(const std::filesystem::path& served);

// ---------------------------------------------------------------------------------------
// Tournaments of the event (section "tournois")

// Computes the tournament data of the current event map again, replacing what it had.
// Bad lines are skipped with a "#####" console line; an unreadable list throws EventError.
void calc_event_tournoi_infos();

// A line of the tournament list that gives no tournament, and why.
struct TournoiLineProblem {
    enum class Kind {
        not_text,
        no_separator,
        too_few_fields,
        no_pairing_file,
        missing_file,
        // A line that repeats an earlier one (`earlier`, which serves): the same line, the
        // same identifier, or the same pairing file under another identifier.
        same_line,
        same_identifier,
        same_file,
    };
    Kind kind = Kind::not_text;
    std::int64_t pos = 0;    // its position in the list
    std::string shown;       // the line as its console line shows it (password fields empty)
    std::size_t fields = 0;  // the fields it was cut into
    std::string trn_id;      // missing_file and the repeats: the tournament
    std::string path;        // missing_file and the repeats: the pairing file
    std::optional<tournoi_info> earlier;  // the repeats: the tournament of the earlier line
};
// The lines of the current event's list that give no tournament, in order (computed with
// the tournament data, whose "#####" console lines they stand for).
std::vector<TournoiLineProblem> get_event_tournoi_problems();

// The tournament data, computed on first use.
tournoi_dict get_event_dict_tournoi();
std::vector<tournoi_info> get_event_list_tournoi();
// One {"Title": identifier, "Ord": position} per record of get_event_list_tournoi().
Value get_event_list_extra();
// The same list as loaded, not copied: the same object until the tournament data changes.
std::shared_ptr<const Value> event_list_extra_shared();

// The record of `trn_id`; the first identifier's when `trn_id` is absent; nothing when the
// identifier is unknown.
std::optional<tournoi_info> info_tournoi_byid(std::optional<std::string_view> trn_id);

// The password of `trn_id` from data already computed; "?" with the console line
// "error get pass for <id>" when there is none. Never computes.
std::string get_tournoi_password(std::string_view trn_id);

// The record at a 0-based position (negative counts from the end). Throws EventError
// outside the list.
tournoi_info info_tournoi_bynum(std::int64_t indice);

}  // namespace mv
