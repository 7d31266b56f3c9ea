/*
 * Checks ZBuffer, which gathers text in named zones and fills [!name|default] markers from them,
 * and the smaller ZSimpleBuffer. A marker takes its value from the zone of that name, then from
 * the extra values, then from its own default, and failing these becomes "?name.". Filled text may
 * bring in new markers, which are filled in turn, so many tests here are about loops, growth and
 * the bounds that stop them. A slow model, fill_pass_by_pass, gives the expected result for random
 * texts. Where a message is checked, the ConsoleCapture has to be made before field_replace runs.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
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
    // The default zone has the empty name, so its placeholder is a bare "?"; an unknown zone reads
    // the same way, as "?" and its name.
    EXPECT_EQ(b.get_zone(""), "?");
    EXPECT_EQ(b.get_zone("never"), "?never");

    b.outx("a", 1);
    EXPECT_EQ(b.get_zone(""), "a1");
    // A null is written as "None" here, whereas ZSimpleBuffer skips it.
    b.outx("b", 2.0, Value(nullptr));
    EXPECT_EQ(b.get_zone(""), "a1b2.0None");
    // A second read must not join the same pieces again.
    EXPECT_EQ(b.get_zone(""), "a1b2.0None");

    b.outz("z");
    EXPECT_EQ(b.get_zone("z"), "?z") << "a zone that never held text reads as its placeholder";
    b.outz("z", "");
    EXPECT_EQ(b.get_zone("z"), "?z") << "empty pieces are no text";
}

TEST(ZBuffer, ZoneStackNestsAndNumbersAutomaticZones) {
    ZBuffer b;
    EXPECT_EQ(b.zone_push("named"), "named");
    // A named push does not use up a number, so the first automatic zone is still zone_1.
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
    // Popping with nothing left on the stack is allowed and stays on the default zone.
    b.zone_pop();
    EXPECT_EQ(b.current_zone(), "");
    EXPECT_EQ(b.get_zone("zone_2"), "in2");
}

TEST(ZBuffer, ZoneOnOffAndAppendsThatKeepTheCurrentZone) {
    ZBuffer b;
    b.zone_off("elsewhere");
    EXPECT_EQ(b.current_zone(), "") << "zone_off does nothing on the default zone";

    // zone_on answers with the zone that was current before the call.
    EXPECT_EQ(b.zone_on("a"), "");
    EXPECT_EQ(b.zone_on("b"), "a");
    // There is no nesting here, unlike zone_push: after "a" then "b", zone_off without a name goes
    // to the default zone and not back to "a".
    b.zone_off();
    EXPECT_EQ(b.current_zone(), "");
    b.zone_on("b");
    b.zone_off("a");
    EXPECT_EQ(b.current_zone(), "a");

    // out1 and outz write to the zone they name, creating it if needed, and leave the current zone
    // alone.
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
    // zone_off makes a zone current without creating it, so the appends that follow have nowhere
    // to go and throw. They must not create the zone on the way, which is why it still reads as
    // its placeholder. zone_on does create its zone and so brings the buffer back into use.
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
    // Cleaning drops both the text already joined, "T", and the piece still pending. The zone then
    // reads as "" and not as "?t", unlike a zone that never held text.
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
    // The default zone comes first although "second" was written before it, and a zone without
    // text is left out.
    const auto& all = c.calc_all_zone();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (std::pair<std::string, std::string>{"", "first"}));
    EXPECT_EQ(all[1], (std::pair<std::string, std::string>{"second", "2"}));
}

// One row of the marker table. The name also becomes part of the test's name, so it must be unique
// and made of letters, digits and underscores.
struct ReplaceCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> zones;  // "" value: zone made empty
    Value extra;
    std::string content;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplaceCase; without it a failing row would be shown as raw bytes.
void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class FieldReplace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(FieldReplace, FillsMarkers) {
    const auto& c = GetParam();
    ZBuffer b;
    for (const auto& [zone, text] : c.zones) {
        // Without a piece, outz only creates the zone. That is enough to hide an extra value of
        // the same name, and the marker then becomes "?title" with no dot, the dot being the sign
        // of an unknown name.
        if (text.empty())
            b.outz(zone);
        else
            b.outz(zone, text);
    }
    EXPECT_EQ(b.field_replace(c.content, c.extra), c.expected);
}

const Value no_extra = Value::object();
const Value title_extra = Value{{"title", "Extra"}};

// A field has at least one character and ends at the first "]" after it on the same line. So in
// "[!]x]" the first bracket belongs to the field "]x" and the result is "?]x.", while "[!] y"
// never closes and stays. Of "[!a|b|c]" only "b" is the default. In value_brings_marker, "[!a]"
// becomes "<[!b]>" and then "<B>".
INSTANTIATE_TEST_SUITE_P(
    Markers, FieldReplace,
    ::testing::Values(
        ReplaceCase{"default_used", {}, no_extra, "<h1>[!title|Home]</h1>", "<h1>Home</h1>"},
        ReplaceCase{"no_default", {}, no_extra, "[!title]", "?title."},
        ReplaceCase{"extra_wins_over_default", {}, title_extra, "[!title|Home] [!title]", "Extra Extra"},
        ReplaceCase{"zone_wins_over_extra", {{"title", "Zone"}}, title_extra, "[!title|Home] [!title]", "Zone Zone"},
        ReplaceCase{"empty_zone_placeholder", {{"title", ""}}, title_extra, "[!title|Home]", "?title"},
        ReplaceCase{"empty_default", {}, no_extra, "a[!title|]b", "ab"},
        ReplaceCase{"extra_parts_ignored", {}, no_extra, "[!a|b|c]", "b"},
        ReplaceCase{"default_zone_placeholder", {}, no_extra, "[!|x]", "?"},
        ReplaceCase{"default_zone_text", {{"", "D"}}, no_extra, "[!|x]", "D"},
        ReplaceCase{"unclosed_marker", {}, no_extra, "a [!title and more", "a [!title and more"},
        ReplaceCase{"bracket_right_after", {}, no_extra, "x [!] y", "x [!] y"},
        ReplaceCase{"bracket_as_first_field_char", {}, no_extra, "[!]x]", "?]x."},
        ReplaceCase{"marker_not_across_lines", {}, no_extra, "[!ti\ntle]", "[!ti\ntle]"},
        ReplaceCase{"value_brings_marker", {{"a", "<[!b]>"}, {"b", "B"}}, no_extra, "[!a]", "<B>"},
        ReplaceCase{"no_markers", {}, no_extra, "plain [text] !", "plain [text] !"},
        ReplaceCase{"all_occurrences", {}, Value{{"n", 7}}, "[!n]+[!n]=[!n|0]", "7+7=7"},
        ReplaceCase{"extra_float_as_text", {}, Value{{"p", 4.0}}, "[!p]", "4.0"},
        ReplaceCase{"different_defaults_distinct", {}, no_extra, "[!a|1][!a|2]", "12"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZBuffer, ReplacementLoopsStopAtTheBound) {
    struct Loop {
        std::string zone_text;
    };
    // The three values bring back a text of equal length, one that grows by a character, and one
    // that doubles. The first never grows, so a limit on size alone would not end it.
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
    // Either name may be the one left when the loop is stopped, so only the opening is looked for.
    EXPECT_NE(b.field_replace("[!a]", Value::object()).find("[!"), std::string::npos);
}

// Pass by pass, as a page template is defined to be filled: the leftmost marker, every
// occurrence of its text replaced, then again from the start. Slow on purpose; nothing when
// it has not ended within `max_passes`.
std::optional<std::string> fill_pass_by_pass(const std::map<std::string, std::string>& zones,
                                             const std::map<std::string, std::string>& extra, std::string text,
                                             int max_passes = 200) {
    for (int pass = 0; pass < max_passes; ++pass) {
        std::optional<std::pair<std::size_t, std::size_t>> marker;
        // A "[!" that finds no bracket on its line is passed over and the search goes on one
        // character further, so a later opening can still be the leftmost marker.
        for (std::size_t pos = text.find("[!"); pos != std::string::npos && !marker; pos = text.find("[!", pos + 1)) {
            if (pos + 2 >= text.size() || text[pos + 2] == '\n') continue;
            // Starting at pos + 3 makes the first field character free to be a "]". In "[!]x]" the
            // scan begins at "x" and stops at index 4, which gives the range 0 to 5 and the field
            // "]x".
            for (std::size_t i = pos + 3; i < text.size() && text[i] != '\n'; ++i)
                if (text[i] == ']') {
                    marker = std::make_pair(pos, i + 1);
                    break;
                }
        }
        if (!marker) return text;
        const std::string whole = text.substr(marker->first, marker->second - marker->first);
        // Three characters go: the two of "[!" and the closing bracket.
        const std::string field = whole.substr(2, whole.size() - 3);
        const std::size_t bar = field.find('|');
        const std::string name = field.substr(0, bar);
        std::string value;
        if (name.empty()) {
            value = "?";  // the default zone always exists; these tests never fill it
        } else if (zones.count(name)) {
            // The order of these branches is the rule under test: an existing zone wins even when
            // it is empty, and the default counts only when neither zone nor extra has the name.
            value = zones.at(name).empty() ? "?" + name : zones.at(name);
        } else if (extra.count(name)) {
            value = extra.at(name);
        } else if (bar != std::string::npos) {
            // The default ends at a second bar, if there is one, and anything after it is dropped.
            const std::size_t next = field.find('|', bar + 1);
            value = field.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1);
        } else {
            value = "?" + name + ".";
        }
        std::string out;
        std::size_t from = 0;
        // Matches the whole marker text, so "[!a|1]" and "[!a|2]" are filled separately. Positions
        // refer to the old text, so a value just put in is not searched until the next pass.
        for (std::size_t pos = text.find(whole); pos != std::string::npos; pos = text.find(whole, from)) {
            out.append(text, from, pos - from);
            out += value;
            from = pos + whole.size();
        }
        out.append(text, from);
        text = std::move(out);
        // A value that multiplies its own marker would grow without end; giving up here makes the
        // caller skip the round, as running out of passes does.
        if (text.size() > 100000) return std::nullopt;
    }
    return std::nullopt;
}

// Texts made of the pieces that matter to markers, drawn at random (fixed seed).
class MarkerTexts {
public:
    explicit MarkerTexts(unsigned seed) : rng_(seed) {}
    std::string next(std::size_t max_pieces) {
        // "[!" is listed twice to be drawn twice as often as any other piece.
        static const std::vector<std::string> pieces = {"[!", "[!", "]",  "[", "!",    "a",    "b",
                                                        "c",  "|",  "\n", "x", "[!a]", "[!b]", "[!]"};
        std::string out;
        // The standard fixes the numbers mt19937 gives for a seed but not what its distributions
        // make of them, so plain remainders keep the texts the same on every platform. The count
        // may be 0, which gives an empty text.
        const std::size_t n = rng_() % (max_pieces + 1);
        for (std::size_t i = 0; i < n; ++i) out += pieces[rng_() % pieces.size()];
        return out;
    }
    // Gives a number from 0 to n - 1; n must not be 0.
    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

private:
    std::mt19937 rng_;
};

TEST(ZBuffer, OneScanFillsAsPassesOverTheWholeTextDo) {
    MarkerTexts texts(20240611);
    int compared = 0;
    for (int round = 0; round < 30000; ++round) {
        std::map<std::string, std::string> zones;
        std::map<std::string, std::string> extra;
        // Each zone is left out about one time in three, so its markers also reach the extra value
        // or the default.
        for (const char* name : {"a", "b"})
            if (texts.pick(3) != 0) zones[name] = texts.next(4);
        if (texts.pick(2) != 0) extra["c"] = texts.next(4);
        // "a" can be a zone and an extra value in the same round, which puts the precedence
        // between them to the test.
        if (texts.pick(2) != 0) extra["a"] = texts.next(2);
        const std::string content = texts.next(14);
        auto expected = fill_pass_by_pass(zones, extra, content);
        if (!expected) continue;  // a value that brings back its own marker
        ZBuffer b;
        for (const auto& [zone, text] : zones) {
            if (text.empty())
                b.outz(zone);
            else
                b.outz(zone, text);
        }
        Value x = Value::object();
        for (const auto& [k, v] : extra) x[k] = v;
        mvtest::ConsoleCapture console;
        const std::string got = b.field_replace(content, x);
        ++compared;
        if (got == *expected) continue;
        ASSERT_EQ(got.substr(0, 2000), expected->substr(0, 2000))
            << "content: " << testing::PrintToString(content) << "\nzones: " << testing::PrintToString(zones)
            << "\nextra: " << testing::PrintToString(extra);
    }
    // Keeps the comparison from becoming empty: at most 1999 of the 30000 rounds may have been
    // skipped.
    EXPECT_GT(compared, 28000);
}

std::string repeated(const std::string& piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Texts that made each pass rescan the page: each must come back in one scan.
TEST(ZBuffer, HostileTextsAreFilledInOneScan) {
    const std::string opens = repeated("[!", 500);
    {
        // An event name that brings back its own marker after a line of open markers.
        ZBuffer b;
        b.outz("event_name", opens + "\n[!event_name]");
        mvtest::ConsoleCapture console;
        // The value comes in twice. The page's marker has a default, so its text differs from the
        // "[!event_name]" inside the value, and that one is still filled once. Only then does a
        // marker bring back its own text, which is left standing. The open markers cannot close,
        // as the bracket is on another line.
        EXPECT_EQ(b.field_replace("<title>[!event_name|Tournoi]</title>", Value::object()),
                  "<title>" + opens + "\n" + opens + "\n[!event_name]</title>");
        EXPECT_TRUE(console.has("field_replace: markers left as they stand: [!event_name] brings itself back"))
            << console.text();
    }
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    };
    std::string distinct, distinct_filled;
    // Each marker has a text of its own, such as "[!k7]" giving "?k7.", so filling one never fills
    // another and going pass by pass would take 50000 passes.
    for (int i = 0; i < 50000; ++i) {
        distinct += "[!k" + std::to_string(i) + "]";
        distinct_filled += "?k" + std::to_string(i) + ".";
    }
    const std::string many_opens = repeated("[!", 200000);
    // With one bracket at the end, the leftmost "[!" takes everything up to it as its name, hence
    // "?", the remaining openings and "x.". In the last row the 30000 pieces pair up into 15000
    // markers "[!][!]", each becoming "?][!."; what follows the first "?]" is then 14999 times
    // "[!.?]" and one "[!.]".
    const Case cases[] = {
        {"open markers without a bracket", many_opens + "\n" + many_opens, many_opens + "\n" + many_opens},
        {"one bracket after many open markers", many_opens + "x]", "?" + many_opens.substr(2) + "x."},
        {"open markers on every line", repeated("[![!x\n", 50000), repeated("[![!x\n", 50000)},
        {"many distinct markers", distinct, distinct_filled},
        // "[!][!]" everywhere at once, then "[!.?]" across what that brought in, then "[!.]".
        {"fields opening with a bracket", repeated("[!]", 30000) + "]", "?]" + repeated("?.?.", 14999) + "?.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZBuffer b;
        EXPECT_EQ(b.field_replace(c.content, Value::object()), c.expected);
    }

    // Values that double at every level: stopped at the size bound, the rest as it stands.
    ZBuffer b;
    // Each level holds the next one twice, so z0 in full would be 2 to the power 40 leaves.
    for (int level = 0; level < 40; ++level)
        b.outz("z" + std::to_string(level),
               "[!z" + std::to_string(level + 1) + "][!z" + std::to_string(level + 1) + "]");
    b.outz("z40", "leaf");
    mvtest::ConsoleCapture console;
    const std::string out = b.field_replace("<[!z0]>", Value::object());
    EXPECT_LE(out.size(), ZBuffer::max_replace_size);
    // The start is filled down to the leaves before the bound is met, so whatever is left unfilled
    // comes after it.
    EXPECT_EQ(out.rfind("<leafleaf", 0), 0u);
    EXPECT_TRUE(console.has("field_replace: markers left as they stand")) << console.text();
}

// Found by fuzzing: two values that bring each other back twice over, with an opening
// bracket left in front. Each replacement looked at every value still open, so the scan
// grew with the square of its length and ran for minutes within its bound of work.
TEST(ZBuffer, ValuesBringingEachOtherBackStopWithinTheWorkBound) {
    ZBuffer b;
    // A zone name given more than once adds to the same zone, so the order counts: "a" ends up as
    // "[!b][!b]", and "b" holds the long text that names "[!a]" again. The empty pieces add no
    // text.
    const std::pair<const char*, const char*> pieces[] = {
        {"a", "[!b]"}, {"b", ""},    {"", ""},      {"@", ""},
        {"", ""},      {"[!b", ""},  {"", ""},      {"@", ""},
        {"", ""},      {"[!a]", ""}, {"a", "[!b]"}, {"b", "[!a]h0>[[!a]![!even`t[![!Y![!eV[n_ns|a|b]</a>"},
        {"tit", ""},   {"", ""}};
    for (const auto& [zone, text] : pieces) b.outz(zone, text);
    mvtest::ConsoleCapture console;
    const std::string out = b.field_replace("<]1>[!event_nam[] [!a]", Value::object());
    EXPECT_LE(out.size(), ZBuffer::max_replace_size);
    // The field runs up to the first "]", so its name is "event_nam[" with the bracket included.
    EXPECT_EQ(out.rfind("<]1>?event_nam[. ", 0), 0u) << out.substr(0, 80);  // an unknown field
    EXPECT_TRUE(console.has("field_replace: markers left as they stand")) << console.text();
}

TEST(ZBuffer, ExtraIsNotChangedAndZoneReadsAreKept) {
    ZBuffer b;
    b.outz("z", "one");
    Value extra = {{"k", "v"}};
    EXPECT_EQ(b.field_replace("[!z][!k]", extra), "onev");
    EXPECT_EQ(extra, (Value{{"k", "v"}}));
    // The replacement above has already read the zone; reading does not empty it, so the new piece
    // joins on to "one".
    b.outz("z", "two");
    EXPECT_EQ(b.field_replace("[!z]", extra), "onetwo");
}

TEST(ZSimpleBuffer, SkipsNullsAndKeepsPieces) {
    mv::ZSimpleBuffer s("n");
    EXPECT_EQ(s.name, "n");
    // The null leaves no trace, not even "None", and the number is turned into text.
    s._("a", Value(nullptr), 2);
    EXPECT_EQ(s._res(), "a2");
    EXPECT_EQ(s._res(), "a2");
    s._clear();
    EXPECT_EQ(s._res(), "");
}

}  // namespace
