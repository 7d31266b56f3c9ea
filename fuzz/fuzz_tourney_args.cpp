// The tournament pages' URL arguments. The first byte picks a page that reads a round or a
// player's reference from its URL; the rest of the input is the rest of that URL, answered
// through the "/mod" route against a small tournament of three rounds (a SQLite pairing
// file read through the ODBC driver). Every answer is 200, 500 (a round or reference the
// tournament lacks) or 404 (a rest the route does not take), and no larger than the
// tournament makes it, whatever number the URL holds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "eventdb/eventfile.h"
#include "foundation/settings.h"
#include "foundation/singletons.h"
#include "fuzz/fuzzapp.h"
#include "fuzz/fuzzsupport.h"
#include "tools/pairingfixture/pairingfixture.h"
#include "web/httpd.h"
#include "web/wire.h"
#include "web/pagekit.h"
#include "web/reqbridge.h"
#include "web/sessions.h"
#include "web/webfacade.h"
#include "web/zbuffer.h"

namespace {

namespace asio = boost::asio;
namespace pf = mv::pairingfixture;
using mv::http::Reply;
using mv::http::Request;

constexpr const char* kPages[] = {"zedu.ronde", "zedu.ronde_js", "zedu.ls_score", "zedu.player",
                                  "ronde.tbl",  "ronde.page",    "zedu.players"};
// Far more than any page of a three-round tournament of five players.
constexpr std::size_t kLargestPage = 64 * 1024;

// The portal's request steps around the "/mod" route, on files made once in the scratch folder.
std::shared_ptr<mv::http::HttpApp> make_portal() {
    mvfuzz::quiet_console();
    const auto& dir = mvfuzz::scratch();
    pf::Tournament t = pf::tournament("Open", 3);
    t.add("DUPONT", "Jean", 1850);
    t.add("MARTIN", "Elise", 1720);
    t.add("PETIT", "Anne", 1600);
    t.add("LEROY", "Paul", 1500);
    t.add_bye();
    t.pair(1, 1, 2, pf::Result::WhiteWins).pair(1, 3, 4, pf::Result::Draw);
    t.pair(2, 1, 3).pair(2, 2, 4, pf::Result::BlackWins);
    t.pair(3, 4, 1);
    t.write(dir / "open.zedu");
    mvfuzz::write_file(dir / "config.ini", "[general]\nodbc = SQLite3\n[pointage]\nsource = 0\nmdb = " +
                                               (dir / "open.zedu").string() + "\n");
    mvfuzz::write_file(dir / "event.yaml",
                       "event:\n  name: Fuzz\ntournois:\n  - \"Accession;open.zedu;1;X;1\"\n"
                       "  - \"Open;open.zedu;2;X;1\"\n");
    mvfuzz::write_file(dir / "html" / "struct.htm", "<main data-json-uri=\"[!json_uri]\">[!boards]</main>");
    mvfuzz::write_file(dir / "html" / "ronde.zone.htm", "!!zone:boards\n<table></table>\n");
    mv::load_config(dir / "config.ini");
    mv::set_config_sys_section(dir / "config.ini");
    mv::load_event_info((dir / "event.yaml").string(), true, true, false);

    using mv::http::Handler;
    auto app = std::make_shared<mv::http::HttpApp>(std::vector<mv::http::Middleware>{
        [](mv::http::AppBase&, Handler next) -> Handler {
            return [next](Request& r) -> asio::awaitable<Reply> {
                if (!r.ctx) r.ctx = std::make_shared<mv::http::RequestCtx>();
                r.ctx->buf = std::make_shared<mv::ZBuffer>();
                co_return co_await next(r);
            };
        },
        [](mv::http::AppBase&, Handler next) -> Handler {
            return [next](Request& r) -> asio::awaitable<Reply> {
                mv::start_zsession(r);
                Reply reply = co_await next(r);
                mv::propage_zsession(r, reply);
                co_return reply;
            };
        },
    });
    app->ctx.app_dir = (dir / "lib").string();
    mv::CTX().app = std::shared_ptr<mv::http::AppBase>(app);
    mv::CTX().bridge = std::shared_ptr<mv::http::HttpdBridgeApi>(std::make_shared<mv::http::httpdBridge>());
    mv::add_route_path([](Request& r) { return mv::mod_handler(r); }, "/mod");
    return app;
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::shared_ptr<mv::http::HttpApp> app = make_portal();
    if (size == 0) return 0;
    const char* page = kPages[data[0] % std::size(kPages)];
    Request request;
    request.method = "GET";
    request.path = std::string("/mod/") + page + "/" + std::string(mvfuzz::as_text(data + 1, size - 1));
    request.target = request.path;
    request.headers = {{"host", "127.0.0.1"}};
    const Reply reply = mvfuzz::handled(*app, request);
    // Read as the server's writer sends it.
    const std::string wire = mv::http::wire_text(reply, 11, false, false);
    const std::size_t head_end = wire.find("\r\n\r\n");
    if (wire.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) mvfuzz::broken("a reply without a head");
    const std::string status = wire.substr(9, 3);
    if (status != "200" && status != "500" && status != "404")
        mvfuzz::broken("a page answered another status than 200, 404 or 500");
    if (wire.size() - head_end - 4 > kLargestPage) mvfuzz::broken("a number of the URL sized the page");
    return 0;
}
