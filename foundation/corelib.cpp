#include "foundation/corelib.h"

#include <cxxabi.h>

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
#include <unordered_map>
#include <stdexcept>

#include <dlfcn.h>
#include <execinfo.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/console.h"
#include "foundation/singletons.h"

namespace mv {

// ---------------------------------------------------------------------------------------
// Text forms

namespace {

std::string float_text(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);  // shortest round-trip, e.g. "-1.5e-05"
    std::string out;
    if (sci[0] == '-') {
        out = "-";
        sci.erase(0, 1);
    }
    const auto epos = sci.find('e');
    const int exp = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : sci.substr(0, epos)) {
        if (c != '.') digits += c;
    }
    const int ndigits = static_cast<int>(digits.size());
    const int decpt = exp + 1;  // position of the decimal point after the first digit
    if (decpt <= -4 || decpt > 16) {
        out += digits.substr(0, 1);
        if (ndigits > 1) out += "." + digits.substr(1);
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += e;
    } else if (decpt <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
    } else if (decpt >= ndigits) {
        out += digits + std::string(static_cast<std::size_t>(decpt - ndigits), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." +
               digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
}

std::string quote_text(const std::string& s) {
    const bool has_single = s.find('\'') != std::string::npos;
    const bool has_double = s.find('"') != std::string::npos;
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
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

std::vector<std::pair<std::string, const Value*>> object_items(const Value& v, bool sorted) {
    std::vector<std::pair<std::string, const Value*>> items;
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
    if (sorted) {
        std::stable_sort(items.begin(), items.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return items;
}

std::string literal(const Value& v, bool quote, bool sorted) {
    switch (v.type()) {
        case Value::value_t::null: return "None";
        case Value::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case Value::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        case Value::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        case Value::value_t::number_float: return float_text(v.get<double>());
        case Value::value_t::string:
            return quote ? quote_text(v.get_ref<const std::string&>())
                         : v.get_ref<const std::string&>();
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

void pretty(const Value& v, std::size_t indent, std::size_t allowance, int width,
            std::string& out) {
    const std::string rep = repr_sorted(v);
    const std::size_t room = static_cast<std::size_t>(width) > indent + allowance
                                 ? static_cast<std::size_t>(width) - indent - allowance
                                 : 0;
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
            pretty(*items[i].second, inner + columns(key) + 2, last ? allowance + 1 : 1, width,
                   out);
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
    Entries entries;
    std::unordered_map<std::string, Entries::iterator> index;

    std::shared_ptr<void> get(const Value& key) const {
        auto it = index.find(key.dump());
        return it == index.end() ? nullptr : it->second->second;
    }
    void set(const Value& key, std::shared_ptr<void> value) {
        std::string text = key.dump();
        auto it = index.find(text);
        if (it != index.end()) {
            it->second->second = std::move(value);
            return;
        }
        entries.emplace_back(key, std::move(value));
        index.emplace(std::move(text), std::prev(entries.end()));
    }
    bool remove(const Value& key) {
        auto it = index.find(key.dump());
        if (it == index.end()) return false;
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

std::mutex& cache_lock() {
    static std::mutex m;
    return m;
}

// Caller holds cache_lock.
std::shared_ptr<CacheSection> find_section(std::string_view section) {
    auto& data = get_single(CACHE_SINGLE).data;
    auto it = data.find(std::string(section));
    if (it == data.end()) return nullptr;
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
    return make_section(section)->get(entry);
}

std::shared_ptr<void> cache_set(std::string_view section, const Value& entry,
                                std::shared_ptr<void> value) {
    std::lock_guard lock(cache_lock());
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

CacheView::CacheView(std::shared_ptr<detail::CacheSection> section)
    : section_(std::move(section)) {}

std::vector<Value> CacheView::keys() const {
    std::lock_guard lock(cache_lock());
    return section_->keys();
}

bool CacheView::contains(const Value& entry) const {
    std::lock_guard lock(cache_lock());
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
    return CacheView(found ? found : std::make_shared<CacheSection>());
}

// ---------------------------------------------------------------------------------------
// Console diagnostics

namespace {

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

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

std::string source_line(const std::string& file, std::size_t line) {
    std::ifstream in(file);
    std::string text;
    for (std::size_t i = 0; i < line && std::getline(in, text); ++i) {
    }
    return in ? text : std::string{};
}

}  // namespace

namespace detail {
std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}
}  // namespace detail

void dprint_values(std::string_view file, int line, const std::vector<Value>& values) {
    console_line("-- " + base_name(file) + "." + std::to_string(line) + ": " + joined(values));
}

void dprint2_values(std::string_view file, int line, std::string_view func,
                    const std::vector<Value>& values) {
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
        console_line("------: " + base_name(file) + "." + std::to_string(line) +
                     "-------------------");
    }
    console_line("------: " + joined(values));
}

void dump_values(const std::vector<Value>& values) {
    for (const auto& v : values) console_line(pformat(v));
}

namespace {

struct FramePlace {
    std::string function;
    std::string file;
    std::size_t line = 0;
};

// Runs `addr2line` (without a shell) on offsets of one module; empty when it cannot run.
std::vector<FramePlace> addr2line_places(const std::string& module,
                                         const std::vector<std::uintptr_t>& offsets) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"addr2line", "-f", "-C", "-e", module};
    for (auto offset : offsets) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%zx", static_cast<std::size_t>(offset));
        args.emplace_back(hex);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "addr2line", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (rc != 0) return {};
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};

    // Two lines per offset: the function, then "file:line" ("??" parts when unknown).
    std::vector<FramePlace> places;
    std::istringstream in(out);
    std::string function, where;
    while (places.size() < offsets.size() && std::getline(in, function) &&
           std::getline(in, where)) {
        FramePlace place;
        if (function != "??") place.function = function;
        const auto cut = where.find(" (discriminator");
        if (cut != std::string::npos) where.erase(cut);
        const auto colon = where.rfind(':');
        if (colon != std::string::npos) {
            place.file = where.substr(0, colon);
            if (place.file == "??") place.file.clear();
            place.line = std::strtoul(where.c_str() + colon + 1, nullptr, 10);
        }
        places.push_back(std::move(place));
    }
    if (places.size() != offsets.size()) return {};
    return places;
}

// Source places of return addresses, innermost first.
std::vector<FramePlace> frame_places(const std::vector<void*>& addresses) {
    std::vector<FramePlace> places(addresses.size());
    std::map<std::string, std::vector<std::size_t>> by_module;
    std::vector<std::uintptr_t> offsets(addresses.size(), 0);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        Dl_info info{};
        if (dladdr(addresses[i], &info) == 0 || info.dli_fname == nullptr) continue;
        if (info.dli_sname) places[i].function = detail::demangle(info.dli_sname);
        places[i].file = info.dli_fname;
        // A return address points past its call: step back into the call's own line.
        offsets[i] = reinterpret_cast<std::uintptr_t>(addresses[i]) -
                     reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1;
        by_module[info.dli_fname].push_back(i);
    }
    for (const auto& [module, indexes] : by_module) {
        std::vector<std::uintptr_t> mod_offsets;
        for (auto i : indexes) mod_offsets.push_back(offsets[i]);
        const auto found = addr2line_places(module, mod_offsets);
        for (std::size_t k = 0; k < found.size(); ++k) {
            FramePlace& place = places[indexes[k]];
            if (!found[k].function.empty()) place.function = found[k].function;
            if (!found[k].file.empty()) {
                place.file = found[k].file;
                place.line = found[k].line;
            }
        }
    }
    return places;
}

}  // namespace

void print_stack() {
    std::vector<void*> frames(256);
    frames.resize(static_cast<std::size_t>(backtrace(frames.data(), static_cast<int>(frames.size()))));
    const auto places = frame_places(frames);
    // Frames of the capture itself (an interposed backtrace) sit below print_stack.
    std::size_t innermost = 0;
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (places[i].function.rfind("mv::print_stack(", 0) == 0) {
            innermost = i;
            break;
        }
    }
    for (std::size_t i = places.size(); i-- > innermost;) {
        const FramePlace& place = places[i];
        std::string entry = "File \"" + place.file + "\", line " + std::to_string(place.line) +
                            ", in " + (place.function.empty() ? "??" : place.function);
        if (place.line > 0) {
            const std::string code = trimmed(source_line(place.file, place.line));
            if (!code.empty()) entry += "\n    " + code;
        }
        console_line(trimmed(entry));
    }
}

TimePoint start_time_exec() { return std::chrono::system_clock::now(); }

std::string elapsed_text(std::chrono::microseconds d, std::string_view message) {
    using namespace std::chrono;
    // Days are floored so the remaining seconds and microseconds are never negative.
    const auto days = floor<std::chrono::days>(d);
    const auto rest = d - days;
    const auto secs = floor<seconds>(rest);
    const auto micros = rest - secs;
    return std::string(message) + ": " + std::to_string(secs.count()) + " " +
           std::to_string(micros.count());
}

TimePoint elapsed_time_exec(TimePoint time1, std::string_view message) {
    const TimePoint now = std::chrono::system_clock::now();
    console_line(elapsed_text(
        std::chrono::duration_cast<std::chrono::microseconds>(now - time1), message));
    return now;
}

void deco1_trace(std::string_view name, std::string_view type_text, const Value& args) {
    std::string seq = "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) seq += ", ";
        seq += repr_form(args[i]);
    }
    if (args.size() == 1) seq += ",";
    seq += ")";
    console_line("deco1 " + std::string(name) + ": " + std::string(type_text) + " " + seq);
}

}  // namespace mv
