#include "portal/loginpages.h"

#include <optional>
#include <string>

#include "eventdb/eventfile.h"
#include "foundation/corelib.h"
#include "foundation/runlog.h"
#include "foundation/settings.h"
#include "foundation/threadkit.h"
#include "web/pagefiles.h"
#include "web/sessions.h"
#include "web/webauth.h"
#include "web/webfacade.h"

namespace mv::loginpages {

namespace {
using boost::asio::awaitable;
using http::Reply;
using http::Request;
}  // namespace

std::optional<std::string> stored_password(const std::string& username) {
    const Value from_event = event_param("users", username, Value("?"));
    if (from_event.is_string() && from_event.get_ref<const std::string&>() == "?") return getcfg("users", username, "");
    if (!from_event.is_string()) return std::nullopt;
    return from_event.get<std::string>();
}

bool same_secret(std::string_view stored, std::string_view posted) {
    // Every byte of the posted text is compared, whatever the stored length.
    unsigned char diff = stored.size() == posted.size() ? 0 : 1;
    for (std::size_t i = 0; i < posted.size(); ++i) {
        const unsigned char s = stored.empty() ? 0 : static_cast<unsigned char>(stored[i % stored.size()]);
        diff |= static_cast<unsigned char>(s ^ static_cast<unsigned char>(posted[i]));
    }
    return diff == 0;
}

awaitable<Reply> hreq_login(Request& request) {
    Value fields = Value{{"message", ""}};
    if (request.method == "POST") {
        const std::optional<std::string> username = co_await get_post(request, "username");
        const std::optional<std::string> password = co_await get_post(request, "password");
        const std::string user = username.value_or("");
        const std::optional<std::string> stored = username ? stored_password(user) : std::optional<std::string>();
        // An empty or unknown stored password refuses the login, whatever was posted.
        if (password && stored && !stored->empty() && same_secret(*stored, *password)) {
            out(audit_text(user), " auth ok");
            Reply reply = response_redirect("/page/ls");
            set_auth(request, reply, user, *password);
            co_return reply;
        }
        out(audit_text(user), " auth nok");
        fields["message"] = "auth NOK";
    } else {
        const Value user = get_sess(request, "username");
        const std::string name = user.is_string() ? user.get<std::string>() : text_form(user);
        if (!name.empty() && name != "?") fields["message"] = "Hello " + html_escape(name);
    }
    auto app = get_app();
    Reply page = co_await render_htmlfile(*app, request, "login.htm", fields);
    page.keep_plain = true;  // the login form: never compressed
    co_return page;
}

awaitable<Reply> hreq_logout(Request& request) {
    del_sess(request, "jeton_zauth");
    del_sess(request, "username");
    Reply reply = response_redirect("/login");
    del_cookie(reply, "zjeton");
    co_return reply;
}

void add_routes(http::AppBase&) {
    const std::vector<std::string> methods = {"GET", "POST"};
    add_route(hreq_login, "/login", methods);
    add_route(hreq_logout, "/logout", methods);
}

}  // namespace mv::loginpages
