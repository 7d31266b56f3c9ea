// Cached pairing-file connections and their query and update functions.
#include "eventdb/dbtools.h"

#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>

#include "foundation/console.h"
#include "foundation/corelib.h"

namespace mv {
namespace {

Value cache_key(const std::string& db_name) { return Value::array({db_name}); }

std::shared_ptr<dbodbc> open_pairing_file(std::string db_name) {
    auto con = std::dynamic_pointer_cast<dbodbc>(dbo_create("mdb", db_name));
    if (!con) throw db_error("no ODBC connection for " + db_name + " (driver missing)");
    con->connect();
    return con;
}

const std::function<std::shared_ptr<dbodbc>(std::string)>& cached_open() {
    static const auto wrapped = zached(std::string(DB_CACHE_SECTION),
                                       std::function<std::shared_ptr<dbodbc>(std::string)>(open_pairing_file));
    return wrapped;
}

bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Turns the ":name" markers of `sql` that name keys of `values` into "?" and collects the
// values in marker order. Quoted text ('...' or "...") is left alone.
std::string bind_named(const std::string& sql, const Value& values, params_t& out) {
    std::string text;
    char quote = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (quote) {
            if (c == quote) quote = 0;
            text += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            text += c;
            continue;
        }
        if (c == ':' && i + 1 < sql.size() && is_ident_start(sql[i + 1])) {
            std::size_t end = i + 1;
            while (end < sql.size() && is_ident_char(sql[end])) ++end;
            const std::string name = sql.substr(i + 1, end - i - 1);
            if (values.is_object() && values.contains(name)) {
                out.push_back(values[name]);
                text += '?';
                i = end - 1;
                continue;
            }
        }
        text += c;
    }
    return text;
}

}  // namespace

namespace {

struct FileLocks {
    std::mutex open;   // one open per file name at a time
    std::mutex write;  // one writing unit per file, from its first statement to commit or rollback
};

FileLocks& file_locks(const std::string& db_name) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<FileLocks>> locks;
    std::lock_guard lock(guard);
    auto& slot = locks[db_name];
    if (!slot) slot = std::make_unique<FileLocks>();
    return *slot;
}

// Ends the unit of work of the default cursor on every way out.
class CursorUnit {
public:
    explicit CursorUnit(std::shared_ptr<top_curs> cursor) : cursor_(std::move(cursor)) {}
    ~CursorUnit() {
        try {
            cursor_->close();
        } catch (...) {
            // Closing the default cursor only ends the unit of work; nothing to report.
        }
    }
    CursorUnit(const CursorUnit&) = delete;
    CursorUnit& operator=(const CursorUnit&) = delete;

private:
    std::shared_ptr<top_curs> cursor_;
};

void rollback_quietly(top_curs& cursor) {
    if (auto con = cursor.ocon.lock()) {
        try {
            con->rollback();
        } catch (...) {
            // The original error is the one worth passing on.
        }
    }
}

}  // namespace

namespace dbdetail {

std::shared_ptr<top_curs> default_cursor(const std::string& db_name) {
    auto cursor = cnx_dbaccess(db_name)->get_cursor();
    if (!cursor) throw db_error("no cursor on " + db_name);
    return cursor;
}

Value run_statement(const std::shared_ptr<top_curs>& cursor, const std::string& db_name, const std::string& sql,
                    bool fCommit, const params_t& args) {
    // A writer keeps other writers of the file out until its commit or rollback, so that
    // nobody commits the first half of a failed update.
    std::unique_lock<std::mutex> writing;
    if (fCommit) writing = std::unique_lock(file_locks(db_name).write);
    CursorUnit unit(cursor);
    try {
        if (args.empty())
            cursor->sql_execute(sql);
        else
            cursor->execute(sql, args);
        // Rows are read before the commit: some drivers close open result sets on commit.
        Value rows = cursor->fetchrows();
        if (fCommit) cursor->commit();
        return rows;
    } catch (...) {
        if (fCommit) rollback_quietly(*cursor);
        throw;
    }
}

}  // namespace dbdetail


std::shared_ptr<dbodbc> cnx_dbaccess(const std::string& db_name) {
    if (auto hit = cache_get(DB_CACHE_SECTION, cache_key(db_name))) return std::static_pointer_cast<dbodbc>(hit);
    // Two threads missing on one name: the second waits and finds the first one's connection.
    std::lock_guard lock(file_locks(db_name).open);
    return cached_open()(db_name);
}

Value exec_mdb(const std::string& db_name, const std::string& sql, bool fCommit) {
    std::shared_ptr<top_curs> cursor;
    try {
        cursor = dbdetail::default_cursor(db_name);
    } catch (const std::exception& e) {
        console_line("erreur sur " + db_name + " " + e.what());
        return Value::object();
    }
    return dbdetail::run_statement(cursor, db_name, sql, fCommit, {});
}

long long db_query_commit(const std::string& db_name, const std::vector<std::string>& query_list,
                          const params_t& args) {
    std::shared_ptr<top_curs> cursor;
    try {
        cursor = dbdetail::default_cursor(db_name);
    } catch (const std::exception& e) {
        console_line("erreur sur " + db_name + " " + e.what());
        throw;
    }
    std::lock_guard writing(file_locks(db_name).write);
    CursorUnit unit(cursor);
    try {
        long long nb_rows = 0;
        for (const std::string& query : query_list) {
            cursor->execute(query, args);
            nb_rows += cursor->crsr->rowcount();
        }
        cursor->commit();
        return nb_rows;
    } catch (...) {
        rollback_quietly(*cursor);
        throw;
    }
}

long long db_query_commit(const std::string& db_name, const std::string& query, const params_t& args) {
    return db_query_commit(db_name, std::vector<std::string>{query}, args);
}

std::string dict_update_statement(const Value& my_dict, std::string_view tblname, std::string_view where_cond) {
    std::string columns_set;
    for (const auto& item : my_dict.items()) {
        if (!columns_set.empty()) columns_set += ",";
        columns_set += item.key() + " = :" + item.key();
    }
    return "UPDATE " + std::string(tblname) + " SET " + columns_set + " " + std::string(where_cond);
}

std::string dict_insert_statement(const Value& my_dict, std::string_view tblname) {
    std::string names;
    std::string markers;
    for (const auto& item : my_dict.items()) {
        if (!names.empty()) {
            names += ",";
            markers += ",";
        }
        names += item.key();
        markers += ":" + item.key();
    }
    return "INSERT INTO " + std::string(tblname) + " (" + names + ") VALUES (" + markers + ")";
}

long long db_update_dict(const std::string& db_name, const Value& my_dict, std::string_view tblname,
                         std::string_view where_cond) {
    params_t values;
    const std::string sql = bind_named(dict_update_statement(my_dict, tblname, where_cond), my_dict, values);
    return db_query_commit(db_name, sql, values);
}

long long db_insert_dict(const std::string& db_name, const Value& my_dict, std::string_view tblname) {
    params_t values;
    const std::string sql = bind_named(dict_insert_statement(my_dict, tblname), my_dict, values);
    return db_query_commit(db_name, sql, values);
}

namespace {

template <class Fetch>
Value query_rows(const std::string& db_name, Fetch fetch) {
    std::shared_ptr<top_curs> cursor;
    try {
        cursor = dbdetail::default_cursor(db_name);
    } catch (const std::exception& e) {
        console_line("erreur sur " + db_name + " " + e.what());
        throw;
    }
    CursorUnit unit(cursor);
    return fetch(*cursor);
}

}  // namespace

Value db_query_all(const std::string& db_name, std::string_view mode, const std::string& query,
                   const params_t& args) {
    return query_rows(db_name, [&](top_curs& c) { return c.fetch_select(mode, query, args); });
}

Value db_query_one(const std::string& db_name, std::string_view mode, const std::string& query,
                   const params_t& args) {
    return query_rows(db_name, [&](top_curs& c) { return c.fetch_select_one(mode, query, args); });
}

void close_zached_db() {
    console_line("closing....");
    CacheView section = cache_list(DB_CACHE_SECTION);
    for (const Value& key : section.keys()) {
        if (auto con = std::static_pointer_cast<dbodbc>(section.get(key))) con->close();
        section.remove(key);
    }
}

void dump_zached_db() {
    console_line("dump cache ---------------- B");
    CacheView section = cache_list(DB_CACHE_SECTION);
    for (const Value& key : section.keys()) {
        const auto con = std::static_pointer_cast<dbodbc>(section.get(key));
        const std::string shown = con ? "<dbodbc " + con->_db_path + (con->_cnx ? "" : " closed") + ">" : "None";
        console_line(": " + text_form(key) + " " + shown);
    }
    console_line("dump cache ---------------- E");
}

}  // namespace mv
