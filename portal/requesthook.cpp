// The first request step: a fresh page buffer with the fields every page template may show.
#include "eventdb/eventfile.h"
#include "foundation/settings.h"
#include "foundation/threadkit.h"
#include "portal/portalsite.h"
#include "web/webfacade.h"
#include "web/zbuffer.h"

namespace mv {

boost::asio::awaitable<void> run_before_handler(http::Request& request) {
    if (!request.ctx) request.ctx = std::make_shared<http::RequestCtx>();
    auto& ctx = *request.ctx;
    ctx.z1 = std::string(REQUEST_MARKER);
    auto buf = std::make_shared<ZBuffer>();

    buf->out1("menu", "COUCOU");
    // Settings and event content are read on every request, so a reloaded event shows at once.
    // The pages show them as text (in HTML text and in attributes, never in a script): escaped.
    if (std::string labels = getcfg("pointage", "list_labels"); !labels.empty())
        buf->out1("list_labels", html_escape(labels));
    buf->out1("event_name", html_escape(value_text(event_name())));
    for (const char* key : {"page_refresh", "table_per_page"}) {
        std::string value = event_param_str("event", key, Value("?"));
        if (value != "?") buf->out1(key, html_escape(value));
    }
    bool packaged = is_packaged_build();
    buf->out1("js_suffix", packaged ? "min.js" : "zlair3.js");
    buf->out1("js_prefix", packaged ? "rc/js" : "rc");

    ctx.buf = std::move(buf);
    co_return;
}

}  // namespace mv
