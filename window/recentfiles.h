#pragma once
// The recent-files list of the control window: the event files the operator opened,
// newest first, kept in "app.json" of the user's data folder. These are the list's own
// steps; the window's "Récents" submenu and its opening commands are operations of MyApp
// (window/controlwindow.h).
//
// app.json is a JSON array of texts written with an indentation of 4 and every character
// outside ASCII as a \u escape (lower-case hexadecimal), so the file holds ASCII only.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace mv {

// The greatest number of paths the list keeps.
inline constexpr std::size_t max_mru = 10;

// The list stored in `mru_file`; empty, silently, when the file is missing, unreadable,
// not JSON, or not an array of texts.
std::vector<std::string> read_recent_files(const std::filesystem::path& mru_file);

// Cuts the list to its first max_mru paths.
void trim_recent_files(std::vector<std::string>& recent_files);

// Moves `filename` to the front: its first occurrence is removed (nothing happens when it
// is not there) and it is inserted first. Does not trim.
void put_on_top(std::vector<std::string>& recent_files, const std::string& filename);

// The text of app.json for the list ("[]" for an empty list, no final line break).
std::string recent_files_json(const std::vector<std::string>& recent_files);

// Rewrites `mru_file` with recent_files_json, through a temporary file synced and renamed
// over it (the old list stays when the write fails). Throws std::runtime_error when the file
// cannot be written (or a path is not valid UTF-8).
void write_recent_files(const std::filesystem::path& mru_file, const std::vector<std::string>& recent_files);

}  // namespace mv
