#pragma once
// One small interface over the databases the system opens: pairing files through ODBC
// (`dbodbc`), SQLite files (`dblite3`) and server databases through the SQL toolkit
// (`dbalchemy`, SOCI underneath). A connection record hands out cursor records; rows come
// back as mv::Value (a `row_dict` is a Value object: column name -> value, select order).
//
// Lifetime: connection records are made by dbo_create (or std::make_shared) and held by
// std::shared_ptr. A cursor keeps the driver connection alive, so closing a connection
// never frees a handle another cursor still uses; the driver disconnects once the last
// holder lets go.
//
// Threads: a connection and its cursors serve one thread at a time; their users serialise
// them (a pairing file's connection is used only under its file's lock, pairingfile.h).
// The record fields (`_cnx`, `defcursor`) are guarded, so a close from another thread
// never frees a handle in use: a cursor keeps its driver connection alive and meets an
// error instead.
//
// Transactions: automatic commit is off. Once a select is fully fetched (or its cursor
// closed) and no change is pending on the connection, the read transaction is ended so
// the file is not kept locked against other programs. `top_con::rollback` really rolls
// back: callers that run several changes use it when one fails, so the earlier ones are
// not committed later by another user of the shared connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/value.h"

namespace mv {

// Row modes: only DICT is ever tested; anything else (LIST, "" for none) gives list rows.
inline constexpr std::string_view DICT = "dict";
inline constexpr std::string_view LIST = "list";

using row_dict = Value;               // an object: column name -> value
using params_t = std::vector<Value>;  // values bound in order to the "?" markers

// Failure reported by a database driver (ODBC, SQLite, the toolkit), or a use of a closed
// connection or cursor. Text: the driver's diagnostics (SQLSTATE first for ODBC).
class db_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The database is locked by another connection or program and the driver gave up waiting
// (SQLite "database is locked", an ODBC time-out). Nothing was changed by the failing step.
class db_busy : public db_error {
public:
    using db_error::db_error;
};

// The server database did not answer within the connection's time-outs, or the connection
// to it could not be made or broke. Until the commit was sent nothing of the transaction
// is kept; once it was sent (commit_sent), whether the server applied it is not known.
class db_no_answer : public db_error {
public:
    explicit db_no_answer(const std::string& what, bool commit_sent = false)
        : db_error(what), commit_sent_(commit_sent) {}
    bool commit_sent() const { return commit_sent_; }

private:
    bool commit_sent_;
};

// Kept for callers that name it; nothing in this library raises it. Not an ordinary
// error (not a std::runtime_error).
class ODBCError : public std::exception {
public:
    static constexpr bool quiet = false;
    const char* what() const noexcept override { return "ODBCError"; }
};

// One driver row: values in select order; readable by column name only when `names` is
// set (SQLite rows in "dict" mode, toolkit rows).
struct db_row {
    std::vector<Value> values;
    std::shared_ptr<const std::vector<std::string>> names;

    std::size_t size() const { return values.size(); }
    const Value& operator[](std::size_t i) const { return values.at(i); }
    // Throws db_error when the row cannot be read by name or has no such column.
    const Value& operator[](std::string_view name) const;
    bool by_name() const { return names != nullptr; }
};

// ---- driver layer (what `crsr` and `_cnx` are) ----

// One engine's raw cursor, driven by driver_cursor.
class cursor_impl {
public:
    virtual ~cursor_impl();
    // Runs one statement; answers the column names when it produced a result set, and
    // sets `rowcount` to the rows it changed (-1 when unknown).
    virtual std::optional<std::vector<std::string>> run(std::string_view sql, const params_t& params,
                                                        long long& rowcount) = 0;
    // The next row of the open result set, nullopt at its end.
    virtual std::optional<std::vector<Value>> next() = 0;
    // Drops the open result set (no-op when none).
    virtual void finish() = 0;
    virtual std::string kind() const = 0;
};

// A driver connection (ODBC HDBC, SQLite handle, toolkit session) with its transaction
// state. Made by the connection records; users only see it as `_cnx`.
class driver_connection : public std::enable_shared_from_this<driver_connection> {
public:
    virtual ~driver_connection();
    bool closed() const { return closed_; }
    bool pending() const { return pending_; }

    // Commit / roll back the open transaction.
    void commit();
    void rollback();
    // Discards the open transaction and refuses further use.
    void shutdown();

    // For the driver layer: a new raw cursor; the engine's own transaction steps.
    virtual std::unique_ptr<cursor_impl> new_cursor_impl() = 0;
    virtual void do_commit() = 0;
    virtual void do_rollback() = 0;
    // Ends a transaction that only read (default: do_commit).
    virtual void end_read() { do_commit(); }
    void set_pending(bool p) { pending_ = p; }
    void check_open() const;

private:
    std::atomic<bool> closed_{false};
    std::atomic<bool> pending_{false};
};

// The driver cursor (`crsr`): executes one statement with bound values, fetches rows.
class driver_cursor {
public:
    driver_cursor(std::shared_ptr<driver_connection> conn, bool rows_by_name);
    ~driver_cursor();
    driver_cursor(const driver_cursor&) = delete;
    driver_cursor& operator=(const driver_cursor&) = delete;

    // Runs `sql` with `params` bound in order to its "?" markers.
    void execute(std::string_view sql, const params_t& params = {});
    // The next row, nullopt when none is left (or nothing was executed).
    std::optional<db_row> fetchone();
    // All remaining rows.
    std::vector<db_row> fetchall();
    // Column names of the last statement; nullopt when it produced no result set.
    const std::optional<std::vector<std::string>>& description() const { return names_; }
    // Rows changed by the last statement (-1 when unknown, e.g. after a select).
    long long rowcount() const { return rowcount_; }
    // Commits the connection's open transaction.
    void commit();
    // Ends the current statement: discards unread rows and ends a read-only transaction.
    // The cursor stays usable.
    void finish();
    // Frees the driver cursor; further use fails with db_error.
    void close();
    bool is_open() const { return impl_ != nullptr; }
    const std::shared_ptr<driver_connection>& connection() const { return conn_; }
    // A short description for debug lines.
    std::string text() const;

private:
    void end_unit();
    std::shared_ptr<driver_connection> conn_;
    std::unique_ptr<cursor_impl> impl_;
    bool rows_by_name_;
    bool has_rows_ = false;  // a result set is open
    std::optional<std::vector<std::string>> names_;
    std::shared_ptr<const std::vector<std::string>> shared_names_;
    long long rowcount_ = -1;
};

// ---- records ----

class top_curs;

class top_con : public std::enable_shared_from_this<top_con> {
public:
    explicit top_con(std::string db_path, std::string mode_factory = "");
    virtual ~top_con();
    top_con(const top_con&) = delete;
    top_con& operator=(const top_con&) = delete;

    std::string _db_path;                     // ODBC: full connection string; SQLite: file; toolkit: URL
    std::string _mode;                        // row mode, "" for none
    std::shared_ptr<driver_connection> _cnx;  // null until connect, null after close
    std::shared_ptr<top_curs> defcursor;      // null until made, null after close

    // Opens the driver connection (once); top_con itself opens nothing.
    virtual top_con& connect();
    // Closes the default cursor, then the driver connection (uncommitted changes are
    // discarded).
    top_con& close();
    // A new cursor (not the default one). Throws db_error when not connected.
    std::shared_ptr<top_curs> cursor();
    // Throws db_error when not connected.
    top_con& commit();
    // Discards the open transaction; does nothing when not connected.
    void rollback();
    // true: the default cursor (made through cursor() when none); false: a new cursor.
    std::shared_ptr<top_curs> get_cursor(bool use_default = true);

protected:
    // Guards `_cnx` and `defcursor` against connect/close/get_cursor from other threads.
    std::mutex rec_m_;
    // Under rec_m_: `_cnx` or db_error("connection is closed").
    std::shared_ptr<driver_connection> live_cnx() const;
    // Under rec_m_: a new cursor of this kind (the variants make their own cursor types).
    virtual std::shared_ptr<top_curs> make_cursor();
};

// Calls close() on a connection or cursor record on every way out; a failing close never
// hides the answer or the error on its way.
template <class Record>
class CloseOnExit {
public:
    explicit CloseOnExit(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    ~CloseOnExit() {
        try {
            record_->close();
        } catch (...) {
        }
    }
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;
    Record& operator*() const { return *record_; }

private:
    std::shared_ptr<Record> record_;
};

class top_curs {
public:
    // Takes a new driver cursor from `con`'s driver connection (db_error when none).
    // The connection records make their cursors (and set `defcursor`) themselves.
    top_curs(top_con& con, bool is_default = false, bool rows_by_name = false);
    virtual ~top_curs();
    top_curs(const top_curs&) = delete;
    top_curs& operator=(const top_curs&) = delete;

    std::weak_ptr<top_con> ocon;  // the connection record (not owned)
    bool is_default = false;
    // The driver cursor. `_close` closes it (is_open() false, later use fails) but keeps
    // the pointer, so a thread still reading it meets an error, never a freed handle.
    std::shared_ptr<driver_cursor> crsr;

    void _close();
    // Non-default cursors: _close(). The default cursor stays open; its current
    // statement ends (unread rows dropped, a read-only transaction ended).
    void close();
    top_curs& commit();
    virtual top_curs& execute(std::string_view operation, const params_t& params = {});
    std::optional<db_row> fetchone();
    std::vector<db_row> fetchall();
    virtual std::vector<std::string> get_description();
    // Executes without parameters; texts starting with "update" write three debug lines.
    top_curs& sql_execute(std::string_view requette);
    // execute, then fetchall_dict (mode "dict") or fetchall_list: a Value array.
    Value fetch_select(std::string_view mode, std::string_view query, const params_t& params = {});
    // execute, then fetchone_dict (mode "dict") or fetchone_list.
    Value fetch_select_one(std::string_view mode, std::string_view query, const params_t& params = {});
    // Remaining rows as row_dict (array); empty array when no result set.
    Value fetchrows();
    // Next row as row_dict; null when no result set or no row left.
    Value fetchrow1();
    // Rows read by column name (db_error for rows that cannot): array of objects.
    virtual Value fetchall_dict();
    virtual Value fetchall_list();
    // Next row; db_error when no row is left.
    virtual Value fetchone_dict();
    virtual Value fetchone_list();

protected:
    driver_cursor& live();
};

// ODBC connection: `_db_path` is a complete connection string.
class dbodbc : public top_con {
public:
    using top_con::top_con;
    top_con& connect() override;
};

// SQLite file (native library); `_db_path` passed to SQLite unchanged. Changes start a
// transaction that waits for commit; reads outside one lock nothing once finished. A commit
// is on the disk when it returns (synchronous EXTRA: in rollback mode the folder is synced
// after the journal's deletion, which is the commit; in WAL mode the log is synced).
class dblite3 : public top_con {
public:
    using top_con::top_con;
    top_con& connect() override;

protected:
    std::shared_ptr<top_curs> make_cursor() override;
};

class dblite3_curs : public top_curs {
public:
    using top_curs::top_curs;
    // Column names of the last statement; db_error when it had no result set.
    std::vector<std::string> get_description() override;
};

struct toolkit_engine;  // parsed URL: backend and connect parameters

// Server database through the SQL toolkit. URL "scheme[+driver]://user:pass@host:port/db
// [?key=value&...]"; schemes "mysql" and "mariadb". Statements take "?" markers bound in
// order, or one object parameter whose keys fill ":name" markers. A connection that cannot
// be made, breaks or meets a time-out raises db_no_answer.
class dbalchemy : public top_con {
public:
    using top_con::top_con;
    bool f_async = false;
    // Set before connect: the connection's connect, read and write time-outs (at least one
    // second), in place of any the URL names. None: the URL's, else none at all.
    std::optional<std::chrono::seconds> time_limit;
    std::shared_ptr<toolkit_engine> _engine;
    std::shared_ptr<driver_connection> _conn1;
    // Same as connect (there is no event loop in the toolkit here), with f_async true.
    top_con& async_connect();
    top_con& connect() override;

protected:
    std::shared_ptr<top_curs> make_cursor() override;

private:
    top_con& connect_as(bool async);
};

class alchemy_curs : public top_curs {
public:
    explicit alchemy_curs(top_con& con);
    bool f_async = false;
    std::vector<std::string> get_description() override;
};

class top_db_not_used {
public:
    // Does nothing; answers null.
    Value exec(std::string_view sql, std::string_view return_mode) { return Value(); }
};

// Row converters: values in order; description names paired with values by position.
Value list_factory(const driver_cursor& cursor, const db_row& row);
Value dict_factory(const driver_cursor& cursor, const db_row& row);

// "sqlite3" -> dblite3, "dbalchemy" -> dbalchemy, "odbc" -> dbodbc with `db_path` as the
// connection string, "mdb" -> dbodbc on the pairing file `db_path` (made absolute) with
// the driver of setting odbc/general, or null after the missing-driver report (run log,
// "ODBC MANQUANT", SIGINT raised). Any other name: null.
std::shared_ptr<top_con> dbo_create(std::string_view driver, std::string_view db_path,
                                    std::string_view mode_factory = "");

// The driver manager reads odbcinst.ini through buffers of its own that two threads may not
// share: environments, the driver list, connects and disconnects go one at a time under
// this lock.
std::mutex& driver_manager_lock();

// Names of the installed ODBC drivers, in the driver manager's order.
std::vector<std::string> odbc_driver_names();
// The same unless a connection is being made or closed meanwhile (the driver manager's lock
// is held): then nothing, at once. For a caller that must not wait (the web loop).
std::optional<std::vector<std::string>> odbc_driver_names_if_free();

// The connection string for a pairing file with that driver. Access and other ODBC drivers:
// "DRIVER={d};DBQ={<path>};", the path between braces with each "}" doubled, so no
// character of it can end the value. SQLite ODBC drivers (told by the name or by the driver
// library file) read their attributes themselves and know no braces:
// "DRIVER={d};Database=<path>;NoCreat=1;Timeout=1;SyncPragma=EXTRA;" (a missing file is an
// error, a locked file fails at once: the caller decides how long to wait, and a commit is
// on the disk when it returns, in either journal mode: see dblite3); a path holding ";"
// cannot be written for them and throws db_error.
std::string pairing_connection_string(std::string_view driver, std::string_view abs_path,
                                      std::string_view driver_library = "");

// Copies the SQLite database `source` (an existing file, never made) into `target`, an empty
// file, through the engine: page by page within one read transaction of the source, so what
// its write-ahead log holds is in the copy, and the locks that SQLite holds on the source for
// this process's other connections stay (a file opened and closed beside SQLite drops them).
// Within that transaction the source must first pass "PRAGMA quick_check" and hold each of
// `tables`. Throws db_busy when the source is locked (nothing copied), db_error otherwise.
void lite_copy(const std::string& source, const std::string& target, const std::vector<std::string>& tables);

}  // namespace mv
