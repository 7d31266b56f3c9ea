/*
 * Fixes the exact text that the JSON writer produces, character by character. Texts, numbers and a
 * nested document are written through json_quote and json_dumps and compared with literal strings,
 * in the one-line form and indented by four. The streaming json_dump is then held to the same
 * output, since its pieces joined in order must equal what json_dumps returns. A value without a
 * JSON form has to raise an error.
 */
#include "foundation/jsonwriter.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace mv {
namespace {

struct QuoteCase {
    std::string text;
    std::string expected;
};

TEST(JsonWriter, QuotesTextsAsAsciiWithEscapes) {
    // Characters above U+FFFF need two escapes. For U+1F600, subtracting 0x10000 leaves 0xF600;
    // its upper ten bits give d83d and its lower ten give de00. In the control character case the
    // length 6 covers three letters and three bytes, and 7f is escaped although it is ASCII.
    const QuoteCase cases[] = {
        {"plain / slash ~", "\"plain / slash ~\""},
        {"say \"hi\" \\ back", R"("say \"hi\" \\ back")"},
        {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
        {std::string("nul\x01\x1f\x7f", 6), R"("nul\u0001\u001f\u007f")"},
        {"Ren\xC3\xA9", R"("Ren\u00e9")"},          // é
        {"\xE2\x82\xAC", R"("\u20ac")"},            // €
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // U+1F600, surrogate pair
        {"\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},  // U+10FFFF
        // broken UTF-8: each bad byte becomes U+FFFD, the rest goes on
        {"a\xC3", R"("a\ufffd")"},
        {"\x80x", R"("\ufffdx")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong slash
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_quote(c.text), c.expected) << c.expected;
    }
}

TEST(JsonWriter, NumbersKeepTheirKind) {
    // A double keeps a fraction or an exponent, so 0.0 does not turn into the integer 0 when read
    // back. The large integer is the highest unsigned 64-bit value and must not pass through a
    // double, which would round it.
    const struct {
        Value v;
        std::string expected;
    } cases[] = {
        {Value(0), "0"},
        {Value(0.0), "0.0"},
        {Value(-12), "-12"},
        {Value(1869.0), "1869.0"},
        {Value(2.5), "2.5"},
        {Value(0.1), "0.1"},
        {Value(1e-05), "1e-05"},
        {Value(1e16), "1e+16"},
        {Value(18446744073709551615ull), "18446744073709551615"},
        {Value(std::numeric_limits<double>::quiet_NaN()), "NaN"},
        {Value(-std::numeric_limits<double>::infinity()), "-Infinity"},
        {Value(nullptr), "null"},
        {Value(true), "true"},
        {Value(false), "false"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_dumps(c.v), c.expected);
        // Indentation concerns only lists and maps, so a single value reads the same in both
        // forms.
        EXPECT_EQ(json_dumps(c.v, 4), c.expected);
    }
}

// Covers what layout depends on: empty and filled lists and maps, a null, and a map inside a list
// inside a map.
Value sample() {
    Value doc = Value::object();
    doc["z"] = 1;  // insertion order, not sorted
    doc["a"] = Value::array({1, 2.0, "x"});
    doc["empty_list"] = Value::array();
    doc["empty_map"] = Value::object();
    doc["m"] = Value::object();
    doc["m"]["k"] = nullptr;
    doc["m"]["l"] = Value::array({Value::object({{"q", true}})});
    return doc;
}

TEST(JsonWriter, OneLineFormUsesBlankSeparators) {
    EXPECT_EQ(json_dumps(sample()), R"({"z": 1, "a": [1, 2.0, "x"], "empty_list": [], "empty_map": {}, )"
                                    R"("m": {"k": null, "l": [{"q": true}]}})");
}

TEST(JsonWriter, IndentedFormPutsEachItemOnItsLine) {
    const std::string expected =
        "{\n"
        "    \"z\": 1,\n"
        "    \"a\": [\n"
        "        1,\n"
        "        2.0,\n"
        "        \"x\"\n"
        "    ],\n"
        "    \"empty_list\": [],\n"
        "    \"empty_map\": {},\n"
        "    \"m\": {\n"
        "        \"k\": null,\n"
        "        \"l\": [\n"
        "            {\n"
        "                \"q\": true\n"
        "            }\n"
        "        ]\n"
        "    }\n"
        "}";
    // Empty lists and maps stay on one line even when indented, and no line break follows the last
    // bracket.
    EXPECT_EQ(json_dumps(sample(), 4), expected);
    EXPECT_EQ(json_dumps(Value::array(), 4), "[]");
}

TEST(JsonWriter, KeysAreEscapedLikeTexts) {
    Value doc = Value::object();
    // A hex escape takes in every hex digit that follows it. This literal works because "s" is not
    // one; a letter from a to f would need a split string.
    doc["Br\xC3\xA9silien"] = "\"";
    EXPECT_EQ(json_dumps(doc), R"({"Br\u00e9silien": "\""})");
}

TEST(JsonWriter, StreamedTextIsTheSameInPieces) {
    Value doc = Value::array();
    for (int i = 0; i < 5000; ++i) {
        doc.push_back(
            Value::object({{"n", i}, {"name", "Lef\xC3\xA8vre \"" + std::to_string(i) + "\""}, {"x", 0.5 * i}}));
    }
    // Runs once without an indent and once with four, as both forms must stream the same text.
    for (std::optional<int> indent : {std::optional<int>(), std::optional<int>(4)}) {
        std::string joined;
        int pieces = 0;
        json_dump(doc, indent, [&](std::string_view piece) {
            joined += piece;
            ++pieces;
        });
        EXPECT_EQ(joined, json_dumps(doc, indent));
        EXPECT_GT(pieces, 1);  // a large document does not come as one text
    }
}

TEST(JsonWriter, BinaryHasNoJsonForm) {
    // The binary value sits inside a list, so the writer must also refuse it below the top level.
    const Value bin = Value::binary({1, 2, 3});
    EXPECT_THROW(json_dumps(Value::array({bin})), JsonWriteError);
}

}  // namespace
}  // namespace mv
