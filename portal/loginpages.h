#pragma once
// The portal's login page and logout: "/login" checks a user name and password against the
// event file's section "users", else the settings' section "users", and on success hands
// over to the signed login token of the web authentication; "/logout" removes it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/boundedmap.h"
#include "web/httpcore.h"

namespace mv::loginpages {

// Registers "/login" then "/logout", each for GET and POST. `app` is not used.
void add_routes(http::AppBase& app);

// GET: the page "login.htm" with the field "message" ("" or "Hello <user>", escaped).
// POST: the fields "username" and "password"; on a match the redirect to "/page/ls" with
// the login token set, else the page with "auth NOK". Throws (the request fails with a
// console line) when the token cannot be signed (no signing key set). After five failures
// in a row from one address, each further failure makes that address wait (1 s, doubling,
// at most 5 min) before a password of it is checked again: a login within the wait answers
// 429 with the page saying how long, and a Retry-After header.
boost::asio::awaitable<http::Reply> hreq_login(http::Request& request);
// Ends the request's login token for good (revoke_auth), removes "jeton_zauth" and
// "username" from the session and answers the redirect to "/login" with the deletion of
// the cookie "zjeton".
boost::asio::awaitable<http::Reply> hreq_logout(http::Request& request);

// The stored password of `username`: the event file's, else the settings' ("" when
// neither knows the user). A stored value that is not text (a number) is answered as
// nothing, so that it matches no posted password.
std::optional<std::string> stored_password(const std::string& username);

// Equality of two texts in a time that depends on the posted text's length only.
bool same_secret(std::string_view stored, std::string_view posted);

// Forgets every address's failed logins (as at the server's start).
void forget_login_failures();

// Failed logins by address. After kFreeFailures failures in a row an address waits 1 s
// after its next failure, then 2 s, 4 s ... up to kLongestWait, before a password of it is
// checked again; a login within that wait is refused unchecked. A success ends the record,
// and so do kForgetAfter without failures. At most `max_addresses` records: when they are
// that many, a new address takes the place of the oldest that has not reached kFreeFailures;
// an address held back keeps its record. When every record is held back, the addresses
// without one share a single record and wait together.
class LoginThrottle {
public:
    static constexpr int kFreeFailures = 5;
    static constexpr auto kLongestWait = std::chrono::seconds(300);
    static constexpr auto kForgetAfter = std::chrono::minutes(15);
    static constexpr std::size_t kMaxAddresses = 4096;

    explicit LoginThrottle(std::size_t max_addresses = kMaxAddresses);

    // Seconds the address still has to wait; 0 when its login may be checked now.
    long long wait_left(const std::string& address);
    void failed(const std::string& address);
    void succeeded(const std::string& address);
    void clear();

private:
    using Clock = std::chrono::steady_clock;
    struct Record {
        int failures = 0;
        Clock::time_point until;
        Clock::time_point last;
    };
    struct ByLast {
        Clock::time_point operator()(const Record& r) const { return r.last; }
    };

    std::mutex mutex_;
    SmallestEvicted<std::string, Record, ByLast> records_;
    std::optional<Record> shared_;  // the addresses without a record of their own
};

}  // namespace mv::loginpages
