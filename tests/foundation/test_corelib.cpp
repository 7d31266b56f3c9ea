/*
 * Pins the exact text produced by the value formatters and the console diagnostics, and the
 * behaviour of the shared cache with the memoizing wrapper built on it. The formatter tests
 * compare returned strings; the diagnostic tests start a ConsoleCapture before the call that
 * prints, then compare what it caught. Cache sections live in one process-wide singleton and
 * outlive the test that filled them, so each cache test works in sections of its own. A new test
 * needs an unused section name too, or entries left by an earlier one change its counts and key
 * lists.
 */
#include "foundation/corelib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/console.h"
#include "foundation/singletons.h"
#include "support/console.h"

namespace {

using mv::Value;
using namespace std::chrono_literals;

using mvtest::ConsoleCapture;

// ---------------------------------------------------------------------------------------
// Text forms

struct FormCase {
    Value value;
    std::string text;
    // Differs from text for strings, which gain quotes and escapes here. A string inside a
    // container is quoted in both forms, so the container rows carry the same text twice.
    std::string repr;
};

TEST(TextForms, ScalarsAndContainers) {
    // The float rows sit on both sides of the switch to exponent form: 0.0001 stays plain while
    // 1e-05 does not, and 1e15 stays plain while 1e16 does not. A whole float keeps its ".0",
    // which tells it from an integer. Quotes are single unless the text holds a single quote and
    // no double one; with both present, the single quote is escaped.
    const std::vector<FormCase> cases = {
        {Value(), "None", "None"},
        {true, "True", "True"},
        {false, "False", "False"},
        {0, "0", "0"},
        {-42, "-42", "-42"},
        {Value(18446744073709551615ull), "18446744073709551615", "18446744073709551615"},
        {1.0, "1.0", "1.0"},
        {2.5, "2.5", "2.5"},
        {-0.5, "-0.5", "-0.5"},
        {0.1, "0.1", "0.1"},
        {1e-05, "1e-05", "1e-05"},
        {1.5e-05, "1.5e-05", "1.5e-05"},
        {0.0001, "0.0001", "0.0001"},
        {1e16, "1e+16", "1e+16"},
        {1e15, "1000000000000000.0", "1000000000000000.0"},
        {123456789012345678.0, "1.2345678901234568e+17", "1.2345678901234568e+17"},
        {1e-100, "1e-100", "1e-100"},
        {0.0, "0.0", "0.0"},
        {"abc", "abc", "'abc'"},
        {"", "", "''"},
        {"it's", "it's", "\"it's\""},
        {"both ' and \"", "both ' and \"", "'both \\' and \"'"},
        {"a\\b\nc\td", "a\\b\nc\td", "'a\\\\b\\nc\\td'"},
        {"\x01", "\x01", "'\\x01'"},
        {"élève", "élève", "'élève'"},
        {Value::array(), "[]", "[]"},
        {Value::object(), "{}", "{}"},
        {Value::array({1, "x", nullptr, 2.0}), "[1, 'x', None, 2.0]", "[1, 'x', None, 2.0]"},
        {Value{{"b", 1}, {"a", Value::array({true})}}, "{'b': 1, 'a': [True]}", "{'b': 1, 'a': [True]}"},
    };
    for (const auto& c : cases) {
        // A failed comparison then names the row it came from, since the loop runs all rows
        // through the same two checks.
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(mv::text_form(c.value), c.text);
        EXPECT_EQ(mv::repr_form(c.value), c.repr);
    }
}

TEST(TextForms, FloatsRoundTrip) {
    // The comparison is exact, with no tolerance, so the text must carry enough digits to rebuild
    // the same double. 0.1 + 0.2 needs 17 of them, and the last two values are the smallest and
    // the largest positive finite doubles.
    for (double d : {0.1 + 0.2, 1.0 / 3.0, 6.02214076e23, 5e-324, 1.7976931348623157e308}) {
        EXPECT_EQ(std::strtod(mv::text_form(d).c_str(), nullptr), d) << mv::text_form(d);
    }
}

TEST(TextForms, SortedReprOrdersKeysAtEveryLevel) {
    // The keys are given out of order at both levels, so sorting just the outer map would leave
    // 'y' ahead of 'b'. The second check shows that repr_form keeps insertion order instead.
    const Value v{{"z", Value{{"y", 1}, {"b", 2}}}, {"a", 0}};
    EXPECT_EQ(mv::repr_sorted(v), "{'a': 0, 'z': {'b': 2, 'y': 1}}");
    EXPECT_EQ(mv::repr_form(v), "{'z': {'y': 1, 'b': 2}, 'a': 0}");
}

TEST(PrettyFormat, FitsOnOneLine) {
    // Keys are sorted even when the value fits on one line and nothing has to be broken.
    EXPECT_EQ(mv::pformat(Value{{"b", 2}, {"a", "x"}}), "{'a': 'x', 'b': 2}");
    EXPECT_EQ(mv::pformat("plain"), "'plain'");
}

TEST(PrettyFormat, SpreadsWhatDoesNotFit) {
    // With its quotes this text takes 72 columns, and the whole value would take 92 on one line.
    // The list has to break as well, and its second element lines up under the first, seven
    // columns in, just after " 'b': [".
    const std::string long_text(70, 'x');
    const Value v{{"b", Value::array({long_text, 2})}, {"a", 1}};
    const std::string expected =
        "{'a': 1,\n"
        " 'b': ['" +
        long_text +
        "',\n"
        "       2]}";
    EXPECT_EQ(mv::pformat(v), expected);
}

TEST(PrettyFormat, WidthCountsCharactersNotBytes) {
    // 36 two-byte characters: 38 columns quoted, 76 bytes.
    std::string accented;
    for (int i = 0; i < 36; ++i) accented += "é";
    // The two brackets bring the line to exactly 40 columns, so this also shows that a line as
    // wide as the limit is not broken.
    EXPECT_EQ(mv::pformat(Value::array({accented}), 40), "['" + accented + "']");
}

// ---------------------------------------------------------------------------------------
// Cache

TEST(Cache, GetOnUnusedSectionAnswersNullAndMakesIt) {
    // Asking for a section must not create it, or the check after cache_get would prove nothing.
    // The read then makes the section but no entry for the missing key.
    ASSERT_FALSE(mv::cache_has_section("t-get-new"));
    EXPECT_EQ(mv::cache_get("t-get-new", "k"), nullptr);
    EXPECT_TRUE(mv::cache_has_section("t-get-new"));
    EXPECT_TRUE(mv::cache_list("t-get-new").empty());
}

TEST(Cache, ListOnUnusedSectionIsDetachedAndMakesNothing) {
    mv::CacheView view = mv::cache_list("t-list-new");
    EXPECT_TRUE(view.empty());
    EXPECT_FALSE(mv::cache_has_section("t-list-new"));
    view.set("k", std::make_shared<int>(1));  // lands in the detached map only
    // This has to come before the cache_get below, because that read makes the section itself. The
    // key list after it is empty, so the value set through the view did not reach the new section.
    EXPECT_FALSE(mv::cache_has_section("t-list-new"));
    EXPECT_EQ(mv::cache_get("t-list-new", "k"), nullptr);
    EXPECT_TRUE(mv::cache_keys("t-list-new").empty());
}

TEST(Cache, SetAnswersTheStoredObjectShared) {
    // Entries are held as untyped shared pointers, so a reader must cast back to the type that was
    // stored. The cache hands out the object itself and not a copy: a change made through one
    // pointer is seen through the next.
    auto stored = std::make_shared<Value>(Value{{"user", "anne"}});
    auto answered = mv::cache_set("t-shared", "sid", stored);
    EXPECT_EQ(answered, stored);
    auto first = std::static_pointer_cast<Value>(mv::cache_get("t-shared", "sid"));
    ASSERT_EQ(first, stored);
    (*first)["user"] = "bob";
    auto second = std::static_pointer_cast<Value>(mv::cache_get("t-shared", "sid"));
    EXPECT_EQ((*second)["user"], "bob");
}

TEST(Cache, KeysCompareByValue) {
    mv::cache_set("t-keys", Value::array({"C:/a.mdb"}), std::make_shared<int>(1));
    mv::cache_set("t-keys", "C:/a.mdb", std::make_shared<int>(2));
    mv::cache_set("t-keys", Value::array({"c:/a.mdb"}), std::make_shared<int>(3));
    mv::cache_set("t-keys", Value::array({"C:/a.mdb", 1}), std::make_shared<int>(4));
    // Answers 0 for a missing key. The stored numbers start at 1, so 0 cannot be mistaken for an
    // entry.
    auto read = [](const Value& key) {
        auto p = mv::cache_get("t-keys", key);
        return p ? *std::static_pointer_cast<int>(p) : 0;
    };
    EXPECT_EQ(read(Value::array({"C:/a.mdb"})), 1);  // a fresh but equal sequence
    EXPECT_EQ(read("C:/a.mdb"), 2);                  // a text is not its one-element sequence
    EXPECT_EQ(read(Value::array({"c:/a.mdb"})), 3);
    EXPECT_EQ(read(Value::array({"C:/a.mdb", 1})), 4);
    EXPECT_EQ(read(Value::array({"C:/a.mdb", 2})), 0);
}

TEST(Cache, ReplacingKeepsTheEntryInPlace) {
    mv::cache_set("t-order", "first", std::make_shared<int>(1));
    mv::cache_set("t-order", "second", std::make_shared<int>(2));
    // Setting an existing key swaps the value but keeps its position: the order stays first,
    // second, although "first" was written last.
    mv::cache_set("t-order", "first", std::make_shared<int>(10));
    EXPECT_EQ(mv::cache_keys("t-order"), (std::vector<Value>{"first", "second"}));
    EXPECT_EQ(*std::static_pointer_cast<int>(mv::cache_get("t-order", "first")), 10);
}

TEST(Cache, ListOfExistingSectionIsLive) {
    mv::cache_set("t-live", "a", std::make_shared<int>(1));
    mv::cache_set("t-live", "b", std::make_shared<int>(2));
    mv::CacheView view = mv::cache_list("t-live");
    EXPECT_EQ(view.keys(), (std::vector<Value>{"a", "b"}));
    // Removal reports whether there was an entry to remove, so the same call answers true and then
    // false. It acts on the shared section, as the cache_get after it confirms.
    EXPECT_TRUE(view.remove("a"));
    EXPECT_FALSE(view.remove("a"));
    EXPECT_EQ(mv::cache_get("t-live", "a"), nullptr);
    mv::cache_set("t-live", "c", std::make_shared<int>(3));  // seen by the earlier view
    EXPECT_TRUE(view.contains("c"));
    EXPECT_EQ(view.size(), 2u);
    // A null pointer is a legal value: the key is listed like the others, although cache_get
    // answers null for it just as for a missing key.
    view.set("d", nullptr);
    EXPECT_EQ(mv::cache_keys("t-live"), (std::vector<Value>{"b", "c", "d"}));
    EXPECT_TRUE(mv::cache_remove("t-live", "b"));
    EXPECT_FALSE(mv::cache_remove("t-live", "b"));
    // Removing from an unknown section answers false and leaves the section unmade, unlike
    // cache_get, which would create it.
    EXPECT_FALSE(mv::cache_remove("t-never", "b"));
    EXPECT_FALSE(mv::cache_has_section("t-never"));
}

TEST(Cache, InitRecordsTheOwner) {
    auto app = std::make_shared<std::string>("application");
    mv::cache_init(app);
    // Pointers are compared, so the singleton must hold the very object passed in and not an equal
    // string.
    EXPECT_EQ(mv::get_single(mv::CACHE_SINGLE).owner, app);
}

TEST(Cache, SectionsLiveInTheCacheSingleton) {
    mv::cache_set("t-single", "k", nullptr);
    // The singleton's name is written out here, so a change to that name shows up even if the
    // constant used above changes with it.
    EXPECT_TRUE(mv::get_single("app_cache").data.count("t-single"));
}

// ---------------------------------------------------------------------------------------
// zached

struct Conn {
    std::string path;
};

TEST(Zached, RunsOncePerDistinctArguments) {
    int runs = 0;
    // The wrapper looks in the section under a key made from the call's arguments and runs the
    // function when nothing usable is there. The key is a sequence even for one argument:
    // open("/data/a.mdb") is stored under ["/data/a.mdb"], and code that reads or removes the
    // entry directly must build that same sequence.
    auto open = mv::zached("t-db", [&runs](std::string path) {
        ++runs;
        return std::make_shared<Conn>(Conn{path});
    });
    auto c1 = open("/data/a.mdb");
    auto c2 = open("/data/a.mdb");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(c1, c2);
    auto c3 = open("/data/b.mdb");
    EXPECT_EQ(runs, 2);
    EXPECT_NE(c3, c1);
    EXPECT_EQ(c3->path, "/data/b.mdb");
    EXPECT_EQ(mv::cache_keys("t-db"),
              (std::vector<Value>{Value::array({"/data/a.mdb"}), Value::array({"/data/b.mdb"})}));
}

TEST(Zached, WrappersOfOneSectionShareEntries) {
    int runs = 0;
    // Both wrappers get their own copy of this lambda, but the counter is captured by reference,
    // so the runs of either are added up in one place.
    auto make = [&runs](int n, std::string s) {
        ++runs;
        return std::make_shared<std::string>(s + std::to_string(n));
    };
    auto w1 = mv::zached("t-share", make);
    auto w2 = mv::zached("t-share", make);
    EXPECT_EQ(*w1(1, "x"), "x1");
    // The section and the arguments alone find the entry, so the second wrapper gets the object
    // the first one made, without a run.
    EXPECT_EQ(w2(1, "x"), w1(1, "x"));
    EXPECT_EQ(runs, 1);
    w2(2, "x");
    EXPECT_EQ(runs, 2);
}

TEST(Zached, NamedArgumentsTakeNoPartInTheKey) {
    int runs = 0;
    auto f = mv::zached("t-kw", [&runs](std::string path, mv::Kwargs kw) {
        ++runs;
        return std::make_shared<Value>(kw.values);
    });
    auto first = f("p", mv::Kwargs{Value{{"ro", true}}});
    // The key is just ["p"], so this call finds the first entry and gets ro = true although it
    // asked for false. A function whose result depends on a named argument therefore returns
    // whatever the first call produced.
    auto second = f("p", mv::Kwargs{Value{{"ro", false}}});
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(second, first);
    EXPECT_EQ((*second)["ro"], true);
    EXPECT_EQ(mv::cache_keys("t-kw"), std::vector<Value>{Value::array({"p"})});
}

TEST(Zached, NullResultIsStoredButRunsAgain) {
    int runs = 0;
    std::shared_ptr<int> answer;  // null for the first two calls
    // Captures answer by reference, so the assignment further down changes what the next run
    // returns.
    auto f = mv::zached("t-null", [&](std::string key) {
        ++runs;
        return answer;
    });
    EXPECT_EQ(f("k"), nullptr);
    EXPECT_EQ(f("k"), nullptr);
    EXPECT_EQ(runs, 2);
    mv::CacheView view = mv::cache_list("t-null");
    ASSERT_TRUE(view.contains(Value::array({"k"})));
    // The key is present but its value is null. The wrapper takes a null as a miss, which is why
    // two calls gave two runs; once a real pointer replaces it, the fourth call is served from the
    // cache and the count stays at 3.
    EXPECT_EQ(view.get(Value::array({"k"})), nullptr);

    answer = std::make_shared<int>(5);
    EXPECT_EQ(f("k"), answer);  // replaces the stored null
    EXPECT_EQ(f("k"), answer);
    EXPECT_EQ(runs, 3);
}

TEST(Zached, RemovedEntryRunsAgain) {
    int runs = 0;
    auto f = mv::zached("t-remove", [&runs](std::string key) {
        ++runs;
        return std::make_shared<int>(runs);
    });
    // Holding the first result keeps it alive after its entry is removed, so the second object
    // cannot land at the same address and the pointer comparison below stays meaningful.
    auto before = f("k");
    mv::CacheView view = mv::cache_list("t-remove");
    for (const Value& key : view.keys()) view.remove(key);
    auto after = f("k");
    EXPECT_EQ(runs, 2);
    EXPECT_NE(after, before);
    EXPECT_EQ(*after, 2);
}

TEST(Zached, ErrorReachesCallerAndStoresNothing) {
    int runs = 0;
    // Throws on the first run and succeeds on the next, so the last calls can show that a failure
    // was not remembered.
    auto f = mv::zached("t-error", [&runs](std::string key) -> std::shared_ptr<int> {
        ++runs;
        if (runs == 1) throw std::runtime_error("cannot open " + key);
        return std::make_shared<int>(1);
    });
    EXPECT_THROW(
        {
            try {
                f("x.mdb");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "cannot open x.mdb");
                // Rethrown so that EXPECT_THROW still sees the exception after its message has
                // been checked here.
                throw;
            }
        },
        std::runtime_error);
    // The lookup before the run has already made the section, so it exists although the failed
    // call stored no entry.
    EXPECT_TRUE(mv::cache_has_section("t-error"));
    EXPECT_TRUE(mv::cache_keys("t-error").empty());
    EXPECT_NE(f("x.mdb"), nullptr);
    EXPECT_EQ(runs, 2);
}

TEST(Zached, CacheIsUsableWhileTheFunctionRuns) {
    // The wrapped function itself uses the cache: it would dead-lock if the lock were held.
    auto inner = mv::zached("t-inner", [](int n) { return std::make_shared<int>(n * 2); });
    auto outer = mv::zached("t-outer", [&inner](int n) { return inner(n + 1); });
    // outer(1) calls inner(2), which gives 4. One object is then stored twice, under [1] in
    // t-outer and under [2] in t-inner, and the pointer comparison below relies on that.
    EXPECT_EQ(*outer(1), 4);
    EXPECT_EQ(mv::cache_get("t-inner", Value::array({2})), outer(1));
}

TEST(Zached, ConcurrentCallsAllGetAResult) {
    // Counted but not checked: the lock is not held while the function runs, so two threads may
    // miss the same key and both run it. What is promised is a correct result for each call and
    // one entry per key, 10 here for i % 10.
    std::atomic<int> runs = 0;
    auto f = mv::zached("t-threads", [&runs](int n) {
        ++runs;
        return std::make_shared<int>(n);
    });
    std::vector<std::thread> threads;
    std::atomic<int> wrong = 0;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&f, &wrong] {
            for (int i = 0; i < 200; ++i) {
                auto r = f(i % 10);
                if (!r || *r != i % 10) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(mv::cache_keys("t-threads").size(), 10u);
}

// ---------------------------------------------------------------------------------------
// Diagnostics

TEST(Dprint, TagsWithFileAndLine) {
    ConsoleCapture cap;
    // Must stay directly above the DPRINT line, since the expected tag is built from this line
    // number plus one. The same holds for vals_line and for the helpers further down.
    const int bare_line = __LINE__ + 1;
    DPRINT();
    const int vals_line = __LINE__ + 1;
    DPRINT("texte", 42, 2.0, nullptr, Value::array({"a"}));
    // With no values the tag still ends in a colon and a blank. Values are joined by blanks in
    // their text form, so "texte" is bare while the string inside the array is quoted.
    EXPECT_EQ(cap.text(), "-- test_corelib.cpp." + std::to_string(bare_line) + ": \n" + "-- test_corelib.cpp." +
                              std::to_string(vals_line) + ": texte 42 2.0 None ['a']\n");
}

TEST(Dprint, FileNameLosesItsFolders) {
    ConsoleCapture cap;
    // The function behind the macro is called directly, because DPRINT can pass nothing but this
    // file's own path. Both kinds of path separator are cut.
    mv::dprint_at("C:\\src\\web\\facade.cpp", 7, "f", "x");
    mv::dprint_at("/srv/app/pages.cpp", 9, "f");
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"-- facade.cpp.7: x", "-- pages.cpp.9: "}));
}

// Set by the two helpers below, since the line of a DPRINT2 call is known only where it is
// written.
int first_line = 0;
int other_line = 0;

// A named function of its own, because DPRINT2 decides by calling function whether a new header is
// due. Repeated calls reach the same DPRINT2 line, so recording it when n is 0 is enough.
void dprint2_from_first(int n) {
    if (n == 0) first_line = __LINE__ + 1;
    DPRINT2("first", n);
}

void dprint2_from_other() {
    other_line = __LINE__ + 1;
    DPRINT2();
}

TEST(Dprint2, HeaderOnlyWhenCallingFunctionChanges) {
    ConsoleCapture cap;
    dprint2_from_first(0);
    dprint2_from_first(1);
    dprint2_from_first(2);
    dprint2_from_other();
    // Coming back to an earlier caller prints its header again: just the last caller counts, not
    // the set of callers already seen.
    dprint2_from_first(3);
    const std::string dashes(19, '-');
    const std::string h1 = "------: test_corelib.cpp." + std::to_string(first_line) + dashes;
    const std::string h2 = "------: test_corelib.cpp." + std::to_string(other_line) + dashes;
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{h1, "------: first 0", "------: first 1", "------: first 2", h2,
                                                     "------: ", h1, "------: first 3"}));
}

TEST(Dprint2, SameFunctionNameInAnotherFileIsAnotherCaller) {
    ConsoleCapture cap;
    mv::dprint2_at("/a/one.cpp", 1, "run", 1);
    // The line number changes but file and function do not, so no header is printed; the header
    // shows the line of the call that opened the group.
    mv::dprint2_at("/a/one.cpp", 2, "run", 2);
    mv::dprint2_at("/b/two.cpp", 3, "run", 3);
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"------: one.cpp.1-------------------", "------: 1", "------: 2",
                                                     "------: two.cpp.3-------------------", "------: 3"}));
}

TEST(Dump, EachValueInTurn) {
    ConsoleCapture cap;
    mv::dump("abc", Value{{"b", 2}, {"a", 1}});
    // Each value goes on its own line in the pretty form: text is quoted and map keys are sorted.
    EXPECT_EQ(cap.text(), "'abc'\n{'a': 1, 'b': 2}\n");
}

TEST(Dump, LongValueSpreadsOverLines) {
    ConsoleCapture cap;
    Value rows = Value::array();
    for (int i = 0; i < 20; ++i) rows.push_back(Value{{"n", i}});
    mv::dump(rows);
    const auto lines = cap.lines();
    // Brackets share the lines of the first and last elements, so 20 elements give exactly 20
    // lines.
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.front(), "[{'n': 0},");
    EXPECT_EQ(lines[1], " {'n': 1},");
    EXPECT_EQ(lines.back(), " {'n': 19}]");
}

struct ElapsedCase {
    std::chrono::microseconds d;
    std::string message;
    std::string line;
};

TEST(Elapsed, SecondsWithoutDaysThenMicroseconds) {
    // Whole days are dropped, so 24h + 5s shows 5 seconds, while hours stay in the seconds: 3h +
    // 2s gives 10802. A negative duration is split with the day rounded down: -1us is day -1 plus
    // 86399 seconds and 999999 microseconds, and the day is then dropped.
    const std::vector<ElapsedCase> cases = {
        {24h + 5s, "", ": 5 0"},      {1s + 250ms, "lecture", "lecture: 1 250000"}, {3h + 2s + 7us, "t", "t: 10802 7"},
        {-1us, "", ": 86399 999999"},  // a day back, minus one microsecond
        {0us, "zero", "zero: 0 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mv::elapsed_text(c.d, c.message), c.line);
    }
}

TEST(Elapsed, WritesLineAndAnswersNow) {
    ConsoleCapture cap;
    const auto before = mv::start_time_exec();
    // Moving the start back by a day and five seconds gives a known seconds figure without
    // waiting. The microseconds depend on the run, so just the start of the line is compared.
    const auto now = mv::elapsed_time_exec(before - (24h + 5s));
    EXPECT_GE(now, before);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(": 5 ", 0), 0u) << lines[0];
}

TEST(Deco1, TracesEachCallThenCalls) {
    ConsoleCapture cap;
    auto add = mv::deco1("add", [](int a, double b) { return a + b; });
    EXPECT_EQ(add(2, 0.5), 2.5);
    // The named arguments reach the function but are left out of the trace, both from the type
    // list and from the values. What remains is a one-element tuple, written with its trailing
    // comma.
    auto one = mv::deco1("one", [](int a, mv::Kwargs) { return a; });
    EXPECT_EQ(one(3, mv::Kwargs{Value{{"hidden", 1}}}), 3);
    EXPECT_EQ(cap.lines(),
              (std::vector<std::string>{"deco1 add: tuple<int, double> (2, 0.5)", "deco1 one: tuple<int> (3,)"}));
}

TEST(Deco1, ErrorReachesCaller) {
    ConsoleCapture cap;
    auto fail = mv::deco1("fail", []() -> int { throw std::logic_error("boom"); });
    EXPECT_THROW(fail(), std::logic_error);
    // The trace line is written before the function is called, so it is there even though the call
    // threw.
    EXPECT_EQ(cap.lines(), std::vector<std::string>{"deco1 fail: tuple<> ()"});
}

volatile int probe_calls = 0;

// Not inlined and not a tail call, so it keeps a frame of its own.
[[gnu::noinline]] void stack_probe_outer() {
    mv::print_stack();
    // A volatile write cannot be dropped, so work remains after print_stack returns and the
    // compiler cannot turn that call into a jump that would lose this frame.
    probe_calls = probe_calls + 1;
}

TEST(PrintStack, OutermostFirstDownToItself) {
    ConsoleCapture cap;
    stack_probe_outer();
    std::vector<std::string> entries;  // first line of each entry
    for (const auto& line : cap.lines()) {
        // An entry may span several lines; those starting with "File " open one, and the rest are
        // ignored.
        if (line.rfind("File ", 0) == 0) entries.push_back(line);
    }
    ASSERT_GE(entries.size(), 3u) << cap.text();
    EXPECT_NE(entries.back().find("in mv::print_stack"), std::string::npos) << cap.text();
    // print_stack lists itself last, so its direct caller is the entry before it. The size check
    // above keeps this index in range.
    const auto& probe = entries[entries.size() - 2];
    EXPECT_NE(probe.find("stack_probe_outer"), std::string::npos) << cap.text();
    EXPECT_NE(probe.find("test_corelib.cpp"), std::string::npos) << cap.text();
}

}  // namespace
