/*
 * Checks that named and built-in singleton records are each created once and then shared, and that
 * the field record type keeps order and tells absent from null. The singleton tests compare
 * addresses, since equal contents would not prove that two calls reached the same object. Those
 * records outlive a single test, so checks for empty or null state depend on nothing earlier in
 * the process having filled them. The field tests build local records instead and share nothing.
 */
#include "foundation/singletons.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

using mv::Value;

TEST(GetSingle, SameNameGivesTheSameRecordAndSharedData) {
    mv::OSingle& first = mv::get_single("app_cache");
    mv::OSingle& second = mv::get_single("app_cache");
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.name, "app_cache");

    // The entry is stored without its type, so the reader must cast back to exactly what was put
    // in, here int.
    first.data["probe"] = std::make_shared<int>(7);
    ASSERT_TRUE(second.data.count("probe"));
    EXPECT_EQ(*std::static_pointer_cast<int>(second.data["probe"]), 7);
    // The record outlives this test, so the probe is removed to keep it from leaking into later
    // users of the same name.
    first.data.erase("probe");
}

TEST(GetSingle, DifferentNamesGiveDistinctEmptyRecords) {
    mv::OSingle& a = mv::get_single("singles-a");
    mv::OSingle& b = mv::get_single("singles-b");
    mv::OSingle& empty_name = mv::get_single("");
    EXPECT_NE(&a, &b);
    EXPECT_NE(&a, &empty_name);
    EXPECT_EQ(a.name, "singles-a");
    EXPECT_EQ(b.name, "singles-b");
    EXPECT_EQ(empty_name.name, "");
    EXPECT_TRUE(a.data.empty());
    EXPECT_TRUE(b.data.empty());
    EXPECT_TRUE(empty_name.data.empty());
    EXPECT_EQ(a.owner, nullptr);
    EXPECT_EQ(&mv::get_single(""), &empty_name);
}

TEST(GetSingle, NamesCompareExactly) {
    EXPECT_NE(&mv::get_single("Case"), &mv::get_single("case"));
    // Trailing space counts: "pad" and "pad " are two keys, so names are not trimmed.
    EXPECT_NE(&mv::get_single("pad"), &mv::get_single("pad "));
}

TEST(GetSingle, ConcurrentFirstRequestsMakeOneRecord) {
    constexpr int kThreads = 16;
    std::vector<mv::OSingle*> seen(kThreads, nullptr);
    std::vector<mv::CtxSingle*> ctx_seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The vectors are sized up front and each thread writes only its own slot, so no lock is
        // needed; i is copied because the loop goes on changing it.
        threads.emplace_back([i, &seen, &ctx_seen] {
            seen[i] = &mv::get_single("raced-name");
            ctx_seen[i] = &mv::CTX();
        });
    }
    for (auto& t : threads) t.join();
    // A set drops repeated pointers, so 16 equal addresses leave size 1, while a second record
    // created in the race would make it 2.
    EXPECT_EQ(std::set<mv::OSingle*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(std::set<mv::CtxSingle*>(ctx_seen.begin(), ctx_seen.end()).size(), 1u);
}

TEST(WebContext, IsOneRecordWithMarkerAndNoApplicationYet) {
    mv::CtxSingle& ctx = mv::CTX();
    EXPECT_EQ(&ctx, &mv::CTX());
    EXPECT_EQ(ctx.inst, mv::CTX_MARKER);
    EXPECT_FALSE(ctx.inst.empty());
    // Holds only while nothing in this process has attached an application or bridge to the shared
    // context.
    EXPECT_EQ(ctx.app, nullptr);
    EXPECT_EQ(ctx.bridge, nullptr);
}

TEST(Ogs, IsOneEmptyRecord) {
    mv::SObject& single = mv::ogs();
    EXPECT_EQ(&single, &mv::ogs());
    EXPECT_TRUE(single.field_names().empty());
    EXPECT_EQ(single.class_name(), "SObject");
}

TEST(SObjectFields, ListedInFirstSetOrder) {
    mv::SObject rec;
    rec.set("zeta", 1);
    rec.set("alpha", "x");
    rec.set("mid", Value::array({1, 2}));
    rec.set("zeta", 99);  // a second set keeps the field's place
    EXPECT_EQ(rec.field_names(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
    EXPECT_EQ(rec.get("zeta"), 99);
    // Sorted keys would put alpha first; zeta leads because it was set first, though its value
    // went from 1 to 99.
    EXPECT_EQ(rec.fields().dump(), R"({"zeta":99,"alpha":"x","mid":[1,2]})");
}

TEST(SObjectFields, MissingFieldIsAbsentNotDefaulted) {
    mv::SObject rec;
    rec.set("present", nullptr);
    EXPECT_TRUE(rec.has("present"));
    EXPECT_FALSE(rec.has("absent"));
    // A stored null is still a present field: the outer optional is filled and the value inside it
    // is null. The assert stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(rec.find("present").has_value());
    EXPECT_TRUE(rec.find("present")->is_null());
    EXPECT_FALSE(rec.find("absent").has_value());
    EXPECT_THROW(rec.get("absent"), std::out_of_range);
    // The const reference selects the read-only get, which must throw as well.
    const mv::SObject& view = rec;
    EXPECT_THROW(view.get("absent"), std::out_of_range);
    EXPECT_FALSE(rec.has("absent"));  // a failed read makes no field
}

TEST(SObjectFields, ChangedThroughReference) {
    mv::SObject rec;
    rec.set("list1", Value::array());
    // Were get to return a copy, the push would be lost and the list would still be empty below.
    rec.get("list1").push_back("w1");
    EXPECT_EQ(rec.get("list1"), Value::array({"w1"}));
}

struct TableInfo : mv::SObject {
    std::string class_name() const override { return "table_info"; }
};

TEST(SObjectFields, DerivedRecordGivesItsOwnClassName) {
    TableInfo t;
    // Calling through the base reference proves that the name is chosen by the object's real type.
    const mv::SObject& base = t;
    EXPECT_EQ(base.class_name(), "table_info");
    t.set("ronde", 3);
    EXPECT_EQ(base.field_names(), std::vector<std::string>{"ronde"});
}

}  // namespace
