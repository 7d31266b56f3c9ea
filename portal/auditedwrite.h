#pragma once
// The one way the portal writes (result entry and correction, check-in): the request's
// values checked on the loop, the write on its file's worker with its audit line on the
// disk before its commit, then the reply; and what those handlers share: the reply's form
// (v1_reply), the reasons of refused writes in the arbiter's words, the audit text, and
// the lines a request writes, told once a minute per address and kind. Header only: the
// handler modules that use it are loaded apart.
#include <boost/asio/awaitable.hpp>
#include <climits>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eventdb/exitrequest.h"
#include "eventdb/pairingfile.h"
#include "eventdb/sqlgate.h"
#include "foundation/console.h"
#include "foundation/refusallines.h"
#include "foundation/runlog.h"
#include "foundation/textkit.h"
#include "foundation/value.h"
#include "portal/filework.h"
#include "web/httpcore.h"
#include "web/webfacade.h"

namespace mv::auditedwrite {

// Audit entries and console lines escape request text through the run log's helper.
using ::mv::audit_text;

// {"v1": "1", "data": data}.
inline Value v1_reply(Value data) {
    Value reply = Value::object();
    reply["v1"] = "1";
    reply["data"] = std::move(data);
    return reply;
}

// The reason a browser gets when a write could not use its file, in the arbiter's words:
// the file's path and the driver's message go to the console, never to the reply.
inline std::string write_refusal(const db_error& e) {
    if (const auto* file = dynamic_cast<const pairingfile::FileError*>(&e)) {
        switch (file->trouble()) {
            case pairingfile::Trouble::busy: return "fichier occupé, rien n'est écrit: réessayez dans un instant";
            case pairingfile::Trouble::missing: return "fichier du tournoi introuvable, rien n'est écrit";
            case pairingfile::Trouble::no_driver: return "pilote ODBC manquant sur le serveur, rien n'est écrit";
            case pairingfile::Trouble::unopenable: return "fichier du tournoi illisible, rien n'est écrit";
            case pairingfile::Trouble::unlogged: return "journal d'audit non écrit, rien n'est écrit";
            case pairingfile::Trouble::failed: break;
        }
    } else if (dynamic_cast<const db_busy*>(&e)) {
        return "fichier occupé, rien n'est écrit: réessayez dans un instant";
    } else if (const auto* server = dynamic_cast<const db_no_answer*>(&e)) {
        // The only server database is the check-in database. Once the commit was sent, the
        // write may have been made.
        return server->commit_sent()
                   ? "base de pointage sans réponse, pointage peut-être écrit: réessayez dans un instant"
                   : "base de pointage sans réponse, rien n'est écrit: réessayez dans un instant";
    }
    return "erreur base de données, rien n'est écrit";
}

// The user name of an audit entry: escaped, then padded with blanks to 15 characters
// (counted as UTF-8 characters); a longer name is kept whole.
inline std::string audit_user(std::string_view username) {
    std::string name = audit_text(username);
    std::size_t chars = 0;
    for (char c : name)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++chars;
    if (chars < 15) name.append(15 - chars, ' ');
    return name;
}

// A request value that must be a whole number: decimal digits only (no sign, no blank),
// within int. Throws std::invalid_argument naming the parameter otherwise.
inline int strict_whole(std::string_view name, const std::optional<std::string>& value) {
    if (!value) throw std::invalid_argument("paramètre " + std::string(name) + " absent");
    const std::string& text = *value;
    const auto n = parse_digits(text);
    if (!n || *n > INT_MAX)
        throw std::invalid_argument("paramètre " + std::string(name) + " non numérique: " + audit_text(text));
    return static_cast<int>(*n);
}

// A write refused for a reason the arbiter can act on: what() is the reply's reason,
// detail() the console's (empty: the console was told already).
class Refused : public std::runtime_error {
public:
    Refused(const std::string& reason, std::string detail) : std::runtime_error(reason), detail_(std::move(detail)) {}
    const std::string& detail() const { return detail_; }

private:
    std::string detail_;
};

// ---- lines a request writes --------------------------------------------------------------

// A line that a request from `requester` writes in the console and the run log alike (a
// refused entry), of `kind` (the system's own text): told once a minute per requester and
// kind, then counted; without a requester, as it is. `console`: false for a line of the
// run log alone.
inline void tell_logged(std::string_view requester, std::string_view kind, const std::string& line,
                        bool console = true) {
    for (const std::string& text : logged_request_lines(requester, kind, line)) {
        if (console) console_line(text);
        try {
            trace_log(text);
        } catch (const std::exception& e) {
            console_line("!!!!ERROR journal non écrit: " + std::string(e.what()));
        }
    }
}

// The error-level line of a failed write ("ERROR:<module>:<where>: <what>", standard
// error), told once a minute per requester and handler; without a requester, as it is.
inline void report_failure(std::string_view requester, std::string_view module, std::string_view where,
                           std::string_view what) {
    const std::string line = "ERROR:" + std::string(module) + ":" + std::string(where) + ": " + audit_text(what);
    if (requester.empty())
        console_err_line(line);
    else
        console_refusal_line(requester, "ERROR:" + std::string(module) + ":" + std::string(where), line, true);
}

// The reason for the browser of a write that ended with `failure`, the failure reported
// on the console (report_failure). `bad_request`: the reason of values that are not whole
// numbers.
inline std::string refusal_of(const std::exception_ptr& failure, std::string_view requester, std::string_view module,
                              std::string_view where, const std::string& bad_request) {
    const auto report = [&](std::string_view what) { report_failure(requester, module, where, what); };
    try {
        std::rethrow_exception(failure);
    } catch (const MissingCheckinFile& e) {
        report("fichier de pointage introuvable: " + e.file);
        return "fichier de pointage introuvable, rien n'est écrit";
    } catch (const ExitRequest&) {
        // A gap in the check-in settings answers this request; the server goes on.
        report("réglages du pointage incomplets");
        return "pointage non configuré sur le serveur, rien n'est écrit";
    } catch (const db_error& e) {
        report(e.what());
        return write_refusal(e);
    } catch (const Refused& e) {
        if (!e.detail().empty()) report(e.detail());
        return e.what();
    } catch (const std::invalid_argument& e) {
        report(e.what());
        return bad_request;
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report("unknown error");
    }
    return "erreur du serveur, rien n'est écrit";
}

// ---- the audit of a write outside the pairing files (the check-in database) --------------

// The audit line of a change, written and synced before the change is made; throws
// FileError(unlogged) on `where` when it cannot be: the change is then not to be made.
inline void log_before_write(const std::string& where, const std::string& line) {
    try {
        trace_log_synced(std::vector<std::string>{line});
    } catch (const std::exception& e) {
        throw pairingfile::FileError(pairingfile::Trouble::unlogged, where,
                                     "journal d'audit non écrit: " + std::string(e.what()));
    }
}

// After log_before_write, for a change that then failed: a line saying that it is not
// written (`maybe`: that it may not be), so that the run log never shows a change as made
// that is not.
inline void log_not_written(const std::string& line, const std::string& why, bool maybe = false) {
    try {
        trace_log_synced(std::vector<std::string>{std::string(maybe ? "!!!!!!! PEUT-ÊTRE NON ÉCRIT (" : "!!!!!!! NON ÉCRIT (") +
                                                  audit_text(why) + "): " + line});
    } catch (const std::exception& e) {
        console_line("!!!!ERROR journal d'audit non écrit: " + std::string(e.what()));
    }
}

// ---- the skeleton ----------------------------------------------------------------------

// The write of one request: on a pairing file (`file_write`, committed with the writes
// waiting beside it, its audit line synced before the commit), or elsewhere (the check-in
// database: `elsewhere` on the worker `worker`, which writes its audit line itself with
// log_before_write and log_not_written). The parts capture values, never the request.
template <class Outcome>
struct WriteJob {
    filework::FileWrite<Outcome> file_write;
    std::string worker;
    std::function<Outcome(pairingfile::Wait, const pairingfile::Wanted&)> elsewhere;
    // For `elsewhere`: called with the refusal of a job that never got its turn; may throw
    // the error that says better why.
    std::function<void(const pairingfile::FileError&)> not_reached;
};

// A handler's three steps and its words.
template <class Checked, class Outcome>
struct WriteSteps {
    std::string module;       // the module and the handler, for the console's lines
    std::string where;
    std::string bad_request;  // the reason of values that are not whole numbers
    // On the loop: the request's values checked (throws Refused, std::invalid_argument).
    std::function<Checked(http::Request&)> check;
    // The write those values make.
    std::function<WriteJob<Outcome>(const Checked&)> job;
    // On the loop: the reply's data once the write is through (written, or refused as an
    // answer); must not throw.
    std::function<Value(http::Request&, const Checked&, const Outcome&)> reply;
    // The reply's data of a write that did not happen, with its reason.
    std::function<Value(const std::string& reason)> refused;
};

// Runs a write handler: the checks, the write off the loop (its wait counting from the
// request's arrival, given up when the requester goes), the reply `v1_reply` of its data.
template <class Checked, class Outcome>
boost::asio::awaitable<http::Reply> audited_write(http::Request& request, const WriteSteps<Checked, Outcome>& steps) {
    const auto deadline = filework::Clock::now() + pairingfile::busy_wait();
    Value data;
    try {
        const Checked checked = steps.check(request);
        WriteJob<Outcome> job = steps.job(checked);
        Outcome outcome;
        if (!job.file_write.file.empty()) {
            outcome =
                co_await filework::write_on_file<Outcome>(std::move(job.file_write), deadline, request.peer_closed);
        } else {
            try {
                outcome = co_await filework::on_file_worker<Outcome>(job.worker, std::move(job.elsewhere), deadline,
                                                                     request.peer_closed);
            } catch (const pairingfile::FileError& e) {
                if (job.not_reached) job.not_reached(e);
                throw;
            }
        }
        data = steps.reply(request, checked, outcome);
    } catch (...) {
        data = steps.refused(
            refusal_of(std::current_exception(), request.remote_address, steps.module, steps.where, steps.bad_request));
    }
    co_return response_json(v1_reply(std::move(data)));
}

}  // namespace mv::auditedwrite
