#include "portal/checkinpages.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "eventdb/checkin.h"
#include "eventdb/dbtools.h"
#include "eventdb/eventfile.h"
#include "eventdb/pairingfile.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/runlog.h"
#include "foundation/threadkit.h"
#include "foundation/jsonwriter.h"
#include "portal/auditedwrite.h"
#include "portal/filework.h"
#include "tournament/tournament.h"
#include "web/replycoding.h"
#include "web/sessions.h"
#include "web/webauth.h"
#include "web/webfacade.h"

namespace mv::checkinpages {

namespace {

using auditedwrite::audit_text;
using auditedwrite::audit_user;
using auditedwrite::Refused;
using auditedwrite::strict_whole;
using boost::asio::awaitable;
using http::Reply;
using http::Request;

std::string shown(const std::optional<std::string>& value) { return value ? *value : "None"; }

Refused unknown_tournament(const std::string& trn_id) {
    return Refused("tournoi inconnu de l'événement", "tournoi inconnu: " + audit_text(trn_id));
}

Value as_value(const std::optional<std::string>& value) { return value ? Value(*value) : Value(); }

// The worker of the check-in database's statements.
constexpr const char* kCheckinWorker = "pointage";

// The worker a check-in update waits on: the tournament's pairing file, or the check-in
// database's own for "All".
std::string worker_of(const std::string& trn_id) {
    if (trn_id == "All") return kCheckinWorker;
    auto info = info_tournoi_byid(trn_id);
    if (!info) throw unknown_tournament(trn_id);
    return info->db_name;
}

// A statement of a check-in database on a server that waited its turn past its wait was held
// by that database (the statement before it did not end), not by a file.
bool held_by_server(const pairingfile::FileError& e) {
    return e.trouble() == pairingfile::Trouble::busy && checkin_on_server();
}

// The check-in database did not answer a list's read: 503, the reason on the console.
[[noreturn]] void no_answer(const std::string& why) {
    console_line("!!!!ERROR " + why);
    throw http::HttpError(503, "base de pointage sans réponse: réessayez dans un instant");
}

Reply olist_reply(Value rows) {
    Value reply = Value::object();
    reply["data"] = std::move(rows);
    return response_json(reply);
}

awaitable<Reply> jupdate_routed(Request& request) { co_return co_await hreq_jupdate(request, get_parm_path(request)); }

awaitable<Reply> get_olist_routed(Request& request) {
    co_return co_await hreq_get_olist(request, get_parm_path(request));
}

// The check-in list of the tournament `id` as its pairing file is now: kept per version of
// the file, else read on the file's worker after the writes handed to it before (a check-in
// waiting for the file), never on the web loop; the requests for it that come meanwhile
// share the one read.
awaitable<std::shared_ptr<const Value>> checkin_list_of(std::string db_name, std::string id) {
    std::string key = "(pointage)\n" + id;
    std::string shared_key = db_name + "\n" + key;
    // Made apart from the co_await: temporaries inside one are not safe with this compiler.
    std::function<std::shared_ptr<const Value>()> job = [db_name, id, key] {
        return pairingfile::kept_read<Value>(db_name, key, [&] {
                   auto rows = std::make_shared<const Value>(pairingfile::checkin_list(db_name, id));
                   // Roughly what a row of its seventeen columns holds.
                   const std::size_t bytes = 1024 + rows->size() * 1536;
                   return pairingfile::Reading<Value>{std::move(rows), bytes};
               })
            .value;
    };
    co_return co_await filework::shared_read<std::shared_ptr<const Value>>(db_name, std::move(shared_key),
                                                                          std::move(job));
}

// The list over every tournament as its reply's text (and compressed), made of the
// tournaments' lists in the event's order (null: a list left out).
struct OlistText {
    std::vector<std::shared_ptr<const Value>> lists;
    std::shared_ptr<const http::SharedEnd> text;
};

// The last list over every tournament made: it serves while the tournaments' lists are the
// same ones.
struct LastOlist {
    std::mutex mutex;
    std::shared_ptr<const OlistText> made;
};
LastOlist& last_olist() {
    static auto& last = *new LastOlist;  // never destroyed: see the module's kept values
    return last;
}

// The text of the list over every tournament made of `lists`: the one kept while they are
// the same, else written and compressed once on a worker of its own, never on the web loop
// (4 000 players: some 1.5 MB of text), shared by the requests that wait for it.
awaitable<std::shared_ptr<const OlistText>> olist_text(std::vector<std::shared_ptr<const Value>> lists) {
    {
        LastOlist& last = last_olist();
        std::lock_guard lock(last.mutex);
        if (last.made && last.made->lists == lists) co_return last.made;
    }
    std::string key;
    for (const auto& list : lists) key += std::to_string(reinterpret_cast<std::uintptr_t>(list.get())) + " ";
    // Made apart from the co_await: temporaries inside one are not safe with this compiler.
    std::function<std::shared_ptr<const OlistText>()> job = [lists] {
        Value rows = Value::array();
        for (const auto& list : lists)
            if (list && list->is_array())
                for (const auto& row : *list) rows.push_back(row);
        Value doc = Value::object();
        doc["data"] = std::move(rows);
        auto made = std::make_shared<const OlistText>(OlistText{lists, http::shared_end(json_dumps(doc))});
        LastOlist& last = last_olist();
        std::lock_guard lock(last.mutex);
        last.made = made;
        return made;
    };
    std::string worker = kOlistWorker;
    co_return co_await filework::shared_read<std::shared_ptr<const OlistText>>(std::move(worker), std::move(key),
                                                                              std::move(job));
}

}  // namespace

std::string update_statement() { return pairingfile::checkin_update_statement(); }

Value tabl_req() { return pairingfile::checkin_queries(); }

std::string tournament_list_statement(std::string_view id) { return pairingfile::checkin_list_statement(id); }

long long update_pointage(const std::string& /*username*/, const Value& ref, bool pointe, const Value& nom,
                          const Value& /*prenom*/, const std::string& trn_id,
                          std::optional<std::chrono::milliseconds> wait, const std::function<bool()>& wanted,
                          std::string_view requester, const std::optional<std::string>& audit) {
    if (trn_id == "All") {
        // The check-in database answers rows, not a count: the matching rows are counted
        // first. Both statements end within the one wait.
        const auto until = filework::Clock::now() + (wait ? *wait : pairingfile::busy_wait());
        const params_t key = {ref, nom};
        Value counted = exec_qury_all_cumulatif(pairingfile::checkin_count_statement(), false, key,
                                                filework::wait_left(until), requester);
        long long n = 0;
        if (counted.is_array() && !counted.empty() && counted[0].is_object()) {
            for (const auto& [k, v] : counted[0].items())
                if (v.is_number_integer()) n = v.get<long long>();
        }
        if (n == 0) return 0;
        // Its line on the disk before the change; a change that then fails is told there.
        if (audit) auditedwrite::log_before_write(kCheckinWorker, *audit);
        try {
            exec_qury_all_cumulatif(update_statement(), true, {Value(pointe), ref, nom}, filework::wait_left(until),
                                    requester);
        } catch (const db_no_answer& e) {
            if (audit) auditedwrite::log_not_written(*audit, e.what(), e.commit_sent());
            throw;
        } catch (const std::exception& e) {
            if (audit) auditedwrite::log_not_written(*audit, e.what());
            throw;
        } catch (...) {
            if (audit) auditedwrite::log_not_written(*audit, "réglages du pointage incomplets");
            throw;
        }
        return n;
    }
    auto info = info_tournoi_byid(trn_id);
    if (!info) throw unknown_tournament(trn_id);
    const std::string& file = info->db_name;
    long long n = 0;
    pairingfile::run(file, pairingfile::Use::write, wait ? *wait : pairingfile::busy_wait(),
                     [&](pairingfile::Session& s) {
                         n = pairingfile::set_checkin(s, ref, pointe, nom);
                         if (n == 0) {
                             s.end_unchanged();
                             return;
                         }
                         if (audit) auditedwrite::log_before_write(file, *audit);
                         try {
                             s.commit();
                         } catch (const std::exception& e) {
                             if (audit) auditedwrite::log_not_written(*audit, e.what());
                             throw;
                         }
                     });
    return n;
}

namespace {

// The kind of the lines of check-ins that matched nobody, per address.
constexpr const char* kNobody = "pointage sans joueur";

// A check-in's request, its values checked.
struct CheckinRequest {
    std::string user;
    std::optional<std::string> nom;
    std::optional<std::string> prenom;
    std::optional<std::string> get_ref;
    std::string trn;
    bool flag = false;
    Value ref;
    std::string worker;  // the tournament's pairing file, or the check-in database's worker
    std::string audit;   // its audit entry, written only for a change
};

// An update's outcome: the rows it changed.
struct Updated {
    long long n = -1;
};

CheckinRequest check_checkin(Request& request) {
    CheckinRequest c;
    c.user = get_id_username(request);
    c.nom = get_args(request, "Nom");
    c.prenom = get_args(request, "Prenom", 0, std::string("-"));
    c.get_ref = get_args(request, "get_ref");
    const auto trn_id = get_args(request, "TrnID");
    const auto pointe = get_args(request, "Pointe");
    c.flag = pointe && *pointe == "true";
    if (!trn_id) throw Refused("tournoi absent de la demande", "TrnID absent");
    c.trn = *trn_id;
    // The reference reaches the statement as a bound whole number; absent, it binds null
    // and matches no player.
    c.ref = c.get_ref ? Value(strict_whole("get_ref", c.get_ref)) : Value();
    c.worker = worker_of(c.trn);
    c.audit = audit_user(c.user) + " Pointage, " + audit_text(shown(c.nom)) + ", " + audit_text(shown(c.prenom)) +
              " , " + (c.flag ? "True" : "False") + ", " + audit_text(shown(c.get_ref)) + " ";
    return c;
}

// The flag written on the file's worker: in the batch of the tournament's pairing file,
// or in the check-in database on its own worker, each with its audit line on the disk
// before the change is committed.
auditedwrite::WriteJob<Updated> checkin_job(const CheckinRequest& c, const std::string& requester) {
    auditedwrite::WriteJob<Updated> job;
    const Value ref = c.ref;
    const bool flag = c.flag;
    const Value nom = as_value(c.nom);
    const std::string audit = c.audit;
    if (c.trn != "All") {
        job.file_write.file = c.worker;
        job.file_write.apply = [ref, flag, nom, audit](pairingfile::Session& session, Updated& out) {
            out.n = pairingfile::set_checkin(session, ref, flag, nom);
            return out.n > 0 ? std::optional<std::string>(audit) : std::nullopt;
        };
        // A check-in changes nothing of the loaded tournament: the one kept before it serves
        // the file as the commit leaves it, and the phones' feeds need no new read.
        const std::string file = c.worker;
        auto before = std::make_shared<LoadedAt>();
        job.file_write.prepare = [before, file] { *before = loaded_as_it_is(file); };
        job.file_write.committed = [before, file](const Updated&, const pairingfile::WriteSpan& span,
                                                  bool after_others) {
            const LoadedAt base = after_others ? loaded_as_it_is(file) : std::move(*before);
            keep_after_write(file, base, span, {});
            const LoadedAt now = loaded_as_it_is(file);
            if (!now.tournoi || now.tournoi != base.tournoi) pairingfile::drop_staged_keeps(file);
        };
        return job;
    }
    const std::string user = c.user;
    const Value prenom = as_value(c.prenom);
    job.worker = c.worker;
    job.elsewhere = [user, ref, flag, nom, prenom, audit, requester](pairingfile::Wait wait,
                                                                     const pairingfile::Wanted& wanted) {
        return Updated{update_pointage(user, ref, flag, nom, prenom, "All", wait, wanted, requester, audit)};
    };
    job.not_reached = [](const pairingfile::FileError& e) {
        // Its turn never came: the database still keeps the one before it waiting.
        if (held_by_server(e)) throw checkin_server_not_reached();
    };
    return job;
}

// The reply's data {"nbr": n}; the console's line, and for a check-in that matched nobody
// (no change, no synced line) its audit line, once a minute per address.
Value checkin_reply(Request& request, const CheckinRequest& c, const Updated& updated) {
    Value data = Value::object();
    data["nbr"] = updated.n;
    const std::string flag_text = c.flag ? "True" : "False";
    std::string quoted_trn(1, '\'');
    quoted_trn += audit_text(c.trn);
    quoted_trn += "' ";
    const std::string line = out_line(audit_text(c.user), " Pointage ", audit_text(shown(c.get_ref)), flag_text,
                                      audit_text(shown(c.nom)), audit_text(shown(c.prenom)),
                                      quoted_trn + std::to_string(updated.n));
    if (updated.n > 0) {
        console_line(line);
    } else {
        auditedwrite::tell_logged(request.remote_address, kNobody, c.audit, false);
        console_request_line(request.remote_address, kNobody, line);
    }
    return data;
}

Value checkin_refused(const std::string& reason) {
    Value data = Value::object();
    data["nbr"] = -1;
    data["error"] = reason;
    return data;
}

}  // namespace

awaitable<Reply> hreq_jupdate(Request& request, MaybeArg /*page_path*/) {
    auditedwrite::WriteSteps<CheckinRequest, Updated> steps;
    steps.module = "checkinpages";
    steps.where = "hreq_jupdate";
    steps.bad_request = "demande incorrecte (get_ref), rien n'est écrit";
    steps.check = check_checkin;
    steps.job = [&request](const CheckinRequest& c) { return checkin_job(c, request.remote_address); };
    steps.reply = checkin_reply;
    steps.refused = checkin_refused;
    co_return co_await auditedwrite::audited_write(request, steps);
}

awaitable<Reply> hreq_get_olist(Request& request, MaybeArg page_path) {
    const std::string tbl = page_path ? *page_path : get_parm_path(request);
    co_return co_await hreq_get_olist_multi(request, tbl);
}

awaitable<Reply> hreq_get_olist_multi(Request& request, std::string /*tbl*/) {
    if (!is_auth(request)) co_return olist_reply(Value::array());
    const tournoi_dict tournaments = get_event_dict_tournoi();
    std::vector<std::shared_ptr<const Value>> lists;
    lists.reserve(tournaments.size());
    for (const auto& [id, info] : tournaments) {
        std::shared_ptr<const Value> got;
        try {
            got = co_await checkin_list_of(info.db_name, id);
        } catch (const pairingfile::FileError& e) {
            // One unreadable pairing file drops its own players only (the owner has said why
            // when the file could not be opened).
            if (!e.at_open()) console_line("erreur sur " + info.db_name + " " + e.what());
        }
        lists.push_back(std::move(got));
    }
    auto making = olist_text(std::move(lists));
    const auto made = co_await std::move(making);
    // The facade's JSON reply, its text the one made off the loop: the same bytes.
    Reply reply = response_json(Value());
    reply.body.clear();
    reply.rest = made->text;
    co_return reply;
}

awaitable<Reply> hreq_get_olist_mono(Request& request, std::string tbl) {
    if (!is_auth(request)) co_return olist_reply(Value::array());
    const auto deadline = filework::Clock::now() + pairingfile::busy_wait();
    const Value queries = tabl_req();
    auto it = queries.find(tbl);
    if (it == queries.end()) co_return response_text(tbl + " not found");
    // Read on the check-in database's worker, never on the web loop, within the busy wait.
    const std::string sql = it->get<std::string>();
    const std::string requester = request.remote_address;
    std::function<Value(pairingfile::Wait, const pairingfile::Wanted&)> job =
        [sql, requester](pairingfile::Wait wait, const pairingfile::Wanted&) {
            return exec_qury_all_cumulatif(sql, false, {}, wait, requester);
        };
    Value rows;
    try {
        rows = co_await filework::on_file_worker<Value>(kCheckinWorker, std::move(job), deadline, request.peer_closed);
    } catch (const MissingCheckinFile& e) {
        console_line("!!!!ERROR fichier de pointage introuvable: " + e.file);
        throw http::HttpError(500, "fichier de pointage introuvable");
    } catch (const ExitRequest&) {
        // A gap in the check-in settings answers this request; the server goes on.
        console_line("!!!!ERROR réglages du pointage incomplets");
        throw http::HttpError(500, "check-in database not configured");
    } catch (const db_no_answer& e) {
        no_answer(e.what());
    } catch (const pairingfile::FileError& e) {
        if (!held_by_server(e)) throw;
        no_answer(checkin_server_not_reached().what());
    }
    co_return olist_reply(std::move(rows));
}

void add_routes(http::AppBase& /*app*/) {
    add_route_path(need_write_auth(http::Handler(jupdate_routed)), "/jupdate", std::vector<std::string>{"POST", "GET"});
    add_route_path(http::Handler(get_olist_routed), "/get_olist", std::vector<std::string>{"GET"});
}

const HandlerTable& handler_table() {
    static const HandlerTable table = {
        {"hreq_jupdate", {need_write_auth<std::string>(ModHandler([](Request& r, std::string rest) {
             return hreq_jupdate(r, std::move(rest));
         }))}},
        {"hreq_get_olist", {[](Request& r, std::string rest) { return hreq_get_olist(r, std::move(rest)); }}},
        {"hreq_get_olist_multi", {hreq_get_olist_multi}},
        {"hreq_get_olist_mono", {hreq_get_olist_mono}},
    };
    return table;
}

}  // namespace mv::checkinpages

extern "C" const mv::HandlerTable* mirvane_handler_table() { return &mv::checkinpages::handler_table(); }
