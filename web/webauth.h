#pragma once
// Logins: the signed login token (HS256 JSON Web Token with the claims "username",
// "myjeton", "exp" and "jti") in the cookie "zjeton", the authentication check switched by
// `use_auth`, the role test and the handler wrappers built on them.
//
// A token ends with the cookie: its "exp" (seconds since 1970) is the time of issue plus the
// cookie's Max-Age, and a token past it, or without it, is refused. A logout revokes its
// token until that time ("jti" tells two tokens of one user apart), in memory and on the
// disk beside the session files, bounded per account (web/revokedtokens.h): no restart gives
// it back, and no account's logouts end another account's sessions.
//
// A user name has one form everywhere (account_of: lower case, as the settings' keys): the
// token's "username", the device cookie's user, the revocations' account and the audit.
//
// The signing key is the setting param/my_secret, read at every use. While it is unfit
// (signing_key_fault: absent, short, or more than letters, digits and hyphens) no token is
// made (set_auth throws) and none is accepted (is_auth is false whenever the check is on); a
// console line says so, never the key.
//
// A device that logged in gets a device cookie ("zappareil", signed with the same key, for
// the user it logged in as and the address it logged in from): its later logins for that user
// from that address spend a guess budget of their own (loginpages).
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/value.h"
#include "web/httpcore.h"
#include "web/webfacade.h"

namespace mv {

// A token that cannot be made.
class AuthError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Token helpers (HS256, base64url without padding).
std::string base64url_encode(std::string_view bytes);
// Throws AuthError on characters outside the alphabet or an impossible length.
std::string base64url_decode(std::string_view text);
// The compact token for `claims` signed with `key`.
std::string jwt_encode_hs256(const Value& claims, std::string_view key);
// The claims of a token whose header names "HS256" and whose signature matches `key`
// (compared in constant time). Throws AuthError otherwise; the message never holds the
// token.
Value jwt_decode_hs256(std::string_view token, std::string_view key);

// The one form of a user name, compared everywhere: lower case, accented letters included.
std::string account_of(std::string_view user_name);

// Issues the token for `username` (in its account_of form): session keys "jeton_zauth",
// "username", "count" = 1, and the cookie "zjeton" (SameSite=Strict) on `response`.
// `password` takes no part.
void set_auth(Request& request, Reply& response, const std::string& username, const std::string& password);
// Raises the session's "count"; true when the check is off or the request carries a
// valid token, neither expired nor revoked (whose "username" then goes to the session). A
// refused token's console line says its cause (revokedtokens::cause for a revoked one).
// `counted` false: a look that is no login check (a page asking whether to show an
// arbiter's controls), the count left as it is.
bool is_auth(Request& request, bool counted = true);
// Revokes the token of the request's cookie "zjeton" when it is one of ours and not ended
// (revoked before or not: a revocation a failed write left off the disk is written again);
// anything else is passed over. Its line on the disk is written off the caller's thread.
// Answers whether a token was revoked.
bool revoke_auth(const Request& request);
// The same, answered once the revocation is on the disk (when revocations are kept there):
// false when it could not be written (the token stays refused in memory until the stop).
// True when there was nothing to revoke.
boost::asio::awaitable<bool> revoke_auth_kept(const Request& request);
// Tokens revoked and not yet expired.
std::size_t revoked_token_count();
// The shortest signing key taken, and the command that makes a good one.
inline constexpr std::size_t kMinSigningKey = 17;
inline constexpr std::string_view kMakeSigningKey = "tr -dc 'A-Z0-9-' </dev/urandom | head -c 17";
// What makes `key` unfit to sign logins, in the operator's words ("manque", "est trop court
// (3 caractères, 17 au moins)", "contient autre chose que des lettres, des chiffres et des
// tirets"); nothing when it may sign. Only ASCII letters, digits and hyphens are taken: a
// key with anything else (the README's placeholder, with "<", ">" and blanks) is a text that
// anyone may have read.
std::optional<std::string> signing_key_fault(std::string_view key);

// The device cookie: its name, and how long it is kept.
inline constexpr const char* kDeviceCookie = "zappareil";
inline constexpr long kDeviceCookieSeconds = 30L * 24 * 3600;
// Sets a new device cookie for `username`, logged in from `address`, on `response`. Throws
// AuthError while the signing key is unfit.
void set_device_cookie(Reply& response, const std::string& username, const std::string& address);
// The nonce of the request's device cookie when it is one of ours, not ended, made for
// `username` (compared in their account_of forms) and used from the address it was made for;
// nothing otherwise: a copy of it elsewhere names no device.
std::optional<std::string> known_device(const Request& request, std::string_view username);

// Nothing when is_auth is true; else the console line "redirect" and the redirect to
// "/login".
std::optional<Reply> assume_auth_ok(Request& request);

namespace detail {
template <class... A>
boost::asio::awaitable<Reply> run_if_auth(std::function<boost::asio::awaitable<Reply>(Request&, A...)> wrapped,
                                          Request& request, A... args) {
    if (is_auth(request)) co_return co_await wrapped(request, std::forward<A>(args)...);
    co_return response_redirect("/login");
}
}  // namespace detail

// The handler run only when is_auth is true; otherwise the redirect to "/login".
template <class... A>
std::function<boost::asio::awaitable<Reply>(Request&, A...)> need_auth(
    std::function<boost::asio::awaitable<Reply>(Request&, A...)> wrapped) {
    return [wrapped](Request& request, A... args) {
        return detail::run_if_auth<A...>(wrapped, request, std::forward<A>(args)...);
    };
}
inline http::Handler need_auth(http::Handler wrapped) { return need_auth<>(std::move(wrapped)); }

// Tells the page being built whether its browser may write: its zone "compte" holds
// "arbitre" when is_auth (the login given, or not asked); else the zone stays unset and the
// page shows a player's controls only.
void show_login_state(Request& request);

// Whether the request may read what only shows the event: without the login while the
// event's public_read is on, else as is_auth. Writes never ask this.
bool may_read(Request& request);

namespace detail {
template <class... A>
boost::asio::awaitable<Reply> run_if_reader(std::function<boost::asio::awaitable<Reply>(Request&, A...)> wrapped,
                                            Request& request, A... args) {
    if (may_read(request)) co_return co_await wrapped(request, std::forward<A>(args)...);
    co_return response_redirect("/login");
}
}  // namespace detail

// need_auth for a handler that only shows the event: run when may_read, else the redirect
// to "/login".
template <class... A>
std::function<boost::asio::awaitable<Reply>(Request&, A...)> need_read_auth(
    std::function<boost::asio::awaitable<Reply>(Request&, A...)> wrapped) {
    return [wrapped](Request& request, A... args) {
        return detail::run_if_reader<A...>(wrapped, request, std::forward<A>(args)...);
    };
}
inline http::Handler need_read_auth(http::Handler wrapped) { return need_read_auth<>(std::move(wrapped)); }

// Whether a request comes from the portal's own pages, as every write must, so that another
// page the browser shows (another port of this host included) cannot write with its login:
// the browser's "Sec-Fetch-Site" is "same-origin" (any other value is refused, "none" too: a
// typed address, a bookmark or a link opened from another program writes nothing); a browser
// that sends no "Sec-Fetch-Site" names the page in "Origin", else in "Referer", whose scheme,
// host and port must be the portal's as the request addresses it ("Host"). A request with
// none of them is refused.
bool from_portal_pages(const Request& request);
// The refusal of a write that does not come from the portal's pages: 403 with the reason,
// after a console line naming the page it came from and the address (console_refusal_line:
// once a minute per address, then counted).
Reply refused_write(const Request& request);

namespace detail {
template <class... A>
boost::asio::awaitable<Reply> run_if_own_write(std::function<boost::asio::awaitable<Reply>(Request&, A...)> wrapped,
                                               Request& request, A... args) {
    if (!from_portal_pages(request)) co_return refused_write(request);
    co_return co_await run_if_auth<A...>(std::move(wrapped), request, std::forward<A>(args)...);
}
}  // namespace detail

// need_auth for a handler that writes: first the request must come from the portal's own
// pages (from_portal_pages), else refused_write without running anything.
template <class... A>
std::function<boost::asio::awaitable<Reply>(Request&, A...)> need_write_auth(
    std::function<boost::asio::awaitable<Reply>(Request&, A...)> wrapped) {
    return [wrapped](Request& request, A... args) {
        return detail::run_if_own_write<A...>(wrapped, request, std::forward<A>(args)...);
    };
}
inline http::Handler need_write_auth(http::Handler wrapped) { return need_write_auth<>(std::move(wrapped)); }

// ---------------------------------------------------------------------------------------
// Roles

// True when a name of `request_roles` ("a/b/c") is among the session's "user_roles"
// (stored as "" when missing). Names compare exactly; empty names count.
bool is_role(const Request& request, std::string_view request_roles);
// The page "no_access.htm" rendered with an empty map.
boost::asio::awaitable<Reply> no_access_response(Request& request);
// Nothing when the user holds "admin", "autor" or "validator"; else the pending
// no-access reply, for the caller to await.
std::optional<boost::asio::awaitable<Reply>> test_role(Request& request);

// The console line "need access <roles>" at each call, then the handler when is_role,
// else the no-access page.
class AccessWrapper {
public:
    explicit AccessWrapper(std::string roles) : roles_(std::move(roles)) {}

    template <class... A>
    std::function<boost::asio::awaitable<Reply>(Request&, A...)> operator()(
        std::function<boost::asio::awaitable<Reply>(Request&, A...)> wrapped) const {
        return [wrapped, roles = roles_](Request& request, A... args) {
            return run<A...>(wrapped, roles, request, std::forward<A>(args)...);
        };
    }
    http::Handler operator()(http::Handler wrapped) const { return operator()<>(std::move(wrapped)); }

private:
    template <class... A>
    static boost::asio::awaitable<Reply> run(std::function<boost::asio::awaitable<Reply>(Request&, A...)> wrapped,
                                             std::string roles, Request& request, A... args) {
        log_need_access(roles);
        if (is_role(request, roles)) co_return co_await wrapped(request, std::forward<A>(args)...);
        co_return co_await no_access_response(request);
    }
    static void log_need_access(const std::string& roles);
    std::string roles_;
};

inline AccessWrapper need_access(std::string param) { return AccessWrapper(std::move(param)); }

// A pass-through wrapper of `func`: asynchronous (awaiting func's result) when func
// answers an awaitable, plain otherwise.
namespace detail {
template <class T>
struct is_awaitable : std::false_type {};
template <class T>
struct is_awaitable<boost::asio::awaitable<T>> : std::true_type {};

template <class T, class... A>
boost::asio::awaitable<T> await_through(std::function<boost::asio::awaitable<T>(A...)> func, A... args) {
    co_return co_await func(std::forward<A>(args)...);
}
}  // namespace detail

template <class R, class... A>
std::function<R(A...)> no_worry_decorator(std::function<R(A...)> func) {
    if constexpr (detail::is_awaitable<R>::value) {
        return [func](A... args) {
            return detail::await_through<typename R::value_type, A...>(func, std::forward<A>(args)...);
        };
    } else {
        return [func](A... args) -> R { return func(std::forward<A>(args)...); };
    }
}

}  // namespace mv
