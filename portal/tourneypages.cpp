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
#include <array>
#include <map>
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
#include "foundation/sorter.h"
#include "tournament/tiebreaks.h"
#include "tournament/tournament.h"
#include "web/pagekit.h"
#include "web/replycoding.h"
#include "web/webauth.h"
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

// An HTML page of the module in the site's frame: its style sheet, a phone's width, a way
// back to the information page. The page's own text is inside, as it stands.
std::string framed(std::string_view key, std::string_view text) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>";
    page += html_escape(key);
    page +=
        "</title><link rel=\"stylesheet\" href=\"/rc/mirvane.css\"></head>\n"
        "<body class=\"reference\"><header class=\"bar\"><a class=\"brand\" href=\"/page/info\">Infos</a>"
        "</header><main>\n";
    page += text;
    page += "\n</main></body></html>\n";
    return page;
}

Reply answer_page(Request& request) { return response_html(framed("zedu", page_buffer(request).get_zone(""))); }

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
// without asking again, and past that second too while the driver manager is busy making or
// closing a connection (the loop never waits for it). A driver not found is asked for at each
// request.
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
    auto names = odbc_driver_names_if_free();
    if (!names) {
        std::lock_guard lock(found.m);
        if (found.name == name) return true;
        names = odbc_driver_names();
    }
    if (std::find(names->begin(), names->end(), name) == names->end()) return false;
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
    page->body = http::shared_end(kind == BuiltPage::Kind::html ? framed(key, text(*model.value)) : text(*model.value));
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

// The value `key` of `fname` (`kept`: kept per version of the file, else built for each
// request): a kept one while the file has not changed (checked once here; when it was built
// just after a change, it is built again beside the requests, which it serves meanwhile),
// else one built by `build` on the file's page worker after this request came, shared by the
// requests for that key meanwhile, once the request's address has a turn. While another
// program locks the file, the value of the last tournament loaded after our last commit.
// Failures of the build reach the caller.
template <class T>
awaitable<std::shared_ptr<const T>> built_off_loop(const Request& request, std::string fname, std::string key,
                                                   bool kept, std::function<pairingfile::Reading<T>()> build) {
    using Job = std::function<std::shared_ptr<const T>()>;
    Job job = [fname, key, kept, build] {
        if (!kept) return build().value;
        return pairingfile::kept_read<T>(fname, key, build).value;
    };
    const std::string worker = page_worker(fname);
    const std::string shared_key = fname + '\n' + key;
    if (kept) {
        if (const auto seen = pairingfile::version_of(fname)) {
            bool due = false;
            if (auto hit = pairingfile::kept_or_due<T>(fname, key, *seen, due)) {
                if (due)
                    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                                          filework::shared_read<std::shared_ptr<const T>>(worker, shared_key, job),
                                          [](std::exception_ptr, std::shared_ptr<const T>) {});
                co_return hit;
            }
        }
    }
    const std::string& address = request.remote_address;
    const auto turn = co_await address_turns().take(address);
    co_return co_await filework::shared_read<std::shared_ptr<const T>>(worker, shared_key, std::move(job));
}

// The page asked, built from its file's loaded tournament.
awaitable<std::shared_ptr<const BuiltPage>> page_of(const Request& request, PageAsk ask) {
    std::function<pairingfile::Reading<BuiltPage>()> build = [ask] {
        return build_page(ask.fname, ask.key, ask.kind, ask.text);
    };
    co_return co_await built_off_loop<BuiltPage>(request, ask.fname, ask.key, ask.kept, std::move(build));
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
        {"/mod/zedu.fiche", "fiches des joueurs"},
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

// ---------------------------------------------------------------------------------------
// Players' cards: one player's rounds, place and tie-breaks, for the phones. What the cards of
// a tournament are made from is built once per version of its file on its page worker; a
// card is then cut from it on the loop for each request (a few rounds of text).

struct CardRound {
    int board = 0;     // its number in the round's board order; 0: on no board
    int opponent = 0;  // Ref; 0: none
    std::string colour;
    int code = 0;
    Points points;  // of the round
    Points total;   // real points after it
};

struct CardPlayer {
    int ref = 0;
    std::string name;
    int rating = 0;
    std::string rating_kind, title, federation, league, club;
    int place = 0;  // 0: not known (the tie-breaks could not be computed)
    Points total;
    std::array<Points, 3> departages{};
    std::vector<CardRound> rounds;  // rounds 1..current
};

struct CardSet {
    std::string trn_id;
    std::string name;
    int nbr_rondes = 0;
    int current = 0;  // the last round paired
    int results = 0;  // boards of the current round with a result
    int boards = 0;
    int bye = 0;  // Ref of the bye, 0: none
    // The tie-breaks computed: their index, column header and name as the file stores it.
    struct Tiebreak {
        std::size_t at;
        std::string header, name;
    };
    std::vector<Tiebreak> tiebreaks;
    std::map<int, CardPlayer> players;
    // The players list a search by name looks in, as sent.
    std::shared_ptr<const http::SharedEnd> list;
};

std::string row_text(const Value& row, const char* column) {
    const auto it = row.find(column);
    return it == row.end() ? std::string() : std::string(trim(smart_s(*it)));
}

// Places from 1 as the standings crosstable gives them (the bye takes one); none when the
// tie-breaks cannot be computed from the file.
std::map<int, int> card_places(CTournoi& trn) {
    try {
        calc_score_ajust(trn);
        for (int i = 0; i < 3; ++i) calc_tiebreak(trn, i);
        std::vector<int> tab{static_cast<int>(trn.players.size())};
        for (const auto& [ref, player] : trn.players) tab.push_back(ref);
        my_zsort(
            tab, [](int a, int b, const PlayerMap& p) { return compare_classement(a, b, p); }, trn.players);
        std::map<int, int> places;
        for (std::size_t pos = 1; pos < tab.size(); ++pos) places[tab[pos]] = static_cast<int>(pos);
        return places;
    } catch (const std::exception&) {
        for (auto& header : trn.departage_header) header.clear();
        return {};
    }
}

std::string players_list_text(const CardSet& set) {
    std::vector<const CardPlayer*> order;
    for (const auto& [ref, p] : set.players)
        if (ref != set.bye) order.push_back(&p);
    std::stable_sort(order.begin(), order.end(), [](const CardPlayer* a, const CardPlayer* b) { return a->name < b->name; });
    Value list = Value::array();
    for (const CardPlayer* p : order) list.push_back(Value::array({p->ref, p->name, p->rating}));
    Value doc = Value::object();
    doc["TrnID"] = set.trn_id;
    doc["Nom"] = set.name;
    doc["joueurs"] = std::move(list);
    // Sent after the event's tournaments, which each reply writes: the text without its "{".
    return json_dumps(doc).substr(1);
}

std::shared_ptr<const CardSet> build_cards(const CTournoi& loaded, const std::string& trn_id) {
    CTournoi trn = loaded;
    auto set = std::make_shared<CardSet>();
    set->trn_id = trn_id;
    set->name = smart_s(trn.info.value("Nom", Value("")));
    set->nbr_rondes = static_cast<int>(smart_i(trn.info.value("NbrRondes", Value(0))));
    set->current = std::clamp(trn.get_last_ronde(), 0, set->nbr_rondes);
    set->bye = trn.no_exempt;

    // Board numbers of every round, in the order the pairings show them.
    std::map<std::pair<int, int>, int> board_of;  // (round, Ref)
    for (int r = 1; r <= set->current; ++r) {
        try {
            const auto boards = trn.get_pairing(r).pairing;
            const auto order = sort_pairing(boards, r, trn);
            int num = 0;
            for (std::size_t idx : order) {
                ++num;
                board_of[{r, boards.at(idx).B}] = num;
                board_of[{r, boards.at(idx).N}] = num;
                if (r == set->current) {
                    ++set->boards;
                    if (!boards.at(idx).disp.empty()) ++set->results;
                }
            }
        } catch (const std::exception&) {
            // A round the file cannot pair: its cards show no board numbers.
        }
    }

    const std::map<int, int> places = card_places(trn);
    for (std::size_t j = 0; j < 3; ++j) {
        if (trn.departage_header.at(j).empty()) continue;
        const Value& stored = j < trn.departage_name.size() ? trn.departage_name[j] : Value();
        set->tiebreaks.push_back({j, trn.departage_header[j], stored.is_string() ? stored.get<std::string>() : ""});
    }

    std::map<int, const Value*> rows;
    for (const Value& row : trn.playerdb) {
        const auto ref = row.find("Ref");
        if (ref != row.end()) rows[static_cast<int>(smart_i(*ref))] = &row;
    }
    for (const auto& [ref, player] : trn.players) {
        CardPlayer& card = set->players[ref];
        card.ref = ref;
        card.name = player.nom + (player.prenom.empty() ? "" : " " + player.prenom);
        card.rating = player.elo;
        card.rating_kind = player.type_elo;
        card.title = player.titre_fide;
        if (const auto row = rows.find(ref); row != rows.end()) {
            card.federation = row_text(*row->second, "Federation");
            card.league = row_text(*row->second, "Ligue");
            card.club = row_text(*row->second, "Club");
        }
        if (const auto place = places.find(ref); place != places.end()) card.place = place->second;
        card.total = player.reel_total;
        card.departages = player.departages;
        for (int r = 1; r <= set->current && r < static_cast<int>(player.rondes.size()); ++r) {
            const CRonde& rec = player.rondes[static_cast<std::size_t>(r)];
            CardRound round;
            if (const auto b = board_of.find({r, ref}); b != board_of.end()) round.board = b->second;
            round.opponent = rec.ref_adv;
            round.colour = rec.couleur == "B" || rec.couleur == "N" ? rec.couleur : "";
            round.code = rec.res_code;
            round.points = rec.point_ronde;
            round.total = rec.reel_total;
            card.rounds.push_back(std::move(round));
        }
    }
    set->list = http::shared_end(players_list_text(*set));
    return set;
}

std::size_t card_set_bytes(const CardSet& set) {
    std::size_t n = sizeof(CardSet) + set.list->text.capacity() +
                    (set.list->deflated ? set.list->deflated->deflated.capacity() : 0);
    for (const auto& [ref, p] : set.players)
        n += sizeof(CardPlayer) + 64 + p.name.capacity() + p.club.capacity() + p.rounds.capacity() * sizeof(CardRound);
    return n;
}

Value card_points(const Points& p) { return Value(p.value); }

// The card of one player as sent: the tournament, the player, each round.
std::string card_text(const CardSet& set, const CardPlayer& p) {
    Value player = Value::object();
    player["Ref"] = p.ref;
    player["name"] = p.name;
    player["Rating"] = p.rating;
    player["type_elo"] = p.rating_kind;
    player["titre"] = p.title;
    player["fede"] = p.federation;
    player["ligue"] = p.league;
    player["club"] = p.club;
    player["Pl"] = p.place > 0 ? Value(p.place) : Value();
    player["Pts"] = card_points(p.total);
    Value deps = Value::array();
    for (const auto& tb : set.tiebreaks) {
        deps.push_back(Value{{"abbr", tb.header}, {"nom", tb.name}, {"val", card_points(p.departages.at(tb.at))}});
    }
    player["dep"] = std::move(deps);

    Value rounds = Value::array();
    int r = 0;
    for (const CardRound& round : p.rounds) {
        Value rv = Value::object();
        rv["r"] = ++r;
        rv["ech"] = round.board > 0 ? Value(round.board) : Value();
        rv["couleur"] = round.colour;
        rv["code"] = round.code;
        rv["pts"] = card_points(round.points);
        rv["total"] = card_points(round.total);
        if (round.opponent == 0) {
            rv["adv"] = Value();
        } else if (round.opponent == set.bye) {
            rv["adv"] = "EXEMPT";
        } else {
            const auto it = set.players.find(round.opponent);
            Value adv = Value::object();
            adv["Ref"] = round.opponent;
            adv["name"] = it == set.players.end() ? std::string("?") : it->second.name;
            adv["Rating"] = it == set.players.end() ? 0 : it->second.rating;
            rv["adv"] = std::move(adv);
        }
        rounds.push_back(std::move(rv));
    }
    Value doc = Value::object();
    doc["TrnID"] = set.trn_id;
    doc["Nom"] = set.name;
    doc["NbrRondes"] = set.nbr_rondes;
    doc["ronde"] = set.current;
    doc["resultats"] = Value::array({set.results, set.boards});
    doc["joueur"] = std::move(player);
    doc["rondes"] = std::move(rounds);
    return json_dumps(doc);
}

Reply not_found_json(const std::string& why) {
    Reply reply = response_json(Value{{"erreur", why}});
    reply.status = 404;
    return reply;
}

// /mod/zedu.fiche/<tournament>/<Ref>: the player's card; /mod/zedu.fiche/<tournament>: the
// list of its players ([Ref, name, rating], by name) that a search by name looks in, with
// the event's tournaments ("extra"). No tournament: the event's first.
awaitable<Reply> hreq_fiche(Request& request, std::string arg) {
    const auto parts = split(arg, '/');
    const std::string trn = parts.empty() ? std::string() : parts[0];
    const std::string ref_text = parts.size() > 1 ? parts[1] : std::string();
    const auto info = info_tournoi_byid(trn.empty() ? std::nullopt : std::optional<std::string_view>(trn));
    if (!info) co_return not_found_json("tournoi inconnu");
    std::optional<int> ref;
    if (!ref_text.empty()) {
        ref = parse_int(ref_text);
        if (!ref) co_return not_found_json("joueur inconnu");
    }
    require_pairing_driver();
    const std::string db_name = info->db_name, trn_id = info->trn_id;
    std::string key = "zedu.fiche/" + trn_id;
    std::function<pairingfile::Reading<CardSet>()> build = [db_name, trn_id, key] {
        if (const auto hook = build_hook.load()) hook(key.c_str());
        const auto model = loaded_tournoi(db_name);
        auto set = build_cards(*model.value, trn_id);
        const std::size_t bytes = card_set_bytes(*set);
        return pairingfile::Reading<CardSet>{std::move(set), bytes, model.current};
    };
    const auto set = co_await built_off_loop<CardSet>(request, db_name, std::move(key), true, std::move(build));
    Reply reply = response_json(Value());
    reply.body.clear();
    if (!ref) {
        reply.body = "{\"extra\": " + json_dumps(*event_list_extra_shared()) + ", ";
        reply.rest = set->list;
        reply.headers.emplace_back("ETag", http::entity_tag(text_hash(set->list->text, text_hash(reply.body))));
        co_return reply;
    }
    const auto it = set->players.find(*ref);
    if (it == set->players.end() || *ref == set->bye) co_return not_found_json("joueur inconnu");
    reply.body = card_text(*set, it->second);
    reply.headers.emplace_back("ETag", http::entity_tag(text_hash(reply.body)));
    co_return reply;
}

const HandlerTable& table() {
    static const HandlerTable t = {
        {"hreq_module", {hreq_module}}, {"hreq_cfg", {hreq_cfg}},           {"hreq_db", {hreq_db}},
        {"hreq_dbinfo", {hreq_dbinfo}}, {"hreq_ronde_js", {hreq_ronde_js}}, {"hreq_get_js", {hreq_get_js}},
        {"hreq_ronde", {hreq_ronde}},   {"hreq_ls_score", {hreq_ls_score}}, {"hreq_players", {hreq_players}},
        {"hreq_player", {hreq_player}},
        {"hreq_fiche", {need_read_auth<std::string>(ModHandler(hreq_fiche))}},
    };
    return t;
}

}  // namespace

}  // namespace mv

extern "C" const mv::HandlerTable* mirvane_handler_table() { return &mv::table(); }

// Sets the hook called before each page build (null: none).
extern "C" void mirvane_zedu_build_hook(void (*hook)(const char* key)) { mv::build_hook = hook; }
