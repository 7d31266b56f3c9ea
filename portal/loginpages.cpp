/*
 * Answers login and logout requests and limits how many wrong passwords are checked. A posted
 * login is reduced to one account name, its stored password looked up and compared, then either a
 * one-time code or a budget decides whether the result counts. GuessBudgets keeps that state in
 * memory behind one mutex, shared by all login requests: admit must come first, then failed or
 * succeeded reports the outcome, and a refusal leads to new_code. Success attaches the login token
 * and device cookie to a redirect; other outcomes render the login page again with a message.
 */
#include "portal/loginpages.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "eventdb/eventfile.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/randombytes.h"
#include "foundation/refusallines.h"
#include "foundation/runlog.h"
#include "foundation/settings.h"
#include "foundation/threadkit.h"
#include "web/pagefiles.h"
#include "web/sessions.h"
#include "web/webauth.h"
#include "web/webfacade.h"
#include "web/windowlabel.h"

namespace mv::loginpages {

namespace {
using boost::asio::awaitable;
using http::Reply;
using http::Request;

// One instance for the process, built at the first call (a static local is initialised once even
// with several threads). It lives in memory, so a restart begins with whole budgets and no codes.
GuessBudgets& guess_budgets() {
    static GuessBudgets budgets;
    return budgets;
}

// Rounded up and at least 1, so that someone who waits the announced time does not come back a
// fraction too early: 119.2 s gives 120, 0 s gives 1.
long long whole_seconds(GuessBudgets::Clock::duration d) {
    return std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
}

// kCodeDigits decimal digits, each equally likely.
std::string random_code() {
    // The range below and the "%08u" format are written for 8 digits; changing kCodeDigits alone
    // stops the build here.
    static_assert(GuessBudgets::kCodeDigits == 8);
    constexpr std::uint32_t kCodes = 100'000'000;
    // 40 * 100,000,000 = 4,000,000,000, which still fits in 32 unsigned bits.
    constexpr std::uint32_t kTaken = 40 * kCodes;  // the largest multiple below 2^32
    for (;;) {
        const auto bytes = random_bytes<4>();
        const std::uint32_t v = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
        // A plain remainder over all 2^32 values would favour the codes below 94,967,296, which
        // would come up 43 times against 42. Drawing again above kTaken leaves exactly 40 values
        // for each code; about 7% of draws are repeated.
        if (v >= kTaken) continue;
        char digits[16];
        // Leading zeros are kept, since a code is compared as text: v = 3,100,000,042 leaves 42
        // and gives "00000042".
        std::snprintf(digits, sizeof digits, "%08u", static_cast<unsigned>(v % kCodes));
        return digits;
    }
}

// The wall-clock time, "HH:MM", `later` from now.
std::string clock_time_in(GuessBudgets::Clock::duration later) {
    // Deadlines are kept on the steady clock, which has no time of day. Callers therefore pass the
    // time left, which is added to the system clock here. The seconds are cut, so the minute shown
    // can be up to a minute before the real end.
    const std::time_t at = std::chrono::system_clock::to_time_t(
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(later));
    std::tm local{};
    localtime_r(&at, &local);
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

void show_in_window(const std::string& text) {
    // Without a window the text is dropped silently. The cast is unchecked: whatever is stored in
    // wapp must really be a WindowLabelApi.
    if (auto window = std::static_pointer_cast<http::WindowLabelApi>(my_threads().wapp.load()))
        window->show_login_code(text);
}

// A new code goes where the organiser looks, the terminal and the window, and never to the
// log: the console says only that there is one.
void tell_code(const std::string& account, const GuessBudgets::Code& code) {
    const std::string until = clock_time_in(code.until - GuessBudgets::Clock::now());
    const std::string who = "« " + audit_text(account) + " »";
    terminal_line("code de connexion à usage unique pour " + who + " : " + code.digits +
                  " (pour un nouvel appareil, jusqu'à " + until + ")");
    show_in_window("Code " + who + " : " + code.digits + " (jusqu'à " + until + ")");
    console_line("connexions de " + who +
                 " retenues pour les appareils inconnus (trop d'essais) : code à usage unique donné au terminal et "
                 "dans la fenêtre, valable jusqu'à " + until);
}

std::string too_many_guesses(const std::string& account, long long wait) {
    // Dividing two durations gives a plain number: 3600 s / 120 s = 30. The text thus follows
    // kRefill and kBurst when they change.
    const auto per_hour = std::chrono::hours(1) / GuessBudgets::kRefill;
    return "trop d'essais pour « " + html_escape(account) + " » : au plus " + std::to_string(GuessBudgets::kBurst) +
           " mots de passe faux d'affilée, puis " + std::to_string(per_hour) +
           " par heure, depuis les appareils inconnus. Réessayez dans " + std::to_string(wait) +
           " s, ou demandez à l'organisateur le code affiché sur l'écran du serveur et tapez-le dans le champ Code.";
}

}  // namespace

// The clock is a parameter, so that time can be moved by hand instead of waited for.
GuessBudgets::GuessBudgets(std::function<Clock::time_point()> now, std::size_t max_accounts)
    : now_(std::move(now)), max_(max_accounts) {}

// A budget is one time point, the moment it is whole again, and each failure moves it 120 s
// further. A guess remains while it lies at most 9 * 120 = 1080 s ahead: after 9 quick failures it
// is exactly 1080 s ahead and a tenth is allowed, after which it is 1200 s ahead and refused.
bool GuessBudgets::has_guess(Clock::time_point spent_to, Clock::time_point now) {
    return spent_to <= now + (kBurst - 1) * kRefill;
}

// Starting from the later of the two keeps a long quiet time from piling up more than kBurst
// guesses: a budget whole since an hour ago goes to now + 120 s, not to a point still in the past.
GuessBudgets::Clock::time_point GuessBudgets::after_failure(Clock::time_point spent_to, Clock::time_point now) {
    return std::max(spent_to, now) + kRefill;
}

// Such a record behaves just as a newly made one would, which is why record() may drop it without
// giving back a spent guess or losing a live code.
bool GuessBudgets::whole(const Record& r, Clock::time_point now) const {
    return r.spent_to <= now && (!r.code || r.code->until <= now) &&
           std::all_of(r.devices.begin(), r.devices.end(), [now](const auto& d) { return d.second <= now; });
}

// The caller holds mutex_ and keeps the pointer no longer than the lock, since a later call may
// erase the record. The sweep over all records runs only when the table is full and the account is
// new.
GuessBudgets::Record* GuessBudgets::record(const std::string& account, Clock::time_point now) {
    if (const auto it = records_.find(account); it != records_.end()) return &it->second;
    if (records_.size() >= max_) std::erase_if(records_, [&](const auto& entry) { return whole(entry.second, now); });
    if (records_.size() >= max_) return nullptr;
    return &records_[account];
}

// Makes no entry itself. A device already recorded has its place even when the table is full, so
// its spent guesses keep counting against it.
bool GuessBudgets::device_room(Record& r, const std::string& device, Clock::time_point now) {
    if (r.devices.contains(device)) return true;
    if (r.devices.size() >= kMaxDevices) std::erase_if(r.devices, [now](const auto& d) { return d.second <= now; });
    return r.devices.size() < kMaxDevices;
}

// Asking spends nothing: a wrong password costs a guess only when failed() is called with the
// budget returned here.
GuessBudgets::Admission GuessBudgets::admit(const std::string& account, const std::optional<std::string>& device) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    Record* r = record(account, now);
    // No room for the account: refused rather than unlimited.
    if (!r) return {Budget::none, whole_seconds(kRefill)};
    // The device's own budget is tried first, so wrong passwords sent from unknown devices do not
    // shut out a device that logged in before.
    if (device && device_room(*r, *device, now)) {
        // Looked up with find so that asking adds no entry; a device without one has its whole
        // budget.
        const auto it = r->devices.find(*device);
        if (it == r->devices.end() || has_guess(it->second, now)) return {Budget::device, 0};
    }
    if (has_guess(r->spent_to, now)) return {Budget::account, 0};
    // The time until has_guess turns true again. After 10 failures at one instant spent_to is 1200
    // s ahead, and 1200 - 1080 gives a wait of 120 s.
    return {Budget::none, whole_seconds(r->spent_to - (kBurst - 1) * kRefill - now)};
}

void GuessBudgets::failed(const std::string& account, const std::optional<std::string>& device, Budget budget) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    Record* r = record(account, now);
    if (!r || budget == Budget::none) return;
    // Room is asked again because the lock was released since admit. If the device's place is
    // gone, the failure falls through to the account's budget rather than going uncounted.
    if (budget == Budget::device && device && device_room(*r, *device, now)) {
        // A missing entry is created at the clock's epoch, and after_failure then counts from now.
        Clock::time_point& spent_to = r->devices[*device];
        spent_to = after_failure(spent_to, now);
        return;
    }
    r->spent_to = after_failure(r->spent_to, now);
}

void GuessBudgets::succeeded(const std::string& account, const std::optional<std::string>& device) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(account);
    // No entry means a whole budget, so erasing resets it and frees the place too. The lookup is
    // by find: a success makes no record.
    if (it != records_.end() && device) it->second.devices.erase(*device);
}

std::optional<GuessBudgets::Code> GuessBudgets::new_code(const std::string& account) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    Record* r = record(account, now);
    // Nothing is returned while a code is live, so repeated refusals neither replace the code the
    // organiser is reading out nor announce it again. The account's budget is not looked at here:
    // the caller asks only after admit has refused.
    if (!r || (r->code && r->code->until > now)) return std::nullopt;
    r->code = Code{random_code(), now + kCodeLife};
    return r->code;
}

bool GuessBudgets::take_code(const std::string& account, std::string_view code) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    const auto it = records_.find(account);
    const bool live = it != records_.end() && it->second.code && it->second.code->until > now;
    // Compared whatever there is, in a time that depends on the posted text only.
    const bool same = same_secret(live ? std::string_view(it->second.code->digits) : std::string_view(), code);
    // The live test is needed beside the comparison, since an empty stored text equals an empty
    // posted one. It also guards the use of the iterator below.
    if (!live || !same || code.size() != kCodeDigits) return false;
    it->second.code.reset();
    return true;
}

void GuessBudgets::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

std::size_t GuessBudgets::size() {
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::optional<std::string> stored_password(const std::string& account) {
    // The event file's users by their one form; two users of one form name nobody.
    const auto users = event_list_shared("users");
    // Points into the list held by `users`, which must therefore stay in scope until the value is
    // copied out.
    const Value* from_event = nullptr;
    std::string first_name;
    bool twice = false;
    if (users->is_object()) {
        for (auto it = users->begin(); it != users->end(); ++it) {
            // `account` must already be in its account_of form; a raw name would match nothing
            // here.
            if (account_of(it.key()) != account) continue;
            if (from_event) {
                twice = true;
                console_refusal_line({}, "utilisateurs en double",
                                     "!!!!ERROR: les utilisateurs « " + audit_text(first_name) + " » et « " +
                                         audit_text(it.key()) + " » de l'événement ne font qu'un (noms comparés "
                                         "sans la casse) : aucune connexion pour ce nom; renommez l'un des deux");
                break;
            }
            from_event = &it.value();
            first_name = it.key();
        }
    }
    // Both places are read whoever the user is: a known name costs what an unknown one does.
    std::string from_settings = getcfg("users", account, "");
    // Decided only after the settings were read, and the settings' password is not used in place
    // of the doubled name.
    if (twice) return std::nullopt;
    // "?" in the event counts as no entry and leaves the choice to the settings. An empty text
    // does not: it is returned as it is, and unusable_password then refuses the login.
    if (!from_event || (from_event->is_string() && from_event->get_ref<const std::string&>() == "?"))
        return from_settings;
    if (!from_event->is_string()) return std::nullopt;
    return from_event->get<std::string>();
}

void forget_login_failures() { guess_budgets().clear(); }

// Two empty texts are equal here, so callers must rule out an empty stored value themselves.
bool same_secret(std::string_view stored, std::string_view posted) {
    // Every byte of the posted text is compared, whatever the stored length.
    unsigned char diff = stored.size() == posted.size() ? 0 : 1;
    for (std::size_t i = 0; i < posted.size(); ++i) {
        // The stored text is repeated to cover the posted one: "abc" against "abcabc" shows no
        // differing byte, and only the length mark set in diff refuses it. An empty stored text is
        // replaced by zeros, as a remainder by 0 is undefined.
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
        // The attempt is still logged by its account name, though nothing is compared.
        if (request.method == "POST") {
            const std::optional<std::string> username = co_await get_post(request, "username");
            console_refusal_line(request.remote_address, "auth nok (connexions non configurées)",
                                 audit_text(account_of(username.value_or(""))) +
                                     "  auth nok (connexions non configurées)");
        }
    } else if (request.method == "POST") {
        const std::optional<std::string> username = co_await get_post(request, "username");
        const std::optional<std::string> password = co_await get_post(request, "password");
        const std::optional<std::string> code = co_await get_post(request, "code");
        const std::string account = account_of(username.value_or(""));
        const std::string& address = request.remote_address;
        const std::optional<std::string> stored = stored_password(account);
        // The comparison runs whatever the user: an unknown one costs what a known one does.
        const bool same = same_secret(stored.value_or(""), password.value_or(""));
        // An empty, placeholder or unknown stored password refuses the login, whatever was
        // posted: such a name has no password to guess and spends no budget.
        const bool known = username && password && stored && !unusable_password(*stored);
        GuessBudgets& budgets = guess_budgets();
        bool in = false;
        std::optional<long long> wait;
        // The order of the tests matters: take_code comes last because it spends the code. A right
        // code with a wrong password is thus used up and the login still fails. A wrong code goes
        // on to the ordinary budgets below.
        if (known && code && !code->empty() && budgets.take_code(account, *code)) {
            // The one-time code: checked whatever the budgets, and spent.
            show_in_window("");
            in = same;
        } else if (known) {
            const std::optional<std::string> device = known_device(request, account);
            const GuessBudgets::Admission admitted = budgets.admit(account, device);
            // The comparison's result is left unused here, so the refusal is the same for a right
            // password and a wrong one.
            if (admitted.budget == GuessBudgets::Budget::none) {
                wait = admitted.wait_seconds;
            } else if (same) {
                in = true;
                budgets.succeeded(account, device);
            } else {
                budgets.failed(account, device, admitted.budget);
            }
        }
        // `in` is set only where `known` held, so `password` has a value when it is dereferenced
        // below.
        if (in) {
            console_request_line(address, "auth ok", audit_text(account) + "  auth ok");
            Reply reply = response_redirect("/page/ls");
            set_auth(request, reply, account, *password);
            // Lets this browser be recognised by known_device at a later login, which then draws
            // on a budget of its own.
            set_device_cookie(reply, account, address);
            co_return reply;
        }
        if (wait) {
            // The budgets are spent: no password is checked until one has a guess again.
            console_refusal_line(address, "auth nok (trop d'essais)",
                                 audit_text(account) + "  auth nok (trop d'essais)");
            if (const auto made = budgets.new_code(account)) tell_code(account, *made);
            fields["message"] = too_many_guesses(account, *wait);
            status = 429;
            retry_after = wait;
        } else {
            // Unknown name, missing field, unusable stored password and wrong password share this
            // one answer, which does not tell them apart.
            console_refusal_line(address, "auth nok", audit_text(account) + "  auth nok");
            fields["message"] = "auth NOK";
        }
    } else {
        // The session value may be something other than text, hence the conversion; an empty name
        // or "?" gets no greeting.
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

// A logout the disk could not keep: the browser keeps its cookie, so that a new logout can
// write its revocation, and is told what holds.
constexpr std::string_view kLogoutNotKept =
    "Déconnexion non enregistrée : le disque du serveur n'a pas pu la garder. Cette connexion reste refusée "
    "jusqu'à l'arrêt du serveur seulement : <a href=\"/logout\">déconnectez-vous à nouveau</a>, ou demandez à "
    "l'organisateur de changer la clé [param] my_secret (toutes les connexions seront alors à refaire).";

awaitable<Reply> hreq_logout(Request& request) {
    const bool kept = co_await revoke_auth_kept(request);
    // The session is emptied whether or not the revocation was kept; only the cookie's fate
    // differs between the two answers.
    del_sess(request, "jeton_zauth");
    del_sess(request, "username");
    if (!kept) {
        Value fields = Value::object();
        fields["message"] = std::string(kLogoutNotKept);
        auto app = get_app();
        Reply told = co_await render_htmlfile(*app, request, "login.htm", fields);
        told.status = 500;
        told.keep_plain = true;
        co_return told;
    }
    Reply reply = response_redirect("/login");
    del_cookie(reply, "zjeton");
    co_return reply;
}

void add_routes(http::AppBase&) {
    // GET is needed for "/logout" too: the link in kLogoutNotKept sends one.
    const std::vector<std::string> methods = {"GET", "POST"};
    add_route(hreq_login, "/login", methods);
    add_route(hreq_logout, "/logout", methods);
}

}  // namespace mv::loginpages
