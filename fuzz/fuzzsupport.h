#pragma once
// What the fuzz targets share: a quiet console and a scratch folder of the process.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "foundation/console.h"

namespace mvfuzz {

// Console lines are part of what the targets run, but not worth the time to print.
inline void quiet_console() {
    mv::set_console_out([](std::string_view) {});
    mv::set_console_err([](std::string_view) {});
}

// A fresh folder under the temporary folder, removed when the process ends normally.
inline const std::filesystem::path& scratch() {
    // Never destroyed: the exit handler still needs it.
    static const std::filesystem::path* folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "mvfuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        auto* made = new std::filesystem::path(std::filesystem::canonical(pattern));
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*folder, ec);
        });
        return made;
    }();
    return *folder;
}

inline void write_file(const std::filesystem::path& file, std::string_view content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Fails the run with the message: a broken property, not a crash of the code under test.
[[noreturn]] inline void broken(std::string_view what) {
    std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace mvfuzz
