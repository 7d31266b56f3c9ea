/*
 * Turns request text into fields and cookies, and cookies into header text. A form body is first
 * sorted by its content type, then split by the urlencoded or the multipart parser into name and
 * value pairs in body order; bad or oversized input leaves as an HttpError whose status is the
 * answer. Cookie lookups share one walker over the header, so they agree on quoting and on which
 * duplicate counts. On the way out, a cookie is measured first and then written into exactly that
 * much room.
 */
#include "web/forms.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <boost/system/system_error.hpp>
#include <boost/url/params_view.hpp>

#include "foundation/textkit.h"

namespace mv::http {

namespace {

// Only `text` is lowered, so `prefix` must be given in lower case. A prefix match lets parameters
// such as "; charset=utf-8" follow the media type.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

bool is_urlencoded(std::string_view content_type) {
    return starts_with_ci(content_type, "application/x-www-form-urlencoded");
}

// Value of parameter `name` in a header such as 'multipart/form-data; boundary="x"'.
std::optional<std::string> header_param(std::string_view header, std::string_view name) {
    std::size_t pos = header.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = header.substr(pos + 1);
        std::size_t eq = rest.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string key = ascii_lower(trim(rest.substr(0, eq)));
        rest = trim(rest.substr(eq + 1));
        std::string value;
        std::size_t used = 0;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                // A backslash gives way to the character after it, so \" puts a quote in the value
                // instead of ending it.
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                value += rest[i];
            }
            // Steps past the closing quote; the minimum covers a value whose quote is not closed,
            // where i already equals the size.
            used = std::min(rest.size(), i + 1);
        } else {
            used = std::min(rest.find(';'), rest.size());
            value = std::string(trim(rest.substr(0, used)));
        }
        if (key == name) return value;
        // Searching from `used` keeps a ";" inside quotes part of the value: name="a;b"; x=1 gives
        // a;b, then goes on to x.
        std::size_t next = rest.substr(used).find(';');
        if (next == std::string_view::npos) return std::nullopt;
        // The remainder starts at the ";" itself, which is why pos becomes 0.
        header = rest.substr(used + next);
        pos = 0;
    }
    return std::nullopt;
}

Pairs parse_urlencoded(std::string_view text) {
    Pairs out;
    if (text.empty()) return out;
    boost::urls::encoding_opts opt;
    opt.space_as_plus = true;
    // The view checks the percent escapes of the whole text when it is built, so a malformed body
    // is refused before a pair is taken.
    try {
        for (const auto& p : boost::urls::params_view(text, opt)) {
            if (out.size() == max_form_fields) throw HttpError(413, "too many form fields");
            // A key without "=" is kept, with an empty value.
            out.emplace_back(p.key, p.has_value ? p.value : std::string());
        }
    } catch (const boost::system::system_error&) {
        throw HttpError(400, "malformed form body");
    }
    return out;
}

Pairs parse_multipart(std::string_view body, const std::string& boundary) {
    // 70 characters at most (RFC 2046): the searches for it stay linear in the body.
    if (boundary.empty() || boundary.size() > 70) throw HttpError(400, "multipart body without a valid boundary");
    const std::string delim = "--" + boundary;
    // The line break before a delimiter belongs to the delimiter, so a part's data ends before it.
    // The first delimiter is sought without one, as the body may begin with it.
    const std::string next_delim = "\r\n" + delim;
    Pairs out;
    std::size_t pos = body.find(delim);
    if (pos == std::string_view::npos) throw HttpError(400, "malformed multipart body");
    pos += delim.size();
    for (;;) {
        // Here pos is just after a delimiter: "--" closes the body, a line break opens another
        // part. A body cut off at this point yields an empty piece and gets the 400.
        if (body.substr(pos, 2) == "--") return out;
        if (body.substr(pos, 2) != "\r\n") throw HttpError(400, "malformed multipart body");
        pos += 2;
        std::size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) throw HttpError(400, "malformed multipart body");
        std::optional<std::string> name;
        std::string_view heads = body.substr(pos, head_end - pos);
        while (!heads.empty()) {
            std::size_t eol = heads.find("\r\n");
            std::string_view line = heads.substr(0, eol);
            heads = eol == std::string_view::npos ? std::string_view() : heads.substr(eol + 2);
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            if (ascii_lower(trim(line.substr(0, colon))) == "content-disposition")
                name = header_param(line.substr(colon + 1), "name");
        }
        std::size_t data = head_end + 4;
        std::size_t end = body.find(next_delim, data);
        if (end == std::string_view::npos) throw HttpError(400, "malformed multipart body");
        // A part without a name is dropped and does not count towards the field limit.
        if (name) {
            if (out.size() == max_form_fields) throw HttpError(413, "too many form fields");
            out.emplace_back(*name, std::string(body.substr(data, end - data)));
        }
        pos = end + next_delim.size();
    }
}

}  // namespace

bool is_form(std::string_view content_type) {
    return is_urlencoded(content_type) || starts_with_ci(content_type, "multipart/form-data");
}


bool has_line_break(std::string_view text) {
    // Eight bytes at a time, whether any is below 14 (the three sought are NUL, LF and CR,
    // which no text of a header holds): the exact look only then.
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    bool low = false;
    std::size_t i = 0;
    for (; !low && i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        // Subtracting 14 sets the top bit of a byte below 14 (13 - 14 gives 0xFF), and ~word rules
        // out bytes that had it already, such as UTF-8 ones. A borrow can only start at a byte
        // that is itself low, so the test for the whole word holds in either byte order.
        low = ((word - ones * 14) & ~word & highs) != 0;
    }
    // The last bytes, fewer than eight. Without the cast, a signed char from 0x80 up would be
    // negative and count as low.
    for (; !low && i < text.size(); ++i) low = static_cast<unsigned char>(text[i]) < 14;
    return low && std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}


// A missing or different content type gives no fields rather than an error, and the size limit
// applies to forms only. A multipart type without a boundary passes on an empty one, which
// parse_multipart refuses with 400.
Pairs parse_form(const Request& request) {
    auto type = request.header("content-type");
    if (!type) return {};
    if (!is_form(*type)) return {};
    if (request.body.size() > max_form_size) throw HttpError(413, "Payload Too Large");
    if (is_urlencoded(*type)) return parse_urlencoded(request.body);
    return parse_multipart(request.body, header_param(*type, "boundary").value_or(""));
}

namespace {

// Calls `take(name, value)` for each cookie of a "Cookie" header in order, until it answers
// true.
template <class Take>
void each_cookie(std::string_view header, Take take) {
    while (!header.empty()) {
        std::size_t semi = header.find(';');
        std::string_view item = trim(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = trim(item.substr(0, eq));
        std::string_view value = trim(item.substr(eq + 1));
        // One pair of quotes is removed; the size test keeps a lone quote from counting as both
        // ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (!name.empty() && take(name, value)) return;
    }
}

}  // namespace

std::map<std::string, std::string> parse_cookies(std::string_view header) {
    std::map<std::string, std::string> out;
    each_cookie(header, [&out](std::string_view name, std::string_view value) {
        // emplace leaves an existing name alone, so the first of two equal cookies stays, as in
        // find_cookie.
        out.emplace(std::string(name), std::string(value));
        return false;
    });
    return out;
}

// The answer points into `header` and must not outlive it. Names are compared with their case.
std::optional<std::string_view> find_cookie(std::string_view header, std::string_view name) {
    std::optional<std::string_view> found;
    each_cookie(header, [&](std::string_view n, std::string_view value) {
        if (n == name) found = value;
        return found.has_value();
    });
    return found;
}

// Goes on through further "cookie" headers until one holds the name. The view refers to the
// request's header text.
std::optional<std::string_view> request_cookie(const Request& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (key != "cookie") continue;
        if (auto found = find_cookie(value, name)) return found;
    }
    return std::nullopt;
}

namespace {

constexpr std::string_view kHttpOnly = "; HttpOnly", kMaxAge = "; Max-Age=", kPath = "; Path=",
                           kSameSite = "; SameSite=";

// Copies without a bound or a final NUL: the caller provides the room, and goes on from the
// returned end.
char* put(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

}  // namespace

// Must add up the same pieces under the same conditions as write_cookie_header, since the buffer
// is made to this size. For sid=ab, HttpOnly, age 60, path "/" and SameSite Lax: 6 + 10 + 12 + 8 +
// 14 = 50.
std::size_t cookie_header_size(const Cookie& cookie) {
    char digits[24];
    const std::size_t age = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, cookie.max_age).ptr - digits);
    return cookie.name.size() + 1 + cookie.value.size() + (cookie.http_only ? kHttpOnly.size() : 0) + kMaxAge.size() +
           age + kPath.size() + cookie.path.size() +
           (cookie.same_site.empty() ? 0 : kSameSite.size() + cookie.same_site.size());
}

// Needs cookie_header_size(cookie) bytes at `at` and returns the end of the text. The fields go
// out unescaped; HttpApp::respond looks for line breaks in them beforehand.
char* write_cookie_header(char* at, const Cookie& cookie) {
    at = put(at, cookie.name);
    *at++ = '=';
    at = put(at, cookie.value);
    if (cookie.http_only) at = put(at, kHttpOnly);
    at = put(at, kMaxAge);
    at = std::to_chars(at, at + 24, cookie.max_age).ptr;
    at = put(at, kPath);
    at = put(at, cookie.path);
    if (!cookie.same_site.empty()) {
        at = put(at, kSameSite);
        at = put(at, cookie.same_site);
    }
    return at;
}

std::string cookie_header(const Cookie& cookie) {
    std::string out(cookie_header_size(cookie), '\0');
    write_cookie_header(out.data(), cookie);
    return out;
}

// Drops whatever is not printable ASCII, line breaks included, so the reason fits in a status
// line. UTF-8 bytes fail the test whether char is signed or not: "échec" becomes "chec".
std::string printable_reason(std::string_view reason) {
    std::string out;
    for (char c : reason)
        if (c >= 0x20 && c <= 0x7e) out += c;
    return out;
}

}  // namespace mv::http
