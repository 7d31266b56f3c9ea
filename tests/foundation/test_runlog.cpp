/*
 * Checks the run log from the text of one entry up to the file that several threads share. An
 * entry opens with a line break and a local-time stamp and has no line end of its own, so the
 * tests split a file back into entries at each break that a stamp follows. The fixture turns the
 * log off and collects the console before each test, since both the log path and the console sink
 * belong to the whole process. Plain and synced entries go to the file alone, while a copied line
 * goes to the console and the file.
 */
#include "foundation/runlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/console.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Fills only the fields that a stamp shows. tm counts years from 1900 and months from 0, so March
// 2026 is stored as 126 and 2. The weekday, day of the year and daylight flag stay zero.
std::tm local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// Whether `text` starts with a stamp "dd/dd/dddd, dd:dd:dd" followed by ", ".
bool starts_with_stamp(std::string_view text) {
    // In this shape a 0 stands for any digit and each other character for itself.
    const std::string_view shape = "00/00/0000, 00:00:00, ";
    // Tested first so that text[i] stays in range below; a text shorter than the 22 characters of
    // the shape holds no stamp.
    if (text.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '0' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

// The entries of a run log file: the text after each line break that starts a stamp.
std::vector<std::string> entries_of(const std::string& content) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < content.size()) {
        // The search begins behind the break that opens the current entry. Beginning at start
        // would find that same break again, cut an empty entry and never move on.
        std::size_t next = content.find('\n', start + 1);
        // A break with no stamp behind it belongs to the message, so "second\ncontinued" stays one
        // entry.
        while (next != std::string::npos && !starts_with_stamp(content.substr(next + 1)))
            next = content.find('\n', next + 1);
        // The length stops short of the next break, which opens the following entry. Without a
        // next break, npos as the length takes all that is left.
        entries.push_back(content.substr(start, next == std::string::npos ? next : next - start));
        // After the last entry start becomes npos, the greatest size_t, and the loop ends.
        start = next;
    }
    return entries;
}

// Each test starts and ends without a run log and with the console sink collected.
class RunLog : public ::testing::Test {
protected:
    void SetUp() override {
        mv::init_log("");
        mv::set_console_out([this](std::string_view text) { console += text; });
    }
    void TearDown() override {
        // The sink holds a pointer to this fixture, so it must be taken away before the fixture is
        // destroyed.
        mv::set_console_out({});
        mv::init_log("");
    }
    // All that the sink received since SetUp. No test empties it, so expectations compare the
    // whole text of the test so far.
    std::string console;
    mvtest::TempDir dir;
};

// Each number is padded to its width, the message follows unchanged with its own breaks and UTF-8
// bytes, and an empty message leaves the entry ending in the comma and blank.
TEST(RunLogEntry, FormatsLocalTimeThenMessage) {
    struct Case {
        std::tm when;
        std::string message;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {local_time(2026, 3, 5, 9, 4, 7), "saisie", "\n05/03/2026, 09:04:07, saisie"},
        {local_time(2000, 1, 1, 0, 0, 0), "", "\n01/01/2000, 00:00:00, "},
        {local_time(1999, 12, 31, 23, 59, 59), "a\nb", "\n31/12/1999, 23:59:59, a\nb"},
        {local_time(2024, 2, 29, 13, 5, 9), "Dupont         r1 b3 1-0",
         "\n29/02/2024, 13:05:09, Dupont         r1 b3 1-0"},
        {local_time(2025, 7, 14, 12, 0, 0), "\xc3\xa9l\xc3\xa8ve", "\n14/07/2025, 12:00:00, \xc3\xa9l\xc3\xa8ve"},
    };
    for (const auto& c : cases) EXPECT_EQ(mv::log_entry_text(c.when, c.message), c.expected);
}

// Escapes keep a value on its line; a long value is cut at a character's start, escapes
// counted, with its whole length in the mark.
TEST(AuditText, EscapesControlsAndCutsLongTexts) {
    // Taken from the code under test, so the expected texts follow a changed limit as long as it
    // stays below the 8192 bytes of the long cases.
    const std::size_t limit = mv::audit_text_limit;
    const std::string accented = "\xc3\xa9";  // two bytes
    const std::string mark = "[...cut, ";
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // In the case of a character across the limit, the accented letter begins at offset limit - 1
    // and is kept whole, one byte past the limit. Its mark counts the bytes read: limit - 1, plus
    // 2, plus 100, which is limit + 101.
    const Case cases[] = {
        {"plain", "Dupont r1 b3", "Dupont r1 b3"},
        {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"C0, DEL and ESC", std::string("x\x01\x7f\x1b[2J", 7), "x\\x01\\x7f\\x1b[2J"},
        {"C1, U+2028 and U+2029",
         "a\xc2\x85"
         "b\xe2\x80\xa8"
         "c\xe2\x80\xa9",
         "a\\u0085b\\u2028c\\u2029"},
        {"accented letters kept", "\xc3\xa9l\xc3\xa8ve", "\xc3\xa9l\xc3\xa8ve"},
        {"exactly the limit", std::string(limit, 'a'), std::string(limit, 'a')},
        {"one byte over", std::string(limit + 1, 'a'),
         std::string(limit, 'a') + mark + std::to_string(limit + 1) + " bytes]"},
        {"8 KB path", std::string(8192, 'a'), std::string(limit, 'a') + mark + "8192 bytes]"},
        // Escapes count: the cut comes after limit characters written, not read.
        {"escapes", std::string(8192, '\n'),
         [&] {
             // Each line break is written as two characters, so limit / 2 of them fill the limit.
             // The mark still gives the 8192 bytes read, not the 16384 that the full escaped text
             // would take.
             std::string e;
             for (std::size_t i = 0; i < limit / 2; ++i) e += "\\n";
             return e + mark + "8192 bytes]";
         }()},
        // Never inside a character: the two bytes of the last one stay together.
        {"a character across the limit", std::string(limit - 1, 'a') + accented + std::string(100, 'b'),
         std::string(limit - 1, 'a') + accented + mark + std::to_string(limit + 101) + " bytes]"},
        // Each byte that is not part of a UTF-8 character is U+FFFD, counted as written.
        {"continuation bytes only", std::string(8192, '\x80'),
         [&] {
             // U+FFFD takes three bytes in UTF-8 where the stray byte took one, so limit / 3 of
             // them fill the limit.
             std::string e;
             for (std::size_t i = 0; i < limit / 3; ++i) e += fffd;
             return e + mark + "8192 bytes]";
         }()},
        {"a byte no UTF-8 has", "a\xff" "b", "a" + fffd + "b"},
        {"Latin-1, not UTF-8", "\xe9l\xe8ve", fffd + "l" + fffd + "ve"},
        {"a character cut at the end", "ab\xc3", "ab" + fffd},
        {"a character cut by another", "\xe2\x82" "a", fffd + fffd + "a"},
        {"an overlong slash", "\xc0\xaf", fffd + fffd},
        {"a surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"four bytes kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = mv::audit_text(c.text);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(got.find('\n'), std::string::npos);
    }
}

TEST_F(RunLog, WithoutPathNothingIsWrittenAndTrcOnlyPrints) {
    fs::path cwd = fs::current_path();
    // The test works inside the empty folder, so a file opened under a relative or empty name
    // would turn up there.
    fs::current_path(dir.path());
    EXPECT_EQ(mv::get_log_filename(), "");
    EXPECT_NO_THROW(mv::trace_log("dropped"));
    EXPECT_NO_THROW(mv::trc("printed"));
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_EQ(console, "printed\n");
}

TEST_F(RunLog, EntriesAppendWithLeadingLineBreaks) {
    fs::path file = dir / "mv.log";
    mv::init_log(file.string());
    EXPECT_EQ(mv::get_log_filename(), file.string());
    EXPECT_FALSE(fs::exists(file)) << "init_log must not touch the file";

    mv::trace_log("first");
    mv::trc("second\ncontinued");
    mv::trace_log_synced("third, on the disk");
    std::string content = mvtest::read_file(file);
    auto entries = entries_of(content);
    // An assertion, because entries[0] to entries[2] are indexed below.
    ASSERT_EQ(entries.size(), 3u) << content;
    for (const auto& entry : entries) {
        ASSERT_EQ(entry[0], '\n') << content;
        EXPECT_TRUE(starts_with_stamp(std::string_view(entry).substr(1))) << entry;
    }
    const std::size_t stamp_size = std::string_view("\n00/00/0000, 00:00:00, ").size();
    EXPECT_EQ(entries[0].substr(stamp_size), "first");
    EXPECT_EQ(entries[1].substr(stamp_size), "second\ncontinued");
    EXPECT_EQ(entries[2].substr(stamp_size), "third, on the disk") << "no final line end";
    // Only the line given to trc is printed, with a line end added that the log entry does not
    // have.
    EXPECT_EQ(console, "second\ncontinued\n");

    // Existing content is kept: the log is only ever appended to.
    mv::init_log("");
    mv::trace_log("off again");
    mv::trace_log_synced("off again");
    EXPECT_EQ(mvtest::read_file(file), content);
}

TEST_F(RunLog, StampIsTheLocalTimeOfTheEntry) {
    // A fixed zone three hours east of UTC, so a UTC stamp would show.
    const char* old_tz = std::getenv("TZ");
    // Copied, since the text that getenv points to may change or go away once setenv replaces the
    // variable.
    std::string saved = old_tz ? old_tz : "";
    // The sign of a POSIX zone is turned round: XYZ-3 is three hours ahead of UTC. tzset then
    // makes the C library take up the new zone.
    setenv("TZ", "XYZ-3", 1);
    tzset();

    fs::path file = dir / "mv.log";
    mv::init_log(file.string());
    // The second may turn while the entry is written, so the stamp may match the time taken before
    // or the one taken after.
    std::time_t before = std::time(nullptr);
    mv::trace_log("now");
    std::time_t after = std::time(nullptr);

    // Adds the three hours by hand and splits the result as UTC, so the expected text does not
    // depend on the local-time conversion being tested.
    auto expected_for = [](std::time_t t) {
        t += 3 * 3600;
        std::tm utc{};
        gmtime_r(&t, &utc);
        return mv::log_entry_text(utc, "now");
    };
    std::string content = mvtest::read_file(file);
    EXPECT_TRUE(content == expected_for(before) || content == expected_for(after)) << content;

    // A variable that was not set is removed again, because saved alone cannot tell an unset one
    // from an empty one.
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(RunLog, RelativePathFollowsTheWorkingFolderAtEachEntry) {
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    fs::path cwd = fs::current_path();
    mv::init_log("rel.log");
    fs::current_path(dir / "a");
    mv::trace_log("in a");
    fs::current_path(dir / "b");
    mv::trace_log("in b");
    fs::current_path(cwd);
    EXPECT_NE(mvtest::read_file(dir / "a" / "rel.log").find("in a"), std::string::npos);
    EXPECT_NE(mvtest::read_file(dir / "b" / "rel.log").find("in b"), std::string::npos);
}

TEST_F(RunLog, UnwritablePathRaisesAnEntryAndTellsTheConsoleOfACopiedLine) {
    // The parent folder does not exist and the log does not create it, so each write to this path
    // fails.
    const fs::path log = dir / "missing" / "mv.log";
    mv::init_log(log.string());
    EXPECT_THROW(mv::trace_log("lost"), std::system_error);
    EXPECT_THROW(mv::trace_log_synced("lost"), std::system_error);
    EXPECT_EQ(console, "");
    EXPECT_NO_THROW(mv::trc("shown"));
    // rfind at position 0 is a test of the beginning: the line itself is printed first, then the
    // error, and trc does not throw as the two trace calls do.
    EXPECT_EQ(console.rfind("shown\n!!!!ERROR journal non écrit: ", 0), 0u) << console;
    EXPECT_NE(console.find(log.string()), std::string::npos) << console;
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(RunLog, EntriesFromSeveralThreadsStayWholeAndInWriteOrder) {
    fs::path file = dir / "mv.log";
    mv::init_log(file.string());
    const int threads = 6;
    const int per_thread = 100;
    // One word without blanks, so that a single extraction below reads it whole and an entry cut
    // or mixed with another no longer equals it.
    const std::string filler(300, 'x');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Half of them put each entry on the disk, as the audit of a write does.
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const std::string entry = "t" + std::to_string(t) + " " + std::to_string(i) + " " + filler;
                if (t % 2)
                    mv::trace_log_synced(entry);
                else
                    mv::trace_log(entry);
            }
        });
    }
    for (auto& w : workers) w.join();

    std::string content = mvtest::read_file(file);
    const std::size_t stamp_size = std::string_view("\n00/00/0000, 00:00:00, ").size();
    // For each thread, the number its next entry must carry. Entries of different threads may come
    // in any order, those of one thread only in the order written.
    std::vector<int> next(threads, 0);
    for (const auto& entry : entries_of(content)) {
        ASSERT_EQ(entry[0], '\n');
        ASSERT_TRUE(starts_with_stamp(std::string_view(entry).substr(1))) << entry;
        std::istringstream fields(entry.substr(stamp_size));
        char tag = 0;
        int t = -1;
        int i = -1;
        std::string rest;
        // From "t3 17 xxx" this reads the letter t, then 3, then 17, then the filler.
        fields >> tag >> t >> i >> rest;
        ASSERT_EQ(tag, 't') << entry;
        // Asserted before t is used as an index into next.
        ASSERT_TRUE(t >= 0 && t < threads) << entry;
        EXPECT_EQ(rest, filler) << "entry cut or mixed: " << entry;
        EXPECT_EQ(i, next[t]) << "entries of one thread out of order";
        ++next[t];
    }
    // With the order checked above, a count of 100 for each thread shows that no entry was lost or
    // written twice.
    for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], per_thread);
}

}  // namespace
