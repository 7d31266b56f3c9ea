/*
 * Issues, checks and revokes the signed tokens that keep a browser logged in, and decides whether
 * a request may read, write or act under a role. set_auth signs an account into the "zjeton"
 * cookie and fills the session record; with logins on, is_auth verifies that cookie at each call
 * and copies its account back into the session. revoke_auth hands the token's signature to
 * revokedtokens, which is_auth asks before accepting. Device cookies share the key and the
 * encoding but carry other claims. Token helpers throw AuthError: the checking functions turn it
 * into a refusal, while set_auth and set_device_cookie let it reach their caller.
 */
#include "web/webauth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "eventdb/eventfile.h"
#include "eventdb/loginswitch.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/randombytes.h"
#include "foundation/refusallines.h"
#include "foundation/runlog.h"
#include "foundation/settings.h"
#include "foundation/textkit.h"
#include "foundation/utf8.h"
#include "web/pagefiles.h"
#include "web/revokedtokens.h"
#include "web/sessions.h"

namespace mv {

namespace {

constexpr std::string_view B64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives the raw 32 bytes of the digest, not hexadecimal. A failure throws, so that an empty result
// never passes for a signature.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len))
        throw AuthError("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// The last argument of parse turns exceptions off: bad JSON comes back as a discarded value and is
// told as an AuthError like the other token faults. `what` only names the part in the message.
Value parse_part(std::string_view part, const char* what) {
    Value v = Value::parse(base64url_decode(part), nullptr, false);
    if (v.is_discarded() || !v.is_object()) throw AuthError(std::string("token ") + what + " is not a JSON object");
    return v;
}

// The signing key; AuthError (with a console line when `told`) when it may not sign.
std::string signing_key(bool told) {
    std::string key = getcfg("param", "my_secret", "");
    // Checking a token goes through here too, so an unfit key neither signs nor accepts one.
    if (const auto fault = signing_key_fault(key)) {
        if (told) console_line("webauth: [param] my_secret " + *fault + ", no login token");
        throw AuthError("no usable signing key for login tokens");
    }
    return key;
}

// Keeps the number's kind: 4 gives 5, 1.5 gives 2.5, true gives 2. Anything else throws, and
// is_auth calls this outside its try block, so the exception reaches is_auth's caller.
Value raised_count(const Value& count) {
    if (count.is_number_integer()) return count.get<long long>() + 1;
    if (count.is_number_float()) return count.get<double>() + 1.0;
    if (count.is_boolean()) return (count.get<bool>() ? 1 : 0) + 1;
    throw std::runtime_error("session count is not a number");
}

// 1 and 1.0 pass; true and "1" do not, as only numbers are compared.
bool equals_one(const Value& v) {
    return (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) && v.get<double>() == 1.0;
}

// Wall-clock seconds since 1970, not a steady clock: expiries are written into cookies and must
// still make sense after a restart.
long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// 16 random bytes in hexadecimal: tells apart two tokens of one user made in one second.
std::string token_id() {
    const auto bytes = random_bytes<16>();
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xa7 gives "a7", so the identifier has 32 characters.
        id += digits[b >> 4];
        id += digits[b & 0x0f];
    }
    return id;
}

// A token is known by its signature: its claims hold a random "jti".
std::string_view signature_of(std::string_view token) { return token.substr(token.rfind('.') + 1); }

// The "exp" of claims not ended; AuthError when there is none or it is over.
long long valid_until(const Value& claims) {
    auto exp = claims.find("exp");
    if (exp == claims.end() || !exp->is_number_integer()) throw AuthError("token has no expiry");
    const long long until = exp->get<long long>();
    // The expiry second itself is already over: a token ending at 1000 is refused when the clock
    // reads 1000.
    if (until <= now_seconds()) throw AuthError("token expired");
    return until;
}

// The account of a token's claim "username"; AuthError when there is none.
std::string account_claim(const Value& claims) {
    // Passing through account_of gives revoke_auth and is_auth the same spelling of the account,
    // whatever the claim's case.
    const auto username = claims.find("username");
    if (username == claims.end()) throw AuthError("token has no claim username");
    return account_of(username->is_string() ? username->get_ref<const std::string&>() : text_form(*username));
}

// "host[:port]" as in a Host header or a URL, the host in lower case; nothing when it is
// not of that form.
struct Authority {
    // An IPv6 host keeps its brackets: "[::1]:8080" gives "[::1]" and 8080.
    std::string host;
    // Filled even when the text names no port, so that "portal" and "portal:80" compare equal
    // under a default of 80.
    long long port = 0;
    bool operator==(const Authority&) const = default;
};

std::optional<Authority> authority_of(std::string_view text, long long default_port) {
    Authority a;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = ascii_lower(text.substr(0, close + 1));
        // Only ":port" or nothing may follow the bracket: "[::1]x" is refused.
        text.remove_prefix(close + 1);
        if (!text.empty()) {
            if (text.front() != ':') return std::nullopt;
            port = text.substr(1);
        }
    } else {
        // The first colon splits: in "a:b:1" the port would be "b:1", which is not a number, so
        // the text is refused.
        const std::size_t colon = text.find(':');
        a.host = ascii_lower(text.substr(0, colon));
        if (colon != std::string_view::npos) port = text.substr(colon + 1);
    }
    // An "@" would mean a user name stands before the real host, and a "/" that a path was left
    // in; neither is a bare host.
    if (a.host.empty() || a.host.find_first_of(" \t@/") != std::string::npos) return std::nullopt;
    a.port = default_port;
    // "host:" with nothing after the colon keeps the default port.
    if (!port.empty()) {
        // The length is limited before the digits are read, so the number stays small and only the
        // 65535 bound is left to test.
        const auto n = port.size() <= 5 ? parse_digits(port) : std::nullopt;
        if (!n || *n > 65535) return std::nullopt;
        a.port = *n;
    }
    return a;
}

// The scheme, host and port of an "http" address (an Origin or a Referer).
std::optional<Authority> http_origin_of(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    // The scheme is compared without regard to case; an "https" address gives nothing and so
    // equals no portal address.
    if (url.size() < scheme.size() || ascii_lower(url.substr(0, scheme.size())) != scheme) return std::nullopt;
    url.remove_prefix(scheme.size());
    return authority_of(url.substr(0, url.find_first_of("/?#")), 80);
}

// Request text for a console line: escaped, and cut.
std::string shown(std::string_view text) {
    // The cut is made on the raw bytes, before escaping, so the text shown can be longer than
    // this.
    constexpr std::size_t kShown = 200;
    if (text.size() <= kShown) return audit_text(text);
    return audit_text(text.substr(0, kShown)) + "...";
}

}  // namespace

// Three bytes become four characters of 6 bits each, the highest first. No "=" is added: the
// decoder finds the missing length itself.
std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for an input of 0 or 1 byte.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += B64URL[(v >> 18) & 63];
        out += B64URL[(v >> 12) & 63];
        out += B64URL[(v >> 6) & 63];
        out += B64URL[v & 63];
    }
    // One byte left gives two characters ("f" is "Zg"), two give three ("fo" is "Zm8"); the unused
    // low bits are zero.
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += B64URL[(v >> 18) & 63];
        out += B64URL[(v >> 12) & 63];
    } else if (rest == 2) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += B64URL[(v >> 18) & 63];
        out += B64URL[(v >> 12) & 63];
        out += B64URL[(v >> 6) & 63];
    }
    return out;
}

std::string base64url_decode(std::string_view text) {
    // A single character beyond whole groups of four holds 6 bits, too few for a byte.
    if (text.size() % 4 == 1) throw AuthError("bad base64url length");
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = base64_digit(c, '-', '_');
        if (v < 0) throw AuthError("bad base64url character");
        // Old bits shifted off the top are harmless: at most 13 are pending, and unsigned overflow
        // is defined.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        // For "Zg", 12 bits are pending after the second character: 8 leave as "f" and 4 remain,
        // which must be zero. "Zh" is therefore refused, so a signature has a single spelling,
        // which matters because revocation knows tokens by that text.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // Leftover bits must be zero in a canonical encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) throw AuthError("bad base64url padding");
    return out;
}

std::string jwt_encode_hs256(const Value& claims, std::string_view key) {
    Value header = Value::object();
    header["alg"] = "HS256";
    header["typ"] = "JWT";
    // The signature covers the encoded text, dot included. A reader checks it over the text
    // received and never has to write the JSON again in the same key order.
    std::string signing_input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
    return signing_input + "." + base64url_encode(hmac_sha256(key, signing_input));
}

// Proves only that the key's holder signed these claims: the expiry, the account and the kind of
// token are left to the callers. The claims are parsed only after the signature matches.
Value jwt_decode_hs256(std::string_view token, std::string_view key) {
    std::size_t dot1 = token.find('.');
    // A missing first dot is carried over as npos, so the next test covers both dots and also
    // refuses a third.
    std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
        throw AuthError("token is not made of three parts");
    Value header = parse_part(token.substr(0, dot1), "header");
    auto alg = header.find("alg");
    // The algorithm is fixed here, not chosen by the token: a header saying "none" is refused.
    if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256")
        throw AuthError("token algorithm is not HS256");
    std::string signature = base64url_decode(token.substr(dot2 + 1));
    std::string expected = hmac_sha256(key, token.substr(0, dot2));
    // The sizes are compared first, since CRYPTO_memcmp reads the same length on both sides. Its
    // time does not depend on where the bytes differ, so it tells nothing of how much of a guess
    // was right.
    if (signature.size() != expected.size() || CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0)
        throw AuthError("token signature does not match");
    return parse_part(token.substr(dot1 + 1, dot2 - dot1 - 1), "claims");
}

// "ADMIN" and "admin" are one account in tokens, sessions, revocations and device cookies.
std::string account_of(std::string_view user_name) { return utf8_lower(user_name); }

// Logs the account in without looking at the password: the caller must have checked it before.
void set_auth(Request& request, Reply& response, const std::string& username, const std::string& /*password*/) {
    const std::string account = account_of(username);
    Value claims = Value::object();
    claims["username"] = account;
    // is_auth accepts a token only with this claim equal to 1.
    claims["myjeton"] = 1;
    // The token ends with the cookie that carries it.
    claims["exp"] = now_seconds() + http::Cookie{}.max_age;
    claims["jti"] = token_id();
    // The key is obtained before the session or the reply is touched: when it is unfit, the
    // AuthError leaves both as they were.
    const std::string key = signing_key(true);
    std::string token = jwt_encode_hs256(claims, key);
    zsession_set(request, "jeton_zauth", token);
    zsession_set(request, "username", account);
    zsession_set(request, "count", 1);
    set_cookie(response, "zjeton", token, "Strict");
}

bool is_auth(Request& request, bool counted) {
    // A misspelt switch keeps logins on (eventdb/loginswitch.h).
    const bool logins = login_switch().on;

    // Runs before the login switch and the token are looked at, so refused requests count as well.
    // Callers that only want to know the state pass `counted` as false.
    if (counted) zsession_set(request, "count", raised_count(zsession_get(request, "count", 1)));

    if (!logins) return true;

    auto token = get_cookie(request, "zjeton");
    // A visitor without the cookie is refused without a console line; the lines are for cookies
    // that fail the checks.
    if (!token) return false;
    try {
        // Without a usable key the refusal is told as any other (at a request's cookie, no line of its own).
        const std::string key = signing_key(false);
        Value claims = jwt_decode_hs256(*token, key);
        const long long until = valid_until(claims);
        const std::string account = account_claim(claims);
        // Asked once the signature and the expiry hold, so the revocation list is consulted only
        // for tokens signed with the current key.
        const auto refusal = revokedtokens::refused(account, signature_of(*token), until);
        if (refusal != revokedtokens::Refusal::none) throw AuthError(std::string(revokedtokens::cause(refusal)));
        // Brings the name back into a record that lost it, for instance after a restart, since the
        // cookie can outlive the record.
        zsession_set(request, "username", account);
        auto mark = claims.find("myjeton");
        if (mark == claims.end()) throw AuthError("token has no claim myjeton");
        return equals_one(*mark);
    } catch (const std::exception& e) {
        // The message can repeat text that came with the request, so it is escaped before it
        // reaches the console.
        console_refusal_line(request.remote_address, "jeton refusé", "!!!!ERROR:webauth:55 " + audit_text(e.what()));
        return false;
    }
}

bool revoke_auth(const Request& request) {
    auto token = get_cookie(request, "zjeton");
    if (!token || token->empty()) return false;
    try {
        // Only a token of ours is held, under its own account: nothing else can fill the list.
        const Value claims = jwt_decode_hs256(*token, signing_key(false));
        // An expired token throws here and is not added: is_auth refuses it by its date anyway.
        // The same date goes along with a revocation, which has no use beyond it.
        const long long until = valid_until(claims);
        revokedtokens::add(account_claim(claims), signature_of(*token), until);
        return true;
    } catch (const std::exception&) {
        return false;  // nothing to revoke
    }
}

// True when there was nothing to revoke, as nothing then has to reach the disk. The request is
// held by reference and read once the coroutine is awaited, so it must live until then.
boost::asio::awaitable<bool> revoke_auth_kept(const Request& request) {
    if (!revoke_auth(request)) co_return true;
    // A write that failed has said so on the console; the token stays refused in memory.
    co_return co_await revokedtokens::on_disk();
}

std::size_t revoked_token_count() { return revokedtokens::live(); }

// The text returned ends a sentence that signing_key begins with the setting's name. Nothing is
// returned for a key that may sign.
std::optional<std::string> signing_key_fault(std::string_view key) {
    if (key.empty()) return std::string("manque");
    // Counted in characters, as the operator wrote them.
    std::size_t characters = 0;
    bool plain = true;
    for (const char c : key) {
        const auto u = static_cast<unsigned char>(c);
        // UTF-8 continuation bytes (binary 10xxxxxx) are not counted: "é" is two bytes but one
        // character.
        if ((u & 0xC0) != 0x80) ++characters;
        // isalnum needs the unsigned value, as a negative char is undefined for it; the 0x80 bound
        // keeps out letters that a locale might add.
        plain = plain && (std::isalnum(u) != 0 || c == '-') && u < 0x80;
    }
    if (characters < kMinSigningKey)
        return "est trop court (" + std::to_string(characters) + " caractères, " + std::to_string(kMinSigningKey) +
               " au moins)";
    if (!plain) return std::string("contient autre chose que des lettres, des chiffres et des tirets");
    return std::nullopt;
}

void set_device_cookie(Reply& response, const std::string& username, const std::string& address) {
    Value claims = Value::object();
    // Named "device", not "username": placed in the login cookie, this token fails in
    // account_claim and logs nobody in.
    claims["device"] = account_of(username);
    claims["nonce"] = token_id();
    // known_device accepts the cookie only from this same address.
    claims["addr"] = address;
    claims["exp"] = now_seconds() + kDeviceCookieSeconds;
    http::Cookie cookie;
    cookie.name = kDeviceCookie;
    // Throws AuthError when the key is unfit, before any cookie is added to the reply.
    cookie.value = jwt_encode_hs256(claims, signing_key(false));
    cookie.max_age = kDeviceCookieSeconds;
    cookie.same_site = "Strict";
    response.cookies.push_back(std::move(cookie));
}

// Answers the cookie's nonce, which stands for this device, when the cookie was signed for this
// account and address and has not ended. All other cases give nothing, without a console line.
std::optional<std::string> known_device(const Request& request, std::string_view username) {
    const auto token = get_cookie(request, kDeviceCookie);
    if (!token || token->empty()) return std::nullopt;
    try {
        const Value claims = jwt_decode_hs256(*token, signing_key(false));
        const auto device = claims.find("device");
        const auto nonce = claims.find("nonce");
        const auto exp = claims.find("exp");
        const auto addr = claims.find("addr");
        // The order of the tests matters: presence, then type, then value, since a claim is read
        // only once it is known to be there and of the right kind.
        if (device == claims.end() || !device->is_string() ||
            account_of(device->get_ref<const std::string&>()) != account_of(username) || nonce == claims.end() ||
            !nonce->is_string() || exp == claims.end() || !exp->is_number_integer() ||
            exp->get<long long>() <= now_seconds())
            return std::nullopt;
        // A copy used elsewhere is no known device: it cannot spend the device's own budget.
        if (addr == claims.end() || !addr->is_string() || addr->get_ref<const std::string&>() != request.remote_address)
            return std::nullopt;
        return nonce->get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool from_portal_pages(const Request& request) {
    // "none" is not enough: a link opened from a mail or chat program says it too.
    if (auto site = request.header("sec-fetch-site")) return ascii_lower(trim(*site)) == "same-origin";
    const auto host = request.header("host");
    const auto portal = host ? authority_of(trim(*host), 80) : std::nullopt;
    // Needed before the comparisons: an unreadable Origin gives nothing too, and two empty
    // optionals compare equal.
    if (!portal) return false;
    // An Origin that is present decides alone, even when it is "null"; the Referer is read only in
    // its absence.
    if (auto origin = request.header("origin")) return http_origin_of(trim(*origin)) == portal;
    if (auto referer = request.header("referer")) return http_origin_of(trim(*referer)) == portal;
    return false;
}

Reply refused_write(const Request& request) {
    std::string from = "rien";
    // Same order as in from_portal_pages, and only the first header found is named.
    for (const char* name : {"sec-fetch-site", "origin", "referer"}) {
        if (auto value = request.header(name)) {
            from = std::string(name) + " " + shown(*value);
            break;
        }
    }
    console_refusal_line(request.remote_address, "écriture refusée",
                         "!!!!ERROR:webauth: écriture refusée (" + from + ") de " + request.remote_address + ": " +
                             shown(request.target));
    Reply reply = response_text("écriture refusée: la demande ne vient pas des pages du portail");
    reply.status = 403;
    return reply;
}

// With public reading on, is_auth is not called, so the session's count and user name stay
// untouched.
bool may_read(Request& request) { return event_public_read() || is_auth(request); }

void show_login_state(Request& request) {
    http::PageBuffer* buf = request.ctx ? request.ctx->page_buffer() : nullptr;
    // Asked without counting, since displaying the state is not a visit of its own. A request
    // without a context or page buffer is left alone.
    if (buf && is_auth(request, false)) buf->append_zone("compte", "arbitre");
}

// Nothing means the handler may go on; otherwise the reply is the redirection to send in its
// place.
std::optional<Reply> assume_auth_ok(Request& request) {
    if (is_auth(request)) return std::nullopt;
    console_refusal_line(request.remote_address, "connexion demandée", "redirect");
    return response_redirect("/login");
}

// True when the two "/"-separated lists share a name, compared exactly, case included: a user with
// "autor/reader" passes "admin/autor/validator". Only the session is read, so is_auth must be
// asked separately.
bool is_role(const Request& request, std::string_view request_roles) {
    Value stored = zsession_get(request, "user_roles", "");
    std::string user_roles = stored.is_string() ? stored.get<std::string>() : text_form(stored);
    auto split = [](std::string_view text) {
        // Empty names are kept: "admin//autor" gives three names, and an empty text gives one
        // empty name.
        std::vector<std::string> names;
        std::size_t start = 0;
        while (true) {
            std::size_t pos = text.find('/', start);
            names.emplace_back(
                text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
            if (pos == std::string_view::npos) return names;
            start = pos + 1;
        }
    };
    auto user = split(user_roles);
    for (const auto& name : split(request_roles))
        if (std::find(user.begin(), user.end(), name) != user.end()) return true;
    return false;
}

boost::asio::awaitable<Reply> no_access_response(Request& request) {
    // Held in the coroutine's frame, so it stays available while the page is rendered.
    auto app = get_app();
    co_return co_await render_htmlfile(*app, request, "no_access.htm", Value::object());
}

// Nothing when the role fits. Otherwise the page is not rendered yet: the caller has to await what
// it gets, with the request still alive.
std::optional<boost::asio::awaitable<Reply>> test_role(Request& request) {
    if (is_role(request, "admin/autor/validator")) return std::nullopt;
    return no_access_response(request);
}

// Tells the console only; it refuses nothing itself.
void AccessWrapper::log_need_access(const std::string& roles) { console_line("need access " + roles); }

}  // namespace mv
