#include <atomic>
#include <memory>
#include <stdexcept>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CoreDomain/Speakers/SpeakerCancellation.hpp"

namespace orvane {
namespace {

TEST(SpeakerCancellation, RunsEachStoredActionOnceAndLateOnesAtOnce) {
    SpeakerCancellation token;
    int first = 0;
    int removed = 0;
    bool seenCancelled = false;
    token.onCancel([&] {
        ++first;
        seenCancelled = token.isCancelled();
    });
    auto remover = token.onCancel([&] { ++removed; });
    remover();
    int later = 0;
    token.onCancel([&] { ++later; });
    remover();  // again: it may not take the later action's place
    EXPECT_FALSE(token.isCancelled());

    token.cancel();
    token.cancel();  // the second runs nothing
    EXPECT_EQ(first, 1);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(later, 1);
    EXPECT_TRUE(seenCancelled);

    int late = 0;
    auto lateRemover = token.onCancel([&] { ++late; });
    EXPECT_EQ(late, 1);  // before onCancel returned
    lateRemover();
    token.cancel();
    EXPECT_EQ(late, 1);
}

TEST(SpeakerCancellation, ActionsMayUseTheTokenWhileItCancels) {
    SpeakerCancellation token;
    int nested = 0;
    SpeakerCancellation::Remover own;
    own = token.onCancel([&] {
        own();  // its own remover, after the token let go of it
        token.onCancel([&] { ++nested; });
    });
    int thrown = 0;
    token.onCancel([&] {
        ++thrown;
        throw std::runtime_error("stop failed");
    });
    int after = 0;
    token.onCancel([&] { ++after; });
    token.cancel();
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(thrown, 1);
    EXPECT_EQ(after, 1) << "one failing action does not keep the others from running";
}

TEST(SpeakerCancellation, RemoversMayOutliveTheToken) {
    // The action holds a resource of its own: it lives exactly as long as the
    // token keeps the action, and a remover holds the token only weakly.
    auto resource = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = resource;
    SpeakerCancellation::Remover remover;
    {
        SpeakerCancellation token;
        remover = token.onCancel([resource] { ++*resource; });
        resource.reset();
        EXPECT_FALSE(watched.expired()) << "the token keeps its action";
    }
    EXPECT_TRUE(watched.expired()) << "a remover kept the token's actions alive";
    // The token is gone: the removers find nothing, run nothing, touch nothing
    // (a freed token would be a use after free under the sanitizer).
    remover();
    remover();
    EXPECT_TRUE(watched.expired());
}

TEST(SpeakerCancellation, ConcurrentRegistrationsAndOneCancel) {
    SpeakerCancellation token;
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto remover = token.onCancel([&] { ++ran; });
                if (i % 2) remover();
            }
        });
    }
    std::thread canceller([&] { token.cancel(); });
    for (auto& thread : threads) thread.join();
    canceller.join();
    // Every action that was not removed ran exactly once: those kept before the
    // cancel by it, those after by onCancel itself.
    EXPECT_GE(ran.load(), 1000);
    EXPECT_LE(ran.load(), 2000);
    const int settled = ran.load();
    token.cancel();
    EXPECT_EQ(ran.load(), settled);
}

}  // namespace
}  // namespace orvane
