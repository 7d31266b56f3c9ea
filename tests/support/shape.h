#pragma once
// Time stamps and generated names checked by their shape, without a regular expression.
#include <cctype>
#include <string>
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

// A round feed's text (or its "params") with its "stamp" value, made per request, blanked.
inline std::string without_stamp(std::string body) {
    const std::string key = "\"stamp\": \"";
    const auto start = body.find(key);
    if (start == std::string::npos) return body;
    const auto end = body.find('"', start + key.size());
    if (end != std::string::npos) body.erase(start + key.size(), end - start - key.size());
    return body;
}

}  // namespace mvtest
