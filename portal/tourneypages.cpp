// Handler module "zedu": read-only pages over one pairing file (links, settings, tournament
// information, the pairings of a round, standings, the players table, one player's record,
// the JSON of a round) and the event JSON file.
//
// Names and texts read from pairing files are HTML-escaped wherever they reach an HTML page.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <charconv>
#include <climits>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "eventdb/eventfile.h"
#include "eventdb/sqlgate.h"
#include "eventdb/tourneyfiles.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/dump.h"
#include "foundation/settings.h"
#include "foundation/textkit.h"
#include "tournament/tournament.h"
#include "web/pagekit.h"
#include "web/webfacade.h"
#include "web/zbuffer.h"

namespace mv {

namespace {

using boost::asio::awaitable;
using http::Reply;
using http::Request;

constexpr std::string_view ACCESSION_ID = "Accession";
constexpr std::string_view DEFAULT_ODBC_DRIVER = "Microsoft Access Driver (*.mdb, *.accdb)";

// The request's page buffer, as the request hook made it.
ZBuffer& page_buffer(Request& request) {
    ZBuffer* buf = request.ctx ? dynamic_cast<ZBuffer*>(request.ctx->buf.get()) : nullptr;
    if (!buf) throw std::logic_error("request without page buffer");
    return *buf;
}

Reply answer_page(Request& request) { return response_html(page_buffer(request).get_zone("")); }

std::string esc(std::string_view text) { return html_escape(text); }

// A whole number given in the URL; anything else fails the request.
int whole_arg(const std::string& text) {
    if (const auto value = parse_int(text)) return *value;
    throw std::invalid_argument("not a whole number: '" + text + "'");
}

// The round of a page: `dflt` when the URL gives none.
int round_arg(const std::string& arg, int dflt) { return arg.empty() ? dflt : whole_arg(arg); }

// A round from the URL, checked against the tournament before anything is built from it:
// the pages size their tables by it.
int checked_round(int rnd, int lowest, int nbr_rondes) {
    if (rnd < lowest || rnd > nbr_rondes) throw std::invalid_argument("pas de ronde " + std::to_string(rnd));
    return rnd;
}

// A settings gap answers this request with an error; the process goes on.
[[noreturn]] void settings_gap(const std::string& message) {
    console_line("!!!!ERROR " + message);
    throw http::HttpError(500, message);
}

// Opening a pairing file with a driver that is not installed would stop the whole process
// in the database layer; a page refuses the request instead.
void require_pairing_driver() {
    const std::string want = getcfg("general", "odbc", DEFAULT_ODBC_DRIVER);
    const auto names = odbc_driver_names();
    if (std::find(names.begin(), names.end(), want) == names.end()) settings_gap("ODBC MANQUANT: " + want);
}

// The check-in source pairing file.
std::string source_fname() {
    std::string fname = get_source_fname();
    if (fname.empty()) settings_gap("fichier source du pointage non configure (pointage)");
    require_pairing_driver();
    return fname;
}

std::string accession_fname() {
    auto entry = info_tournoi_byid(ACCESSION_ID);
    if (!entry) throw std::runtime_error("no tournament " + std::string(ACCESSION_ID) + " in the event");
    require_pairing_driver();
    return entry->db_name;
}

std::string num(long long v) { return std::to_string(v); }

// The tournament of a pairing file as kept until the file changes, copied for this request.
CTournoi tournoi_of(const std::string& fname) { return *loaded_tournoi(fname).value; }

// Map text as the diagnostic pages show it (sorted keys, wrapped past 80 columns).
std::string readable(const Value& map) { return pformat(map, 80); }

// ---------------------------------------------------------------------------------------
// Players tables

// Points without a trailing ".0" (2.5 stays, 2.0 gives 2).
std::string str_pts(const Points& pts) {
    if (std::fmod(pts.value, 1.0) != 0.0) return text_form(Value(pts.value));
    return num(static_cast<long long>(pts.value));
}

std::string header_player(int nb_rondes) {
    std::string out = "<table>\n<tr><td>No</td><td>Ref</td><td>T</td><td>Nom Prenom</td><td>Elo</td><td>Pts</td>\n";
    for (int i = 1; i <= nb_rondes; ++i) out += "<td>" + num(i) + "</td>";
    return out + "</tr>";
}

std::string line_player(int idx, const CPlayer& player, int rnd) {
    std::string out = "<tr><td>" + num(idx) + "</td><td>" + num(player.ref) + "</td><td>" + esc(player.titre_fide) +
                      " " + num(player.titre_level) + "</td>";
    out += "<td>" + esc(player.nom) + " " + esc(player.prenom) + "</td>";
    out += "<td>" + num(player.elo) + " " + esc(player.type_elo) + "</td><td>" +
           text_form(player.ronde(rnd).point_cumul.to_value()) + "</td>";
    for (int i = 1; i <= rnd; ++i) {
        const CRonde& r = player.ronde(i);
        out += "<td>" + num(r.ref_adv) + esc(r.couleur) + std::string(code_resultat(r.res_code)) + "</td>";
    }
    return out + "</tr>";
}

// ---------------------------------------------------------------------------------------
// Pages

awaitable<Reply> hreq_module(Request& request, std::string) {
    ZBuffer& buf = page_buffer(request);
    buf.outx("module db_name v2=" + getcfg("ZeduDataRef", "mdb") + "<br>");
    buf.outx("Salut<br>");
    static constexpr std::pair<std::string_view, std::string_view> links[] = {
        {"/mod/zedu.cfg", "ma config"},
        {"/mod/zedu.db", "db name"},
        {"/mod/zedu.dbinfo", "dbinfo"},
        {"/mod/zedu.ronde", "ronde"},
        {"/mod/zedu.players", "players"},
        {"/mod/zedu.ls_score", "players elo"},
        {"/mod/zedu.player/9", "player/9"},
        {"/pairing/1", "/pairing/1"},
        {"/mod/zedu.ronde_js/1", "/mod/zedu.ronde_js/1"},
        {"/mod/zedu.get_js/1", "/mod/zedu.get_js/1"},
    };
    for (const auto& [link, label] : links) buf.outx(href(Value(std::string(link)), Value(std::string(label))), "<br>");
    co_return answer_page(request);
}

// The web application keeps no settings map of its own: the page shows its context's
// plain values, none of them secret.
awaitable<Reply> hreq_cfg(Request&, std::string) {
    auto app = get_app();
    Value cfg = Value::object();
    cfg["app_dir"] = app->ctx.app_dir;
    cfg["is_frozen"] = app->ctx.is_frozen;
    cfg["port"] = app->ctx.port;
    cfg["out_dir"] = app->ctx.out_dir ? Value(*app->ctx.out_dir) : Value();
    co_return response_text("TEST:\n" + readable(cfg));
}

awaitable<Reply> hreq_db(Request&, std::string) {
    co_return response_text("db_name v2=" + getcfg("ZeduDataRef", "mdb"));
}

awaitable<Reply> hreq_dbinfo(Request&, std::string) {
    const std::string fname = source_fname();
    CTournoi trn = tournoi_of(fname);
    std::string text = fname + "\n" + readable(trn.get_info());
    text += "\n" + readable(trn.get_infodb());
    co_return response_text(text);
}

int nbr_rondes_of(CTournoi& trn) { return static_cast<int>(smart_i(trn.get_infodb().at("NbrRondes"))); }

awaitable<Reply> hreq_ronde_js(Request&, std::string arg) {
    CTournoi trn = tournoi_of(source_fname());
    // Round 0 stands for the last round.
    const int rnd = checked_round(round_arg(arg, 1), 0, nbr_rondes_of(trn));
    co_return response_json(generate_json_rond(trn, rnd));
}

awaitable<Reply> hreq_get_js(Request&, std::string) {
    const std::string ini_dir = getcfg(SYS_SECTION, "ini_dir");
    const std::string path =
        ini_dir.empty() ? std::string("1event.json") : (std::filesystem::path(ini_dir) / "1event.json").string();
    console_line("--------------- " + path);
    co_return co_await response_file(path);
}

// One side's points before the round, with the accelerated-pairing points when there are any.
std::string points_cell(const CRonde& before) {
    std::string cell = "<td>" + str_pts(before.reel_total) + " ";
    if (before.point_cumul != before.reel_total) cell += "[" + str_pts(before.point_cumul) + "]";
    return cell + "</td>";
}

awaitable<Reply> hreq_ronde(Request& request, std::string arg) {
    const std::string fname = accession_fname();
    DPRINT("dbname:", fname);
    CTournoi trn = tournoi_of(fname);
    const PlayerMap& players = trn.get_players();
    const Value& info = trn.get_info();
    const int nbr_rondes = static_cast<int>(smart_i(info.value("NbrRondes", Value(0))));
    const int rnd = checked_round(round_arg(arg, 1), 0, nbr_rondes);
    const auto boards = trn.get_pairing(rnd).pairing;
    const auto order = sort_pairing(boards, rnd, trn);

    ZBuffer& buf = page_buffer(request);
    buf.outx(esc(readable(info)));
    buf.outx("<br> VER 127 <br>");
    if (rnd > 1) buf.outx(href(Value("/mod/zedu.ronde/" + num(rnd - 1)), Value("ronde " + num(rnd - 1))), "  ");
    buf.outx(" [RONDE " + num(rnd) + "] ");
    if (rnd < nbr_rondes)
        buf.outx(href(Value("/mod/zedu.ronde/" + num(rnd + 1)), Value("ronde " + num(rnd + 1))), "  ");
    buf.outx("<br> <br>");
    buf.outx(
        "<table>\n<tr><td>No</td><td>Pts</td><td>Blancs</td><td>Bi</td><td>RES</td><td>Pts</td>"
        "<td>Noirs</td><td>Ni</td></tr>\n");
    int k = 0;
    for (std::size_t idx : order) {
        const pairing_board& board = boards.at(idx);
        const CPlayer& w = players.at(board.B);
        const CPlayer& bl = players.at(board.N);
        std::string row = "<tr><td>" + num(++k) + ", " + num(static_cast<long long>(idx)) + "</td>";
        row += points_cell(w.ronde(rnd - 1));
        row += "<td>" + esc(w.nom) + " " + esc(w.prenom) + "</td>";
        row += "<td>(" + num(w.ref) + ")" + num(w.elo) + " " + esc(w.type_elo) + "</td>";
        row += "<td>" + esc(board.disp) + "</td>";
        if (bl.ref != trn.no_exempt) {
            row += points_cell(bl.ronde(rnd - 1));
            row += "<td>" + esc(bl.nom) + " " + esc(bl.prenom) + " " + "</td>";
            row += "<td>(" + num(bl.ref) + ")" + num(bl.elo) + " " + esc(bl.type_elo) + "</td>";
        } else {
            row += "<td>EXEMPT<td>";
        }
        buf.outx(row + "</tr>");
    }
    buf.outx("</table>");
    co_return answer_page(request);
}

void round_headings(ZBuffer& buf, const CTournoi& trn) {
    buf.outx("first incomplete ronde:", trn.dernier_ronde_non_complete, "<br>");
    buf.outx("last complete ronde: ", trn.dernier_ronde_complete, "<br>");
    buf.outx("last pairing ronde: ", trn.dernier_ronde_avec_appariement, "<br>");
}

awaitable<Reply> hreq_ls_score(Request& request, std::string arg) {
    CTournoi trn = tournoi_of(source_fname());
    const PlayerMap& players = trn.get_players();
    const int nbr_rondes = nbr_rondes_of(trn);
    const int rnd = arg.empty() ? nbr_rondes : checked_round(whole_arg(arg), 0, nbr_rondes);

    ZBuffer& buf = page_buffer(request);
    round_headings(buf, trn);
    buf.outx(header_player(rnd));
    int n = 0;
    for (int ref : get_players_sorted(players, rnd)) {
        const CPlayer& player = players.at(ref);
        if (player.ref == trn.no_exempt) continue;
        buf.outx(line_player(++n, player, rnd));
    }
    buf.outx("</table>\n");
    co_return answer_page(request);
}

awaitable<Reply> hreq_players(Request& request, std::string) {
    CTournoi trn = tournoi_of(source_fname());
    const PlayerMap& players = trn.get_players();
    const int rnd = nbr_rondes_of(trn);

    ZBuffer& buf = page_buffer(request);
    round_headings(buf, trn);
    buf.outx(header_player(rnd));
    int n = 0;
    for (const auto& [ref, player] : players) buf.outx(line_player(++n, player, rnd));
    buf.outx("</table>\n");
    co_return answer_page(request);
}

awaitable<Reply> hreq_player(Request&, std::string arg) {
    if (arg.empty()) co_return response_text("il faut rajouter le numero ref du player");
    CTournoi trn = tournoi_of(source_fname());
    const PlayerMap& players = trn.get_players();
    const int ref = whole_arg(arg);
    auto it = players.find(ref);
    if (it == players.end()) co_return response_text("pas de player " + num(ref));
    std::string text;
    for (const auto& line : lines_dump(dump_node(it->second))) {
        if (!text.empty()) text += "\n";
        text += line;
    }
    co_return response_text(text);
}

const HandlerTable& table() {
    static const HandlerTable t = {
        {"hreq_module", {hreq_module}}, {"hreq_cfg", {hreq_cfg}},           {"hreq_db", {hreq_db}},
        {"hreq_dbinfo", {hreq_dbinfo}}, {"hreq_ronde_js", {hreq_ronde_js}}, {"hreq_get_js", {hreq_get_js}},
        {"hreq_ronde", {hreq_ronde}},   {"hreq_ls_score", {hreq_ls_score}}, {"hreq_players", {hreq_players}},
        {"hreq_player", {hreq_player}},
    };
    return t;
}

}  // namespace

}  // namespace mv

extern "C" const mv::HandlerTable* mirvane_handler_table() { return &mv::table(); }
