#include "support/foreignlock.h"

#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace mvtest {

ForeignLock::ForeignLock(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.string().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close_v2(db_);
        throw std::runtime_error("foreign lock: cannot open " + file.string() + ": " + msg);
    }
    sqlite3_busy_timeout(db_, 10000);
    if (sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const std::string msg = sqlite3_errmsg(db_);
        sqlite3_close_v2(db_);
        throw std::runtime_error("foreign lock: cannot lock " + file.string() + ": " + msg);
    }
}

ForeignLock::~ForeignLock() { release(); }

void ForeignLock::release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void replace_by_rename(const std::filesystem::path& file,
                       const std::function<void(const std::filesystem::path&)>& change) {
    namespace fs = std::filesystem;
    ForeignLock hold(file);
    const fs::path copy = file.string() + ".saving";
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    if (change) change(copy);
    fs::rename(copy, file);
    hold.release();
}

void foreign_sql(const std::filesystem::path& file, const std::string& sql) {
    const std::string path = file.string();
    char* const argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-bail"), const_cast<char*>(path.c_str()),
                          const_cast<char*>(sql.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, argv, environ) != 0)
        throw std::runtime_error("foreign sql: cannot start sqlite3");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("foreign sql: cannot wait for sqlite3");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("foreign sql: sqlite3 failed on " + path + ": " + sql);
}

}  // namespace mvtest
