#pragma once
// Paths written in event and settings files, which come from Windows installations:
// backslashes are separators, and a drive-letter path ("C:\...") is a full path that can
// never exist here. Every path read from an event or settings file goes through here.
// Header-only so that the settings and every eventdb library use it without linking one
// another.
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace mv::pathlayer {

// "X:..." (second character ':'): a path on a Windows drive.
inline bool has_drive(std::string_view p) { return p.size() >= 2 && p[1] == ':'; }

// A full path: begins with a separator of either kind or names a drive.
inline bool is_full(std::string_view p) { return (!p.empty() && (p[0] == '/' || p[0] == '\\')) || has_drive(p); }

// Backslashes become separators.
inline std::string separators(std::string_view p) {
    std::string out(p);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// Absolute, normalised form of `p` ("." and ".." folded, separators collapsed, no trailing
// separator). A relative `p` is taken against `base`, itself made absolute against the
// working folder. A drive path stays a drive path: it is never joined to any folder.
inline std::string absolute(std::string_view p, std::string_view base) {
    namespace fs = std::filesystem;
    // Already in the form made here: "/" then names, no ".", "..", empty name or backslash.
    const auto normal = [](std::string_view q) {
        if (q.size() < 2 || q[0] != '/' || q.back() == '/' || q.find('\\') != std::string_view::npos) return false;
        for (std::size_t at = 1; at <= q.size();) {
            const std::size_t end = std::min(q.find('/', at), q.size());
            const std::string_view name = q.substr(at, end - at);
            if (name.empty() || name == "." || name == "..") return false;
            at = end + 1;
        }
        return true;
    };
    if (normal(p)) return std::string(p);
    std::string local = separators(p);
    fs::path full;
    if (is_full(p)) {
        full = fs::path(local);
    } else {
        std::string b = separators(base);
        fs::path root = has_drive(b) ? fs::path(b) : fs::path(b).is_absolute() ? fs::path(b) : fs::current_path() / b;
        full = root / local;
    }
    std::string out = full.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/' && !(out.size() == 3 && has_drive(out))) out.pop_back();
    if (out.empty()) out.assign(1, '.');
    return out;
}

// Absolute form against the working folder (not asked for when `p` is already full).
inline std::string absolute(std::string_view p) {
    return absolute(p, is_full(p) ? std::string() : std::filesystem::current_path().string());
}

// Folder part of an absolute path made by `absolute`.
inline std::string parent(std::string_view abs) {
    std::string out = std::filesystem::path(separators(abs)).parent_path().string();
    return out.empty() ? std::string(abs) : out;
}

// Joins a file name to a folder of either form.
inline std::string join(std::string_view folder, std::string_view name) {
    return (std::filesystem::path(separators(folder)) / separators(name)).string();
}

// Whether `abs` (a result of `absolute`) is an existing regular file here. A drive path is
// never looked up: relative to the working folder it would name some other file.
inline bool is_regular_file(std::string_view abs) {
    if (has_drive(abs)) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path(std::string(abs)), ec);
}

}  // namespace mv::pathlayer
