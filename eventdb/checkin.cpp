// The check-in ("pointage") database: a pairing file, a SQLite file or a server database,
// chosen by the settings.
#include <cctype>
#include <memory>
#include <stdexcept>
#include <utility>

#include "eventdb/checkin.h"
#include "eventdb/dbtools.h"
#include "eventdb/tourneyfiles.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/pathlayer.h"
#include "foundation/refusallines.h"
#include "foundation/settings.h"
#include "foundation/textkit.h"

namespace mv {
namespace {

const std::string kDashes(77, '-');

// The address of the request a check-in statement runs for, while exec_qury_all_cumulatif
// runs on this thread (it never suspends): its console lines are told once a minute for
// that address. Empty: no request.
thread_local std::string_view t_requester;

struct RequesterScope {
    explicit RequesterScope(std::string_view requester) : saved(std::exchange(t_requester, requester)) {}
    ~RequesterScope() { t_requester = saved; }
    RequesterScope(const RequesterScope&) = delete;
    RequesterScope& operator=(const RequesterScope&) = delete;
    std::string_view saved;
};

// A console line of a check-in statement, of `kind` (the system's own text).
void checkin_line(std::string_view kind, const std::string& line) {
    console_request_line(t_requester, "pointage: " + std::string(kind), line);
}

bool is_identifier(std::string_view s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

Value run_on_connection(const std::shared_ptr<top_con>& made, const std::string& sql, bool fCommit,
                        const params_t& args) {
    if (!made) throw db_error("no connection could be made");
    const CloseOnExit con(made);  // uncommitted changes are discarded by the close
    (*con).connect();
    auto cursor = (*con).get_cursor();
    cursor->execute(sql, args);
    Value rows = cursor->fetchrows();
    if (fCommit) cursor->commit();
    return rows;
}

// The check-in file of this kind is a pairing file: its owner runs the statement.
Value checkin_mdb(const std::string& sql, bool fCommit, const params_t& args, std::chrono::milliseconds wait) {
    const std::string db_name = get_source_fname();
    if (db_name.empty()) app_stop("mdb MANQUANTE pour le pointage");
    checkin_line("fichier", DPRINT_TEXT("dbname:", db_name));
    Value rows;
    try {
        pairingfile::run(db_name, fCommit ? pairingfile::Use::write : pairingfile::Use::read,
                         fCommit ? wait : pairingfile::NO_WAIT, [&](pairingfile::Session& s) {
                             s.cursor().execute(sql, args);
                             rows = s.cursor().fetchrows();
                             if (fCommit) s.commit();
                         });
    } catch (const pairingfile::FileError& e) {
        if (e.trouble() == pairingfile::Trouble::missing)
            app_stop_missing(db_name, {"erreur sur " + db_name, std::string(e.what())});
        if (e.at_open()) app_stop("erreur sur " + db_name, std::string(e.what()));
        throw;
    }
    return rows;
}

Value checkin_sqlite(const std::string& sql, bool fCommit, const params_t& args) {
    const std::string base = get_source_fname("db");
    if (base.empty()) app_stop("dblite MANQUANTE pour le pointage");
    return exec3(base + ".db", sql, fCommit, 0, "", args);
}

Value checkin_mysql(const std::string& sql, bool fCommit, const params_t& args, std::chrono::milliseconds wait) {
    const std::string mysql_url = getcfg("pointage", "mysql", "");
    if (mysql_url.empty()) app_stop("mysql_url MANQUANTE");
    checkin_line("base", "..." + mask_url_password(mysql_url));
    checkin_line("instruction", "..." + sql);
    auto con = std::make_shared<dbalchemy>(mysql_url);
    // Each blocking step of the client (connect, read, write) ends by the wait's end.
    con->time_limit = std::chrono::ceil<std::chrono::seconds>(wait);
    Value rows = run_on_connection(con, sql, fCommit, args);
    return fCommit ? Value::object() : rows;
}

void report_stop(const std::vector<Value>& parms) {
    std::string block = kDashes + " STOP1";
    for (const Value& v : parms) block += "\n" + pformat(v);
    checkin_line("arrêt", block + "\n" + kDashes);
}

}  // namespace

void app_stop_values(const std::vector<Value>& parms) {
    report_stop(parms);
    throw ExitRequest{};
}

void app_stop_missing(const std::string& file, const std::vector<Value>& parms) {
    report_stop(parms);
    MissingCheckinFile missing;
    missing.file = file;
    throw missing;
}

Value exec_qury_all_cumulatif(const std::string& sql, bool fCommit, const params_t& args,
                              std::optional<std::chrono::milliseconds> wait, std::string_view requester) {
    const RequesterScope scope(requester);
    const std::string dbtype = getcfg("pointage", "dbtype", "");
    checkin_line("statement", DPRINT_TEXT("pointge", dbtype, sql));
    const std::chrono::milliseconds waited = wait ? *wait : pairingfile::write_wait();
    if (dbtype == "mdb") return checkin_mdb(sql, fCommit, args, waited);
    if (dbtype == "sqlite3") return checkin_sqlite(sql, fCommit, args);
    if (dbtype == "mysql") return checkin_mysql(sql, fCommit, args, waited);
    app_stop("dbtype manquant");
}

bool checkin_on_server() { return getcfg("pointage", "dbtype", "") == "mysql"; }

Value exec3(const std::string& dbname, const std::string& sql, bool fCommit, int meth, std::string_view tbl_info,
            const params_t& args) {
    const std::string local = pathlayer::absolute(dbname);
    if (!pathlayer::is_regular_file(local)) app_stop_missing(local, {"db introuvable: " + dbname + " "});
    std::string statement = sql;
    if (!tbl_info.empty()) {
        // The table name is pasted into the statement: an identifier, nothing else.
        if (!is_identifier(tbl_info)) throw std::invalid_argument("not a table name: " + std::string(tbl_info));
        for (auto pos = statement.find("[parm]"); pos != std::string::npos;
             pos = statement.find("[parm]", pos + tbl_info.size()))
            statement.replace(pos, 6, tbl_info);
    }
    // Opened without creating: a file that went missing since the check is an error.
    Value rows = run_on_connection(dbo_create("sqlite3", local, DICT), statement, fCommit, args);
    if (meth == 1) return Value{{"code", 0}, {"data", std::move(rows)}};
    return rows;
}

}  // namespace mv
