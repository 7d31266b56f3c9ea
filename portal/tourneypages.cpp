// Handler module "zedu": read-only pages over one pairing file (links, settings, tournament
// information, the pairings of a round, standings, the players table, one player's record,
// the JSON of a round) and the event JSON file.
//
// Names and texts read from pairing files are HTML-escaped wherever they reach an HTML page.
//
// The pages of a pairing file are built on the file's own page worker from its loaded
// tournament, never on the web loop: a page is kept per version of its file (one player's
// record is built for each request, from the loaded tournament), and each address has a
// bounded share of the builds at a time. The phones' round feed, read on another worker,
// and everything the loop answers meanwhile never wait for a page.
#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "eventdb/eventfile.h"
#include "eventdb/pairingfile.h"
#include "eventdb/sqlgate.h"
#include "eventdb/tourneyfiles.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/dump.h"
#include "foundation/jsonwriter.h"
#include "foundation/refusallines.h"
#include "foundation/settings.h"
#include "foundation/textkit.h"
#include "portal/filework.h"
#include "tournament/tournament.h"
#include "web/pagekit.h"
#include "web/replycoding.h"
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
    ZBuffer* buf = request.ctx ? dynamic_cast<ZBuffer*>(request.ctx->page_buffer()) : nullptr;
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

// Whether the ODBC driver `name` is installed. Asking the driver manager takes the loop a
// millisecond while connections are open: a driver found is taken as installed for a second
// without asking again. A driver not found is asked for at each request.
bool driver_installed(const std::string& name) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kTrusted = std::chrono::seconds(1);
    struct Found {
        std::mutex m;
        std::string name;  // under m
        Clock::time_point at;
    };
    static Found found;
    const auto now = Clock::now();
    {
        std::lock_guard lock(found.m);
        if (found.name == name && now - found.at < kTrusted) return true;
    }
    const auto names = odbc_driver_names();
    if (std::find(names.begin(), names.end(), name) == names.end()) return false;
    std::lock_guard lock(found.m);
    found.name = name;
    found.at = now;
    return true;
}

// Opening a pairing file with a driver that is not installed would stop the whole process
// in the database layer; a page refuses the request instead.
void require_pairing_driver() {
    const std::string want = getcfg("general", "odbc", DEFAULT_ODBC_DRIVER);
    if (!driver_installed(want)) settings_gap("ODBC MANQUANT: " + want);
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

// Map text as the diagnostic pages show it (sorted keys, wrapped past 80 columns).
std::string readable(const Value& map) { return pformat(map, 80); }

// ---------------------------------------------------------------------------------------
// Pages built off the loop

// Builds one address may have handed to the page workers at a time.
constexpr std::size_t kAddressShare = 2;

// Called on the thread that builds a page, with the page's key, before it builds it: tests
// hold a build with it.
std::atomic<void (*)(const char*)> build_hook{nullptr};

// A page made from a pairing file: its text, shared by the replies and compressed once, and
// the kind of reply that carries it.
struct BuiltPage {
    enum class Kind { html, text, json };
    Kind kind = Kind::html;
    std::shared_ptr<const http::SharedEnd> body;
};

// The text of a page from the loaded tournament of its file, shared read-only.
using PageText = std::function<std::string(const CTournoi&)>;

// A page asked: its file, its key among the pages of that file, its kind, whether it is kept
// per version of the file (else built for each request), and how its text is made.
struct PageAsk {
    std::string fname;
    std::string key;
    BuiltPage::Kind kind = BuiltPage::Kind::html;
    bool kept = true;
    PageText text;
};

// Builds the page `key` of `fname` from its loaded tournament. A page made from a
// tournament that is not the file as it is (the last one loaded, while another program
// locks the file) is not kept.
pairingfile::Reading<BuiltPage> build_page(const std::string& fname, const std::string& key, BuiltPage::Kind kind,
                                           const PageText& text) {
    if (const auto hook = build_hook.load()) hook(key.c_str());
    const auto model = loaded_tournoi(fname);
    auto page = std::make_shared<BuiltPage>();
    page->kind = kind;
    page->body = http::shared_end(text(*model.value));
    const std::size_t bytes = sizeof(BuiltPage) + sizeof(http::SharedEnd) + page->body->text.capacity() +
                              (page->body->deflated ? page->body->deflated->deflated.capacity() : 0);
    return {std::move(page), bytes, model.current};
}

// The pages' own worker of a file: never queued behind the round feed's reads, nor these
// behind a page.
std::string page_worker(const std::string& fname) { return fname + "\n(pages)"; }

filework::Turns& address_turns() {
    static filework::Turns turns(kAddressShare);
    return turns;
}

// The page asked (`kept`: kept per version of the file, else built for each request): a
// kept one while the file has not changed (checked once here; when it was built just after
// a change, it is built again beside the requests, which it serves meanwhile), else one
// built on the file's page worker after this request came, shared by the requests for that
// page meanwhile, once the request's address has a turn. While another program locks the
// file, the page of the last tournament loaded after our last commit. Failures of the build
// reach the caller.
awaitable<std::shared_ptr<const BuiltPage>> page_of(const Request& request, PageAsk ask) {
    using Job = std::function<std::shared_ptr<const BuiltPage>()>;
    Job job = [ask] {
        const auto build = [&] { return build_page(ask.fname, ask.key, ask.kind, ask.text); };
        if (!ask.kept) return build().value;
        return pairingfile::kept_read<BuiltPage>(ask.fname, ask.key, build).value;
    };
    const std::string worker = page_worker(ask.fname);
    const std::string shared_key = ask.fname + '\n' + ask.key;
    if (ask.kept) {
        if (const auto seen = pairingfile::version_of(ask.fname)) {
            bool due = false;
            if (auto hit = pairingfile::kept_or_due<BuiltPage>(ask.fname, ask.key, *seen, due)) {
                if (due)
                    boost::asio::co_spawn(
                        co_await boost::asio::this_coro::executor,
                        filework::shared_read<std::shared_ptr<const BuiltPage>>(worker, shared_key, job),
                        [](std::exception_ptr, std::shared_ptr<const BuiltPage>) {});
                co_return hit;
            }
        }
    }
    const std::string& address = request.remote_address;
    const auto turn = co_await address_turns().take(address);
    co_return co_await filework::shared_read<std::shared_ptr<const BuiltPage>>(worker, shared_key, std::move(job));
}

// The page's reply: the facade's reply of its kind, its text the page's shared one.
Reply page_reply(const BuiltPage& page) {
    Reply reply = page.kind == BuiltPage::Kind::json   ? response_json(Value())
                  : page.kind == BuiltPage::Kind::text ? response_text(std::string())
                                                       : response_html(std::string());
    reply.body.clear();
    reply.rest = page.body;
    return reply;
}

// The page asked, as its reply. Callers hand a named PageAsk: temporaries inside a co_await
// are not safe with this compiler.
awaitable<Reply> answer_built(const Request& request, PageAsk ask) {
    const auto page = co_await page_of(request, std::move(ask));
    co_return page_reply(*page);
}

// The text of the page buffer's default zone as `fill` leaves it.
std::string zone_text(const std::function<void(ZBuffer&)>& fill) {
    ZBuffer buf;
    fill(buf);
    return buf.get_zone("");
}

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
    buf.outx("module db_name v2=" + esc(getcfg("ZeduDataRef", "mdb")) + "<br>");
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

awaitable<Reply> hreq_dbinfo(Request& request, std::string) {
    const std::string fname = source_fname();
    PageAsk ask{fname, "zedu.dbinfo", BuiltPage::Kind::text, true, [fname](const CTournoi& trn) {
                    std::string text = fname + "\n" + readable(trn.info);
                    text += "\n" + readable(trn.infodb);
                    return text;
                }};
    co_return co_await answer_built(request, std::move(ask));
}

int nbr_rondes_of(const CTournoi& trn) { return static_cast<int>(smart_i(trn.infodb.at("NbrRondes"))); }

awaitable<Reply> hreq_ronde_js(Request& request, std::string arg) {
    const int asked = round_arg(arg, 1);
    PageAsk ask{source_fname(), "zedu.ronde_js/" + num(asked), BuiltPage::Kind::json, true,
                [asked](const CTournoi& loaded) {
                    CTournoi trn = loaded;
                    // Round 0 stands for the last round.
                    const int rnd = checked_round(asked, 0, nbr_rondes_of(trn));
                    return json_dumps(generate_json_rond(trn, rnd));
                }};
    co_return co_await answer_built(request, std::move(ask));
}

awaitable<Reply> hreq_get_js(Request& request, std::string) {
    const std::string ini_dir = getcfg(SYS_SECTION, "ini_dir");
    const std::string path =
        ini_dir.empty() ? std::string("1event.json") : (std::filesystem::path(ini_dir) / "1event.json").string();
    console_request_line(request.remote_address, "zedu.get_js", "--------------- " + path);
    co_return co_await response_file(path);
}

// One side's points before the round, with the accelerated-pairing points when there are any.
std::string points_cell(const CRonde& before) {
    std::string cell = "<td>" + str_pts(before.reel_total) + " ";
    if (before.point_cumul != before.reel_total) cell += "[" + str_pts(before.point_cumul) + "]";
    return cell + "</td>";
}

std::string pairing_page(CTournoi& trn, int asked) {
    const PlayerMap& players = trn.get_players();
    const Value& info = trn.get_info();
    const int nbr_rondes = static_cast<int>(smart_i(info.value("NbrRondes", Value(0))));
    const int rnd = checked_round(asked, 0, nbr_rondes);
    const auto boards = trn.get_pairing(rnd).pairing;
    const auto order = sort_pairing(boards, rnd, trn);

    return zone_text([&](ZBuffer& buf) {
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
    });
}

awaitable<Reply> hreq_ronde(Request& request, std::string arg) {
    const std::string fname = accession_fname();
    console_request_line(request.remote_address, "zedu.ronde", DPRINT_TEXT("dbname:", fname));
    const int asked = round_arg(arg, 1);
    PageAsk ask{fname, "zedu.ronde/" + num(asked), BuiltPage::Kind::html, true, [asked](const CTournoi& loaded) {
                    CTournoi trn = loaded;
                    return pairing_page(trn, asked);
                }};
    co_return co_await answer_built(request, std::move(ask));
}

void round_headings(ZBuffer& buf, const CTournoi& trn) {
    buf.outx("first incomplete ronde:", trn.dernier_ronde_non_complete, "<br>");
    buf.outx("last complete ronde: ", trn.dernier_ronde_complete, "<br>");
    buf.outx("last pairing ronde: ", trn.dernier_ronde_avec_appariement, "<br>");
}

awaitable<Reply> hreq_ls_score(Request& request, std::string arg) {
    const std::string fname = source_fname();
    // None: after the last round. What is not a number names no page: not found.
    const std::optional<int> asked = arg.empty() ? std::nullopt : parse_int(arg);
    if (!arg.empty() && !asked) throw http::NotFound("Not Found");
    PageAsk ask{fname, "zedu.ls_score" + (asked ? "/" + num(*asked) : std::string()), BuiltPage::Kind::html, true,
                [asked](const CTournoi& trn) {
                    const PlayerMap& players = trn.players;
                    const int nbr_rondes = nbr_rondes_of(trn);
                    const int rnd = asked ? checked_round(*asked, 0, nbr_rondes) : nbr_rondes;
                    return zone_text([&](ZBuffer& buf) {
                        round_headings(buf, trn);
                        buf.outx(header_player(rnd));
                        int n = 0;
                        for (int ref : get_players_sorted(players, rnd)) {
                            const CPlayer& player = players.at(ref);
                            if (player.ref == trn.no_exempt) continue;
                            buf.outx(line_player(++n, player, rnd));
                        }
                        buf.outx("</table>\n");
                    });
                }};
    co_return co_await answer_built(request, std::move(ask));
}

awaitable<Reply> hreq_players(Request& request, std::string) {
    PageAsk ask{source_fname(), "zedu.players", BuiltPage::Kind::html, true, [](const CTournoi& trn) {
                    const int rnd = nbr_rondes_of(trn);
                    return zone_text([&](ZBuffer& buf) {
                        round_headings(buf, trn);
                        buf.outx(header_player(rnd));
                        int n = 0;
                        for (const auto& [ref, player] : trn.players) buf.outx(line_player(++n, player, rnd));
                        buf.outx("</table>\n");
                    });
                }};
    co_return co_await answer_built(request, std::move(ask));
}

// Built for each request (its keys are as many as the players, and more): one player's
// record is little to build.
awaitable<Reply> hreq_player(Request& request, std::string arg) {
    if (arg.empty()) co_return response_text("il faut rajouter le numero ref du player");
    const std::string fname = source_fname();
    const int ref = whole_arg(arg);
    PageAsk ask{fname, "zedu.player/" + num(ref), BuiltPage::Kind::text, false, [ref](const CTournoi& trn) {
                    const auto it = trn.players.find(ref);
                    if (it == trn.players.end()) return "pas de player " + num(ref);
                    std::string text;
                    for (const auto& line : lines_dump(dump_node(it->second))) {
                        if (!text.empty()) text += "\n";
                        text += line;
                    }
                    return text;
                }};
    co_return co_await answer_built(request, std::move(ask));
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

// Sets the hook called before each page build (null: none).
extern "C" void mirvane_zedu_build_hook(void (*hook)(const char* key)) { mv::build_hook = hook; }
