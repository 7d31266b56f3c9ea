#pragma once
// A SQLite file read directly (a read-only connection of its own, none of the server's code),
// to check what a copy or a pairing file holds.
#include <filesystem>
#include <string>
#include <vector>

struct sqlite3;

namespace mvtest {

// The first column of each row of `sql` on `file` ("NULL" for a null); when the file cannot
// be opened or the statement fails, one entry: SQLite's message.
std::vector<std::string> sqlite_texts(const std::filesystem::path& file, const std::string& sql);

// What a pairing file holds, a text per row of `info`, then per row of `joueur` (every column
// quoted), in file order: two copies of one file answer the same.
std::vector<std::string> pairing_rows(const std::filesystem::path& file);

// "ok" when SQLite finds the file sound ("PRAGMA integrity_check"), else what it found.
std::string integrity_of(const std::filesystem::path& file);

// Another program's connection to a SQLite file that stays open while this object lives: in
// WAL mode, what it commits stays in the write-ahead log (it checkpoints nothing, and no
// other connection's close empties the log while it is open).
class OpenConnection {
public:
    // Throws std::runtime_error when the file cannot be opened.
    explicit OpenConnection(const std::filesystem::path& file);
    ~OpenConnection();
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
    // Runs `sql` (committed on its own); throws std::runtime_error when it fails.
    void exec(const std::string& sql);
    // The first column of each row of `sql` ("NULL" for a null), read as any program that
    // may write reads it (a journal a cut left is rolled back first); throws
    // std::runtime_error when it fails.
    std::vector<std::string> texts(const std::string& sql);

private:
    sqlite3* db_ = nullptr;
};

}  // namespace mvtest
