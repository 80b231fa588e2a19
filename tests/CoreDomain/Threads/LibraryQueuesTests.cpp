/*
 * Checks a table that keeps one open queue for each root, builds a queue for a new root, and
 * refuses an open by throwing what the caller's callback makes of the reason. Everything runs on
 * one thread: a concurrent caller is played by changing the table from inside the build callback.
 * The table must therefore not hold a non-recursive lock while it builds, and must look at its
 * state again afterwards. `Opener` supplies the callbacks and keeps the last queue built, so that
 * a test can see whether a discarded one was closed.
 */
#include "CoreDomain/Threads/LibraryQueues.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvane {
namespace {

// `closed` is set only by the close callback that `Opener` passes, so it tells a queue the table
// discarded from one it handed over.
struct TestQueue {
    std::string settings;
    bool closed = false;
};

using Table = LibraryQueues<TestQueue>;

struct Refused : std::runtime_error {
    explicit Refused(Table::Refusal why) : std::runtime_error("refused"), refusal(why) {}
    Table::Refusal refusal;
};

// Opens `root` with `settings`, counting what was built; `during` runs while
// the queue is being built, as a concurrent caller would.
struct Opener {
    explicit Opener(Table& opened) : table(opened) {}
    Table& table;
    int built = 0;
    std::shared_ptr<TestQueue> last;  // the queue built last

    std::shared_ptr<TestQueue> open(const std::string& root, const std::string& settings,
                                    const std::function<void()>& during = {}) {
        return table.open(
            root, [&](const TestQueue& existing) { return existing.settings == settings; },
            [&] {
                // Counted before `during` runs, while `last` is set after it: the nested open
                // finishes first, as a faster caller would.
                ++built;
                if (during) during();
                last = std::make_shared<TestQueue>(TestQueue{settings, false});
                return last;
            },
            [](const std::shared_ptr<TestQueue>& queue) { queue->closed = true; },
            [](Table::Refusal why) { return Refused(why); });
    }
};

Table::Refusal refusalOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Refused& refused) {
        return refused.refusal;
    }
    // The value returned below only completes the function; the test has failed by now, even where
    // the caller expects `closed`.
    ADD_FAILURE() << "the open was not refused";
    return Table::Refusal::closed;
}

TEST(LibraryQueuesTest, ARootKeepsItsQueueUntilClosedAndRefusesOtherSettings) {
    Table table;
    Opener opener(table);
    const auto first = opener.open("/a", "s");
    EXPECT_EQ(opener.open("/a", "s"), first);
    EXPECT_EQ(opener.built, 1);
    EXPECT_EQ(refusalOf([&] { opener.open("/a", "t"); }), Table::Refusal::otherSettings);
    EXPECT_EQ(table.find("/a"), first);
    // The root is keyed as given.
    EXPECT_EQ(table.find("/a/"), nullptr);

    EXPECT_EQ(table.remove("/a"), first);
    EXPECT_EQ(table.remove("/a"), nullptr);
    const auto second = opener.open("/a", "t");
    EXPECT_NE(second, first);
    // Four opens and two builds: neither the matching open nor the refused one built a queue.
    EXPECT_EQ(opener.built, 2);
    EXPECT_FALSE(first->closed);  // closing a removed queue is its remover's work
}

TEST(LibraryQueuesTest, AFullTableRefusesANewRootWithoutBuildingUntilOneIsClosed) {
    Table table(2);
    Opener opener(table);
    opener.open("/a", "s");
    opener.open("/b", "s");
    EXPECT_EQ(refusalOf([&] { opener.open("/c", "s"); }), Table::Refusal::full);
    EXPECT_EQ(opener.built, 2);
    // Roots already open still answer.
    EXPECT_NE(opener.open("/b", "s"), nullptr);
    table.remove("/a");
    EXPECT_NE(opener.open("/c", "s"), nullptr);
    EXPECT_EQ(table.all().size(), 2u);
}

TEST(LibraryQueuesTest, AQueueBuiltWhileTheTableChangedIsClosedAndNotStored) {
    Table table(2);
    Opener opener(table);
    // A second opener keeps the nested open's queue and count apart from those of the open it
    // interrupts.
    Opener other(table);

    // Another open of the root stores its queue first: that one is answered.
    std::shared_ptr<TestQueue> stored;
    // The outer open finds no "/a" and starts to build; the nested one stores its queue meanwhile.
    // The outer one then closes its own and answers with the stored queue.
    const auto answered = opener.open("/a", "s", [&] { stored = other.open("/a", "s"); });
    EXPECT_EQ(answered, stored);
    EXPECT_TRUE(opener.last->closed);
    EXPECT_FALSE(stored->closed);
    EXPECT_EQ(table.all().size(), 1u);
    // ... and with other settings the loser is refused.
    table.remove("/a");
    EXPECT_EQ(refusalOf([&] { opener.open("/a", "s", [&] { other.open("/a", "t"); }); }),
              Table::Refusal::otherSettings);
    EXPECT_EQ(table.find("/a")->settings, "t");

    // The table filled meanwhile.
    EXPECT_EQ(refusalOf([&] { opener.open("/b", "s", [&] { other.open("/c", "s"); }); }), Table::Refusal::full);
    EXPECT_TRUE(opener.last->closed);
    EXPECT_EQ(table.find("/b"), nullptr);
}

TEST(LibraryQueuesTest, AfterCloseAllEveryOpenBuildsClosesAndIsRefused) {
    Table table;
    Opener opener(table);
    const auto a = opener.open("/a", "s");
    const auto b = opener.open("/b", "s");
    const auto taken = table.closeAll();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], a);
    EXPECT_EQ(taken[1], b);
    EXPECT_TRUE(table.all().empty());
    EXPECT_EQ(table.find("/a"), nullptr);

    EXPECT_EQ(refusalOf([&] { opener.open("/a", "s"); }), Table::Refusal::closed);
    // Two builds before closeAll and one after it: unlike a full table, a closed one still builds,
    // then closes the result.
    EXPECT_EQ(opener.built, 3);
    EXPECT_TRUE(opener.last->closed);
    EXPECT_TRUE(table.all().empty());
    // Closing during a build: the built queue is closed, not stored.
    Table later;
    Opener closing(later);
    EXPECT_EQ(refusalOf([&] { closing.open("/a", "s", [&] { later.closeAll(); }); }), Table::Refusal::closed);
    EXPECT_TRUE(closing.last->closed);
    EXPECT_TRUE(later.all().empty());
}

}  // namespace
}  // namespace orvane
