#pragma once
// Time stamps and generated names checked by their shape, without a regular expression.
#include <cctype>
#include <string_view>

namespace mvtest {

// Whether `text` has the shape of `pattern`: each '#' of the pattern stands for one digit,
// every other character for itself.
inline bool has_shape(std::string_view text, std::string_view pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (pattern[i] == '#' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

}  // namespace mvtest
