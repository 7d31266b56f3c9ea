#pragma once
// The installation's settings: one process-wide object filled from INI files, plus the
// in-memory section "!system" that records where the system settings file lies.
//
// INI files: UTF-8 (optional byte-order mark), "#"/";" comment lines, [section] headers,
// "key = value" or "key: value" lines, indented continuation lines, keys lower-cased,
// a shared DEFAULT section seen by every section, "%(key)s" references expanded on read,
// "%%" for one percent sign, and a duplicate header or key within one file is an error.
//
// Lookups climb parent sections named by the key "..": a section already on the chain ends
// the climb, so a cycle (or a ".." in DEFAULT) answers the default instead of looping.
//
// Thread safety: the settings object guards itself with a reader/writer lock; loads and
// in-memory changes may overlap reads from other threads.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/console.h"
#include "foundation/singletons.h"
#include "foundation/textkit.h"
#include "foundation/value.h"

namespace mv {

inline constexpr std::string_view SYS_SECTION = "!system";

// A settings file that cannot be parsed, a value that cannot be stored or read, a load
// that has nothing to describe.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One line of a settings file as read: a section header (no key) or a key with its value.
struct SettingsFileLine {
    std::string section;
    std::optional<std::string> key;  // lower case
    std::string value;
    std::size_t line = 0;  // from 1
};
// A settings file as read_file read it (the last read of each file).
struct SettingsFileRead {
    std::string file;  // as named to read_file
    std::vector<SettingsFileLine> lines;
    // Not UTF-8: read as Windows-1252 (Latin-1); line and column of its first such byte.
    std::optional<std::pair<std::size_t, std::size_t>> latin1;
};

// The settings object. Sections keep their first-seen order and are case-sensitive;
// keys are lower-cased. All members are safe to call from several threads.
class Settings {
public:
    Settings();
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // Merges one file. Answers false, changing nothing, when the file is missing or cannot
    // be opened; throws SettingsError on a format error (the lines merged before the faulty
    // one stay). A file that is not UTF-8 is read as Windows-1252, as a Windows editor
    // writes it, and files_read says so.
    bool read_file(const std::filesystem::path& file);
    // Merges INI text; `source` names it in error messages. Throws SettingsError on a format
    // error or bytes that are not UTF-8.
    void read_text(std::string_view text, std::string_view source = "<text>");

    // A number that every change (a file or text read, a value set, a section added) makes
    // larger: what was worked out of the settings at one version still holds at the same one.
    std::uint64_t version() const;

    bool has_section(std::string_view section) const;
    // Whether the section exists and holds the key, itself or through DEFAULT (unexpanded).
    bool has_key(std::string_view section, std::string_view key) const;
    // Section names in order, without DEFAULT.
    std::vector<std::string> section_names() const;
    // Adds an empty section when missing; throws SettingsError for "DEFAULT".
    void add_section(std::string_view section);
    // Stores a value in memory, adding the section when missing (never DEFAULT).
    // A percent sign that is neither doubled nor part of a "%(key)s" reference is refused
    // with SettingsError and nothing is stored.
    void set(std::string_view section, std::string_view key, std::string_view value);

    // The expanded value of `key` in that one section (DEFAULT included); throws
    // SettingsError when the section or key is missing or the value is unreadable.
    std::string get(std::string_view section, std::string_view key) const;
    // Same, answering nullopt on any failure.
    std::optional<std::string> find(std::string_view section, std::string_view key) const;
    // Same, climbing the parents named by "..".
    std::optional<std::string> find_climbing(std::string_view section, std::string_view key) const;

    // The files read_file read, each with its lines (its last read), in the order first read.
    std::vector<SettingsFileRead> files_read() const;

    // The file (as named to read_file) whose line gave the value find_climbing answers;
    // nothing when the key is found nowhere or its value was set in memory.
    std::optional<std::string> source_of(std::string_view section, std::string_view key) const;

    // A copy of one section: own keys first, then the DEFAULT keys it lacks, all expanded.
    // Throws SettingsError when the section is missing or a value is unreadable.
    Value section_map(std::string_view section) const;
    // Every section (DEFAULT not among them) mapped to its section_map.
    Value all_sections_map() const;

private:
    // read_text's merge; `read`, when given, takes the lines and is kept as the file's read.
    void merge_text(std::string_view text, std::string_view source, SettingsFileRead* read);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- the settings the system reads ----

// What a setting's value must look like (an empty value always counts as not set).
enum class SettingForm {
    text,     // anything
    whole,    // a whole number of at least `min`
    decimal,  // a number ("0.5") of at least `min`
    switch01, // 0 or 1
    choice,   // one of `choices`
};

// One setting some reader of the system reads.
struct KnownSetting {
    std::string_view section;  // "Tournoi-#": every section "Tournoi-" followed by digits
    std::string_view key;      // lower case; "*": any key (the users' names)
    SettingForm form = SettingForm::text;
    double min = 0;
    std::string_view choices = {};  // choice: the values, "|" between them
    bool app_ini_only = false;      // read before config.ini, from app.ini (and its inherit) alone
};

// The one table of the settings files' keys: every key a reader reads, and nothing else. The
// lookups below (getcfg and the others) refuse, with std::logic_error, a key of one of its
// sections that it lacks; the start names every key of the files that it lacks. A new
// setting is one line of this table (foundation/settings.cpp, kKnownSettings).
const std::vector<KnownSetting>& known_settings();
// The line of the table for that key (a section's parent key ".." has none); nullptr when none.
const KnownSetting* known_setting(std::string_view section, std::string_view key);
// Whether the table has a line for that section.
bool known_section(std::string_view section);

// A line the operator must read about a settings file: `text` names the file and its line.
struct SettingSlip {
    std::string file;
    std::size_t line = 0;
    std::string text;
    // A use_auth key or its section written so that nobody reads it: logins must stay on.
    bool hides_use_auth = false;
};

// ---- loading and the system section ----

// The settings object, or nullptr before the first load. Once made it lives until the
// process ends and is never replaced.
Settings* get_config();

// Reads `file_name`, then the file named by `file` of section "inherit" (one level; a
// relative name is taken from the working folder). Missing files are passed over.
// Fills "!system" from the inherited file (else file_name) when that section is missing.
Settings& load_config(const std::filesystem::path& file_name, std::string_view logfile = "");

// Records the location of `config_ini` (not read) in "!system": cwd_dir (first call only),
// ini_file, ini_dir, and log_file when `logfile` is not empty.
void set_config_sys_section(const std::filesystem::path& config_ini, std::string_view logfile = "");

// Reads the files in order (no inherited file); fills "!system" from the first one when
// missing. An empty list with no system section yet is a SettingsError.
void load_config_list(const std::vector<std::filesystem::path>& list_ini);

// Reads app.ini, <name>.ini and cfg/<name>.ini beside the program file and records
// module_file and module_name in "!system".
void init_settings(const std::filesystem::path& module_file);

// A property file ("key = value" lines, "#" starts a comment anywhere) as a record with
// one field, `config` = {"": {key: value, ...}}. Throws SettingsError when the file cannot
// be opened or is not UTF-8.
SObject load_props(const std::filesystem::path& fname);

// Each key and section of the settings files read that the table lacks (named with the
// nearest known name), each value of the wrong form, each key written where it is not read
// (`config_ini` holds no key read from app.ini alone); in file and line order.
std::vector<SettingSlip> settings_slips(const Settings& settings, const std::filesystem::path& config_ini);

// The first slip of the settings files that hides a use_auth (settings_slips, its
// hides_use_auth), as its text without its last sentence; nothing when none does. Worked out
// once per version of the settings.
std::optional<std::string> settings_use_auth_hidden();

// ---- lookups ----

// The version of the settings object (Settings::version); 0 before the first load.
inline std::uint64_t settings_version() {
    const Settings* cfg = get_config();
    return cfg ? cfg->version() + 1 : 0;
}

// The value along the parent chain, else `def_val`. Never throws.
std::string getcfg(std::string_view ini_section, std::string_view ini_key, std::string_view def_val = "");
// A whole-number default, answered in decimal when the key is found nowhere.
std::string getcfg(std::string_view ini_section, std::string_view ini_key, long long def_val);

// That one section of `ocfg` (may be null), no parent chain. Never throws.
std::string getcfg_safe(const Settings* ocfg, std::string_view ini_section, std::string_view ini_key,
                        std::string_view def_val = "");
std::string getcfg_safe(const Settings* ocfg, std::string_view ini_section, std::string_view ini_key,
                        long long def_val);
std::string getcfg_basic(std::string_view ini_section, std::string_view ini_key, std::string_view def_val = "");
std::string getcfg_basic(std::string_view ini_section, std::string_view ini_key, long long def_val);

// Stores a value in memory only. Throws SettingsError before any load, for DEFAULT, and
// for a value with a stray percent sign.
void setcfg(std::string_view ini_section, std::string_view ini_key, std::string_view new_val);

// The value as an absolute, normalised path: a value beginning with "/" unchanged, else
// read by the path layer (backslashes are separators, a drive or "\\" path is not joined)
// against `base_location` (default: ini_dir of "!system").
std::string get_location(std::string_view ini_section, std::string_view ini_key, std::string_view base_location = "");

// The value split at ",", parts trimmed (empty parts kept); `def_list` when absent or empty.
std::vector<std::string> getcfg_list(std::string_view ini_section, std::string_view ini_key,
                                     const std::vector<std::string>& def_list = {});

// section "": every section as a map (throws SettingsError without a settings object or on
// an unreadable value); otherwise that one section, or an empty map on any failure.
Value getdict(std::string_view section = "");

namespace settings_detail {
// The setting's text without blanks around it; nothing when it is absent or empty, or when
// the settings cannot be read.
inline std::optional<std::string> number_text(std::string_view section, std::string_view key) {
    std::string text;
    try {
        text = getcfg(section, key, "");
    } catch (const std::runtime_error&) {
        return std::nullopt;  // a key the table lacks (std::logic_error) is the code's fault: it goes on
    }
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

template <class Number>
Number refused(std::string_view section, std::string_view key, const std::string& text, std::string_view kind,
               Number min, Number def_val) {
    const auto number = [](Number n) {  // shortest form: 5, 0.5
        char buffer[64];
        return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, n).ptr);
    };
    console_line("setting " + std::string(section) + "/" + std::string(key) + " = '" + text + "' is not " +
                 std::string(kind) + " from " + number(min) + ", " + number(def_val) + " used");
    return def_val;
}
}  // namespace settings_detail

// A whole-number setting of at least `min`: `def_val` when the key is absent or empty, and
// also (after a console line) when its text is not such a number. Header-only.
inline long long getcfg_whole(std::string_view ini_section, std::string_view ini_key, long long def_val,
                              long long min = 0) {
    const auto text = settings_detail::number_text(ini_section, ini_key);
    if (!text) return def_val;
    long long value = 0;
    auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || ptr != text->data() + text->size() || value < min)
        return settings_detail::refused(ini_section, ini_key, *text, "a whole number", min, def_val);
    return value;
}

// A decimal setting ("0.5") of at least `min`, a larger value than `max` giving `max`:
// `def_val` when the key is absent or empty, and also (after a console line) when its text
// is not such a number. Header-only.
inline double getcfg_number(std::string_view ini_section, std::string_view ini_key, double def_val, double min,
                            double max) {
    const auto text = settings_detail::number_text(ini_section, ini_key);
    if (!text) return def_val;
    double value = 0;
    auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || ptr != text->data() + text->size() || !(value >= min))
        return settings_detail::refused(ini_section, ini_key, *text, "a number", min, def_val);
    return std::min(value, max);
}

namespace settings {
// Appends "\n<dd/mm/YYYY, HH:MM:SS>, <message>" to log_file of "!system"; nothing when that
// key is empty. Throws std::runtime_error when the file cannot be written.
void trace_log(std::string_view message);
}  // namespace settings

}  // namespace mv
