// Handler module "ronde": the round page, the round feed with the players' references, the
// fixed test feed and the greeting. The result entry lives in resultentry.cpp.
#include "portal/roundpages.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "eventdb/eventfile.h"
#include "foundation/textkit.h"
#include "tournament/tournament.h"
#include "tournament/tourneyjson.h"
#include "web/pagekit.h"
#include "web/webauth.h"
#include "web/webfacade.h"
#include "web/zbuffer.h"

namespace mv::roundpages {

namespace {

using boost::asio::awaitable;
using http::Reply;
using http::Request;

constexpr const char* PAGE_GREETING = "Tables de la ronde<br>";
constexpr const char* MODULE_GREETING = "Module ronde: tables et saisie des résultats<br>";

ZBuffer& page_buffer(Request& request) {
    ZBuffer* buf = request.ctx ? dynamic_cast<ZBuffer*>(request.ctx->buf.get()) : nullptr;
    if (!buf) throw std::logic_error("request without page buffer");
    return *buf;
}

// A round as a decimal whole number may be written: blanks around, an optional sign.
int round_number(const std::string& text) {
    if (const auto value = parse_int(text)) return *value;
    throw std::invalid_argument("ronde invalide: '" + text + "'");
}

std::pair<int, std::optional<std::string>> get_param(std::optional<std::string> ident,
                                                     const std::vector<std::string>& segments) {
    int rnd = 0;
    if (!segments.empty() && !segments[0].empty()) ident = segments[0];
    if (segments.size() > 1 && !segments[1].empty()) rnd = round_number(segments[1]);
    return {rnd, std::move(ident)};
}

std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

}  // namespace

std::pair<int, std::optional<std::string>> ya_helper_get_param(const std::vector<std::string>& segments) {
    return get_param(std::nullopt, segments);
}

std::pair<int, std::optional<std::string>> helper_get_param(const Value& list_db,
                                                            const std::vector<std::string>& segments) {
    std::optional<std::string> ident;
    auto extra = list_db.find("extra");
    if (extra != list_db.end() && extra->is_array() && !extra->empty()) {
        const Value& title = (*extra)[0].at("Title");
        ident = title.is_string() ? title.get<std::string>() : text_form(title);
    }
    return get_param(std::move(ident), segments);
}

awaitable<Reply> hreq_tbl(Request& /*request*/, std::string rest) {
    const auto segments = split(rest, '/');
    Value extra = get_event_list_extra();
    Value feed = Value::object();
    feed["params"] = json_params();
    feed["extra"] = nullptr;
    feed["info"] = nullptr;
    feed["data"] = nullptr;
    auto [rnd, ident] = ya_helper_get_param(segments);
    auto info = info_tournoi_byid(as_view(ident));
    try {
        if (!info) throw std::runtime_error("tournoi inconnu");
        const std::string trn_id = info->trn_id;
        CTournoi trn(info->db_name);
        Value doc = generate_json_rond_p12(trn, Value(trn_id), rnd, Value::array(), true);
        doc["info"]["TrnID"] = trn_id;
        feed["extra"] = std::move(extra);
        feed["info"] = std::move(doc["info"]);
        feed["data"] = std::move(doc["data"]);
    } catch (const std::exception&) {
        feed["extra"] = nullptr;
        feed["info"] = nullptr;
        feed["data"] = nullptr;
    }
    co_return response_json(feed);
}

awaitable<Reply> hreq_page(Request& request, std::string rest) {
    ZBuffer& buf = page_buffer(request);
    buf.outx(PAGE_GREETING);
    const auto segments = split(rest, '/');
    auto [rnd, ident] = ya_helper_get_param(segments);
    auto info = info_tournoi_byid(as_view(ident));
    const std::string trn_id = info ? info->trn_id : std::string("1");
    buf.out1("json_uri", html_escape(std::string(FEED_PREFIX) + trn_id + "/" + std::to_string(rnd)));
    buf.out1("page_uri", PAGE_URI);
    auto app = get_app();
    load_zone_file(*app, request, PAGE_ZONES);
    Value extra = Value::object();
    extra["deb-corps"] = "HI!World";
    co_return co_await render_htmlfile(*app, request, PAGE_TEMPLATE, std::move(extra));
}

awaitable<Reply> hreq_tbl0(Request& /*request*/, std::string /*rest*/) {
    auto info = info_tournoi_byid(std::string_view(TEST_TRN_ID));
    if (!info) throw std::runtime_error(std::string("pas de tournoi ") + TEST_TRN_ID);
    CTournoi trn(info->db_name);
    co_return response_json(generate_json_rond(trn, TEST_ROUND));
}

awaitable<Reply> hreq_module(Request& request, std::string /*rest*/) {
    ZBuffer& buf = page_buffer(request);
    buf.outx(MODULE_GREETING);
    co_return response_html(buf.get_zone(""));
}

namespace {

const HandlerTable& table() {
    // Result entry writes into the pairing files: the login check guards it whichever
    // route (/mod or /def) reaches it.
    static const HandlerTable t = {
        {"hreq_module", {hreq_module}},
        {"hreq_page", {hreq_page}},
        {"hreq_tbl", {hreq_tbl}},
        {"hreq_tbl0", {hreq_tbl0}},
        {"hreq_update", {need_auth<std::string>(ModHandler(hreq_update))}},
        {"hreq_force", {need_auth<std::string>(ModHandler(hreq_force))}},
    };
    return t;
}

}  // namespace

}  // namespace mv::roundpages

extern "C" const mv::HandlerTable* mirvane_handler_table() { return &mv::roundpages::table(); }
