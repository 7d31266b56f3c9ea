#pragma once
// Small text helpers every library uses: blanks, case, splitting, whole numbers, percent
// escapes, a URL's password masked, the text of a fractional number and a fingerprint of a
// text. Header-only, so that using them adds no library to anyone's link list.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

// The blanks trimmed everywhere: the ASCII white space characters.
inline constexpr std::string_view kBlanks = " \t\n\r\f\v";

inline bool is_blank(char c) { return kBlanks.find(c) != std::string_view::npos; }

inline std::string_view trim_left(std::string_view s) {
    const auto b = s.find_first_not_of(kBlanks);
    return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

inline std::string_view trim(std::string_view s) {
    s = trim_left(s);
    const auto e = s.find_last_not_of(kBlanks);
    return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

// ASCII letters lowered; every other byte kept (UTF-8 text stays valid).
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The parts between separators, empty ones included: n separators give n + 1 parts.
inline std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    for (;;) {
        const auto pos = s.find(sep);
        parts.emplace_back(s.substr(0, pos));
        if (pos == std::string_view::npos) return parts;
        s.remove_prefix(pos + 1);
    }
}

// A line of fields separated by ";" or ",", each field trimmed.
inline std::vector<std::string> split_fields(std::string_view line) {
    std::vector<std::string> fields;
    for (;;) {
        const auto pos = line.find_first_of(";,");
        fields.emplace_back(trim(line.substr(0, pos)));
        if (pos == std::string_view::npos) return fields;
        line.remove_prefix(pos + 1);
    }
}

// Decimal digits only (no sign, no blank); nothing for anything else or an overflow.
inline std::optional<long long> parse_digits(std::string_view s) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

// A decimal whole number: blanks around, an optional sign, digits; nothing for anything
// else or a value outside long long.
inline std::optional<long long> parse_whole(std::string_view s) {
    s = trim(s);
    const bool negative = !s.empty() && s.front() == '-';
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Read with its sign so that the most negative value fits.
    std::string signed_digits(negative ? 1 : 0, '-');
    signed_digits += s;
    long long value = 0;
    const char* end = signed_digits.data() + signed_digits.size();
    const auto [ptr, ec] = std::from_chars(signed_digits.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// parse_whole within int.
inline std::optional<int> parse_int(std::string_view s) {
    const auto value = parse_whole(s);
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*value);
}

// The value of a base64 digit, with `c62` and `c63` for the last two ('+' '/' in the
// standard alphabet, '-' '_' in the URL one); -1 for any other character.
inline int base64_digit(char c, char c62, char c63) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == c62) return 62;
    if (c == c63) return 63;
    return -1;
}

// Percent escapes decoded byte by byte; a plus sign stays a plus sign and a broken escape
// stays as it is.
inline std::string percent_decode(std::string_view s) {
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The URL with its password (if any) replaced by "***", for the console.
inline std::string mask_url_password(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::string(url);
    const auto auth_start = sep + 3;
    auto auth_end = url.find_first_of("/?#", auth_start);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    const auto at = url.substr(0, auth_end).rfind('@');
    if (at == std::string_view::npos || at < auth_start) return std::string(url);
    const auto colon = url.substr(auth_start, at - auth_start).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, auth_start + colon + 1)) + "***" + std::string(url.substr(at));
}

// Every byte but letters, digits and "-_.~" as a percent escape (a form value, a query value).
inline std::string percent_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

// A time as local time in a strftime format; empty when the text would pass 127 bytes.
inline std::string local_time_text(const char* format, std::time_t when = std::time(nullptr)) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[128];
    const std::size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

// A fractional number as the shortest text that reads back as the same value, always with
// a fraction or an exponent: 1.0, 2.5, 0.0001, 1e-05, 1e+16; "nan", "inf", "-inf".
inline std::string fraction_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    const auto res = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string sci(buffer, res.ptr);  // "-1.5e-05"
    std::string text;
    if (sci[0] == '-') {
        text = "-";
        sci.erase(0, 1);
    }
    const auto e_pos = sci.find('e');
    const int exponent = std::atoi(sci.c_str() + e_pos + 1);
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    const int ndigits = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= -4 || point > 16) {
        text += digits.substr(0, 1);
        if (ndigits > 1) text += "." + digits.substr(1);
        char exp_text[16];
        std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        text += exp_text;
    } else if (point <= 0) {
        text += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= ndigits) {
        text += digits + std::string(static_cast<std::size_t>(point - ndigits), '0') + ".0";
    } else {
        text +=
            digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return text;
}

// A 64-bit fingerprint of a text (FNV-1a), continued from `seed` to cover several texts: tells
// whether what a reply shows has changed; not for secrets.
inline std::uint64_t text_hash(std::string_view text, std::uint64_t seed = 14695981039346656037ull) {
    std::uint64_t h = seed;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// A whole number as lower-case hexadecimal digits, without leading zeros.
inline std::string hex_text(std::uint64_t value) {
    char text[17];
    const auto res = std::to_chars(text, text + sizeof text, value, 16);
    return std::string(text, res.ptr);
}

}  // namespace mv
