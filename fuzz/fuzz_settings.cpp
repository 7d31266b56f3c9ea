// The INI settings reader: any text either loads or fails with SettingsError, and every
// lookup afterwards answers (a bounded value or nothing) without throwing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "fuzz/fuzzsupport.h"

namespace {

std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(" \t\r") - first + 1));
}

// Each lookup may take milliseconds on a value that fans out: a few dozen per input.
constexpr std::size_t kMaxSections = 4;
constexpr std::size_t kMaxKeys = 12;

// The key names the text may hold, once each: what stands before "=" or ":" on a line, and
// every "%(name)s" reference.
std::vector<std::string> key_names(std::string_view text) {
    std::vector<std::string> names = {"..", "file", "port"};
    auto add = [&names](std::string name) {
        if (names.size() < kMaxKeys && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    };
    std::size_t start = 0;
    while (start < text.size() && names.size() < kMaxKeys) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        std::size_t sign = line.find_first_of("=:");
        if (sign != std::string_view::npos) add(trimmed(line.substr(0, sign)));
        for (std::size_t p = line.find("%("); p != std::string_view::npos; p = line.find("%(", p + 2)) {
            std::size_t close = line.find(')', p);
            if (close == std::string_view::npos) break;
            add(std::string(line.substr(p + 2, close - p - 2)));
        }
        start = end + 1;
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (mvfuzz::quiet_console(), true);
    (void)quiet;
    const std::string_view text = mvfuzz::as_text(data, size);
    mv::Settings cfg;
    try {
        cfg.read_text(text, "fuzz.ini");
    } catch (const mv::SettingsError&) {
        // what came before the faulty line stays, and is read below
    }
    std::vector<std::string> sections = cfg.section_names();
    sections.emplace_back("DEFAULT");
    if (sections.size() > kMaxSections) sections.resize(kMaxSections);
    const std::vector<std::string> keys = key_names(text);
    for (const std::string& section : sections) {
        for (const std::string& key : keys) {
            // Never throws; references add at most 1 MiB to a value as written.
            auto value = cfg.find_climbing(section, key);
            if (value && value->size() > 1024 * 1024 + text.size()) mvfuzz::broken("expanded value beyond its bound");
        }
        try {
            cfg.section_map(section);
        } catch (const mv::SettingsError&) {
        }
    }
    try {
        cfg.set("fuzz", "stored", text);
        if (text.find('%') == std::string_view::npos && cfg.get("fuzz", "stored") != text)
            mvfuzz::broken("a value without percent signs reads back different");
    } catch (const mv::SettingsError&) {
    }
    return 0;
}
