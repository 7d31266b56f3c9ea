#pragma once
// Players' check-in ("pointage"): the lists of players with their flag `Pointe`, and the
// update of one player's flag in a tournament's pairing file or in the check-in database
// ("All"), each update leaving an audit entry in the run log.
//
// Also a handler module (key "pointe"): it exports the page kit's
//     extern "C" const mv::HandlerTable* mirvane_handler_table();
// with hreq_jupdate (behind the login check), hreq_get_olist, hreq_get_olist_multi and
// hreq_get_olist_mono.
//
// The inline helpers at the end are shared, header-only, with the result entry of the
// round pages: the JSON reply of the updates, the reasons of refused writes and the text of
// audit entries.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "eventdb/pairingfile.h"
#include "eventdb/sqlgate.h"
#include "foundation/runlog.h"
#include "foundation/textkit.h"
#include "foundation/value.h"
#include "web/httpcore.h"
#include "web/pagekit.h"

namespace mv::checkinpages {

// Registers "/jupdate" (GET and POST, behind the login check) then "/get_olist" (GET),
// each followed by "/" and any rest. `app` is not used.
void add_routes(http::AppBase& app);

using MaybeArg = std::optional<std::string>;

// The update of one flag from the query values Nom, Prenom, get_ref, TrnID and Pointe
// (exactly "true" sets the flag). Answers {"v1": "1", "data": {"nbr": n}}: n the changed
// rows, -1 when the update did not run (unknown tournament, get_ref not a whole number,
// database failure), and then "error" beside it, the reason in the arbiter's words. Not
// guarded itself: add_routes and the module table wrap it.
boost::asio::awaitable<http::Reply> hreq_jupdate(http::Request& request, MaybeArg page_path = {});
// hreq_get_olist_multi with the route's trailing path.
boost::asio::awaitable<http::Reply> hreq_get_olist(http::Request& request, MaybeArg page_path = {});
// {"data": rows}: the players (bye excluded) of every tournament of the event, in the
// event's order, each sorted by Nom, Prenom; {"data": []} for a caller not logged in. Each
// list is kept per version of its pairing file, else read on that file's worker, after the
// writes handed to it before, while the web loop serves the other requests; a file that
// cannot be read drops its players. The reply's text (and its compressed form) is written on
// the worker kOlistWorker, once while the lists stay the same.
boost::asio::awaitable<http::Reply> hreq_get_olist_multi(http::Request& request, std::string tbl);
inline constexpr const char* kOlistWorker = "(pointage: listes)";
// {"data": rows} of the check-in database for the query key `tbl` of tabl_req(); the text
// `tbl` + " not found" for another key; {"data": []} for a caller not logged in.
boost::asio::awaitable<http::Reply> hreq_get_olist_mono(http::Request& request, std::string tbl);

// Writes the flag of the player `ref`/`nom` in the pairing file of the tournament
// `trn_id` (through the pairing files' owner, waiting at most its busy wait), or in the
// check-in database when `trn_id` is "All"; the values are bound to the statement's
// markers. Answers the changed rows. Blocks: the handler runs it on the file's worker.
// `username` and `prenom` are not used. Throws for an unknown tournament and on database
// failures (nothing of a failed write is kept). `wait`: how long the pairing file's write
// may wait (none: the busy wait); `wanted`: asked before each try (empty: always);
// `requester`: the address of the request, for the check-in database's console lines.
long long update_pointage(const std::string& username, const Value& ref, bool pointe, const Value& nom,
                          const Value& prenom, const std::string& trn_id,
                          std::optional<std::chrono::milliseconds> wait = std::nullopt,
                          const std::function<bool()>& wanted = {}, std::string_view requester = {});

// The statements, as the pairing files' owner writes them: the update "update joueur set
// Pointe = ? where Ref = ? and Nom = ?", the check-in database's queries by key
// ("joueurs0", "joueurs_t", "joueurs") and the list of one tournament (its rows carry `id`
// as the constant TrnID).
std::string update_statement();
Value tabl_req();
std::string tournament_list_statement(std::string_view id);

// The module's functions as the page kit dispatches them.
const HandlerTable& handler_table();

// ---- shared with the result entry ----------------------------------------------------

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

// Audit entries and console lines escape request text through the run log's helper.
using ::mv::audit_text;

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

}  // namespace mv::checkinpages
