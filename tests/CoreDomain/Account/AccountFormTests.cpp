#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "CoreDomain/Account/AccountCancellation.hpp"
#include "CoreDomain/Account/AccountForm.hpp"

namespace orvane {
namespace {

using Pairs = AccountForm::Pairs;

TEST(AccountFormTest, DecodeAndEncode) {
    EXPECT_EQ(AccountForm::decode("a%2Bb+c"), "a+b c");
    EXPECT_EQ(AccountForm::decode("%zz"), "%zz");
    EXPECT_EQ(AccountForm::decode("%4"), "%4");
    EXPECT_EQ(AccountForm::decode("%"), "%");
    EXPECT_EQ(AccountForm::decode("%c3%A9"), "\xC3\xA9");
    EXPECT_EQ(AccountForm::decode("%FF"), "\xEF\xBF\xBD");
    EXPECT_EQ(AccountForm::encode("a b&c"), "a+b%26c");
    EXPECT_EQ(AccountForm::encode("~"), "%7E");
    EXPECT_EQ(AccountForm::encode("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(AccountForm::encode("Az09*-._"), "Az09*-._");
    EXPECT_EQ(AccountForm::encode("/=?+"), "%2F%3D%3F%2B");
}

TEST(AccountFormTest, ParseAndSerialize) {
    EXPECT_EQ(AccountForm::parse("a=1&&b=&c"), (Pairs{{"a", "1"}, {"b", ""}, {"c", ""}}));
    EXPECT_EQ(AccountForm::parse("=x"), (Pairs{{"", "x"}}));
    EXPECT_EQ(AccountForm::parse("a=b=c"), (Pairs{{"a", "b=c"}}));
    EXPECT_EQ(AccountForm::parse("a=1&a=2"), (Pairs{{"a", "1"}, {"a", "2"}}));
    EXPECT_EQ(AccountForm::parse(""), Pairs{});
    EXPECT_EQ(AccountForm::parse("&&"), Pairs{});
    EXPECT_EQ(AccountForm::serialize({}), "");
    const Pairs pairs{{"scope", "email offline_access profile"}, {"redirect_uri", "http://127.0.0.1:5/callback"}};
    const std::string text = AccountForm::serialize(pairs);
    EXPECT_EQ(text, "scope=email+offline_access+profile&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback");
    EXPECT_EQ(AccountForm::parse(text), pairs);
}

TEST(AccountFormTest, LargeInputIsLinear) {
    const std::string big(4 * 1024 * 1024, '%');
    EXPECT_EQ(AccountForm::decode(big).size(), big.size());
    std::string many;
    for (int i = 0; i < 200000; ++i) many += "a=b&";
    EXPECT_EQ(AccountForm::parse(many).size(), 200000u);
}

TEST(AccountCancellationTest, HandlersRunOnceOutsideTheLock) {
    AccountCancellation token;
    int first = 0;
    int removed = 0;
    token.onCancel([&] {
        ++first;
        // Reading the token from inside a handler must not deadlock.
        EXPECT_TRUE(token.isCancelled());
    });
    auto remover = token.onCancel([&] { ++removed; });
    remover();
    remover();
    EXPECT_FALSE(token.isCancelled());
    token.cancel();
    token.cancel();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(removed, 0);

    std::thread::id ranOn;
    auto late = token.onCancel([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    late();
}

TEST(AccountCancellationTest, RemoverOutlivesTheToken) {
    AccountCancellation::Remover remover;
    {
        AccountCancellation token;
        remover = token.onCancel([] {});
    }
    remover();
    remover();
}

TEST(AccountCancellationTest, CancelFromManyThreadsRunsEachHandlerOnce) {
    AccountCancellation token;
    std::atomic<int> runs{0};
    for (int i = 0; i < 50; ++i) token.onCancel([&] { ++runs; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { token.cancel(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 50);
}

}  // namespace
}  // namespace orvane
