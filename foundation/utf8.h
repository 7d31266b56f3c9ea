#pragma once
// Strict UTF-8 decoding and encoding, shared by the settings reader, the JSON writer and the
// pairing-file connection layer; the one lower-case form of a name (settings keys, user names).
#include <locale.h>
#include <wctype.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace mv {

// Length of the UTF-8 sequence at s[i] and its code point; 0 when it is not a valid one
// (a stray continuation byte, a cut sequence, an overlong form, a surrogate, above U+10FFFF).
inline std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Appends the UTF-8 form of the code point `c`.
inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Offset of the first byte of `s` that does not begin a valid UTF-8 sequence; npos when the
// whole text is valid.
inline std::size_t utf8_error_at(std::string_view s) {
    char32_t cp = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = decode_utf8(s, i, cp);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

// Text of a Windows editor (Windows-1252, Latin-1 with the printable characters it puts at
// 0x80-0x9F) in UTF-8. The five bytes that code page leaves unassigned keep their Latin-1
// code points.
inline std::string windows1252_to_utf8(std::string_view s) {
    static constexpr char16_t high[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        append_utf8(out, b >= 0x80 && b < 0xA0 ? char32_t{high[b - 0x80]} : char32_t{b});
    }
    return out;
}

// `text` in lower case, accented letters included (C.UTF-8); a byte that is not UTF-8 is
// lowered when it is an ASCII letter and kept otherwise.
inline std::string utf8_lower(std::string_view text) {
    static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::string out;
    out.reserve(text.size());
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = decode_utf8(text, i, cp);
        if (n == 0) {
            const char c = text[i];
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            ++i;
            continue;
        }
        if (cp < 0x80) {
            out += (cp >= 'A' && cp <= 'Z') ? static_cast<char>(cp - 'A' + 'a') : static_cast<char>(cp);
        } else if (utf8_locale != locale_t{}) {
            append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale)));
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

// Line and column (both from 1, the column in bytes) of the byte at `offset`.
inline std::pair<std::size_t, std::size_t> line_and_column(std::string_view s, std::size_t offset) {
    std::size_t line = 1;
    std::size_t start = 0;
    for (std::size_t i = 0; i < offset && i < s.size(); ++i)
        if (s[i] == '\n') {
            ++line;
            start = i + 1;
        }
    return {line, offset - start + 1};
}

}  // namespace mv
