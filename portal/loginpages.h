#pragma once
// The portal's login page and logout: "/login" checks a user name and password against the
// event file's section "users", else the settings' section "users", and on success hands
// over to the signed login token of the web authentication; "/logout" removes it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/textkit.h"
#include "web/httpcore.h"

namespace mv::loginpages {

// Registers "/login" then "/logout", each for GET and POST. `app` is not used.
void add_routes(http::AppBase& app);

// GET: the page "login.htm" with the field "message" ("" or "Hello <user>", escaped).
// POST: the fields "username" and "password"; on a match the redirect to "/page/ls" with
// the login token and a new device cookie set, else the page with "auth NOK". While the
// signing key is unfit no password is checked: the page says that logins are not set up.
// Failed logins are throttled (LoginThrottle) by address, or, for a request carrying a
// device cookie made for the user it names, by that device alone: a device that logged in
// before logs in whatever other addresses do. A login within its wait answers 429 with the
// page saying how long, and a Retry-After header, its password unchecked. Each success writes
// the console line "<user>  auth ok", once a minute per address (then counted).
boost::asio::awaitable<http::Reply> hreq_login(http::Request& request);
// Ends the request's login token for good (revoke_auth_kept: on the disk before the answer), removes "jeton_zauth" and
// "username" from the session and answers the redirect to "/login" with the deletion of
// the cookie "zjeton".
boost::asio::awaitable<http::Reply> hreq_logout(http::Request& request);

// The stored password of `username`: the event file's, else the settings' ("" when
// neither knows the user). A stored value that is not text (a number) is answered as
// nothing, so that it matches no posted password.
std::optional<std::string> stored_password(const std::string& username);

// A stored password that logs nobody in: empty, or still a placeholder (a text between "<"
// and ">", as the README's "<a long password>").
inline bool unusable_password(std::string_view stored) {
    const std::string_view text = trim(stored);
    return text.empty() || (text.size() >= 2 && text.front() == '<' && text.back() == '>');
}

// Equality of two texts in a time that depends on the posted text's length only.
bool same_secret(std::string_view stored, std::string_view posted);

// Forgets every address's failed logins (as at the server's start).
void forget_login_failures();

// Failed logins by key (an address, or a device cookie's nonce). After kFreeFailures
// failures in a row a key waits 1 s after its next failure, then 2 s, 4 s ... up to
// kLongestWait, before a password of it is checked again; a login within that wait is refused
// unchecked. A success ends the record, and so do kForgetAfter without failures once the wait
// is over. At most `max_keys` records, and no record is forgotten for another key's sake:
// while they are that many, a key without one is not checked (it waits until a record is
// forgotten), so that no number of addresses raises the guesses checked beyond this rule.
class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kFreeFailures = 5;
    static constexpr auto kLongestWait = std::chrono::seconds(300);
    static constexpr auto kForgetAfter = std::chrono::minutes(15);
    static constexpr std::size_t kMaxAddresses = 4096;

    explicit LoginThrottle(std::size_t max_keys = kMaxAddresses, std::function<Clock::time_point()> now = Clock::now);

    // Seconds `key` still has to wait; 0 when its password may be checked now, its record
    // kept from then on (for the failure that may follow).
    long long admit(const std::string& key);
    void failed(const std::string& key);
    void succeeded(const std::string& key);
    void clear();
    std::size_t size();

private:
    struct Record {
        int failures = 0;
        Clock::time_point until;
        Clock::time_point last;
    };
    bool forgotten(const Record& r, Clock::time_point now) const { return now - r.last > kForgetAfter && now >= r.until; }
    static long long seconds_until(Clock::time_point then, Clock::time_point now);

    std::mutex mutex_;
    const std::size_t max_;
    const std::function<Clock::time_point()> now_;
    std::unordered_map<std::string, Record> records_;
    // While the table is full: the first moment a record may be forgotten.
    Clock::time_point room_at_;
};

}  // namespace mv::loginpages
