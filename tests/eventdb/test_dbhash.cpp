/*
 * Checks two sets of functions that turn texts into texts: salted password hashes, and names of
 * output files built from a pairing file's name. A hash is three fields joined by "$": the method,
 * the salt in base64 and the digest in base64. Fixed salts make a hash comparable with a literal,
 * while hashes with a fresh salt can only be verified through check_password. The file-name tests
 * are tables of inputs and the exact path expected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventdb/dbhash.h"
#include "eventdb/outfnames.h"
#include "foundation/console.h"

namespace {

using mv::Bytes;

// Gives the bytes 00 to 0f, as many as generate_salt makes. In base64 they read
// AAECAwQFBgcICQoLDA0ODw==, the middle field of the expected hashes.
Bytes counting_salt() {
    Bytes salt;
    for (unsigned char b = 0; b < 16; ++b) salt.push_back(b);
    return salt;
}

// Salt 00..0f, checked against an independent SHA-256 and base64 tool.
const std::string kTulipesHash = "sha256$AAECAwQFBgcICQoLDA0ODw==$VCd70nSvmXDIroaGjxxi5EPaZXT3TStFKZMHIcP6CiI=";

TEST(PasswordHash, KnownVectors) {
    EXPECT_EQ(mv::hash_password("Tulipes", counting_salt()), kTulipesHash);
    // The password goes in as UTF-8 bytes.
    EXPECT_EQ(mv::hash_password("\xc3\xa9t\xc3\xa9", counting_salt()),
              "sha256$AAECAwQFBgcICQoLDA0ODw==$JZ+8R2V+77pQTaBBTxO9S2fRVZmi5LOyZ7VTeIcpvLE=");
    // An empty salt and password hash nothing at all.
    EXPECT_EQ(mv::hash_password("", Bytes{}), "sha256$$47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(PasswordHash, FreshSaltsDifferAndBothCheck) {
    EXPECT_EQ(mv::generate_salt().size(), 16u);
    const std::string a = mv::hash_password("Tulipes");
    const std::string b = mv::hash_password("Tulipes");
    EXPECT_NE(a, b);
    // 7 characters for "sha256$", 24 for 16 salt bytes in base64, 1 for the separator and 44 for
    // the 32 digest bytes make 76.
    EXPECT_EQ(a.size(), 76u);
    for (const std::string& h : {a, b}) {
        EXPECT_TRUE(mv::check_password("Tulipes", h));
        EXPECT_FALSE(mv::check_password("Glaieul", h));
        EXPECT_FALSE(mv::check_password("tulipes", h));
    }
}

TEST(PasswordHash, CheckCases) {
    struct Case {
        const char* what;
        std::string hash;
        bool expected;
    };
    // The tail begins with the first "$", so a method name put before it, or nothing at all, still
    // leaves three fields.
    const std::string tail = kTulipesHash.substr(kTulipesHash.find('$'));
    const std::vector<Case> cases = {
        {"own hash", kTulipesHash, true},
        {"method field never read", "md5" + tail, true},
        {"empty method field", tail, true},
        {"digest changed in its last character", kTulipesHash.substr(0, kTulipesHash.size() - 2) + "j=", false},
        {"digest cut short", kTulipesHash.substr(0, kTulipesHash.size() - 4), false},
        {"other salt", "sha256$AAECAwQFBgcICQoLDA0ODg==$VCd70nSvmXDIroaGjxxi5EPaZXT3TStFKZMHIcP6CiI=", false},
    };
    // A well-formed text that does not match answers false, even with a digest of the wrong
    // length. In the "other salt" case only the last salt byte differs, 0e instead of 0f.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mv::check_password("Tulipes", c.hash), c.expected);
    }
}

// Unlike a wrong digest, a text without exactly three fields or with undecodable base64 in the
// salt raises an error, so callers of check_password must expect both outcomes.
TEST(PasswordHash, MalformedHashTextsFail) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a fourth field", kTulipesHash + "$x"},
        {"two fields", "sha256$AAECAwQFBgcICQoLDA0ODw=="},
        {"no separator", "plain"},
        {"salt with a bad character", "sha256$AAEC*wQFBgcICQoLDA0ODw==$VCd70nSvmXDIroaGjxxi5EPaZXT3TStFKZMHIcP6CiI="},
        {"salt with bad padding", "sha256$AAECAwQFBgcICQoLDA0ODw$VCd70nSvmXDIroaGjxxi5EPaZXT3TStFKZMHIcP6CiI="},
        {"padding inside the salt", "sha256$AA==AwQFBgcICQoLDA0ODw==$VCd70nSvmXDIroaGjxxi5EPaZXT3TStFKZMHIcP6CiI="},
    };
    for (const auto& [what, hash] : cases) {
        SCOPED_TRACE(what);
        EXPECT_THROW(mv::check_password("Tulipes", hash), std::exception);
    }
}

TEST(PasswordHash, SelfTestLines) {
    std::string out;
    // The sink holds a reference to the local text, so it has to be taken out again before this
    // test returns.
    mv::set_console_out([&](std::string_view t) { out += t; });
    mv::hash_selftest();
    mv::set_console_out({});
    const auto first = out.find('\n');
    ASSERT_NE(first, std::string::npos);
    const std::string line1 = out.substr(0, first);
    ASSERT_EQ(line1.rfind("====> Tulipes sha256$", 0), 0u) << out;
    // The salt is fresh on each run, so the printed hash is verified with the password instead of
    // being compared with a literal.
    EXPECT_TRUE(mv::check_password("Tulipes", line1.substr(std::string("====> Tulipes ").size())));
    const std::string rest = out.substr(first + 1);
    ASSERT_EQ(rest.rfind("====> Glaieul sha256$", 0), 0u) << out;
    EXPECT_EQ(rest.substr(rest.find('\n') + 1), "True\nFalse\n");
}

TEST(OutputFileNames, Table) {
    struct Case {
        const char* what;
        std::string db_name, suffixe, subdir, expected;
    };
    const std::vector<Case> cases = {
        {"beside the pairing file", "/ev/t1.zedu", ".json", "", "/ev/t1.json"},
        {"no folder part gives a bare name", "t1.zedu", ".json", "", "t1.json"},
        {"subfolder out of the file's folder", "/nowhere/ev/t1.zedu", "-p.html", "out", "/nowhere/ev/out/t1-p.html"},
        {"subfolder without folder part", "t1.zedu", ".x", "out", "out/t1.x"},
        {"only the last extension goes", "/ev/a.b.zedu", ".json", "", "/ev/a.b.json"},
        {"hidden-file dot is no extension", "/ev/.zedu", ".json", "", "/ev/.zedu.json"},
        {"no extension at all", "/ev/t1", "_x", "", "/ev/t1_x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mv::get_outfname(c.db_name, c.suffixe, c.subdir), c.expected);
    }
}

// The round is padded with zeros to two characters, and a sign counts as one of them: 3 gives 03,
// -3 and "+5" stay as they are, 123 is not cut. A round given as text works like a number.
TEST(OutputFileNames, RoundFiles) {
    struct Case {
        mv::Value rnd;
        std::string inter, suffix, subdir, expected;
    };
    const std::vector<Case> cases = {
        {3, "", ".html", "", "D/t103.html"},    {3, "-r", ".html", "", "D/t1-r03.html"},
        {12, "", ".html", "", "D/t112.html"},   {123, "", ".html", "", "D/t1123.html"},
        {-3, "_", ".html", "", "D/t1_-3.html"}, {"7", "", ".json", "pub", "D/pub/t107.json"},
        {"+5", "", "", "", "D/t1+5"},           {0, "", ".html", "", "D/t100.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(mv::get_rondefname("D/t1.zedu", c.rnd, c.inter, c.suffix, c.subdir), c.expected);
    }
    // Left out, the last three arguments mean no infix, the ending .html and no subfolder.
    EXPECT_EQ(mv::get_rondefname("D/t1.zedu", 4), "D/t104.html");
}

}  // namespace
