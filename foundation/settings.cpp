/*
 * Reads INI text into sections of lowered keys, answers lookups with their "%(key)s" references
 * expanded, and compares what the files say with a table of the settings that are read. parse_ini
 * turns a text into ordered steps, and merge_text replays them over what earlier files left, so a
 * later file wins. Values are kept as written and expanded at lookup; a key the section lacks is
 * taken from DEFAULT and, in the climbing lookups, from the section that ".." names. Lookups share
 * one lock, while a change takes it alone, raises the version and drops the remembered refusals.
 * The process-wide object is made by the first load: until then the getcfg functions give their
 * defaults and setcfg throws.
 */
#include "foundation/settings.h"

#include "foundation/utf8.h"

#include <unistd.h>

#include <locale.h>
#include <algorithm>
#include <charconv>
#include <atomic>
#include <ctime>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/console.h"
#include "foundation/filekit.h"
#include "foundation/nearname.h"
#include "foundation/pathlayer.h"
#include "foundation/textkit.h"

namespace mv {

namespace {

// Matched exactly, upper case included. Its keys are seen from each existing section that has no
// such key of its own.
constexpr std::string_view kDefaultSection = "DEFAULT";
// The looked-up value is level 1, so level 11 is refused. This is also what ends a cycle such as
// "a = %(a)s".
constexpr int kMaxExpansionDepth = 10;
// References may fan out at every level: a few hundred bytes of settings could otherwise
// expand to gigabytes, or to an empty text after billions of steps.
constexpr std::size_t kMaxExpandedSize = 1024 * 1024;       // bytes references may add
constexpr std::size_t kMaxExpansionWork = 4 * 1024 * 1024;  // bytes of referred values scanned

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

// Keys are compared in lower case, accented letters included (user names are keys).
std::string lower_key(std::string_view key) { return utf8_lower(key); }

// Gives nullopt for a folder or a file that cannot be opened or read; an empty file gives an empty
// text, which is a success.
std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
    // The overload with an error code does not throw: a missing file is simply no folder here, and
    // the open below then fails.
    std::error_code ec;
    // On POSIX a folder may open for reading like a file and fail only at the first read, so it is
    // turned away before.
    if (std::filesystem::is_directory(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

// ---- POSIX path text rules (no file system access) ----

std::string path_join(std::string_view a, std::string_view b) {
    // An absolute second part replaces the first: "/a" and "/b" give "/b", while "/a" and "b" give
    // "/a/b".
    if (!b.empty() && b.front() == '/') return std::string(b);
    if (a.empty() || a.back() == '/') return std::string(a) + std::string(b);
    return std::string(a) + "/" + std::string(b);
}

// Works on the text alone, so a symbolic link before ".." is not followed. "/a/./b/../c" gives
// "/a/c", "a/../.." gives ".." and "/.." gives "/".
std::string normpath(std::string_view path) {
    if (path.empty()) return ".";
    std::size_t initial = 0;
    // Exactly two leading slashes stay two, as POSIX lets them have a meaning of their own; three
    // or more become one.
    if (path.front() == '/') initial = (path.substr(0, 2) == "//" && path.substr(0, 3) != "///") ? 2 : 1;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // After the last component start is size + 1, which ends the loop. A path that ends in a slash
    // gives one last empty component, skipped below.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view comp = path.substr(start, end - start);
        start = end + 1;
        if (comp.empty() || comp == ".") continue;
        // A ".." is kept only where nothing can be taken back: at the start of a relative path or
        // after another kept "..". At the root it is dropped, as both branches then fail.
        if (comp != ".." || (initial == 0 && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
            parts.push_back(comp);
        } else if (!parts.empty()) {
            parts.pop_back();
        }
    }
    std::string out(initial, '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    // A relative path that cancels itself out, such as "a/..", is the current folder.
    return out.empty() ? "." : out;
}

// An empty path gives the working folder itself: the join adds a slash at its end and normpath
// takes it off.
std::string abspath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return normpath(path);
    return normpath(path_join(std::filesystem::current_path().string(), path));
}

// "/a/b" gives "/a", "/b" gives "/", and a name without a slash gives the empty text.
std::string dirname(std::string_view path) {
    const std::size_t cut = path.rfind('/');
    std::string head(path.substr(0, cut == std::string_view::npos ? 0 : cut + 1));
    // A head of slashes alone is the root and stays whole. The test also ensures that the loop
    // below meets another character before the text runs out.
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
        while (head.back() == '/') head.pop_back();
    }
    return head;
}

// ---- parsing ----

// One step of a parsed file, replayed into the settings object in order.
struct ParsedItem {
    // Header name as written between the brackets, case and inner blanks kept.
    std::string section;
    std::optional<std::string> key;  // none: the section header itself
    std::string value;
    // Counted from 1. For a value of several lines it is the line of the key.
    std::size_t line = 0;
};

// Both may be filled: on an error, items still holds each step before the faulty line, and
// merge_text applies them before it throws.
struct ParseResult {
    std::vector<ParsedItem> items;
    std::optional<std::string> error;
};

// Reads line by line: a key's value stays open until a line that is not part of it, and
// finish_value then adds it to the items. Stops at the first faulty line.
ParseResult parse_ini(std::string_view text, std::string_view source) {
    ParseResult result;
    std::optional<std::string> section;
    // Duplicates are refused within one text only; another file may name the same section and lay
    // its keys over it.
    std::set<std::string> seen_sections;
    // Kept as pairs, so the same key may stand in several sections.
    std::set<std::pair<std::string, std::string>> seen_keys;

    // The key line being read, with the lines of its value so far.
    bool pending = false;
    // Indentation of the open key's line; a line must be indented deeper than this to continue its
    // value.
    std::size_t key_indent = 0;
    std::size_t key_line = 0;
    std::string pending_key;
    std::vector<std::string> value_lines;

    // Adds the open key to the items, or does nothing when none is open. Empty lines at the end of
    // the value are dropped but those inside it stay: "k = a", an empty line, "  b" and an empty
    // line give "a\n\nb". The first line is never dropped, so "k =" gives an empty value.
    auto finish_value = [&] {
        if (!pending) return;
        while (value_lines.size() > 1 && value_lines.back().empty()) value_lines.pop_back();
        std::string value;
        for (std::size_t i = 0; i < value_lines.size(); ++i) {
            if (i) value += '\n';
            value += value_lines[i];
        }
        // A section is present here: a key is opened only after the check for a header. A new
        // header must replace it only after this call, or the last key of a section would land in
        // the next one.
        result.items.push_back({*section, pending_key, std::move(value), key_line});
        pending = false;
        value_lines.clear();
    };
    // Closes the open key first, so that the key before the faulty line is not lost from the
    // items.
    auto fail = [&](std::size_t lineno, std::string what, std::string_view line) {
        finish_value();
        result.error = std::string(source) + ", line " + std::to_string(lineno) + ": " + what + ": " + in_quotes(line);
        return result;
    };

    const auto lines = split_lines(text);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string_view line = lines[n];
        const std::size_t lineno = n + 1;
        const std::string_view stripped = trim(line);
        // Only a whole line is a comment: "k = a ; b" keeps "a ; b". A comment between the lines
        // of a value is left out without ending that value.
        if (!stripped.empty() && (stripped.front() == '#' || stripped.front() == ';')) continue;
        if (stripped.empty()) {
            // Kept for now as an empty line of the value; finish_value takes it off again if no
            // further line of the value follows.
            if (pending) value_lines.emplace_back();
            continue;
        }
        std::size_t indent = 0;
        while (indent < line.size() && is_blank(line[indent])) ++indent;
        // Tested before headers and keys: while a key is open, a deeper "[x]" or "a = b" is text
        // of its value. A line with the key's own indentation starts something new.
        if (pending && indent > key_indent) {
            value_lines.emplace_back(stripped);
            continue;
        }
        finish_value();

        if (stripped.front() == '[') {
            // The last bracket closes the name, so "[a]b]" is the section "a]b", and what follows
            // that bracket is ignored. "[]" and a line without a closing bracket fall through to
            // the key rules.
            const std::size_t close = stripped.rfind(']');
            if (close != std::string_view::npos && close >= 2) {
                std::string name(stripped.substr(1, close - 1));
                // The insertion is the duplicate test itself, and it comes before the current
                // section changes.
                if (!seen_sections.insert(name).second)
                    return fail(lineno, "duplicate section " + in_quotes(name), line);
                section = name;
                result.items.push_back({std::move(name), std::nullopt, {}, lineno});
                continue;
            }
        }
        if (!section) return fail(lineno, "key line before any section header", line);
        const std::size_t sign = stripped.find_first_of("=:");
        if (sign == std::string_view::npos) return fail(lineno, "not a section header nor a key line", line);
        const std::string_view raw_key = trim(stripped.substr(0, sign));
        if (raw_key.empty()) return fail(lineno, "empty key", line);
        // Lowered before the duplicate test, so that "Port" and "port" in one section count as the
        // same key, as they do at lookup.
        std::string key = lower_key(raw_key);
        if (!seen_keys.emplace(*section, key).second) {
            return fail(lineno, "duplicate key " + in_quotes(key) + " in section " + in_quotes(*section), line);
        }
        // From here the key is only open: it reaches the items through finish_value, at the next
        // line that does not belong to it, at a fault or at the end.
        pending = true;
        key_indent = indent;
        key_line = lineno;
        pending_key = std::move(key);
        value_lines.emplace_back(trim(stripped.substr(sign + 1)));
    }
    // The last key has no following line to close it.
    finish_value();
    return result;
}

// A value may be stored when every percent sign is doubled or opens a "%(key)s" reference.
void check_storable(std::string_view value) {
    // The value without its doubled signs, taken in pairs from the left, and then without its
    // references. Any percent sign left makes the value refused: "100%%" leaves "100" and
    // "%(dir)s/x" leaves "/x", both accepted, while "50%" and "%%%" are refused.
    std::string rest;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
            ++i;
            continue;
        }
        rest += value[i];
    }
    for (std::size_t p = rest.find("%("); p != std::string::npos; p = rest.find("%(", p)) {
        const std::size_t close = rest.find(')', p + 2);
        if (close != std::string::npos && close > p + 2 && close + 1 < rest.size() && rest[close + 1] == 's') {
            // p stays where it is, as the text behind the reference has moved up to that place.
            rest.erase(p, close + 2 - p);
        } else {
            // Not a reference, for instance "%()s" with its empty name: the sign stays in rest for
            // the last test to find.
            ++p;
        }
    }
    if (const std::size_t p = rest.find('%'); p != std::string::npos) {
        throw SettingsError("invalid percent sign in value " + in_quotes(value) + " at position " + std::to_string(p));
    }
}

// A value refused for its size is reported once per section and key, not at every read:
// some values are read at every request.
void report_refused(const std::string& what) {
    // Empty means that the lookup met no refusal for size.
    if (what.empty()) return;
    static std::mutex lock;
    static std::unordered_set<std::string> reported;
    {
        std::lock_guard guard(lock);
        // Past 1000 different texts nothing more is told, which bounds both the set and the
        // console.
        if (reported.size() >= 1000 || !reported.insert(what).second) return;
    }
    // Written after the lock is released, so that a slow console does not hold up the other
    // threads that have a refusal to report.
    console_line("!!!!ERROR settings: " + what + "; value ignored");
}

// Insertion-ordered map from key to text.
class OrderedSection {
public:
    // The pointer leads into items_ and holds only until the section changes, so it is used under
    // the lock of the settings.
    const std::string* find(const std::string& key) const {
        const auto it = index_.find(key);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    // `source`: the file the value was read from, empty for a value set in memory.
    void set(const std::string& key, std::string value, std::string source = {}) {
        // A key set again keeps its first place in the order; its source is replaced along with
        // its value, so a value set in memory forgets its file.
        if (const auto it = index_.find(key); it != index_.end()) {
            items_[it->second].second = std::move(value);
            sources_[it->second] = std::move(source);
            return;
        }
        // The position is taken before the append, so it is that of the entry about to be added.
        // All three containers must grow together.
        index_.emplace(key, items_.size());
        items_.emplace_back(key, std::move(value));
        sources_.push_back(std::move(source));
    }
    // Null when the section lacks the key, but a pointer to an empty text when the key was set in
    // memory. source_of relies on this difference.
    const std::string* source(const std::string& key) const {
        const auto it = index_.find(key);
        return it == index_.end() ? nullptr : &sources_[it->second];
    }
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
    std::vector<std::string> sources_;  // by the position of items_
    // Positions, not pointers: the vector may move when it grows, and since no entry is removed a
    // position stays right.
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

// ---- the settings object ----

struct Settings::Impl {
    // Guards the sections, their index, the defaults and the list of files. Lookups share it, and
    // whatever changes one of them takes it alone. It is not recursive, so the methods of Impl
    // expect it held and do not take it.
    mutable std::shared_mutex mutex;
    // In the order in which the names first came up. DEFAULT is not among them.
    std::vector<std::pair<std::string, OrderedSection>> sections;
    std::unordered_map<std::string, std::size_t> index;
    // Kept apart from the sections, so that lists of names and maps of all sections do not show it
    // as one of them.
    OrderedSection defaults;

    // Values whose references could not be expanded, by section and lowered key, remembered
    // until the settings change: some are read at every request, and refusing one again
    // costs the whole expansion again. Its own lock: lookups hold the shared one.
    struct Refusal {
        // The message for the caller, for each kind of refusal.
        std::string why;
        // The text for report_refused, empty unless the value was refused for its size.
        std::string refused;
    };
    // When this many are kept, the whole table is emptied before the next: that costs only a new
    // expansion of each refused value still read.
    static constexpr std::size_t kMaxRefusals = 1024;
    // Taken while the lock of the settings is held, never the other way round; keep that order, or
    // two threads could block each other.
    mutable std::mutex refusals_mutex;
    mutable std::unordered_map<std::string, Refusal> refusals;

    // Counts the changes of the settings (Settings::version).
    std::atomic<std::uint64_t> version{0};

    // The files read_file read, each with its last read's lines.
    std::vector<SettingsFileRead> files;

    // Every change of the settings calls it, the unique lock held.
    void forget_refusals() {
        // Raised before the change itself but under the unique lock: a reader that sees the new
        // number and then takes the shared lock waits until the change is complete.
        version.fetch_add(1, std::memory_order_release);
        std::lock_guard guard(refusals_mutex);
        refusals.clear();
    }

    // The section itself; DEFAULT stands for the shared default section.
    const OrderedSection* section(std::string_view name) const {
        // Always present, even when no file has a [DEFAULT] header.
        if (name == kDefaultSection) return &defaults;
        const auto it = index.find(std::string(name));
        return it == index.end() ? nullptr : &sections[it->second].second;
    }
    // Needs the unique lock. The reference holds only until another new section is added, which
    // may move them all.
    OrderedSection& ensure(std::string_view name) {
        if (name == kDefaultSection) return defaults;
        const std::string key(name);
        if (const auto it = index.find(key); it != index.end()) return sections[it->second].second;
        index.emplace(key, sections.size());
        sections.emplace_back(key, OrderedSection{});
        return sections.back().second;
    }

    // The stored text of a lowered key, as seen from that section.
    const std::string* raw(const OrderedSection& sec, const std::string& key) const {
        // A key present with an empty value counts as found and hides the one in DEFAULT.
        if (const std::string* v = sec.find(key)) return v;
        return defaults.find(key);
    }

    // What one expansion has used so far; `exploded` tells a size refusal from the others.
    // A value as written is never refused for its own size, only for what references add.
    struct Expansion {
        // Set by lookup to the length of the value plus the bytes that references may add.
        std::size_t max_size = kMaxExpandedSize;
        std::size_t work = 0;
        bool exploded = false;
    };

    // Appends to `out`, which is left half written when it returns false. References are looked up
    // from `sec` at each level, even inside a value that came from DEFAULT: with "path =
    // %(dir)s/x" in DEFAULT and "dir = /a" in [a], [a] path is "/a/x".
    bool expand(const OrderedSection& sec, std::string_view value, int depth, std::string& out, std::string& why,
                Expansion& state) const {
        if (depth > kMaxExpansionDepth) {
            why = "references nested deeper than " + std::to_string(kMaxExpansionDepth) + " levels";
            return false;
        }
        if (depth > 1) {  // the value itself is scanned once; what it refers to may repeat
            // The size bound alone would not stop references that end in an empty text. A value of
            // ten "%(b)s" costs 51 here per scan, so such fan-out stops after about 82,000 scans,
            // where ten levels would need over a billion.
            state.work += value.size() + 1;
            if (state.work > kMaxExpansionWork) {
                why = "references take more than " + std::to_string(kMaxExpansionWork) + " bytes of work";
                state.exploded = true;
                return false;
            }
        }
        auto append = [&](std::string_view piece) {
            // Tested before the append, so `out` never grows past its bound.
            if (out.size() + piece.size() > state.max_size) {
                why = "references add more than " + std::to_string(kMaxExpandedSize) + " bytes";
                state.exploded = true;
                return false;
            }
            out.append(piece);
            return true;
        };
        std::size_t i = 0;
        while (i < value.size()) {
            const std::size_t p = value.find('%', i);
            // No sign left: the rest is the last piece, and its append decides the result.
            if (p == std::string_view::npos) return append(value.substr(i));
            if (!append(value.substr(i, p - i))) return false;
            // A sign at the very end has no next character; the zero byte is neither '%' nor '('
            // and so leads to the refusal below.
            const char next = p + 1 < value.size() ? value[p + 1] : '\0';
            if (next == '%') {
                if (!append("%")) return false;
                i = p + 2;
                continue;
            }
            // Files are not checked when they are read, as values given to set are, so a stray
            // sign in a file shows only here, when its key is looked up.
            const std::size_t close = next == '(' ? value.find(')', p + 2) : std::string_view::npos;
            if (close == std::string_view::npos || close == p + 2 || close + 1 >= value.size() ||
                value[close + 1] != 's') {
                why = "bad percent sign in " + in_quotes(value);
                return false;
            }
            const std::string name = lower_key(value.substr(p + 2, close - p - 2));
            // Own section, then DEFAULT; the parent named by ".." is not searched for references.
            const std::string* ref = raw(sec, name);
            if (!ref) {
                why = "reference to missing key " + in_quotes(name);
                return false;
            }
            // A text without a sign is copied as it is, and costs neither a level nor work.
            if (ref->find('%') == std::string::npos) {
                if (!append(*ref)) return false;
            } else if (!expand(sec, *ref, depth + 1, out, why, state)) {
                return false;
            }
            // Past ")s".
            i = close + 2;
        }
        return true;
    }

    // The expanded value, or nullopt with the reason in `why`. A value refused for its
    // size is also noted in `refused` ("[section] key: reason"), to be reported once the
    // lock is released.
    std::optional<std::string> lookup(std::string_view section_name, std::string_view key, std::string* why,
                                      std::string* refused = nullptr) const {
        // A section that does not exist has no values at all, not even those of DEFAULT.
        const OrderedSection* sec = section(section_name);
        if (!sec) {
            if (why) *why = "no section " + in_quotes(section_name);
            return std::nullopt;
        }
        const std::string lowered = lower_key(key);
        const std::string* value = raw(*sec, lowered);
        if (!value) {
            if (why) *why = "no key " + in_quotes(key) + " in section " + in_quotes(section_name);
            return std::nullopt;
        }
        // Only a value with a percent sign can be refused, so the others skip the table of
        // refusals and its lock.
        const bool has_reference = value->find('%') != std::string::npos;
        std::string refusal_key;
        if (has_reference) {
            // The zero byte keeps the two names apart: without it [a] bc and [ab] c would share
            // one entry.
            refusal_key = std::string(section_name) + '\0' + lowered;
            std::lock_guard guard(refusals_mutex);
            if (auto it = refusals.find(refusal_key); it != refusals.end()) {
                if (why) *why = it->second.why;
                // Handed out again at each read; report_refused is what keeps it from being told
                // twice.
                if (refused) *refused = it->second.refused;
                return std::nullopt;
            }
        }
        std::string out;
        std::string reason;
        Expansion state;
        // Counts the value's own length on top, so a plain value of 3 MB passes, while its
        // references may still add 1 MB at most.
        state.max_size = value->size() + kMaxExpandedSize;
        if (!expand(*sec, *value, 1, out, reason, state)) {
            Refusal r;
            r.why = "unreadable value of " + in_quotes(key) + " in section " + in_quotes(section_name) + ": " + reason;
            if (state.exploded) r.refused = "[" + std::string(section_name) + "] " + std::string(key) + ": " + reason;
            if (why) *why = r.why;
            if (refused) *refused = r.refused;
            // Not held during the expansion: two threads may refuse the same value at once, and
            // emplace then keeps the first entry.
            std::lock_guard guard(refusals_mutex);
            if (refusals.size() >= kMaxRefusals) refusals.clear();
            refusals.emplace(std::move(refusal_key), std::move(r));
            return std::nullopt;
        }
        return out;
    }

    // Throws SettingsError; a value refused for its size is noted in `refused`.
    Value section_map(std::string_view name, std::string& refused) const {
        const OrderedSection* sec = section(name);
        if (!sec) throw SettingsError("no section " + in_quotes(name));
        Value map = Value::object();
        auto add = [&](const std::string& key) {
            std::string why;
            // One unreadable value fails the whole map; lookup has by then filled `refused` if its
            // size was the reason.
            auto value = lookup(name, key, &why, &refused);
            if (!value) throw SettingsError(why);
            map[key] = std::move(*value);
        };
        for (const auto& [key, _] : sec->items()) add(key);
        // The keys of DEFAULT that the section does not set itself. For DEFAULT they are already
        // in the map.
        if (sec != &defaults) {
            for (const auto& [key, _] : defaults.items()) {
                if (!sec->find(key)) add(key);
            }
        }
        return map;
    }
};

Settings::Settings() : impl_(std::make_unique<Impl>()) {}
// Defined here because std::unique_ptr needs the complete type Impl to destroy it.
Settings::~Settings() = default;

// False when the file cannot be read, with nothing changed. A syntax fault throws SettingsError
// instead, once the lines before it are in the settings.
bool Settings::read_file(const std::filesystem::path& file) {
    auto data = read_whole_file(file);
    if (!data) return false;
    SettingsFileRead read;
    read.file = file.string();
    // A Windows editor's text: each byte is one character of its code page.
    if (const std::size_t bad = utf8_error_at(*data); bad != std::string_view::npos) {
        // Taken before the conversion, so that the place is that of the byte in the file as it
        // stands on the disk.
        read.latin1 = line_and_column(*data, bad);
        *data = windows1252_to_utf8(*data);
    }
    merge_text(*data, read.file, &read);
    return true;
}

// Stricter than read_file: text that is not UTF-8 is refused, not converted. It is not added to
// the files read, so settings_slips does not see it.
void Settings::read_text(std::string_view text, std::string_view source) {
    if (const std::size_t bad = utf8_error_at(text); bad != std::string_view::npos) {
        throw SettingsError(std::string(source) + ": not UTF-8 at byte " + std::to_string(bad));
    }
    merge_text(text, source, nullptr);
}

void Settings::merge_text(std::string_view text, std::string_view source, SettingsFileRead* read) {
    // A byte order mark left in place would stand before the first '[' and keep that line from
    // being read as a header.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    // Parsed before the lock is taken: lookups wait only for the merge, and they see either none
    // or all of the steps of this text.
    ParseResult parsed = parse_ini(text, source);
    {
        std::unique_lock lock(impl_->mutex);
        impl_->forget_refusals();
        if (read) {
            // Copies, and before the loop below moves the values out of the items.
            for (const auto& item : parsed.items) read->lines.push_back({item.section, item.key, item.value, item.line});
            auto same = [&](const SettingsFileRead& f) { return f.file == read->file; };
            // A file read again replaces its own record and keeps its place in the order.
            if (auto it = std::find_if(impl_->files.begin(), impl_->files.end(), same); it != impl_->files.end())
                *it = std::move(*read);
            else
                impl_->files.push_back(std::move(*read));
        }
        for (auto& item : parsed.items) {
            // A header alone makes an empty section. Steps are laid over what is there: a key
            // already set gets the new value, and a key this text does not name keeps its old one.
            OrderedSection& sec = impl_->ensure(item.section);
            if (item.key) sec.set(*item.key, std::move(item.value), std::string(source));
        }
    }
    // Thrown only now, with the lock released and the steps before the fault applied.
    if (parsed.error) throw SettingsError(*parsed.error);
}

// A copy, so that the caller can go through it without the lock while another thread reads files.
std::vector<SettingsFileRead> Settings::files_read() const {
    std::shared_lock lock(impl_->mutex);
    return impl_->files;
}

// Read without the lock; the acquire pairs with the release in forget_refusals.
std::uint64_t Settings::version() const { return impl_->version.load(std::memory_order_acquire); }

// DEFAULT is not counted as a section here, although lookups accept its name.
bool Settings::has_section(std::string_view section) const {
    std::shared_lock lock(impl_->mutex);
    return section != kDefaultSection && impl_->section(section) != nullptr;
}

// Counts a key that DEFAULT lends but not one of a parent section. The value is not expanded, so a
// key may be present and get still throw.
bool Settings::has_key(std::string_view section, std::string_view key) const {
    std::shared_lock lock(impl_->mutex);
    const OrderedSection* sec = impl_->section(section);
    return sec && impl_->raw(*sec, lower_key(key));
}

std::vector<std::string> Settings::section_names() const {
    std::shared_lock lock(impl_->mutex);
    std::vector<std::string> names;
    for (const auto& [name, _] : impl_->sections) names.push_back(name);
    return names;
}

// A section that exists already is left as it is, though the version rises all the same.
void Settings::add_section(std::string_view section) {
    if (section == kDefaultSection) throw SettingsError("invalid section name: " + in_quotes(section));
    std::unique_lock lock(impl_->mutex);
    impl_->forget_refusals();
    impl_->ensure(section);
}

// add_section refuses DEFAULT and takes the lock for itself, so it must return before the lock is
// taken below. The section is made before the value is checked, and stays if the value is refused.
void Settings::set(std::string_view section, std::string_view key, std::string_view value) {
    add_section(section);
    check_storable(value);
    std::unique_lock lock(impl_->mutex);
    impl_->forget_refusals();
    // No source is given, which marks the value as set in memory.
    impl_->ensure(section).set(lower_key(key), std::string(value));
}

std::string Settings::get(std::string_view section, std::string_view key) const {
    std::string why;
    std::string refused;
    std::optional<std::string> value;
    {
        // The lock ends with this block, so that the console line is written without it;
        // report_refused must also run before the throw.
        std::shared_lock lock(impl_->mutex);
        value = impl_->lookup(section, key, &why, &refused);
    }
    report_refused(refused);
    if (!value) throw SettingsError(why);
    return std::move(*value);
}

// A missing section, a missing key and an unreadable value all give nullopt; only a refusal for
// size leaves a trace, on the console.
std::optional<std::string> Settings::find(std::string_view section, std::string_view key) const {
    std::string refused;
    std::optional<std::string> value;
    {
        std::shared_lock lock(impl_->mutex);
        value = impl_->lookup(section, key, nullptr, &refused);
    }
    report_refused(refused);
    return value;
}

std::optional<std::string> Settings::find_climbing(std::string_view section, std::string_view key) const {
    std::vector<std::string> refusals;
    std::optional<std::string> found;
    {
        std::shared_lock lock(impl_->mutex);
        // A section met twice means the parents form a cycle (a ".." in DEFAULT makes every
        // section without its own ".." point there): the key is nowhere on the chain.
        std::vector<std::string> visited;  // a chain of a few sections
        std::string current(section);
        std::string refused;
        // Each lookup falls back to DEFAULT before the climb goes on, so a value in DEFAULT wins
        // over the parent's: with ".. = b" in [a], k = 1 in DEFAULT and k = 2 in [b], k read from
        // [a] is 1. An unreadable value does not stop the climb.
        while (!current.empty() && std::find(visited.begin(), visited.end(), current) == visited.end()) {
            visited.push_back(current);
            found = impl_->lookup(current, key, nullptr, &refused);
            // Taken out so that the next lookup starts with an empty text and no refusal is listed
            // twice.
            if (!refused.empty()) refusals.push_back(std::exchange(refused, {}));
            if (found) break;
            // No parent, or one that cannot be read, gives the empty name that ends the loop; so
            // does a section that does not exist.
            current = impl_->lookup(current, "..", nullptr, &refused).value_or("");
            if (!refused.empty()) refusals.push_back(std::exchange(refused, {}));
        }
    }
    for (const auto& what : refusals) report_refused(what);
    return found;
}

// Climbs like find_climbing but looks only at where keys are stored, without expanding the values
// it passes.
std::optional<std::string> Settings::source_of(std::string_view section, std::string_view key) const {
    std::shared_lock lock(impl_->mutex);
    const std::string lowered = lower_key(key);
    std::vector<std::string> visited;
    std::string current(section);
    while (!current.empty() && std::find(visited.begin(), visited.end(), current) == visited.end()) {
        visited.push_back(current);
        const OrderedSection* sec = impl_->section(current);
        if (!sec) return std::nullopt;
        const std::string* source = sec->source(lowered);
        if (!source && sec->find(lowered) == nullptr) source = impl_->defaults.source(lowered);
        if (source) {
            // The nearest entry decides: if it was set in memory there is no file to name, and the
            // climb does not go on to look for one.
            if (source->empty()) return std::nullopt;
            return *source;
        }
        const std::string* parent = impl_->raw(*sec, "..");
        current = parent ? *parent : std::string();
    }
    return std::nullopt;
}

Value Settings::section_map(std::string_view section) const {
    std::string refused;
    try {
        std::shared_lock lock(impl_->mutex);
        return impl_->section_map(section, refused);
    } catch (const SettingsError&) {
        // The lock belongs to the try block, so it is already released when the line is reported.
        report_refused(refused);
        throw;
    }
}

Value Settings::all_sections_map() const {
    std::string refused;
    try {
        std::shared_lock lock(impl_->mutex);
        Value all = Value::object();
        // Each section shows the keys it takes from DEFAULT as its own. The first unreadable value
        // in any of them fails the whole map.
        for (const auto& [name, _] : impl_->sections) all[name] = impl_->section_map(name, refused);
        return all;
    } catch (const SettingsError&) {
        report_refused(refused);
        throw;
    }
}

// ---- the process-wide object and its loading ----

namespace {

// Null until the first load; then set once and never exchanged, so a pointer taken from it stays
// good while the program runs.
std::atomic<Settings*> g_config{nullptr};

// Once the object exists, callers get it without the mutex. Before that the test is made again
// under the mutex, so that two threads starting together make one object.
Settings& ensure_config() {
    if (Settings* cfg = g_config.load(std::memory_order_acquire)) return *cfg;
    static std::mutex create_mutex;
    static std::unique_ptr<Settings> owner;
    std::lock_guard lock(create_mutex);
    if (!owner) {
        owner = std::make_unique<Settings>();
        // Stored after the object is built, with release, so that a thread that sees the pointer
        // also sees the finished object.
        g_config.store(owner.get(), std::memory_order_release);
    }
    return *owner;
}

}  // namespace

Settings* get_config() { return g_config.load(std::memory_order_acquire); }

Settings& load_config(const std::filesystem::path& file_name, std::string_view logfile) {
    Settings& cfg = ensure_config();
    // The result is not looked at: a missing file is no error, while a syntax fault throws.
    cfg.read_file(file_name);
    std::string inherited;
    // Asked first because get throws for a missing key.
    if (cfg.has_key("inherit", "file")) inherited = cfg.get("inherit", "file");
    if (!inherited.empty()) {
        console_line(std::to_string(::getpid()) + " " + " ============================ reading config : " + " " +
                     inherited);
        // Read second, so its values win over those of the file that names it. One step only: an
        // "inherit" key that it brings is not followed.
        cfg.read_file(inherited);
    }
    const std::filesystem::path described = inherited.empty() ? file_name : std::filesystem::path(inherited);
    // Done by the first load only; a later one leaves the description as it is.
    if (!cfg.has_section(SYS_SECTION)) set_config_sys_section(described, logfile);
    return cfg;
}

void set_config_sys_section(const std::filesystem::path& config_ini, std::string_view logfile) {
    Settings& cfg = ensure_config();
    cfg.add_section(SYS_SECTION);
    const std::string ini_file = abspath(config_ini.string());
    const std::string ini_dir = dirname(ini_file);
    // The working folder noted first is kept, even if the process has changed folder since; the
    // entries below are written anew at each call.
    if (!cfg.has_key(SYS_SECTION, "cwd_dir")) cfg.set(SYS_SECTION, "cwd_dir", std::filesystem::current_path().string());
    cfg.set(SYS_SECTION, "ini_file", ini_file);
    cfg.set(SYS_SECTION, "ini_dir", ini_dir);
    // A relative name lies beside the settings file, an absolute one is taken as it is.
    if (!logfile.empty()) cfg.set(SYS_SECTION, "log_file", path_join(ini_dir, logfile));
}

void load_config_list(const std::vector<std::filesystem::path>& list_ini) {
    Settings& cfg = ensure_config();
    // In the order of the list, so later files win; one that cannot be read is passed over.
    for (const auto& file : list_ini) cfg.read_file(file);
    if (!cfg.has_section(SYS_SECTION)) {
        if (list_ini.empty()) throw SettingsError("no settings file to describe in " + std::string(SYS_SECTION));
        // The first file gives ini_file and ini_dir whether or not it could be read.
        set_config_sys_section(list_ini.front());
    }
}

void init_settings(const std::filesystem::path& module_file) {
    const std::string module = module_file.string();
    // For the module "/srv/x/tool.bin" the files are /srv/x/app.ini, /srv/x/tool.ini and
    // /srv/x/cfg/tool.ini, the last one winning.
    const std::string app_dir = dirname(abspath(module));
    const std::string module_name = std::filesystem::path(module).filename().stem().string();
    load_config_list({path_join(app_dir, "app.ini"), path_join(app_dir, module_name + ".ini"),
                      path_join(path_join(app_dir, "cfg"), module_name + ".ini")});
    // setcfg needs the process-wide object, which load_config_list has made by now.
    setcfg(SYS_SECTION, "module_file", module);
    setcfg(SYS_SECTION, "module_name", module_name);
}

SObject load_props(const std::filesystem::path& fname) {
    const auto data = read_whole_file(fname);
    // Unlike read_file, a file that cannot be read is an error here.
    if (!data) throw SettingsError("cannot read property file " + in_quotes(fname.string()));
    if (const std::size_t bad = utf8_error_at(*data); bad != std::string_view::npos) {
        throw SettingsError(fname.string() + ": not UTF-8 at byte " + std::to_string(bad));
    }
    Value props = Value::object();
    for (std::string_view line : split_lines(*data)) {
        // A '#' starts a comment anywhere in the line. Without one, find gives npos and the whole
        // line is kept.
        line = trim(line.substr(0, line.find('#')));
        const std::size_t sign = line.find('=');
        // Only lines with exactly one '=' count: "a=b=c" is passed over like a line without any.
        if (sign == std::string_view::npos || line.find('=', sign + 1) != std::string_view::npos) continue;
        // Keys keep their case here, and a later line replaces an earlier one with the same key.
        props[std::string(trim(line.substr(0, sign)))] = std::string(trim(line.substr(sign + 1)));
    }
    Value config = Value::object();
    config[""] = std::move(props);
    SObject record;
    record.set("config", std::move(config));
    return record;
}

// ---- the settings the system reads ----

namespace {

using Form = SettingForm;

// Every key a reader reads, by section. A new setting is one line here.
const std::vector<KnownSetting> kKnownSettings = {
    {"general", "port", Form::whole, 1, {}, true},  // its own check: listening_port
    {"general", "sessions_dir"},
    {"general", "sessions_keep_days", Form::whole, 1},
    {"general", "sessions_max_files", Form::whole, 1},
    {"general", "max_connections", Form::whole, 1},
    {"general", "max_connections_per_address", Form::whole, 1},
    {"general", "header_timeout", Form::whole, 1},
    {"general", "body_min_rate_kb", Form::whole, 1},
    {"general", "reply_min_rate_kb", Form::whole, 1},
    {"general", "bodies_max_mb", Form::whole, 1},
    {"general", "odbc"},
    {"general", "busy_wait", Form::decimal, 0},
    {"general", "read_cache_mb", Form::decimal, 0},
    {"general", "filetree_root"},
    {"pointage", "dbtype", Form::choice, 0, "mdb|sqlite3|mysql"},
    {"pointage", "mysql"},
    {"pointage", "mdb"},
    {"pointage", "db"},
    {"pointage", "source"},
    {"pointage", "list_labels"},
    {"param", "use_auth", Form::switch01},
    {"param", "my_secret"},  // its own check: check_secret
    {"users", "*"},
    {"velsite", "url"},  // its own check: check_public_address
    {"Event", "abville"},
    {"ZeduDataRef", "mdb"},
    {"Tournoi-#", "file"},
    {"Tournoi-#", "nohomologation"},
    {"Tournoi-#", "abrv"},
    {"Tournoi-#", "display1"},
    {"inherit", "file"},
    {"sites", "orvanta_site"},
    {"sites", "orvanta_legacy_password"},
    {"sites", "timeout", Form::decimal, 0},
    {"sites", "ffe_site"},
    {"!system", "ini_dir"},
    {"!system", "ini_file"},
    {"!system", "cwd_dir"},
    {"!system", "log_file"},
    {"!system", "module_file"},
    {"!system", "module_name"},
};

constexpr std::string_view kTournoiSections = "Tournoi-";

// settings_slips puts this at the very end of a text, and settings_use_auth_hidden cuts it off
// again by its length, so nothing may be added after it.
constexpr std::string_view kLoginsStayOn = " Les connexions arbitre restent demandées tant que ce n'est pas corrigé.";

// "Tournoi-#" stands for the prefix and one or more digits: "Tournoi-12" matches, "Tournoi-" and
// "Tournoi-x" do not. Other patterns must be equal, case included.
bool section_matches(std::string_view pattern, std::string_view section) {
    if (pattern != "Tournoi-#") return pattern == section;
    // The length test is needed, as a search in an empty run of digits finds nothing wrong and
    // would let the bare prefix match.
    if (!section.starts_with(kTournoiSections) || section.size() == kTournoiSections.size()) return false;
    const std::string_view digits = section.substr(kTournoiSections.size());
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// The names a section's keys are compared with: its own table keys, or every key for DEFAULT.
std::vector<std::string_view> table_keys(std::string_view section) {
    // "*" is left out, being a rule and not a name that could be suggested.
    std::vector<std::string_view> keys;
    for (const KnownSetting& k : kKnownSettings)
        if ((section == kDefaultSection || section_matches(k.section, section)) && k.key != "*" &&
            std::find(keys.begin(), keys.end(), k.key) == keys.end())
            keys.push_back(k.key);
    return keys;
}

// Candidates for a misspelt header. The pattern is given as "Tournoi-1", a name that can be
// written in a file, and the system's own section is not suggested.
std::vector<std::string_view> table_sections() {
    std::vector<std::string_view> names = {kDefaultSection};
    for (const KnownSetting& k : kKnownSettings)
        if (k.section != SYS_SECTION && std::find(names.begin(), names.end(), k.section) == names.end())
            names.push_back(k.section == "Tournoi-#" ? std::string_view("Tournoi-1") : k.section);
    return names;
}

// A key read by a lookup: one of a section the table knows must be in it.
void require_known(std::string_view section, std::string_view key) {
    // Sections outside the table may be read freely, and so may "..". For the others a new lookup
    // needs its row in the table first, or it throws at its first call.
    if (key == ".." || !known_section(section) || known_setting(section, key)) return;
    throw std::logic_error("setting [" + std::string(section) + "] " + std::string(key) +
                           " is read but not in the table of known settings (foundation/settings.cpp)");
}

// What is wrong with a value of that form; nothing when it is right or empty.
std::optional<std::string> form_fault(const KnownSetting& k, std::string_view written) {
    const std::string_view value = trim(written);
    if (value.empty()) return std::nullopt;
    // to_chars writes no closing zero byte, so the text is built up to the end that it returns.
    const auto least = [&] {
        char buffer[32];
        return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, k.min).ptr);
    };
    switch (k.form) {
    case Form::text:
        return std::nullopt;
    case Form::whole: {
        long long n = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The number must fill the whole value and fit its type: "12x" stops early, an overflow
        // sets ec, and "0" is below a minimum of 1.
        if (ec == std::errc() && ptr == value.data() + value.size() && n >= k.min) return std::nullopt;
        return "un nombre entier d'au moins " + least() + " est attendu — la valeur par défaut est prise";
    }
    case Form::decimal: {
        double n = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // from_chars ignores the locale and stops at the comma of "0,5", hence the hint in the
        // message. "nan" is refused too, as it compares false with the minimum.
        if (ec == std::errc() && ptr == value.data() + value.size() && n >= k.min) return std::nullopt;
        return "un nombre d'au moins " + least() + " est attendu (0.5 s'écrit avec un point) — la valeur par "
               "défaut est prise";
    }
    case Form::switch01:
        if (value == "0" || value == "1") return std::nullopt;
        return "0 ou 1 est attendu — pris comme 1";
    // The comparison is exact, case included. The list for the message grows along the way and is
    // complete only when no choice matched.
    case Form::choice: {
        std::string shown;
        for (const std::string& c : split(k.choices, '|')) {
            if (c == value) return std::nullopt;
            shown += (shown.empty() ? "" : ", ") + c;
        }
        return "une de ces valeurs est attendue : " + shown;
    }
    }
    return std::nullopt;
}

// Where a slip is: "<file>, ligne <n> : ".
std::string slip_place(const SettingsFileRead& f, std::size_t line) {
    return f.file + ", ligne " + std::to_string(line) + " : ";
}

// A section misspelt as the one that holds use_auth hides it too.
bool hides_use_auth(std::string_view meant) { return meant == "use_auth" || meant == "param"; }

}  // namespace

const std::vector<KnownSetting>& known_settings() { return kKnownSettings; }

// The key may come in any case. The first row that fits is returned, and "*" fits each key of its
// section.
const KnownSetting* known_setting(std::string_view section, std::string_view key) {
    const std::string lowered = lower_key(key);
    for (const KnownSetting& k : kKnownSettings)
        if (section_matches(k.section, section) && (k.key == "*" || k.key == lowered)) return &k;
    return nullptr;
}

// DEFAULT has no row in the table and so is not known here; settings_slips tests for it by itself.
bool known_section(std::string_view section) {
    return std::any_of(kKnownSettings.begin(), kKnownSettings.end(),
                       [&](const KnownSetting& k) { return section_matches(k.section, section); });
}

// Goes through the recorded lines of each file in the order they were read and notes at most one
// slip per line. It works on the values as written, so a line is judged even when a later file
// overrides it.
std::vector<SettingSlip> settings_slips(const Settings& settings, const std::filesystem::path& config_ini) {
    std::vector<SettingSlip> slips;
    // Both sides are made absolute, so that a relative and a full path of the same file agree. An
    // empty config_ini becomes the working folder, which is no file that was read.
    const std::string config = abspath(config_ini.string());
    for (const SettingsFileRead& f : settings.files_read()) {
        const bool is_config = abspath(f.file) == config;
        // Carried from a header to the keys below it; parse_ini puts a section's header before its
        // keys.
        bool section_known = true;
        for (const SettingsFileLine& l : f.lines) {
            const auto add = [&](std::string text, bool use_auth) {
                if (use_auth) text += kLoginsStayOn;
                slips.push_back({f.file, l.line, slip_place(f, l.line) + text, use_auth});
            };
            if (!l.key) {
                section_known = l.section == kDefaultSection || l.section == SYS_SECTION || known_section(l.section);
                if (section_known) continue;
                const auto near = nearest_name(l.section, table_sections());
                add("[" + l.section + "] : section inconnue, ses clés ne sont pas lues" +
                        (near ? " — voulez-vous dire [" + *near + "] ?" : ""),
                    near && hides_use_auth(*near));
                // One slip for the header is enough: the keys below it are passed over.
                continue;
            }
            if (!section_known || *l.key == "..") continue;
            const std::string shown = "[" + l.section + "] `" + *l.key + "`";
            // Stays null for DEFAULT, which has rules of its own just below.
            const KnownSetting* k = l.section == kDefaultSection ? nullptr : known_setting(l.section, *l.key);
            if (l.section == kDefaultSection) {
                const auto keys = table_keys(kDefaultSection);
                // Any key of the table may stand in DEFAULT, since sections take it from there;
                // the form of its value is not checked.
                if (std::find(keys.begin(), keys.end(), *l.key) != keys.end()) continue;
            }
            if (!k && l.section != kDefaultSection) {
                // A key of another section: where it is read.
                const KnownSetting* elsewhere = nullptr;
                // The loop does not stop at the first find, so the last row with that key is the
                // one named: for `file` in [pointage] that is [inherit], not the Tournoi sections.
                for (const KnownSetting& other : kKnownSettings)
                    if (other.key == *l.key && other.section != SYS_SECTION) elsewhere = &other;
                if (elsewhere) {
                    const std::string where =
                        elsewhere->section == "Tournoi-#" ? "Tournoi-<n>" : std::string(elsewhere->section);
                    add(shown + " : clé de la section [" + where + "], pas de [" + l.section +
                            "] : elle n'est pas lue ici",
                        *l.key == "use_auth");
                    continue;
                }
            }
            // Reached by a key that the table has in no section it could point to, or by an
            // unknown key of DEFAULT.
            if (!k) {
                const auto near = nearest_name(*l.key, table_keys(l.section));
                add(shown + " : clé inconnue" + (near ? " — voulez-vous dire `" + *near + "` ?" : ", que personne ne lit"),
                    near && *near == "use_auth");
                continue;
            }
            // Tested before the form: where the key is not read, its value does not matter.
            if (k->app_ini_only && is_config) {
                add(shown + " : lu dans app.ini seulement, pas dans config.ini : ici il ne compte pas", false);
                continue;
            }
            if (k->form == Form::whole && k->app_ini_only) continue;  // the port: its own line
            if (const auto fault = form_fault(*k, l.value))
                add(shown + " = " + std::string(trim(l.value)) + " : " + *fault, false);
        }
    }
    return slips;
}

// Gives the first slip that hides use_auth, without its closing sentence. The files are gone
// through again only when the version has changed, so that it can be asked often.
std::optional<std::string> settings_use_auth_hidden() {
    const Settings* cfg = get_config();
    if (!cfg) return std::nullopt;
    static std::mutex mutex;
    static std::optional<std::uint64_t> version;
    static std::optional<std::string> hidden;
    // Held through the whole check: callers that arrive meanwhile wait and then take the finished
    // answer.
    std::lock_guard lock(mutex);
    // On the first call the optional is empty and so differs from any version.
    if (version == cfg->version()) return hidden;
    // Noted before the files are looked at: a change that comes in between makes the next call
    // check again, so no outdated answer stays.
    version = cfg->version();
    hidden.reset();
    for (const SettingSlip& slip : settings_slips(*cfg, {}))
        if (slip.hides_use_auth) {
            hidden = slip.text.substr(0, slip.text.size() - kLoginsStayOn.size());
            break;
        }
    return hidden;
}

// ---- lookups ----

std::string getcfg(std::string_view ini_section, std::string_view ini_key, std::string_view def_val) {
    // Checked before anything else, so that a key missing from the table is caught even when no
    // settings are loaded.
    require_known(ini_section, ini_key);
    const Settings* cfg = get_config();
    if (cfg && !ini_section.empty()) {
        // The default stands in for a value that is missing along the whole chain or unreadable. A
        // key present with an empty value gives the empty text, not the default.
        if (auto value = cfg->find_climbing(ini_section, ini_key)) return std::move(*value);
    }
    return std::string(def_val);
}

std::string getcfg(std::string_view ini_section, std::string_view ini_key, long long def_val) {
    return getcfg(ini_section, ini_key, std::to_string(def_val));
}

std::string getcfg_safe(const Settings* ocfg, std::string_view ini_section, std::string_view ini_key,
                        std::string_view def_val) {
    require_known(ini_section, ini_key);
    if (ocfg) {
        // find, not find_climbing: DEFAULT is searched but the parents named by ".." are not.
        if (auto value = ocfg->find(ini_section, ini_key)) return std::move(*value);
    }
    return std::string(def_val);
}

std::string getcfg_safe(const Settings* ocfg, std::string_view ini_section, std::string_view ini_key,
                        long long def_val) {
    return getcfg_safe(ocfg, ini_section, ini_key, std::to_string(def_val));
}

// The process-wide object without the climb; with nothing loaded, the default.
std::string getcfg_basic(std::string_view ini_section, std::string_view ini_key, std::string_view def_val) {
    return getcfg_safe(get_config(), ini_section, ini_key, def_val);
}

std::string getcfg_basic(std::string_view ini_section, std::string_view ini_key, long long def_val) {
    return getcfg_safe(get_config(), ini_section, ini_key, def_val);
}

void setcfg(std::string_view ini_section, std::string_view ini_key, std::string_view new_val) {
    Settings* cfg = get_config();
    // Nothing is created here: a load must come first. The table is not asked either, so any
    // section but DEFAULT may be written.
    if (!cfg) throw SettingsError("no settings loaded");
    cfg->set(ini_section, ini_key, new_val);
}

std::string get_location(std::string_view ini_section, std::string_view ini_key, std::string_view base_location) {
    const std::string value = getcfg(ini_section, ini_key, "");
    // An absolute POSIX path is returned untouched. Other values, the empty one included, go
    // through the path layer with the given base or, without one, the folder of the settings file.
    if (!value.empty() && value.front() == '/') return value;
    // Windows forms too ("data\x", "\\srv\x", "D:\x"): the one path layer reads them.
    const std::string base = base_location.empty() ? getcfg(SYS_SECTION, "ini_dir") : std::string(base_location);
    return pathlayer::absolute(value, base);
}

std::vector<std::string> getcfg_list(std::string_view ini_section, std::string_view ini_key,
                                     const std::vector<std::string>& def_list) {
    const std::string value = getcfg(ini_section, ini_key, "");
    // The default replaces a missing or empty value only: "a, b,,c" gives "a", "b", an empty text
    // and "c".
    if (value.empty()) return def_list;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        // For the last part comma is npos, and substr cuts the huge length down to what is left.
        parts.emplace_back(trim(std::string_view(value).substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

Value getdict(std::string_view section) {
    const Settings* cfg = get_config();
    // The two forms fail differently: the map of all sections lets its errors through, while one
    // named section gives an empty object when it is missing or unreadable.
    if (section.empty()) {
        if (!cfg) throw SettingsError("no settings loaded");
        return cfg->all_sections_map();
    }
    try {
        if (cfg) return cfg->section_map(section);
    } catch (const std::exception&) {
    }
    return Value::object();
}

namespace settings {

void trace_log(std::string_view message) {
    // Looked up at each entry, so a change of log_file counts from the next one on. This path
    // comes from the settings, not from init_log.
    const std::string log = getcfg(SYS_SECTION, "log_file");
    if (log.empty()) return;
    std::ofstream out(log, std::ios::binary | std::ios::app);
    if (out) out << '\n' << local_time_text("%d/%m/%Y, %H:%M:%S") << ", " << message;
    // Closed before the test, because a full disk may show only when the buffered text is written
    // out.
    out.close();
    if (!out) throw std::runtime_error("cannot write log file " + in_quotes(log));
}

}  // namespace settings

}  // namespace mv
