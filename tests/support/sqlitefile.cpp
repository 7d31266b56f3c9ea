#include "support/sqlitefile.h"

#include <sqlite3.h>

#include <memory>

namespace mvtest {

std::vector<std::string> sqlite_texts(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    if (opened != SQLITE_OK) return {raw ? sqlite3_errmsg(raw) : "out of memory"};
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {sqlite3_errmsg(raw)};
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(st, sqlite3_finalize);
    std::vector<std::string> rows;
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) return rows;
        if (rc != SQLITE_ROW) return {sqlite3_errmsg(raw)};
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        rows.emplace_back(text ? text : "NULL");
    }
}

std::string integrity_of(const std::filesystem::path& file) {
    const std::vector<std::string> found = sqlite_texts(file, "PRAGMA integrity_check");
    std::string verdict;
    for (const std::string& line : found) verdict += (verdict.empty() ? "" : "\n") + line;
    return verdict;
}

}  // namespace mvtest
