/*
 * Renders values as Python-style text, keeps a process-wide cache and writes diagnostic lines to
 * the console. The text forms share one recursive routine, and the pretty-printer first asks it
 * for the one-line form, splitting a container over several lines when that form is too wide. The
 * cache lives in the data map of a singleton, one CacheSection per name. The free cache functions
 * and the CacheView methods take the same mutex before touching a section, while the helpers
 * beneath them expect it to be held already. The diagnostics build most of their text from those
 * text forms and hand finished lines to console_line.
 */
#include "foundation/corelib.h"

#include <array>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "foundation/console.h"
#include "foundation/singletons.h"
#include "foundation/stacktrace.h"
#include "foundation/textkit.h"

namespace mv {

// ---------------------------------------------------------------------------------------
// Text forms

namespace {

// Double quotes are chosen when the text holds a single quote and no double quote, so it's becomes
// "it's" without escapes. With both kinds present the single quote wins and the inner single
// quotes get a backslash.
std::string quote_text(const std::string& s) {
    const bool has_single = s.find('\'') != std::string::npos;
    const bool has_double = s.find('"') != std::string::npos;
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    // Bytes are read as unsigned because, where char is signed, UTF-8 bytes from 0x80 up would be
    // negative, pass the test for less than 0x20 and be escaped.
    for (unsigned char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c == static_cast<unsigned char>(q)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f) {
                    char e[8];
                    std::snprintf(e, sizeof e, "\\x%02x", c);
                    out += e;
                } else {
                    out += static_cast<char>(c);  // UTF-8 bytes kept as they are
                }
        }
    }
    out += q;
    return out;
}

// The pairs point into v, so v must outlive the result and stay unmodified while it is used.
// Sorting compares keys byte by byte.
std::vector<std::pair<std::string, const Value*>> object_items(const Value& v, bool sorted) {
    std::vector<std::pair<std::string, const Value*>> items;
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
    if (sorted) {
        std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return items;
}

// The quote flag governs the outermost value alone: members are rendered with quote set to true,
// so a bare text prints as abc but inside a list as ['abc']. The sorted flag is handed down
// unchanged to all levels.
std::string literal(const Value& v, bool quote, bool sorted) {
    switch (v.type()) {
        case Value::value_t::null: return "None";
        case Value::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case Value::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        // Kept apart from the signed case because a number above the int64 maximum would come out
        // negative if read as int64.
        case Value::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        case Value::value_t::number_float: return fraction_text(v.get<double>());
        case Value::value_t::string:
            return quote ? quote_text(v.get_ref<const std::string&>()) : v.get_ref<const std::string&>();
        case Value::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                out += literal(item, true, sorted);
            }
            return out + "]";
        }
        case Value::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, item] : object_items(v, sorted)) {
                if (!first) out += ", ";
                first = false;
                out += quote_text(key) + ": " + literal(*item, true, sorted);
            }
            return out + "}";
        }
        case Value::value_t::binary: {
            std::string out = "b'";
            for (auto byte : v.get_binary()) {
                char e[8];
                std::snprintf(e, sizeof e, "\\x%02x", static_cast<unsigned>(byte));
                out += e;
            }
            return out + "'";
        }
        case Value::value_t::discarded: break;
    }
    return "None";
}

// Width in characters of UTF-8 text.
std::size_t columns(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

// indent is the column where the value starts, allowance the columns that must stay free after it
// for a comma or closing brackets. With width 10, {'a': [1, 2, 3]} takes 16 columns and is split;
// the list then starts at column 6 with 10 - 6 - 1 = 3 columns for its 9, so it is split too, with
// 2 and 3 on lines of their own indented by 7.
void pretty(const Value& v, std::size_t indent, std::size_t allowance, int width, std::string& out) {
    const std::string rep = repr_sorted(v);
    // The comparison comes before the subtraction because the unsigned difference would wrap to a
    // huge room once deep nesting uses up the width.
    const std::size_t room =
        static_cast<std::size_t>(width) > indent + allowance ? static_cast<std::size_t>(width) - indent - allowance : 0;
    // Scalars and empty containers have nothing to spread, so they are written whole even when
    // they are wider than the room.
    if (columns(rep) <= room || !(v.is_object() || v.is_array()) || v.empty()) {
        out += rep;
        return;
    }
    const std::size_t inner = indent + 1;
    const std::string sep = ",\n" + std::string(inner, ' ');
    if (v.is_object()) {
        out += "{";
        const auto items = object_items(v, true);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const bool last = i + 1 == items.size();
            const std::string key = quote_text(items[i].first);
            out += key + ": ";
            // The value starts after the key and its two-character ": ". A last member must leave
            // room for this closing bracket plus whatever follows it, hence allowance + 1; the
            // others need one column for their comma.
            pretty(*items[i].second, inner + columns(key) + 2, last ? allowance + 1 : 1, width, out);
            if (!last) out += sep;
        }
        out += "}";
    } else {
        out += "[";
        for (std::size_t i = 0; i < v.size(); ++i) {
            const bool last = i + 1 == v.size();
            pretty(v[i], inner, last ? allowance + 1 : 1, width, out);
            if (!last) out += sep;
        }
        out += "]";
    }
}

}  // namespace

std::string text_form(const Value& v) { return literal(v, false, false); }
std::string repr_form(const Value& v) { return literal(v, true, false); }
std::string repr_sorted(const Value& v) { return literal(v, true, true); }

std::string pformat(const Value& v, int width) {
    std::string out;
    pretty(v, 0, 0, width, out);
    return out;
}

// ---------------------------------------------------------------------------------------
// Process cache

namespace detail {
// Entries in insertion order, with an index by the key's exact JSON text (whole and
// fractional numbers stay apart; hashing keeps look-ups flat as sessions pile up).
struct CacheSection {
    using Entries = std::list<std::pair<Value, std::shared_ptr<void>>>;
    // A list, because its iterators stay valid while other entries are added or erased, and the
    // index stores such iterators. Both containers must change together.
    Entries entries;
    std::unordered_map<std::string, Entries::iterator> index;

    // The dumped text is the identity of a key, so 1 and 1.0 are two entries. A null pointer comes
    // back for an absent key as well as for a stored null.
    std::shared_ptr<void> get(const Value& key) const {
        auto it = index.find(key.dump());
        return it == index.end() ? nullptr : it->second->second;
    }
    void set(const Value& key, std::shared_ptr<void> value) {
        std::string text = key.dump();
        auto it = index.find(text);
        if (it != index.end()) {
            // Replacing keeps the entry's place in the order, so keys() still lists it where it
            // was first added.
            it->second->second = std::move(value);
            return;
        }
        entries.emplace_back(key, std::move(value));
        index.emplace(std::move(text), std::prev(entries.end()));
    }
    bool remove(const Value& key) {
        auto it = index.find(key.dump());
        if (it == index.end()) return false;
        // The list node goes first because its iterator is read from the index entry, which the
        // next line destroys.
        entries.erase(it->second);
        index.erase(it);
        return true;
    }
    std::vector<Value> keys() const {
        std::vector<Value> out;
        out.reserve(entries.size());
        for (const auto& entry : entries) out.push_back(entry.first);
        return out;
    }
};
}  // namespace detail

namespace {

using detail::CacheSection;

// One non-recursive mutex covers all sections and the singleton's fields used here. Code running
// under it must not call the public cache functions, and that includes the destructor of a value
// whose last reference is dropped by a replace or remove.
std::mutex& cache_lock() {
    static std::mutex m;
    return m;
}

// Caller holds cache_lock.
std::shared_ptr<CacheSection> find_section(std::string_view section) {
    auto& data = get_single(CACHE_SINGLE).data;
    auto it = data.find(std::string(section));
    if (it == data.end()) return nullptr;
    // The cast is unchecked, so the singleton's data map may hold nothing but CacheSection
    // objects.
    return std::static_pointer_cast<CacheSection>(it->second);
}

// Caller holds cache_lock.
std::shared_ptr<CacheSection> make_section(std::string_view section) {
    auto found = find_section(section);
    if (found) return found;
    auto made = std::make_shared<CacheSection>();
    get_single(CACHE_SINGLE).data[std::string(section)] = made;
    return made;
}

}  // namespace

void cache_init(std::shared_ptr<void> owner) {
    std::lock_guard lock(cache_lock());
    get_single(CACHE_SINGLE).owner = std::move(owner);
}

std::shared_ptr<void> cache_get(std::string_view section, const Value& entry) {
    std::lock_guard lock(cache_lock());
    // Even a lookup that misses creates the section, after which cache_has_section answers true.
    // Use cache_keys or cache_list to look without creating.
    return make_section(section)->get(entry);
}

std::shared_ptr<void> cache_set(std::string_view section, const Value& entry, std::shared_ptr<void> value) {
    std::lock_guard lock(cache_lock());
    // The pointer is copied, not moved, because it is also the return value.
    make_section(section)->set(entry, value);
    return value;
}

bool cache_has_section(std::string_view section) {
    std::lock_guard lock(cache_lock());
    return find_section(section) != nullptr;
}

std::vector<Value> cache_keys(std::string_view section) {
    std::lock_guard lock(cache_lock());
    auto found = find_section(section);
    return found ? found->keys() : std::vector<Value>{};
}

bool cache_remove(std::string_view section, const Value& entry) {
    std::lock_guard lock(cache_lock());
    auto found = find_section(section);
    return found && found->remove(entry);
}

// The methods dereference the section without a test, so it must not be null; cache_list ensures
// this by passing a new section when none is found. Each method locks for itself, so another
// thread may change the section between two calls, for example between contains and get.
CacheView::CacheView(std::shared_ptr<detail::CacheSection> section) : section_(std::move(section)) {}

std::vector<Value> CacheView::keys() const {
    std::lock_guard lock(cache_lock());
    return section_->keys();
}

bool CacheView::contains(const Value& entry) const {
    std::lock_guard lock(cache_lock());
    // Asks the index directly, which tells a stored null from an absent key, as get cannot.
    return section_->index.count(entry.dump()) != 0;
}

std::shared_ptr<void> CacheView::get(const Value& entry) const {
    std::lock_guard lock(cache_lock());
    return section_->get(entry);
}

void CacheView::set(const Value& entry, std::shared_ptr<void> value) {
    std::lock_guard lock(cache_lock());
    section_->set(entry, std::move(value));
}

bool CacheView::remove(const Value& entry) {
    std::lock_guard lock(cache_lock());
    return section_->remove(entry);
}

std::size_t CacheView::size() const {
    std::lock_guard lock(cache_lock());
    return section_->entries.size();
}

CacheView cache_list(std::string_view section) {
    std::lock_guard lock(cache_lock());
    auto found = find_section(section);
    // A view made before its section exists stays detached: a section created later under that
    // name is a different object.
    return CacheView(found ? found : std::make_shared<CacheSection>());
}

// ---------------------------------------------------------------------------------------
// Console diagnostics

namespace {

// Both separators are accepted, so src/a.cpp and src\a.cpp give a.cpp; a name without either is
// kept whole.
std::string base_name(std::string_view file) {
    const auto pos = file.find_last_of("/\\");
    return std::string(pos == std::string_view::npos ? file : file.substr(pos + 1));
}

std::string joined(const std::vector<Value>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ' ';
        out += text_form(values[i]);
    }
    return out;
}

}  // namespace

namespace detail {
std::string demangle(const char* name) { return demangled(name); }
}  // namespace detail

std::string dprint_text(std::string_view file, int line, const std::vector<Value>& values) {
    return "-- " + base_name(file) + "." + std::to_string(line) + ": " + joined(values);
}

void dprint_values(std::string_view file, int line, const std::vector<Value>& values) {
    console_line(dprint_text(file, line, values));
}

// The last caller is shared by all threads and identified by file and function, not line, so a
// second call elsewhere in the same function prints no new header. The lock covers just the
// comparison; lines from several threads can interleave.
void dprint2_values(std::string_view file, int line, std::string_view func, const std::vector<Value>& values) {
    static std::mutex last_lock;
    static std::string last_call;
    const std::string caller = base_name(file) + "." + std::string(func);
    bool changed = false;
    {
        std::lock_guard lock(last_lock);
        if (caller != last_call) {
            last_call = caller;
            changed = true;
        }
    }
    if (changed) {
        console_line("------: " + base_name(file) + "." + std::to_string(line) + "-------------------");
    }
    console_line("------: " + joined(values));
}

void dump_values(const std::vector<Value>& values) {
    for (const auto& v : values) console_line(pformat(v));
}

void print_stack() {
    for (const std::string& entry : call_stack()) console_line(entry);
}

TimePoint start_time_exec() { return std::chrono::system_clock::now(); }

// A duration of 90061.5 seconds is one day plus 3661.5 seconds and gives "3661 500000" after the
// message. Minus one microsecond floors to day -1 and gives "86399 999999".
std::string elapsed_text(std::chrono::microseconds d, std::string_view message) {
    using namespace std::chrono;
    // Days are floored so the remaining seconds and microseconds are never negative.
    const auto days = floor<std::chrono::days>(d);
    const auto rest = d - days;
    const auto secs = floor<seconds>(rest);
    const auto micros = rest - secs;
    return std::string(message) + ": " + std::to_string(secs.count()) + " " + std::to_string(micros.count());
}

TimePoint elapsed_time_exec(TimePoint time1, std::string_view message) {
    const TimePoint now = std::chrono::system_clock::now();
    console_line(elapsed_text(std::chrono::duration_cast<std::chrono::microseconds>(now - time1), message));
    // Returning the time taken before the write lets calls be chained; the time spent writing then
    // counts towards the next interval.
    return now;
}

void deco1_trace(std::string_view name, std::string_view type_text, const Value& args) {
    std::string seq = "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) seq += ", ";
        seq += repr_form(args[i]);
    }
    // A single argument gets a trailing comma, as in (1,), to read as a tuple; no arguments give
    // ().
    if (args.size() == 1) seq += ",";
    seq += ")";
    console_line("deco1 " + std::string(name) + ": " + std::string(type_text) + " " + seq);
}

}  // namespace mv
