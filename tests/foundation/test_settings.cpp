/*
 * Pins down how settings files are parsed, merged, expanded and looked up, and how a misspelt key
 * is reported. The tests of format, references and parent chain build a Settings object of their
 * own from text or temporary files and compare its answers, where nullopt means that the key
 * cannot be read. Those that load the process-wide object run in a child process, since a load
 * cannot be undone. There the order of calls matters: later files replace earlier values, the file
 * named by inherit comes after the one loaded, and the system section keeps what was recorded
 * first unless it is set again.
 */
#include "foundation/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/console.h"
#include "foundation/nearname.h"
#include "support/console.h"
#include "support/tempdir.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;
using mv::Settings;
using mv::SettingsError;
using mv::Value;
using Expected = std::optional<std::string>;  // nullopt: the key is not readable

// One question to a Settings object and its answer. An empty text is an answer like any other and
// differs from nullopt.
struct Lookup {
    std::string section;
    std::string key;
    Expected expected;
};

// Uses find, which looks in the section and in DEFAULT but does not climb to a parent section.
void expect_lookups(const Settings& cfg, const std::vector<Lookup>& lookups) {
    for (const auto& l : lookups) {
        SCOPED_TRACE("[" + l.section + "] " + l.key);
        EXPECT_EQ(cfg.find(l.section, l.key), l.expected);
    }
}

// The process-wide settings object is made once and never emptied: tests of the loading
// functions run in a fresh process of their own so that each starts before any load.
template <class Body>
void in_fresh_process(Body body) {
    // In this style the child runs the test program anew up to the statement instead of going on
    // from a fork, so it holds no settings object that another test of the parent process may have
    // made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Expectations that fail in the child reach the parent only through the exit code, so they are
    // turned into 1. The body has returned before std::exit is called, because exit does not
    // destroy the locals of the functions it leaves and temporary folders would remain. The empty
    // pattern accepts whatever the child prints.
    EXPECT_EXIT(
        {
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Runs with another working folder and restores the old one.
class WorkingFolder {
public:
    // The old folder is read before the change, as members are initialised before the
    // constructor's body runs. The folder must exist, otherwise current_path throws.
    explicit WorkingFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
    // Locals are destroyed in reverse order, so an object declared after its TempDir leaves the
    // folder before the TempDir goes.
    ~WorkingFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

using mvtest::ConsoleCapture;

// ---------------------------------------------------------------- file format

TEST(IniFormat, ReadsValuesByTheFileRules) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<Lookup> lookups;
    };
    // Whether an indented line continues a value depends on what stands above it. Behind "a = one"
    // even "  [t]" is value text, whereas straight after a header "  a = 1" is a key, and "  b =
    // 2" at the same indent is the next key. A value is split at whichever of = and : comes first,
    // so "odbc :  Driver = x" keeps its equals sign.
    const std::vector<Case> cases = {
        {"keys are lowered, section names keep their case",
         "[General]\nPORT = 8080\n",
         {{"General", "port", "8080"}, {"General", "Port", "8080"}, {"general", "port", std::nullopt}}},
        {"accented keys are lowered too",
         "[users]\nHÉLÈNE = secret\n",
         {{"users", "hélène", "secret"}, {"users", "Hélène", "secret"}}},
        {"the first sign splits: a URL after '=' keeps its colon",
         "[velsite]\nurl = http://example.org:8080/a=b\n",
         {{"velsite", "url", "http://example.org:8080/a=b"}}},
        {"a colon splits when it comes first",
         "[general]\nport: 81\nodbc :  Driver = x  \n",
         {{"general", "port", "81"}, {"general", "odbc", "Driver = x"}}},
        {"two equals signs: the value holds the second", "[s]\na = b = c\n", {{"s", "a", "b = c"}}},
        {"comment signs behind a value stay in it; comment lines are skipped",
         "# head\n[s]\n; note\n   # indented note\na = x # y ; z\n",
         {{"s", "a", "x # y ; z"}}},
        {"an empty value and inner blanks",
         "[s]\nempty =\nspaced   =   two  words  \n",
         {{"s", "empty", ""}, {"s", "spaced", "two  words"}}},
        {"continuation lines join, empty lines inside stay, at the end go",
         "[s]\na = one\n  two\n\n    three\n\n\nb = x\n",
         {{"s", "a", "one\ntwo\n\nthree"}, {"s", "b", "x"}}},
        {"a continuation line may look like a header or a key line",
         "[s]\na = one\n  [t]\n  k = v\nb = 2\n",
         {{"s", "a", "one\n[t]\nk = v"}, {"s", "k", std::nullopt}, {"t", "k", std::nullopt}}},
        {"comment lines among continuation lines are skipped",
         "[s]\na = one\n  # not part\n  two\n",
         {{"s", "a", "one\ntwo"}}},
        {"an empty first line of a continued value", "[s]\na =\n  two\n", {{"s", "a", "\ntwo"}}},
        {"an indented key line after a header is a key, not a continuation",
         "[s]\n  a = 1\n  b = 2\n",
         {{"s", "a", "1"}, {"s", "b", "2"}}},
        {"header text behind the last bracket is ignored",
         "[sec] trailing words\na = 1\n[x]y] z\nb = 2\n",
         {{"sec", "a", "1"}, {"x]y", "b", "2"}}},
        {"section names with punctuation and digits",
         "[!system]\nini_dir = /d\n[Tournoi-3]\nFile = t3.zedu\n",
         {{"!system", "ini_dir", "/d"}, {"Tournoi-3", "file", "t3.zedu"}}},
        {"byte-order mark and Windows line breaks",
         "\xEF\xBB\xBF[s]\r\na = 1\r\nb = 2\r\n",
         {{"s", "a", "1"}, {"s", "b", "2"}}},
        {"a section with no keys exists but has none", "[empty]\n[s]\na = 1\n", {{"empty", "a", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case: reads merge, so the many sections named s would otherwise
        // mix their keys.
        Settings cfg;
        ASSERT_NO_THROW(cfg.read_text(c.text));
        expect_lookups(cfg, c.lookups);
    }
}

TEST(IniFormat, SectionsAndKeysKeepFirstSeenOrder) {
    Settings cfg;
    cfg.read_text("[b]\nz = 1\ny = 2\n[a]\nk = 1\n[DEFAULT]\nd = 0\n");
    // The second read meets [b] again. z keeps its first place and takes the value 4, x is added
    // behind y, and only the new section c goes to the end of the names.
    cfg.read_text("[c]\nk = 1\n[b]\nx = 3\nz = 4\n");
    EXPECT_THAT(cfg.section_names(), ::testing::ElementsAre("b", "a", "c"));
    // The section's own keys come first in the order seen, then those that only DEFAULT holds.
    // DEFAULT itself is not among the section names.
    EXPECT_EQ(cfg.section_map("b").dump(), R"({"z":"4","y":"2","x":"3","d":"0"})");
}

TEST(IniFormat, LaterFilesReplaceValuesAndSectionsMerge) {
    mvtest::TempDir tmp;
    Settings cfg;
    ASSERT_TRUE(cfg.read_file(tmp.write("one.ini", "[s]\na = 1\nb = 1\n[DEFAULT]\nd = 1\n")));
    // The key A is lowered before it is stored, so it replaces a, while b, which this file lacks,
    // keeps the 1 of the first file. DEFAULT merges in the same way.
    ASSERT_TRUE(cfg.read_file(tmp.write("two.ini", "[s]\nA = 2\n[DEFAULT]\nd = 2\n")));
    expect_lookups(cfg, {{"s", "a", "2"}, {"s", "b", "1"}, {"s", "d", "2"}});
}

TEST(IniFormat, EachValueNamesTheFileItWasReadFrom) {
    mvtest::TempDir tmp;
    Settings cfg;
    const fs::path app = tmp.write("app.ini", "[general]\nodbc = A\nport = 80\n[DEFAULT]\nd = 1\n[base]\nb = 1\n");
    const fs::path config =
        tmp.write("config.ini", "[general]\nODBC = B\n[child]\n.. = base\n[base]\nc = 2\n[DEFAULT]\ne = 2\n");
    ASSERT_TRUE(cfg.read_file(app));
    ASSERT_TRUE(cfg.read_file(config));
    // A value set in memory comes from no file, so its source is nullopt although the key can be
    // read.
    cfg.set("general", "memory", "x");
    struct Case {
        std::string section, key;
        std::optional<fs::path> source;
    };
    // The source is that of the value which answers, wherever it is held. [general] d comes from
    // DEFAULT and so from app.ini; [child] b and c are both found by climbing to [base], a section
    // merged from two files, and each names its own file. DEFAULT does not answer for a section
    // that does not exist.
    const std::vector<Case> cases = {
        {"general", "odbc", config},  {"general", "port", app},     {"general", "d", app},
        {"general", "e", config},     {"child", "b", app},          {"child", "c", config},
        {"general", "memory", std::nullopt}, {"general", "absent", std::nullopt}, {"nosection", "d", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto expected = c.source ? std::optional<std::string>(c.source->string()) : std::nullopt;
        EXPECT_EQ(cfg.source_of(c.section, c.key), expected) << "[" << c.section << "] " << c.key;
    }
}

TEST(IniFormat, MissingFileOrFolderIsPassedOver) {
    mvtest::TempDir tmp;
    Settings cfg;
    EXPECT_FALSE(cfg.read_file(tmp / "absent.ini"));
    // A folder is treated like an absent file: false is returned and no error raised.
    EXPECT_FALSE(cfg.read_file(tmp.path()));
    EXPECT_TRUE(cfg.section_names().empty());
}

TEST(IniFormat, FormatErrorsStopTheLoadAndKeepWhatCameBefore) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<Lookup> kept;  // values merged before the faulty line
    };
    const std::vector<Case> cases = {
        {"a header twice in one file", "[a]\nx = 1\n[b]\n[a]\ny = 2\n", {{"a", "x", "1"}, {"a", "y", std::nullopt}}},
        {"DEFAULT twice in one file", "[DEFAULT]\nx = 1\n[DEFAULT]\n", {{"DEFAULT", "x", "1"}}},
        {"a key twice in one section, letters in another case", "[a]\nPort = 1\nport = 2\n", {{"a", "port", "1"}}},
        {"a key line before any header", "x = 1\n[a]\n", {}},
        {"a line that is neither header nor key",
         "[a]\nx = 1\njust words\ny = 2\n",
         {{"a", "x", "1"}, {"a", "y", std::nullopt}}},
        {"an empty key", "[a]\n = value\n", {}},
        {"empty brackets are no header", "[]\nx = 1\n", {}},
        {"the continued value before the faulty line is kept", "[a]\nx = 1\n  2\nbad\n", {{"a", "x", "1\n2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings cfg;
        EXPECT_THROW(cfg.read_text(c.text, "bad.ini"), SettingsError);
        // An error does not undo the read. After "Port = 1" the second "port" is refused and 1
        // still answers, and what stands behind the faulty line, such as y = 2, is not read.
        expect_lookups(cfg, c.kept);
    }
}

TEST(IniFormat, DuplicatesAcrossFilesAreNoError) {
    Settings cfg;
    cfg.read_text("[a]\nx = 1\n");
    // The search for duplicates covers one read only, which is what lets a later file replace a
    // value.
    EXPECT_NO_THROW(cfg.read_text("[a]\nx = 2\n"));
    EXPECT_EQ(cfg.find("a", "x"), "2");
}

// A file from a Windows editor is read as Windows-1252 and says where its first such byte
// is; text handed over as such must be UTF-8.
TEST(IniFormat, FilesNotInUtf8AreReadAsWindows1252) {
    mvtest::TempDir tmp;
    struct Case {
        std::string text;
        std::string value;  // of [s] a
        std::pair<std::size_t, std::size_t> first_byte;
    };
    const std::vector<Case> cases = {
        {"[s]\na = caf\xE9\n", "café", {2, 8}},
        {"; \x80 dans un commentaire\n[s]\na = x\x92y\n", "x’y", {1, 3}},
        {"[s]\r\nb = 1\r\na = \xC0\xAF\r\n", "À¯", {3, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Settings cfg;
        const fs::path file = tmp.write("latin1.ini", c.text);
        ASSERT_TRUE(cfg.read_file(file));
        EXPECT_EQ(cfg.find("s", "a"), c.value);
        const auto read = cfg.files_read();
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].latin1, c.first_byte);
        Settings text_only;
        EXPECT_THROW(text_only.read_text(c.text), SettingsError);
        // Text that is not UTF-8 is refused before anything is merged. Unlike after a format
        // error, even the correct header in front of the byte leaves no section.
        EXPECT_FALSE(text_only.has_section("s"));
    }
    Settings utf8;
    ASSERT_TRUE(utf8.read_file(tmp.write("utf8.ini", "[s]\na = café\n")));
    EXPECT_EQ(utf8.files_read().at(0).latin1, std::nullopt);
}

// ---------------------------------------------------------------- references and DEFAULT

TEST(IniReferences, ExpandOnReadWithinTheSectionAndDefault) {
    // Trace of [a] file: DATA is lowered to data, which only DEFAULT holds as %(root)s/%(name)s.
    // root comes from DEFAULT and name from [a], which gives /srv/alpha and then
    // /srv/alpha/file.zedu. Asked from [b], the same data finds that section's own root and name
    // and gives /home/beta.
    const std::string text =
        "[DEFAULT]\n"
        "root = /srv\n"
        "data = %(root)s/%(name)s\n"
        "[a]\n"
        "name = alpha\n"
        "file = %(DATA)s/file.zedu\n"
        "pct = 50%%\n"
        "refpct = %(pct)s off\n"
        "lone = 50%\n"
        "missing = %(nowhere)s\n"
        "nos = %(name)\n"
        "emptyref = %()s\n"
        "badnext = %x\n"
        "self = %(self)s\n"
        "onlya = A\n"
        "[b]\n"
        "root = /home\n"
        "name = beta\n"
        ".. = a\n"
        "upward = %(onlya)s\n";
    Settings cfg;
    cfg.read_text(text);
    // A referenced value is expanded by itself before it is put in, and the result is not scanned
    // again. So 50%% in pct becomes 50%, and refpct reads "50% off" without tripping over the
    // single sign. Faulty forms are accepted when the text is loaded and only fail when they are
    // read.
    expect_lookups(cfg, {
                            {"a", "file", "/srv/alpha/file.zedu"},
                            {"a", "data", "/srv/alpha"},
                            {"b", "data", "/home/beta"},  // DEFAULT values see the asking section's keys
                            {"a", "pct", "50%"},
                            {"a", "refpct", "50% off"},
                            {"a", "lone", std::nullopt},
                            {"a", "missing", std::nullopt},
                            {"a", "nos", std::nullopt},
                            {"a", "emptyref", std::nullopt},
                            {"a", "badnext", std::nullopt},
                            {"a", "self", std::nullopt},
                            {"b", "upward", std::nullopt},  // references never climb ".."
                        });
    // get throws where find answers nullopt, so a caller who needs the reason has to use get.
    EXPECT_THROW(cfg.get("a", "lone"), SettingsError);
    EXPECT_EQ(cfg.get("a", "file"), "/srv/alpha/file.zedu");
    // Climbing looks for the key that was asked for, here upward, and not for the keys it refers
    // to. [a] holds onlya but no upward, so the climb ends without a value.
    EXPECT_EQ(cfg.find_climbing("b", "upward"), std::nullopt);
}

TEST(IniReferences, NestingStopsBeyondTenLevels) {
    // k1 -> k2 -> ... -> kN, the last one holding a percent sign of its own.
    auto chain = [](int n) {
        // chain(3) gives k1 = %(k2)s, k2 = %(k3)s and k3 = end%%. The doubled sign leaves
        // something to expand in the last value as well.
        std::string text = "[s]\n";
        for (int i = 1; i < n; ++i) text += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
        text += "k" + std::to_string(n) + " = end%%\n";
        return text;
    };
    Settings ten;
    ten.read_text(chain(10));
    EXPECT_EQ(ten.find("s", "k1"), "end%");
    Settings eleven;
    eleven.read_text(chain(11));
    EXPECT_EQ(eleven.find("s", "k1"), std::nullopt);
    // The depth is counted from the key asked for, so in the same text k2, with ten levels from
    // itself to the end, can still be read.
    EXPECT_EQ(eleven.find("s", "k2"), "end%");
}

// Section `section` where k1 holds `fanout` references to k2, k2 as many to k3, and so on
// down to k<levels>, which holds `leaf`: fanout^(levels-1) leaves from a few hundred bytes.
std::string fanout_chain(const std::string& section, int levels, int fanout, const std::string& leaf) {
    // With three levels and a fanout of 2, k1 is %(k2)s%(k2)s, k2 is %(k3)s%(k3)s and k3 is the
    // leaf, which makes 2^2 = 4 leaves in k1. The parent line lets a caller check what answers
    // when k1 is refused; where no [parent] exists the climb simply ends.
    std::string text = "[" + section + "]\n.. = parent\n";
    for (int i = 1; i < levels; ++i) {
        text += "k" + std::to_string(i) + " = ";
        for (int n = 0; n < fanout; ++n) text += "%(k" + std::to_string(i + 1) + ")s";
        text += "\n";
    }
    return text + "k" + std::to_string(levels) + " = " + leaf + "\n";
}

TEST(IniReferences, ExpansionIsBoundedBySizeAndWork) {
    auto repeat = [](const std::string& piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    struct Case {
        std::string section;
        int levels;
        int fanout;
        std::string leaf;
        Expected expected;   // nullopt: refused
        std::string reason;  // in the console line of a refusal
    };
    // fan2 has 2^9 = 512 leaves. fan4 has 4^5 = 1024 leaves of 1024 bytes, exactly 1048576 bytes,
    // of which the 24 written in k1 do not count as added. With 1031 bytes a leaf the total is
    // 1055744, over the bound even after those 24 are taken off. fan8 has empty leaves, so its
    // size never grows and only the bound on work can stop it.
    const std::vector<Case> cases = {
        {"fan2", 10, 2, "ab", repeat("ab", 512), ""},
        // references may add 1 MiB to the 24 bytes of k1
        {"fan4", 6, 4, repeat("w", 1024), repeat("w", 1024 * 1024), ""},
        {"fan4wide", 6, 4, repeat("w", 1031), std::nullopt, "references add more than 1048576 bytes"},
        // 462 bytes that made 600 MB
        {"fan6", 10, 6, "0123456789", std::nullopt, "references add more than 1048576 bytes"},
        // nothing to show for 8^9 steps
        {"fan8", 10, 8, "", std::nullopt, "references take more than 4194304 bytes of work"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        Settings cfg;
        cfg.read_text("[parent]\nk1 = from-parent\n" + fanout_chain(c.section, c.levels, c.fanout, c.leaf));
        ConsoleCapture console;
        EXPECT_EQ(cfg.find(c.section, "k1"), c.expected);
        if (c.expected) {
            // The copy of a section goes through the same expansion and has to agree with the
            // single lookup.
            EXPECT_EQ(cfg.section_map(c.section)["k1"], Value(*c.expected));
            EXPECT_EQ(console.text(), "");
            continue;
        }
        // An unreadable value counts as absent: the parent answers, the lookups never throw.
        EXPECT_EQ(cfg.find_climbing(c.section, "k1"), "from-parent");
        // A single lookup can count the value as absent, but the copy of a section has no such
        // fallback and raises the error.
        EXPECT_THROW(cfg.section_map(c.section), SettingsError);
        // reported once, however often it is read
        EXPECT_EQ(console.text(), "!!!!ERROR settings: [" + c.section + "] k1: " + c.reason + "; value ignored\n");
    }

    // A value as written is never refused for its own size.
    ConsoleCapture console;
    Settings cfg;
    // 16 bytes repeated 131072 times are 2097152 bytes, twice what references may add.
    const std::string big = repeat("0123456789abcdef", 128 * 1024);  // 2 MiB
    // plain and pct hold their 2 MiB themselves and refer to nothing, so no bound applies to them.
    // ref pulls plain in by reference and goes beyond 1 MiB. ref2 fails through ref, yet is
    // reported under its own name.
    cfg.read_text("[s]\nplain = " + big + "\npct = " + big + "%%\nref = %(plain)s" + big + "\nref2 = %(ref)s\n");
    EXPECT_EQ(cfg.find("s", "plain"), big);
    EXPECT_EQ(cfg.find("s", "pct"), big + "%");
    EXPECT_EQ(cfg.find("s", "ref"), std::nullopt);  // adds 2 MiB
    EXPECT_EQ(cfg.find("s", "ref2"), std::nullopt);
    EXPECT_EQ(console.text(),
              "!!!!ERROR settings: [s] ref: references add more than 1048576 bytes; value ignored\n"
              "!!!!ERROR settings: [s] ref2: references add more than 1048576 bytes; value ignored\n");
}

// A refused value is remembered, not expanded again at each read, until the settings change:
// then the new values decide.
TEST(IniReferences, RefusalLastsUntilTheSettingsChange) {
    ConsoleCapture console;
    Settings cfg;
    cfg.read_text(fanout_chain("s", 10, 8, ""));
    // Turns both outcomes into text. A read that unexpectedly succeeds gives "read: " and the
    // value, so it cannot be taken for the expected error.
    auto reason = [&cfg](const std::string& key) {
        try {
            return "read: " + cfg.get("s", key);
        } catch (const SettingsError& e) {
            return std::string(e.what());
        }
    };
    const std::string refused =
        "unreadable value of 'k1' in section 's': references take more than 4194304 bytes of work";
    // find and get are mixed on purpose: the remembered refusal must give both of them the same
    // answer each time, with the reason still at hand.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cfg.find("s", "k1"), std::nullopt);
        EXPECT_EQ(reason("k1"), refused);
    }
    // With k3 = x, k2 is eight x and k1 is eight times that, 64. The change is made two levels
    // below k1, so a refusal has to be forgotten even when the key itself was not touched.
    cfg.set("s", "k3", "x");
    EXPECT_EQ(cfg.find("s", "k1"), std::string(64, 'x'));
    // Puts the eight references back into k3, which makes k1 as costly as at the start. The read
    // has dropped the remembered value too, so k1 is refused anew.
    cfg.read_text("[s]\nk3 = %(k4)s%(k4)s%(k4)s%(k4)s%(k4)s%(k4)s%(k4)s%(k4)s\n", "again");
    EXPECT_EQ(reason("k1"), refused);
    // k2 no longer refers to anything, so k1 is just eight times y.
    cfg.read_text("[s]\nk2 = y\n[t]\n", "smaller");
    EXPECT_EQ(cfg.find("s", "k1"), "yyyyyyyy");
    // A reference to a key that comes later.
    cfg.read_text("[u]\nref = %(later)s\n", "u");
    EXPECT_EQ(cfg.find("u", "ref"), std::nullopt);
    cfg.set("u", "later", "here");
    EXPECT_EQ(cfg.find("u", "ref"), "here");
    // One line in all. The second refusal of k1 is not reported again, and the reference to a
    // missing key gives nullopt without any line.
    EXPECT_EQ(console.text(),
              "!!!!ERROR settings: [s] k1: references take more than 4194304 bytes of work; value ignored\n");
}

TEST(IniReferences, StoredValuesRefuseStrayPercentSigns) {
    struct Case {
        std::string value;
        bool accepted;
    };
    // Only the form is checked: each percent sign must be doubled or begin a complete %(name)s. In
    // 100%%% the first two signs are a pair and the third stands alone. %(other)s passes although
    // no such key exists.
    const std::vector<Case> cases = {
        {"plain", true}, {"50%%", true},    {"%(other)s", true}, {"%%(x)s", true}, {"50%", false},
        {"%(x)", false}, {"%(x)s%", false}, {"%()s", false},     {"%s", false},    {"100%%%", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Settings cfg;
        cfg.read_text("[s]\nv = before\n");
        if (c.accepted) {
            EXPECT_NO_THROW(cfg.set("s", "V", c.value));
            // Compared only with the old value, because the accepted %(other)s is stored and still
            // reads as nullopt for want of its target. The capital V is lowered and so reaches the
            // same key v.
            EXPECT_NE(cfg.find("s", "v"), Expected("before"));
        } else {
            EXPECT_THROW(cfg.set("s", "v", c.value), SettingsError);
            // The value is checked before it is stored, so a refused one leaves the old value in
            // place.
            EXPECT_EQ(cfg.find("s", "v"), "before");
        }
    }
}

TEST(IniReferences, SetRefusesDefaultButKeepsAnAddedSection) {
    Settings cfg;
    EXPECT_THROW(cfg.set("DEFAULT", "x", "1"), SettingsError);
    // The section is added before the value is checked, so the call fails and still leaves an
    // empty section behind.
    EXPECT_THROW(cfg.set("fresh", "x", "bad%"), SettingsError);
    EXPECT_TRUE(cfg.has_section("fresh"));
    EXPECT_FALSE(cfg.has_key("fresh", "x"));
}

// ---------------------------------------------------------------- parent chain

TEST(ParentChain, ClimbsUntilFoundOrEnded) {
    const std::string text =
        "[base]\n"
        "shared = from-base\n"
        "both = base\n"
        "deep = from-base\n"
        "[parent]\n"
        ".. = base\n"
        "inparent = from-parent\n"
        "both = parent\n"
        "empty = parent-empty\n"
        "pct = parent-pct\n"
        "[child]\n"
        ".. = parent\n"
        "both = child\n"
        "empty =\n"
        "pct = 5%\n"
        "[orphan]\n"
        ".. = nosuchsection\n"
        "[refparent]\n"
        "which = parent\n"
        ".. = %(which)s\n"
        "[badparent]\n"
        ".. = 50%\n"
        "[blankparent]\n"
        ".. =\n"
        "[self]\n"
        ".. = self\n"
        "[ping]\n"
        ".. = pong\n"
        "[pong]\n"
        ".. = ping\n"
        "onlypong = here\n";
    // Each section names its parent under the key "..", so [child] leads to [parent] and that to
    // [base]. Like other values the name is expanded first: %(which)s in [refparent] gives parent.
    Settings cfg;
    cfg.read_text(text);
    // A missing, empty or unreadable parent name ends the climb as not found, not as an error.
    // [ping] and [pong] name each other: onlypong is found at the second step, while nowhere has
    // to stop once the chain comes back to a section already seen.
    const std::vector<Lookup> cases = {
        {"child", "inparent", "from-parent"},  // only in the parent
        {"child", "both", "child"},            // the child wins
        {"child", "deep", "from-base"},        // grandparent
        {"child", "nowhere", std::nullopt},
        {"child", "empty", ""},          // an empty value is a value: no climbing
        {"child", "pct", "parent-pct"},  // unreadable in the child counts as absent
        {"orphan", "shared", std::nullopt},
        {"refparent", "inparent", "from-parent"},  // the parent name is expanded
        {"badparent", "shared", std::nullopt},
        {"blankparent", "shared", std::nullopt},
        {"nosection", "shared", std::nullopt},
        {"self", "nowhere", std::nullopt},  // cycles end instead of looping
        {"ping", "nowhere", std::nullopt},
        {"ping", "onlypong", "here"},
    };
    for (const auto& l : cases) {
        SCOPED_TRACE("[" + l.section + "] " + l.key);
        EXPECT_EQ(cfg.find_climbing(l.section, l.key), l.expected);
    }
}

TEST(ParentChain, ParentNamedInDefaultServesEverySectionAndEnds) {
    Settings cfg;
    // As .. stands in DEFAULT, each section without a line of its own for it gets common as
    // parent, and so does common itself. The climb therefore has to notice a section that is its
    // own parent.
    cfg.read_text(
        "[DEFAULT]\n"
        ".. = common\n"
        "fromdefault = d\n"
        "[common]\n"
        "shared = c\n"
        "[a]\n"
        "own = a\n"
        "[b]\n"
        ".. = a\n"
        "fromdefault = b\n");
    // DEFAULT is part of the lookup in each section. [a] finds fromdefault there at once and does
    // not go on to [common], while [b] answers with its own value before DEFAULT is looked at.
    const std::vector<Lookup> cases = {
        {"a", "shared", "c"},
        {"a", "fromdefault", "d"},  // the default section is seen before the parent
        {"b", "own", "a"},
        {"b", "shared", "c"},  // b -> a -> common (a's parent comes from DEFAULT)
        {"b", "fromdefault", "b"},
        {"common", "nowhere", std::nullopt},  // common's parent is common itself
        {"a", "nowhere", std::nullopt},
    };
    for (const auto& l : cases) {
        SCOPED_TRACE("[" + l.section + "] " + l.key);
        EXPECT_EQ(cfg.find_climbing(l.section, l.key), l.expected);
    }
}

// ---------------------------------------------------------------- process-wide object

TEST(ProcessSettings, BeforeAnyLoadTheDefaultsAnswer) {
    in_fresh_process([] {
        EXPECT_EQ(mv::get_config(), nullptr);
        // The default may be a number, and the answer is its text.
        EXPECT_EQ(mv::getcfg("general", "port", 80), "80");
        EXPECT_EQ(mv::getcfg("general", "odbc"), "");
        EXPECT_EQ(mv::getcfg_basic("general", "port", "81"), "81");
        // A null settings pointer is accepted here and gives the default.
        EXPECT_EQ(mv::getcfg_safe(nullptr, "general", "port", -1), "-1");
        EXPECT_EQ(mv::getcfg_list("general", "odbc", {"x"}), std::vector<std::string>{"x"});
        EXPECT_EQ(mv::getdict("general"), Value::object());
        // Single lookups and the copy of one section have something to fall back on. The copy of
        // all sections and a change need the object itself, so before any load they raise an
        // error.
        EXPECT_THROW(mv::getdict(), SettingsError);
        EXPECT_THROW(mv::setcfg("general", "port", "1"), SettingsError);
        EXPECT_NO_THROW(mv::settings::trace_log("nothing to write to"));
        EXPECT_EQ(mv::get_config(), nullptr);  // nothing above made the object
    });
}

TEST(ProcessSettings, StartUpStepsLetConfigWinAndInheritWinOverBoth) {
    in_fresh_process([] {
        mvtest::TempDir tmp;
        const fs::path start = tmp / "start";
        const fs::path extra = tmp.write("extra.ini", "[general]\nodbc = from-extra\n");
        // This write also creates the start folder, which has to exist before WorkingFolder enters
        // it below.
        const fs::path config =
            tmp.write("start/config.ini", "[general]\nport = 9090\nodbc = from-config\nsessions_dir = s\n");
        const fs::path app = tmp.write(
            "install/app.ini", "[general]\nPort = 8080\nodbc = from-app\n[inherit]\nfile = " + extra.string() + "\n");
        ConsoleCapture console;
        {
            WorkingFolder cwd(start);
            // Recording the system section before the load is what keeps ini_file on config.ini;
            // the load of app.ini then finds the section present and leaves it alone.
            mv::set_config_sys_section(config, "mv0.log");
            mv::load_config(app);
        }
        EXPECT_EQ(mv::getcfg("general", "port", 80), "8080");
        // app.ini is read first and then the file its inherit section names, so the value from
        // extra.ini replaces from-app.
        EXPECT_EQ(mv::getcfg("general", "odbc"), "from-extra");
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "ini_file"), config.string());  // not replaced by the load
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "log_file"), (start / "mv0.log").string());

        // The second step runs from another folder: cwd_dir stays that of the first call.
        mv::set_config_sys_section(config, "mv1.log");
        mv::load_config(config);
        EXPECT_EQ(mv::getcfg("general", "port", 80), "9090");
        EXPECT_EQ(mv::getcfg("general", "sessions_dir"), "s");
        // The inherit section from app.ini is still among the merged settings when config.ini is
        // loaded. extra.ini is therefore read once more after config.ini and wins again over
        // from-config.
        EXPECT_EQ(mv::getcfg("general", "odbc"), "from-extra");
        // The process is back in its first working folder by now, and the second call still does
        // not replace the recorded one.
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "cwd_dir"), start.string());
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "ini_dir"), start.string());
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "log_file"), (start / "mv1.log").string());

        // A third call without a log name keeps the log file.
        mv::set_config_sys_section(tmp / "other" / ".." / "elsewhere" / "config.ini");
        // The path is tidied before it is stored: the part "other/.." goes away, although no
        // folder of that name was made.
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "ini_file"), (tmp / "elsewhere" / "config.ini").string());
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "ini_dir"), (tmp / "elsewhere").string());
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "log_file"), (start / "mv1.log").string());

        // Only the inherited file is announced, once for each of the two loads. app.ini and
        // config.ini get no such line.
        const std::string announce =
            std::to_string(::getpid()) + "  ============================ reading config :  " + extra.string() + "\n";
        EXPECT_EQ(console.text(), announce + announce);
    });
}

TEST(ProcessSettings, MissingFileMakesOnlyTheSystemSection) {
    in_fresh_process([] {
        mvtest::TempDir tmp;
        const fs::path absent = tmp / "absent.ini";
        EXPECT_NO_THROW(mv::load_config(absent, "run.log"));
        ASSERT_NE(mv::get_config(), nullptr);
        // The object and its system section are made even if the file is absent, so a program
        // without a settings file still knows its folders.
        EXPECT_THAT(mv::get_config()->section_names(), ::testing::ElementsAre("!system"));
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "ini_file"), absent.string());
        // A relative log name is joined to the folder of the settings file, not to the working
        // folder, which is a different one here.
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "log_file"), (tmp / "run.log").string());
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "cwd_dir"), fs::current_path().string());
    });
}

TEST(ProcessSettings, InheritFollowsOneLevelPerLoadFromTheWorkingFolder) {
    in_fresh_process([] {
        mvtest::TempDir tmp;
        // second.ini brings an inherit section of its own. Merging it replaces the name in memory,
        // but the load that read it does not follow that new name.
        tmp.write("run/second.ini", "[s]\nv = second\n[inherit]\nfile = third.ini\n");
        tmp.write("run/third.ini", "[s]\nv = third\nt = yes\n");
        // A relative name is taken from the working folder, not from the first file's folder.
        const fs::path first = tmp.write("conf/first.ini", "[s]\nv = first\n[inherit]\nfile = second.ini\n");
        tmp.write("conf/second.ini", "[s]\nv = wrong-folder\n");
        const fs::path other = tmp.write("conf/other.ini", "[s]\nv = other\n");
        WorkingFolder cwd(tmp / "run");
        ConsoleCapture console;

        mv::load_config(first);
        EXPECT_EQ(mv::getcfg("s", "v"), "second");
        EXPECT_EQ(mv::getcfg("s", "t", "unset"), "unset");  // third.ini not read by this load
        // No system section was recorded before this load, so ini_file ends up naming the
        // inherited file, made absolute from the working folder.
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "ini_file"), (tmp / "run" / "second.ini").string());

        // This load first sets v to other and then reads third.ini, the name that second.ini left
        // under inherit, so v ends as third.
        mv::load_config(other);  // any later load reads what inherit now names
        EXPECT_EQ(mv::getcfg("s", "v"), "third");
        EXPECT_EQ(mv::getcfg("s", "t"), "yes");
    });
}

TEST(ProcessSettings, UnreadableInheritNameFailsAfterTheFirstFile) {
    in_fresh_process([] {
        mvtest::TempDir tmp;
        const fs::path file = tmp.write("a.ini", "[s]\nv = 1\n[inherit]\nfile = %(nothing)s\n");
        // The first file is merged before the name under inherit is expanded, and the reference to
        // a missing key then raises the error.
        EXPECT_THROW(mv::load_config(file), SettingsError);
        EXPECT_EQ(mv::getcfg("s", "v"), "1");
        // The error leaves the load before the system section is made, so the values of the file
        // are there without any recorded paths.
        EXPECT_FALSE(mv::get_config()->has_section(mv::SYS_SECTION));
    });
}

TEST(ProcessSettings, FormatErrorReachesTheCaller) {
    in_fresh_process([] {
        mvtest::TempDir tmp;
        EXPECT_THROW(mv::load_config(tmp.write("bad.ini", "[s]\nv = 1\n[s]\n")), SettingsError);
        // The values merged before the repeated header stay in the process-wide object, as they do
        // in an object of one's own.
        EXPECT_EQ(mv::getcfg("s", "v"), "1");
    });
}

TEST(ProcessSettings, StrayPercentInAPathCannotBeRecorded) {
    in_fresh_process([] {
        mvtest::TempDir tmp;
        // Paths are stored like any other value, so a single percent sign in a folder name is
        // refused.
        EXPECT_THROW(mv::set_config_sys_section(tmp / "50%" / "config.ini"), SettingsError);
        EXPECT_NO_THROW(mv::set_config_sys_section(tmp / "50%%" / "config.ini"));
        // The path is stored as given and expanded when read, so 50%% comes back as 50%.
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "ini_dir"), (tmp / "50%").string());
    });
}

TEST(ProcessSettings, ListLoadReadsInOrderWithoutInherit) {
    in_fresh_process([] {
        mvtest::TempDir tmp;
        // An empty list names no file to take the system section from, which is an error as long
        // as that section does not exist. The object has been made by then all the same.
        EXPECT_THROW(mv::load_config_list({}), SettingsError);
        ASSERT_NE(mv::get_config(), nullptr);
        EXPECT_FALSE(mv::get_config()->has_section(mv::SYS_SECTION));

        const fs::path first =
            tmp.write("first.ini", "[s]\nv = 1\nonly1 = a\n[inherit]\nfile = " + (tmp / "inh.ini").string() + "\n");
        tmp.write("inh.ini", "[s]\nv = inherited\n");
        const fs::path second = tmp.write("second.ini", "[s]\nv = 2\n");
        // The absent file is passed over when reading, yet as the first of the list it gives
        // ini_file its value. The inherit section of first.ini is merged but not followed, so v is
        // the 2 of the last file.
        mv::load_config_list({tmp / "absent.ini", first, second});
        EXPECT_EQ(mv::getcfg("s", "v"), "2");
        EXPECT_EQ(mv::getcfg("s", "only1"), "a");
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "ini_file"), (tmp / "absent.ini").string());
        // No log name was handed over, so the key is missing and the default answers.
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "log_file", "none"), "none");
        EXPECT_NO_THROW(mv::load_config_list({}));  // the system section exists now
    });
}

TEST(ProcessSettings, InitSettingsReadsTheProgramsThreeFiles) {
    in_fresh_process([] {
        mvtest::TempDir tmp;
        // Three files overlap so that each key shows how far the reading went: a is only in the
        // first, b also in the second, c in all three. cfg/app.ini holds a value that would show
        // if that file were read.
        tmp.write("P/app.ini", "[s]\na = app\nb = app\nc = app\n");
        tmp.write("P/tool.ini", "[s]\nb = tool\nc = tool\n");
        tmp.write("P/cfg/tool.ini", "[s]\nc = cfg\n");
        tmp.write("P/cfg/app.ini", "[s]\na = wrong\n");
        // No such program file is made. Its path alone gives the folder to search, the base name
        // tool for the second and third file, and the recorded module name.
        const fs::path program = tmp / "P" / "tool.exe";
        mv::init_settings(program);
        EXPECT_EQ(mv::getcfg("s", "a"), "app");
        EXPECT_EQ(mv::getcfg("s", "b"), "tool");
        EXPECT_EQ(mv::getcfg("s", "c"), "cfg");
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "module_name"), "tool");
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "module_file"), program.string());
        EXPECT_EQ(mv::getcfg(mv::SYS_SECTION, "ini_file"), (tmp / "P" / "app.ini").string());
    });
}

TEST(ProcessSettings, LookupsThroughTheProcessObject) {
    in_fresh_process([] {
        mvtest::TempDir tmp;
        // child reaches the list keys only through its parent, so the list lookups below climb as
        // getcfg does.
        mv::load_config(tmp.write("config.ini",
                                  "[DEFAULT]\nd = dv\n"
                                  "[parent]\nonly = p\nlist = a, b ,,c\nsingle =  one  \nempty =\n"
                                  "[child]\n.. = parent\nown = c\nbad = %(missing)s\n"));
        EXPECT_EQ(mv::getcfg("child", "only"), "p");
        // getcfg_basic stays within the section, so a key held by the parent gives the default.
        EXPECT_EQ(mv::getcfg_basic("child", "only", "none"), "none");  // no climbing
        EXPECT_EQ(mv::getcfg_basic("child", "own"), "c");
        EXPECT_EQ(mv::getcfg_safe(mv::get_config(), "child", "d"), "dv");
        EXPECT_EQ(mv::getcfg("nosuch", "only", 7), "7");

        // The empty section name answers the default even when such a section exists.
        mv::setcfg("", "k", "v");
        EXPECT_EQ(mv::getcfg("", "k", "default"), "default");

        using List = std::vector<std::string>;
        // The value is split at each comma and the blanks around a piece are dropped. The empty
        // piece between two commas stays as an item.
        EXPECT_EQ(mv::getcfg_list("child", "list"), (List{"a", "b", "", "c"}));
        EXPECT_EQ(mv::getcfg_list("child", "single"), (List{"one"}));
        // An empty value gives the default list, not a list with one empty item.
        EXPECT_EQ(mv::getcfg_list("child", "empty", {"dflt"}), (List{"dflt"}));
        EXPECT_EQ(mv::getcfg_list("child", "absent", {"dflt"}), (List{"dflt"}));
        EXPECT_EQ(mv::getcfg_list("child", "absent"), List{});

        // setcfg makes the section; the value is seen by the next lookup, in memory only.
        const std::string before = mvtest::read_file(tmp / "config.ini");
        // The key is stored in lower case, so a reader finds it however its letters are written,
        // while the section name has to be given exactly.
        mv::setcfg("New", "Key", "value");
        EXPECT_EQ(mv::getcfg("New", "key"), "value");
        EXPECT_EQ(mvtest::read_file(tmp / "config.ini"), before);
        EXPECT_THROW(mv::setcfg("DEFAULT", "k", "v"), SettingsError);
    });
}

TEST(ProcessSettings, GetdictCopiesSections) {
    in_fresh_process([] {
        mvtest::TempDir tmp;
        mv::load_config(tmp.write("config.ini",
                                  "[DEFAULT]\nd = default\nown = none\ndd = %(own)s!\n"
                                  "[a]\nown = x\n[b]\nown = y\nd = mine\n"));
        // Own keys come first, then those of DEFAULT. dd is written in DEFAULT as %(own)s! and
        // expanded for the section being copied, so it is x! here and y! in [b].
        EXPECT_EQ(mv::getdict("a").dump(), R"({"own":"x","d":"default","dd":"x!"})");
        EXPECT_EQ(mv::getdict("nosuch"), Value::object());
        Value all = mv::getdict();
        EXPECT_EQ(all["b"].dump(), R"({"own":"y","d":"mine","dd":"y!"})");
        EXPECT_FALSE(all.contains("DEFAULT"));
        EXPECT_TRUE(all.contains("!system"));
        // Changes the copy only; the settings themselves must keep answering x.
        all["a"]["own"] = "changed";
        EXPECT_EQ(mv::getcfg("a", "own"), "x");

        // The single percent sign does not stop the load, as values are not expanded until they
        // are read.
        mv::load_config(tmp.write("more.ini", "[c]\nbroken = 5%\n"));
        // The copy of one section hides the unreadable value behind an empty object, while the
        // copy of all sections raises the error. One faulty value anywhere is enough for that.
        EXPECT_EQ(mv::getdict("c"), Value::object());
        EXPECT_THROW(mv::getdict(), SettingsError);
    });
}

TEST(ProcessSettings, LocationsResolveAgainstTheSettingsFolder) {
    in_fresh_process([] {
        mvtest::TempDir tmp;
        const fs::path ini_dir = tmp / "inst";
        // Records inst as the settings folder before the load, and that is the folder locations
        // are joined to when no base is given.
        mv::set_config_sys_section(ini_dir / "config.ini");
        mv::load_config(tmp.write("inst/config.ini",
                                  "[loc]\nabs = /srv/x/../y\nrel = data/../files/./t.zedu\nempty =\n"
                                  "dir = sub/\nwin = data\\files\\t.zedu\nunc = \\\\srv\\x\ndrive = D:\\x.zedu\n"));
        // Gives the relative base relbase a known folder to start from.
        WorkingFolder cwd(tmp.path());
        struct Case {
            std::string key;
            std::string base;
            std::string expected;
        };
        // A relative value is joined to the base and tidied: data/../files/./t.zedu becomes
        // files/t.zedu, and the slash at the end of sub/ goes. An empty or missing value gives the
        // base itself, tidied too, so /base//two/ becomes /base/two. The value of abs is the
        // exception and keeps its "..".
        const std::vector<Case> cases = {
            {"abs", "", "/srv/x/../y"},  // a value beginning with "/" is answered unchanged
            {"rel", "", (ini_dir / "files" / "t.zedu").string()},
            {"empty", "", ini_dir.string()},
            {"missing", "", ini_dir.string()},
            {"dir", "", (ini_dir / "sub").string()},
            {"rel", "/base/one", "/base/one/files/t.zedu"},
            {"rel", "relbase", (tmp / "relbase" / "files" / "t.zedu").string()},
            {"missing", "/base//two/", "/base/two"},
            // Windows forms through the path layer: separators, and full paths not joined.
            {"win", "", (ini_dir / "data" / "files" / "t.zedu").string()},
            {"unc", "", "/srv/x"},
            {"drive", "", "D:/x.zedu"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.key + " from '" + c.base + "'");
            EXPECT_EQ(mv::get_location("loc", c.key, c.base), c.expected);
        }
    });
}

TEST(ProcessSettings, TraceLogAppendsDatedEntries) {
    in_fresh_process([] {
        mvtest::TempDir tmp;
        mv::set_config_sys_section(tmp / "config.ini");
        // The system section exists but holds no log_file, so the entry is dropped without an
        // error.
        mv::settings::trace_log("no log file yet");
        EXPECT_TRUE(fs::is_empty(tmp.path()));

        mv::set_config_sys_section(tmp / "config.ini", "mv1.log");
        mv::settings::trace_log("first");
        mv::settings::trace_log("second é");
        const std::string log = mvtest::read_file(tmp / "mv1.log");
        // "\n" + "dd/mm/YYYY, HH:MM:SS" + ", " + message, per entry.
        auto entry_matches = [](std::string_view entry, std::string_view message) {
            const std::string_view shape = "\n00/00/0000, 00:00:00, ";
            // The sizes are compared first, so the indexing below stays in range and an entry with
            // anything added at its end does not match.
            if (entry.size() != shape.size() + message.size()) return false;
            for (std::size_t i = 0; i < shape.size(); ++i) {
                const bool digit = entry[i] >= '0' && entry[i] <= '9';
                if (shape[i] == '0' ? !digit : entry[i] != shape[i]) return false;
            }
            return entry.substr(shape.size()) == message;
        };
        // Starts at 1 to pass over the break that opens the first entry; the next one found opens
        // the second.
        const std::size_t second = log.find('\n', 1);
        ASSERT_NE(second, std::string::npos) << log;
        EXPECT_TRUE(entry_matches(std::string_view(log).substr(0, second), "first")) << log;
        EXPECT_TRUE(entry_matches(std::string_view(log).substr(second), "second é")) << log;

        mv::set_config_sys_section(tmp / "config.ini", "no/such/folder/x.log");
        // Missing folders on the way to the log file are not created, so the entry cannot be
        // written and the caller is told.
        EXPECT_THROW(mv::settings::trace_log("lost"), std::runtime_error);
    });
}

TEST(ProcessSettings, ReadersSeeStableValuesWhileSectionsGrow) {
    in_fresh_process([] {
        mvtest::TempDir tmp;
        mv::load_config(tmp.write("config.ini", "[base]\nodbc = driver\n[child]\n.. = base\n"));
        std::atomic<bool> done{false};
        // The readers count wrong answers here instead of using expectations of their own, and the
        // main thread judges the count once they are joined.
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r) {
            readers.emplace_back([&] {
                while (!done.load()) {
                    // This lookup climbs from [child] to [base] while sections are being added,
                    // and the next one copies [base] while keys are being added to it. Neither may
                    // ever see another value than driver.
                    if (mv::getcfg("child", "odbc") != "driver") ++wrong;
                    if (mv::getdict("base")["odbc"] != "driver") ++wrong;
                    // Leave the writer room: a reader-preferring lock could starve it.
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            });
        }
        // New sections and keys grow the containers the readers walk through.
        for (int i = 0; i < 300; ++i) {
            mv::setcfg("Tournoi-" + std::to_string(i), "file", "t.zedu");
            mv::setcfg("base", "k" + std::to_string(i), "v");
        }
        // A load while the readers run, since merging a file changes the same containers as setcfg
        // does.
        mv::load_config(tmp.write("more.ini", "[late]\nx = 1\n"));
        done = true;
        for (auto& t : readers) t.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(mv::getcfg("Tournoi-299", "File"), "t.zedu");
    });
}

// ---------------------------------------------------------------- property files

TEST(PropertyFile, ReadsKeyValueLines) {
    mvtest::TempDir tmp;
    // These files follow other rules than the settings files. The byte-order mark is not removed
    // but becomes part of the first key, so the later plain first is a second key. Lines without
    // exactly one equals sign are left out, as two and noequals are. The mark and the word first
    // are separate literals because f is a hexadecimal digit and would be taken into the escape
    // \xBF.
    const fs::path file = tmp.write("app.properties",
                                    "\xEF\xBB\xBF"
                                    "first = 1\n"
                                    "Name = value # comment\n"
                                    "# whole comment = x\n"
                                    "two = equals = signs\n"
                                    "noequals\n"
                                    "\n"
                                    "  spaced  =  out  \r\n"
                                    "first = again\n"
                                    "Name = replaced\n"
                                    "url = http://h:1/p\n");
    const mv::SObject props = mv::load_props(file);
    EXPECT_EQ(props.class_name(), "SObject");
    EXPECT_THAT(props.field_names(), ::testing::ElementsAre("config"));
    const Value& config = props.get("config");
    ASSERT_EQ(config.size(), 1u);
    // All pairs sit under an empty section name, as the format has no headers. Comparing the dumps
    // checks the order too: Name keeps its early place although its value was replaced later.
    EXPECT_EQ(config[""].dump(), Value({{"\xEF\xBB\xBF"
                                         "first",
                                         "1"},
                                        {"Name", "replaced"},
                                        {"spaced", "out"},
                                        {"first", "again"},
                                        {"url", "http://h:1/p"}})
                                     .dump());
}

TEST(PropertyFile, MissingFileIsAnError) {
    mvtest::TempDir tmp;
    // Here an absent file raises an error, whereas read_file of the settings only returns false.
    EXPECT_THROW(mv::load_props(tmp / "absent.properties"), SettingsError);
}

// ---------------------------------------------------------------- the known settings

TEST(KnownSettings, NearestNameIsASlipAway) {
    const std::vector<std::string_view> known = {"use_auth", "my_secret", "users", "event", "event_local"};
    // A swap of two neighbouring letters, as in evnet, counts as one slip even though it takes two
    // edits letter by letter. Case is ignored, and an empty name is close to none.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"use_auht", "use_auth"},       // two letters swapped
        {"use_aut", "use_auth"},        // one dropped
        {"USE_AUTH", "use_auth"},       // case alone
        {"evnet", "event"},             //
        {"user", "users"},              //
        {"event_locale", "event_local"},
        {"my_secrte", "my_secret"},
        {"usage", std::nullopt},        // two edits from a short name
        {"port", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(mv::nearest_name(name, known), expected) << name;
}

// Each key a reader reads is in the table; a key of a known section that the table lacks is a
// fault of the code, refused at the read; other sections keep the lookups' own rules.
TEST(KnownSettings, LookupsRefuseAKeyTheTableLacks) {
    // This test loads nothing itself: the refusal comes from the table of known keys and does not
    // depend on any file.
    for (const char* known : {"port", "sessions_dir", "odbc", "busy_wait", "read_cache_mb", "max_connections"})
        EXPECT_NO_THROW(mv::getcfg("general", known)) << known;
    // Sections named Tournoi- and a number share one entry of the table. Tournoi-x has no number,
    // so it counts as unknown and any key may be asked of it.
    EXPECT_NO_THROW(mv::getcfg("Tournoi-12", "NoHomologation"));
    EXPECT_NO_THROW(mv::getcfg("users", "any user"));
    EXPECT_NO_THROW(mv::getcfg("pointage", ".."));
    EXPECT_NO_THROW(mv::getcfg("Tournoi-x", "anything"));  // not a section of the table
    EXPECT_NO_THROW(mv::getcfg("nosuch", "anything"));
    // A std::logic_error and not a SettingsError: the mistake lies in the calling code, not in
    // somebody's settings file.
    EXPECT_THROW(mv::getcfg("general", "no_such_key"), std::logic_error);
    EXPECT_THROW(mv::getcfg("Tournoi-3", "fichier"), std::logic_error);
    EXPECT_THROW(mv::getcfg_basic("param", "use_auht"), std::logic_error);
    EXPECT_THROW(mv::getcfg_whole("general", "max_conections", 5), std::logic_error);
    EXPECT_THROW(mv::get_location("general", "root"), std::logic_error);
    for (const mv::KnownSetting& k : mv::known_settings()) {
        const std::string section = k.section == "Tournoi-#" ? "Tournoi-7" : std::string(k.section);
        // Each entry has to be found again through its own names, with 7 put for the number sign
        // and someone for the star that takes any key. Comparing addresses shows that it is this
        // very entry and not another one that also matches.
        EXPECT_EQ(mv::known_setting(section, k.key == "*" ? "someone" : k.key), &k) << section << " " << k.key;
    }
}

// The slips of settings files: `{f}` stands for the file.
struct SlipCase {
    std::string name;
    std::string text;
    std::vector<std::string> slips;
    // Whether one of the slips keeps the setting use_auth from being read where it was meant.
    bool hides_use_auth = false;
    // Chooses the file the text is written to: start/config.ini, the path handed to
    // settings_slips, or inst/app.ini. Some keys, such as port, count in only one of them.
    bool is_config_ini = true;
};

TEST(KnownSettings, SlipsNameTheFileTheLineAndTheNearestKnownName) {
    // Ends the message of each slip that hides use_auth, and of no other.
    const std::string stay = " Les connexions arbitre restent demandées tant que ce n'est pas corrigé.";
    const std::vector<SlipCase> cases = {
        {"every key known",
         "[general]\nodbc = SQLite3\nsessions_dir =\nbusy_wait = 2.5\n[param]\nuse_auth = 1\nmy_secret = k\n"
         "[users]\nalice = pw\n[Tournoi-3]\nFile = a.zedu\n.. = general\n[DEFAULT]\nodbc = x\n[!system]\nini_dir = /\n",
         {}},
        {"a key misspelt", "[general]\nodbc = SQLite3\nsesions_dir = /tmp\n",
         {"{f}, ligne 3 : [general] `sesions_dir` : clé inconnue — voulez-vous dire `sessions_dir` ?"}},
        {"a key nobody reads", "[general]\ncolour = blue\n",
         {"{f}, ligne 2 : [general] `colour` : clé inconnue, que personne ne lit"}},
        {"use_auth misspelt", "[param]\nuse_auht = 1\n",
         {"{f}, ligne 2 : [param] `use_auht` : clé inconnue — voulez-vous dire `use_auth` ?" + stay},
         true},
        {"its section misspelt", "[parma]\nuse_auth = 1\n",
         {"{f}, ligne 1 : [parma] : section inconnue, ses clés ne sont pas lues — voulez-vous dire [param] ?" + stay},
         true},
        {"use_auth in another section", "[general]\nuse_auth = 1\n",
         {"{f}, ligne 2 : [general] `use_auth` : clé de la section [param], pas de [general] : elle n'est pas lue ici" +
          stay},
         true},
        {"a section misspelt", "[user]\nalice = pw\n",
         {"{f}, ligne 1 : [user] : section inconnue, ses clés ne sont pas lues — voulez-vous dire [users] ?"}},
        {"a section whose case differs", "[General]\nodbc = x\n",
         {"{f}, ligne 1 : [General] : section inconnue, ses clés ne sont pas lues — voulez-vous dire [general] ?"}},
        {"a section nobody reads", "[couleurs]\na = b\n",
         {"{f}, ligne 1 : [couleurs] : section inconnue, ses clés ne sont pas lues"}},
        {"the port in config.ini", "[general]\nport = 8080\n",
         {"{f}, ligne 2 : [general] `port` : lu dans app.ini seulement, pas dans config.ini : ici il ne compte pas"}},
        {"the port in app.ini", "[general]\nport = 8080\n", {}, false, false},
        {"values of the wrong form",
         "[general]\nmax_connections = 0\nheader_timeout = dix\nbusy_wait = 2,5\nread_cache_mb = -1\n"
         "sessions_keep_days =\n[param]\nuse_auth = oui\n[pointage]\ndbtype = access\n[sites]\ntimeout = 30\n",
         {"{f}, ligne 2 : [general] `max_connections` = 0 : un nombre entier d'au moins 1 est attendu — la valeur par "
          "défaut est prise",
          "{f}, ligne 3 : [general] `header_timeout` = dix : un nombre entier d'au moins 1 est attendu — la valeur par "
          "défaut est prise",
          "{f}, ligne 4 : [general] `busy_wait` = 2,5 : un nombre d'au moins 0 est attendu (0.5 s'écrit avec un "
          "point) — la valeur par défaut est prise",
          "{f}, ligne 5 : [general] `read_cache_mb` = -1 : un nombre d'au moins 0 est attendu (0.5 s'écrit avec un "
          "point) — la valeur par défaut est prise",
          "{f}, ligne 8 : [param] `use_auth` = oui : 0 ou 1 est attendu — pris comme 1",
          "{f}, ligne 10 : [pointage] `dbtype` = access : une de ces valeurs est attendue : mdb, sqlite3, mysql"}},
        {"a DEFAULT key nobody reads", "[DEFAULT]\nodbc = x\nodcb = y\n",
         {"{f}, ligne 3 : [DEFAULT] `odcb` : clé inconnue — voulez-vous dire `odbc` ?"}},
    };
    mvtest::TempDir tmp;
    for (const SlipCase& c : cases) {
        SCOPED_TRACE(c.name);
        Settings cfg;
        const fs::path file = tmp.write(c.is_config_ini ? "start/config.ini" : "inst/app.ini", c.text);
        ASSERT_TRUE(cfg.read_file(file));
        std::vector<std::string> texts;
        bool hides = false;
        for (const mv::SettingSlip& slip : mv::settings_slips(cfg, tmp / "start" / "config.ini")) {
            texts.push_back(slip.text);
            // One hiding slip among several is enough to set the flag.
            hides = hides || slip.hides_use_auth;
            EXPECT_EQ(slip.file, file.string());
        }
        std::vector<std::string> expected;
        for (const std::string& e : c.slips) expected.push_back(mvtest::replace_all(e, "{f}", file.string()));
        // The whole lists are compared, so a missing message, one too many or another order fails
        // the case.
        EXPECT_EQ(texts, expected);
        EXPECT_EQ(hides, c.hides_use_auth);
    }
}

// The settings' own use_auth hidden by a slip, as the login switch reads it: found in every
// file read, and gone once a later read of that file mends it.
TEST(KnownSettings, AHiddenUseAuthIsFoundInEveryFileRead) {
    in_fresh_process([] {
        mvtest::TempDir tmp;
        EXPECT_EQ(mv::settings_use_auth_hidden(), std::nullopt);
        // A correctly written use_auth hides nothing, even with the value 0.
        mv::load_config(tmp.write("inst/app.ini", "[param]\nuse_auth = 0\n"));
        EXPECT_EQ(mv::settings_use_auth_hidden(), std::nullopt);
        const fs::path config = tmp.write("config.ini", "[param]\nuse_auht = 1\n");
        mv::load_config(config);
        // app.ini still supplies a readable use_auth at this point, yet the slip in config.ini is
        // reported. The text is the message without the closing sentence about the logins.
        EXPECT_EQ(mv::settings_use_auth_hidden(),
                  config.string() + ", ligne 2 : [param] `use_auht` : clé inconnue — voulez-vous dire `use_auth` ?");
        mv::load_config(tmp.write("config.ini", "[param]\nuse_auth = 1\n"));
        EXPECT_EQ(mv::settings_use_auth_hidden(), std::nullopt);
    });
}

}  // namespace
