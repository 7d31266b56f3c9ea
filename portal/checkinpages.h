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
// The update takes the portal's one write skeleton (portal/auditedwrite.h), as the result
// entry does.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "eventdb/pairingfile.h"
#include "eventdb/sqlgate.h"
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
// markers. Answers the changed rows. Blocks: the handler runs it on a worker.
// `username` and `prenom` are not used. Throws for an unknown tournament and on database
// failures (nothing of a failed write is kept). `wait`: how long the write may wait (none:
// the busy wait); `wanted`: asked before each try of a pairing file's write (empty:
// always); `requester`: the address of the request, for the check-in database's console
// lines. `audit`: the audit line of a change, written and synced before the change is
// committed (none: no line); when it cannot be written, nothing is changed
// (FileError(unlogged)); a player that matches no row changes nothing and gets no line.
long long update_pointage(const std::string& username, const Value& ref, bool pointe, const Value& nom,
                          const Value& prenom, const std::string& trn_id,
                          std::optional<std::chrono::milliseconds> wait = std::nullopt,
                          const std::function<bool()>& wanted = {}, std::string_view requester = {},
                          const std::optional<std::string>& audit = std::nullopt);

// The statements, as the pairing files' owner writes them: the update "update joueur set
// Pointe = ? where Ref = ? and Nom = ?", the check-in database's queries by key
// ("joueurs0", "joueurs_t", "joueurs") and the list of one tournament (its rows carry `id`
// as the constant TrnID).
std::string update_statement();
Value tabl_req();
std::string tournament_list_statement(std::string_view id);

// The module's functions as the page kit dispatches them.
const HandlerTable& handler_table();

}  // namespace mv::checkinpages
