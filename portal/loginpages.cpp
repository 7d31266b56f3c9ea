#include "portal/loginpages.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "eventdb/eventfile.h"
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

// By address, and by device cookie: a device that logged in before is held back by its own
// failures only.
LoginThrottle& login_failures() {
    static LoginThrottle failures;
    return failures;
}
LoginThrottle& device_failures() {
    static LoginThrottle failures;
    return failures;
}

}  // namespace

LoginThrottle::LoginThrottle(std::size_t max_keys, std::function<Clock::time_point()> now)
    : max_(max_keys), now_(std::move(now)) {}

long long LoginThrottle::seconds_until(Clock::time_point then, Clock::time_point now) {
    if (now >= then) return 0;
    return std::chrono::ceil<std::chrono::seconds>(then - now).count();
}

long long LoginThrottle::admit(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    if (const auto it = records_.find(key); it != records_.end()) {
        if (forgotten(it->second, now)) it->second = Record{0, {}, now};
        return seconds_until(it->second.until, now);
    }
    if (records_.size() >= max_) {
        if (now < room_at_) return std::max<long long>(1, seconds_until(room_at_, now));
        std::erase_if(records_, [&](const auto& entry) { return forgotten(entry.second, now); });
        if (records_.size() >= max_) {
            // None may go yet: the first that may, later, is where room can come from.
            room_at_ = Clock::time_point::max();
            for (const auto& [k, r] : records_) room_at_ = std::min(room_at_, std::max(r.last + kForgetAfter, r.until));
            return std::max<long long>(1, seconds_until(room_at_, now));
        }
    }
    records_.emplace(key, Record{0, {}, now});
    return 0;
}

void LoginThrottle::failed(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    auto it = records_.find(key);
    if (it == records_.end()) {
        // Not admitted: counted only when there is room, as admit would have.
        if (records_.size() >= max_) return;
        it = records_.emplace(key, Record{0, {}, now}).first;
    }
    Record& r = it->second;
    if (forgotten(r, now)) r = Record{0, {}, now};
    r.last = now;
    if (++r.failures >= kFreeFailures) {
        const int doublings = std::min(r.failures - kFreeFailures, 16);
        r.until = now + std::min<Clock::duration>(std::chrono::seconds(1LL << doublings), kLongestWait);
    }
}

void LoginThrottle::succeeded(const std::string& key) {
    std::lock_guard lock(mutex_);
    records_.erase(key);
}

void LoginThrottle::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
    room_at_ = {};
}

std::size_t LoginThrottle::size() {
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::optional<std::string> stored_password(const std::string& username) {
    const Value from_event = event_param("users", username, Value("?"));
    // Both places are read whoever the user is: a known name costs what an unknown one does.
    std::string from_settings = getcfg("users", username, "");
    if (from_event.is_string() && from_event.get_ref<const std::string&>() == "?") return from_settings;
    if (!from_event.is_string()) return std::nullopt;
    return from_event.get<std::string>();
}

void forget_login_failures() {
    login_failures().clear();
    device_failures().clear();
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

// Without a signing key fit to sign no token can be made: the page says so instead of
// checking anyone.
constexpr std::string_view kNoLogins =
    "Les connexions arbitre ne sont pas configurées sur ce serveur (clé [param] my_secret de config.ini absente "
    "ou non valable).";

awaitable<Reply> hreq_login(Request& request) {
    Value fields = Value{{"message", ""}};
    int status = 200;
    std::optional<long long> retry_after;
    if (signing_key_fault(getcfg("param", "my_secret", ""))) {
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
        // A device that logged in as this user before answers for its own failures alone.
        const std::optional<std::string> device = known_device(request, user);
        LoginThrottle& throttle = device ? device_failures() : login_failures();
        const std::string& key = device ? *device : address;
        if (const long long wait = throttle.admit(key); wait > 0) {
            // Too many failures from this address: no password is checked until the wait is over.
            console_refusal_line(address, "auth nok (trop d'essais)", audit_text(user) + "  auth nok (trop d'essais)");
            fields["message"] = "trop d'essais: réessayez dans " + std::to_string(wait) + " s";
            status = 429;
            retry_after = wait;
        } else {
            const std::optional<std::string> stored = stored_password(user);
            // The comparison runs whatever the user: an unknown one costs what a known one does.
            const bool same = same_secret(stored.value_or(""), password.value_or(""));
            // An empty, placeholder or unknown stored password refuses the login, whatever was posted.
            if (username && password && stored && !unusable_password(*stored) && same) {
                throttle.succeeded(key);
                console_request_line(address, "auth ok", audit_text(user) + "  auth ok");
                Reply reply = response_redirect("/page/ls");
                set_auth(request, reply, user, *password);
                set_device_cookie(reply, user);
                co_return reply;
            }
            throttle.failed(key);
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
    co_await revoke_auth_kept(request);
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
