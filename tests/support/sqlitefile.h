#pragma once
// A SQLite file read directly (a read-only connection of its own, none of the server's code),
// to check what a copy or a pairing file holds.
#include <filesystem>
#include <string>
#include <vector>

namespace mvtest {

// The first column of each row of `sql` on `file` ("NULL" for a null); when the file cannot
// be opened or the statement fails, one entry: SQLite's message.
std::vector<std::string> sqlite_texts(const std::filesystem::path& file, const std::string& sql);

// "ok" when SQLite finds the file sound ("PRAGMA integrity_check"), else what it found.
std::string integrity_of(const std::filesystem::path& file);

}  // namespace mvtest
