#pragma once
// The console-line writer out and the text forms of its arguments. Header-only: the
// lines go through the console sink of the singletons library.
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/console.h"
#include "foundation/textkit.h"
#include "foundation/value.h"

namespace mv {

// Text forms used by out: decimal whole numbers; fractional numbers always show a
// fraction or an exponent (1.0, 2.5, 1e-05, 1e+16); a Value's scalars likewise, null
// "None", booleans "True"/"False", texts unchanged, lists and maps in JSON form.
inline std::string whole_text(long long value) { return std::to_string(value); }
inline std::string whole_text(unsigned long long value) { return std::to_string(value); }
inline std::string value_text(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return "None";
        case Value::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Value::value_t::string: return value.get<std::string>();
        case Value::value_t::number_integer: return whole_text(value.get<long long>());
        case Value::value_t::number_unsigned: return whole_text(value.get<unsigned long long>());
        case Value::value_t::number_float: return fraction_text(value.get<double>());
        default: return value.dump();
    }
}

// Text form of one argument of out: a text is taken unchanged, any other value takes its
// own text form.
template <class T>
std::string out_text(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "True" : "False";
    } else if constexpr (std::is_same_v<T, char>) {
        return std::string(1, value);
    } else if constexpr (std::is_same_v<T, Value>) {
        return value_text(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return whole_text(static_cast<long long>(value));
    } else if constexpr (std::is_integral_v<T>) {
        return whole_text(static_cast<unsigned long long>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return fraction_text(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return value.string();
    } else {
        std::ostringstream text;
        text << value;
        return text.str();
    }
}

// The text of out's line: the text forms of the values joined by one blank.
template <class... A>
std::string out_line(const A&... values) {
    std::string line;
    [[maybe_unused]] bool first = true;
    ((line += (first ? "" : " "), line += out_text(values), first = false), ...);
    return line;
}

// One console line: out_line of the values, written through the console sink under
// goutlock. out() writes an empty line.
template <class... A>
void out(const A&... values) {
    console_line(out_line(values...));
}

}  // namespace mv
