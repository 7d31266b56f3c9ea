/*
 * Reads and writes SQLite files for tests through the plain C API. The free functions open a
 * read-only connection per call and put a failure's message in the result, while OpenConnection
 * keeps one read-write connection and throws.
 */
#include "support/sqlitefile.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace mvtest {

std::vector<std::string> sqlite_texts(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // SQLite can hand out a handle even when opening fails, so it is owned before the result is
    // checked.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    if (opened != SQLITE_OK) return {raw ? sqlite3_errmsg(raw) : "out of memory"};
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {sqlite3_errmsg(raw)};
    // Declared after db, so the statement is finalized before its connection closes.
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(st, sqlite3_finalize);
    std::vector<std::string> rows;
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) return rows;
        // A failure midway discards the rows read so far, leaving the message alone.
        if (rc != SQLITE_ROW) return {sqlite3_errmsg(raw)};
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        rows.emplace_back(text ? text : "NULL");
    }
}

std::vector<std::string> pairing_rows(const std::filesystem::path& file) {
    // quote() keeps a null, the number 1 and the text '1' apart, and stops a null from turning the
    // whole concatenation null.
    std::vector<std::string> rows = sqlite_texts(file, "select quote(Variable) || '=' || quote(Valeur) from info");
    // Every column of joueur, whatever the file has.
    std::string columns;
    // Columns a and b give: quote("a") || ',' || quote("b").
    for (const std::string& name : sqlite_texts(file, "select name from pragma_table_info('joueur')"))
        columns += (columns.empty() ? "quote(\"" : " || ',' || quote(\"") + name + "\")";
    // With no columns found, "select 1" still runs, so a missing table shows up as SQLite's
    // message.
    for (std::string& row : sqlite_texts(file, "select " + (columns.empty() ? "1" : columns) + " from joueur"))
        rows.push_back(std::move(row));
    return rows;
}

std::string integrity_of(const std::filesystem::path& file) {
    const std::vector<std::string> found = sqlite_texts(file, "PRAGMA integrity_check");
    std::string verdict;
    for (const std::string& line : found) verdict += (verdict.empty() ? "" : "\n") + line;
    return verdict;
}

OpenConnection::OpenConnection(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // The message belongs to the handle, so it is copied before the close. The destructor does
        // not run when a constructor throws, hence the close here.
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close_v2(db_);
        throw std::runtime_error("cannot open " + file.string() + ": " + msg);
    }
    // Waits up to 10 seconds for another connection's lock instead of failing at once.
    sqlite3_busy_timeout(db_, 10000);
    exec("PRAGMA wal_autocheckpoint = 0");
}

OpenConnection::~OpenConnection() { sqlite3_close_v2(db_); }

void OpenConnection::exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // Copied first, because sqlite3_exec allocated the text and it is freed before the throw.
        const std::string msg = err ? err : "failed";
        sqlite3_free(err);
        throw std::runtime_error(sql + ": " + msg);
    }
}

std::vector<std::string> OpenConnection::texts(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(st, sqlite3_finalize);
    std::vector<std::string> rows;
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) return rows;
        if (rc != SQLITE_ROW) throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        rows.emplace_back(text ? text : "NULL");
    }
}

}  // namespace mvtest
