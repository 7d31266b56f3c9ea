#pragma once
// Salted password hashes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

using Bytes = std::vector<unsigned char>;

// 16 bytes from the system's cryptographic random source.
Bytes generate_salt();
// "sha256$<base64 salt>$<base64 SHA-256(salt + UTF-8 passwd)>"; a fresh salt when none.
std::string hash_password(std::string_view passwd, const std::optional<Bytes>& salt = std::nullopt);
// Whether `passwd` gives the stored digest (compared in constant time). The method field is
// not read. Throws std::invalid_argument when the text is not three "$" fields or the salt
// is not valid base64.
bool check_password(std::string_view passwd, std::string_view hash_compo);
// Writes the two sample hashes and two checks ("True", "False") on the console.
void hash_selftest();

}  // namespace mv
