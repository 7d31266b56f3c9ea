// Result entry by board: the codes of both players of a board written into the pairing
// file by its owner (two updates, one commit, under glock), and an audit entry in the run
// log for every write that was committed. Both are on the disk before the answer: the
// audit entry is written and synced on the file's worker after the commit, so the web
// loop never waits for the disk.
//
// Request values reach the owner only as checked whole numbers (the references and the
// round) or as fixed codes; the tournament identifier only selects a pairing file. The
// write runs on the file's worker: while it waits for a file that another program locks,
// the web loop serves the other requests, and after the wait it answers "busy" with
// nothing written.
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "eventdb/eventfile.h"
#include "eventdb/pairingfile.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/runlog.h"
#include "portal/checkinpages.h"
#include "portal/filework.h"
#include "portal/roundpages.h"
#include "tournament/tournament.h"
#include "web/sessions.h"
#include "web/webfacade.h"

namespace mv::roundpages {

namespace {

using boost::asio::awaitable;
using checkinpages::audit_text;
using checkinpages::audit_user;
using checkinpages::strict_whole;
using checkinpages::v1_reply;
using checkinpages::write_refusal;
using http::Reply;
using http::Request;
using pairingfile::Entry;
using pairingfile::EntryOutcome;

enum class Mode { update, force };

struct Codes {
    int c1 = 0;
    int c2 = 0;
};

// Codes for Ref1 and Ref2 from the result seen from Ref1's side; 0 and 0 for anything
// else (which hreq_update refuses and hreq_force writes as "no result").
Codes codes_for(const std::optional<std::string>& result) {
    if (!result) return {};
    if (*result == "1-0") return {3, 1};
    if (*result == "0-1") return {1, 3};
    if (*result == "X-X") return {2, 2};
    return {};
}

// An entry refused for a reason the arbiter can act on: what() is the reply's reason,
// detail() the console's.
class EntryRefused : public std::runtime_error {
public:
    EntryRefused(const std::string& reason, std::string detail)
        : std::runtime_error(reason), detail_(std::move(detail)) {}
    const std::string& detail() const { return detail_; }

private:
    std::string detail_;
};

std::string shown(const std::optional<std::string>& value) { return value ? *value : "None"; }

std::string nom_of(const Value& rows) {
    const Value& nom = rows[0].contains("Nom") ? rows[0]["Nom"] : Value();
    return text_form(nom);
}

// A write's outcome, with its audit entry written (or why it could not be).
struct Entered {
    EntryOutcome outcome;
    std::string audit_failure;
};

void report_failure(std::string_view where, std::string_view what) {
    console_err_line("ERROR:roundpages:" + std::string(where) + ": " + audit_text(what));
}

awaitable<Reply> enter_result(Request& request, Mode mode) {
    // The wait counts from the request's arrival, not from the job's turn.
    const auto deadline = filework::Clock::now() + pairingfile::busy_wait();
    const char* where = mode == Mode::update ? "hreq_update" : "hreq_force";
    Value data = Value::object();
    bool written = false;
    try {
        const auto ref1_text = get_args(request, "Ref1");
        const auto ref2_text = get_args(request, "Ref2");
        const auto trn_id = get_args(request, "TrnID");
        const auto rnd_text = get_args(request, "rnd");
        const auto result = get_args(request, "result");

        pairingfile::Board board;
        board.rnd = strict_whole("rnd", rnd_text);
        board.ref1 = strict_whole("Ref1", ref1_text);
        board.ref2 = strict_whole("Ref2", ref2_text);
        const std::string R1 = std::to_string(board.ref1);
        const std::string R2 = std::to_string(board.ref2);
        const Codes codes = codes_for(result);

        std::optional<std::string_view> wanted;
        if (trn_id) wanted = *trn_id;
        auto info = info_tournoi_byid(wanted);
        if (!info) throw EntryRefused("tournoi inconnu de l'événement", "tournoi inconnu: " + shown(trn_id));
        const std::string db_name = info->db_name;

        const Entry kind = mode == Mode::update ? Entry::first : Entry::correction;
        // The audit entry's beginning and end, known before the write.
        const std::string audit_head =
            audit_user(get_id_username(request)) + " saisie, " + audit_text(shown(trn_id)) + ", ";
        const std::string audit_result = audit_text(shown(result));
        // Made apart from the co_await: temporaries inside one are not safe with this compiler.
        std::function<Entered(pairingfile::Wait, const pairingfile::Wanted&)> job =
            [db_name, kind, board, codes, audit_head, audit_result](pairingfile::Wait wait,
                                                                    const pairingfile::Wanted& wanted) {
                // The loaded tournament is brought up to date from the write itself when the
                // file was as it was loaded up to the commit: the phones' next feeds need not
                // wait for the file to be read again.
                const auto before = loaded_as_it_is(db_name);
                Entered done{pairingfile::enter_result(db_name, kind, board, codes.c1, codes.c2, wait, wanted), {}};
                const EntryOutcome& out = done.outcome;
                if (out.written && out.count == 2)
                    keep_with_results(db_name, before, out.span, board.rnd,
                                      {{board.ref1, codes.c1}, {board.ref2, codes.c2}});
                if (!out.written) return done;
                try {
                    trace_log_synced(audit_head + audit_text(nom_of(out.rows1)) + ", " + audit_result + " , " +
                                     audit_text(nom_of(out.rows2)) + ", " + std::to_string(out.count) + " ");
                } catch (const std::exception& e) {
                    done.audit_failure = e.what();
                }
                return done;
            };
        const Entered entered =
            co_await filework::on_file_worker<Entered>(db_name, std::move(job), deadline, request.peer_closed);
        const EntryOutcome& outcome = entered.outcome;
        if (mode == Mode::force) {
            DPRINT(outcome.rows1);
            DPRINT(outcome.rows2);
        }

        if (!outcome.written) {
            if (mode == Mode::update) {
                const std::string line = "!!!!!!! UPDATE IMPOSSIBLE. " + audit_text(shown(trn_id)) + ", " + R1 + ":" +
                                         audit_text(text_form(outcome.rows1)) + ", " + audit_text(shown(result)) +
                                         " , " + R2 + ":" + audit_text(text_form(outcome.rows2));
                console_line(line);
                trace_log(line);
                // The reasons name no request text and no driver message (both are on the
                // console already).
                if (codes.c1 == 0)
                    data["error"] = "résultat refusé: 1-0, 0-1 ou X-X attendu";
                else if (!outcome.check_error.empty())
                    data["error"] = "lecture du fichier du tournoi impossible, rien n'est écrit";
                else
                    data["error"] = "saisie impossible: joueurs non appariés dans cette ronde ou résultat déjà saisi";
            } else {
                console_line("!!!!!!! FORCE IMPOSSIBLE. rien à faire");
                data["error"] = outcome.check_error.empty()
                                    ? "correction impossible: joueurs non appariés dans cette ronde"
                                    : "lecture du fichier du tournoi impossible, rien n'est écrit";
            }
            co_return response_json(v1_reply(std::move(data)));
        }
        written = true;

        DPRINT("update:", audit_text(shown(trn_id)), audit_text(nom_of(outcome.rows1)),
               "[" + audit_text(shown(result)) + "]", audit_text(nom_of(outcome.rows2)), "=>", outcome.count);
        // Once committed the codes stand: an audit entry that failed is told, not answered.
        if (!entered.audit_failure.empty()) report_failure(where, entered.audit_failure);
    } catch (const db_error& e) {
        report_failure(where, e.what());
        if (!written) data["error"] = write_refusal(e);
    } catch (const EntryRefused& e) {
        report_failure(where, e.detail());
        data["error"] = e.what();
    } catch (const std::invalid_argument& e) {
        report_failure(where, e.what());
        if (!written) data["error"] = "demande incorrecte (Ref1, Ref2 ou rnd), rien n'est écrit";
    } catch (const std::exception& e) {
        report_failure(where, e.what());
        // Once committed the codes stand: the reply does not call the entry failed.
        if (!written) data["error"] = "erreur du serveur, rien n'est écrit";
    }
    co_return response_json(v1_reply(std::move(data)));
}

}  // namespace

awaitable<Reply> hreq_update(Request& request, std::string /*rest*/) {
    co_return co_await enter_result(request, Mode::update);
}

awaitable<Reply> hreq_force(Request& request, std::string /*rest*/) {
    co_return co_await enter_result(request, Mode::force);
}

}  // namespace mv::roundpages
