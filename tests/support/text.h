#pragma once
// Edits of the texts the tests write (event files, settings, pages they compare).
#include <string>

namespace mvtest {

// `text` with each `from` replaced by `to`, from the left; what was put in is not looked at
// again. An empty `from` changes nothing.
inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace mvtest
