/*
 * Checks that a CoreReply hands exactly one outcome to its callback, whichever thread completes it
 * first and whether the work returns or throws. Answers collects the outcomes, and the tests then
 * look into the variant for a result or a failure. The last test covers how a CoreMethodResult
 * holds an ordered value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>
#include <vector>

#include "CoreDomain/Server/CoreReply.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {
namespace {

struct Answers {
    std::atomic<int> count{0};
    std::vector<CoreReply::Outcome> outcomes;
    std::mutex lock;

    std::shared_ptr<CoreReply> reply() {
        // The callback keeps a pointer to this object, which must therefore outlive the replies
        // made from it. The lock guards outcomes when several threads complete; count goes up
        // after the outcome is stored.
        return std::make_shared<CoreReply>([this](CoreReply::Outcome outcome) {
            std::lock_guard guard(lock);
            outcomes.push_back(std::move(outcome));
            ++count;
        });
    }
};

TEST(CoreReplyTest, OnlyTheFirstCompletionAnswers) {
    Answers answers;
    auto reply = answers.reply();
    reply->succeed(CoreMethodResult(JSONValue("first")));
    reply->fail(std::runtime_error("second"));
    reply->succeed(CoreMethodResult(JSONValue("third")));
    ASSERT_EQ(answers.count, 1);
    auto* result = std::get_if<CoreMethodResult>(&answers.outcomes[0]);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->result, JSONValue("first"));
}

TEST(CoreReplyTest, ConcurrentCompletionsAnswerExactlyOnce) {
    for (int round = 0; round < 100; ++round) {
        Answers answers;
        auto reply = answers.reply();
        // The barrier releases the four threads together. Threads 0 and 2 succeed, 1 and 3 fail,
        // and whichever comes first wins, so just the number of answers is checked.
        std::barrier start(4);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                if (i % 2 == 0)
                    reply->succeed(CoreMethodResult(JSONValue(i)));
                else
                    reply->fail(std::runtime_error("lost"));
            });
        }
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(answers.count, 1) << "round " << round;
    }
}

TEST(CoreReplyTest, AnswerTurnsWhatTheWorkThrowsIntoAFailure) {
    Answers answers;
    auto reply = answers.reply();
    // The return type is spelled out because the body has no return statement and would otherwise
    // be deduced as void.
    reply->answer([]() -> CoreMethodResult { throw CoreRPCFailure("Nope.", -32000); });
    ASSERT_EQ(answers.count, 1);
    auto* error = std::get_if<CoreFailure>(&answers.outcomes[0]);
    ASSERT_NE(error, nullptr);
    ASSERT_NE(error->rpc(), nullptr);
    EXPECT_EQ(error->rpc()->rpcCode(), -32000);
    EXPECT_EQ(error->rpc()->message(), "Nope.");
}

TEST(CoreReplyTest, AnswerPassesTheResultWithItsNotifications) {
    Answers answers;
    auto reply = answers.reply();
    reply->answer([] {
        return CoreMethodResult(JSONValue(1), {{"a.changed", JSONValue(1)}, {"b.changed", JSONValue(2)}});
    });
    ASSERT_EQ(answers.count, 1);
    auto& result = std::get<CoreMethodResult>(answers.outcomes[0]);
    ASSERT_EQ(result.notifications.size(), 2u);
    EXPECT_EQ(result.notifications[0].method, "a.changed");
    EXPECT_EQ(result.notifications[1].method, "b.changed");
}

TEST(CoreMethodResultTest, AnOrderedResultLeavesTheWireResultNull) {
    CoreMethodResult result(JSValue::obj({{"b", JSValue(1)}, {"a", JSValue(2)}}));
    EXPECT_TRUE(result.result.isNull());
    ASSERT_TRUE(result.ordered.has_value());
    // Compared as text because member order is the point: b was given first and stays ahead of a.
    EXPECT_EQ(result.ordered->compact(), R"({"b":1,"a":2})");
}

}  // namespace
}  // namespace orvane
