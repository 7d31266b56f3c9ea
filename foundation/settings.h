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

// The settings object. Sections keep their first-seen order and are case-sensitive;
// keys are lower-cased. All members are safe to call from several threads.
class Settings {
public:
    Settings();
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // Merges one file. Answers false, changing nothing, when the file is missing or cannot
    // be opened; throws SettingsError on a format error or bytes that are not UTF-8
    // (the lines merged before the faulty one stay).
    bool read_file(const std::filesystem::path& file);
    // Merges INI text; `source` names it in error messages.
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

    // The file (as named to read_file) whose line gave the value find_climbing answers;
    // nothing when the key is found nowhere or its value was set in memory.
    std::optional<std::string> source_of(std::string_view section, std::string_view key) const;

    // A copy of one section: own keys first, then the DEFAULT keys it lacks, all expanded.
    // Throws SettingsError when the section is missing or a value is unreadable.
    Value section_map(std::string_view section) const;
    // Every section (DEFAULT not among them) mapped to its section_map.
    Value all_sections_map() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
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
    } catch (const std::exception&) {
        return std::nullopt;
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
