// The SQLite variant (native library) and the SQL-toolkit variant (SOCI, MySQL backend).
#include <sqlite3.h>

#include <soci/soci.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>

#include "eventdb/sqlgate.h"
#include "foundation/textkit.h"

// The MySQL backend's entry point (its header needs the MySQL client headers).
extern "C" soci::backend_factory const* factory_mysql();

namespace mv {

// ---------------------------------------------------------------- SQLite

namespace {

// Used as the deleter of the owning handles below. The v2 close accepts a handle that still has
// unfinalized statements and frees it once the last of them is finalized, where the plain close
// would refuse and leave the handle open.
struct sqlite_closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct stmt_finalizer {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

// SQLite packs the primary code in the low byte of an extended one, so the mask folds the variants
// together: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY. A null handle counts as
// out of memory, hence not busy.
bool is_busy(sqlite3* db) {
    const int code = db ? (sqlite3_extended_errcode(db) & 0xff) : SQLITE_NOMEM;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// Reads the message and code that the handle keeps for its latest failed call, so call it before
// anything else runs on that handle. A lock conflict becomes db_busy, which callers can tell from
// the plain db_error. The handle may be null: sqlite3_open_v2 yields none when it cannot allocate
// one.
[[noreturn]] void sqlite_fail(sqlite3* db, std::string_view what) {
    const std::string text = "SQLite " + std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    if (is_busy(db)) throw db_busy(text);
    throw db_error(text);
}

class sqlite_connection;

// Runs one statement at a time and stays one row ahead of its caller. run() prepares, binds and
// makes the first step, so a change is carried out there and a query already has its first row
// waiting. next() copies the waiting row and then steps again. With two rows, the second next()
// meets SQLITE_DONE while stepping, and the third returns nullopt.
class sqlite_cursor final : public cursor_impl {
public:
    sqlite_cursor(std::shared_ptr<driver_connection> owner, sqlite3* db) : owner_(std::move(owner)), db_(db) {}

    std::optional<std::vector<std::string>> run(std::string_view sql, const params_t& params,
                                                long long& rowcount) override {
        // The old statement is reset and finalized first, so a failure further down leaves the
        // cursor with no row to hand out.
        finish();
        stmt_.reset();
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
            sqlite_fail(db_, "prepare");
        stmt_.reset(raw);
        // SQLite compiles just the first statement and points tail at what follows it. Spaces and
        // semicolons may remain, so "select 1; " passes, while "select 1; select 2" is refused
        // before anything has run. A trailing comment is refused as well.
        if (tail) {
            for (const char* p = tail; p < sql.data() + sql.size(); ++p) {
                if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
                    stmt_.reset();
                    throw db_error("SQLite: only one statement can be executed at a time");
                }
            }
        }
        if (!stmt_) {  // an empty text
            rowcount = -1;
            return std::nullopt;
        }
        // Binding comes before the BEGIN below, so a wrong number or kind of values opens no
        // transaction.
        bind(params);
        // Changes wait for a commit, as with the other kinds.
        if (!sqlite3_stmt_readonly(stmt_.get()) && sqlite3_get_autocommit(db_)) {
            char* err = nullptr;
            if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, &err) != SQLITE_OK) {
                std::string msg = err ? err : "begin failed";
                sqlite3_free(err);
                throw db_error("SQLite begin: " + msg);
            }
        }
        step();
        const int ncols = sqlite3_column_count(stmt_.get());
        if (ncols == 0) {
            // The count is read right after the step, before another statement on this connection
            // can replace it.
            rowcount = sqlite3_changes(db_);
            finish();
            return std::nullopt;
        }
        // The number of rows is not known until the last one has been stepped over, so -1 stands
        // for "no count".
        rowcount = -1;
        std::vector<std::string> names;
        for (int k = 0; k < ncols; ++k) names.emplace_back(sqlite3_column_name(stmt_.get(), k));
        return names;
    }

    // The values must be copied out before step(), because the pointers SQLite returns for text
    // and blobs die with the next step. The type is asked for each cell, since in SQLite two rows
    // may hold different types in one column.
    std::optional<std::vector<Value>> next() override {
        if (!stmt_ || !have_row_) return std::nullopt;
        std::vector<Value> row;
        const int n = sqlite3_column_count(stmt_.get());
        for (int k = 0; k < n; ++k) {
            switch (sqlite3_column_type(stmt_.get(), k)) {
                case SQLITE_INTEGER:
                    row.emplace_back(static_cast<long long>(sqlite3_column_int64(stmt_.get(), k)));
                    break;
                case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt_.get(), k)); break;
                case SQLITE_TEXT:
                    // The length comes from SQLite and not from a terminator, so text with a zero
                    // byte inside is kept whole.
                    row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), k)),
                                                 static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), k))));
                    break;
                case SQLITE_BLOB: {
                    // For an empty blob SQLite gives a null pointer and length 0, which makes an
                    // empty range and so an empty binary value, distinct from null.
                    const auto* b = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), k));
                    const int len = sqlite3_column_bytes(stmt_.get(), k);
                    row.push_back(Value::binary(std::vector<std::uint8_t>(b, b + len)));
                    break;
                }
                default: row.emplace_back(nullptr);
            }
        }
        step();
        return row;
    }

    // The reset ends the statement's read, so an abandoned query does not go on holding its lock
    // outside a transaction. The statement stays prepared, but next() returns nullopt from here on
    // because have_row_ is false.
    void finish() override {
        if (stmt_) sqlite3_reset(stmt_.get());
        have_row_ = false;
    }

    std::string kind() const override { return "sqlite3"; }

private:
    void step() {
        const int rc = sqlite3_step(stmt_.get());
        if (rc == SQLITE_ROW) {
            have_row_ = true;
        } else if (rc == SQLITE_DONE) {
            have_row_ = false;
        } else {
            have_row_ = false;
            // The message and the busy test are taken before the reset, which is itself a call on
            // this handle and may change what it reports.
            std::string msg = sqlite3_errmsg(db_);
            const bool busy = is_busy(db_);
            sqlite3_reset(stmt_.get());
            if (busy) throw db_busy("SQLite execute: " + msg);
            throw db_error("SQLite execute: " + msg);
        }
    }

    // Markers are numbered from 1 in SQLite. Text and blobs are bound with SQLITE_TRANSIENT, which
    // makes SQLite take its own copy: the statement is stepped again in next(), when the caller's
    // params may be gone.
    void bind_one(int idx, const Value& v) {
        int rc;
        if (v.is_null()) {
            rc = sqlite3_bind_null(stmt_.get(), idx);
        } else if (v.is_boolean()) {
            rc = sqlite3_bind_int(stmt_.get(), idx, v.get<bool>() ? 1 : 0);
        } else if (v.is_number_integer()) {
            rc = sqlite3_bind_int64(stmt_.get(), idx, v.get<long long>());
        } else if (v.is_number_float()) {
            rc = sqlite3_bind_double(stmt_.get(), idx, v.get<double>());
        } else if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            rc = sqlite3_bind_text(stmt_.get(), idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        } else if (v.is_binary()) {
            const auto& b = v.get_binary();
            rc = sqlite3_bind_blob(stmt_.get(), idx, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
        } else {
            throw db_error("parameter " + std::to_string(idx) + ": a list or map cannot be bound");
        }
        if (rc != SQLITE_OK) sqlite_fail(db_, "bind");
    }

    // Fills the markers either by name from a single map or by position from a list. In the map
    // case surplus keys are ignored, but a marker without a key is an error. In the list case the
    // two counts must match exactly.
    void bind(const params_t& params) {
        // This is the highest marker number, not the number of times markers appear: ":a" used
        // twice counts once and needs one value.
        const int want = sqlite3_bind_parameter_count(stmt_.get());
        // One map fills named markers (":name").
        if (params.size() == 1 && params[0].is_object()) {
            for (int i = 1; i <= want; ++i) {
                const char* nm = sqlite3_bind_parameter_name(stmt_.get(), i);
                // A bare "?" has no name, so it cannot be looked up in a map.
                if (!nm || !*nm) throw db_error("SQLite: a map of values needs named markers");
                // SQLite returns the name with its prefix character, so nm + 1 turns ":id" into
                // the map key "id".
                auto it = params[0].find(std::string(nm + 1));
                if (it == params[0].end()) throw db_error("SQLite: no value for marker " + std::string(nm));
                bind_one(i, *it);
            }
            return;
        }
        if (static_cast<int>(params.size()) != want)
            throw db_error("SQLite: the statement has " + std::to_string(want) + " markers, " +
                           std::to_string(params.size()) + " values given");
        for (int i = 0; i < want; ++i) bind_one(i + 1, params[static_cast<std::size_t>(i)]);
    }

    // Keep this member before stmt_. Members are destroyed in reverse order, so the statement is
    // finalized first and only then may the connection be released, perhaps closing the handle.
    std::shared_ptr<driver_connection> owner_;
    // Borrowed from the connection that owner_ keeps alive; the cursor must not close it.
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, stmt_finalizer> stmt_;
    // True while the statement stands on a row that next() has not handed out yet.
    bool have_row_ = false;
};

// Owns the handle and ends its transactions. No flag of its own records an open transaction:
// SQLite's autocommit state is asked each time, which stays right even when SQLite has rolled back
// by itself after an error. It must be held by a shared_ptr, since new_cursor_impl() calls
// shared_from_this().
class sqlite_connection final : public driver_connection {
public:
    explicit sqlite_connection(const std::string& file) {
        sqlite3* raw = nullptr;
        // A missing file is an error: the system opens files, it never makes an empty one.
        const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        // Taken over before the result is checked, because a failed open usually still returns a
        // handle, which carries the message and has to be closed.
        db_.reset(raw);
        if (rc != SQLITE_OK) sqlite_fail(db_.get(), "open " + file);
        // Another process's lock is waited for, up to 5000 ms, before SQLite reports busy.
        sqlite3_busy_timeout(db_.get(), 5000);
        // A commit is on the disk when it returns: in rollback mode the journal's deletion is
        // the commit, and only EXTRA syncs the folder after it.
        if (sqlite3_exec(db_.get(), "PRAGMA synchronous = EXTRA", nullptr, nullptr, nullptr) != SQLITE_OK)
            sqlite_fail(db_.get(), "PRAGMA synchronous");
    }
    ~sqlite_connection() override {
        // Changes that were not committed are dropped explicitly. The body of a destructor runs
        // before the members go, so db_ is still open here.
        if (db_ && !sqlite3_get_autocommit(db_.get())) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    std::unique_ptr<cursor_impl> new_cursor_impl() override {
        return std::make_unique<sqlite_cursor>(shared_from_this(), db_.get());
    }
    void do_commit() override { end("COMMIT"); }
    void do_rollback() override { end("ROLLBACK"); }

private:
    void end(const char* what) {
        // SQLite reports an error for COMMIT or ROLLBACK outside a transaction; returning early
        // makes a commit after plain queries, or a second commit in a row, a harmless no-op.
        if (sqlite3_get_autocommit(db_.get())) return;  // no transaction open
        char* err = nullptr;
        if (sqlite3_exec(db_.get(), what, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "failed";
            sqlite3_free(err);
            throw db_error(std::string("SQLite ") + what + ": " + msg);
        }
    }
    // Statements are finalized before the handle closes: cursors keep this object alive.
    std::unique_ptr<sqlite3, sqlite_closer> db_;
};

}  // namespace

// The lock and the null test together make repeated or concurrent calls share one connection. If
// opening throws, _cnx stays empty and a later call tries again.
top_con& dblite3::connect() {
    std::lock_guard<std::mutex> lk(rec_m_);
    if (!_cnx) _cnx = std::make_shared<sqlite_connection>(_db_path);
    return *this;
}

std::shared_ptr<top_curs> dblite3::make_cursor() { return std::make_shared<dblite3_curs>(*this, false, _mode == DICT); }

std::vector<std::string> dblite3_curs::get_description() {
    const auto& d = live().description();
    if (!d) throw db_error("the last statement produced no result set");
    return *d;
}

namespace {

using SqliteHandle = std::unique_ptr<sqlite3, sqlite_closer>;

// Without the create flag a missing file is an error. The handle is wrapped before the check, so
// it is closed on failure too. Unlike sqlite_connection, no busy timeout is set, so a lock held
// elsewhere is reported at once.
SqliteHandle open_existing(const std::string& file) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    SqliteHandle db(raw);
    if (rc != SQLITE_OK) sqlite_fail(db.get(), "open");
    return db;
}

// The SQL text doubles as the label in the error message, so pass only text that may be shown.
void exec_plain(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) sqlite_fail(db, sql);
}

// The first column of each row of `sql`, with `bound` as its one parameter when given.
std::vector<std::string> column_texts(sqlite3* db, const char* sql, const std::string* bound = nullptr) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) sqlite_fail(db, sql);
    // From here the statement is finalized on every way out, including the throws below. The raw
    // pointer is still used for the calls but no longer owns anything.
    std::unique_ptr<sqlite3_stmt, stmt_finalizer> st(raw);
    if (bound && sqlite3_bind_text(raw, 1, bound->data(), static_cast<int>(bound->size()), SQLITE_TRANSIENT) != SQLITE_OK)
        sqlite_fail(db, sql);
    std::vector<std::string> texts;
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE) return texts;
        if (rc != SQLITE_ROW) sqlite_fail(db, sql);
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
        // A NULL cell gives a null pointer, from which a string cannot be built; it is returned as
        // an empty string.
        texts.emplace_back(text ? text : "");
    }
}

}  // namespace

// Copies a whole database over an existing target file, after checking the source and the presence
// of the named tables. The list is only a check: the backup takes every page, whatever tables it
// names. When something throws, the handles close on the way out, which also ends the source's
// transaction.
void lite_copy(const std::string& source, const std::string& target, const std::vector<std::string>& tables) {
    const SqliteHandle from = open_existing(source);
    // A plain BEGIN takes no lock yet. The first read, made by the check below, fixes the state
    // that the transaction goes on seeing until the COMMIT at the end.
    exec_plain(from.get(), "BEGIN");
    // The check and the copy see one state of the file: the transaction's.
    const std::vector<std::string> verdict = column_texts(from.get(), "PRAGMA quick_check");
    // A sound file answers with the single row "ok"; otherwise the rows describe problems, and the
    // first one goes into the error.
    if (verdict.size() != 1 || verdict.front() != "ok")
        throw db_error("SQLite quick_check: " + (verdict.empty() ? std::string("no answer") : verdict.front()));
    // The name is bound as a value, so quotes in it do no harm, and nocase matches the way SQLite
    // treats table names: "Events" finds "events".
    for (const std::string& table : tables)
        if (column_texts(from.get(), "select name from sqlite_master where type = 'table' and name = ? collate nocase",
                         &table)
                .empty())
            throw db_error("SQLite: no table " + table);

    // Opened only after the checks have passed, so a bad source or a missing table leaves the
    // target untouched.
    const SqliteHandle to = open_existing(target);
    // The copy needs no journal of its own: a cut copy is thrown away whole.
    exec_plain(to.get(), "PRAGMA journal_mode = OFF");
    sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
    if (!backup) sqlite_fail(to.get(), "backup");
    // With -1 the remaining pages are copied in a single call. Full success is SQLITE_DONE;
    // SQLITE_OK would mean that pages are left.
    const int stepped = sqlite3_backup_step(backup, -1);
    // Finish comes before either result is judged, because it frees the backup object and must
    // happen on the failing path too. The step's own code is kept for the message, so that failure
    // is worded with sqlite3_errstr and not from the handle.
    const int finished = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE) {
        const std::string text = std::string("SQLite backup: ") + sqlite3_errstr(stepped);
        if (stepped == SQLITE_BUSY || stepped == SQLITE_LOCKED) throw db_busy(text);
        throw db_error(text);
    }
    if (finished != SQLITE_OK) sqlite_fail(to.get(), "backup");
    // Nothing was written to the source; this just ends the read transaction and releases its
    // lock.
    exec_plain(from.get(), "COMMIT");
}

// ---------------------------------------------------------------- SQL toolkit

struct toolkit_engine {
    std::string backend;
    std::string connect_string;  // holds the password: never printed
    // The form of the URL meant for error messages.
    std::string masked_url;
};

namespace {

// Builds one key=value item of the connect string, choosing the quote that the value does not
// contain: it's becomes "it's" in double quotes. A value with both kinds is refused, since neither
// quote could enclose it. The error names the key and leaves the value out, as that may be the
// password.
std::string soci_quote(const std::string& key, const std::string& value) {
    if (value.find('\'') == std::string::npos) return key + "='" + value + "'";
    if (value.find('"') == std::string::npos) return key + "=\"" + value + "\"";
    throw db_error("database URL: the value of " + key + " holds both kinds of quote");
}

// These are the keys that a caller's time limit replaces in make_engine().
bool is_time_out_key(const std::string& key) {
    return key == "connect_timeout" || key == "read_timeout" || key == "write_timeout";
}

std::shared_ptr<toolkit_engine> make_engine(std::string_view url, std::optional<std::chrono::seconds> time_limit) {
    auto eng = std::make_shared<toolkit_engine>();
    eng->masked_url = mask_url_password(url);
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) throw db_error("database URL without scheme: " + eng->masked_url);
    std::string scheme(url.substr(0, sep));
    if (auto plus = scheme.find('+'); plus != std::string::npos) scheme.resize(plus);  // "+driver" part
    if (scheme != "mysql" && scheme != "mariadb") throw db_error("database URL scheme not supported: " + scheme);
    eng->backend = "mysql";

    std::string_view rest = url.substr(sep + 3);
    std::string_view query;
    // The cuts at "?" and then "/" come before the search for "@", so a user name or password
    // holding one of those two characters must have it percent-encoded.
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    std::string_view path;
    if (auto sl = rest.find('/'); sl != std::string_view::npos) {
        path = rest.substr(sl + 1);
        rest = rest.substr(0, sl);
    }
    std::string_view userinfo;
    // The last "@" divides, so one inside the password survives: "ann:a@b@db1" gives the user part
    // "ann:a@b" and the host "db1".
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
    }
    std::vector<std::string> parts;
    if (!userinfo.empty()) {
        // The first colon divides, so a password may contain more of them. Without a colon, substr
        // takes the whole part as the user name and no password is added.
        const auto colon = userinfo.find(':');
        parts.push_back(soci_quote("user", percent_decode(userinfo.substr(0, colon))));
        if (colon != std::string_view::npos)
            parts.push_back(soci_quote("password", percent_decode(userinfo.substr(colon + 1))));
    }
    std::string host(rest), port;
    // An IPv6 address has colons of its own, so brackets mark its end: "[::1]:3307" gives host
    // "::1" and port "3307". Without brackets the last colon starts the port.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) throw db_error("database URL: bad host in " + eng->masked_url);
        if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
        host = host.substr(1, close - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host.resize(colon);
    }
    if (!host.empty()) parts.push_back(soci_quote("host", percent_decode(host)));
    if (!port.empty()) parts.push_back(soci_quote("port", port));
    if (!path.empty()) parts.push_back(soci_quote("db", percent_decode(path)));
    bool charset = false;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view kv = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = kv.find('=');
        // An item without "=" is skipped silently.
        if (eq == std::string_view::npos) continue;
        const std::string key = percent_decode(kv.substr(0, eq));
        if (key == "charset") charset = true;
        // Dropped here because the caller's limit is appended for the same keys below; otherwise a
        // key would stand in the string twice.
        if (time_limit && is_time_out_key(key)) continue;
        parts.push_back(soci_quote(key, percent_decode(kv.substr(eq + 1))));
    }
    if (!charset) parts.push_back("charset='utf8mb4'");
    if (time_limit) {
        // The limit is at least one second: 0 or a negative value is raised to 1.
        const std::string seconds = std::to_string(std::max<long long>(1, time_limit->count()));
        for (const char* key : {"connect_timeout", "read_timeout", "write_timeout"})
            parts.push_back(soci_quote(key, seconds));
    }
    for (const auto& p : parts) {
        if (!eng->connect_string.empty()) eng->connect_string += ' ';
        eng->connect_string += p;
    }
    return eng;
}

// "?" markers (outside quoted text) become ":p1", ":p2"... for the toolkit.
std::string number_markers(std::string_view sql, std::size_t& count) {
    // Copies the text character by character, remembering which quote is open. "a = ? and b = '?'"
    // becomes "a = :p1 and b = '?'" with count 1. A doubled quote needs no special case: it closes
    // the text and opens it again at once.
    std::string out;
    char quote = 0;
    count = 0;
    for (char c : sql) {
        if (quote) {
            // Only the character that opened the text closes it, so an apostrophe inside double
            // quotes does not end them.
            if (c == quote) quote = 0;
            out += c;
        } else if (c == '\'' || c == '"' || c == '`') {
            quote = c;
            out += c;
        } else if (c == '?') {
            out += ":p" + std::to_string(++count);
        } else {
            out += c;
        }
    }
    return out;
}

std::string tm_text(const std::tm& t) {
    // Six ints at their widest, 11 characters each, plus five separators and the terminator need
    // 72 bytes, so even a nonsense date fits.
    char b[96];
    // std::tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 print as
    // 2024-01.
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec);
    return b;
}

// The toolkit's error as this library's: a connection that could not be made, broke or met
// its time-out is db_no_answer (`commit_sent`: the failing step was the commit).
[[noreturn]] void toolkit_fail(const soci::soci_error& e, const std::string& text, bool commit_sent = false) {
    if (e.get_error_category() == soci::soci_error::connection_error) throw db_no_answer(text, commit_sent);
    throw db_error(text);
}

class soci_connection;

// The counterpart of sqlite_cursor for SOCI, with the same one-row lead: run() executes and
// fetches the first row, next() hands out the current row and fetches another. The transaction
// flag belongs to the connection and is reached by pointer, so its cursors agree on whether a
// transaction is open.
class soci_cursor final : public cursor_impl {
public:
    soci_cursor(std::shared_ptr<driver_connection> owner, soci::session& s, bool* in_tx)
        : owner_(std::move(owner)), sql_(s), in_tx_(in_tx) {}

    std::optional<std::vector<std::string>> run(std::string_view sql, const params_t& params,
                                                long long& rowcount) override {
        finish();
        // Automatic commit off: every statement runs inside a transaction.
        if (!*in_tx_) {
            try {
                sql_.begin();
            } catch (const soci::soci_error& e) {
                toolkit_fail(e, std::string("database: ") + e.what());
            }
            *in_tx_ = true;
        }
        std::string text;
        // Holds pointers into params, which is enough because the values are copied into the
        // deques before run() returns.
        std::vector<std::pair<std::string, const Value*>> uses;
        // A single map is matched by name: its keys must be the marker names without the colon,
        // and the text goes to SOCI unchanged.
        if (params.size() == 1 && params[0].is_object()) {
            text = std::string(sql);
            for (auto it = params[0].begin(); it != params[0].end(); ++it) uses.emplace_back(it.key(), &it.value());
        } else {
            std::size_t n = 0;
            text = number_markers(sql, n);
            if (n != params.size())
                throw db_error("the statement has " + std::to_string(n) + " markers, " + std::to_string(params.size()) +
                               " values given");
            // The names follow number_markers(): params[0] goes to "p1", params[1] to "p2".
            for (std::size_t i = 0; i < n; ++i) uses.emplace_back("p" + std::to_string(i + 1), &params[i]);
        }
        try {
            st_ = std::make_unique<soci::statement>(sql_);
            row_ = std::make_unique<soci::row>();
            // The old statement held references into these containers. They may be cleared only
            // because finish() has already destroyed it.
            strs_.clear();
            lls_.clear();
            dbls_.clear();
            inds_.clear();
            // SOCI keeps references to the value and its indicator and reads them when executing,
            // so both need a lasting address. push_back on a deque leaves earlier elements where
            // they are; a vector could move them and leave SOCI with dangling references.
            for (auto& [name, v] : uses) {
                inds_.push_back(v->is_null() ? soci::i_null : soci::i_ok);
                // A null has no type of its own, so it travels as an empty string whose indicator
                // says i_null; the string's content is then not used.
                if (v->is_null() || v->is_string()) {
                    strs_.push_back(v->is_string() ? v->get<std::string>() : std::string());
                    st_->exchange(soci::use(strs_.back(), inds_.back(), name));
                } else if (v->is_boolean() || v->is_number_integer()) {
                    lls_.push_back(v->is_boolean() ? (v->get<bool>() ? 1 : 0) : v->get<long long>());
                    st_->exchange(soci::use(lls_.back(), inds_.back(), name));
                } else if (v->is_number_float()) {
                    dbls_.push_back(v->get<double>());
                    st_->exchange(soci::use(dbls_.back(), inds_.back(), name));
                } else {
                    throw db_error("parameter " + name + ": this value cannot be bound");
                }
            }
            // The order matters to SOCI: the exchanges are registered first, then alloc, prepare
            // and define_and_bind, and execute last. Binding into a row lets SOCI describe the
            // columns itself, as their number and types are unknown here.
            st_->exchange(soci::into(*row_));
            st_->alloc();
            st_->prepare(text);
            st_->define_and_bind();
            // The argument true makes execute also fetch the first row; the result tells whether
            // there was one.
            have_row_ = st_->execute(true);
            const std::size_t ncols = row_->size();
            if (ncols == 0) {
                // The count has to be read before finish(), which destroys the statement that
                // knows it.
                rowcount = st_->get_affected_rows();
                finish();
                return std::nullopt;
            }
            rowcount = -1;
            std::vector<std::string> names;
            for (std::size_t k = 0; k < ncols; ++k) names.push_back(row_->get_properties(k).get_name());
            return names;
        } catch (const soci::soci_error& e) {
            finish();
            toolkit_fail(e, std::string("database: ") + e.what());
        }
    }

    std::optional<std::vector<Value>> next() override {
        if (!st_ || !have_row_) return std::nullopt;
        std::vector<Value> out;
        try {
            for (std::size_t k = 0; k < row_->size(); ++k) {
                // Null is tested first because SOCI's get throws for a null cell when no default
                // is given.
                if (row_->get_indicator(k) == soci::i_null) {
                    out.emplace_back(nullptr);
                    continue;
                }
                switch (row_->get_properties(k).get_data_type()) {
                    case soci::dt_string:
                    case soci::dt_xml: out.emplace_back(row_->get<std::string>(k)); break;
                    case soci::dt_double: out.emplace_back(row_->get<double>(k)); break;
                    case soci::dt_integer: out.emplace_back(static_cast<long long>(row_->get<int>(k))); break;
                    case soci::dt_long_long: out.emplace_back(static_cast<long long>(row_->get<long long>(k))); break;
                    case soci::dt_unsigned_long_long:
                        // Kept unsigned, since values above the signed 64-bit maximum would not
                        // fit a long long.
                        out.emplace_back(static_cast<std::uint64_t>(row_->get<unsigned long long>(k)));
                        break;
                    case soci::dt_date: out.emplace_back(tm_text(row_->get<std::tm>(k))); break;
                    default: out.emplace_back(row_->get<std::string>(k));
                }
            }
            // The fetch overwrites row_ in place, so it comes after the values have been copied
            // into out.
            have_row_ = st_->fetch();
        } catch (const soci::soci_error& e) {
            finish();
            toolkit_fail(e, std::string("database: ") + e.what());
        }
        return out;
    }

    // Destroys the statement instead of resetting it, which also releases its unread rows. The
    // bound values are left alone; run() clears them later, when nothing refers to them.
    void finish() override {
        have_row_ = false;
        st_.reset();
    }

    std::string kind() const override { return "toolkit"; }

private:
    std::shared_ptr<driver_connection> owner_;
    // Both the session and the flag live inside the connection object, so they stay valid just as
    // long as owner_ holds it.
    soci::session& sql_;
    bool* in_tx_;
    std::unique_ptr<soci::statement> st_;
    std::unique_ptr<soci::row> row_;
    // Storage for bound values, one deque for each C++ type that is handed to SOCI, with a
    // parallel entry in inds_ for every parameter.
    std::deque<std::string> strs_;
    std::deque<long long> lls_;
    std::deque<double> dbls_;
    std::deque<soci::indicator> inds_;
    bool have_row_ = false;
};

// Owns the session and the flag telling whether a transaction is open. The cursors set the flag in
// run(), and end() clears it. As with the SQLite connection, a shared_ptr must hold the object
// before a cursor is asked for.
class soci_connection final : public driver_connection {
public:
    explicit soci_connection(const toolkit_engine& eng) {
        try {
            sql_.open(*factory_mysql(), eng.connect_string);
        } catch (const soci::soci_error& e) {
            // The toolkit's text never holds the password; the URL is shown masked.
            toolkit_fail(e, "cannot connect to " + eng.masked_url + ": " + e.what());
        }
    }
    ~soci_connection() override {
        // An exception leaving a destructor would end the program, so a rollback that fails, for
        // instance on a broken connection, is swallowed.
        try {
            if (in_tx_) sql_.rollback();
        } catch (...) {
        }
    }
    std::unique_ptr<cursor_impl> new_cursor_impl() override {
        return std::make_unique<soci_cursor>(shared_from_this(), sql_, &in_tx_);
    }
    void do_commit() override { end(true); }
    void do_rollback() override { end(false); }

private:
    void end(bool commit) {
        if (!in_tx_) return;
        // Cleared before the attempt, so a failed commit or rollback is not repeated by the
        // destructor, and the next statement begins a new transaction.
        in_tx_ = false;
        try {
            if (commit) {
                sql_.commit();
            } else {
                sql_.rollback();
            }
        } catch (const soci::soci_error& e) {
            // Passing commit on matters when the connection breaks: the server may or may not have
            // carried out a commit already sent, whereas changes lost before it were never
            // committed.
            toolkit_fail(e, std::string("database: ") + e.what(), commit);
        }
    }
    soci::session sql_;
    bool in_tx_ = false;
};

}  // namespace

top_con& dbalchemy::connect() { return connect_as(false); }

top_con& dbalchemy::async_connect() { return connect_as(true); }

// The first successful call decides the mode. Later calls return early and leave f_async as it is,
// even when they ask for the other mode. If connecting throws, _cnx stays empty, so the next call
// builds the engine afresh.
top_con& dbalchemy::connect_as(bool async) {
    std::lock_guard<std::mutex> lk(rec_m_);
    if (_cnx) return *this;
    f_async = async;
    _engine = make_engine(_db_path, time_limit);
    _cnx = std::make_shared<soci_connection>(*_engine);
    // The same connection under a second pointer, not another session, so both share one
    // transaction.
    if (async) _conn1 = _cnx;
    return *this;
}

std::shared_ptr<top_curs> dbalchemy::make_cursor() {
    auto c = std::make_shared<alchemy_curs>(*this);
    // The cursor takes over the mode as it is now, so connect before making cursors if the mode
    // matters.
    c->f_async = f_async;
    return c;
}

alchemy_curs::alchemy_curs(top_con& con) : top_curs(con, false, true) {}

std::vector<std::string> alchemy_curs::get_description() {
    const auto& d = live().description();
    if (!d) throw db_error("the last statement produced no result set");
    return *d;
}

}  // namespace mv
