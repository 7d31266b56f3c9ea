// Query and update functions on pairing files, run through the files' owner.
#include "eventdb/dbtools.h"

#include <cctype>

#include "eventdb/checkin.h"
#include "foundation/console.h"
#include "foundation/corelib.h"

namespace mv {
namespace {

using pairingfile::FileError;
using pairingfile::Use;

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

std::shared_ptr<dbodbc> cnx_dbaccess(const std::string& db_name) { return pairingfile::connection(db_name); }

Value exec_mdb(const std::string& db_name, const std::string& sql, bool fCommit) {
    Value rows;
    try {
        pairingfile::run(db_name, fCommit ? Use::write : Use::read,
                         fCommit ? pairingfile::busy_wait() : pairingfile::NO_WAIT, [&](pairingfile::Session& s) {
                             s.cursor().sql_execute(sql);
                             // Rows are read before the commit: some drivers close result sets on commit.
                             rows = s.cursor().fetchrows();
                             if (fCommit) s.commit();
                         });
    } catch (const FileError& e) {
        if (e.at_open()) return Value::object();
        throw;
    }
    return rows;
}

long long db_query_commit(const std::string& db_name, const std::vector<std::string>& query_list,
                          const params_t& args) {
    long long nb_rows = 0;
    pairingfile::run(db_name, Use::write, pairingfile::busy_wait(), [&](pairingfile::Session& s) {
        nb_rows = 0;
        for (const std::string& query : query_list) {
            s.cursor().execute(query, args);
            nb_rows += s.cursor().crsr->rowcount();
        }
        s.commit();
    });
    return nb_rows;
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
// What `read` answers from the pairing file's cursor, without waiting for a lock.
Value read_now(const std::string& db_name, const std::function<Value(top_curs&)>& read) {
    Value out;
    pairingfile::run(db_name, Use::read, pairingfile::NO_WAIT,
                     [&](pairingfile::Session& s) { out = read(s.cursor()); });
    return out;
}
}  // namespace

Value db_query_all(const std::string& db_name, std::string_view mode, const std::string& query, const params_t& args) {
    return read_now(db_name, [&](top_curs& cursor) { return cursor.fetch_select(mode, query, args); });
}

Value db_query_one(const std::string& db_name, std::string_view mode, const std::string& query, const params_t& args) {
    return read_now(db_name, [&](top_curs& cursor) { return cursor.fetch_select_one(mode, query, args); });
}

void close_zached_db() {
    pairingfile::close_all();
    end_checkin_calls();
}

void dump_zached_db() {
    console_line("dump cache ---------------- B");
    pairingfile::dump();
    console_line("dump cache ---------------- E");
}

}  // namespace mv
