#pragma once
// Core library: product version, text forms of values, the process-wide cache with its
// memoising wrapper `zached`, and the console diagnostics (dprint, dump, timing, tracing).
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "foundation/value.h"

namespace mv {

inline constexpr std::string_view VERSION = "1.6.28.r2";
// Name of the process singleton whose data map is the cache.
inline constexpr std::string_view CACHE_SINGLE = "app_cache";

// ---------------------------------------------------------------------------------------
// Text forms

// str form: a text unchanged, null "None", bools "True"/"False", whole numbers in decimal,
// floats as the shortest round-trip decimal with a fractional part or an exponent
// (1.0, 2.5, 1e-05, 1e+16), maps and lists in literal form ({'a': 1}, [1, 'x']).
std::string text_form(const Value& v);
// Quoted literal form: as text_form, but a text is quoted ('abc', "it's").
std::string repr_form(const Value& v);
// repr_form with map entries in sorted key order, as the pretty-printer shows them.
std::string repr_sorted(const Value& v);
// Pretty-printed form: one line when it fits in `width` columns, else nested maps and lists
// spread over several lines; map entries in sorted key order. No final line break.
std::string pformat(const Value& v, int width = 80);

// ---------------------------------------------------------------------------------------
// Process cache. Sections are maps from an entry key (a text, or an array holding the
// fixed sequence of positional arguments) to a type-erased value; a null pointer is the
// null value. The cache holds the value itself: every caller receives the same object.
// Each operation below is indivisible (one lock for the whole cache).

namespace detail {
struct CacheSection;
}

// Records the owner (the HTTP application) on the cache singleton.
void cache_init(std::shared_ptr<void> owner);
// The value under `entry`, or null when absent; makes the section empty when missing.
std::shared_ptr<void> cache_get(std::string_view section, const Value& entry);
// Stores `value` under `entry` (replacing any earlier value), making the section when
// missing; answers `value`.
std::shared_ptr<void> cache_set(std::string_view section, const Value& entry, std::shared_ptr<void> value);
// Whether the section has been made.
bool cache_has_section(std::string_view section);
// Keys of a section in insertion order; empty (and nothing made) when it does not exist.
std::vector<Value> cache_keys(std::string_view section);
// Removes one entry; answers whether it was there. Never makes the section.
bool cache_remove(std::string_view section, const Value& entry);

// A view of one section that takes the cache lock for each step. When the section existed
// at cache_list time the view is live (changes reach the cache); otherwise it works on a
// fresh empty map that is not stored.
class CacheView {
public:
    explicit CacheView(std::shared_ptr<detail::CacheSection> section);
    std::vector<Value> keys() const;
    bool contains(const Value& entry) const;
    std::shared_ptr<void> get(const Value& entry) const;
    void set(const Value& entry, std::shared_ptr<void> value);
    bool remove(const Value& entry);
    std::size_t size() const;
    bool empty() const { return size() == 0; }

private:
    std::shared_ptr<detail::CacheSection> section_;
};

CacheView cache_list(std::string_view section);

// Named arguments of a wrapped function: passed through, never part of the cache key.
struct Kwargs {
    Value values = Value::object();
};

namespace detail {
template <class Arg>
void add_key_part(Value& key, const Arg& arg) {
    if constexpr (!std::is_same_v<std::decay_t<Arg>, Kwargs>) key.push_back(Value(arg));
}
}  // namespace detail

// Memoising wrapper: results are kept in cache section `section` under the array of the
// positional arguments (Kwargs arguments excluded). A null result is stored too but counts
// as a miss, so the function runs again next time. An exception of `f` reaches the caller
// and nothing is stored. The cache lock is never held while `f` runs.
template <class R, class... A>
std::function<std::shared_ptr<R>(A...)> zached(std::string section, std::function<std::shared_ptr<R>(A...)> f) {
    return [section = std::move(section), f = std::move(f)](A... args) -> std::shared_ptr<R> {
        Value key = Value::array();
        (detail::add_key_part(key, args), ...);
        if (auto hit = cache_get(section, key)) return std::static_pointer_cast<R>(hit);
        std::shared_ptr<R> result = f(std::forward<A>(args)...);
        cache_set(section, key, result);
        return result;
    };
}

// Same, for lambdas and plain functions: zached("db", [](std::string p) {...}).
template <class F>
auto zached(std::string section, F f) {
    return zached(std::move(section), std::function(std::move(f)));
}

// ---------------------------------------------------------------------------------------
// Console diagnostics: every line goes through the console sink.

namespace detail {
template <class T>
Value to_value(const T& v) {
    if constexpr (std::is_same_v<T, Value>) {
        return v;
    } else {
        return Value(v);
    }
}
std::string demangle(const char* name);
template <class Arg>
void add_type_name(std::string& names) {
    if constexpr (!std::is_same_v<std::decay_t<Arg>, Kwargs>) {
        if (!names.empty()) names += ", ";
        names += demangle(typeid(std::decay_t<Arg>).name());
    }
}
}  // namespace detail

// "-- " + file base name + "." + line + ": " + texts joined by one blank.
std::string dprint_text(std::string_view file, int line, const std::vector<Value>& values);
// Writes dprint_text as a console line.
void dprint_values(std::string_view file, int line, const std::vector<Value>& values);
// Header "------: F.L-------------------" when the calling function (F.N) changes, then
// "------: " + texts.
void dprint2_values(std::string_view file, int line, std::string_view func, const std::vector<Value>& values);
// Each value pretty-printed, in order.
void dump_values(const std::vector<Value>& values);

template <class... T>
void dprint_at(std::string_view file, int line, std::string_view /*func*/, const T&... args) {
    dprint_values(file, line, std::vector<Value>{detail::to_value(args)...});
}

template <class... T>
std::string dprint_text_at(std::string_view file, int line, const T&... args) {
    return dprint_text(file, line, std::vector<Value>{detail::to_value(args)...});
}

template <class... T>
void dprint2_at(std::string_view file, int line, std::string_view func, const T&... args) {
    dprint2_values(file, line, func, std::vector<Value>{detail::to_value(args)...});
}

template <class... T>
void dump(const T&... args) {
    dump_values(std::vector<Value>{detail::to_value(args)...});
}

// The current call stack, outermost call first, one entry per item (file, line, function).
void print_stack();

using TimePoint = std::chrono::system_clock::time_point;
TimePoint start_time_exec();
// Writes "message: S U" (S: whole seconds of the elapsed time without its whole days,
// U: its microseconds without its whole seconds) and answers the current time.
TimePoint elapsed_time_exec(TimePoint time1, std::string_view message = "");
// The line elapsed_time_exec writes for a duration `d`.
std::string elapsed_text(std::chrono::microseconds d, std::string_view message);

// The line a deco1 wrapper writes: "deco1 " + name + ": " + type + " " + args as a tuple.
void deco1_trace(std::string_view name, std::string_view type_text, const Value& args);

// Call-tracing wrapper: each call writes its deco1 line (Kwargs arguments not shown), then
// calls `f`; an exception of `f` reaches the caller unchanged.
template <class R, class... A>
std::function<R(A...)> deco1(std::string name, std::function<R(A...)> f) {
    return [name = std::move(name), f = std::move(f)](A... args) -> R {
        Value shown = Value::array();
        (detail::add_key_part(shown, args), ...);
        std::string types;
        (detail::add_type_name<A>(types), ...);
        deco1_trace(name, "tuple<" + types + ">", shown);
        return f(std::forward<A>(args)...);
    };
}

template <class F>
auto deco1(std::string name, F f) {
    return deco1(std::move(name), std::function(std::move(f)));
}

}  // namespace mv

#define DPRINT(...) ::mv::dprint_at(__FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
// The text of DPRINT's line, for a caller that writes it its own way.
#define DPRINT_TEXT(...) ::mv::dprint_text_at(__FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define DPRINT2(...) ::mv::dprint2_at(__FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
