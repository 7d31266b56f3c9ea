// A pairing program saving its file, in a process of its own (SQLite's locks keep out other
// processes; within one process its connections share them):
//
//   foreignsave FILE READY HOLD_MS SQL
//
// Saves FILE as replace_by_rename does, running SQL on the copy; once the copy is made and
// changed, creates the file READY and keeps the lock HOLD_MS milliseconds more before the
// rename. Exits 0 when the save is done, 1 with the reason otherwise.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/foreignlock.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: foreignsave FILE READY HOLD_MS SQL\n");
        return 1;
    }
    const std::string ready = argv[2];
    const int hold_ms = std::stoi(argv[3]);
    const std::string sql = argv[4];
    try {
        mvtest::replace_by_rename(argv[1], [&](const std::filesystem::path& copy) {
            sqlite3* db = nullptr;
            const int opened = sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
            char* error = nullptr;
            const int ran = opened == SQLITE_OK ? sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) : opened;
            const std::string why = error ? error : db ? sqlite3_errmsg(db) : "out of memory";
            sqlite3_free(error);
            sqlite3_close_v2(db);
            if (ran != SQLITE_OK) throw std::runtime_error("cannot change the copy: " + why);
            if (!std::ofstream(ready)) throw std::runtime_error("cannot create " + ready);
            std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "foreignsave: %s\n", e.what());
        return 1;
    }
    return 0;
}
