/*
 * Runs scripted steps against BoundedRootCache and checks which object each root yields. The cache
 * owns a limited number of objects and evicts the least recently used root. An evicted root whose
 * object is still held elsewhere stays findable and returns as that same object, so one root does
 * not get two live objects. Because of this, the tests control exactly who holds a reference at
 * every step.
 */
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Shared/BoundedRootCache.hpp"

namespace orvane {
namespace {

// keep: offers a new object numbered `id` (held by the test when `hold`),
// expecting the root's object to be `expect`; find: expects `expect`
// (0 = none); drop: the test lets go of object `id`.
struct Step {
    enum Kind { keep, find, drop } kind;
    std::string root;
    // Ids in the table start at 1, which leaves 0 free to mean that no object was found.
    int id = 0;
    int expect = 0;
    bool hold = false;
};

struct CacheCase {
    const char* name;
    std::size_t capacity;
    std::vector<Step> steps;
    // Kept roots come first, the most recently used at the front, followed by released ones that
    // are still held. With capacity 1, "/a" revived over a held "/b" gives {1, 2}.
    std::vector<int> live;  // values() at the end, in its order
};

TEST(BoundedRootCache, EvictsTheLeastRecentlyUsedAndRevivesWhatIsStillHeld) {
    // In the revival case, capacity 1 means keeping "/b" evicts "/a". Finding "/a" brings object 1
    // back and evicts "/b" in turn; nobody holds object 2, so the next find of "/b" gives nothing.
    const std::vector<CacheCase> cases{
        {"the least recently used root goes first",
         2,
         {{Step::keep, "/a", 1, 1},
          {Step::keep, "/b", 2, 2},
          {Step::keep, "/c", 3, 3},
          {Step::find, "/a", 0, 0},
          {Step::find, "/b", 0, 2},
          {Step::find, "/c", 0, 3}},
         {3, 2}},
        {"a find makes its root the most recent",
         2,
         {{Step::keep, "/a", 1, 1},
          {Step::keep, "/b", 2, 2},
          {Step::find, "/a", 0, 1},
          {Step::keep, "/c", 3, 3},
          {Step::find, "/b", 0, 0},
          {Step::find, "/a", 0, 1}},
         {1, 3}},
        {"a root let go while held elsewhere comes back as the same object",
         1,
         {{Step::keep, "/a", 1, 1, true}, {Step::keep, "/b", 2, 2}, {Step::find, "/a", 0, 1}, {Step::find, "/b", 0, 0}},
         {1}},
        {"once its holder lets go the root starts afresh",
         1,
         {{Step::keep, "/a", 1, 1, true},
          {Step::keep, "/b", 2, 2},
          {Step::drop, "", 1},
          {Step::find, "/a", 0, 0},
          {Step::keep, "/a", 3, 3}},
         {3}},
        {"a kept root refuses a second object", 2, {{Step::keep, "/a", 1, 1}, {Step::keep, "/a", 2, 1}}, {1}},
        {"a root let go but still held refuses a second object",
         1,
         {{Step::keep, "/a", 1, 1, true}, {Step::keep, "/b", 2, 2, true}, {Step::keep, "/a", 3, 1}},
         {1, 2}},
        {"roots are exact texts",
         2,
         {{Step::keep, "/a", 1, 1}, {Step::keep, "/a/", 2, 2}, {Step::find, "/a", 0, 1}, {Step::find, "/A", 0, 0}},
         {1, 2}},
        {"capacity zero still keeps the last root",
         0,
         {{Step::keep, "/a", 1, 1}, {Step::find, "/a", 0, 1}, {Step::keep, "/b", 2, 2}, {Step::find, "/a", 0, 0}},
         {2}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        BoundedRootCache<int> cache(row.capacity);
        std::map<int, std::shared_ptr<int>> held;
        for (std::size_t index = 0; index < row.steps.size(); ++index) {
            SCOPED_TRACE(index);
            const Step& step = row.steps[index];
            if (step.kind == Step::drop) {
                held.erase(step.id);
                continue;
            }
            // Lives for one step only. A reference that lasted longer would keep an evicted object
            // alive and change what later steps find.
            std::shared_ptr<int> result;
            if (step.kind == Step::keep) {
                auto made = std::make_shared<int>(step.id);
                // Copied before the move below, so a held object has an owner besides the cache
                // and an unheld one does not.
                if (step.hold) held[step.id] = made;
                result = cache.keep(step.root, std::move(made));
            } else {
                result = cache.find(step.root);
            }
            // For a keep this is the object the cache settled on, which is the earlier one when
            // the root already has a live object.
            EXPECT_EQ(result ? *result : 0, step.expect);
        }
        std::vector<int> live;
        for (const auto& value : cache.values()) live.push_back(*value);
        EXPECT_EQ(live, row.live);
    }
}

TEST(BoundedRootCache, ManyRootsStayBoundedAndReleasedEntriesExpire) {
    BoundedRootCache<std::string> cache;
    std::vector<std::shared_ptr<std::string>> holders;
    for (int index = 0; index < 1000; ++index) {
        auto made = std::make_shared<std::string>("/root/" + std::to_string(index));
        // Every hundredth root stays held outside for a while.
        if (index % 100 == 0) holders.push_back(made);
        cache.keep(*made, made);
    }
    EXPECT_EQ(cache.keptCount(), BoundedRootCache<std::string>::defaultCapacity);
    // Every held root must have been evicted for this to match. After root 900 come 99 more, so it
    // relies on a default capacity of at most 99.
    EXPECT_EQ(cache.releasedCount(), holders.size());
    ASSERT_NE(cache.find("/root/0"), nullptr);
    // The same address, not just equal text: the released object itself was revived.
    EXPECT_EQ(cache.find("/root/0").get(), holders.front().get());
    // Root 0 now belongs to the cache again, while the other nine objects lose their last owner
    // and no longer count after the next keep().
    holders.clear();
    cache.keep("/other", std::make_shared<std::string>("/other"));
    EXPECT_EQ(cache.releasedCount(), 0U);
    EXPECT_EQ(cache.values().size(), BoundedRootCache<std::string>::defaultCapacity);
}

// Roots come from clients and may be as long as a frame: one no folder can
// have is not kept, so many of them hold nothing.
TEST(BoundedRootCache, RootsNoFolderCanHaveAreNotKept) {
    BoundedRootCache<int> cache(4);
    // PATH_MAX counts the terminating null, so this is the longest root that is still kept.
    const std::string longest(PATH_MAX - 1, 'r');
    EXPECT_EQ(*cache.keep(longest, std::make_shared<int>(1)), 1);
    for (int n = 0; n < 100; ++n) {
        const std::string root = std::string(1 << 20, 'r') + std::to_string(n);
        const auto made = std::make_shared<int>(n);
        // The caller gets its own object back even though the cache does not store it, so keep()
        // gives a usable result for an overlong root too.
        EXPECT_EQ(cache.keep(root, made), made);
        EXPECT_EQ(cache.find(root), nullptr);
    }
    // The 100 refused roots evicted nothing, although the capacity is only 4.
    EXPECT_EQ(cache.keptCount(), 1u);
    EXPECT_EQ(cache.releasedCount(), 0u);
    const auto kept = cache.find(longest);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(*kept, 1);
}

}  // namespace
}  // namespace orvane
