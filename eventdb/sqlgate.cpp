// Connection and cursor records and the ODBC driver layer.
//
// ODBC on Linux: statement texts and connection strings go to the driver as UTF-8 bytes
// (the drivers here are byte drivers; the driver manager's wide-to-narrow mapping would
// follow the locale and lose accents); text values are read and bound as wide characters.
#include "eventdb/sqlgate.h"

#include <signal.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <utility>

#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/pathlayer.h"
#include "foundation/runlog.h"
#include "foundation/settings.h"
#include "foundation/textkit.h"
#include "foundation/utf8.h"

namespace mv {

// ---------------------------------------------------------------- rows

const Value& db_row::operator[](std::string_view name) const {
    // names is filled by driver_cursor::fetchone() when its cursor was built with rows_by_name; a
    // row without it can still be read by position through values.
    if (!names) throw db_error("row cannot be read by column name");
    // The later column wins when two carry one name.
    for (std::size_t i = names->size(); i-- > 0;) {
        if ((*names)[i] == name) return values.at(i);
    }
    throw db_error("no column named " + std::string(name));
}

// ---------------------------------------------------------------- driver connection

cursor_impl::~cursor_impl() = default;
driver_connection::~driver_connection() = default;

void driver_connection::check_open() const {
    if (closed_) throw db_error("connection is closed");
}

// Throws on a closed connection, whereas rollback() returns quietly. The pending mark is cleared
// after do_commit() returns, so a commit that throws leaves the changes marked as pending.
void driver_connection::commit() {
    check_open();
    do_commit();
    pending_ = false;
}

void driver_connection::rollback() {
    if (closed_) return;
    do_rollback();
    pending_ = false;
}

// closed_ is set before the driver is asked to roll back: if do_rollback() throws, the connection
// still counts as closed and a second shutdown() returns at once.
void driver_connection::shutdown() {
    if (closed_) return;
    closed_ = true;
    pending_ = false;
    // Uncommitted changes are discarded, and the file is no longer locked by us.
    do_rollback();
}

// ---------------------------------------------------------------- driver cursor

driver_cursor::driver_cursor(std::shared_ptr<driver_connection> conn, bool rows_by_name)
    : conn_(std::move(conn)), rows_by_name_(rows_by_name) {
    if (!conn_) throw db_error("connection is closed");
    // execute() repeats this check, because the connection can be shut down while a cursor lives
    // on with its shared pointer.
    conn_->check_open();
    impl_ = conn_->new_cursor_impl();
}

// close() can throw, and an exception leaving a destructor ends the program, so failures are
// dropped here. Call close() directly to see them.
driver_cursor::~driver_cursor() {
    try {
        close();
    } catch (...) {
    }
}

// end_read() is held back while changes are pending, so reading a result to its end leaves the
// open transaction for commit() or rollback().
void driver_cursor::end_unit() {
    has_rows_ = false;
    if (impl_) impl_->finish();
    if (!conn_->closed() && !conn_->pending()) conn_->end_read();
}

// A statement with columns leaves rowcount_ at -1 and rows to fetch. One without columns stores
// the driver's count and marks the connection as pending, even when that count is 0.
void driver_cursor::execute(std::string_view sql, const params_t& params) {
    if (!impl_) throw db_error("cursor is closed");
    conn_->check_open();
    has_rows_ = false;
    names_.reset();
    shared_names_.reset();
    rowcount_ = -1;
    try {
        long long rc = -1;
        auto names = impl_->run(sql, params, rc);
        if (names) {
            // fetchone() hands this shared, constant copy to the rows, so they stay readable by
            // name after the next execute() resets the cursor's own pointer.
            shared_names_ = std::make_shared<const std::vector<std::string>>(*names);
            names_ = std::move(names);
            has_rows_ = true;
        } else {
            rowcount_ = rc;
            conn_->set_pending(true);
        }
    } catch (...) {
        // Nothing half-open stays behind. Changes made earlier in the transaction stay
        // pending for the caller to commit or roll back.
        has_rows_ = false;
        // A second failure during this cleanup is swallowed, so the caller gets the error of the
        // statement itself from the throw below.
        try {
            impl_->finish();
            if (!conn_->pending()) conn_->do_rollback();
        } catch (...) {
        }
        throw;
    }
}

// Returns nothing both after a statement without columns and once the rows are used up. The fetch
// that meets the end also calls end_unit(); a caller who stops earlier must call finish() or
// close() to release the statement.
std::optional<db_row> driver_cursor::fetchone() {
    if (!impl_) throw db_error("cursor is closed");
    if (!has_rows_) return std::nullopt;
    std::optional<std::vector<Value>> vals;
    try {
        vals = impl_->next();
    } catch (...) {
        end_unit();
        throw;
    }
    if (!vals) {
        end_unit();
        return std::nullopt;
    }
    db_row row;
    row.values = std::move(*vals);
    if (rows_by_name_) row.names = shared_names_;
    return row;
}

std::vector<db_row> driver_cursor::fetchall() {
    std::vector<db_row> rows;
    while (auto r = fetchone()) rows.push_back(std::move(*r));
    return rows;
}

// The pending mark belongs to the connection, so changes made through its other cursors are
// committed too.
void driver_cursor::commit() {
    if (!impl_) throw db_error("cursor is closed");
    conn_->check_open();
    conn_->do_commit();
    conn_->set_pending(false);
}

// Drops the unread rows but keeps impl_, so the cursor can execute again, which it cannot after
// close().
void driver_cursor::finish() {
    if (impl_) end_unit();
}

// impl_ is dropped on both paths, so the cursor ends up closed even when the driver reports an
// error, and a second close() returns at once.
void driver_cursor::close() {
    if (!impl_) return;
    has_rows_ = false;
    try {
        impl_->finish();
        if (!conn_->closed() && !conn_->pending()) conn_->end_read();
    } catch (...) {
        impl_.reset();
        throw;
    }
    impl_.reset();
}

std::string driver_cursor::text() const {
    return std::string("<") + (impl_ ? impl_->kind() : std::string("closed")) + " cursor>";
}

// ---------------------------------------------------------------- records

top_con::top_con(std::string db_path, std::string mode_factory)
    : _db_path(std::move(db_path)), _mode(std::move(mode_factory)) {}

top_con::~top_con() = default;

// Opens nothing at this level: _cnx is set by the connect() of a derived class, such as dbodbc
// below.
top_con& top_con::connect() { return *this; }

// Reads _cnx without taking rec_m_: the callers hold it already, and this mutex cannot be locked
// twice by one thread.
std::shared_ptr<driver_connection> top_con::live_cnx() const {
    if (!_cnx) throw db_error("connection is not open");
    return _cnx;
}

std::shared_ptr<top_curs> top_con::make_cursor() { return std::make_shared<top_curs>(*this, false); }

// The pointers are moved out under the lock and the driver work is done after it is released, so a
// slow close does not hold up other users of the record.
top_con& top_con::close() {
    std::shared_ptr<top_curs> cur;
    std::shared_ptr<driver_connection> cnx;
    {
        std::lock_guard<std::mutex> lk(rec_m_);
        cur = std::move(defcursor);
        defcursor.reset();
        cnx = std::move(_cnx);
        _cnx.reset();
    }
    // _close() rather than close(), which would leave a default cursor open. The cursor goes
    // first, so its statement is finished before shutdown() rolls back.
    if (cur) cur->_close();
    if (cnx) cnx->shutdown();
    return *this;
}

std::shared_ptr<top_curs> top_con::cursor() {
    std::lock_guard<std::mutex> lk(rec_m_);
    live_cnx();
    return make_cursor();
}

// The pointer copied under the lock keeps the connection alive if another thread calls close()
// meanwhile; the commit throws if it then finds the connection shut down.
top_con& top_con::commit() {
    std::shared_ptr<driver_connection> cnx;
    {
        std::lock_guard<std::mutex> lk(rec_m_);
        cnx = live_cnx();
    }
    cnx->commit();
    return *this;
}

void top_con::rollback() {
    std::shared_ptr<driver_connection> cnx;
    {
        std::lock_guard<std::mutex> lk(rec_m_);
        cnx = _cnx;
    }
    if (cnx) cnx->rollback();
}

// With use_default, callers share one cursor until close() drops it, so a new statement by one of
// them discards the unread rows of another. Without it, the caller gets a cursor of its own.
std::shared_ptr<top_curs> top_con::get_cursor(bool use_default) {
    std::lock_guard<std::mutex> lk(rec_m_);
    if (!use_default) {
        live_cnx();
        return make_cursor();
    }
    if (!defcursor) defcursor = make_cursor();
    return defcursor;
}

// Reads con._cnx without locking, so the creator must hold rec_m_, as cursor(), get_cursor() and
// dbodbc::connect() do. The link back to the record is weak because the record owns its default
// cursor; a strong one would form a cycle that keeps both alive.
top_curs::top_curs(top_con& con, bool is_default_, bool rows_by_name) : is_default(is_default_) {
    ocon = con.weak_from_this();
    if (!con._cnx) throw db_error("connection is not open");
    crsr = std::make_shared<driver_cursor>(con._cnx, rows_by_name);
}

top_curs::~top_curs() = default;

driver_cursor& top_curs::live() {
    if (!crsr || !crsr->is_open()) throw db_error("cursor is closed");
    return *crsr;
}

void top_curs::_close() {
    if (crsr) crsr->close();
}

// An ordinary cursor is closed for good. The default cursor is shared through the record, so it
// loses its unread rows but stays open for the next execute().
void top_curs::close() {
    if (!is_default) {
        _close();
        return;
    }
    if (crsr) crsr->finish();
}

top_curs& top_curs::commit() {
    live().commit();
    return *this;
}

top_curs& top_curs::execute(std::string_view operation, const params_t& params) {
    live().execute(operation, params);
    return *this;
}

std::optional<db_row> top_curs::fetchone() { return live().fetchone(); }

std::vector<db_row> top_curs::fetchall() { return live().fetchall(); }

std::vector<std::string> top_curs::get_description() { throw std::runtime_error("not implemented for top_curs"); }

// Traces statements whose first six characters are exactly "update" in lower case; "UPDATE t" or a
// leading space runs the same way without a trace.
top_curs& top_curs::sql_execute(std::string_view requette) {
    execute(requette);
    if (requette.substr(0, 6) == "update") {
        DPRINT("exec", std::string(requette));
        DPRINT(crsr->text());
        DPRINT(crsr->rowcount());
    }
    return *this;
}

// A mode other than DICT gives lists. DICT needs a cursor built with rows_by_name, since
// fetchall_dict() takes the names from the rows.
Value top_curs::fetch_select(std::string_view mode, std::string_view query, const params_t& params) {
    execute(query, params);
    return mode == DICT ? fetchall_dict() : fetchall_list();
}

// An empty result throws db_error here, while fetch_select() returns an empty list. Rows after the
// first stay unread until the cursor is finished or executes again.
Value top_curs::fetch_select_one(std::string_view mode, std::string_view query, const params_t& params) {
    execute(query, params);
    return mode == DICT ? fetchone_dict() : fetchone_list();
}

namespace {

// The rows of one statement as maps of its column names. The names are looked at once for
// the statement: when none repeats, each row's entries are appended in column order without
// any search; a repeated name keeps its first place and takes the later column's value.
class RowShape {
public:
    // names is kept by reference, so the vector must outlive this object.
    explicit RowShape(const std::vector<std::string>& names) : names_(names), distinct_(all_distinct(names)) {}

    // Consumes the row by moving its values out. With names a, b, a and values 1, 2, 3 the result
    // is {a: 3, b: 2}. If names and values differ in number, the surplus is dropped.
    Value make(db_row&& row) const {
        Value m = Value::object();
        const std::size_t n = std::min(names_.size(), row.values.size());
        if (distinct_) {
            // emplace_back() writes straight into the map's underlying sequence and does not
            // notice a name that is already there, which is why this branch requires distinct_.
            auto& entries = m.get_ref<Value::object_t&>();
            entries.reserve(n);
            for (std::size_t i = 0; i < n; ++i) entries.emplace_back(names_[i], std::move(row.values[i]));
        } else {
            for (std::size_t i = 0; i < n; ++i) m[names_[i]] = std::move(row.values[i]);
        }
        return m;
    }

private:
    // Sorts views rather than the strings, so the caller's column order is untouched; equal names
    // end up side by side, where adjacent_find() sees them.
    static bool all_distinct(const std::vector<std::string>& names) {
        std::vector<std::string_view> sorted(names.begin(), names.end());
        std::sort(sorted.begin(), sorted.end());
        return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    }

    const std::vector<std::string>& names_;
    bool distinct_;
};

// make() empties the row it is given, so it gets a copy of this const one.
Value pair_names(const std::vector<std::string>& names, const db_row& row) { return RowShape(names).make(db_row(row)); }

Value row_by_name(const db_row& row) {
    if (!row.names) throw db_error("row cannot be read by column name");
    return pair_names(*row.names, row);
}

Value row_list(const db_row& row) {
    Value l = Value::array();
    for (const auto& v : row.values) l.push_back(v);
    return l;
}

}  // namespace

// Takes the names from the cursor rather than from the rows, so it works without rows_by_name. A
// statement without columns gives an empty list.
Value top_curs::fetchrows() {
    auto& c = live();
    Value out = Value::array();
    if (!c.description()) return out;
    const auto names = *c.description();
    const RowShape shape(names);
    while (auto row = c.fetchone()) out.push_back(shape.make(std::move(*row)));
    return out;
}

// Null stands both for a statement without columns and for a result with no row left, a case where
// fetchone_dict() and fetchone_list() throw.
Value top_curs::fetchrow1() {
    auto& c = live();
    if (!c.description()) return Value();
    const auto names = *c.description();
    auto row = c.fetchone();
    if (!row) return Value();
    return pair_names(names, *row);
}

Value top_curs::fetchall_dict() {
    auto& c = live();
    Value out = Value::array();
    // Declared before shape, and so destroyed after it, because shape refers to the vector held
    // here. Both are set at the first row, so an empty result gives an empty list even on a cursor
    // without rows_by_name.
    std::shared_ptr<const std::vector<std::string>> names;
    std::optional<RowShape> shape;
    while (auto row = c.fetchone()) {
        if (!row->names) {
            // The unread rows are dropped before the throw, so the failed read does not leave the
            // statement open.
            c.finish();
            throw db_error("row cannot be read by column name");
        }
        if (!shape) {
            names = row->names;
            shape.emplace(*names);
        }
        out.push_back(shape->make(std::move(*row)));
    }
    return out;
}

Value top_curs::fetchall_list() {
    Value out = Value::array();
    for (const auto& row : live().fetchall()) out.push_back(row_list(row));
    return out;
}

Value top_curs::fetchone_dict() {
    auto row = live().fetchone();
    if (!row) throw db_error("no row left to fetch");
    return row_by_name(*row);
}

Value top_curs::fetchone_list() {
    auto row = live().fetchone();
    if (!row) throw db_error("no row left to fetch");
    return row_list(*row);
}

Value list_factory(const driver_cursor& /*cursor*/, const db_row& row) { return row_list(row); }

// The names come from the cursor's current statement, so a row kept from an earlier one would be
// paired with the wrong names.
Value dict_factory(const driver_cursor& cursor, const db_row& row) {
    if (!cursor.description()) throw db_error("no column description");
    return pair_names(*cursor.description(), row);
}

// ---------------------------------------------------------------- ODBC

std::mutex& driver_manager_lock() {
    // One lock for the process, created at first use in a thread-safe way. It covers connecting,
    // releasing and listing drivers; statements run without it.
    static std::mutex m;
    return m;
}

namespace {

// RAII for one ODBC handle.
class odbc_handle {
public:
    // ODBC handles must be freed child first: statement, connection, environment. This class does
    // not enforce that; its owners do, through member order and odbc_connection::release().
    odbc_handle() = default;
    odbc_handle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(type, parent, &h_))) {
            h_ = SQL_NULL_HANDLE;
            throw db_error("ODBC: cannot allocate a handle");
        }
    }
    ~odbc_handle() { reset(); }
    odbc_handle(const odbc_handle&) = delete;
    odbc_handle& operator=(const odbc_handle&) = delete;
    void reset() {
        if (h_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, h_);
        h_ = SQL_NULL_HANDLE;
    }
    SQLHANDLE get() const { return h_; }
    SQLSMALLINT type() const { return type_; }

private:
    SQLSMALLINT type_ = 0;
    SQLHANDLE h_ = SQL_NULL_HANDLE;
};

// Joins the records of the handle's last call as "(state) message; (state) message". Records are
// numbered from 1, and the loop ends at the first number that has none. A message longer than the
// buffer is cut, which still counts as success.
std::string diagnostics(SQLSMALLINT type, SQLHANDLE h) {
    std::string out;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[8] = {0};
        SQLCHAR msg[1024] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len))) break;
        if (!out.empty()) out += "; ";
        out += "(";
        out += reinterpret_cast<const char*>(state);
        out += ") ";
        out += reinterpret_cast<const char*>(msg);
    }
    return out.empty() ? std::string("unknown ODBC error") : out;
}

// Whether the first diagnostic record reports a lock held elsewhere: SQLite's "busy" and
// "locked" codes (5, 6) from the SQLite drivers, or an ODBC time-out state.
bool reports_busy(SQLSMALLINT type, SQLHANDLE h) {
    SQLCHAR state[8] = {0};
    // A message cut to this small buffer yields SQL_SUCCESS_WITH_INFO, which SQL_SUCCEEDED
    // accepts, so the native code and the state are still usable.
    SQLCHAR msg[16] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    const SQLRETURN rc = SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len);
    if (!SQL_SUCCEEDED(rc)) return false;
    const std::string_view st(reinterpret_cast<const char*>(state));
    return native == 5 || native == 6 || st == "HYT00" || st == "HYT01";
}

// A lock gets its own exception type, so callers can tell it from other failures. Reading the
// records does not remove them, so reports_busy() still finds the first one after diagnostics()
// has built the text.
[[noreturn]] void fail(const std::string& text, SQLSMALLINT type, SQLHANDLE h) {
    if (reports_busy(type, h)) throw db_busy(text);
    throw db_error(text);
}

// SQL_NO_DATA passes as no error; run() relies on this for a statement that touched no row.
// Success with a warning passes too, and the warning is not reported.
void check(SQLRETURN rc, const odbc_handle& h, std::string_view what) {
    if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return;
    fail("ODBC " + std::string(what) + ": " + diagnostics(h.type(), h.get()), h.type(), h.get());
}

std::string utf16_to_utf8(const std::u16string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // For the pair D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A half
            // without its partner becomes U+FFFD below, as it has no valid UTF-8 form.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

// Malformed input gives U+FFFD and decoding goes on instead of throwing. The position advances by
// n, which stays at least 1, so the loop ends.
std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t c = 0xFFFD;
        std::size_t n = 1;
        if (b < 0x80) {
            c = b;
        } else if ((b >> 5) == 0x6) {
            n = 2;
        } else if ((b >> 4) == 0xE) {
            n = 3;
        } else if ((b >> 3) == 0x1E) {
            n = 4;
        }
        if (n > 1) {
            if (i + n > s.size()) {
                // The text ends inside the sequence: c keeps U+FFFD and one byte is skipped, so
                // the bytes that remain are examined one after the other.
                n = 1;
            } else {
                // The mask keeps the data bits of the lead byte: 0x1F for two bytes, 0x0F for
                // three, 0x07 for four. For C3 A9, c starts as 3 and becomes (3 << 6) | 0x29 =
                // 0xE9.
                c = b & (0xFF >> (n + 1));
                for (std::size_t k = 1; k < n; ++k) {
                    const unsigned char cb = static_cast<unsigned char>(s[i + k]);
                    if ((cb >> 6) != 0x2) {
                        c = 0xFFFD;
                        // Skips just the bytes before the offending one, so a valid character that
                        // starts there is still decoded.
                        n = k;
                        break;
                    }
                    c = (c << 6) | (cb & 0x3F);
                }
            }
        }
        i += n;
        if (c >= 0x10000) {
            // Code points beyond 16 bits are written as a pair: 0x1F600 leaves 0xF600, whose upper
            // bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string two(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

// The fraction of a second is not written, so a time of 12:30:05.25 comes out as 12:30:05.
std::string format_timestamp(const SQL_TIMESTAMP_STRUCT& t) {
    char b[96];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return b;
}

class odbc_connection;

// Storage for the values bound to one statement's markers; lives until the next run.
struct bound_param {
    // The driver is given the addresses of these fields and reads them at execution, not at bind
    // time, so they must stay in place and unchanged until then. ind is a length in bytes or
    // SQL_NULL_DATA.
    SQLLEN ind = 0;
    long long i = 0;
    SQLINTEGER i32 = 0;
    double d = 0;
    unsigned char bit = 0;
    std::u16string w;
    std::vector<std::uint8_t> bin;
};

class odbc_cursor final : public cursor_impl {
public:
    odbc_cursor(std::shared_ptr<driver_connection> owner, SQLHDBC dbc)
        : owner_(std::move(owner)), stmt_(SQL_HANDLE_STMT, dbc) {}

    std::optional<std::vector<std::string>> run(std::string_view sql, const params_t& params,
                                                long long& rowcount) override {
        // The order matters: the old result is closed and the old bindings are released before
        // bind() clears the storage that those bindings point to.
        finish();
        SQLFreeStmt(stmt_.get(), SQL_RESET_PARAMS);
        bind(params);
        std::string text(sql);
        SQLRETURN rc =
            SQLExecDirect(stmt_.get(), reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
        check(rc, stmt_, "execute");
        SQLSMALLINT ncols = 0;
        check(SQLNumResultCols(stmt_.get(), &ncols), stmt_, "column count");
        cols_.clear();
        if (ncols <= 0) {
            SQLLEN n = -1;
            // ODBC 3 returns SQL_NO_DATA when an update or delete matched no row, so the count is
            // 0 without asking the driver.
            if (rc == SQL_NO_DATA) {
                n = 0;
            } else {
                check(SQLRowCount(stmt_.get(), &n), stmt_, "row count");
            }
            rowcount = n;
            open_ = false;
            return std::nullopt;
        }
        std::vector<std::string> names;
        for (SQLSMALLINT k = 1; k <= ncols; ++k) {
            SQLCHAR name[512] = {0};
            SQLSMALLINT nlen = 0, type = 0, digits = 0, nullable = 0;
            SQLULEN size = 0;
            check(SQLDescribeCol(stmt_.get(), k, name, sizeof name, &nlen, &type, &size, &digits, &nullable), stmt_,
                  "describe column");
            names.emplace_back(reinterpret_cast<const char*>(name));
            // next() passes these on to read(), which chooses the conversion by type and, for
            // exact numbers, by digits.
            cols_.push_back({type, digits});
        }
        rowcount = -1;
        open_ = true;
        return names;
    }

    std::optional<std::vector<Value>> next() override {
        if (!open_) return std::nullopt;
        SQLRETURN rc = SQLFetch(stmt_.get());
        if (rc == SQL_NO_DATA) {
            // Finishing here clears open_, so further calls return nothing without touching the
            // driver.
            finish();
            return std::nullopt;
        }
        check(rc, stmt_, "fetch");
        std::vector<Value> row;
        row.reserve(cols_.size());
        // Columns are read in rising order, because many drivers allow SQLGetData() in no other.
        for (std::size_t k = 0; k < cols_.size(); ++k) row.push_back(read(static_cast<SQLUSMALLINT>(k + 1), cols_[k]));
        return row;
    }

    // SQL_CLOSE drops the pending result but keeps the statement handle for the next run. It is
    // accepted when no result is open, so repeated calls do no harm.
    void finish() override {
        if (stmt_.get() != SQL_NULL_HANDLE) SQLFreeStmt(stmt_.get(), SQL_CLOSE);
        open_ = false;
    }

    std::string kind() const override { return "odbc"; }

private:
    struct col {
        SQLSMALLINT type;
        SQLSMALLINT digits;
    };

    void bind(const params_t& params) {
        params_.clear();
        // Sized once before the loop: growing the vector later could move elements whose addresses
        // the driver already holds.
        params_.resize(params.size());
        for (std::size_t k = 0; k < params.size(); ++k) {
            const Value& v = params[k];
            bound_param& p = params_[k];
            const auto no = static_cast<SQLUSMALLINT>(k + 1);
            SQLRETURN rc;
            if (v.is_null()) {
                // The value pointer is null; the indicator, read at execution, tells the driver
                // that there is no value. The VARCHAR type of size 1 just fills the required
                // arguments.
                p.ind = SQL_NULL_DATA;
                rc = SQLBindParameter(stmt_.get(), no, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0,
                                      &p.ind);
            } else if (v.is_boolean()) {
                p.bit = v.get<bool>() ? 1 : 0;
                rc = SQLBindParameter(stmt_.get(), no, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &p.bit, 0, nullptr);
            } else if (v.is_number_integer()) {
                // Unsigned values are compared as unsigned, since one above the signed 64-bit
                // limit would turn negative through get<long long>(). 2147483647 goes as INTEGER
                // and 2147483648 as BIGINT.
                const bool small = v.is_number_unsigned()
                                       ? v.get<std::uint64_t>() <= 0x7FFFFFFFULL
                                       : (v.get<long long>() >= -2147483648LL && v.get<long long>() <= 2147483647LL);
                if (small) {
                    p.i32 = static_cast<SQLINTEGER>(v.get<long long>());
                    rc = SQLBindParameter(stmt_.get(), no, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &p.i32, 0,
                                          nullptr);
                } else {
                    if (v.is_number_unsigned() && v.get<std::uint64_t>() > 0x7FFFFFFFFFFFFFFFULL)
                        throw db_error("parameter " + std::to_string(no) + " is too large");
                    p.i = v.get<long long>();
                    rc = SQLBindParameter(stmt_.get(), no, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &p.i, 0,
                                          nullptr);
                }
            } else if (v.is_number_float()) {
                p.d = v.get<double>();
                rc = SQLBindParameter(stmt_.get(), no, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &p.d, 0,
                                      nullptr);
            } else if (v.is_string()) {
                p.w = utf8_to_utf16(v.get_ref<const std::string&>());
                // ind counts bytes while chars counts UTF-16 units: "abc" gives 6 and 3. An empty
                // text declares a size of 1 but keeps ind at 0, which marks it as empty and not as
                // NULL.
                p.ind = static_cast<SQLLEN>(p.w.size() * sizeof(char16_t));
                const SQLULEN chars = std::max<SQLULEN>(1, p.w.size());
                rc = SQLBindParameter(stmt_.get(), no, SQL_PARAM_INPUT, SQL_C_WCHAR,
                                      chars > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR, chars, 0, p.w.data(), p.ind,
                                      &p.ind);
            } else if (v.is_binary()) {
                p.bin.assign(v.get_binary().begin(), v.get_binary().end());
                p.ind = static_cast<SQLLEN>(p.bin.size());
                rc = SQLBindParameter(stmt_.get(), no, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY,
                                      std::max<SQLULEN>(1, p.bin.size()), 0, p.bin.data(), p.ind, &p.ind);
            } else {
                throw db_error("parameter " + std::to_string(no) + ": a list or map cannot be bound");
            }
            check(rc, stmt_, "bind parameter");
        }
    }

    // The whole value of column `k`, which the driver gives piece by piece; nothing for NULL.
    // Text pieces end with a terminating zero unit, which is not part of the value.
    template <class Unit>
    std::optional<std::vector<Unit>> read_pieces(SQLUSMALLINT k, SQLSMALLINT c_type, const char* what, bool text) {
        std::vector<Unit> acc;
        Unit buf[4096 / sizeof(Unit)];
        // The data units that a full piece holds: 2047 for 16-bit text, whose last place goes to
        // the terminator, and 4096 for bytes.
        const std::size_t room = sizeof buf / sizeof(Unit) - (text ? 1 : 0);
        for (;;) {
            SQLLEN ind = 0;
            const SQLRETURN rc = SQLGetData(stmt_.get(), k, c_type, buf, sizeof buf, &ind);
            if (rc == SQL_NO_DATA) break;
            check(rc, stmt_, what);
            if (ind == SQL_NULL_DATA) return std::nullopt;
            // ind tells what was left before this call, not what was delivered. A text of 5000
            // units reports 10000 bytes and 2047 units are taken; then 5906 bytes and 2047 more;
            // then 1812 bytes, the last 906. With SQL_NO_TOTAL the driver cannot tell, and a full
            // piece is taken.
            const bool whole = ind != SQL_NO_TOTAL && static_cast<std::size_t>(ind) / sizeof(Unit) <= room;
            acc.insert(acc.end(), buf, buf + (whole ? static_cast<std::size_t>(ind) / sizeof(Unit) : room));
            if (rc == SQL_SUCCESS) break;  // SQL_SUCCESS_WITH_INFO: more to come
        }
        return acc;
    }

    Value read_wide(SQLUSMALLINT k) {
        // The pieces are joined before the conversion, because a surrogate pair can be split
        // between two of them.
        const auto units = read_pieces<char16_t>(k, SQL_C_WCHAR, "read text", true);
        return units ? Value(utf16_to_utf8(std::u16string(units->begin(), units->end()))) : Value();
    }

    Value read_binary(SQLUSMALLINT k) {
        auto bytes = read_pieces<std::uint8_t>(k, SQL_C_BINARY, "read binary", false);
        return bytes ? Value::binary(std::move(*bytes)) : Value();
    }

    Value read(SQLUSMALLINT k, const col& c) {
        SQLLEN ind = 0;
        // SQLGetData() reports NULL through ind and not through the target, so without the test a
        // NULL would come back as 0.
        const auto read_whole = [&](const char* what) {
            SQLBIGINT i = 0;
            check(SQLGetData(stmt_.get(), k, SQL_C_SBIGINT, &i, sizeof i, &ind), stmt_, what);
            return ind == SQL_NULL_DATA ? Value() : Value(static_cast<long long>(i));
        };
        const auto read_fraction = [&] {
            double d = 0;
            check(SQLGetData(stmt_.get(), k, SQL_C_DOUBLE, &d, sizeof d, &ind), stmt_, "read number");
            return ind == SQL_NULL_DATA ? Value() : Value(d);
        };
        switch (c.type) {
            case SQL_BIT: {
                unsigned char b = 0;
                check(SQLGetData(stmt_.get(), k, SQL_C_BIT, &b, sizeof b, &ind), stmt_, "read bit");
                if (ind == SQL_NULL_DATA) return Value();
                return Value(b != 0);
            }
            case SQL_TINYINT:
            case SQL_SMALLINT:
            case SQL_INTEGER:
            case SQL_BIGINT: return read_whole("read integer");
            case SQL_REAL:
            case SQL_FLOAT:
            case SQL_DOUBLE: return read_fraction();
            case SQL_DECIMAL:
            case SQL_NUMERIC:
                // Exact numbers: whole when the column has no decimals, else fractional.
                return c.digits == 0 ? read_whole("read number") : read_fraction();
            // Drivers may report the ODBC 3 or the older ODBC 2 code for dates and times; both
            // lead to the same text form.
            case SQL_TYPE_TIMESTAMP:
            case SQL_TIMESTAMP: {
                SQL_TIMESTAMP_STRUCT t{};
                check(SQLGetData(stmt_.get(), k, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &ind), stmt_, "read timestamp");
                if (ind == SQL_NULL_DATA) return Value();
                return Value(format_timestamp(t));
            }
            case SQL_TYPE_DATE:
            case SQL_DATE: {
                SQL_DATE_STRUCT t{};
                check(SQLGetData(stmt_.get(), k, SQL_C_TYPE_DATE, &t, sizeof t, &ind), stmt_, "read date");
                if (ind == SQL_NULL_DATA) return Value();
                char b[48];
                std::snprintf(b, sizeof b, "%04d-%02d-%02d", t.year, t.month, t.day);
                return Value(std::string(b));
            }
            case SQL_TYPE_TIME:
            case SQL_TIME: {
                SQL_TIME_STRUCT t{};
                check(SQLGetData(stmt_.get(), k, SQL_C_TYPE_TIME, &t, sizeof t, &ind), stmt_, "read time");
                if (ind == SQL_NULL_DATA) return Value();
                return Value(two(t.hour) + ":" + two(t.minute) + ":" + two(t.second));
            }
            case SQL_BINARY:
            case SQL_VARBINARY:
            case SQL_LONGVARBINARY: return read_binary(k);
            // Types not listed above, the character types among them, are requested as wide text,
            // and the driver does the conversion.
            default: return read_wide(k);
        }
    }

    std::shared_ptr<driver_connection> owner_;  // keeps the HDBC alive while this statement exists
    // Must stay below owner_: members are destroyed in reverse order, so the statement is freed
    // before owner_ lets go of what may be the last reference to the connection.
    odbc_handle stmt_;
    std::vector<col> cols_;
    std::vector<bound_param> params_;
    bool open_ = false;
};

class odbc_connection final : public driver_connection {
public:
    explicit odbc_connection(const std::string& connection_string) {
        // A destructor does not run for an object whose constructor threw, so the handles are
        // released here. connect() has given up the driver manager's lock by then, so release()
        // can take it.
        try {
            connect(connection_string);
            check(SQLSetConnectAttr(dbc_->get(), SQL_ATTR_AUTOCOMMIT,
                                    reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), SQL_IS_UINTEGER),
                  *dbc_, "autocommit off");
        } catch (...) {
            release();
            throw;
        }
    }

    ~odbc_connection() override {
        // SQLDisconnect() refuses while a transaction is open, so it is rolled back first. The
        // result is ignored, whereas do_rollback() could throw out of the destructor.
        if (connected_) SQLEndTran(SQL_HANDLE_DBC, dbc_->get(), SQL_ROLLBACK);
        release();
    }

    std::unique_ptr<cursor_impl> new_cursor_impl() override {
        // shared_from_this() requires a connection owned by a shared_ptr, as dbodbc::connect()
        // creates it.
        return std::make_unique<odbc_cursor>(shared_from_this(), dbc_->get());
    }
    void do_commit() override { check(SQLEndTran(SQL_HANDLE_DBC, dbc_->get(), SQL_COMMIT), *dbc_, "commit"); }
    void do_rollback() override { check(SQLEndTran(SQL_HANDLE_DBC, dbc_->get(), SQL_ROLLBACK), *dbc_, "rollback"); }

private:
    void connect(const std::string& connection_string) {
        std::lock_guard lk(driver_manager_lock());
        env_ = std::make_unique<odbc_handle>(SQL_HANDLE_ENV, SQLHANDLE{SQL_NULL_HANDLE});
        // The version must be set before a connection handle can be allocated from this
        // environment.
        check(SQLSetEnvAttr(env_->get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
              *env_, "environment");
        dbc_ = std::make_unique<odbc_handle>(SQL_HANDLE_DBC, env_->get());
        std::string cs = connection_string;
        SQLSMALLINT outlen = 0;
        SQLRETURN rc = SQLDriverConnect(dbc_->get(), nullptr, reinterpret_cast<SQLCHAR*>(cs.data()),
                                        static_cast<SQLSMALLINT>(cs.size()), nullptr, 0, &outlen,
                                        SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc))
            fail("ODBC connect: " + diagnostics(SQL_HANDLE_DBC, dbc_->get()), SQL_HANDLE_DBC, dbc_->get());
        connected_ = true;
    }
    // Also copes with a half-made connection: SQLDisconnect() is skipped unless connected_ is set,
    // and resetting an empty pointer does nothing. The order is fixed, since ODBC does not free an
    // environment that still has connection handles.
    void release() {
        std::lock_guard lk(driver_manager_lock());
        if (connected_) SQLDisconnect(dbc_->get());
        connected_ = false;
        dbc_.reset();
        env_.reset();
    }

    std::unique_ptr<odbc_handle> env_;
    std::unique_ptr<odbc_handle> dbc_;
    bool connected_ = false;
};

struct driver_entry {
    std::string name;
    std::string library;  // the Driver= attribute
};

// The driver manager's list, its lock held by the caller.
std::vector<driver_entry> odbc_drivers_locked() {
    odbc_handle env(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
    check(SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), env,
          "environment");
    std::vector<driver_entry> out;
    SQLUSMALLINT dir = SQL_FETCH_FIRST;
    for (;;) {
        SQLCHAR name[1024] = {0};
        SQLCHAR attrs[4096] = {0};
        SQLSMALLINT nlen = 0, alen = 0;
        SQLRETURN rc = SQLDrivers(env.get(), dir, name, sizeof name, &nlen, attrs, sizeof attrs, &alen);
        // SQL_NO_DATA after the last driver ends the list. An error ends it too, and the entries
        // found so far are returned.
        if (!SQL_SUCCEEDED(rc)) break;
        dir = SQL_FETCH_NEXT;
        driver_entry e;
        e.name = reinterpret_cast<const char*>(name);
        // Attributes: "key=value\0key=value\0\0".
        const char* a = reinterpret_cast<const char*>(attrs);
        // alen does not count the final terminator, hence the + 1, and the buffer size caps it. A
        // length of 0 makes end equal to a, so the loop is skipped.
        const char* end = a + std::min<std::size_t>(sizeof attrs, alen > 0 ? static_cast<std::size_t>(alen) + 1 : 0);
        while (a < end && *a) {
            std::string_view kv(a);
            // More than 7 characters means that a value follows the sign: "Driver=libx.so" gives
            // "libx.so". The step below adds 1 to pass the zero that ends the pair.
            if (kv.size() > 7 && (kv.substr(0, 7) == "Driver=" || kv.substr(0, 7) == "DRIVER="))
                e.library = std::string(kv.substr(7));
            a += kv.size() + 1;
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<driver_entry> odbc_drivers() {
    std::lock_guard lk(driver_manager_lock());
    return odbc_drivers_locked();
}

std::vector<std::string> names_of(const std::vector<driver_entry>& drivers) {
    std::vector<std::string> names;
    for (const auto& d : drivers) names.push_back(d.name);
    return names;
}

}  // namespace

// _db_path holds an ODBC connection string here, not a file path. Calling again while connected
// changes nothing. The driver manager's lock is taken while rec_m_ is held, so code that holds
// that lock must not take rec_m_, or the two could deadlock.
top_con& dbodbc::connect() {
    std::lock_guard<std::mutex> lk(rec_m_);
    if (_cnx) return *this;
    _cnx = std::make_shared<odbc_connection>(_db_path);
    try {
        defcursor = std::make_shared<top_curs>(*this, true);
    } catch (...) {
        // The top_curs constructor needs _cnx, so it is set first and cleared again on failure;
        // otherwise the next connect() would return early without a default cursor.
        _cnx.reset();
        throw;
    }
    return *this;
}

std::vector<std::string> odbc_driver_names() { return names_of(odbc_drivers()); }

// No value means that the lock is held elsewhere; an empty list means that no driver was found.
// odbc_driver_names() waits for the lock instead, for as long as a connect in progress takes.
std::optional<std::vector<std::string>> odbc_driver_names_if_free() {
    std::unique_lock lk(driver_manager_lock(), std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    return names_of(odbc_drivers_locked());
}

std::string pairing_connection_string(std::string_view driver, std::string_view abs_path,
                                      std::string_view driver_library) {
    // The library is looked at as well, because a driver's registered name need not mention
    // SQLite.
    const bool sqlite = ascii_lower(driver).find("sqlite") != std::string::npos ||
                        ascii_lower(driver_library).find("sqlite") != std::string::npos;
    std::string cs = "DRIVER={" + std::string(driver) + "};";
    if (sqlite) {
        // The path is written without braces in this form, so a semicolon in it would end the
        // Database value early.
        if (abs_path.find(';') != std::string_view::npos)
            throw db_error("the SQLite ODBC driver cannot open a path holding \";\": " + std::string(abs_path));
        cs += "Database=" + std::string(abs_path) + ";NoCreat=1;Timeout=1;SyncPragma=EXTRA;";
    } else {
        cs += "DBQ={";
        for (char c : abs_path) {
            cs += c;
            // Inside braces a closing brace is written twice, so the path a}b gives DBQ={a}}b};.
            if (c == '}') cs += '}';
        }
        cs += "};";
    }
    return cs;
}

// Makes the record without opening it; connect() does that. For "odbc", db_path is passed on
// unchanged as the connection string; for "mdb", the string is built from the path. Null means an
// unknown driver name or a missing ODBC driver.
std::shared_ptr<top_con> dbo_create(std::string_view driver, std::string_view db_path, std::string_view mode_factory) {
    if (driver == "sqlite3") return std::make_shared<dblite3>(std::string(db_path), std::string(mode_factory));
    if (driver == "dbalchemy") return std::make_shared<dbalchemy>(std::string(db_path), std::string(mode_factory));
    if (driver == "odbc") return std::make_shared<dbodbc>(std::string(db_path), std::string(mode_factory));
    if (driver != "mdb") return nullptr;

    const std::string abs = pathlayer::absolute(db_path);
    const std::string def_driver = "Microsoft Access Driver (*.mdb, *.accdb)";
    const std::string want = getcfg("general", "odbc", def_driver);
    const auto drivers = odbc_drivers();
    for (const auto& d : drivers) {
        // The configured name must match the registered one exactly, including case and spaces.
        if (d.name == want)
            return std::make_shared<dbodbc>(pairing_connection_string(d.name, abs, d.library),
                                            std::string(mode_factory));
    }
    trc("Pilotes ODBC de cette machine:");
    for (const auto& d : drivers) trc(" - " + d.name);
    trc("mv a besoin de (app.ini) : " + want);
    trc("par default  : " + def_driver);
    console_line("ODBC MANQUANT");
    // The operator's fix is in a file: name the one that holds the driver's name, once (the
    // readers that meet the missing driver before the stop come here too).
    const Settings* settings = get_config();
    const std::optional<std::string> source = settings ? settings->source_of("general", "odbc") : std::nullopt;
    static std::atomic<bool> told{false};
    // exchange() sets the flag and returns its old value in one step, so among several threads
    // just the first prints.
    if (!told.exchange(true))
        console_alert_line("pilote ODBC \"" + want + "\" absent de cette machine; " +
                           (source ? "nommé par [general] odbc de " + *source
                                   : std::string("aucun [general] odbc dans app.ini ni config.ini")));
    // To the process: raise() would reach only this thread, which may block the signal.
    ::kill(::getpid(), SIGINT);
    // The process may run on for a while after the signal is sent, so callers must cope with null.
    return nullptr;
}

}  // namespace mv
