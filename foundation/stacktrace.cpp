/*
 * Turns the running thread's return addresses into readable text. The addresses are captured
 * first, then matched to their loaded modules through dladdr, and addr2line refines each match to
 * a source file and line. Whatever addr2line cannot tell falls back to the symbol and module path
 * from dladdr. The frames are finally reversed, so the outermost call comes first, and source text
 * is added where it can be read.
 */
#include "foundation/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "foundation/command.h"
#include "foundation/textkit.h"

namespace mv {

std::string demangled(const char* name) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so the pointer releases it with free rather
    // than delete.
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

namespace {

struct FramePlace {
    std::string function;
    std::string file;
    std::size_t line = 0;
};

// Runs `addr2line` (without a shell) on offsets of one module; empty when it cannot run.
std::vector<FramePlace> addr2line_places(const std::string& module, const std::vector<std::uintptr_t>& offsets) {
    std::vector<std::string> args{"addr2line", "-f", "-C", "-e", module};
    for (auto offset : offsets) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%zx", static_cast<std::size_t>(offset));
        args.emplace_back(hex);
    }
    const CommandResult run = run_command(args, false);
    if (run.status != 0) return {};
    const std::string& out = run.output;

    // Two lines per offset: the function, then "file:line" ("??" parts when unknown).
    std::vector<FramePlace> places;
    std::istringstream in(out);
    std::string function, where;
    while (places.size() < offsets.size() && std::getline(in, function) && std::getline(in, where)) {
        FramePlace place;
        if (function != "??") place.function = function;
        const auto cut = where.find(" (discriminator");
        // Drops a trailing note that would follow the line number: "a.cpp:12 (discriminator 3)"
        // becomes "a.cpp:12".
        if (cut != std::string::npos) where.erase(cut);
        // The last colon is the one before the line number, so a path that holds colons stays
        // whole.
        const auto colon = where.rfind(':');
        if (colon != std::string::npos) {
            place.file = where.substr(0, colon);
            if (place.file == "??") place.file.clear();
            place.line = std::strtoul(where.c_str() + colon + 1, nullptr, 10);
        }
        places.push_back(std::move(place));
    }
    // Answers are matched to offsets by position alone, so a short reply is dropped entirely
    // rather than risk giving a frame another frame's place.
    if (places.size() != offsets.size()) return {};
    return places;
}

// Source places of return addresses, innermost first.
std::vector<FramePlace> frame_places(const std::vector<void*>& addresses) {
    // One slot per address, in the same order; a frame that dladdr cannot resolve keeps its slot,
    // left empty.
    std::vector<FramePlace> places(addresses.size());
    std::map<std::string, std::vector<std::size_t>> by_module;
    std::vector<std::uintptr_t> offsets(addresses.size(), 0);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        Dl_info info{};
        if (dladdr(addresses[i], &info) == 0 || info.dli_fname == nullptr) continue;
        if (info.dli_sname) places[i].function = demangled(info.dli_sname);
        places[i].file = info.dli_fname;
        // A return address points past its call: step back into the call's own line.
        offsets[i] =
            reinterpret_cast<std::uintptr_t>(addresses[i]) - reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1;
        by_module[info.dli_fname].push_back(i);
    }
    // Grouping by module costs one addr2line run per module instead of one per frame; indexes[k]
    // leads answer k back to its frame.
    for (const auto& [module, indexes] : by_module) {
        std::vector<std::uintptr_t> mod_offsets;
        for (auto i : indexes) mod_offsets.push_back(offsets[i]);
        const auto found = addr2line_places(module, mod_offsets);
        for (std::size_t k = 0; k < found.size(); ++k) {
            FramePlace& place = places[indexes[k]];
            if (!found[k].function.empty()) place.function = found[k].function;
            // File and line are replaced together, so a line number is never paired with the
            // module path set from dladdr.
            if (!found[k].file.empty()) {
                place.file = found[k].file;
                place.line = found[k].line;
            }
        }
    }
    return places;
}

std::string source_line(const std::string& file, std::size_t line) {
    std::ifstream in(file);
    std::string text;
    for (std::size_t i = 0; i < line && std::getline(in, text); ++i) {
    }
    // A file that cannot be opened, or that ends before the wanted line, leaves the stream failed
    // and gives an empty text.
    return in ? text : std::string{};
}

}  // namespace

std::vector<std::string> call_stack() {
    // Room for 256 frames; in a deeper stack the outermost calls are missing.
    std::vector<void*> frames(256);
    frames.resize(static_cast<std::size_t>(backtrace(frames.data(), static_cast<int>(frames.size()))));
    const auto places = frame_places(frames);
    // This function's frame, and those of the capture (an interposed backtrace) below it,
    // are left out.
    std::size_t outermost_left_out = 0;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const std::string& function = places[i].function;  // "mv::call_stack[abi:cxx11]()"
        // The name may carry an ABI tag in brackets before its parameters, hence two prefixes. If
        // neither matches, no frame is left out.
        if (function.rfind("mv::call_stack(", 0) == 0 || function.rfind("mv::call_stack[", 0) == 0) {
            outermost_left_out = i + 1;
            break;
        }
    }
    std::vector<std::string> entries;
    // The test compares before it decrements, so the unsigned index cannot wrap: with 5 places and
    // 2 left out, the body sees 4, 3 and 2.
    for (std::size_t i = places.size(); i-- > outermost_left_out;) {
        const FramePlace& place = places[i];
        std::string entry = "File \"" + place.file + "\", line " + std::to_string(place.line) + ", in " +
                            (place.function.empty() ? "??" : place.function);
        if (place.line > 0) {
            const std::string code(trim(source_line(place.file, place.line)));
            if (!code.empty()) entry += "\n    " + code;
        }
        entries.emplace_back(trim(entry));
    }
    return entries;
}

}  // namespace mv
