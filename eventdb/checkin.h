#pragma once
// The check-in database ("pointage") in its three kinds: a pairing-file-like Access file,
// a SQLite file or a server database, chosen by the settings.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "eventdb/exitrequest.h"
#include "eventdb/sqlgate.h"
#include "foundation/value.h"

namespace mv {

// Runs `sql` on the check-in database chosen by `dbtype` of section "pointage" ("mdb",
// "sqlite3" or "mysql", exact case), with `args` bound in order to its "?" markers.
// Answers a list of row maps; the "mysql" kind answers an empty map when `fCommit`.
// Missing settings stop through app_stop ("dbtype manquant", "mdb MANQUANTE pour le
// pointage", "dblite MANQUANTE pour le pointage", "mysql_url MANQUANTE"); a check-in file
// that is not there stops with MissingCheckinFile.
// `wait` (none: the busy wait, general/busy_wait): how long the database may keep the call
// waiting. The "mysql" kind's call (connect, statement, commit) is answered within it:
// db_no_answer at its end whatever step the database holds, the statement then given up
// and never committed (commit_sent when the commit had been sent); the "mdb" kind's write
// waits that long for another program's lock.
// `requester`: the address of the request the statement runs for; its console lines (the
// statement, the database, a gap of the settings) are told once a minute for that address
// (console_request_line). Empty: written as they are.
Value exec_qury_all_cumulatif(const std::string& sql, bool fCommit = false, const params_t& args = {},
                              std::optional<std::chrono::milliseconds> wait = std::nullopt,
                              std::string_view requester = {});

// Whether the check-in database is a server database (the "mysql" kind), which can be slow
// to answer or not answer at all, where the other kinds are files of this machine.
bool checkin_on_server();

// The failure of a statement of the server database that was not run because those before
// it still wait for the database (it waited its turn past its wait, or too many wait), in
// the words of a database that does not answer: no file is busy.
db_no_answer checkin_server_not_reached();

// Waits for the statements of the server database that were given up to end (each within
// its client's time-outs): the stop, before what they use goes.
void end_checkin_calls();

// Runs `sql` on the SQLite file `dbname` (never created: a missing file stops with
// "db introuvable: <dbname> " and MissingCheckinFile), after replacing each "[parm]" by
// `tbl_info` when that is not empty (an identifier only: letters, digits, "_", not starting
// with a digit).
// meth 1: {"code": 0, "data": rows}; otherwise the list of row maps. Commits after the
// fetch when `fCommit`; the connection lives for this call only.
Value exec3(const std::string& dbname, const std::string& sql, bool fCommit, int meth, std::string_view tbl_info = "",
            const params_t& args = {});

}  // namespace mv
