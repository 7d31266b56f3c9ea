/*
 * Checks how an event file is read, merged and put in service, and how the tournament list, the
 * login switch and the path helper behave on top of it. A typical test writes YAML into a
 * temporary folder, loads it, then questions free functions such as event_param, which take no
 * event handle: the loaded event is state shared by the whole process. Order matters, because the
 * tournaments and their passwords are worked out from the loaded event when the list is first
 * asked for, not by the load. Console output is captured and compared line by line, so tests clear
 * it just before the call whose messages they check.
 */
#include "eventdb/eventfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventdb/loginswitch.h"
#include "eventdb/pathlayer.h"
#include "foundation/console.h"
#include "support/console.h"
#include "support/freshprocess.h"
#include "support/tempdir.h"
#include "support/text.h"

namespace fs = std::filesystem;
using mv::Value;

namespace {

using mvtest::replace_all;

using mvtest::ConsoleCapture;

// Puts the working folder back after a test that moved into its temporary folder.
class CwdGuard {
public:
    CwdGuard() : saved_(fs::current_path()) {}
    ~CwdGuard() { fs::current_path(saved_); }

private:
    // Taken when the guard is built, as an absolute path, so the return works from wherever the
    // test has moved to.
    fs::path saved_;
};

// Members are destroyed in reverse order of declaration: the console capture first, then the
// temporary folder, and the working folder is put back last. The guard is also built first, so it
// records the folder before the test body can change it.
class EventFileTest : public ::testing::Test {
protected:
    CwdGuard cwd;
    mvtest::TempDir tmp;
    ConsoleCapture console;

    // Writes `content` as a file of the temporary folder and loads it afresh.
    Value load(const std::string& content, const std::string& name = "event.yaml") {
        // With the default name, a second load in the same test overwrites the file of the first,
        // so the path stays the same while the content changes.
        auto file = tmp.write(name, content);
        // The flags are, in order: start from an empty event instead of merging over the current
        // one, write the sys section and record the file as the loaded event, and report a file
        // that is not there. The last is off here, which quiets a missing file but not an
        // unreadable one.
        return mv::load_event_info(file.string(), true, true, false);
    }
    // Expected paths are built from this text with a forward slash, the separator the loader is
    // expected to use in the paths it records.
    std::string dir() const { return tmp.path().string(); }
};

// ---------------------------------------------------------------------------------------
// Reading YAML

struct ScalarCase {
    std::string written;
    // Its type counts as well as its content: 60 and '60' must come back as an integer and a text.
    Value expected;
};

TEST_F(EventFileTest, PlainScalarsResolveAsYaml11AndQuotedOnesStayText) {
    // The less obvious rules of YAML 1.1: a leading 0 means octal, so 017 is 1*8+7 = 15, while 08
    // is no octal number and stays text; a colon means base 60, so 1:30 is 60+30 = 90; an exponent
    // needs a dot and a sign, so 1e3 stays text but 1.0e+3 is 1000. Integers reach up to the
    // unsigned 64-bit maximum. Only certain capitalisations of yes and no count, hence yEs as
    // text. Dates stay text too, and a tag overrides what quotes or form would give.
    const std::vector<ScalarCase> cases = {
        {"60", Value(60)},
        {"0", Value(0)},
        {"-12", Value(-12)},
        {"+7", Value(7)},
        {"1_000", Value(1000)},
        {"0x1F", Value(31)},
        {"0b101", Value(5)},
        {"017", Value(15)},
        {"1:30", Value(90)},
        {"9223372036854775807", Value(std::int64_t{9223372036854775807})},
        {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
        {"18446744073709551615", Value(std::uint64_t{18446744073709551615u})},
        {"08", Value("08")},
        {"1.5", Value(1.5)},
        {"1.", Value(1.0)},
        {".5", Value(0.5)},
        {"1.0e+3", Value(1000.0)},
        {"-2.5", Value(-2.5)},
        {"1:30.5", Value(90.5)},
        {"1e3", Value("1e3")},
        {"yes", Value(true)},
        {"Yes", Value(true)},
        {"YES", Value(true)},
        {"on", Value(true)},
        {"ON", Value(true)},
        {"true", Value(true)},
        {"True", Value(true)},
        {"no", Value(false)},
        {"NO", Value(false)},
        {"off", Value(false)},
        {"Off", Value(false)},
        {"false", Value(false)},
        {"FALSE", Value(false)},
        {"y", Value("y")},
        {"n", Value("n")},
        {"yEs", Value("yEs")},
        {"~", Value(nullptr)},
        {"null", Value(nullptr)},
        {"Null", Value(nullptr)},
        {"NULL", Value(nullptr)},
        {"", Value(nullptr)},
        {"2024-05-01", Value("2024-05-01")},
        {"Open A", Value("Open A")},
        {"'60'", Value("60")},
        {"\"yes\"", Value("yes")},
        {"'null'", Value("null")},
        {"''", Value("")},
        {"'1.5'", Value("1.5")},
        {"!!str 12", Value("12")},
        {"!!str yes", Value("yes")},
        {"!!int '12'", Value(12)},
        {"!!float 3", Value(3.0)},
        {"!!bool 'off'", Value(false)},
        {"!!null x", Value(nullptr)},
        {"! 12", Value("12")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("written: " + c.written);
        load("v: " + c.written + "\n");
        Value got = mv::event_param("v");
        // The type is checked on its own, so that an integer read where a float is due, such as 3
        // for 3.0, shows up even if the two compare equal.
        EXPECT_EQ(got.type(), c.expected.type()) << got.dump();
        EXPECT_EQ(got, c.expected);
    }
}

// NaN is unequal even to itself, so these values are tested by their nature and sign and not
// through the table of scalars above.
TEST_F(EventFileTest, SpecialFloats) {
    load("a: .inf\nb: -.INF\nc: .NaN\n");
    EXPECT_TRUE(std::isinf(mv::event_param("a").get<double>()));
    EXPECT_GT(mv::event_param("a").get<double>(), 0);
    EXPECT_LT(mv::event_param("b").get<double>(), 0);
    EXPECT_TRUE(std::isnan(mv::event_param("c").get<double>()));
}

TEST_F(EventFileTest, MapsListsAliasesAndRepeatedKeys) {
    // One document gathers a repeated key, an anchored list used again through an alias, and keys
    // that would be a number or a boolean if they stood as values.
    load(
        "event:\n  name: Open\n  name: Second\n  rounds: 9\n"
        "tournois: &t\n  - a;b\n  - [1, yes]\n"
        "copy: *t\n"
        "users:\n  123: pw\n  no: other\n");
    // a repeated key keeps its first place and takes the later value
    EXPECT_EQ(mv::event_param("event"), Value::parse(R"({"name":"Second","rounds":9})"));
    // The alias gives the whole content of the anchored list, which can then be read under its own
    // section name.
    EXPECT_EQ(mv::event_param("copy"), mv::event_param("tournois"));
    // Scalars inside nested lists are resolved like those at the top: yes becomes true, while a;b
    // stays one text for the tournament reader to split.
    EXPECT_EQ(mv::event_param("tournois"), Value::parse(R"(["a;b",[1,true]])"));
    // keys keep the text they were written with
    EXPECT_EQ(mv::event_param("users", "123"), Value("pw"));
    // As a value, no would resolve to false. Resolving keys the same way would leave a user of
    // that name impossible to find by its text.
    EXPECT_EQ(mv::event_param("users", "no"), Value("other"));
}

struct UnreadableCase {
    std::string label;
    std::string content;
    std::string reason = "";  // part of the error, when it matters
};

// A document of `levels` lists, each holding `fanout` aliases of the one before: a few
// hundred bytes that stand for fanout^levels texts.
std::string nested_aliases(int levels, int fanout) {
    // Level 0 is a single anchored text; the lists above it reach it only through aliases.
    std::string text = "l0: &l0 \"lol\"\n";
    // With two levels and a fanout of two this writes l1 as [*l0, *l0] and l2 as [*l1, *l1], so l2
    // stands for 2*2 = 4 texts. Size grows by multiplication while the file grows by one line a
    // level.
    for (int level = 1; level <= levels; ++level) {
        const std::string prev = "l" + std::to_string(level - 1);
        text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
        for (int i = 0; i < fanout; ++i) text += (i ? ", *" : "*") + prev;
        text += "]\n";
    }
    return text;
}

// A file that exists but cannot be read as an event is reported whatever `verbose` says:
// the first line names the file as given, the second the file read and the reader's error.
TEST_F(EventFileTest, UnreadableFilesLeaveNoEventAndAreAlwaysReported) {
    // The cases cover tags the reader does not accept or that do not suit their value, documents
    // whose shape is wrong (two documents, no map at the top, a list as key), quotes left open,
    // and documents that are small on disk but too large once expanded. Cases without a reason
    // only require that some error text is given.
    const std::vector<UnreadableCase> cases = {
        {"python object tag", "event: !!python/object/apply:os.system ['true']\n"},
        {"local tag", "event:\n  name: !secret x\n"},
        {"local tag on an empty value", "name: !secret\n"},
        {"local tag on a map", "event: !thing {a: 1}\n"},
        {"set tag", "s: !!set {a, b}\n"},
        {"binary tag", "b: !!binary aGk=\n"},
        {"timestamp tag", "t: !!timestamp 2001-12-14\n"},
        {"map tag on a list", "m: !!map [1, 2]\n"},
        {"int tag on a word", "i: !!int abc\n"},
        {"unclosed list", "a: [1\n"},
        {"two documents", "a: 1\n---\nb: 2\n"},
        {"top level list", "- a\n- b\n"},
        {"top level text", "hello\n"},
        {"map as key", "? [1, 2]\n: x\n"},
        {"integer too large", "n: 99999999999999999999\n"},
        // the rest of the file swallowed by a quote
        {"unterminated quote", "event:\n  name: \"Open\n  use_auth: 1\n", "quoted text not closed"},
        {"unterminated single quote", "users:\n  a: 'it''s\n", "quoted text not closed"},
        {"unterminated quote after a tag", "n: &x !!str \"a\\\"\n", "quoted text not closed"},
        // a quote left open mid-file: the reader stops where the next quote closes it; the
        // reason names the line of the quote first
        {"quote left open before a later quote",
         "event:\n  name: \"Open\n  use_auth: 1\ntournois:\n  - \"A;a.zedu;1;X;0\"\n",
         "line 2, column 9: quoted text not closed on its line (the reader stopped at line 5"},
        // aliases that expand past the bounds (9^9 and 100^3 texts)
        {"nested aliases", nested_aliases(9, 9), "expands beyond"},
        {"wide aliases", nested_aliases(3, 100), "expands beyond"},
        // each anchor keeps a copy of what it holds: 400 nested anchored lists over 300 texts
        {"nested anchors",
         [] {
             // Every one of the 400 lists carries its own anchor, and the innermost holds 300
             // texts. Since an anchor keeps a copy of what it holds, the count reaches 400*300 =
             // 120000, above the bound of 100000, although no alias is used.
             std::string text = "a: ";
             for (int i = 0; i < 400; ++i) text += "&a" + std::to_string(i) + " [";
             for (int i = 0; i < 300; ++i) text += "x, ";
             return text + std::string(400, ']') + "\n";
         }(),
         "expands beyond"},
    };
    // Both settings run over the same table because verbose may silence a missing file only, not a
    // file that is there and does not read.
    for (bool verbose : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label + (verbose ? " (verbose)" : ""));
            auto file = tmp.write("bad.yaml", c.content);
            // Cleared before the load, so the count of lines below belongs to this load alone.
            console.clear();
            Value map = mv::load_event_info(file.string(), true, true, verbose);
            // The load returns a map even on failure. The placeholder in sys.file is what tells a
            // failed load from a good one, and the accessors must show the same event as the
            // returned map.
            EXPECT_EQ(map["sys"]["file"], Value("<no event>"));
            EXPECT_EQ(mv::get_loaded_event_filename(), "<no event>");
            EXPECT_EQ(mv::get_event_info(), map);
            // Only sys may be left: nothing read before the error, such as the sections ahead of
            // an open quote, may stay in the event. The dump is cut to 200 characters to keep a
            // failure readable.
            ASSERT_EQ(map.size(), 1u) << map.dump().substr(0, 200);
            auto lines = console.lines();
            // Three lines, because the announcement of the load comes before the two error lines.
            // That is why the checks below start at index 1; the size is asserted first since they
            // index into the vector.
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[1], "!!!!ERROR lecture fichier: " + file.string() + " (<no event>)");
            const std::string reported = "!!!!>>> " + file.string() + ": ";
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for the prefix.
            EXPECT_EQ(lines[2].rfind(reported, 0), 0u) << lines[2];
            // More than ten characters must follow the prefix, so a report with a missing or token
            // reason fails.
            EXPECT_GT(lines[2].size(), reported.size() + 10);
            EXPECT_NE(lines[2].find(c.reason), std::string::npos) << lines[2];
            // The start's alert says the same.
            const auto failure = mv::last_load_failure();
            ASSERT_TRUE(failure);
            EXPECT_TRUE(failure->file_read);
            EXPECT_EQ(failure->file, file.string());
            // The console line and the recorded failure must carry the same reason, so a caller
            // can show either one without the two disagreeing.
            EXPECT_EQ(lines[2], reported + failure->reason);
        }
    }
    // A file that is not there, then one that reads: the failure is the last load's.
    mv::load_event_info((tmp / "none.yaml").string(), true, true, false);
    ASSERT_TRUE(mv::last_load_failure());
    // A missing file is recorded as a failure too; file_read is what separates it from a file that
    // was read but refused.
    EXPECT_FALSE(mv::last_load_failure()->file_read);
    EXPECT_NE(mv::last_load_failure()->reason.find("No such file"), std::string::npos);
    mv::load_event_info(tmp.write("good.yaml", "event:\n  name: x\n").string(), true, true, false);
    // A good load clears the record of the one before, so a caller may ask after any load without
    // resetting anything.
    EXPECT_FALSE(mv::last_load_failure());
}

// A quoted text that runs past its line is legal YAML, but in an event file it is a quote
// left open: the load notes where it opens.
TEST_F(EventFileTest, AQuotedTextRunningPastItsLineIsNoted) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"q: \"two\n  lines\"\n", "line 1, column 4"},
        {"a: \"x\"\nb: 'it''s\n  more'\n", "line 2, column 4"},
        {"event:\n  name: \"Open\n  use_auth: 1\n", std::nullopt},  // unreadable: a failure instead
        {"q: 'it''s'\n", std::nullopt},
        {"q: plain \"inside\n", std::nullopt},
        {"q: x # \"comment\n", std::nullopt},
        {"q: |\n  \"open\n", std::nullopt},
        {"l: [\"a\", 'b']\n", std::nullopt},
    };
    for (const auto& [content, noted] : cases) {
        SCOPED_TRACE(content);
        mv::load_event_info(tmp.write("q.yaml", content).string(), true, true, false);
        // Cases with and without a note are mixed in one loop, so a note kept from an earlier load
        // would make the next case fail.
        EXPECT_EQ(mv::last_load_open_quote(), noted);
    }
}

TEST_F(EventFileTest, QuotedTextsClosingAtTheEndOfTheFileAreRead) {
    // The readable counterparts of the open quotes above. In the case ending with two backslashes
    // the first escapes the second, so the quote after them does close the text; with a single
    // backslash it would be escaped and the text left open. A line break inside quotes folds into
    // one space, giving "two lines", while a block text keeps its final newline.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"q: \"say \\\"hi\\\"\"\n", "say \"hi\""}, {"q: 'it''s'\n", "it's"},        {"q: &a !!str 'x'\n", "x"},
        {"q: \"two\n  lines\"\n", "two lines"},    {"q: \"back\\\\\"\n", "back\\"}, {"q: |\n  \"open\n", "\"open\n"},
        {"q: plain \"inside\n", "plain \"inside"}, {"q: x # \"comment\n", "x"},
    };
    for (const auto& [content, expected] : cases) {
        SCOPED_TRACE(content);
        Value map = load(content);
        // The real file name here proves that the load succeeded; a refused file would show the
        // placeholder for no event.
        EXPECT_EQ(map["sys"]["file"], Value(dir() + "/event.yaml"));
        EXPECT_EQ(mv::event_param("q"), Value(expected));
    }
}

TEST_F(EventFileTest, ExpansionBoundNamesItselfAndLeavesOrdinaryAliasesAlone) {
    // Nine levels of nine stand for 9^9 = 387420489 texts, far above the bound, from only ten
    // lines of YAML.
    load(nested_aliases(9, 9));
    auto lines = console.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("expands beyond 100000 values"), std::string::npos) << lines.back();

    // 4^4 texts through aliases, and repeated keys of one anchored map: read as written.
    Value map = load(nested_aliases(4, 4) + "base: &b {x: 1, y: [1, 2]}\nextra: {one: *b, two: *b}\n");
    EXPECT_EQ(map["sys"]["file"], Value(dir() + "/event.yaml"));
    // Flattening gives one entry for each text reached, so the count is 4*4*4*4 = 256, well inside
    // the bound.
    EXPECT_EQ(map["l4"].flatten().size(), 256u);
    // One index for each level: l4 to l3, l2, l1, then the text of l0. It shows that aliases were
    // replaced by real content down to the bottom.
    EXPECT_EQ(map["l4"][3][2][1][0], Value("lol"));
    EXPECT_EQ(mv::event_param("extra", "two"), Value::parse(R"({"x":1,"y":[1,2]})"));

    // What a nested list holds counts once, however deep it lies.
    std::string items;
    // The comma after the last item is allowed in a bracketed YAML list and adds no empty item.
    for (int i = 0; i < 300; ++i) items += "1, ";
    // The same 400 levels and 300 items as the anchored case above, but without anchors. If each
    // level counted its content again, the total would be 120000 and the file refused; counted
    // once, it stays in the hundreds and must be read.
    map = load("deep: " + std::string(400, '[') + items + std::string(400, ']') + "\n");
    EXPECT_EQ(map["sys"]["file"], Value(dir() + "/event.yaml"));
    EXPECT_TRUE(map["deep"].is_array());
}

TEST_F(EventFileTest, MissingFileMessagesFollowVerbose) {
    // The path is given relative, so the working folder has to be known: messages must repeat the
    // path as given, while sys.dir must be absolute.
    fs::current_path(tmp.path());
    for (bool verbose : {true, false}) {
        SCOPED_TRACE(verbose);
        console.clear();
        Value map = mv::load_event_info("sub/missing.yaml", true, true, verbose);
        std::vector<std::string> expected = {"1-Event    : sub/missing.yaml"};
        // For a missing file verbose decides whether the error lines appear; the announcement of
        // the load comes either way.
        if (verbose) expected.push_back("!!!!ERROR lecture fichier: sub/missing.yaml (<no event>)");
        auto lines = console.lines();
        ASSERT_EQ(lines.size(), verbose ? 3u : 1u);
        // Compares only as many lines as are expected word for word. The third verbose line
        // carries the error's own text and is checked by its prefix alone.
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
        if (verbose) {
            EXPECT_EQ(lines[2].rfind("!!!!>>> ", 0), 0u);
        }
        EXPECT_EQ(mv::get_loaded_event_filename(), "<no event>");
        // The event folder is filled in although the load failed and nothing was written under
        // sub, so it is worked out from the path and not from a folder that exists.
        EXPECT_EQ(mv::event_param("sys", "dir"), Value(dir() + "/sub"));
        EXPECT_EQ(map["sys"]["dir"], Value(dir() + "/sub"));
    }
}

// The window's openings: a file is read without touching the event in service, and only one
// that reads as an event file with a tournament it can open is put in service.
TEST_F(EventFileTest, ReadingAFileLeavesTheServedEventAndOnlyAnEventFileIsServed) {
    load("event:\n  name: Served\n  use_auth: 1\ntournois:\n  - A;a.zedu;1;X;0\n", "served.yaml");
    // The snapshot includes the sys section with the file name and load stamp, so a read that
    // replaced the served event would differ from it even where the sections matched.
    const Value served = mv::get_event_info();
    // Makes a folder, passed further down as if it were an event file. Of the pairing files named
    // below only b.zedu and sub/c.zedu are created; lines naming a.zedu or sub/d.zedu point at
    // nothing.
    tmp.write("folder/x", "");
    tmp.write("b.zedu", "");
    tmp.write("sub/c.zedu", "");
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        bool reads;
    };
    // To be accepted, a file needs a tournois list with at least one well-formed line whose
    // pairing file exists. An event section alone is not enough, and neither is an empty file,
    // although load_event_info accepts both. One usable line out of two suffices. In the last case
    // the file's own sys.dir moves the base folder, so c.zedu is looked for as sub/c.zedu.
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"not YAML", "tournois: [a\n  - {\n", false},
        {"not UTF-8", "event:\n  name: caf\xe9\n", false},
        {"a list", "- event\n- tournois\n", false},
        {"empty", "", false},
        {"neither section", "services:\n  web: {}\n", false},
        {"event alone", "event:\n  name: Autre\n", false},
        {"event a number", "event: 5\n", false},
        {"tournois not a list", "tournois: B;b.zedu;2;X;0\n", false},
        {"every line malformed", "tournois:\n  - B;b.txt;2;X;0\n  - B;b.zedu\n  - [B]\n", false},
        {"every pairing file missing", "tournois:\n  - A;a.zedu;1;X;0\n  - D;sub/d.zedu;4;X;0\n", false},
        {"tournois alone", "tournois:\n  - B;b.zedu;2;X;0\n", true},
        {"one file of two there", "tournois:\n  - A;a.zedu;1;X;0\n  - C;sub/c.zedu;3;X;0\n", true},
        {"own event folder", "sys:\n  dir: " + dir() + "/sub\ntournois:\n  - C;c.zedu;3;X;0\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = tmp / (std::string("opened-") + (c.reads ? "good" : "bad") + ".yaml");
        // The bad cases share one file name and so do the good ones. Removing the file first keeps
        // the case without content a truly missing file, wherever it stands in the table.
        fs::remove(file);
        if (c.content) tmp.write(file.filename().string(), *c.content);
        if (c.reads) {
            const mv::EventFileRead read = mv::read_event_file(file.string());
            EXPECT_EQ(read.file, file.string());
            EXPECT_EQ(read.folder, std::string(c.name) == "own event folder" ? dir() + "/sub" : dir());
        } else {
            // Refusal is an exception here, unlike load_event_info, which returns a map holding
            // only sys. The caller therefore has nothing it could pass on to serve_event_file.
            EXPECT_THROW(mv::read_event_file(file.string()), mv::EventError);
        }
        EXPECT_EQ(mv::get_event_info(), served);
    }
    EXPECT_THROW(mv::read_event_file((tmp / "folder").string()), mv::EventError);
    // The lines of the tournaments it could not use name them.
    EXPECT_TRUE(console.has_line("#####File not exist 2:D;sub/d.zedu;4;;0 =>" + dir() + "/sub/d.zedu"));

    // Opening takes two steps: the read does all that can fail on the file's content, and only its
    // result is put in service. A failure in the first step leaves the served event as it was.
    const Value map = mv::serve_event_file(
        mv::read_event_file(tmp.write("next.yaml", "event:\n  name: Next\ntournois:\n  - B;b.zedu;2;X;0\n").string()));
    EXPECT_EQ(mv::get_loaded_event_filename(), dir() + "/next.yaml");
    EXPECT_EQ(mv::event_name(), Value("Next"));
    EXPECT_EQ(mv::event_param("event", "use_auth"), Value("?"));  // nothing of the served event is kept
    EXPECT_EQ(map["sys"]["dir"], Value(dir()));
    // The list now comes from the new file, so tournaments of the former event must not linger
    // after the switch.
    ASSERT_EQ(mv::get_event_list_tournoi().size(), 1u);
    EXPECT_EQ(mv::get_event_list_tournoi()[0].db_name, dir() + "/b.zedu");
}

TEST_F(EventFileTest, ByteOrderMarkAndEmptyFile) {
    // The three bytes are the UTF-8 byte order mark. Left in the text, they would become part of
    // the first key, and the event section would not be found under its name.
    load(
        "\xEF\xBB\xBF"
        "event:\n  name: Open\n");
    EXPECT_EQ(mv::event_name(), Value("Open"));
    // sys comes first in the map even though the file starts with event.
    ASSERT_EQ(mv::get_event_info().begin().key(), "sys");

    console.clear();
    // An empty file is a valid event with nothing in it, not a failure: no error lines, the real
    // file name in sys, and defaults from the accessors.
    Value map = load("");
    EXPECT_EQ(console.lines(), std::vector<std::string>{"1-Event    : " + dir() + "/event.yaml"});
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map["sys"]["file"], Value(dir() + "/event.yaml"));
    EXPECT_EQ(mv::get_loaded_event_filename(), dir() + "/event.yaml");
    EXPECT_EQ(mv::event_name(), Value("No Name"));

    // A document holding only null is treated like an empty file, whereas a list or a text at the
    // top level is refused.
    load("~\n");
    EXPECT_EQ(mv::get_event_info().size(), 1u);
}

TEST_F(EventFileTest, SysKeysAndOwnSysSection) {
    Value map = load("event:\n  name: Open\n");
    // A reference into map, which therefore has to stay alive and unchanged while sys is used.
    const Value& sys = map["sys"];
    std::vector<std::string> keys;
    for (auto it = sys.begin(); it != sys.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"dir", "file", "id_stamp"}));
    EXPECT_EQ(sys["dir"], Value(dir()));
    std::string stamp = sys["id_stamp"].get<std::string>();
    // The stamp is text holding seconds since 1970 with a fraction. It is compared within a minute
    // of the clock so that a slow machine does not fail the test, and the dot is checked
    // separately because the conversion would accept whole seconds too.
    double seconds = std::stod(stamp);
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(seconds, now, 60.0);
    EXPECT_NE(stamp.find('.'), std::string::npos);

    // A folder written in the file's own sys section wins over the computed one, but the file name
    // is still the one actually loaded.
    load("sys:\n  dir: /elsewhere\n");
    EXPECT_EQ(mv::event_param("sys", "dir"), Value("/elsewhere"));
    EXPECT_EQ(mv::get_loaded_event_filename(), dir() + "/event.yaml");

    // without `event` nothing of sys is written
    auto file = tmp.write("plain.yaml", "event:\n  name: X\n");
    // With the second flag off the map has no sys section, so the file name falls back to the
    // accessor's default, a question mark, and not to the placeholder used for a failed load.
    Value plain = mv::load_event_info(file.string(), true, false, false);
    EXPECT_FALSE(plain.contains("sys"));
    EXPECT_EQ(mv::get_loaded_event_filename(), "?");
}

// ---------------------------------------------------------------------------------------
// Merging and accessors

TEST_F(EventFileTest, LaterFilesWinKeyByKeyAndInitStartsAfresh) {
    // The two files overlap on purpose: both set the name and the tournaments, only the first has
    // auto_save and colors, only the second has use_auth.
    auto first =
        tmp.write("first.yaml", "event:\n  name: First\n  auto_save: 60\ntournois:\n  - a\n  - b\ncolors: {x: 1}\n");
    auto second = tmp.write("second.yaml", "event:\n  name: Second\n  use_auth: 1\ntournois:\n  - c\n");
    mv::load_event_info(first.string(), true);
    // With false as the second argument the file is laid over the current event instead of
    // replacing it.
    Value merged = mv::load_event_info(second.string(), false);

    // Maps merge key by key: name takes the later value, auto_save survives from the first file,
    // and use_auth is added at the end. The list of tournaments is replaced whole, so a and b are
    // gone and not joined with c.
    EXPECT_EQ(mv::event_param("event"), Value::parse(R"({"name":"Second","auto_save":60,"use_auth":1})"));
    EXPECT_EQ(mv::event_param("tournois"), Value::parse(R"(["c"])"));
    EXPECT_EQ(mv::event_list("colors"), Value::parse(R"({"x":1})"));
    // After a merge the event goes by the name of the last file, although part of its content came
    // from the first.
    EXPECT_EQ(mv::get_loaded_event_filename(), second.string());
    std::vector<std::string> order;
    for (auto it = merged.begin(); it != merged.end(); ++it) order.push_back(it.key());
    // Sections keep the order in which they first appeared, with sys in front; a merge does not
    // move them.
    EXPECT_EQ(order, (std::vector<std::string>{"sys", "event", "tournois", "colors"}));

    // Loading the same second file afresh drops what only the first one had, so auto_save and
    // colors fall back to their defaults.
    mv::load_event_info(second.string(), true);
    EXPECT_EQ(mv::event_param("event", "auto_save"), Value("?"));
    EXPECT_EQ(mv::event_list("colors"), Value::object());
}

struct MergeCase {
    std::string label;
    // Written as JSON text, so the key order of each map is visible in the table.
    std::string dict1, dict2, expected;
};

TEST(RecursiveMerge, MapsMergeAtAnyDepthOtherValuesReplace) {
    // An empty map and null behave differently: merging {} over a map adds nothing and keeps the
    // earlier keys, while null replaces the whole map. Maps are merged only when both sides are
    // maps; a map over a text simply takes its place.
    const std::vector<MergeCase> cases = {
        {"new key comes last", R"({"a":1,"b":2})", R"({"c":3,"a":9})", R"({"a":9,"b":2,"c":3})"},
        {"nested maps merge", R"({"e":{"x":1,"y":{"p":1}}})", R"({"e":{"y":{"q":2}}})",
         R"({"e":{"x":1,"y":{"p":1,"q":2}}})"},
        {"lists replace whole", R"({"t":[1,2,3]})", R"({"t":[4]})", R"({"t":[4]})"},
        {"null replaces", R"({"t":{"a":1}})", R"({"t":null})", R"({"t":null})"},
        {"map over text", R"({"t":"x"})", R"({"t":{"a":1}})", R"({"t":{"a":1}})"},
        {"empty map keeps earlier", R"({"t":{"a":1}})", R"({"t":{}})", R"({"t":{"a":1}})"},
        {"empty first", R"({})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Value d1 = Value::parse(c.dict1), d2 = Value::parse(c.dict2);
        Value r = mv::recursive_merge(d1, d2);
        // Comparing the dumped text makes key order part of the check: a takes the value 9 in its
        // old first place, and the new key c goes to the end.
        EXPECT_EQ(r.dump(), Value::parse(c.expected).dump());
        // The merge must return a new value and leave both inputs as they were, since a caller may
        // still be using them.
        EXPECT_EQ(d1, Value::parse(c.dict1));
        EXPECT_EQ(d2, Value::parse(c.dict2));
    }
}

struct ParamCase {
    std::string section;
    // Nothing here asks for the whole section instead of one key of it.
    std::optional<std::string> param;
    Value defval;
    Value expected;
};

TEST_F(EventFileTest, EventParamAnswersDefaultsForAnythingMissing) {
    // The sections have different forms on purpose: a map, a list, an empty one that reads as
    // null, and a bare number. Asking for a key must not fail on the forms that have no keys.
    load(
        "event:\n  name: Open\n  table_per_page: 12\n  page_refresh: '30'\n"
        "tournois:\n  - a;b\nusers:\n  alice: pw\ncolors:\nnum: 5\n");
    // A section present but empty gives null when asked for whole, since it exists, but the
    // default when asked for a key. A key asked of a list or a number also gives the default, as
    // does an absent section. event_pass is a known key that this file leaves out, so it gets the
    // default and no error.
    const std::vector<ParamCase> cases = {
        {"event", std::nullopt, "?", Value::parse(R"({"name":"Open","table_per_page":12,"page_refresh":"30"})")},
        {"event", "name", "?", "Open"},
        {"event", "event_pass", "?", "?"},
        {"nosection", "x", "", ""},
        {"nosection", std::nullopt, "?", "?"},
        {"tournois", "x", "?", "?"},
        {"num", "x", "?", "?"},
        {"users", "alice", "?", "pw"},
        {"users", "bob", "?", "?"},
        {"colors", std::nullopt, "?", nullptr},
        {"colors", "x", "dflt", "dflt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section + "/" + c.param.value_or("(none)"));
        std::optional<std::string_view> p;
        // The view points into the text held by the table, which outlives the call.
        if (c.param) p = *c.param;
        EXPECT_EQ(mv::event_param(c.section, p, c.defval), c.expected);
    }
    // The text accessor turns the integer 12 into "12" and leaves a quoted '30' as it is, so a
    // caller need not know how the value was written.
    EXPECT_EQ(mv::event_param_str("event", "table_per_page"), "12");
    EXPECT_EQ(mv::event_param_str("event", "page_refresh"), "30");
    EXPECT_EQ(mv::event_param_str("event", "event_id"), "?");
    // A key of the section event that no reader reads is a fault of the code.
    EXPECT_THROW(mv::event_param("event", "missing"), std::logic_error);
    // event_list turns both a null section and an absent one into an empty map, so callers can
    // loop over the result without a check; a list is handed over as it stands.
    EXPECT_EQ(mv::event_list("colors"), Value::object());
    EXPECT_EQ(mv::event_list("absent"), Value::object());
    EXPECT_EQ(mv::event_list("tournois"), Value::parse(R"(["a;b"])"));
    EXPECT_EQ(mv::event_name(), Value("Open"));

    load("event:\n  auto_save: 5\n");
    // The event section exists here but has no name, so this covers the default for a missing key
    // and not for a missing section.
    EXPECT_EQ(mv::event_name(), Value("No Name"));
}

struct TimeoutCase {
    std::string written;                   // the value of auto_save as written; empty: key absent
    std::optional<std::int64_t> expected;  // nothing: an error
};

TEST_F(EventFileTest, GetEventTimeout) {
    // Accepted are integers and texts that hold one, with an optional single sign and blanks
    // around it: ' 15 ' gives 15. A fraction is an error and is not cut to 1, yes is a boolean and
    // not 1, and twenty nines do not fit in 64 bits. An absent key means 0, but a key written with
    // null is an error.
    const std::vector<TimeoutCase> cases = {
        {"", 0},
        {"0", 0},
        {"'0'", 0},
        {"60", 60},
        {"'60'", 60},
        {"' 15 '", 15},
        {"-5", -5},
        {"'+7'", 7},
        {"'abc'", std::nullopt},
        {"1.5", std::nullopt},
        {"yes", std::nullopt},
        {"~", std::nullopt},
        {"'1 5'", std::nullopt},
        {"'+-5'", std::nullopt},
        {"'99999999999999999999'", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("auto_save: " + c.written);
        load(c.written.empty() ? "event:\n  name: x\n" : "event:\n  auto_save: " + c.written + "\n");
        if (c.expected)
            EXPECT_EQ(mv::get_event_timeout("auto_save"), *c.expected);
        else
            EXPECT_THROW(mv::get_event_timeout("auto_save"), mv::EventError);
    }
}

TEST_F(EventFileTest, EventOutFileNameMakesTheOutFolder) {
    // The event file lies in a subfolder, so the expected path tells the event's own folder from
    // the temporary folder around it.
    load("event:\n  name: x\n", "ev/event.yaml");
    std::string path = mv::event_outfname("i_event.json");
    EXPECT_EQ(path, dir() + "/ev/out/i_event.json");
    // Asking for the name creates the out folder but not the file, which is left for the caller to
    // write.
    EXPECT_TRUE(fs::is_directory(tmp / "ev/out"));
    EXPECT_FALSE(fs::exists(path));
    // The second call finds the out folder already there and must succeed just the same.
    EXPECT_EQ(mv::event_outfname("1event.json"), dir() + "/ev/out/1event.json");

    // a folder of a Windows drive is never made relative to the working folder
    fs::current_path(tmp.path());
    load("sys:\n  dir: 'C:\\Tournois'\n");
    // On a system without drive letters this path would pass for an ordinary relative name, and an
    // out folder would appear under the working folder. The call must fail instead, and the next
    // check makes sure nothing was created.
    EXPECT_THROW(mv::event_outfname("i_event.json"), mv::EventError);
    EXPECT_FALSE(fs::exists(tmp / "C:"));

    auto file = tmp.write("nosys.yaml", "event: {}\n");
    // Loaded without the sys section, the event has no folder to put out under, so the name cannot
    // be given.
    mv::load_event_info(file.string(), true, false, false);
    EXPECT_THROW(mv::event_outfname("i_event.json"), mv::EventError);
}

TEST_F(EventFileTest, DefaultEventFileFromTheCommandLine) {
    fs::current_path(tmp.path());
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // Only the first argument counts; without one, event.yaml in the working folder is used.
    // Backslashes are read as separators, relative names are joined to the working folder, and a
    // dot segment in a full path is folded away.
    const std::vector<Case> cases = {
        {{}, dir() + "/event.yaml"},
        {{"sub/my.yaml"}, dir() + "/sub/my.yaml"},
        {{"sub\\my.yaml", "ignored"}, dir() + "/sub/my.yaml"},
        {{"/srv/ev/./x.yaml"}, "/srv/ev/x.yaml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        mv::set_command_line(c.args);
        EXPECT_EQ(mv::get_event_default_filename(), c.expected);
        EXPECT_EQ(mv::get_event_default_dir(), fs::path(c.expected).parent_path().string());
    }
}

// ---------------------------------------------------------------------------------------
// Tournament list

struct Expected {
    std::string trn_id, no_homolog, flag, file;  // file relative to the event folder
    // Position of the line in the file's list, counted from 1. Skipped lines count too, so
    // positions can have gaps.
    std::int64_t ord;
    // Kept apart from the rest because tournoi_info does not carry it; it is read through its own
    // accessor.
    std::string password;
};

struct LineCase {
    std::string label;
    std::vector<std::string> lines;
    std::vector<Expected> records;
    std::vector<std::string> console;  // "{dir}" is the event folder
};

std::string yaml_list(const std::vector<std::string>& lines) {
    // Each line becomes a single-quoted YAML text, in which backslashes are plain characters and
    // only the quote itself needs doubling. Without the quoting, the separators, blanks and drive
    // paths of the cases could be read as YAML syntax.
    std::string out = "tournois:\n";
    for (const auto& l : lines) out += "  - '" + replace_all(l, "'", "''") + "'\n";
    return out;
}

TEST_F(EventFileTest, TournamentLinesBothLayoutsAndSkips) {
    // Only whether these files exist matters to the list; their content is a filler.
    tmp.write("open.zedu", "x");
    tmp.write("blitz.ZEDU", "x");
    tmp.write("sub/rapide.zedu", "x");
    // The reminder of a correct line that ends each message about a malformed one.
    const std::string sample = " exemple=>Pontarlier;66363-ECP-Open.zedu;66363;X;1";
    // The position of the pairing file tells the two layouts apart. In the third field it means
    // layout A: number; password; file; flag; identifier. In the second it means layout B:
    // identifier; file; number; password; flag. If both fields end like a pairing file, layout A
    // wins. Commas separate like semicolons, and blanks around fields are dropped. Messages leave
    // the password's place empty: "1;pwa;missing.zedu;1;m" is shown as "1;;missing.zedu;1;m".
    // There the first line fails, so the second keeps position 2.
    const std::vector<LineCase> cases = {
        {"layout A", {"66363;secret;open.zedu;1;open"}, {{"open", "66363", "1", "open.zedu", 1, "secret"}}, {}},
        {"layout A with commas and blanks",
         {"  66363 , secret ,open.zedu ;  1,open  "},
         {{"open", "66363", "1", "open.zedu", 1, "secret"}},
         {}},
        {"layout B", {"open;open.zedu;66363;pw;0"}, {{"open", "66363", "0", "open.zedu", 1, "pw"}}, {}},
        {"layout B without password", {"open;open.zedu;66363;;1"}, {{"open", "66363", "1", "open.zedu", 1, ""}}, {}},
        {"capital ending", {"blitz;blitz.ZEDU;77;pw;1"}, {{"blitz", "77", "1", "blitz.ZEDU", 1, "pw"}}, {}},
        {"both fields name pairing files: layout A",
         {"11;pw.zedu;open.zedu;1;x"},
         {{"x", "11", "1", "open.zedu", 1, "pw.zedu"}},
         {}},
        {"fields after the fifth ignored",
         {"open;open.zedu;1;p;1;more;x"},
         {{"open", "1", "1", "open.zedu", 1, "p"}},
         {}},
        {"backslash folder", {"r;sub\\rapide.zedu;5;p;1"}, {{"r", "5", "1", "sub/rapide.zedu", 1, "p"}}, {}},
        {"parent folder folded", {"r;sub/../open.zedu;5;p;1"}, {{"r", "5", "1", "open.zedu", 1, "p"}}, {}},
        {"layout A without password skipped silently", {"66363;;open.zedu;1;open"}, {}, {}},
        {"empty first field skipped silently", {";open.zedu;1;p;1", "", "  ,  "}, {}, {}},
        {"missing file layout A, gap in positions",
         {"1;pwa;missing.zedu;1;m", "2;pwb;open.zedu;1;o"},
         {{"o", "2", "1", "open.zedu", 2, "pwb"}},
         {"#####File not exist 1:1;;missing.zedu;1;m =>{dir}/missing.zedu"}},
        {"missing file layout B",
         {"m,missing.zedu, 66363 ,topsecret,1"},
         {},
         {"#####File not exist 1:m;missing.zedu;66363;;1 =>{dir}/missing.zedu"}},
        {"drive letter path is full and absent here",
         {"t;C:\\Tournois\\t.zedu;5;pw;1"},
         {},
         {"#####File not exist 1:t;C:\\Tournois\\t.zedu;5;;1 =>C:/Tournois/t.zedu"}},
        {"neither layout",
         {"a;b;c;d;e", "a;b"},
         {},
         {"#####Ligne incorrect exist 1:a;;c;;e" + sample, "#####Ligne incorrect exist 2:a;" + sample}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        load(yaml_list(c.lines));
        // The load writes its own announcement, which is cleared here. The messages about the
        // lines appear when the list is asked for, since that is when the lines are read.
        console.clear();
        auto list = mv::get_event_list_tournoi();
        std::vector<std::string> expected_console;
        for (const auto& l : c.console) expected_console.push_back(replace_all(l, "{dir}", dir()));
        EXPECT_EQ(console.lines(), expected_console);
        ASSERT_EQ(list.size(), c.records.size());
        Value extra = mv::get_event_list_extra();
        // The extra list runs in step with the tournaments: entry i of one belongs to entry i of
        // the other, so skipped lines are absent from both.
        ASSERT_EQ(extra.size(), c.records.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto& e = c.records[i];
            // The event folder is put in front here because db_name is expected as a full path,
            // while the table gives files relative to that folder.
            mv::tournoi_info want{dir() + "/" + e.file, e.no_homolog, e.flag, e.trn_id, e.ord};
            EXPECT_EQ(list[i], want) << list[i].db_name;
            EXPECT_EQ(extra[i].dump(),
                      Value::parse(R"({"Title":")" + e.trn_id + R"(","Ord":)" + std::to_string(e.ord) + "}").dump());
            EXPECT_EQ(mv::get_tournoi_password(e.trn_id), e.password);
            EXPECT_EQ(mv::info_tournoi_byid(e.trn_id), want);
        }
    }
}

TEST_F(EventFileTest, FullPathFieldsAreNotJoinedToTheEventFolder) {
    // A second temporary folder, so the pairing file lies outside the event's folder and joining
    // the two paths would lead nowhere.
    mvtest::TempDir other;
    auto elsewhere = other.write("far.zedu", "x");
    load(yaml_list({"f;" + elsewhere.string() + ";1;p;1"}), "ev/event.yaml");
    auto list = mv::get_event_list_tournoi();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].db_name, elsewhere.string());
}

TEST_F(EventFileTest, DriveLetterFileNeverResolvesAgainstTheWorkingFolder) {
    // A folder named like a drive under the working folder must not satisfy a drive path.
    fs::current_path(tmp.path());
    // Creates a real folder called C: where the name is allowed. A drive path taken as relative
    // would find this file and the list would not be empty.
    tmp.write("C:/Tournois/t.zedu", "x");
    load(yaml_list({"t;C:\\Tournois\\t.zedu;5;pw;1"}));
    EXPECT_TRUE(mv::get_event_list_tournoi().empty());
}

// One tournament per identifier and per pairing file: a line repeating an earlier one gives
// no tournament (its entries would go to another's file), the earlier one serves, and the
// repeat is kept as a problem naming both lines.
TEST_F(EventFileTest, ALineRepeatingAnIdentifierOrAFileGivesNoTournament) {
    using Kind = mv::TournoiLineProblem::Kind;
    tmp.write("a.zedu", "x");
    tmp.write("b.zedu", "x");
    tmp.write("c.zedu", "x");
    // A second name for the same file on disk. Comparing path texts alone would see two different
    // files and serve both lines.
    fs::create_symlink(tmp / "a.zedu", tmp / "alias.zedu");
    struct Repeat {
        Kind kind;
        std::int64_t pos;
        // Position of the line that was kept, which the message and the recorded problem both
        // point back to.
        std::int64_t earlier;
    };
    struct Case {
        std::string label;
        std::vector<std::string> lines;
        std::vector<std::pair<std::string, std::string>> served;  // identifier, file
        std::vector<Repeat> repeats;
        std::vector<std::string> console;
    };
    const std::vector<Case> cases = {
        {"one line twice",
         {"t;a.zedu;1;pw;1", "t;a.zedu;1;pw;1"},
         {{"t", "a.zedu"}},
         {{Kind::same_line, 2, 1}},
         {"#####Ligne en double 2:t;a.zedu;1;;1 =>ligne 1"}},
        {"one identifier on two files",
         {"dup;a.zedu;1;first;1", "other;c.zedu;3;pc;1", "dup;b.zedu;2;second;0"},
         {{"dup", "a.zedu"}, {"other", "c.zedu"}},
         {{Kind::same_identifier, 3, 1}},
         {"#####Ligne en double 3:dup;b.zedu;2;;0 =>ligne 1"}},
        {"two identifiers on one file",
         {"x;a.zedu;1;p;1", "y;b.zedu;2;p;1", "z;a.zedu;3;p;1"},
         {{"x", "a.zedu"}, {"y", "b.zedu"}},
         {{Kind::same_file, 3, 1}},
         {"#####Ligne en double 3:z;a.zedu;3;;1 =>ligne 1"}},
        {"one file under another name",
         {"x;a.zedu;1;p;1", "11;p;alias.zedu;1;y"},
         {{"x", "a.zedu"}},
         {{Kind::same_file, 2, 1}},
         {"#####Ligne en double 2:11;;alias.zedu;1;y =>ligne 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        load(yaml_list(c.lines));
        console.clear();
        const auto list = mv::get_event_list_tournoi();
        EXPECT_EQ(console.lines(), c.console);
        ASSERT_EQ(list.size(), c.served.size());
        const auto dict = mv::get_event_dict_tournoi();
        ASSERT_EQ(dict.size(), c.served.size());
        for (std::size_t i = 0; i < c.served.size(); ++i) {
            EXPECT_EQ(list[i].trn_id, c.served[i].first);
            EXPECT_EQ(list[i].db_name, dir() + "/" + c.served[i].second);
            // The dictionary keeps the order of the list, so the two can be compared by index.
            EXPECT_EQ(dict[i].second, list[i]);
            EXPECT_EQ(mv::info_tournoi_byid(c.served[i].first), list[i]);
        }
        EXPECT_EQ(mv::get_event_list_extra().size(), c.served.size());
        const auto problems = mv::get_event_tournoi_problems();
        ASSERT_EQ(problems.size(), c.repeats.size());
        for (std::size_t i = 0; i < problems.size(); ++i) {
            EXPECT_EQ(problems[i].kind, c.repeats[i].kind);
            EXPECT_EQ(problems[i].pos, c.repeats[i].pos);
            // Asserted, because the next line reads through the optional.
            ASSERT_TRUE(problems[i].earlier);
            EXPECT_EQ(problems[i].earlier->ord, c.repeats[i].earlier);
        }
    }
    load(yaml_list({"dup;a.zedu;1;first;1", "dup;b.zedu;2;second;0"}));
    mv::get_event_list_tournoi();
    // Both lines claim the identifier dup with different passwords. The refused line must not
    // overwrite the password of the one that serves.
    EXPECT_EQ(mv::get_tournoi_password("dup"), "first");
}

TEST_F(EventFileTest, LookupsByIdentifierAndPosition) {
    tmp.write("a.zedu", "x");
    tmp.write("b.zedu", "x");
    load(yaml_list({"ta;a.zedu;1;p;1", "tb;b.zedu;2;q;1"}));
    // Without an identifier the first tournament of the list is given.
    EXPECT_EQ(mv::info_tournoi_byid(std::nullopt)->trn_id, "ta");
    EXPECT_EQ(mv::info_tournoi_byid("tb")->ord, 2);
    EXPECT_EQ(mv::info_tournoi_byid("unknown"), std::nullopt);
    // Positions here start at 0 and negative ones count from the end, unlike ord, which starts at
    // 1. With two tournaments, -1 is tb and -2 is ta, while 2 and -3 fall outside and throw.
    EXPECT_EQ(mv::info_tournoi_bynum(0).trn_id, "ta");
    EXPECT_EQ(mv::info_tournoi_bynum(-1).trn_id, "tb");
    EXPECT_EQ(mv::info_tournoi_bynum(-2).trn_id, "ta");
    EXPECT_THROW(mv::info_tournoi_bynum(2), mv::EventError);
    EXPECT_THROW(mv::info_tournoi_bynum(-3), mv::EventError);

    // A missing tournois section and one left empty both mean no tournaments, without an error. A
    // lookup by identifier then answers nothing, while a lookup by position throws because no
    // position is valid.
    for (const std::string content : {"event: {}\n", "tournois:\n"}) {
        SCOPED_TRACE(content);
        load(content);
        EXPECT_TRUE(mv::get_event_list_tournoi().empty());
        EXPECT_TRUE(mv::get_event_dict_tournoi().empty());
        EXPECT_EQ(mv::get_event_list_extra(), Value::array());
        EXPECT_EQ(mv::info_tournoi_byid(std::nullopt), std::nullopt);
        EXPECT_THROW(mv::info_tournoi_bynum(0), mv::EventError);
    }
}

TEST_F(EventFileTest, PasswordOnlyFromComputedData) {
    tmp.write("a.zedu", "x");
    load(yaml_list({"ta;a.zedu;1;pw;1"}));
    console.clear();
    // The load alone does not work out the tournaments, and this accessor does not trigger it.
    // Before the list is asked for, even a correct identifier gets a question mark and an error
    // line.
    EXPECT_EQ(mv::get_tournoi_password("ta"), "?");
    EXPECT_EQ(console.lines(), std::vector<std::string>{"error get pass for ta"});
    mv::get_event_list_tournoi();
    console.clear();
    // The call for the list above filled in the passwords, so the same question now succeeds, and
    // without a console line. An unknown identifier still gets the question mark.
    EXPECT_EQ(mv::get_tournoi_password("ta"), "pw");
    EXPECT_EQ(mv::get_tournoi_password("nope"), "?");
    EXPECT_EQ(console.lines(), std::vector<std::string>{"error get pass for nope"});
}

TEST_F(EventFileTest, UnreadableLinesArePassedOverWithoutShowingPasswordsAndTheOthersWork) {
    tmp.write("a.zedu", "x");
    tmp.write("last.zedu", "x");
    // This file exists, so the line naming it is refused for its number of fields and not for a
    // missing file.
    tmp.write("openb.zedu", "x");
    const std::string sample = " exemple=>Pontarlier;66363-ECP-Open.zedu;66363;X;1";
    using Kind = mv::TournoiLineProblem::Kind;
    struct Case {
        std::string label;
        std::string item;  // YAML of the second item
        std::string console;
        Kind kind;  // the problem the start reports
        // Number of fields found in the line: 0 for an item that is not text, 1 when it holds no
        // separator.
        std::size_t fields;
    };
    // What is shown depends on what could be told about the line. When a pairing file reveals the
    // layout, only the password's place is emptied: the second field in layout A, the fourth in
    // layout B. When none is found, as in "OPEN;open;1;X;0", both places are emptied and
    // "OPEN;;1;;0" is shown. An item that is not text shows nothing of its content.
    const std::vector<Case> cases = {
        {"two fields, the file existing", "'OPENB;openb.zedu'",
         "#####Ligne incorrect exist 2:OPENB;openb.zedu" + sample, Kind::too_few_fields, 2},
        {"no separator", "onlyone", "#####Ligne incorrect exist 2:onlyone" + sample, Kind::no_separator, 1},
        {"blanks for separators", "'OPEN open.zedu 1 X 0'", "#####Ligne incorrect exist 2:OPEN open.zedu 1 X 0" + sample,
         Kind::no_separator, 1},
        {"no pairing file", "'OPEN;open;1;X;0'", "#####Ligne incorrect exist 2:OPEN;;1;;0" + sample, Kind::no_pairing_file,
         5},
        {"not text", "12", "#####Ligne incorrect exist 2:" + sample, Kind::not_text, 0},
        {"map item", "{a: topsecret}", "#####Ligne incorrect exist 2:" + sample, Kind::not_text, 0},
        {"layout A too short", "'1;topsecret;a.zedu'", "#####Ligne incorrect exist 2:1;;a.zedu" + sample,
         Kind::too_few_fields, 3},
        {"layout B too short", "'x;a.zedu;1;topsecret'", "#####Ligne incorrect exist 2:x;a.zedu;1;" + sample,
         Kind::too_few_fields, 4},
        {"file missing", "'gone;gone.zedu;2;topsecret;0'", "#####File not exist 2:gone;gone.zedu;2;;0 =>" + dir() + "/gone.zedu",
         Kind::missing_file, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The bad item stands between two good ones, so a reader that stopped at the first problem
        // would lose the last tournament.
        load("tournois:\n  - 'ok;a.zedu;1;pw;1'\n  - " + c.item + "\n  - 'last;last.zedu;3;pw3;0'\n");
        console.clear();
        const auto list = mv::get_event_list_tournoi();
        EXPECT_EQ(console.lines(), std::vector<std::string>{c.console});
        // What the start tells of the line: its position, its kind, the console line's text.
        const auto problems = mv::get_event_tournoi_problems();
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].pos, 2);
        EXPECT_EQ(problems[0].kind, c.kind);
        EXPECT_EQ(problems[0].fields, c.fields);
        // The recorded problem is shown to people as well, so it has to leave the password out
        // just as the console line does.
        EXPECT_EQ(problems[0].shown.find("topsecret"), std::string::npos);
        if (c.kind == Kind::missing_file) {
            EXPECT_EQ(problems[0].trn_id, "gone");
            EXPECT_EQ(problems[0].path, dir() + "/gone.zedu");
        }
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].trn_id, "ok");
        EXPECT_EQ(list[1].trn_id, "last");
        // The last line keeps position 3 although only two tournaments are served: ord refers to
        // the file, not to the list.
        EXPECT_EQ(list[1].ord, 3);
        EXPECT_EQ(mv::info_tournoi_byid("last")->no_homolog, "3");
        EXPECT_EQ(mv::get_event_list_extra().size(), 2u);
    }

    // A section that is not a list holds no line at all: an error for every reader.
    load("tournois: 'x;a.zedu;1;topsecret;1'\n");
    // Caught by hand because the message has to be checked too: it must not repeat the section's
    // text, which contains a password.
    try {
        mv::get_event_list_tournoi();
        ADD_FAILURE() << "no error";
    } catch (const mv::EventError& e) {
        EXPECT_EQ(std::string(e.what()).find("topsecret"), std::string::npos) << e.what();
    }
    // A lookup that needs the list meets the same error instead of answering that there is no
    // tournament.
    EXPECT_THROW(mv::info_tournoi_byid(std::nullopt), mv::EventError);
}

TEST_F(EventFileTest, ComputedDataFollowsInitAndRecomputation) {
    tmp.write("a.zedu", "x");
    tmp.write("b.zedu", "x");
    // The two files share no identifier and no pairing file, so the first identifier in the list
    // tells which of them it was computed from.
    auto first = tmp.write("first.yaml", yaml_list({"ta;a.zedu;1;pa;1"}));
    auto second = tmp.write("second.yaml", yaml_list({"tb;b.zedu;2;pb;1"}));

    mv::load_event_info(first.string(), true);
    ASSERT_EQ(mv::get_event_list_tournoi().at(0).trn_id, "ta");

    // merged over: the tournaments computed before stay
    mv::load_event_info(second.string(), false);
    // A merge changes the tournois section but not the tournaments already computed; these follow
    // only after calc_event_tournoi_infos is called, as below.
    EXPECT_EQ(mv::get_event_list_tournoi().at(0).trn_id, "ta");
    EXPECT_EQ(mv::get_tournoi_password("ta"), "pa");
    mv::calc_event_tournoi_infos();
    EXPECT_EQ(mv::get_event_list_tournoi().at(0).trn_id, "tb");
    EXPECT_EQ(mv::get_tournoi_password("tb"), "pb");

    // opened afresh: computed again from the new list
    mv::load_event_info(first.string(), true);
    // A fresh load drops the computed tournaments, passwords included, so the password is unknown
    // again until the list is next asked for.
    EXPECT_EQ(mv::get_tournoi_password("ta"), "?");
    EXPECT_EQ(mv::get_event_list_tournoi().at(0).trn_id, "ta");

    // a file removed since the computation stays listed until the next computation
    fs::remove(tmp / "a.zedu");
    // Whether a pairing file exists is checked when the list is computed, not each time it is
    // read.
    EXPECT_EQ(mv::get_event_list_tournoi().size(), 1u);
    mv::calc_event_tournoi_infos();
    EXPECT_TRUE(mv::get_event_list_tournoi().empty());
}

TEST_F(EventFileTest, ReadersSeeWholeEventsWhileLoadsSwapThem) {
    tmp.write("a.zedu", "x");
    tmp.write("b1.zedu", "x");
    tmp.write("b2.zedu", "x");
    // One event has a single tournament and the other two, so the length of a list tells which
    // event it came from. The second event names two separate files because a repeated file would
    // give no tournament.
    auto file_a = tmp.write("a.yaml", "event:\n  name: A\n" + yaml_list({"ta;a.zedu;1;p;1"}));
    auto file_b = tmp.write("b.yaml", "event:\n  name: B\n" + yaml_list({"tb1;b1.zedu;1;p;1", "tb2;b2.zedu;1;p;1"}));
    // Loaded before the threads start, so that their very first read finds an event with a name
    // and a file.
    mv::load_event_info(file_a.string(), true);

    std::atomic<bool> done{false};
    std::atomic<int> seen_a{0}, seen_b{0};
    // Guards the list of failures, which the reader threads share. They only collect texts; the
    // assertions are made on the main thread after the join.
    std::mutex fail_lock;
    std::vector<std::string> failures;
    auto fail = [&](std::string what) {
        std::lock_guard lock(fail_lock);
        failures.push_back(std::move(what));
    };
    auto reader = [&] {
        while (!done) {
            Value map = mv::get_event_info();
            std::string name = map["event"]["name"].get<std::string>();
            std::string file = map["sys"]["file"].get<std::string>();
            // Name A and the file of event A must come together or not at all. The comparison is
            // true when just one of the two holds, which would mean a map mixing two loads.
            if ((name == "A") != (file == file_a.string())) fail("map mixes " + name + " and " + file);
            // A load may come between this call and the one for the map, so the list is checked
            // only for being whole in itself and is not compared with the name read above.
            auto list = mv::get_event_list_tournoi();
            if (list.size() == 1) {
                if (list[0].trn_id != "ta") fail("bad single list");
                ++seen_a;
            } else if (list.size() == 2) {
                if (list[0].trn_id != "tb1" || list[1].trn_id != "tb2") fail("bad double list");
                ++seen_b;
            } else {
                fail("list of " + std::to_string(list.size()));
            }
            Value extra = mv::get_event_list_extra();
            if (extra.size() != 1 && extra.size() != 2) fail("extra of " + std::to_string(extra.size()));
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) readers.emplace_back(reader);
    // Even turns load the second event and odd turns the first, so every turn after the first
    // swaps to the other event while the readers run.
    for (int i = 0; i < 300; ++i) mv::load_event_info((i % 2 ? file_a : file_b).string(), true, true, false);
    // Set before the joins, since the readers loop until they see it and the joins would otherwise
    // wait forever.
    done = true;
    for (auto& t : readers) t.join();
    // The streamed message is evaluated only when the assertion fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(failures.empty()) << failures.front();
    // Makes sure the readers saw some complete list; without it the test would pass even if no
    // thread had got to run.
    EXPECT_GT(seen_a + seen_b, 0);
}

// ---------------------------------------------------------------------------------------
// Path layer

// ---------------------------------------------------------------------------------------
// The keys of the event file

struct EventSlipCase {
    std::string label;
    std::string yaml;
    std::vector<std::string> slips;  // "{f}": the file
    // True when the mistake may have swallowed a use_auth the writer meant to set, so that logins
    // have to stay on.
    bool hides_use_auth = false;
};

TEST_F(EventFileTest, KeysNobodyReadsAndValuesOfTheWrongFormAreNamedWithTheirLine) {
    // The sentence added to a slip that may hide use_auth; it tells the reader that logins stay on
    // until the file is corrected.
    const std::string stay = " Les connexions arbitre restent demandées tant que ce n'est pas corrigé.";
    // Lines count from 1 and point at the key at fault. A name close to a known one gets a
    // suggestion, a distant one such as couleur does not. A misspelt auto_publish does not touch
    // the logins, but a misspelt event section does, because it could contain use_auth. A value of
    // the wrong form does not hide the key: use_auth: oui is reported and taken as 1, so the login
    // setting is known.
    const std::vector<EventSlipCase> cases = {
        {"every key known",
         "event:\n  name: Open\n  use_auth: 1\n  public_read: true\n  page_refresh: '60'\n  table_per_page: 20\n"
         "  auto_save: 600\n  auto_publish: 0\n  event_id: open\n  event_pass: ''\n  event_local: /srv\n"
         "users:\n  alice: pw\ncolors:\n  A: red\ntournois:\n  - a;b\n",
         {}},
        {"use_auth misspelt", "event:\n  name: Open\n  use_auht: 1\n",
         {"{f}, ligne 3 : `use_auht` : clé inconnue de la section event — voulez-vous dire `use_auth` ?" + stay},
         true},
        {"its section misspelt", "evnet:\n  use_auth: 1\ntournois:\n  - a;b\n",
         {"{f}, ligne 1 : `evnet` : section inconnue, ses clés ne sont pas lues — voulez-vous dire `event` ?" + stay},
         true},
        {"its section with a capital", "Event:\n  use_auth: 1\n",
         {"{f}, ligne 1 : `Event` : section inconnue, ses clés ne sont pas lues — voulez-vous dire `event` ?" + stay},
         true},
        {"its section not a map", "event: 1\n",
         {"{f}, ligne 1 : `event` : une suite de clés est attendue — aucune de ses clés n'est lue" + stay},
         true},
        {"use_auth without its indentation", "event:\n  name: Open\nuse_auth: 1\n",
         {"{f}, ligne 3 : `use_auth` : clé de la section event écrite hors d'elle (sans retrait) : elle n'est pas "
          "lue" + stay},
         true},
        {"another key misspelt outside event", "event:\n  name: Open\nauto_publsh: 60\n",
         {"{f}, ligne 3 : `auto_publsh` : clé inconnue, hors de la section event — voulez-vous dire `auto_publish` "
          "sous event ?"}},
        {"keys misspelt", "event:\n  auto_publsh: 60\n  public_reed: 1\n  event_locale: /srv\n  event_id: x\n",
         {"{f}, ligne 2 : `auto_publsh` : clé inconnue de la section event — voulez-vous dire `auto_publish` ?",
          "{f}, ligne 3 : `public_reed` : clé inconnue de la section event — voulez-vous dire `public_read` ?",
          "{f}, ligne 4 : `event_locale` : clé inconnue de la section event — voulez-vous dire `event_local` ?"}},
        {"a key nobody reads", "event:\n  couleur: rouge\n",
         {"{f}, ligne 2 : `couleur` : clé inconnue de la section event, que personne ne lit"}},
        {"a section nobody reads", "joueurs:\n  - a\n", {"{f}, ligne 1 : `joueurs` : section inconnue, ses clés ne sont pas lues"}},
        {"values of the wrong form",
         "event:\n  use_auth: oui\n  public_read: 2\n  page_refresh: soixante\n  name: [a, b]\nusers:\n  bob: {x: 1}\n"
         "tournois: a;b\n",
         {"{f}, ligne 2 : `use_auth: oui` : 0 ou 1 est attendu — pris comme 1 : les connexions arbitre sont demandées",
          "{f}, ligne 3 : `public_read: 2` : 0 ou 1 est attendu — pris comme 0 : chaque page demande la connexion",
          "{f}, ligne 4 : `page_refresh: soixante` : un nombre entier est attendu — les pages l'ignorent",
          "{f}, ligne 5 : `name: […]` : une seule valeur est attendue — le nom n'est pas montré",
          "{f}, ligne 7 : `bob: {…}` : une seule valeur est attendue — ce mot de passe n'est pas lu",
          "{f}, ligne 8 : `tournois` : une liste de lignes est attendue — aucun tournoi n'est servi"}},
    };
    for (const EventSlipCase& c : cases) {
        SCOPED_TRACE(c.label);
        load(c.yaml);
        const std::string file = (tmp / "event.yaml").string();
        std::vector<std::string> texts;
        // Compared as one ordered vector, so the slips must come in the order of the file's lines,
        // with none missing and none extra.
        for (const mv::EventSlip& slip : mv::get_event_slips()) texts.push_back(slip.text);
        std::vector<std::string> expected;
        for (const std::string& e : c.slips) expected.push_back(replace_all(e, "{f}", file));
        EXPECT_EQ(texts, expected);
        const auto hidden = mv::event_use_auth_hidden();
        EXPECT_EQ(hidden.has_value(), c.hides_use_auth);
        // The hidden reason is the same text as the slip without the closing sentence, so adding
        // it back must give the first slip exactly.
        if (hidden) EXPECT_EQ(*hidden + stay, expected.at(0));
    }
}

// Text from a Windows editor: read as Windows-1252, with one line saying where and how to
// save it; a tab where YAML needs spaces is named as a tab, where it is.
TEST_F(EventFileTest, Latin1TextIsReadAndATabIsNamed) {
    // The byte E9 is é in Windows-1252 but does not form valid UTF-8 here. The first one stands at
    // column 17: two blanks, the key and colon, a blank, the quote, then seven characters of the
    // name come before it.
    load("event:\n  name: \"Open d'\xE9t\xE9\"\n  use_auth: 1\n");
    EXPECT_EQ(mv::event_name(), Value("Open d'été"));
    EXPECT_EQ(mv::event_param("event", "use_auth"), Value(1));
    // One slip for the whole file, although it holds two such bytes.
    ASSERT_EQ(mv::get_event_slips().size(), 1u);
    EXPECT_EQ(mv::get_event_slips()[0].text,
              (tmp / "event.yaml").string() +
                  ", ligne 2, colonne 17 : pas en UTF-8 — lu comme du Latin-1 (Windows-1252); enregistrez-le en UTF-8");
    EXPECT_EQ(mv::last_load_failure(), std::nullopt);

    // In the second case a space comes before the tab, so the column named is 2: the place of the
    // tab itself and not the start of the line.
    const std::vector<std::pair<std::string, std::string>> tabs = {
        {"event:\n  name: x\n\tuse_auth: 1\n", "ligne 3, colonne 1"},
        {"event:\n \tname: x\n  use_auth: 1\n", "ligne 2, colonne 2"},
    };
    for (const auto& [yaml, where] : tabs) {
        SCOPED_TRACE(yaml);
        load(yaml);
        const auto failure = mv::last_load_failure();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->reason, where + " : une tabulation; YAML ne se décale qu'avec des espaces");
        // The file's use_auth is lost with it: logins stay on.
        EXPECT_EQ(mv::event_use_auth_hidden(), "le fichier d'événement " + (tmp / "event.yaml").string() + " ne se lit pas");
    }
    // A tab between the colon and the value is legal, since it does not indent anything. The load
    // succeeds, which also clears the failure and the hidden reason of the cases before.
    load("event:\n  name:\tx\n");
    EXPECT_EQ(mv::last_load_failure(), std::nullopt);
    EXPECT_EQ(mv::event_use_auth_hidden(), std::nullopt);
}

// Whether the arbiters' pages ask for the login: the event file's use_auth, else the
// settings', else off; a slip hiding either keeps logins on.
TEST(LoginSwitch, ASlipNeverLetsTheOpenDefaultIn) {
    using From = mv::LoginSwitch::From;
    struct Case {
        std::string label;
        std::string event;     // event.yaml
        std::string settings;  // config.ini; empty: none
        bool on;
        From from;
    };
    // The event's own value comes first, so its 0 beats both a 1 in the settings and a slip in
    // them. Then comes a slip in the event file, which keeps logins on even against a 0 in the
    // settings. Only after that do the settings count, and a slip in them also means on. Off by
    // default is reached only when neither file has anything to say.
    const std::vector<Case> cases = {
        {"nothing written", "event:\n  name: x\n", "", false, From::unset},
        {"the settings' 0", "event:\n  name: x\n", "[param]\nuse_auth = 0\n", false, From::settings},
        {"the settings' 1", "event:\n  name: x\n", "[param]\nuse_auth = 1\n", true, From::settings},
        {"the event's 0 wins", "event:\n  use_auth: 0\n", "[param]\nuse_auth = 1\n", false, From::event},
        {"the event's text 1", "event:\n  use_auth: '1'\n", "[param]\nuse_auth = 0\n", true, From::event},
        {"the event's false", "event:\n  use_auth: false\n", "", false, From::event},
        {"a word is on", "event:\n  use_auth: oui\n", "[param]\nuse_auth = 0\n", true, From::event},
        {"use_auth misspelt", "event:\n  use_auht: 0\n", "[param]\nuse_auth = 0\n", true, From::hidden},
        {"event misspelt", "evnet:\n  use_auth: 1\n", "[param]\nuse_auth = 0\n", true, From::hidden},
        {"an event file that does not read", "event:\n\tuse_auth: 1\n", "[param]\nuse_auth = 0\n", true,
         From::hidden},
        {"the settings' key misspelt", "event:\n  name: x\n", "[param]\nuse_aut = 1\n", true, From::hidden},
        {"the settings' section misspelt", "event:\n  name: x\n", "[parma]\nuse_auth = 1\n", true, From::hidden},
        {"the event's own value beats a settings slip", "event:\n  use_auth: 0\n", "[parma]\nuse_auth = 1\n", false,
         From::event},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The event and the settings are state of the process, and nothing here resets them.
        // Running each case through this helper keeps one case's settings from deciding the next,
        // which matters for those that load none.
        mvtest::in_fresh_process([&] {
            mvtest::TempDir tmp;
            mv::load_event_info(tmp.write("event.yaml", c.event).string(), true, true, false);
            // The settings' path is made known even when no file is written there, so the cases
            // without settings have one to name too.
            mv::set_config_sys_section(tmp / "config.ini");
            if (!c.settings.empty()) mv::load_config(tmp.write("config.ini", c.settings));
            // Asked only after both files are in, because the answer depends on the two together.
            const mv::LoginSwitch logins = mv::login_switch();
            EXPECT_EQ(logins.on, c.on);
            EXPECT_EQ(logins.from, c.from);
        });
    }
}

TEST(PathLayer, WindowsPathsBecomeLocalOnes) {
    struct Case {
        std::string path, base, expected;
    };
    // Relative paths are joined to the base and full ones ignore it. A path is full when it starts
    // with a slash, a backslash or a drive letter, even without a slash after it, as in d:t.zedu.
    // Dot segments, doubled slashes and a trailing slash are folded away: C:\T\..\t.zedu becomes
    // C:/t.zedu. Only whole segments count as dots, so names such as .a and t..zedu stay, and the
    // bare root keeps its slash.
    const std::vector<Case> cases = {
        {"a\\b.zedu", "/ev", "/ev/a/b.zedu"},
        {"a/b.zedu", "/ev/", "/ev/a/b.zedu"},
        {"/x/../y.zedu", "/ev", "/y.zedu"},
        {"\\x\\y.zedu", "/ev", "/x/y.zedu"},
        {"./sub//t.zedu", "/ev", "/ev/sub/t.zedu"},
        {"sub/", "/ev", "/ev/sub"},
        {"C:\\T\\..\\t.zedu", "/ev", "C:/t.zedu"},
        {"d:t.zedu", "/ev", "d:t.zedu"},
        {"t.zedu", "C:\\Event", "C:/Event/t.zedu"},
        // full paths: kept as they are when already normal, else made so
        {"/ev/a/t.zedu", "/x", "/ev/a/t.zedu"},
        {"/ev/./t.zedu", "/x", "/ev/t.zedu"},
        {"/ev/a/..", "/x", "/ev"},
        {"//ev/t.zedu", "/x", "/ev/t.zedu"},
        {"/ev/a\\t.zedu", "/x", "/ev/a/t.zedu"},
        {"/ev/.a/t..zedu", "/x", "/ev/.a/t..zedu"},
        {"/", "/x", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mv::pathlayer::absolute(c.path, c.base), c.expected);
    }
    EXPECT_TRUE(mv::pathlayer::is_full("\\srv\\x"));
    EXPECT_TRUE(mv::pathlayer::is_full("C:x"));
    // Only a single letter before the colon makes a drive; with two it is an ordinary relative
    // name.
    EXPECT_FALSE(mv::pathlayer::is_full("ab:c"));
    EXPECT_EQ(mv::pathlayer::parent("/ev/event.yaml"), "/ev");
}

}  // namespace
