#pragma once
// Another program's hold on a SQLite pairing file: a connection of its own (the SQLite
// library, not the server's ODBC connections) that keeps the file locked with
// BEGIN EXCLUSIVE, as a pairing program saving its file would, until release().
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace mvtest {

// The bound, on a loaded machine, of an answer that another program's lock must not hold up:
// well under the busy wait (5 s by default) that a use waiting for the lock would take.
inline constexpr std::chrono::milliseconds kAnsweredAtOnce{3000};

class ForeignLock {
public:
    // exclusive: no one else reads or writes; reserved (BEGIN IMMEDIATE): a writer before its
    // commit, which others still read; shared: a reader in the middle of its read, which keeps
    // others' commits out of a file with a rollback journal (not out of a WAL file).
    enum class Hold { exclusive, reserved, shared };
    // Locks the file at once; throws std::runtime_error when it cannot.
    explicit ForeignLock(const std::filesystem::path& file, Hold hold = Hold::exclusive);
    ~ForeignLock();
    ForeignLock(const ForeignLock&) = delete;
    ForeignLock& operator=(const ForeignLock&) = delete;

    // Ends the hold (nothing was changed through it).
    void release();
    // Makes the changes of `sql` and commits them, which ends the hold; throws
    // std::runtime_error when they fail (nothing is changed then).
    void commit(const std::string& sql);

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* reading_ = nullptr;  // the read a shared hold is in
};

// Replaces `file` by a fresh copy of itself, the way a pairing program saves: the file's
// lock is held from before the copy is read until after the rename. `change` may alter the
// copy (a path) before the rename.
void replace_by_rename(const std::filesystem::path& file,
                       const std::function<void(const std::filesystem::path&)>& change = {});

// Runs `sql` on `file` in another process (the sqlite3 program), as another program
// changing the file would; throws std::runtime_error when it fails.
void foreign_sql(const std::filesystem::path& file, const std::string& sql);

}  // namespace mvtest
