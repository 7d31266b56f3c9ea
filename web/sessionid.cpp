// The browser identifier: the value of the "zuuid" cookie, "vrq-" and a version-4 UUID.
#include <array>
#include <string>
#include <string_view>

#include "foundation/randombytes.h"
#include "web/sessions.h"

namespace mv {

namespace {

// Uppercase digits are refused, so an identifier has a single spelling, as records and session
// files are looked up by its exact text.
bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_zuuid(std::string_view text) {
    static constexpr std::string_view prefix = "vrq-";
    // The size is tested first, so the fixed indexes used below stay within the text.
    if (text.size() != prefix.size() + 36 || text.substr(0, prefix.size()) != prefix) return false;
    std::string_view u = text.substr(prefix.size());
    for (std::size_t i = 0; i < u.size(); ++i) {
        // Places count from after the prefix, giving groups of 8-4-4-4-12 digits.
        bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? u[i] != '-' : !is_hex_lower(u[i])) return false;
    }
    // Version 4, variant RFC 4122.
    return u[14] == '4' && (u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
}

std::string zuuid_from_bytes(std::array<unsigned char, 16> bytes) {
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    // The top two bits become 10 and the low six stay: 0xff gives 0xbf, written "bf", so is_zuuid
    // finds 'b' at u[19].
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant RFC 4122
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = "vrq-";
    text.reserve(40);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

// Six of the 128 random bits are overwritten, leaving 122.
std::string new_zuuid() { return zuuid_from_bytes(random_bytes<16>()); }

}  // namespace mv
