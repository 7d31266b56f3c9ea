/*
 * Checks the structured dump line by line: values or hand-built DumpNode trees go through
 * lines_dump, and the resulting list of strings is compared with the expected one. Each nesting
 * level indents by two blanks. Blocks carry an identity, so one met again becomes a reference to
 * the line where it began, which also ends cycles. Nesting depth and total length have limits that
 * replace a block by a single marker line. The last tests cover objects read through property
 * getters and the functions that join or print the lines, with ConsoleCapture catching what is
 * printed.
 */
#include "foundation/dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/console.h"
#include "support/console.h"

namespace {

using mv::DumpNode;
using mv::DumpProperty;
using mv::DumpRef;
using mv::Value;
using Lines = std::vector<std::string>;

DumpRef num(long long n) { return DumpNode::make_scalar(Value(n)); }

// Takes blanks and not levels: a line at depth 500 needs 1000.
std::string ind(int blanks, const std::string& text) {
    return std::string(static_cast<std::size_t>(blanks), ' ') + text;
}

// Gives the identity in the hexadecimal form that ends the limit markers. The ids map of
// generate_dump_lines uses the same number written in decimal.
std::string hex_id(const DumpRef& node) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%jx", static_cast<std::uintmax_t>(mv::dump_identity(*node)));
    return buf;
}

// Breaks reference cycles built by a test so the nodes are freed.
struct CycleBreaker {
    // One node from each cycle is enough, since emptying it cuts the loop and lets the others go.
    std::vector<DumpRef> nodes;
    // Runs on scope exit, so the nodes are released even when an assertion fails first.
    ~CycleBreaker() {
        for (auto& n : nodes) n->clear_members();
    }
};

using mvtest::ConsoleCapture;

// --- scalars --------------------------------------------------------------------------

TEST(DumpScalars, FiveValuesAtLevelZeroLabelledByPosition) {
    EXPECT_EQ(mv::lines_dump(5, "abc", nullptr, true, 1.5),
              (Lines{"0: 5", "1: \"abc\"", "2: None", "3: True", "4: 1.5"}));
}

TEST(DumpScalars, ShownForms) {
    struct Case {
        Value value;
        std::string shown;
    };
    // Floats follow the same forms as the text formatter, but texts are put between double quotes
    // as they are. A text with a line break therefore stays one element of the list although it
    // prints as two lines.
    const std::vector<Case> cases = {
        {Value(-42), "-42"},
        {Value(18446744073709551615ULL), "18446744073709551615"},
        {Value(false), "False"},
        {Value(0.0), "0.0"},
        {Value(2.0), "2.0"},
        {Value(-0.25), "-0.25"},
        {Value(0.1), "0.1"},
        {Value(1e-05), "1e-05"},
        {Value(0.0001), "0.0001"},
        {Value(1e16), "1e+16"},
        {Value(1e15), "1000000000000000.0"},
        {Value(""), "\"\""},
        {Value("it's \"x\"\nnext"), "\"it's \"x\"\nnext\""},  // nothing escaped
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mv::lines_dump(c.value), Lines{"0: " + c.shown}) << c.value.dump();
    }
}

TEST(DumpScalars, LongTextsAreCutByCharacters) {
    const std::string ascii80(80, 'x');
    // The letter changes at the cut, so the expected result shows exactly where the text was
    // shortened: 80 characters are kept whole, while 81 become the first 70 followed by " ...".
    const std::string ascii81 = std::string(70, 'a') + std::string(11, 'b');
    std::string accented81, accented70;
    for (int i = 0; i < 81; ++i) accented81 += "\xC3\xA9";  // é, two bytes each
    for (int i = 0; i < 70; ++i) accented70 += "\xC3\xA9";
    // Drops one two-byte character, leaving 80 characters in 160 bytes. It must come out whole,
    // which a limit counted in bytes would not allow.
    std::string accented80 = accented81.substr(2);

    EXPECT_EQ(mv::lines_dump(ascii80), Lines{"0: \"" + ascii80 + "\""});
    EXPECT_EQ(mv::lines_dump(ascii81), Lines{"0: \"" + std::string(70, 'a') + " ...\""});
    EXPECT_EQ(mv::lines_dump(accented80), Lines{"0: \"" + accented80 + "\""});
    EXPECT_EQ(mv::lines_dump(accented81), Lines{"0: \"" + accented70 + " ...\""});
}

// --- structures -----------------------------------------------------------------------

TEST(DumpStructures, NestedListLinesAndIds) {
    DumpRef inner = DumpNode::make_list({num(2)});
    DumpRef outer = DumpNode::make_list({num(1), inner});

    mv::SObject result = mv::generate_dump_lines(outer);
    EXPECT_EQ(result.field_names(), (std::vector<std::string>{"lines", "ids"}));
    EXPECT_EQ(result.get("lines"), Value({"0:[", "  0: 1", "  1:[", "    0: 2", "  ]", "]"}));

    // Maps each block's identity, as decimal text, to the index of its opening line: the outer
    // list opens at 0 and the inner one at 2. Scalars get no entry, hence the size of 2.
    const Value& ids = result.get("ids");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids.at(std::to_string(mv::dump_identity(*outer))), 0);
    EXPECT_EQ(ids.at(std::to_string(mv::dump_identity(*inner))), 2);
}

TEST(DumpStructures, KindsHeaderMembersAndClosingLine) {
    mv::SObject rec;
    rec.set("a", 1);
    rec.set("b", 2);
    DumpRef f = DumpNode::make_callable("f");

    struct Case {
        const char* name;
        DumpRef value;
        Lines lines;
    };
    // The bracket pair tells the kinds apart. List elements are labelled by index, but those of a
    // fixed sequence have an empty label, which leaves "  : 1". An empty block still takes two
    // lines, while a callable takes one and has no closing line.
    const std::vector<Case> cases = {
        {"map with text and number keys",
         DumpNode::make_map({{Value("a"), num(1)}, {Value(2), DumpNode::make_scalar(3.5)}}),
         {"0:{", "  a: 1", "  2: 3.5", "}"}},
        {"fixed sequence", DumpNode::make_tuple({num(1), num(2)}), {"0:(", "  : 1", "  : 2", ")"}},
        {"record", mv::dump_args(rec)[0], {"0:<SObject", "  a: 1", "  b: 2", ">"}},
        {"function", f, {"0: callable:f"}},
        {"map holding the function", DumpNode::make_map({{Value("k"), f}}), {"0:{", "  k: callable:f", "}"}},
        {"callable without readable name", DumpNode::make_callable(std::nullopt), {"0: callable: ???????"}},
        {"empty list", DumpNode::make_list(), {"0:[", "]"}},
        {"nested record in a map",
         DumpNode::make_map({{Value("r"), DumpNode::make_record("CRound", {{"n", num(3)}})}}),
         {"0:{", "  r:<CRound", "    n: 3", "  >", "}"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mv::lines_dump(c.value), c.lines) << c.name;
    }
}

TEST(DumpStructures, ValuesConvertToMapsAndLists) {
    const Value v = Value::parse(R"({"z": [1, {"k": null}], "a": "t", "n": {}})");
    // Map keys keep the order they were parsed in, so z comes before a.
    EXPECT_EQ(mv::lines_dump(v), (Lines{"0:{", "  z:[", "    0: 1", "    1:{", "      k: None", "    }", "  ]",
                                        "  a: \"t\"", "  n:{", "  }", "}"}));
}

TEST(DumpStructures, DerivedRecordShowsItsClassNameAndFieldOrder) {
    // The header takes its name from this override, reached through the shared pointer, so a
    // derived record needs nothing else to show under its own name.
    struct CPlayer : mv::SObject {
        std::string class_name() const override { return "CPlayer"; }
    };
    auto player = std::make_shared<CPlayer>();
    player->set("Nom", "Dupont");
    player->set("Elo", 1850);
    player->set("Nom", "Durand");  // keeps its first place
    player->set("Scores", Value::array({1, 0.5}));

    EXPECT_EQ(mv::lines_dump(player), (Lines{"0:<CPlayer", "  Nom: \"Durand\"", "  Elo: 1850", "  Scores:[", "    0: 1",
                                             "    1: 0.5", "  ]", ">"}));
}

// --- shared and cyclic values ---------------------------------------------------------

TEST(DumpIdentity, ListHoldingItselfShowsAReferenceLine) {
    DumpRef self = DumpNode::make_list({num(1)});
    CycleBreaker guard{{self}};
    // The list must exist before it can hold itself, so the self-reference is added afterwards.
    // The dump then meets a block it has already opened and writes the line number of that
    // opening, 0, instead of descending again.
    self->items.push_back(self);
    EXPECT_EQ(mv::lines_dump(self), (Lines{"0:[", "  0: 1", "  1: ====> line=0. ", "]"}));
}

TEST(DumpIdentity, IndirectCycleThroughARecord) {
    DumpRef list = DumpNode::make_list();
    DumpRef rec = DumpNode::make_record("SObject", {{"back", list}});
    // The loop runs from list to rec and back, so clearing the list alone opens it.
    CycleBreaker guard{{list}};
    list->items.push_back(num(0));
    list->items.push_back(rec);
    EXPECT_EQ(mv::lines_dump(rec), (Lines{"0:<SObject", "  back:[", "    0: 0", "    1: ====> line=0. ", "  ]", ">"}));
}

TEST(DumpIdentity, SameValueTwiceIsWrittenOnceThenReferenced) {
    const Lines expected{"0:[", "  0: 7", "]", "1: ====> line=0. "};

    DumpRef node = DumpNode::make_list({num(7)});
    EXPECT_EQ(mv::lines_dump(node, node), expected);

    const Value v = Value::array({7});
    EXPECT_EQ(mv::lines_dump(v, v), expected);

    mv::SObject rec;
    rec.set("x", 7);
    EXPECT_EQ(mv::lines_dump(rec, rec), (Lines{"0:<SObject", "  x: 7", ">", "1: ====> line=0. "}));

    // Shared inside one value, too.
    DumpRef shared = DumpNode::make_map({{Value("k"), num(1)}});
    EXPECT_EQ(mv::lines_dump(DumpNode::make_list({shared, shared})),
              (Lines{"0:[", "  0:{", "    k: 1", "  }", "  1: ====> line=1. ", "]"}));
}

TEST(DumpIdentity, EqualButDistinctValuesAreEachWrittenInFull) {
    const Value a = Value::array({7});
    const Value b = Value::array({7});
    const Lines expected{"0:[", "  0: 7", "]", "1:[", "  0: 7", "]"};
    // Identity decides and not content, so two equal arrays are both written out.
    EXPECT_EQ(mv::lines_dump(a, b), expected);
    // Temporaries converted one after the other may reuse one address.
    EXPECT_EQ(mv::lines_dump(std::vector<int>{7}, std::vector<int>{7}), expected);
}

// --- limits ---------------------------------------------------------------------------

TEST(DumpLimits, DeepNestingStopsAboveLevel1000) {
    // 501 lists nested inside one outer list.
    DumpRef innermost = DumpNode::make_list();
    // Wrapping 501 times gives 502 lists, at depths 0 to 501. Depth 500 is indented by 1000 blanks
    // and is still opened; depth 501 would need 1002 and becomes the marker. That makes 501
    // opening lines, one marker and 501 closing lines, 1003 in all.
    DumpRef top = innermost;
    for (int i = 0; i < 501; ++i) top = DumpNode::make_list({top});

    const Lines lines = mv::lines_dump(top);
    ASSERT_EQ(lines.size(), 1003u);
    EXPECT_EQ(lines[0], "0:[");
    EXPECT_EQ(lines[500], ind(1000, "0:["));
    EXPECT_EQ(lines[501], ind(1002, "0: ????? TOO DEEP stop detail" + hex_id(innermost)));
    EXPECT_EQ(lines[502], ind(1000, "]"));
    EXPECT_EQ(lines[1002], "]");
}

TEST(DumpLimits, DeeplyNestedValueIsBounded) {
    Value v = Value::array();
    // Far deeper than the limit, yet the size is the same as above, because nothing below the
    // marker is visited. The identity belongs to a node made during conversion, so the check stops
    // at "0x".
    for (int i = 0; i < 3000; ++i) v = Value::array({std::move(v)});
    const Lines lines = mv::lines_dump(v);
    ASSERT_EQ(lines.size(), 1003u);
    EXPECT_EQ(lines[501].rfind(ind(1002, "0: ????? TOO DEEP stop detail0x"), 0), 0u) << lines[501];
}

TEST(DumpLimits, ScalarsAreNeverLimited) {
    Value flat = Value::array();
    // Twice the line limit for blocks, to show that plain values do not count as blocks and are
    // written past it. Element i lands on line i + 1.
    for (int i = 0; i < 20000; ++i) flat.push_back(i);
    const Lines lines = mv::lines_dump(flat);
    ASSERT_EQ(lines.size(), 20002u);
    EXPECT_EQ(lines[10001], "  10000: 10000");
    EXPECT_EQ(lines[20000], "  19999: 19999");
    EXPECT_EQ(lines[20001], "]");
}

TEST(DumpLimits, BlocksStopAfter10000Lines) {
    std::vector<DumpRef> inner;
    for (int i = 0; i < 4000; ++i) inner.push_back(DumpNode::make_list({num(i)}));
    DumpRef outer = DumpNode::make_list(inner);
    // A callable after the limit is still written.
    outer->items.push_back(DumpNode::make_callable("g"));

    const Lines lines = mv::lines_dump(outer);
    // 10003 lines up to the end of list 3333, then 666 markers, the callable and the closing
    // bracket.
    ASSERT_EQ(lines.size(), 10671u);
    EXPECT_EQ(lines[10000], "  3333:[");
    EXPECT_EQ(lines[10001], "    0: 3333");
    EXPECT_EQ(lines[10002], "  ]");
    EXPECT_EQ(lines[10003], "  3334: ????? LONG DUMP stop detail" + hex_id(inner[3334]));
    EXPECT_EQ(lines[10668], "  3999: ????? LONG DUMP stop detail" + hex_id(inner[3999]));
    EXPECT_EQ(lines[10669], "  4000: callable:g");
    EXPECT_EQ(lines[10670], "]");
}

// --- other objects --------------------------------------------------------------------

TEST(DumpObjects, PublicPropertiesInCharacterCodeOrder) {
    // Properties are read through a getter, so a ready-made node has to be wrapped in a function
    // that returns it.
    auto value_of = [](DumpRef v) { return [v] { return v; }; };
    DumpRef obj = DumpNode::make_object("Request", [&] {
        return std::vector<DumpProperty>{
            {"path", value_of(DumpNode::make_scalar("/x"))},
            {"_private", value_of(num(1))},
            {"Method", value_of(DumpNode::make_scalar("GET"))},
            {"args", value_of(DumpNode::make_map({{Value("q"), num(2)}}))},
        };
    });
    // Uppercase sorts before lowercase in character codes, which puts Method ahead of args and
    // path. The property starting with an underscore is left out.
    EXPECT_EQ(mv::lines_dump(obj),
              (Lines{"0:?<Request", "  Method: \"GET\"", "  args:{", "    q: 2", "  }", "  path: \"/x\"", "?>"}));
}

TEST(DumpObjects, UnreadablePropertiesAreMarkedAndSkipped) {
    // A property whose own dump fails partway: an object whose property list cannot be read.
    DumpRef broken = DumpNode::make_object(
        "Broken", []() -> std::vector<DumpProperty> { throw std::runtime_error("no properties"); });
    // Property b fails when its getter is called, and c fails later, while the list it returned is
    // being dumped.
    DumpRef obj = DumpNode::make_object("Req", [&] {
        return std::vector<DumpProperty>{
            {"a", [] { return num(1); }},
            {"b", []() -> DumpRef { throw std::runtime_error("cannot read"); }},
            {"c",
             [&] {
                 return DumpNode::make_list({num(5), broken});
             }},
            {"d", [] { return num(4); }},
        };
    });
    // A failed property leaves a marker line carrying the object's own label, "k:?b?", and the
    // dump goes on with the next one. Lines already written for c stay, so its list appears
    // without a closing bracket before the "k:?c?" marker.
    const Lines expected{"0:{",     "  k:?<Req", "    a: 1", "  k:?b?", "    c:[", "      0: 5", "      1:?<Broken",
                         "  k:?c?", "    d: 4",  "  ?>",     "}"};
    EXPECT_EQ(mv::lines_dump(DumpNode::make_map({{Value("k"), obj}})), expected);
}

TEST(DumpObjects, UnreadablePropertyListReachesTheCallerAndWritesNothing) {
    DumpRef broken = DumpNode::make_object(
        "Broken", []() -> std::vector<DumpProperty> { throw std::runtime_error("no properties"); });
    // No enclosing object property is there to absorb the failure, so the exception leaves the
    // dump, unlike in the test above.
    EXPECT_THROW(mv::lines_dump(DumpNode::make_list({broken})), std::runtime_error);

    ConsoleCapture console;
    // The first value could be dumped without trouble, but nothing is printed: the lines for all
    // arguments are built before the first one is written.
    EXPECT_THROW(mv::zdump(num(1), broken), std::runtime_error);
    EXPECT_THROW(mv::sp_dump(broken), std::runtime_error);
    EXPECT_EQ(console.text(), "");
}

// --- presentations --------------------------------------------------------------------

TEST(DumpPresentations, TextAndHtmlJoins) {
    const Value one = Value::array({1});
    // The separator goes between lines and not after the last one, so the text has no trailing
    // break, and no arguments give an empty text.
    EXPECT_EQ(mv::s_dump(one), "0:[\n  0: 1\n]");
    EXPECT_EQ(mv::htm_dump(one), "0:[<br>  0: 1<br>]");
    EXPECT_EQ(mv::htm_dump("<b>"), "0: \"<b>\"");  // not escaped
    EXPECT_EQ(mv::s_dump(), "");
}

TEST(DumpPresentations, ConsoleLayouts) {
    const Value one = Value::array({1});
    {
        ConsoleCapture console;
        mv::zdump(one);
        // Line numbers are right-aligned in five columns and followed by two blanks. They start at
        // 0, the same count that the "====> line=" references use.
        EXPECT_EQ(console.text(), "    0  0:[\n    1    0: 1\n    2  ]\n");
    }
    {
        ConsoleCapture console;
        mv::sp_dump(one);
        // Each line is followed by " - ", the last one included, and a single line break ends the
        // whole. The double blank before "0: 1" is that line's own indentation.
        EXPECT_EQ(console.text(), "0:[ -   0: 1 - ] - \n");
    }
}

}  // namespace
