#pragma once
// Database access of the system: the query and update functions on pairing files (run
// through the files' owner, pairingfile.h, which holds their connections, locks and
// identities), the check-in database ("pointage") in its three kinds, salted password
// hashes and output file names beside a pairing file.
//
// The "asynchronous" operations of the system's handlers are plain blocking calls here:
// they never suspend between obtaining the cursor and answering. Reads answer at once when
// another program locks the file; writes wait at most the owner's write wait.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventdb/pairingfile.h"
#include "eventdb/sqlgate.h"
#include "foundation/value.h"

namespace mv {

// ---- cached pairing-file connections and queries ----

// The open connection of the pairing file `db_name` (key: the text exactly as given).
// The first call opens it (dbo_create("mdb") + connect) and keeps it in the cache section
// "db"; later calls, from any thread, answer the same object while the file stays the
// same. A failure to open reaches the caller and nothing is kept. Statements run on it
// directly bypass the file's lock: the functions below are the way to use a pairing file.
std::shared_ptr<dbodbc> cnx_dbaccess(const std::string& db_name);

// Runs `sql` (no values pasted into it, no markers) on the default cursor; commits when
// `fCommit`. Answers the rows as a list of row_dict (empty list without result set).
// When the connection or its cursor cannot be obtained: console line
// "erreur sur <db_name> <error>" and an empty map (an object, not a list).
// Any later error reaches the caller; the connection is then closed (nothing stays
// pending) and the next call opens the file afresh.
Value exec_mdb(const std::string& db_name, const std::string& sql, bool fCommit = false);

// Runs each statement with the same values bound to its "?" markers, then one commit;
// answers the sum of the changed-row counts. An empty list still commits and answers 0.
// When the connection cannot be obtained: the "erreur sur" line, then the error is
// rethrown. A failing statement or commit discards the whole call before rethrowing.
long long db_query_commit(const std::string& db_name, const std::vector<std::string>& query_list,
                          const params_t& args = {});
long long db_query_commit(const std::string& db_name, const std::string& query, const params_t& args = {});

// The statement texts of the dictionary updates, with ":column" markers:
// "UPDATE t SET a = :a,b = :b where id = 3" and "INSERT INTO t (a,b) VALUES (:a,:b)".
// Table, column names and condition are the caller's own text, pasted as given.
std::string dict_update_statement(const Value& my_dict, std::string_view tblname, std::string_view where_cond);
std::string dict_insert_statement(const Value& my_dict, std::string_view tblname);

// Run those statements through db_query_commit; each ":column" marker (outside quoted
// text) is bound to my_dict[column].
long long db_update_dict(const std::string& db_name, const Value& my_dict, std::string_view tblname,
                         std::string_view where_cond);
long long db_insert_dict(const std::string& db_name, const Value& my_dict, std::string_view tblname);

// One query with bound values: fetch_select / fetch_select_one of the default cursor
// (mode "dict" needs rows readable by name, which ODBC rows are not).
Value db_query_all(const std::string& db_name, std::string_view mode, const std::string& query,
                   const params_t& args = {});
Value db_query_one(const std::string& db_name, std::string_view mode, const std::string& query,
                   const params_t& args = {});

// Console line "closing....", then closes every cached connection (waiting for the work in
// progress on it, at most the write wait) and removes its entry. An error while closing
// one stops the walk: that entry and the ones not yet visited stay.
void close_zached_db();

// "dump cache ---------------- B", one ": <key> <connection>" line per entry, then
// "dump cache ---------------- E".
void dump_zached_db();

// ---- check-in database ----

// The exit request raised by app_stop. Deliberately not a std::exception: handlers of
// ordinary errors (catch (const std::exception&)) let it pass up to the thread's top.
struct ExitRequest {};

// Console line of 77 dashes and " STOP1", each value pretty-printed (texts quoted), a line
// of 77 dashes, then throws ExitRequest.
[[noreturn]] void app_stop_values(const std::vector<Value>& parms);
template <class... T>
[[noreturn]] void app_stop(const T&... parms) {
    app_stop_values(std::vector<Value>{Value(parms)...});
}

// Runs `sql` on the check-in database chosen by `dbtype` of section "pointage" ("mdb",
// "sqlite3" or "mysql", exact case), with `args` bound in order to its "?" markers.
// Answers a list of row maps; the "mysql" kind answers an empty map when `fCommit`.
// Missing settings stop through app_stop ("dbtype manquant", "mdb MANQUANTE pour le
// pointage", "dblite MANQUANTE pour le pointage", "mysql_url MANQUANTE").
Value exec_qury_all_cumulatif(const std::string& sql, bool fCommit = false, const params_t& args = {});

// Runs `sql` on the SQLite file `dbname` (never created: a missing file stops with
// "db introuvable: <dbname> "), after replacing each "[parm]" by `tbl_info` when that is
// not empty (an identifier only: letters, digits, "_", not starting with a digit).
// meth 1: {"code": 0, "data": rows}; otherwise the list of row maps. Commits after the
// fetch when `fCommit`; the connection lives for this call only.
Value exec3(const std::string& dbname, const std::string& sql, bool fCommit, int meth,
            std::string_view tbl_info = "", const params_t& args = {});

// ---- password hashes and output file names ----

using Bytes = std::vector<unsigned char>;

// 16 bytes from the system's cryptographic random source.
Bytes generate_salt();
// "sha256$<base64 salt>$<base64 SHA-256(salt + UTF-8 passwd)>"; a fresh salt when none.
std::string hash_password(std::string_view passwd, const std::optional<Bytes>& salt = std::nullopt);
// Whether `passwd` gives the stored digest (compared in constant time). The method field is
// not read. Throws std::invalid_argument when the text is not three "$" fields or the salt
// is not valid base64.
bool check_password(std::string_view passwd, std::string_view hash_compo);
// Writes the two sample hashes and two checks ("True", "False") on the console.
void hash_selftest();

// <folder of db_name>[/subdir]/<name of db_name without its last extension><suffixe>.
std::string get_outfname(const std::string& db_name, std::string_view suffixe, std::string_view subdir = "");
// get_outfname with the ending <inter><rnd padded with zeros to 2 characters><suffix>.
std::string get_rondefname(const std::string& db_name, const Value& rnd, std::string_view inter = "",
                           std::string_view suffix = ".html", std::string_view subdir = "");

}  // namespace mv
