// Query and update functions on pairing files, run through the files' owner.
#include "eventdb/dbtools.h"

#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <future>

#include "eventdb/checkin.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/jsonwriter.h"
#include "foundation/runlog.h"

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

// The audit line of a change made through these functions: who (this library), the file's
// name, the statements and their values, the rows changed.
std::string audit_line(const std::string& db_name, const std::vector<std::string>& statements, const params_t& args,
                       long long changed) {
    std::string sql;
    for (const auto& statement : statements) sql += (sql.empty() ? "" : " ; ") + statement;
    Value values = Value::array();
    for (const auto& v : args) values.push_back(v);
    std::string line = "dbtools";
    line.append(15 - line.size(), ' ');
    return line + " requête, " + audit_text(std::filesystem::path(db_name).filename().string()) + ", " +
           audit_text(sql) + " " + audit_text(json_dumps(values)) + ", " + std::to_string(changed) + " ";
}

// What the statements of a write did: the sum of their changed-row counts, and whether any of
// them may have changed something (a count that is not 0, unknown counts included).
struct Ran {
    long long count = 0;
    bool changed = false;
    void add(long long rows) {
        count += rows;
        changed = changed || rows != 0;
    }
};

// A write of `db_name` as the portal's writes are made: `statements` run on the file's worker
// with the writes waiting beside it, and a change is committed only once its audit line
// (`line` of the rows changed) is on the disk; a commit that then fails has the line followed
// by "NON ÉCRIT". Waits for its end; throws what ended it (nothing is written then). Not for
// the web loop, nor for a job of that file's worker.
long long audited_write(const std::string& db_name, std::function<Ran(top_curs&)> statements,
                        std::function<std::string(long long)> line) {
    struct Shared {
        std::promise<std::exception_ptr> ended;
        Ran ran;
    };
    auto shared = std::make_shared<Shared>();
    pairingfile::Write write;
    write.deadline = std::chrono::steady_clock::now() + pairingfile::busy_wait();
    write.apply = [shared, statements = std::move(statements),
                   line = std::move(line)](pairingfile::Session& s) -> std::optional<std::string> {
        shared->ran = statements(s.cursor());
        if (!shared->ran.changed) return std::nullopt;
        return line(shared->ran.count);
    };
    write.done = [shared](const pairingfile::WriteEnd& end) { shared->ended.set_value(end.error); };
    write.not_run = [shared, db_name] {
        shared->ended.set_value(std::make_exception_ptr(
            FileError(pairingfile::Trouble::busy, db_name, "fichier occupé: " + db_name + " (arrêt en cours)")));
    };
    auto ended = shared->ended.get_future();
    pairingfile::post_write(db_name, std::move(write));
    if (const std::exception_ptr error = ended.get()) std::rethrow_exception(error);
    return shared->ran.count;
}

}  // namespace

std::shared_ptr<dbodbc> cnx_dbaccess(const std::string& db_name) { return pairingfile::connection(db_name); }

Value exec_mdb(const std::string& db_name, const std::string& sql, bool fCommit) {
    Value rows;
    try {
        if (fCommit) {
            auto out = std::make_shared<Value>();
            audited_write(
                db_name,
                [sql, out](top_curs& cursor) {
                    cursor.sql_execute(sql);
                    Ran ran;
                    ran.add(cursor.crsr->rowcount());
                    // Rows are read before the commit: some drivers close result sets on commit.
                    *out = cursor.fetchrows();
                    return ran;
                },
                [db_name, sql](long long changed) { return audit_line(db_name, {sql}, {}, changed); });
            return std::move(*out);
        }
        pairingfile::run(db_name, Use::read, pairingfile::NO_WAIT, [&](pairingfile::Session& s) {
            s.cursor().sql_execute(sql);
            rows = s.cursor().fetchrows();
        });
    } catch (const FileError& e) {
        if (e.at_open()) return Value::object();
        throw;
    }
    return rows;
}

long long db_query_commit(const std::string& db_name, const std::vector<std::string>& query_list,
                          const params_t& args) {
    return audited_write(
        db_name,
        [query_list, args](top_curs& cursor) {
            Ran ran;
            for (const std::string& query : query_list) {
                cursor.execute(query, args);
                ran.add(cursor.crsr->rowcount());
            }
            return ran;
        },
        [db_name, query_list, args](long long changed) { return audit_line(db_name, query_list, args, changed); });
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
