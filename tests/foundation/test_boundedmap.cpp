// Bounded maps: what each keeps and what goes when it is full.
#include "foundation/boundedmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mv::ClearedWhenFull;
using mv::LeastRecentlyUsed;
using mv::SmallestEvicted;

TEST(ClearedWhenFull, ANewKeyWhenFullStartsAgainAKnownOneNever) {
    ClearedWhenFull<std::string, int> map(2);
    map["a"] = 1;
    map["b"] = 2;
    map["a"] = 3;  // known: nothing goes
    ASSERT_EQ(map.size(), 2u);
    ASSERT_NE(map.find("b"), nullptr);
    EXPECT_EQ(*map.find("a"), 3);
    map["c"] = 4;  // new: everything goes first
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.find("a"), nullptr);
    EXPECT_EQ(map.find("b"), nullptr);
    EXPECT_EQ(*map.find("c"), 4);
    EXPECT_EQ(map["d"], 0);  // made when missing
}

TEST(LeastRecentlyUsed, TheLeastRecentlyUsedGoFirstWithinWeightAndCount) {
    LeastRecentlyUsed<std::string, int> map(100);
    EXPECT_TRUE(map.put("a", 1, 40));
    EXPECT_TRUE(map.put("b", 2, 40));
    ASSERT_NE(map.find("a"), nullptr);  // "b" is now the least recently used
    ASSERT_NE(map.peek("b"), nullptr);  // a look alone changes nothing
    EXPECT_TRUE(map.put("c", 3, 40));
    EXPECT_NE(map.find("a"), nullptr);
    EXPECT_EQ(map.find("b"), nullptr);
    EXPECT_NE(map.find("c"), nullptr);
    EXPECT_EQ(map.weight(), 80u);

    EXPECT_FALSE(map.put("huge", 9, 200));  // alone past the bound: not kept, nothing dropped
    EXPECT_EQ(map.find("huge"), nullptr);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_FALSE(map.put("c", 9, 200));  // a replacement too heavy leaves no old value behind
    EXPECT_EQ(map.find("c"), nullptr);

    EXPECT_TRUE(map.put("a", 5, 10));  // replaced, weighed once
    EXPECT_EQ(map.weight(), 10u);
    EXPECT_EQ(*map.find("a"), 5);
    EXPECT_TRUE(map.erase("a"));
    EXPECT_FALSE(map.erase("a"));
    EXPECT_EQ(map.weight(), 0u);

    LeastRecentlyUsed<int, int> counted(1000, 2);
    for (int k : {1, 2, 3}) counted.put(k, k, 1);
    EXPECT_EQ(counted.size(), 2u);
    EXPECT_EQ(counted.find(1), nullptr);

    std::vector<int> seen;
    counted.for_each([&](int& v) { seen.push_back(v); });
    EXPECT_EQ(seen, (std::vector<int>{3, 2}));
    counted.set_bound(1);
    EXPECT_EQ(counted.size(), 1u);
    EXPECT_NE(counted.find(3), nullptr);
    counted.set_bound(0);
    EXPECT_EQ(counted.size(), 0u);
    EXPECT_EQ(counted.weight(), 0u);
}

TEST(SmallestEvicted, ANewKeyWhenFullDropsTheSpentThenTheSmallest) {
    struct Case {
        const char* name;
        int spent_below;        // entries of a smaller value are spent
        int kept_below;         // entries of a smaller value may not go for their rank
        std::vector<int> kept;  // keys kept of 1..3 after a fourth comes
        int gone;               // the value dropped for its rank, 0 for none
        bool made;              // whether the fourth key was made
    } cases[] = {
        {"nothing spent: the smallest goes", 0, 0, {1, 3}, 10, true},
        {"the spent go, none more", 25, 0, {3}, 0, true},
        {"the smallest that may go", 0, 15, {2, 3}, 20, true},
        {"none may go: nothing made", 0, 100, {1, 2, 3}, 0, false},
        {"none may go but the spent", 15, 100, {1, 3}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rank = [](int v) { return v; };
        SmallestEvicted<int, int, decltype(rank)> map(3, rank);
        const auto spent = [&](int v) { return v < c.spent_below; };
        const auto may_go = [&](int v) { return v >= c.kept_below; };
        int gone = 0;
        const auto going = [&](int v) { gone = v; };
        // Values rank the keys: 20, 10, 30; key 2 is the smallest.
        map.make(1, spent) = 20;
        map.make(2, spent) = 10;
        map.make(3, spent) = 30;
        *map.make_within(1, spent, may_go, going) = 20;  // known: nothing goes
        ASSERT_EQ(map.size(), 3u);
        ASSERT_EQ(gone, 0);
        int* fourth = map.make_within(4, spent, may_go, going);
        if (fourth) *fourth = 40;
        std::vector<int> kept;
        for (int k : {1, 2, 3})
            if (map.find(k)) kept.push_back(k);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(gone, c.gone);
        EXPECT_EQ(fourth != nullptr, c.made);
        EXPECT_EQ(map.find(4) != nullptr, c.made);
    }
    // make lets any entry go.
    const auto rank = [](int v) { return v; };
    SmallestEvicted<int, int, decltype(rank)> map(2, rank);
    const auto nothing_spent = [](int) { return false; };
    map.make(1, nothing_spent) = 20;
    map.make(2, nothing_spent) = 10;
    map.make(3, nothing_spent) = 30;
    EXPECT_EQ(map.find(2), nullptr);
    EXPECT_NE(map.find(1), nullptr);
    EXPECT_NE(map.find(3), nullptr);
}

}  // namespace
