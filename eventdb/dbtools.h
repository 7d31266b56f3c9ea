#pragma once
// The query and update functions on pairing files, run through the files' owner
// (pairingfile.h, which holds their connections, locks and identities), and the cache of
// their connections. Nothing in the server calls the query and update functions: its pages
// read and write through pairingfile.h; the tests and the library's own users call them. The check-in database is in checkin.h, password hashes in dbhash.h,
// output file names in outfnames.h.
//
// The "asynchronous" operations of the system's handlers are plain blocking calls here:
// they never suspend between obtaining the cursor and answering. Reads answer at once when
// another program locks the file; writes wait at most the owner's busy wait.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "eventdb/pairingfile.h"
#include "eventdb/sqlgate.h"
#include "foundation/value.h"

namespace mv {

// The open connection of the pairing file `db_name` (key: the text exactly as given).
// The first call opens it (dbo_create("mdb") + connect) and keeps it in the cache section
// "db"; later calls, from any thread, answer the same object while the file stays the
// same. A failure to open reaches the caller and nothing is kept. Statements run on it
// directly bypass the file's lock: the functions below are the way to use a pairing file.
std::shared_ptr<dbodbc> cnx_dbaccess(const std::string& db_name);

// Runs `sql` (no values pasted into it, no markers) on the default cursor; commits when
// `fCommit`, as db_query_commit writes. Answers the rows as a list of row_dict (empty list
// without result set).
// When the connection or its cursor cannot be obtained: console line
// "erreur sur <db_name> <error>" and an empty map (an object, not a list).
// Any later error reaches the caller; the connection is then closed (nothing stays
// pending) and the next call opens the file afresh.
Value exec_mdb(const std::string& db_name, const std::string& sql, bool fCommit = false);

// Runs each statement with the same values bound to its "?" markers, then one commit;
// answers the sum of the changed-row counts. An empty list still commits and answers 0.
// As the portal's writes: on the file's worker, in the batch of the writes waiting there,
// within the busy wait; a change is committed only after its audit line
// ("dbtools         requête, <file>, <statements> <values>, <rows> ") is on the disk in the
// run log, none is written for statements that changed nothing, and a commit that fails
// after the line has it followed by "NON ÉCRIT". Blocks until then: never on the web loop,
// nor in a job of that file's worker.
// When the connection cannot be obtained: the "erreur sur" line, then the error is
// rethrown. A failing statement or commit discards the whole call before rethrowing; when
// the audit line cannot be written, FileError (unlogged) and nothing is committed.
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
// progress on it, at most the busy wait) and removes its entry. An error while closing
// one stops the walk: that entry and the ones not yet visited stay. Then waits for the
// statements given up on the check-in database's server to end (end_checkin_calls).
void close_zached_db();

// "dump cache ---------------- B", one ": <key> <connection>" line per entry, then
// "dump cache ---------------- E".
void dump_zached_db();

}  // namespace mv
