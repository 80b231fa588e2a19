/*
 * Checks the log by pointing it at a real pipe and parsing each line that arrives as JSON. The
 * fixture swaps the log's descriptor through CoreLog::redirect, which returns the earlier one so
 * that it can be put back. The last test does without the fixture because it needs a descriptor
 * that is already closed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Server/CoreServer.hpp"
#include "support/LineReader.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// The log pointed at a real pipe for the duration of a test.
class CoreLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        writeEnd = ends[1];
        reader = std::make_unique<testing::LineReader>(ends[0]);
        previous = CoreLog::redirect(writeEnd);
    }
    void TearDown() override {
        // The log is moved away first, so that no later line goes to the descriptor closed next.
        CoreLog::redirect(previous);
        ::close(writeEnd);
        reader.reset();
    }
    std::string line() {
        // The time limit turns a missing line into a failed test instead of an endless wait.
        auto next = reader->next(30s);
        if (!next) ADD_FAILURE() << "no log line";
        return next.value_or("");
    }

    int writeEnd = -1;
    int previous = -1;
    std::unique_ptr<testing::LineReader> reader;
};

TEST_F(CoreLogTest, EventAndLevelWinOverDetailsOfTheSameName) {
    JSONValue::Object details;
    details.emplace("event", "x");
    details.emplace("level", "y");
    details.emplace("path", "a/b");
    CoreServer::log("e", "info", details);
    const std::string text = line();
    // Slashes are escaped in the written text; parsing turns them back, so the comparison below
    // expects a plain "a/b".
    EXPECT_NE(text.find(R"("path":"a\/b")"), std::string::npos) << text;
    const JSONValue value = JSONValue::parse(text);
    JSONValue::Object expected;
    expected.emplace("event", "e");
    expected.emplace("level", "info");
    expected.emplace("path", "a/b");
    EXPECT_EQ(value, JSONValue(expected));
}

TEST_F(CoreLogTest, ALineWithoutDetailsHoldsOnlyEventAndLevel) {
    CoreLog::log("core_started", "info");
    const JSONValue value = JSONValue::parse(line());
    ASSERT_NE(value.object(), nullptr);
    EXPECT_EQ(value.object()->size(), 2u);
    EXPECT_EQ(*value["event"], JSONValue("core_started"));
}

TEST_F(CoreLogTest, LongLinesFromManyThreadsNeverInterleave) {
    constexpr int threads = 6, perThread = 40;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            JSONValue::Object details;
            // Each thread fills its lines with one letter of its own, so a mixture of two lines
            // shows. At over 20,000 bytes they exceed what Linux promises to write to a pipe in
            // one piece.
            details.emplace("fill", std::string(20'000, static_cast<char>('a' + t)));
            for (int i = 0; i < perThread; ++i) CoreLog::log("long_line", "info", details);
        });
    }
    // Reading goes on while the writers run: 240 lines come to about 4.8 MB, far more than a pipe
    // holds by default.
    for (int i = 0; i < threads * perThread; ++i) {
        const std::string text = line();
        JSONValue value;
        ASSERT_NO_THROW(value = JSONValue::parse(text)) << "a torn line of " << text.size() << " bytes";
        const std::string& fill = *value["fill"]->string();
        ASSERT_EQ(fill.size(), 20'000u);
        EXPECT_EQ(fill.find_first_not_of(fill[0]), std::string::npos);
    }
    for (auto& writer : writers) writer.join();
}

TEST(CoreLogFailureTest, LoggingNeverThrowsWhenTheStreamIsGone) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    ::close(ends[1]);
    const int previous = CoreLog::redirect(ends[1]);  // a closed descriptor
    EXPECT_NO_THROW(CoreLog::log("lost", "info"));
    JSONValue::Object unencodable;
    // JSON has no form for infinity, so here the encoding is the obstacle, and that must not throw
    // either.
    unencodable.emplace("n", std::numeric_limits<double>::infinity());
    EXPECT_NO_THROW(CoreLog::log("lost", "info", unencodable));
    // The redirection is not tied to an object, so it would otherwise last into later tests.
    CoreLog::redirect(previous);
}

}  // namespace
}  // namespace orvane
