/*
 * Takes a SQLite lock through a connection of its own, and changes a database file from outside:
 * by a commit, by renaming a copy over it, or by running the sqlite3 program. A hold lasts as long
 * as db_ is set. The constructor either gets the lock or closes everything and throws; release(),
 * commit() and the destructor end the hold. replace_by_rename() builds on an exclusive hold, while
 * foreign_sql() uses no hold at all.
 */
#include "support/foreignlock.h"

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "foundation/filekit.h"

namespace mvtest {

ForeignLock::ForeignLock(const std::filesystem::path& file, Hold hold) {
    if (sqlite3_open_v2(file.string().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, so the reason is read from
        // it before it is closed.
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close_v2(db_);
        throw std::runtime_error("foreign lock: cannot open " + file.string() + ": " + msg);
    }
    // A lock held elsewhere is waited for up to 10 s before BEGIN gives up.
    sqlite3_busy_timeout(db_, 10000);
    const char* begin = hold == Hold::exclusive ? "BEGIN EXCLUSIVE" : hold == Hold::reserved ? "BEGIN IMMEDIATE" : "BEGIN";
    bool locked = sqlite3_exec(db_, begin, nullptr, nullptr, nullptr) == SQLITE_OK;
    // A plain BEGIN takes no lock until the first read, so a shared hold needs a row from joueur;
    // an empty table counts as a failure.
    if (locked && hold == Hold::shared) {
        // A statement stepped and not finished keeps the read, and its lock, going.
        locked = sqlite3_prepare_v2(db_, "select Ref from joueur", -1, &reading_, nullptr) == SQLITE_OK &&
                 sqlite3_step(reading_) == SQLITE_ROW;
    }
    // The destructor does not run for a constructor that throws, so statement and connection are
    // closed here, after the message is copied.
    if (!locked) {
        const std::string msg = sqlite3_errmsg(db_);
        sqlite3_finalize(reading_);
        reading_ = nullptr;
        sqlite3_close_v2(db_);
        throw std::runtime_error("foreign lock: cannot lock " + file.string() + ": " + msg);
    }
}

ForeignLock::~ForeignLock() { release(); }

void ForeignLock::release() {
    if (!db_) return;
    // sqlite3_close_v2 puts off the real closing while a statement is open, so the read ends
    // first.
    sqlite3_finalize(reading_);
    reading_ = nullptr;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void ForeignLock::commit(const std::string& sql) {
    if (!db_) throw std::runtime_error("foreign lock: commit after the hold ended");
    // Ends the read but not its transaction: a shared hold must still gain the write lock below,
    // which other readers can prevent.
    sqlite3_finalize(reading_);
    reading_ = nullptr;
    char* err = nullptr;
    // Execution stops at the first statement that fails, so COMMIT is not reached and release()
    // rolls the changes back.
    if (sqlite3_exec(db_, (sql + ";COMMIT").c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string msg = err ? err : "failed";
        sqlite3_free(err);
        release();
        throw std::runtime_error("foreign lock: cannot commit " + sql + ": " + msg);
    }
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void replace_by_rename(const std::filesystem::path& file,
                       const std::function<void(const std::filesystem::path&)>& change) {
    namespace fs = std::filesystem;
    const auto fail = [](const std::string& what) {
        throw std::system_error(errno, std::generic_category(), "replace by rename: " + what);
    };
    // Closing any descriptor of a file drops every POSIX lock this process holds on it, the
    // SQLite lock included: the copy is read through a descriptor opened before the lock and
    // closed only after the lock has ended (it is declared before the lock, so it outlives it).
    mv::UniqueFd source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) fail("cannot open " + file.string());
    ForeignLock hold(file);
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) fail("cannot stat " + file.string());
    // Beside the original, so that the rename stays within one file system and replaces the file
    // in one step.
    const fs::path copy = file.string() + ".saving";
    try {
        const auto bytes = mv::read_all(source.get(), std::numeric_limits<std::size_t>::max());
        if (!bytes) fail("cannot read " + file.string());
        mv::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
        if (!out.valid()) fail("cannot create " + copy.string());
        // The copy is closed before `change` gets its path, and an error reported only at closing
        // counts as a failed write.
        if (!mv::write_all(out.get(), *bytes) || out.close() != 0) fail("cannot write " + copy.string());
        if (change) change(copy);
        fs::rename(copy, file);
    } catch (...) {
        // The error_code form keeps a failed removal from replacing the exception being passed on.
        std::error_code ec;
        fs::remove(copy, ec);
        throw;
    }
    // The lock belongs to the replaced file; whoever opens the path after the rename gets the new
    // one, which this hold does not lock.
    hold.release();
}

void foreign_sql(const std::filesystem::path& file, const std::string& sql) {
    const std::string path = file.string();
    // No shell is involved, so `sql` needs no quoting; -bail makes the program stop at the first
    // error.
    char* const argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-bail"), const_cast<char*>(path.c_str()),
                          const_cast<char*>(sql.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, argv, environ) != 0)
        throw std::runtime_error("foreign sql: cannot start sqlite3");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("foreign sql: cannot wait for sqlite3");
    }
    // A child ended by a signal has no exit status and counts as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("foreign sql: sqlite3 failed on " + path + ": " + sql);
}

}  // namespace mvtest
