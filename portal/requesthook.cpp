// The first request step: the request's context, with a fresh page buffer holding the fields
// every page template may show, made when a page renders.
#include "eventdb/eventfile.h"
#include "foundation/settings.h"
#include "foundation/threadkit.h"
#include "portal/portalsite.h"
#include "web/webfacade.h"
#include "web/zbuffer.h"

namespace mv {

namespace {

// The fields every page template may show.
std::shared_ptr<http::PageBuffer> common_page_buffer() {
    auto buf = std::make_shared<ZBuffer>();
    buf->out1("menu", "COUCOU");
    // Settings and event content are read for every page, so a reloaded event shows at once.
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
    return buf;
}

}  // namespace

void begin_request(http::Request& request) {
    if (!request.ctx) request.ctx = std::make_shared<http::RequestCtx>();
    auto& ctx = *request.ctx;
    ctx.z1 = std::string(REQUEST_MARKER);
    ctx.buf.reset();
    ctx.make_buf = common_page_buffer;
}

boost::asio::awaitable<void> run_before_handler(http::Request& request) {
    begin_request(request);
    co_return;
}

}  // namespace mv
