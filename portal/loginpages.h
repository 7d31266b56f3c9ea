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
// POST: the fields "username", "password" and, when the login's guesses are spent, "code"; on
// a match the redirect to "/page/ls" with the login token and a new device cookie set, else
// the page with "auth NOK". The user name is taken in its one form (account_of). While the
// signing key is unfit no password is checked: the page says that logins are not set up.
// Wrong passwords spend the account's guess budgets (GuessBudgets): a login whose budgets are
// spent answers 429 with the page saying the figure and how long to wait, and a Retry-After
// header, its password unchecked; the account's one-time code is then made and shown on the
// terminal and in the control window, never in the log. A login with that code is checked
// whatever the budgets (the code spent). Each success writes the console line
// "<user>  auth ok", once a minute per address (then counted).
boost::asio::awaitable<http::Reply> hreq_login(http::Request& request);
// Ends the request's login token for good (revoke_auth_kept: on the disk before the answer),
// removes "jeton_zauth" and "username" from the session and answers the redirect to "/login"
// with the deletion of the cookie "zjeton". When the revocation cannot be written the answer
// says so (500, the login page with the reason): the cookie is kept so that a new logout can
// write it, the token stays refused until the server stops.
boost::asio::awaitable<http::Reply> hreq_logout(http::Request& request);

// The stored password of the account `account` (an account_of form): the event file's user
// whose name has that form, else the settings' ("" when neither knows the account). A stored
// value that is not text (a number), or two users of the event file with that one form, are
// answered as nothing, so that no posted password matches.
std::optional<std::string> stored_password(const std::string& account);

// A stored password that logs nobody in: empty, or still a placeholder (a text between "<"
// and ">", as the README's "<a long password>").
inline bool unusable_password(std::string_view stored) {
    const std::string_view text = trim(stored);
    return text.empty() || (text.size() >= 2 && text.front() == '<' && text.back() == '>');
}

// Equality of two texts in a time that depends on the posted text's length only.
bool same_secret(std::string_view stored, std::string_view posted);

// Forgets every account's guesses and codes (as at the server's start).
void forget_login_failures();

// Guesses at passwords, by account (device cookies as OWASP describes them): a wrong password
// from a device the account does not know spends the account's budget, one budget for every
// address together; from a device that logged in as that user before, at the address it
// logged in from (known_device), it spends the device's own budget while that has a guess,
// then the account's. A budget holds kBurst guesses and gains one every kRefill, so that at
// most kBurst + (a while) / kRefill wrong passwords are checked in any while: 10 at once, then
// 30 an hour. A login with both spent is refused unchecked.
//
// Bounded: at most `max_accounts` accounts and kMaxDevices devices per account have a record,
// and a record goes only once its budgets are whole again (nothing is forgotten to make room):
// an account without room is refused, a device without room spends the account's budget. Only
// accounts with a stored password come here, and only their own device cookies name devices.
//
// While an account's budget is spent, its one-time code lets a new device in: kCodeDigits
// digits, live kCodeLife, spent by the login that gives it (right password or not).
class GuessBudgets {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kBurst = 10;
    static constexpr Clock::duration kRefill = std::chrono::seconds(120);
    static constexpr std::size_t kMaxAccounts = 1024;
    static constexpr std::size_t kMaxDevices = 32;
    static constexpr Clock::duration kCodeLife = std::chrono::minutes(10);
    static constexpr std::size_t kCodeDigits = 8;

    explicit GuessBudgets(std::function<Clock::time_point()> now = Clock::now,
                          std::size_t max_accounts = kMaxAccounts);

    enum class Budget { device, account, none };
    struct Admission {
        Budget budget = Budget::none;  // what a wrong password spends; none: not checked
        long long wait_seconds = 0;    // with none: until the account's budget has a guess
    };
    // Whether `account`'s password may be checked now, from the device of nonce `device` (a
    // known device), and which budget a wrong one spends.
    Admission admit(const std::string& account, const std::optional<std::string>& device);
    // A wrong password checked under `budget`.
    void failed(const std::string& account, const std::optional<std::string>& device, Budget budget);
    // A right one: the device's budget whole again (the account's is not: an attacker's
    // guesses stay counted when the arbiter logs in).
    void succeeded(const std::string& account, const std::optional<std::string>& device);

    struct Code {
        std::string digits;
        Clock::time_point until;
    };
    // A new code for `account`, whose budget is spent, when it has none live; nothing else.
    std::optional<Code> new_code(const std::string& account);
    // Whether `code` is `account`'s live code (compared in constant time); a right one is spent.
    bool take_code(const std::string& account, std::string_view code);

    void clear();
    // Accounts with a record (tests).
    std::size_t size();

private:
    struct Record {
        Clock::time_point spent_to{};  // the account's budget: whole once the clock reaches it
        std::unordered_map<std::string, Clock::time_point> devices;  // the same, per device
        std::optional<Code> code;
    };
    static bool has_guess(Clock::time_point spent_to, Clock::time_point now);
    static Clock::time_point after_failure(Clock::time_point spent_to, Clock::time_point now);
    bool whole(const Record& r, Clock::time_point now) const;
    // The record of `account`, made when there is room; nullptr otherwise.
    Record* record(const std::string& account, Clock::time_point now);
    // Whether `device` has or may get a record of `r`.
    static bool device_room(Record& r, const std::string& device, Clock::time_point now);

    std::mutex mutex_;
    const std::function<Clock::time_point()> now_;
    const std::size_t max_;
    std::unordered_map<std::string, Record> records_;
};

}  // namespace mv::loginpages
