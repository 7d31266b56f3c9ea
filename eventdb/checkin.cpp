// The check-in ("pointage") database: a pairing file, a SQLite file or a server database,
// chosen by the settings.
#include <array>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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
#include "foundation/threadkit.h"

namespace mv {
namespace {

const std::string kDashes(77, '-');

// A console line of a check-in statement run for a request from `requester` (empty: no
// request), of `kind` (the system's own text): told once a minute for that address.
void checkin_line(std::string_view requester, std::string_view kind, const std::string& line) {
    console_request_line(requester, "pointage: " + std::string(kind), line);
}

void report_stop(std::string_view requester, const std::vector<Value>& parms);

// app_stop and app_stop_missing for a statement run for `requester`.
[[noreturn]] void stop_for(std::string_view requester, const std::vector<Value>& parms) {
    report_stop(requester, parms);
    throw ExitRequest{};
}

[[noreturn]] void stop_missing_for(std::string_view requester, const std::string& file,
                                   const std::vector<Value>& parms) {
    report_stop(requester, parms);
    MissingCheckinFile missing;
    missing.file = file;
    throw missing;
}

Value exec3_for(std::string_view requester, const std::string& dbname, const std::string& sql, bool fCommit, int meth,
                std::string_view tbl_info, const params_t& args);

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
Value checkin_mdb(std::string_view requester, const std::string& sql, bool fCommit, const params_t& args,
                  std::chrono::milliseconds wait) {
    const std::string db_name = get_source_fname();
    if (db_name.empty()) stop_for(requester, {"mdb MANQUANTE pour le pointage"});
    checkin_line(requester, "fichier", DPRINT_TEXT("dbname:", db_name));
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
            stop_missing_for(requester, db_name, {"erreur sur " + db_name, std::string(e.what())});
        if (e.at_open()) stop_for(requester, {"erreur sur " + db_name, std::string(e.what())});
        throw;
    }
    return rows;
}

Value checkin_sqlite(std::string_view requester, const std::string& sql, bool fCommit, const params_t& args) {
    const std::string base = get_source_fname("db");
    if (base.empty()) stop_for(requester, {"dblite MANQUANTE pour le pointage"});
    return exec3_for(requester, base + ".db", sql, fCommit, 0, "", args);
}

// ---- a statement on the server database, given up at its deadline ----------------------
//
// The server database's client waits in whole seconds, each step (connect, statement,
// commit) for all of its time-out. So a statement runs on a thread of its own, and its
// caller waits for it until the deadline only: a database that does not answer, or answers
// too slowly in all, is met at the deadline whatever step it holds. A statement given up
// never commits (the close of its connection discards it); its thread ends when the
// client's own time-out ends the step it waits on (the wait rounded up to a second).

// What a statement's thread and its caller share; under `m`.
struct ServerCall {
    enum class Step { connect, statement, commit, done };
    enum class Failure { none, no_answer, db, other };

    std::mutex m;
    std::condition_variable cv;
    Step step = Step::connect;
    bool given_up = false;
    Value rows;
    Failure failure = Failure::none;
    std::string what;
    bool commit_sent = false;

    // The thread goes on to `next`: false once the caller gave the statement up.
    bool advance(Step next) {
        std::lock_guard lock(m);
        if (given_up) return false;
        step = next;
        return true;
    }
    void end(Failure how, std::string text = {}, bool sent = false, Value answer = {}) {
        {
            std::lock_guard lock(m);
            step = Step::done;
            failure = how;
            what = std::move(text);
            commit_sent = sent;
            rows = std::move(answer);
        }
        cv.notify_all();
    }
};

// On the statement's own thread: connect, run, commit, each only while still wanted.
void run_server_call(ServerCall& call, const std::string& url, std::chrono::seconds time_limit, const std::string& sql,
                     bool fCommit, const params_t& args) {
    try {
        auto con = std::make_shared<dbalchemy>(url);
        con->time_limit = time_limit;
        const CloseOnExit closing(con);
        con->connect();
        if (!call.advance(ServerCall::Step::statement)) return;
        auto cursor = con->get_cursor();
        cursor->execute(sql, args);
        Value rows = cursor->fetchrows();
        if (fCommit) {
            if (!call.advance(ServerCall::Step::commit)) return;
            cursor->commit();
        }
        call.end(ServerCall::Failure::none, {}, false, fCommit ? Value::object() : std::move(rows));
    } catch (const db_no_answer& e) {
        call.end(ServerCall::Failure::no_answer, e.what(), e.commit_sent());
    } catch (const db_error& e) {
        call.end(ServerCall::Failure::db, e.what());
    } catch (const std::exception& e) {
        call.end(ServerCall::Failure::other, e.what());
    } catch (...) {
        call.end(ServerCall::Failure::other, "unknown error");
    }
}

// The statements' workers, a few: a statement waits for a worker of its own, never behind
// another that may hang; those given up end by the client's time-outs. A worker ends after
// an idle while. Never destroyed: end_all joins them at the stop.
class ServerCallThreads {
public:
    static constexpr std::size_t kMaxThreads = 4;
    static constexpr std::chrono::seconds kIdle{5};

    static ServerCallThreads& instance() {
        static ServerCallThreads& threads = *new ServerCallThreads;
        return threads;
    }

    // Runs `work` on a worker with nothing else to do; false when each has a statement.
    // `dropped` answers a statement that a stop kept from running.
    bool start(std::function<void()> work, std::function<void()> dropped) {
        std::lock_guard lock(m_);
        for (std::size_t i = 0; i < kMaxThreads; ++i) {
            if (busy_[i]) continue;
            const auto free = [this, i] {
                std::lock_guard lock(m_);
                busy_[i] = false;
            };
            busy_[i] = workers_[i].post({[work = std::move(work), free] {
                                             work();
                                             free();
                                         },
                                         [dropped = std::move(dropped), free] {
                                             dropped();
                                             free();
                                         }});
            return busy_[i];
        }
        return false;
    }

    void end_all() {
        for (QueueWorker& worker : workers_) worker.stop();
    }

private:
    std::mutex m_;
    std::array<bool, kMaxThreads> busy_{};  // a statement was posted and has not ended
    std::array<QueueWorker, kMaxThreads> workers_{
        QueueWorker{"checkin-call", kIdle}, QueueWorker{"checkin-call", kIdle},
        QueueWorker{"checkin-call", kIdle}, QueueWorker{"checkin-call", kIdle}};
};

std::string seconds_text(std::chrono::milliseconds wait) {
    return fraction_text(static_cast<double>(wait.count()) / 1000.0);
}

Value checkin_mysql(std::string_view requester, const std::string& sql, bool fCommit, const params_t& args,
                    std::chrono::milliseconds wait) {
    const std::string mysql_url = getcfg("pointage", "mysql", "");
    if (mysql_url.empty()) stop_for(requester, {"mysql_url MANQUANTE"});
    const std::string shown_url = mask_url_password(mysql_url);
    checkin_line(requester, "base", "..." + shown_url);
    checkin_line(requester, "instruction", "..." + sql);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto call = std::make_shared<ServerCall>();
    const auto no_answer = [&](ServerCall::Step step) {
        const char* at = step == ServerCall::Step::connect     ? "à la connexion"
                         : step == ServerCall::Step::statement ? "à la requête"
                                                               : "à la validation";
        return db_no_answer(
            "base de pointage: " + shown_url + " sans réponse " + at + " en " + seconds_text(wait) + " s",
            step == ServerCall::Step::commit);
    };
    if (wait.count() <= 0) throw no_answer(ServerCall::Step::connect);
    const auto limit = std::chrono::ceil<std::chrono::seconds>(wait);
    if (!ServerCallThreads::instance().start(
            [call, mysql_url, limit, sql, fCommit, args] { run_server_call(*call, mysql_url, limit, sql, fCommit, args); },
            [call] { call->end(ServerCall::Failure::other, "instruction non lancée: arrêt du serveur"); }))
        throw checkin_server_not_reached();
    std::unique_lock lock(call->m);
    if (!call->cv.wait_until(lock, deadline, [&] { return call->step == ServerCall::Step::done; })) {
        call->given_up = true;
        throw no_answer(call->step);
    }
    switch (call->failure) {
        case ServerCall::Failure::none: return std::move(call->rows);
        case ServerCall::Failure::no_answer: throw db_no_answer("base de pointage: " + call->what, call->commit_sent);
        case ServerCall::Failure::db: throw db_error("base de pointage: " + call->what);
        case ServerCall::Failure::other: break;
    }
    throw std::runtime_error("base de pointage: " + call->what);
}

void report_stop(std::string_view requester, const std::vector<Value>& parms) {
    std::string block = kDashes + " STOP1";
    for (const Value& v : parms) {
        block += '\n';
        block += pformat(v);
    }
    block += '\n';
    block += kDashes;
    checkin_line(requester, "arrêt", block);
}

Value exec3_for(std::string_view requester, const std::string& dbname, const std::string& sql, bool fCommit, int meth,
                std::string_view tbl_info, const params_t& args) {
    const std::string local = pathlayer::absolute(dbname);
    if (!pathlayer::is_regular_file(local)) stop_missing_for(requester, local, {"db introuvable: " + dbname + " "});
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

}  // namespace

void app_stop_values(const std::vector<Value>& parms) { stop_for({}, parms); }

void app_stop_missing(const std::string& file, const std::vector<Value>& parms) { stop_missing_for({}, file, parms); }

Value exec_qury_all_cumulatif(const std::string& sql, bool fCommit, const params_t& args,
                              std::optional<std::chrono::milliseconds> wait, std::string_view requester) {
    const std::string dbtype = getcfg("pointage", "dbtype", "");
    checkin_line(requester, "statement", DPRINT_TEXT("pointge", dbtype, sql));
    const std::chrono::milliseconds waited = wait ? *wait : pairingfile::busy_wait();
    if (dbtype == "mdb") return checkin_mdb(requester, sql, fCommit, args, waited);
    if (dbtype == "sqlite3") return checkin_sqlite(requester, sql, fCommit, args);
    if (dbtype == "mysql") return checkin_mysql(requester, sql, fCommit, args, waited);
    stop_for(requester, {"dbtype manquant"});
}

bool checkin_on_server() { return getcfg("pointage", "dbtype", "") == "mysql"; }

db_no_answer checkin_server_not_reached() {
    return db_no_answer("base de pointage: " + mask_url_password(getcfg("pointage", "mysql", "")) +
                        " sans réponse aux demandes d'avant");
}

void end_checkin_calls() { ServerCallThreads::instance().end_all(); }

Value exec3(const std::string& dbname, const std::string& sql, bool fCommit, int meth, std::string_view tbl_info,
            const params_t& args) {
    return exec3_for({}, dbname, sql, fCommit, meth, tbl_info, args);
}

}  // namespace mv
