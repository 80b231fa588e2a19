/*
 * Checks CoreOutput, which writes frames as lines, over a real pipe. The fixture owns the write
 * end, and a reader on the other end hands lines back through line(). The tests cover the frame
 * size limit, observers of notifications, frames kept whole across threads, and a write error
 * reaching the caller.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CoreDomain/CoreOutput.hpp"
#include "support/LineReader.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// A writer over a real pipe whose lines are read on another thread.
class CoreOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A write to a pipe without a reader then fails with an error instead of ending the
        // process, which the last test depends on.
        std::signal(SIGPIPE, SIG_IGN);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        writeEnd = ends[1];
        reader = std::make_unique<testing::LineReader>(ends[0]);
        output = std::make_unique<CoreOutput>(writeEnd);
    }
    void TearDown() override {
        // The writer goes first because it uses the descriptor; closing the write end then lets
        // the reader meet the end of its input.
        output.reset();
        if (writeEnd >= 0) ::close(writeEnd);
        // Makes a second call harmless: the last test calls TearDown() itself and the framework
        // calls it again.
        writeEnd = -1;
        reader.reset();
    }
    std::string line() {
        auto next = reader->next(30s);
        // The failure is recorded, but the test goes on with an empty string.
        if (!next) ADD_FAILURE() << "no line written";
        return next.value_or("");
    }

    int writeEnd = -1;
    std::unique_ptr<testing::LineReader> reader;
    std::unique_ptr<CoreOutput> output;
};

// The frame text of a notification whose params are a string of n characters.
std::size_t notificationBytes(const std::string& method, std::size_t n) {
    // For n.fits and n = 0 this is 27 + 6 + 13, and 1 for the closing brace: 47. It holds only for
    // characters that JSON does not escape.
    return std::string(R"({"jsonrpc":"2.0","method":")").size() + method.size() +
           std::string(R"(","params":"")").size() + n + 1;
}

TEST_F(CoreOutputTest, WritesAFrameAtTheLimitAndRefusesOneByteMore) {
    const std::string atLimit(CoreOutput::frameLimit, 'a');
    output->write(atLimit);
    EXPECT_EQ(line(), atLimit);

    EXPECT_THROW(output->write(std::string(CoreOutput::frameLimit + 1, 'b')), CoreFrameTooLarge);
    output->write("after");
    EXPECT_EQ(line(), "after") << "a refused frame must leave nothing on the stream";
}

TEST_F(CoreOutputTest, ObserversSeeEveryNotificationEvenARefusedOne) {
    std::vector<std::string> seen;
    auto cancel = output->observe([&](const CoreNotification& n) { seen.push_back(n.method); });
    EXPECT_EQ(cancel.id(), 1u);

    const std::size_t overhead = notificationBytes("n.fits", 0);
    output->send({"n.fits", JSONValue(std::string(CoreOutput::frameLimit - overhead, 'x'))});
    EXPECT_EQ(line().size(), CoreOutput::frameLimit);

    // n.over is as long as n.fits, so the overhead is the same and the frame is 3 bytes over.
    EXPECT_THROW(output->send({"n.over", JSONValue(std::string(CoreOutput::frameLimit - overhead + 3, 'x'))}),
                 CoreFrameTooLarge);
    EXPECT_EQ(seen, (std::vector<std::string>{"n.fits", "n.over"}));
}

TEST_F(CoreOutputTest, CancellingStopsAnObserverAndIsHarmlessTwiceOrAfterTheWriter) {
    int first = 0, second = 0;
    auto cancelFirst = output->observe([&](const CoreNotification&) { ++first; });
    auto cancelSecond = output->observe([&](const CoreNotification&) { ++second; });
    EXPECT_EQ(cancelSecond.id(), 2u);

    output->send({"a", JSONValue(1)});
    cancelFirst();
    cancelFirst();
    output->send({"b", JSONValue(2)});
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);

    // The handle outlives the writer here, so cancelling must not reach into it.
    output.reset();
    cancelSecond();
    cancelSecond();
}

TEST_F(CoreOutputTest, AnObserverMaySendFromInsideItsCall) {
    bool resent = false;
    output->observe([&](const CoreNotification& n) {
        // Without this guard the observer would answer its own notification and send without end.
        if (n.method == "outer" && !resent) {
            resent = true;
            output->send({"inner", JSONValue(nullptr)});
        }
    });
    output->send({"outer", JSONValue(nullptr)});
    // The inner frame arrives first, since the observer runs before the outer one is written.
    EXPECT_NE(line().find("\"inner\""), std::string::npos);
    EXPECT_NE(line().find("\"outer\""), std::string::npos);
}

TEST_F(CoreOutputTest, SlashIsWrittenRawAndTheFrameHasTheNotificationShape) {
    output->send({"path.changed", JSONValue("a/b")});
    const JSONValue frame = JSONValue::parse(line());
    JSONValue::Object expected;
    expected.emplace("jsonrpc", "2.0");
    expected.emplace("method", "path.changed");
    expected.emplace("params", "a/b");
    EXPECT_EQ(frame, JSONValue(expected));
    // Parsing accepts an escaped slash as well, so the raw form is checked on the text.
    EXPECT_EQ(CoreOutput::encode(JSONValue("a/b")), R"("a/b")");
}

TEST_F(CoreOutputTest, FramesFromManyThreadsStayWhole) {
    constexpr int threads = 4, perThread = 20;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            // Each thread repeats its own letter, so a second letter in a line shows a mix. The
            // frame exceeds the default Linux pipe buffer of 65,536 bytes, so other threads can
            // run while it is half written.
            const std::string frame(200'000, static_cast<char>('a' + t));
            for (int i = 0; i < perThread; ++i) output->write(frame);
        });
    }
    for (int i = 0; i < threads * perThread; ++i) {
        const std::string frame = line();
        ASSERT_EQ(frame.size(), 200'000u);
        EXPECT_EQ(frame.find_first_not_of(frame[0]), std::string::npos) << "frames interleaved";
    }
    for (auto& writer : writers) writer.join();
}

TEST_F(CoreOutputTest, AFailedWriteIsRaised) {
    TearDown();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    CoreOutput broken(ends[1]);
    EXPECT_THROW(broken.write("lost"), std::system_error);
    ::close(ends[1]);
}

}  // namespace
}  // namespace orvane
