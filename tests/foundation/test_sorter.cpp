#include "foundation/sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using mv::Value;
using List = std::vector<Value>;

List list_of(std::initializer_list<Value> items) { return List(items); }

std::map<int, Value> as_map(const List& list) {
    std::map<int, Value> map;
    for (std::size_t i = 0; i < list.size(); ++i) map[static_cast<int>(i)] = list[i];
    return map;
}

List from_map(const std::map<int, Value>& map) {
    List list;
    for (const auto& [key, value] : map) list.push_back(value);
    return list;
}

// Compares pairs [number, tag] on the number alone, higher first.
Value compare_first(const Value& a, const Value& b, const Value&) { return a[0].get<int>() - b[0].get<int>(); }

Value pair(int number, const char* tag) { return Value::array({number, tag}); }

struct SortCase {
    const char* name;
    List given;
    List expected;
};

void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }

class DescendingSort : public ::testing::TestWithParam<SortCase> {};

TEST_P(DescendingSort, ListMapAndValueFormsGiveTheSameResult) {
    const auto& c = GetParam();

    List list = c.given;
    mv::my_zsort(list, mv::compare_desc, 0);
    EXPECT_EQ(list, c.expected) << "list form";

    auto map = as_map(c.given);
    mv::my_zsort(map, mv::compare_desc, 0);
    EXPECT_EQ(from_map(map), c.expected) << "map form";

    Value array(c.given);
    mv::my_zsort(array, mv::CmpFunc(mv::compare_desc), Value(0));
    EXPECT_EQ(array, Value(c.expected)) << "Value array";

    List via_quick_sort = c.given;
    mv::sorter_quick_sort(via_quick_sort, mv::compare_desc, 0);
    EXPECT_EQ(via_quick_sort, c.expected) << "sorter_quick_sort";
}

INSTANTIATE_TEST_SUITE_P(
    Examples, DescendingSort,
    ::testing::Values(SortCase{"empty", list_of({0}), list_of({0})}, SortCase{"one", list_of({1, 9}), list_of({1, 9})},
                      SortCase{"already_descending", list_of({2, 5, 3}), list_of({2, 5, 3})},
                      SortCase{"two_swapped", list_of({2, 3, 5}), list_of({2, 5, 3})},
                      SortCase{"repeats", list_of({5, 1, 5, 2, 5, 3}), list_of({5, 5, 5, 3, 2, 1})},
                      SortCase{"fractional", list_of({6, 2.5, 3, 0, -1, 3, 7.5}), list_of({6, 7.5, 3, 3, 2.5, 0, -1})},
                      SortCase{"map_example", list_of({3, 1.5, 4, 2}), list_of({3, 4, 2, 1.5})},
                      // Items past the count stay where they are, even when they would sort first.
                      SortCase{"beyond_count", list_of({2, 3, 5, 99, -4}), list_of({2, 5, 3, 99, -4})},
                      // Position 0 is never written, whatever it is compared to.
                      SortCase{"count_equal_to_an_item", list_of({3, 1, 2, 3}), list_of({3, 3, 2, 1})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SorterTies, EqualItemsChangePlacesInFixedOrder) {
    struct TieCase {
        List given;
        List expected;
    };
    const std::vector<TieCase> cases = {
        {{2, pair(4, "a"), pair(4, "b")}, {2, pair(4, "b"), pair(4, "a")}},
        {{3, pair(7, "a"), pair(7, "b"), pair(7, "c")}, {3, pair(7, "b"), pair(7, "c"), pair(7, "a")}},
        {{4, pair(1, "a"), pair(3, "b"), pair(3, "c"), pair(2, "d")},
         {4, pair(3, "b"), pair(3, "c"), pair(2, "d"), pair(1, "a")}},
    };
    for (const auto& c : cases) {
        List list = c.given;
        mv::my_zsort(list, compare_first, nullptr);
        EXPECT_EQ(Value(list), Value(c.expected)) << Value(c.given).dump();
    }
}

TEST(SorterPartition, AnswersTheFirstPositionOfTheRightPart) {
    List list = list_of({5, 1, 5, 2, 5, 3});
    EXPECT_EQ(mv::table_partition(list, 1, 5, mv::compare_desc, 0), 4);
    // Left part (1..3) holds nothing that goes after anything of the right part (4..5).
    for (int left = 1; left <= 3; ++left)
        for (int right = 4; right <= 5; ++right) EXPECT_GE(list[left].get<double>(), list[right].get<double>());
}

TEST(SorterSwap, ExchangesTwoPositionsAndLeavesSamePositionAlone) {
    List list = list_of({3, "x", "y", "z"});
    mv::table_swap(list, 1, 3);
    EXPECT_EQ(list, list_of({3, "z", "y", "x"}));
    mv::table_swap(list, 2, 2);
    EXPECT_EQ(list, list_of({3, "z", "y", "x"}));
}

TEST(SorterCompareDesc, SubtractsKeepingWholeNumbersWhole) {
    EXPECT_TRUE(mv::compare_desc(7, 3, 0).is_number_integer());
    EXPECT_EQ(mv::compare_desc(7, 3, 0), 4);
    EXPECT_EQ(mv::compare_desc(-2, 3, "ignored"), -5);
    EXPECT_TRUE(mv::compare_desc(2.5, 1, 0).is_number_float());
    EXPECT_DOUBLE_EQ(mv::compare_desc(2.5, 1, 0).get<double>(), 1.5);
    EXPECT_THROW(mv::compare_desc("a", 1, 0), std::invalid_argument);
}

// The ordering property on a larger table with many ties, through the generic template
// with items, parameter and answers that are not Values (as the standings sort uses it).
TEST(SorterOrder, StandingsStyleCompareOnKeysLeavesNoItemBeforeAnEarlierOne) {
    std::map<std::string, int> points;
    std::vector<std::string> keys;
    unsigned seed = 12345;
    for (int i = 0; i < 200; ++i) {
        seed = seed * 1103515245u + 12345u;
        std::string key = "p" + std::to_string(i);
        points[key] = static_cast<int>((seed >> 16) % 9);
        keys.push_back(key);
    }
    auto standings = [](const std::string& a, const std::string& b, const std::map<std::string, int>& table) {
        int pa = table.at(a);
        int pb = table.at(b);
        return pa > pb ? 1 : (pa < pb ? -1 : 0);
    };
    // A count held as a text is refused.
    std::vector<std::string> texts = {std::to_string(keys.size())};
    texts.insert(texts.end(), keys.begin(), keys.end());
    EXPECT_THROW(mv::my_zsort(texts, standings, points), std::invalid_argument);

    std::map<int, Value> tab;
    tab[0] = static_cast<int>(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) tab[static_cast<int>(i) + 1] = keys[i];
    auto on_values = [&](const Value& a, const Value& b, const std::map<std::string, int>& t) {
        return standings(a.get<std::string>(), b.get<std::string>(), t);
    };
    mv::my_zsort(tab, on_values, points);
    EXPECT_EQ(tab[0], static_cast<int>(keys.size()));

    std::vector<std::string> sorted_keys;
    for (std::size_t i = 1; i < tab.size(); ++i) sorted_keys.push_back(tab[static_cast<int>(i)].get<std::string>());
    auto original = keys;
    std::sort(original.begin(), original.end());
    auto permutation = sorted_keys;
    std::sort(permutation.begin(), permutation.end());
    EXPECT_EQ(permutation, original);
    for (std::size_t k = 0; k + 1 < sorted_keys.size(); ++k)
        EXPECT_GE(points[sorted_keys[k]], points[sorted_keys[k + 1]]) << "at " << k;
}

TEST(SorterCalls, CountOfZeroOrOneMakesNoCompareCall) {
    for (const List& given : {list_of({0}), list_of({1, 4}), list_of({-3, 4, 5})}) {
        List list = given;
        int calls = 0;
        auto counting = [&](const Value& a, const Value& b, const Value& p) {
            ++calls;
            return mv::compare_desc(a, b, p);
        };
        mv::my_zsort(list, counting, 0);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(list, given);
    }
}

TEST(SorterCalls, ParameterReachesEveryCompareUnchanged) {
    List list = list_of({4, 1, 4, 2, 3});
    const Value param = {{"marker", 7}};
    bool all_same = true;
    auto checking = [&](const Value& a, const Value& b, const Value& p) {
        all_same = all_same && p == param;
        return mv::compare_desc(a, b, p);
    };
    mv::my_zsort(list, checking, param);
    EXPECT_TRUE(all_same);
    EXPECT_EQ(list, list_of({4, 4, 3, 2, 1}));
}

TEST(SorterErrors, ReachTheCallerAndLeaveAPermutation) {
    const List given = list_of({6, 3, 8, 1, 9, 2, 7});
    List list = given;
    int calls = 0;
    auto failing = [&](const Value& a, const Value& b, const Value& p) {
        if (++calls == 3) throw std::runtime_error("third call");
        return mv::compare_desc(a, b, p);
    };
    EXPECT_THROW(mv::my_zsort(list, failing, 0), std::runtime_error);
    EXPECT_EQ(list[0], 6);
    auto sorted_given = List(given.begin() + 1, given.end());
    auto sorted_now = List(list.begin() + 1, list.end());
    std::sort(sorted_given.begin(), sorted_given.end());
    std::sort(sorted_now.begin(), sorted_now.end());
    EXPECT_EQ(sorted_now, sorted_given);
}

TEST(SorterErrors, BadTablesAndAnswersAreReported) {
    List too_short = list_of({4, 1, 2});
    EXPECT_THROW(mv::my_zsort(too_short, mv::compare_desc, 0), std::out_of_range);

    auto missing_key = as_map(list_of({3, 1, 2, 3}));
    missing_key.erase(2);
    EXPECT_THROW(mv::my_zsort(missing_key, mv::compare_desc, 0), std::out_of_range);

    List fractional_count = list_of({2.0, 1, 2});
    EXPECT_THROW(mv::my_zsort(fractional_count, mv::compare_desc, 0), std::invalid_argument);

    List texts = list_of({2, "a", "b"});
    EXPECT_THROW(mv::my_zsort(texts, mv::compare_desc, 0), std::invalid_argument);

    List numbers = list_of({2, 1, 2});
    auto text_answer = [](const Value&, const Value&, const Value&) { return Value("yes"); };
    EXPECT_THROW(mv::my_zsort(numbers, text_answer, 0), std::invalid_argument);

    Value not_a_table = "text";
    EXPECT_THROW(mv::my_zsort(not_a_table, mv::CmpFunc(mv::compare_desc), Value(0)), std::invalid_argument);
}

TEST(SorterErrors, CompareThatPutsAnItemBeforeItselfIsStopped) {
    List list = list_of({3, 1, 2, 3});
    auto always_before = [](const Value&, const Value&, const Value&) { return 1; };
    EXPECT_THROW(mv::my_zsort(list, always_before, 0), std::logic_error);
}

TEST(SorterValueMap, MapKeyedByNumberTextsSortsLikeTheList) {
    Value table = {{"0", 3}, {"1", 1.5}, {"2", 4}, {"3", 2}};
    mv::my_zsort(table, mv::CmpFunc(mv::compare_desc), Value(0));
    EXPECT_EQ(table, (Value{{"0", 3}, {"1", 4}, {"2", 2}, {"3", 1.5}}));
}

}  // namespace
