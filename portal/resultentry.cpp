// Result entry by board: the codes of both players of a board written into the pairing
// file with two updates and one commit under glock, and an audit entry in the run log.
//
// Request values reach the statements only as checked whole numbers (the references and
// the round) or as fixed codes; the tournament identifier only selects a pairing file.
// When the second update fails the whole call is rolled back before the error goes on
// (db_query_commit), still under glock, so a player never keeps a result without the
// opponent's.
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "eventdb/dbtools.h"
#include "eventdb/eventfile.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/runlog.h"
#include "foundation/threadkit.h"
#include "portal/checkinpages.h"
#include "portal/roundpages.h"
#include "web/webfacade.h"

namespace mv::roundpages {

namespace {

using boost::asio::awaitable;
using checkinpages::audit_text;
using checkinpages::audit_user;
using checkinpages::strict_whole;
using checkinpages::v1_reply;
using http::Reply;
using http::Request;

constexpr std::string_view TABLE = "joueur";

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

// An entry refused for a reason the arbiter can act on.
class EntryRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string shown(const std::optional<std::string>& value) { return value ? *value : "None"; }

std::string round_column(int rnd, const char* suffix) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "Rd%02d%s", rnd, suffix);
    return buf;
}

// The rows of a check statement; a failure prints "erreur sur" and counts as no row.
Value read_rows(const std::string& db_name, const std::string& sql) {
    try {
        return exec_mdb(db_name, sql, false);
    } catch (const std::exception& e) {
        console_line("erreur sur " + db_name + " " + e.what());
        return Value::object();
    }
}

bool one_row(const Value& rows) { return rows.is_array() && rows.size() == 1; }

std::string nom_of(const Value& rows) {
    const Value& nom = rows[0].contains("Nom") ? rows[0]["Nom"] : Value();
    return text_form(nom);
}

void report_failure(std::string_view where, std::string_view what) {
    console_err_line("ERROR:roundpages:" + std::string(where) + ": " + audit_text(what));
}

awaitable<Reply> enter_result(Request& request, Mode mode) {
    const char* where = mode == Mode::update ? "hreq_update" : "hreq_force";
    Value data = Value::object();
    bool written = false;
    try {
        const auto ref1_text = get_args(request, "Ref1");
        const auto ref2_text = get_args(request, "Ref2");
        const auto trn_id = get_args(request, "TrnID");
        const auto rnd_text = get_args(request, "rnd");
        const auto result = get_args(request, "result");

        const int rnd = strict_whole("rnd", rnd_text);
        const std::string RES = round_column(rnd, "Res");
        const std::string ADV = round_column(rnd, "Adv");
        const std::string R1 = std::to_string(strict_whole("Ref1", ref1_text));
        const std::string R2 = std::to_string(strict_whole("Ref2", ref2_text));
        const Codes codes = codes_for(result);

        std::optional<std::string_view> wanted;
        if (trn_id) wanted = *trn_id;
        auto info = info_tournoi_byid(wanted);
        if (!info) throw EntryRefused("tournoi inconnu: " + shown(trn_id));
        const std::string& db_name = info->db_name;

        const std::string table(TABLE);
        auto check_any = [&](const std::string& a, const std::string& b) {
            return "select Nom, Prenom, " + RES + " from " + table + " where Ref=" + a + " and " + ADV + "=" + b;
        };

        Value rows1;
        Value rows2;
        if (mode == Mode::update) {
            auto check_free = [&](const std::string& a, const std::string& b) {
                return "select Nom, Prenom, " + RES + " from " + table + " where Ref=" + a + " and " + RES +
                       " = 0 and " + ADV + "=" + b;
            };
            rows1 = read_rows(db_name, check_free(R1, R2));
            rows2 = read_rows(db_name, check_free(R2, R1));
            if (!(one_row(rows1) && one_row(rows2) && codes.c1 != 0)) {
                const Value now1 = read_rows(db_name, check_any(R1, R2));
                const Value now2 = read_rows(db_name, check_any(R2, R1));
                const std::string line = "!!!!!!! UPDATE IMPOSSIBLE. " + audit_text(shown(trn_id)) + ", " + R1 +
                                         ":" + audit_text(text_form(now1)) + ", " + audit_text(shown(result)) +
                                         " , " + R2 + ":" + audit_text(text_form(now2));
                console_line(line);
                trace_log(line);
                if (codes.c1 == 0)
                    data["error"] = "résultat refusé: " + shown(result);
                else
                    data["error"] = "saisie impossible: joueurs non appariés dans cette ronde ou résultat déjà saisi";
                co_return response_json(v1_reply(std::move(data)));
            }
        } else {
            rows1 = read_rows(db_name, check_any(R1, R2));
            DPRINT(rows1);
            rows2 = read_rows(db_name, check_any(R2, R1));
            DPRINT(rows2);
            if (!(one_row(rows1) && one_row(rows2))) {
                console_line("!!!!!!! FORCE IMPOSSIBLE. rien à faire");
                data["error"] = "correction impossible: joueurs non appariés dans cette ronde";
                co_return response_json(v1_reply(std::move(data)));
            }
        }

        const std::vector<std::string> statements = {
            "update " + table + " set " + RES + " = " + std::to_string(codes.c1) + " where Ref=" + R1 + " and " +
                ADV + "=" + R2,
            "update " + table + " set " + RES + " = " + std::to_string(codes.c2) + " where Ref=" + R2 + " and " +
                ADV + "=" + R1,
        };
        long long count = 0;
        {
            std::lock_guard lock(glock());
            count = db_query_commit(db_name, statements);
        }
        written = true;

        const std::string nom1 = nom_of(rows1);
        const std::string nom2 = nom_of(rows2);
        DPRINT("update:", audit_text(shown(trn_id)), audit_text(nom1), "[" + audit_text(shown(result)) + "]", audit_text(nom2),
               "=>", count);
        const std::string user = get_id_username(request);
        trace_log(audit_user(user) + " saisie, " + audit_text(shown(trn_id)) + ", " + audit_text(nom1) + ", " +
                  audit_text(shown(result)) + " , " + audit_text(nom2) + ", " + std::to_string(count) + " ");
    } catch (const std::exception& e) {
        report_failure(where, e.what());
        // Once committed the codes stand: the reply does not call the entry failed.
        if (!written) {
            data = Value::object();
            if (dynamic_cast<const EntryRefused*>(&e) || dynamic_cast<const std::invalid_argument*>(&e))
                data["error"] = e.what();
            else
                data["error"] = std::string("erreur base de données: ") + e.what();
        }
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
