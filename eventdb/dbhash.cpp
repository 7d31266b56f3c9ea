// Salted password hashes and output file names beside a pairing file.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <filesystem>
#include <stdexcept>

#include "eventdb/dbhash.h"
#include "eventdb/outfnames.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/textkit.h"

namespace mv {
namespace {

// 16 bytes come out as 24 base64 characters in the stored text. Checking takes the salt from that
// text, so hashes made with another salt length still verify.
constexpr std::size_t kSaltBytes = 16;

// The size is four characters per started group of three bytes: 16 bytes give 4 * (18 / 3) = 24.
// EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
std::string b64encode(const unsigned char* data, std::size_t n) {
    std::string out(4 * ((n + 2) / 3), '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// Strict standard base64 with padding: anything else is refused.
Bytes b64decode(std::string_view text) {
    // Empty text passes this test and decodes to no bytes.
    if (text.size() % 4 != 0) throw std::invalid_argument("invalid base64: incorrect padding");
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // "=" counts as padding only in the third or fourth place of the last group; elsewhere
            // it reaches the digit test below and is refused.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // Once padding has begun, a further digit is refused, so "QQ=A" throws.
            if (pad > 0 || (v[k] = base64_digit(c, '+', '/')) < 0)
                throw std::invalid_argument("invalid base64 character in '" + std::string(text) + "'");
        }
        // Four 6-bit digits make 24 bits, and each "=" drops one byte from the end: "QQ==" has
        // digits 16, 16, 0, 0 and yields the single byte 65.
        const unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<unsigned char>(triple >> 16));
        if (pad < 2) out.push_back(static_cast<unsigned char>(triple >> 8));
        if (pad < 1) out.push_back(static_cast<unsigned char>(triple));
    }
    return out;
}

// The salt is fed before the password; changing that order would make every stored hash fail its
// check.
std::string salted_digest_b64(const Bytes& salt, std::string_view passwd) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    Ctx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), passwd.data(), passwd.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1)
        throw std::runtime_error("sha256 failed");
    return b64encode(digest.data(), len);
}

// Python's str.zfill: zeros after a leading sign, up to `width` characters.
std::string zfill(std::string s, std::size_t width) {
    // This return also keeps the unsigned subtraction below from wrapping round.
    if (s.size() >= width) return s;
    // Zeros go after the sign: "-5" at width 3 becomes "-05".
    const std::size_t at = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    s.insert(at, width - s.size(), '0');
    return s;
}

}  // namespace

Bytes generate_salt() {
    Bytes salt(kSaltBytes);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        throw std::runtime_error("no random bytes available for a salt");
    return salt;
}

// "$" can separate the fields because it is not in the base64 alphabet.
std::string hash_password(std::string_view passwd, const std::optional<Bytes>& salt) {
    const Bytes s = salt ? *salt : generate_salt();
    return "sha256$" + b64encode(s.data(), s.size()) + "$" + salted_digest_b64(s, passwd);
}

bool check_password(std::string_view passwd, std::string_view hash_compo) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const auto pos = hash_compo.find('$', start);
        // On the last field `pos` is npos, and substr cuts the oversized count at the end of the
        // text. Empty fields are kept, so "a$$b" counts as three.
        fields.push_back(hash_compo.substr(start, pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    if (fields.size() != 3)
        throw std::invalid_argument("hash text needs 3 '$' fields, got " + std::to_string(fields.size()));
    const std::string computed = salted_digest_b64(b64decode(fields[1]), passwd);
    const std::string_view stored = fields[2];
    // CRYPTO_memcmp reads the same length from both sides, so the sizes must be found equal first.
    // The digests are compared as base64 text; the stored one is never decoded.
    return computed.size() == stored.size() && CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) == 0;
}

// "/data/open.mdb" with suffix "_x.txt" and subdir "out" gives "/data/out/open_x.txt". Only the
// last extension is dropped, the suffix brings its own, and no directory is created here.
std::string get_outfname(const std::string& db_name, std::string_view suffixe, std::string_view subdir) {
    const std::filesystem::path db(db_name);
    std::filesystem::path dest_dir = db.parent_path();
    // An absolute `subdir` replaces the database's directory instead of extending it.
    if (!subdir.empty()) dest_dir /= std::filesystem::path(subdir);
    std::string fname = db.stem().string();
    fname += suffixe;
    return (dest_dir / fname).string();
}

std::string get_rondefname(const std::string& db_name, const Value& rnd, std::string_view inter,
                           std::string_view suffix, std::string_view subdir) {
    std::string ending(inter);
    // Two digits keep rounds in order when names are sorted: 3 becomes "03", while 12 and 100 stay
    // as they are.
    ending += zfill(text_form(rnd), 2);
    ending += suffix;
    return get_outfname(db_name, ending, subdir);
}

void hash_selftest() {
    const std::string first = "Tulipes";
    const std::string second = "Glaieul";
    const std::string h1 = hash_password(first);
    console_line("====> " + first + " " + h1);
    const std::string h2 = hash_password(second);
    console_line("====> " + second + " " + h2);
    console_line(text_form(Value(check_password(first, h1))));
    // The second password is checked against the first one's hash on purpose, to show a refusal.
    console_line(text_form(Value(check_password(second, h1))));
}

}  // namespace mv
