// The login token check. Any text is either refused with AuthError or is exactly a token
// made with the key (one that the fuzzer saw made and replays); a token made for a user
// name comes back with its claims, and changing any one character of it makes it refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "web/webauth.h"

namespace {

constexpr std::string_view kKey = "fuzz-signing-key";

bool accepted(std::string_view token) {
    try {
        const mv::Value claims = mv::jwt_decode_hs256(token, kKey);
        if (mv::jwt_encode_hs256(claims, kKey) != token) mvfuzz::broken("an accepted token that was never made");
        return true;
    } catch (const mv::AuthError&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = mvfuzz::as_text(data, size);
    accepted(text);
    try {
        mv::base64url_decode(text);
    } catch (const mv::AuthError&) {
    }

    // The input as a user name (the writer refuses text that is not UTF-8).
    mv::Value claims = mv::Value::object();
    claims["username"] = std::string(text);
    claims["myjeton"] = 1;
    std::string token;
    try {
        token = mv::jwt_encode_hs256(claims, kKey);
    } catch (const mv::Value::type_error&) {
        return 0;
    }
    if (mv::jwt_decode_hs256(token, kKey) != claims) mvfuzz::broken("claims changed on the way");
    // One character changed, at a place and to a value taken from the input.
    const std::size_t at = size ? data[0] * 257u % token.size() : 0;
    std::string forged = token;
    forged[at] = static_cast<char>(size > 1 ? data[1] : 'A');
    if (forged != token && accepted(forged)) mvfuzz::broken("a changed token was accepted");
    return 0;
}
