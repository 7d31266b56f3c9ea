// The small text helpers: one definition of blanks, strict whole numbers, splitting,
// percent escapes and the text of fractional numbers.
#include "foundation/textkit.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using mv::parse_digits;
using mv::parse_int;
using mv::parse_whole;

TEST(TextKit, TrimRemovesTheSixAsciiBlanksAndNothingElse) {
    struct Case {
        std::string in, trimmed, left;
    };
    const std::vector<Case> cases = {
        {"", "", ""},
        {" \t\r\n\f\v", "", ""},
        {"  a b  ", "a b", "a b  "},
        {"\f\vx\v\f", "x", "x\v\f"},
        {"\r\nline\r\n", "line", "line\r\n"},
        {"no-blank", "no-blank", "no-blank"},
        // Not blanks: NUL, a non-breaking space (UTF-8), an escape character.
        {std::string("\0a\0", 3), std::string("\0a\0", 3), std::string("\0a\0", 3)},
        {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
        {"\x1b"
         "x",
         "\x1b"
         "x",
         "\x1b"
         "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mv::trim(c.in), c.trimmed) << testing::PrintToString(c.in);
        EXPECT_EQ(mv::trim_left(c.in), c.left) << testing::PrintToString(c.in);
    }
}

TEST(TextKit, WholeNumbersTakeBlanksAroundAnOptionalSignAndDigitsOnly) {
    struct Case {
        const char* in;
        std::optional<long long> whole;
        std::optional<int> as_int;
        std::optional<long long> digits;
    };
    const std::optional<long long> none;
    const std::vector<Case> cases = {
        {"0", 0, 0, 0},
        {"42", 42, 42, 42},
        {"007", 7, 7, 7},
        {"+5", 5, 5, none},
        {"-5", -5, -5, none},
        {" 15 ", 15, 15, none},
        {"\t\r\n\f\v15\f\v", 15, 15, none},  // every blank, \f and \v included
        {"", none, none, none},
        {"   ", none, none, none},
        {"+", none, none, none},
        {"-", none, none, none},
        {"+-5", none, none, none},
        {"--5", none, none, none},
        {"- 5", none, none, none},
        {"5 5", none, none, none},
        {"1.0", none, none, none},
        {"1e3", none, none, none},
        {"0x10", none, none, none},
        {"12abc", none, none, none},
        {"\xc2\xa0"
         "5",
         none, none, none},  // a non-breaking space is no blank
        {"2147483647", 2147483647LL, INT_MAX, 2147483647LL},
        {"2147483648", 2147483648LL, std::nullopt, 2147483648LL},
        {"-2147483648", -2147483648LL, INT_MIN, none},
        {"-2147483649", -2147483649LL, std::nullopt, none},
        {"9223372036854775807", LLONG_MAX, std::nullopt, LLONG_MAX},
        {"-9223372036854775808", LLONG_MIN, std::nullopt, none},
        {"9223372036854775808", none, none, none},
        {"99999999999999999999999", none, none, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_whole(c.in), c.whole) << '"' << c.in << '"';
        EXPECT_EQ(parse_int(c.in), c.as_int) << '"' << c.in << '"';
        EXPECT_EQ(parse_digits(c.in), c.digits) << '"' << c.in << '"';
    }
}

TEST(TextKit, SplitKeepsEmptyPartsAndFieldsAreTrimmed) {
    using Parts = std::vector<std::string>;
    EXPECT_EQ(mv::split("", '/'), Parts{""});
    EXPECT_EQ(mv::split("a", '/'), Parts{"a"});
    EXPECT_EQ(mv::split("/a//b/", '/'), (Parts{"", "a", "", "b", ""}));

    using Fields = std::vector<std::string>;
    EXPECT_EQ(mv::split_fields(""), Fields{""});
    EXPECT_EQ(mv::split_fields(" A ; open.zedu,111 ,\tpw\r\n"), (Fields{"A", "open.zedu", "111", "pw"}));
    EXPECT_EQ(mv::split_fields("a;;b,"), (Fields{"a", "", "b", ""}));
}

TEST(TextKit, LowerCaseTouchesAsciiLettersOnly) {
    EXPECT_EQ(mv::ascii_lower("SQLite3 ODBC Driver"), "sqlite3 odbc driver");
    EXPECT_EQ(mv::ascii_lower("ÉTÉ @[`{"), "\xc3\x89t\xc3\x89 @[`{");  // É stays, bytes kept
}

TEST(TextKit, PercentEscapesDecodeByteByByteAndBrokenOnesStay) {
    struct Case {
        const char* in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"a%20b", "a b"},       {"%41%6a%6A", "Ajj"}, {"p%40ss%3Aw", "p@ss:w"},
        {"a+b", "a+b"},         {"%", "%"},           {"%4", "%4"},
        {"%zz%4g", "%zz%4g"},   {"100%", "100%"},     {"%00x", std::string("\0x", 2)},
        {"%C3%A9", "\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(mv::percent_decode(c.in), c.out) << c.in;
}

TEST(TextKit, PercentEncodingKeepsOnlyUnreservedBytesAndDecodesBack) {
    const std::string all_bytes = [] {
        std::string s;
        for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
        return s;
    }();
    EXPECT_EQ(mv::percent_encode("Zoë a+b&c=d/~x_y-z.1"), "Zo%C3%AB%20a%2Bb%26c%3Dd%2F~x_y-z.1");
    const std::string encoded = mv::percent_encode(all_bytes);
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~%"),
              std::string::npos);
    EXPECT_EQ(mv::percent_decode(encoded), all_bytes);
}

TEST(TextKit, UrlPasswordIsMasked) {
    struct Case {
        std::string url, masked;
    };
    for (const Case& k :
         {Case{"mysql+pymysql://bob:s3cr%40t@127.0.0.1:3306/db", "mysql+pymysql://bob:***@127.0.0.1:3306/db"},
          Case{"mysql://bob@host/db", "mysql://bob@host/db"},
          Case{"mysql://host/db?x=a@b:c", "mysql://host/db?x=a@b:c"}, Case{"mysql://a:b:c@h/db", "mysql://a:***@h/db"},
          Case{"not a url", "not a url"}})
        EXPECT_EQ(mv::mask_url_password(k.url), k.masked) << k.url;
}

TEST(TextKit, LocalTimeFollowsTheFormatAndTheTimeZone) {
    ::setenv("TZ", "Europe/Paris", 1);
    ::tzset();
    const std::time_t summer = 1752064496;  // 2025-07-09 12:34:56 UTC
    EXPECT_EQ(mv::local_time_text("%d-%m-%yT%H-%M-%S", summer), "09-07-25T14-34-56");
    EXPECT_EQ(mv::local_time_text("%d/%m/%Y, %H:%M:%S", summer), "09/07/2025, 14:34:56");
    EXPECT_EQ(mv::local_time_text("", summer), "");
    EXPECT_EQ(mv::local_time_text(std::string(200, 'x').c_str(), summer), "");  // too long: nothing
    ::unsetenv("TZ");
    ::tzset();
}

TEST(TextKit, FractionalNumbersShowAFractionOrAnExponent) {
    struct Case {
        double value;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {1.0, "1.0"},
        {2.5, "2.5"},
        {0.1, "0.1"},
        {-3.0, "-3.0"},
        {0.0, "0.0"},
        {100.0, "100.0"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {123.456, "123.456"},
        {1.5e300, "1.5e+300"},
        {2.5e-7, "2.5e-07"},
        {1.0 / 3, "0.3333333333333333"},
        {-0.0, "-0.0"},
        {-1.5e-05, "-1.5e-05"},
        {9999999999999998.0, "9999999999999998.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(mv::fraction_text(c.value), c.expected) << c.value;
}

TEST(TextKit, FingerprintContinuesOverPiecesAndHexTextHasNoPadding) {
    // FNV-1a 64 reference values.
    EXPECT_EQ(mv::text_hash(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(mv::text_hash("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(mv::text_hash("foobar"), 0x85944171f73967e8ull);
    EXPECT_EQ(mv::text_hash("bar", mv::text_hash("foo")), mv::text_hash("foobar"));
    EXPECT_NE(mv::text_hash("ab"), mv::text_hash("ba"));
    EXPECT_EQ(mv::hex_text(0), "0");
    EXPECT_EQ(mv::hex_text(0xabcull), "abc");
    EXPECT_EQ(mv::hex_text(0xffffffffffffffffull), "ffffffffffffffff");
}

}  // namespace
