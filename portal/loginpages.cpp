#include "portal/loginpages.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "eventdb/eventfile.h"
#include "foundation/boundedmap.h"
#include "foundation/corelib.h"
#include "foundation/refusallines.h"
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

LoginThrottle& login_failures() {
    static LoginThrottle failures;
    return failures;
}

}  // namespace

LoginThrottle::LoginThrottle(std::size_t max_addresses) : records_(max_addresses, ByLast{}) {}

long long LoginThrottle::wait_left(const std::string& address) {
    std::lock_guard lock(mutex_);
    const Record* r = records_.find(address);
    if (!r && shared_) r = &*shared_;
    if (!r) return 0;
    const auto now = Clock::now();
    if (now >= r->until) return 0;
    return std::chrono::ceil<std::chrono::seconds>(r->until - now).count();
}

void LoginThrottle::failed(const std::string& address) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const auto forgotten = [now](const Record& old) { return now - old.last > kForgetAfter && now >= old.until; };
    if (const Record* r = records_.find(address); r && forgotten(*r)) records_.erase(address);
    // When full, forgotten records go, then the oldest of those not held back; an address
    // held back keeps its record whatever comes.
    Record* r = records_.make_within(
        address, forgotten, [](const Record& old) { return old.failures < kFreeFailures; }, [](const Record&) {});
    if (!r) {
        if (shared_ && forgotten(*shared_)) shared_.reset();
        if (!shared_) shared_ = Record{};
        r = &*shared_;
    }
    r->last = now;
    if (++r->failures >= kFreeFailures) {
        const int doublings = std::min(r->failures - kFreeFailures, 16);
        r->until = now + std::min<Clock::duration>(std::chrono::seconds(1LL << doublings), kLongestWait);
    }
}

void LoginThrottle::succeeded(const std::string& address) {
    std::lock_guard lock(mutex_);
    records_.erase(address);
}

void LoginThrottle::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
    shared_.reset();
}

std::optional<std::string> stored_password(const std::string& username) {
    const Value from_event = event_param("users", username, Value("?"));
    // Both places are read whoever the user is: a known name costs what an unknown one does.
    std::string from_settings = getcfg("users", username, "");
    if (from_event.is_string() && from_event.get_ref<const std::string&>() == "?") return from_settings;
    if (!from_event.is_string()) return std::nullopt;
    return from_event.get<std::string>();
}

void forget_login_failures() { login_failures().clear(); }

bool same_secret(std::string_view stored, std::string_view posted) {
    // Every byte of the posted text is compared, whatever the stored length.
    unsigned char diff = stored.size() == posted.size() ? 0 : 1;
    for (std::size_t i = 0; i < posted.size(); ++i) {
        const unsigned char s = stored.empty() ? 0 : static_cast<unsigned char>(stored[i % stored.size()]);
        diff |= static_cast<unsigned char>(s ^ static_cast<unsigned char>(posted[i]));
    }
    return diff == 0;
}

// Without a signing key no token can be made: the page says so instead of checking anyone.
constexpr std::string_view kNoLogins =
    "Les connexions arbitre ne sont pas configurées sur ce serveur (clé my_secret absente de config.ini).";

awaitable<Reply> hreq_login(Request& request) {
    Value fields = Value{{"message", ""}};
    int status = 200;
    std::optional<long long> retry_after;
    if (getcfg("param", "my_secret", "").empty()) {
        fields["message"] = std::string(kNoLogins);
        if (request.method == "POST") {
            const std::optional<std::string> username = co_await get_post(request, "username");
            console_refusal_line(request.remote_address, "auth nok (connexions non configurées)",
                                 audit_text(username.value_or("")) + "  auth nok (connexions non configurées)");
        }
    } else if (request.method == "POST") {
        const std::optional<std::string> username = co_await get_post(request, "username");
        const std::optional<std::string> password = co_await get_post(request, "password");
        const std::string user = username.value_or("");
        const std::string& address = request.remote_address;
        if (const long long wait = login_failures().wait_left(address); wait > 0) {
            // Too many failures from this address: no password is checked until the wait is over.
            console_refusal_line(address, "auth nok (trop d'essais)", audit_text(user) + "  auth nok (trop d'essais)");
            fields["message"] = "trop d'essais: réessayez dans " + std::to_string(wait) + " s";
            status = 429;
            retry_after = wait;
        } else {
            const std::optional<std::string> stored = stored_password(user);
            // The comparison runs whatever the user: an unknown one costs what a known one does.
            const bool same = same_secret(stored.value_or(""), password.value_or(""));
            // An empty or unknown stored password refuses the login, whatever was posted.
            if (username && password && stored && !stored->empty() && same) {
                login_failures().succeeded(address);
                out(audit_text(user), " auth ok");
                Reply reply = response_redirect("/page/ls");
                set_auth(request, reply, user, *password);
                co_return reply;
            }
            login_failures().failed(address);
            console_refusal_line(address, "auth nok", audit_text(user) + "  auth nok");
            fields["message"] = "auth NOK";
        }
    } else {
        const Value user = get_sess(request, "username");
        const std::string name = user.is_string() ? user.get<std::string>() : text_form(user);
        if (!name.empty() && name != "?") fields["message"] = "Hello " + html_escape(name);
    }
    auto app = get_app();
    Reply reply = co_await render_htmlfile(*app, request, "login.htm", fields);
    reply.status = status;
    reply.keep_plain = true;  // the login form: never compressed
    if (retry_after) reply.headers.emplace_back("Retry-After", std::to_string(*retry_after));
    co_return reply;
}

awaitable<Reply> hreq_logout(Request& request) {
    revoke_auth(request);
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
