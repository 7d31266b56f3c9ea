#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "web/web_fixture.h"
#include "web/zbuffer.h"

namespace {

using mv::Value;
using mv::ZBuffer;

TEST(ZBuffer, ReadingZonesJoinsPendingPiecesOnce) {
    ZBuffer b;
    EXPECT_EQ(b.get_zone(""), "?");
    EXPECT_EQ(b.get_zone("never"), "?never");

    b.outx("a", 1);
    EXPECT_EQ(b.get_zone(""), "a1");
    b.outx("b", 2.0, Value(nullptr));
    EXPECT_EQ(b.get_zone(""), "a1b2.0None");
    EXPECT_EQ(b.get_zone(""), "a1b2.0None");

    b.outz("z");
    EXPECT_EQ(b.get_zone("z"), "?z") << "a zone that never held text reads as its placeholder";
    b.outz("z", "");
    EXPECT_EQ(b.get_zone("z"), "?z") << "empty pieces are no text";
}

TEST(ZBuffer, ZoneStackNestsAndNumbersAutomaticZones) {
    ZBuffer b;
    EXPECT_EQ(b.zone_push("named"), "named");
    EXPECT_EQ(b.idzone, 0);
    b.zone_pop();
    EXPECT_EQ(b.zone_push(), "zone_1");
    EXPECT_EQ(b.zone_push(), "zone_2");
    EXPECT_EQ(b.current_zone(), "zone_2");
    b.outx("in2");
    b.zone_pop();
    EXPECT_EQ(b.current_zone(), "zone_1");
    b.zone_pop();
    EXPECT_EQ(b.current_zone(), "");
    b.zone_pop();
    EXPECT_EQ(b.current_zone(), "");
    EXPECT_EQ(b.get_zone("zone_2"), "in2");
}

TEST(ZBuffer, ZoneOnOffAndAppendsThatKeepTheCurrentZone) {
    ZBuffer b;
    b.zone_off("elsewhere");
    EXPECT_EQ(b.current_zone(), "") << "zone_off does nothing on the default zone";

    EXPECT_EQ(b.zone_on("a"), "");
    EXPECT_EQ(b.zone_on("b"), "a");
    b.zone_off();
    EXPECT_EQ(b.current_zone(), "");
    b.zone_on("b");
    b.zone_off("a");
    EXPECT_EQ(b.current_zone(), "a");

    b.out1("side", "<p>");
    b.outz("other", "x", 3);
    EXPECT_EQ(b.current_zone(), "a");
    EXPECT_EQ(b.get_zone("side"), "<p>");
    EXPECT_EQ(b.get_zone("other"), "x3");

    b.out_ln({"l1", "l2"});
    EXPECT_EQ(b.get_zone("a"), "l1\nl2\n");
}

TEST(ZBuffer, AppendingToAZoneThatDoesNotExistFailsAndLeavesTheBufferUsable) {
    ZBuffer b;
    b.zone_on("a");
    b.zone_off("missing");
    EXPECT_THROW(b.outx("lost"), std::logic_error);
    EXPECT_THROW(b.out_ln({"lost"}), std::logic_error);
    EXPECT_EQ(b.get_zone("missing"), "?missing");
    b.zone_on("a");
    b.outx("kept");
    EXPECT_EQ(b.get_zone("a"), "kept");
}

TEST(ZBuffer, CleanZoneAndCalcAllZone) {
    ZBuffer b;
    b.outz("t", "T");
    EXPECT_EQ(b.get_zone("t"), "T");
    b.outz("t", "pending");
    b.clean_zone("t");
    EXPECT_EQ(b.get_zone("t"), "");
    b.outz("t", "U");
    EXPECT_EQ(b.get_zone("t"), "U");
    b.clean_zone("nothing");  // no zone: nothing happens
    EXPECT_EQ(b.get_zone("nothing"), "?nothing");

    ZBuffer c;
    c.outz("second", "2");
    c.outx("first");
    c.outz("empty");
    const auto& all = c.calc_all_zone();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (std::pair<std::string, std::string>{"", "first"}));
    EXPECT_EQ(all[1], (std::pair<std::string, std::string>{"second", "2"}));
}

struct ReplaceCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> zones;  // "" value: zone made empty
    Value extra;
    std::string content;
    std::string expected;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class FieldReplace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(FieldReplace, FillsMarkers) {
    const auto& c = GetParam();
    ZBuffer b;
    for (const auto& [zone, text] : c.zones) {
        if (text.empty()) b.outz(zone);
        else b.outz(zone, text);
    }
    EXPECT_EQ(b.field_replace(c.content, c.extra), c.expected);
}

const Value no_extra = Value::object();
const Value title_extra = Value{{"title", "Extra"}};

INSTANTIATE_TEST_SUITE_P(
    Markers, FieldReplace,
    ::testing::Values(
        ReplaceCase{"default_used", {}, no_extra, "<h1>[!title|Home]</h1>", "<h1>Home</h1>"},
        ReplaceCase{"no_default", {}, no_extra, "[!title]", "?title."},
        ReplaceCase{"extra_wins_over_default", {}, title_extra, "[!title|Home] [!title]",
                    "Extra Extra"},
        ReplaceCase{"zone_wins_over_extra", {{"title", "Zone"}}, title_extra,
                    "[!title|Home] [!title]", "Zone Zone"},
        ReplaceCase{"empty_zone_placeholder", {{"title", ""}}, title_extra, "[!title|Home]",
                    "?title"},
        ReplaceCase{"empty_default", {}, no_extra, "a[!title|]b", "ab"},
        ReplaceCase{"extra_parts_ignored", {}, no_extra, "[!a|b|c]", "b"},
        ReplaceCase{"default_zone_placeholder", {}, no_extra, "[!|x]", "?"},
        ReplaceCase{"default_zone_text", {{"", "D"}}, no_extra, "[!|x]", "D"},
        ReplaceCase{"unclosed_marker", {}, no_extra, "a [!title and more", "a [!title and more"},
        ReplaceCase{"bracket_right_after", {}, no_extra, "x [!] y", "x [!] y"},
        ReplaceCase{"bracket_as_first_field_char", {}, no_extra, "[!]x]", "?]x."},
        ReplaceCase{"marker_not_across_lines", {}, no_extra, "[!ti\ntle]", "[!ti\ntle]"},
        ReplaceCase{"value_brings_marker", {{"a", "<[!b]>"}, {"b", "B"}}, no_extra, "[!a]",
                    "<B>"},
        ReplaceCase{"no_markers", {}, no_extra, "plain [text] !", "plain [text] !"},
        ReplaceCase{"all_occurrences", {}, Value{{"n", 7}}, "[!n]+[!n]=[!n|0]", "7+7=7"},
        ReplaceCase{"extra_float_as_text", {}, Value{{"p", 4.0}}, "[!p]", "4.0"},
        ReplaceCase{"different_defaults_distinct", {}, no_extra, "[!a|1][!a|2]", "12"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZBuffer, ReplacementLoopsStopAtTheBound) {
    struct Loop {
        std::string zone_text;
    };
    for (const Loop& loop : {Loop{"[!a]"}, Loop{"x[!a]"}, Loop{"[!a][!a]"}}) {
        mvtest::ConsoleCapture console;
        ZBuffer b;
        b.outz("a", loop.zone_text);
        std::string out = b.field_replace("<[!a]>", Value::object());
        EXPECT_NE(out.find("[!a]"), std::string::npos) << loop.zone_text;
        EXPECT_LE(out.size(), ZBuffer::max_replace_size);
        EXPECT_TRUE(console.has("field_replace: markers left")) << loop.zone_text;
    }
    // A chain through two zones is stopped the same way.
    ZBuffer b;
    b.outz("a", "[!b]");
    b.outz("b", "[!a]");
    mvtest::ConsoleCapture console;
    EXPECT_NE(b.field_replace("[!a]", Value::object()).find("[!"), std::string::npos);
}

TEST(ZBuffer, ExtraIsNotChangedAndZoneReadsAreKept) {
    ZBuffer b;
    b.outz("z", "one");
    Value extra = {{"k", "v"}};
    EXPECT_EQ(b.field_replace("[!z][!k]", extra), "onev");
    EXPECT_EQ(extra, (Value{{"k", "v"}}));
    b.outz("z", "two");
    EXPECT_EQ(b.field_replace("[!z]", extra), "onetwo");
}

TEST(ZSimpleBuffer, SkipsNullsAndKeepsPieces) {
    mv::ZSimpleBuffer s("n");
    EXPECT_EQ(s.name, "n");
    s._("a", Value(nullptr), 2);
    EXPECT_EQ(s._res(), "a2");
    EXPECT_EQ(s._res(), "a2");
    s._clear();
    EXPECT_EQ(s._res(), "");
}

}  // namespace
