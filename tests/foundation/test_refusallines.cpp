// The console lines of refused requests: told once per address, kind and minute, then
// counted; every refusal is either told or counted, and the lines of a minute are bounded
// whatever the number of addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "foundation/refusallines.h"
#include "support/console.h"

namespace {

using mv::RequestLines;
using namespace std::chrono_literals;

// A time far from the clock's start, as a running machine's steady clock is.
const RequestLines::Clock::time_point t0 = RequestLines::Clock::time_point{} + 100h;

std::string count_line(int n, const std::string& kind, const std::string& address) {
    return "refus répétés : " + std::to_string(n) + " de plus (" + kind + ") de " + address + ", non détaillés";
}

TEST(RequestLines, TheFirstOfAMinuteIsToldTheOthersCounted) {
    const std::string a = "10.0.0.5", b = "10.0.0.6", c = "10.0.0.7";
    struct Step {
        std::chrono::milliseconds at;
        std::string address;
        const char* kind;
        std::vector<std::string> lines;  // written for it; "<line>" is the refusal's own
    };
    const Step steps[] = {
        {0ms, a, "write", {"<line>"}},
        {100ms, a, "write", {}},
        {200ms, a, "write", {}},
        // Another kind, another address: told.
        {300ms, a, "login", {"<line>"}},
        {400ms, b, "write", {"<line>"}},
        {59s, a, "write", {}},
        // The minute is over: the count, then the refusal that begins the next minute.
        {61s, a, "write", {count_line(3, "write", a), "<line>"}},
        {62s, a, "write", {}},
        {63s, b, "write", {"<line>"}},
        // A's count is told by whoever comes after its minute.
        {125s, c, "login", {count_line(1, "write", a), "<line>"}},
        {126s, a, "write", {"<line>"}},
    };
    RequestLines lines;
    int n = 0;
    for (const Step& step : steps) {
        const std::string line = "refusal " + std::to_string(++n);
        SCOPED_TRACE(line + " from " + step.address + " (" + step.kind + ")");
        std::vector<std::string> expected = step.lines;
        for (auto& text : expected)
            if (text == "<line>") text = line;
        EXPECT_EQ(lines.lines_for(step.address, step.kind, line, t0 + step.at), expected);
    }
}

TEST(RequestLines, TwoThousandRefusalsFromOneAddressAreTwoLines) {
    RequestLines lines;
    std::vector<std::string> all;
    for (int i = 0; i < 2000; ++i)
        for (auto& line : lines.lines_for("10.0.0.5", "write", "refused /stop", t0 + i * 10ms)) all.push_back(line);
    EXPECT_EQ(all, std::vector<std::string>{"refused /stop"});
    const auto later = lines.lines_for("10.0.0.9", "write", "refused /stop", t0 + 90s);
    EXPECT_EQ(later, (std::vector<std::string>{count_line(1999, "write", "10.0.0.5"), "refused /stop"}));
}

// Many addresses at once: the lines of a minute stay within their bound, the places kept too,
// and every refusal is told or counted once.
TEST(RequestLines, ManyAddressesKeepTheLinesOfAMinuteBoundedAndEveryRefusalCounted) {
    RequestLines lines;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> written;
    const auto refuse = [&](int address, std::chrono::milliseconds at) {
        const std::string from = "10.1." + std::to_string(address / 250) + "." + std::to_string(address % 250);
        for (auto& line : lines.lines_for(from, "login", "refused", t0 + at)) written.emplace_back(at, line);
    };
    constexpr int addresses = 1000;
    int refusals = 0;
    for (int round = 0; round < 3; ++round)
        for (int a = 0; a < addresses; ++a, ++refusals) refuse(a, std::chrono::milliseconds(round * 1000 + a));
    EXPECT_LE(lines.size(), RequestLines::kMaxPairs);
    // Past the minute: one more refusal tells what is left to tell.
    refuse(0, 200s);
    refuse(1, 400s);
    refusals += 2;

    std::size_t in_first_minute = 0;
    long long accounted = 0;
    const std::regex counted("refus répétés : ([0-9]+) de plus.*");
    for (const auto& [at, line] : written) {
        if (at < 60s) ++in_first_minute;
        std::smatch m;
        accounted += std::regex_match(line, m, counted) ? std::stoll(m[1]) : 1;
    }
    EXPECT_LE(in_first_minute, RequestLines::kMaxLinesPerPeriod);
    EXPECT_EQ(accounted, refusals);
}

// A gap of the settings that any request meets is kept for every address together.
TEST(RequestLines, AnEmptyAddressStandsForEveryAddress) {
    RequestLines lines;
    EXPECT_EQ(lines.lines_for("", "ODBC MANQUANT: X", "!!!!ERROR ODBC MANQUANT: X", t0),
              std::vector<std::string>{"!!!!ERROR ODBC MANQUANT: X"});
    for (int i = 1; i <= 500; ++i) EXPECT_TRUE(lines.lines_for("", "ODBC MANQUANT: X", "again", t0 + i * 10ms).empty());
    EXPECT_EQ(lines.lines_for("", "ODBC MANQUANT: X", "!!!!ERROR ODBC MANQUANT: X", t0 + 61s),
              (std::vector<std::string>{"refus répétés : 500 de plus (ODBC MANQUANT: X), non détaillés",
                                        "!!!!ERROR ODBC MANQUANT: X"}));
}

// Lines that requests write on their way have a bound of their own: however many of them
// come, the refusals of the minute are still told; their counts name them as lines.
TEST(RequestLines, LinesOfRequestsAreCountedApartFromRefusals) {
    using Sort = RequestLines::Sort;
    RequestLines lines;
    std::vector<std::string> written;
    const auto add = [&](const std::vector<std::string>& out) {
        written.insert(written.end(), out.begin(), out.end());
    };
    const std::size_t addresses = RequestLines::kMaxLinesPerPeriod + 10;
    for (std::size_t a = 0; a < addresses; ++a) {
        const std::string from = "10.2.0." + std::to_string(a);
        for (int i = 0; i < 3; ++i)
            add(lines.lines_for(from, "dirlist", "dirlist: x", t0 + a * 100ms + i * 1ms, Sort::passage));
    }
    EXPECT_EQ(written.size(), RequestLines::kMaxLinesPerPeriod);
    EXPECT_EQ(lines.lines_for("10.2.1.1", "write", "refused /stop", t0 + 30s), std::vector<std::string>{"refused /stop"});
    // After the minute: the untold lines of the minute first, the counts of the addresses
    // whose minute is over, then the line that begins the next minute.
    const auto later = lines.lines_for("10.2.0.0", "dirlist", "dirlist: y", t0 + 61s, Sort::passage);
    ASSERT_GE(later.size(), 3u);
    EXPECT_EQ(later.front(), "lignes répétées : 10 de plus, de diverses adresses, non détaillées");
    EXPECT_NE(
        std::find(later.begin(), later.end(), "lignes répétées : 2 de plus (dirlist) de 10.2.0.0, non détaillées"),
        later.end());
    EXPECT_EQ(later.back(), "dirlist: y");
}

TEST(RequestLines, TheProcessWideLinesGoToTheConsole) {
    mv::forget_refusal_lines();
    mvtest::ConsoleCapture console;
    for (int i = 0; i < 50; ++i) mv::console_refusal_line("10.0.0.5", "write", "refused /stop");
    mv::console_refusal_line("10.0.0.6", "write", "refused /stop from B");
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"refused /stop", "refused /stop from B"}));
    mv::forget_refusal_lines();
    mv::console_refusal_line("10.0.0.5", "write", "refused /stop");
    EXPECT_EQ(console.lines().size(), 3u);
    // A line of no request (a tool, a test) is written each time.
    for (int i = 0; i < 3; ++i) mv::console_request_line("", "dirlist", "dirlist: x");
    EXPECT_EQ(console.lines().size(), 6u);
}

}  // namespace
