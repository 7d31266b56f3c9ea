// Result entry by board: the codes of both players of a board written into the pairing
// file by its owner (two updates in the commit of the writes waiting for that file, under
// the file's glock), with the audit entry of every change on the disk before that commit,
// through the portal's one write skeleton (portal/auditedwrite.h).
//
// Request values reach the owner only as checked whole numbers (the references and the
// round) or as fixed codes; a result outside the fixed codes of a first entry is refused
// on the loop, before any lock or the file's worker. The tournament identifier only
// selects a pairing file. The write runs on the file's worker: while it waits for a file
// that another program locks, the web loop serves the other requests, and after the wait
// it answers "busy" with nothing written.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "eventdb/eventfile.h"
#include "eventdb/pairingfile.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "portal/auditedwrite.h"
#include "portal/filework.h"
#include "portal/roundpages.h"
#include "tournament/tournament.h"
#include "web/sessions.h"
#include "web/webfacade.h"

namespace mv::roundpages {

namespace {

using auditedwrite::audit_text;
using auditedwrite::audit_user;
using auditedwrite::Refused;
using auditedwrite::strict_whole;
using boost::asio::awaitable;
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

std::string shown(const std::optional<std::string>& value) { return value ? *value : "None"; }

std::string nom_of(const Value& rows) {
    const Value& nom = rows[0].contains("Nom") ? rows[0]["Nom"] : Value();
    return text_form(nom);
}

// The kind of the lines of refused entries, per address.
constexpr const char* kRefusedEntry = "saisie refusée";

// An entry's request, its values checked.
struct Checked {
    Mode mode = Mode::update;
    std::optional<std::string> trn_id;
    std::optional<std::string> result;
    pairingfile::Board board;
    Codes codes;
    std::string db_name;
    std::string audit_head;  // the audit entry's beginning, known before the write
};

// The checks made on the loop: whole numbers, a known tournament and, for a first entry,
// a result of the table; a refused result is told here, no file is asked.
Checked check_entry(Request& request, Mode mode) {
    Checked c;
    c.mode = mode;
    const auto ref1_text = get_args(request, "Ref1");
    const auto ref2_text = get_args(request, "Ref2");
    c.trn_id = get_args(request, "TrnID");
    const auto rnd_text = get_args(request, "rnd");
    c.result = get_args(request, "result");

    c.board.rnd = strict_whole("rnd", rnd_text);
    c.board.ref1 = strict_whole("Ref1", ref1_text);
    c.board.ref2 = strict_whole("Ref2", ref2_text);
    c.codes = codes_for(c.result);
    if (mode == Mode::update && c.codes.c1 == 0) {
        auditedwrite::tell_logged(request.remote_address, kRefusedEntry,
                                  "!!!!!!! UPDATE IMPOSSIBLE. " + audit_text(shown(c.trn_id)) + ", " +
                                      std::to_string(c.board.ref1) + ", " + audit_text(shown(c.result)) + " , " +
                                      std::to_string(c.board.ref2) + " (résultat hors de 1-0, 0-1, X-X)");
        throw Refused("résultat refusé: 1-0, 0-1 ou X-X attendu", "");
    }

    std::optional<std::string_view> wanted;
    if (c.trn_id) wanted = *c.trn_id;
    auto info = info_tournoi_byid(wanted);
    if (!info) throw Refused("tournoi inconnu de l'événement", "tournoi inconnu: " + audit_text(shown(c.trn_id)));
    c.db_name = info->db_name;
    c.audit_head = audit_user(get_id_username(request)) + " saisie, " + audit_text(shown(c.trn_id)) + ", ";
    return c;
}

// The entry on the file's worker: the board checked and both codes written in the batch's
// transaction, its audit entry made of the rows it checked; once committed, the loaded
// tournament is brought up to date from the write itself when the file was as it was
// loaded up to the commit, so the phones' next feeds need not wait for the file to be read
// again.
auditedwrite::WriteJob<EntryOutcome> entry_job(const Checked& c) {
    const Entry kind = c.mode == Mode::update ? Entry::first : Entry::correction;
    const std::string db_name = c.db_name;
    const pairingfile::Board board = c.board;
    const Codes codes = c.codes;
    const std::string audit_head = c.audit_head;
    const std::string audit_result = audit_text(shown(c.result));
    auto before = std::make_shared<LoadedAt>();
    auditedwrite::WriteJob<EntryOutcome> job;
    job.file_write.file = db_name;
    job.file_write.prepare = [before, db_name] { *before = loaded_as_it_is(db_name); };
    job.file_write.apply = [kind, board, codes, audit_head, audit_result](pairingfile::Session& session,
                                                                          EntryOutcome& out) {
        try {
            out = pairingfile::enter_result(session, kind, board, codes.c1, codes.c2);
        } catch (const pairingfile::CheckFailed& e) {
            out = EntryOutcome{};
            out.rows1 = Value::object();
            out.rows2 = Value::object();
            out.check_error = e.what();
            throw;
        }
        if (!out.written) return std::optional<std::string>();
        return std::optional<std::string>(audit_head + audit_text(nom_of(out.rows1)) + ", " + audit_result + " , " +
                                          audit_text(nom_of(out.rows2)) + ", " + std::to_string(out.count) + " ");
    };
    job.file_write.committed = [before, db_name, board, codes](const EntryOutcome& out,
                                                              const pairingfile::WriteSpan& span, bool after_others) {
        // A later change of a commit builds on the ones before it, kept as the file is now.
        const LoadedAt base = after_others ? loaded_as_it_is(db_name) : std::move(*before);
        if (out.count == 2)
            keep_with_results(db_name, base, span, board.rnd, {{board.ref1, codes.c1}, {board.ref2, codes.c2}});
        // The file as the commit left it holds every entry of it: when this one is not kept on
        // top of the ones before it, none is.
        const LoadedAt now = loaded_as_it_is(db_name);
        if (!now.tournoi || now.tournoi == base.tournoi) pairingfile::drop_staged_keeps(db_name);
    };
    return job;
}

// The reply's data: {} for an entry written, else its reason; the refused entry's line.
Value entry_reply(Request& request, const Checked& c, const EntryOutcome& outcome) {
    Value data = Value::object();
    const std::string& requester = request.remote_address;
    if (!outcome.check_error.empty())
        console_request_line(requester, "lecture impossible", "erreur sur " + c.db_name + " " + outcome.check_error);
    if (c.mode == Mode::force) {
        if (outcome.written) {
            DPRINT(outcome.rows1);
            DPRINT(outcome.rows2);
        } else {
            console_request_line(requester, "correction impossible: joueur 1", DPRINT_TEXT(outcome.rows1));
            console_request_line(requester, "correction impossible: joueur 2", DPRINT_TEXT(outcome.rows2));
        }
    }
    if (!outcome.written) {
        if (c.mode == Mode::update) {
            auditedwrite::tell_logged(requester, kRefusedEntry,
                                      "!!!!!!! UPDATE IMPOSSIBLE. " + audit_text(shown(c.trn_id)) + ", " +
                                          std::to_string(c.board.ref1) + ":" + audit_text(text_form(outcome.rows1)) +
                                          ", " + audit_text(shown(c.result)) + " , " + std::to_string(c.board.ref2) +
                                          ":" + audit_text(text_form(outcome.rows2)));
            // The reasons name no request text and no driver message (both are on the
            // console already).
            data["error"] = !outcome.check_error.empty()
                                ? "lecture du fichier du tournoi impossible, rien n'est écrit"
                                : "saisie impossible: joueurs non appariés dans cette ronde ou résultat déjà saisi";
        } else {
            console_request_line(requester, "correction impossible", "!!!!!!! FORCE IMPOSSIBLE. rien à faire");
            data["error"] = outcome.check_error.empty() ? "correction impossible: joueurs non appariés dans cette ronde"
                                                        : "lecture du fichier du tournoi impossible, rien n'est écrit";
        }
        return data;
    }
    DPRINT("update:", audit_text(shown(c.trn_id)), audit_text(nom_of(outcome.rows1)),
           "[" + audit_text(shown(c.result)) + "]", audit_text(nom_of(outcome.rows2)), "=>", outcome.count);
    return data;
}

Value entry_refused(const std::string& reason) {
    Value data = Value::object();
    data["error"] = reason;
    return data;
}

awaitable<Reply> enter_result(Request& request, Mode mode) {
    auditedwrite::WriteSteps<Checked, EntryOutcome> steps;
    steps.module = "roundpages";
    steps.where = mode == Mode::update ? "hreq_update" : "hreq_force";
    steps.bad_request = "demande incorrecte (Ref1, Ref2 ou rnd), rien n'est écrit";
    steps.check = [mode](Request& r) { return check_entry(r, mode); };
    steps.job = entry_job;
    steps.reply = entry_reply;
    steps.refused = entry_refused;
    co_return co_await auditedwrite::audited_write(request, steps);
}

}  // namespace

awaitable<Reply> hreq_update(Request& request, std::string /*rest*/) {
    co_return co_await enter_result(request, Mode::update);
}

awaitable<Reply> hreq_force(Request& request, std::string /*rest*/) {
    co_return co_await enter_result(request, Mode::force);
}

}  // namespace mv::roundpages
