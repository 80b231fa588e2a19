/*
 * Checks how CoreOutput turns strings and notifications into newline-ended frames on a descriptor,
 * and what its observers see. The first fixture supplies a pipe drained by a LineReader; the
 * second uses a packet socket, where record boundaries show which frames shared a write. Tests
 * send through the fixture's writer and take the results back in order with line() or record().
 * The descriptors belong to the fixtures, which drop the writer before closing its end. Tests that
 * need another pipe call TearDown() first and build their own.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "support/LineReader.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// A writer over a real pipe whose lines are read on another thread.
class CoreOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With SIGPIPE at its default action, writing to a pipe whose reader is gone would kill
        // the test process; ignored, the write fails with EPIPE and can be checked.
        std::signal(SIGPIPE, SIG_IGN);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        writeEnd = ends[1];
        reader = std::make_unique<testing::LineReader>(ends[0]);
        output = std::make_unique<CoreOutput>(writeEnd);
    }
    void TearDown() override {
        // The writer goes before its descriptor, and the write end is closed before the reader
        // goes, so a read still waiting on the pipe meets end of file.
        output.reset();
        if (writeEnd >= 0) ::close(writeEnd);
        // Keeps a second call harmless: some tests call TearDown() themselves and the framework
        // calls it again afterwards.
        writeEnd = -1;
        reader.reset();
    }
    std::string line() {
        auto next = reader->next(30s);
        if (!next) ADD_FAILURE() << "no line written";
        return next.value_or("");
    }

    int writeEnd = -1;
    std::unique_ptr<testing::LineReader> reader;
    std::unique_ptr<CoreOutput> output;
};

// The frame text of a notification whose params are a string of n characters.
std::size_t notificationBytes(const std::string& method, std::size_t n) {
    // Adds the text before the method, the method, the text up to the closing quote of the params,
    // the n characters and the last brace. For "n.fits" and n = 0 that is 27 + 6 + 13 + 0 + 1 = 47
    // bytes. It holds for characters JSON writes unescaped, such as 'x'.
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

    // "n.over" is as long as "n.fits", so the same overhead applies and the frame is three bytes
    // over the limit. The observer is told even though send() throws.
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

    output.reset();
    // This canceller outlives the writer, so calling it must not depend on the writer still
    // existing.
    cancelSecond();
    cancelSecond();
}

TEST_F(CoreOutputTest, AnObserverMaySendFromInsideItsCall) {
    bool resent = false;
    // The nested send() has to finish while the outer one is still notifying, so a plain mutex
    // held across this call and needed by both would deadlock. Observers run before the outer
    // frame is written, which is why "inner" is read first. The returned canceller is discarded,
    // yet the observer stays registered.
    output->observe([&](const CoreNotification& n) {
        if (n.method == "outer" && !resent) {
            resent = true;
            output->send({"inner", JSONValue(nullptr)});
        }
    });
    output->send({"outer", JSONValue(nullptr)});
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
    // Parsing reads an escaped and a raw slash as the same character, so the comparison above
    // can't tell them apart; this one checks the text itself.
    EXPECT_EQ(CoreOutput::encode(JSONValue("a/b")), R"("a/b")");
}

// Ordered params are written with the wire value's member order and
// printing, whether or not an observer needs the wire value itself.
TEST_F(CoreOutputTest, OrderedParamsGiveTheFrameOfTheirWireValue) {
    // More members than fit the writer's small order buffer, in reverse.
    std::string many = "[{";
    for (int i = 19; i >= 0; --i) many += (i < 19 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    many += "},{}]";
    const std::vector<JSValue> cases{
        JSValue::parse(R"({"b":1,"a":{"z":[1,{"y":true,"x":null}],"é":"e","Z":"u","":0}})"),
        JSValue::parse(R"({"a":1,"b":2,"c":3})"),
        JSValue::parse(R"([-0,0.1,1e21,123456789012,-5,1.5e-7,"a/b \"q\" \\ \n\t\u0001\u001f\u2028"])"),
        JSValue::parse(many),
        JSValue("plain"),
        JSValue(nullptr),
    };
    for (const JSValue& params : cases) {
        SCOPED_TRACE(params.compact());
        output->send({"n.wire", JSONValue::from(params)});
        const std::string expected = line();
        output->send("n.wire", params);
        EXPECT_EQ(line(), expected);

        std::vector<JSONValue> seen;
        auto cancel = output->observe([&](const CoreNotification& n) { seen.push_back(n.params); });
        output->send("n.wire", params);
        EXPECT_EQ(line(), expected);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].serialized(), JSONValue::from(params).serialized());
        // The observer refers to this pass's seen, which is gone in the next pass, so it has to be
        // cancelled before the loop goes on.
        cancel();
    }
}

TEST_F(CoreOutputTest, FramesFromManyThreadsStayWhole) {
    constexpr int threads = 4, perThread = 20;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            // One letter per thread makes a mixed frame visible. At 200,000 bytes a frame exceeds
            // the usual 64 KiB of a Linux pipe, so a write can stall partway while other threads
            // are waiting to write.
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
    // Drops the fixture's own pipe. SetUp() has already had SIGPIPE ignored, so the write to a
    // pipe without a reader comes back as an error and is raised as std::system_error.
    TearDown();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    CoreOutput broken(ends[1]);
    EXPECT_THROW(broken.write("lost"), std::system_error);
    ::close(ends[1]);
}

TEST_F(CoreOutputTest, AThrowingObserverIsLoggedAndTheFrameStillGoesOut) {
    int logEnds[2];
    ASSERT_EQ(::pipe2(logEnds, O_CLOEXEC), 0);
    testing::LineReader log(logEnds[0]);
    const int previous = CoreLog::redirect(logEnds[1]);

    int later = 0;
    output->observe([](const CoreNotification&) -> void { throw std::runtime_error("observer failed"); });
    // std::bad_alloc doesn't derive from std::runtime_error, so catching just the first observer's
    // kind would let this one escape from send().
    output->observe([](const CoreNotification&) -> void { throw std::bad_alloc(); });
    output->observe([&](const CoreNotification&) { ++later; });
    output->send({"n.sent", JSONValue(1)});
    EXPECT_EQ(line(), R"({"jsonrpc":"2.0","method":"n.sent","params":1})");
    EXPECT_EQ(later, 1) << "the other observers still run";

    CoreLog::redirect(previous);
    ::close(logEnds[1]);
    EXPECT_EQ(log.next(30s), std::optional<std::string>(R"({"event":"core_observer_failed","level":"info"})"));
    EXPECT_EQ(log.next(30s), std::optional<std::string>(R"({"event":"core_observer_failed","level":"info"})"));
    EXPECT_FALSE(log.next(100ms));
}

TEST_F(CoreOutputTest, ANonBlockingDescriptorIsWaitedOnWhenTheReaderIsSlow) {
    TearDown();
    int ends[2];
    // O_NONBLOCK applies to both ends, so a write to the full pipe fails with EAGAIN at once, and
    // the writer has to wait for room and carry on.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    CoreOutput nonBlocking(ends[1]);
    const std::string frame(100'000, 'n');
    constexpr int frames = 40;  // far more than the pipe holds
    std::thread writer([&] {
        for (int i = 0; i < frames; ++i) nonBlocking.write(frame);
    });
    std::this_thread::sleep_for(200ms);  // the pipe is full by now
    // The flag is cleared on the read end alone: read() below then waits for data, while the
    // writer's end stays non-blocking.
    int flags = ::fcntl(ends[0], F_GETFL);
    ::fcntl(ends[0], F_SETFL, flags & ~O_NONBLOCK);
    std::string received;
    char buffer[65536];
    while (received.size() < frames * (frame.size() + 1)) {
        ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        received.append(buffer, static_cast<std::size_t>(got));
    }
    writer.join();
    EXPECT_EQ(received.size(), frames * (frame.size() + 1));
    EXPECT_EQ(received.find_first_not_of("n\n"), std::string::npos);
    ::close(ends[0]);
    ::close(ends[1]);
}

// Each write on a packet socket is one record, so what the reader receives
// counts the writes.
class GatheringTest : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        readEnd = ends[0];
        writeEnd = ends[1];
        output = std::make_unique<CoreOutput>(writeEnd);
    }
    void TearDown() override {
        output.reset();
        ::close(readEnd);
        ::close(writeEnd);
    }
    // The next record, or nothing when none comes in time.
    std::optional<std::string> record(std::chrono::milliseconds timeout = 30s) {
        pollfd ready{readEnd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        // Room for 1,048,576 bytes; a longer record would be cut, since a packet socket discards
        // what doesn't fit.
        std::string buffer(1 << 20, '\0');
        ssize_t got = ::recv(readEnd, buffer.data(), buffer.size(), 0);
        if (got < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }

    int readEnd = -1, writeEnd = -1;
    std::unique_ptr<CoreOutput> output;
};

TEST_F(GatheringTest, FramesOfTheGatheringThreadGoOutTogetherAtFlush) {
    output->write("plain");
    EXPECT_EQ(record(), std::optional<std::string>("plain\n")) << "without gathering every frame is written at once";

    output->gather();
    output->write("a");
    output->send({"n", JSONValue(1)});
    output->write("c");
    EXPECT_FALSE(record(50ms)) << "held until the flush";
    output->flush();
    EXPECT_EQ(record(), std::optional<std::string>("a\n{\"jsonrpc\":\"2.0\",\"method\":\"n\",\"params\":1}\nc\n"));

    output->write("after");
    EXPECT_EQ(record(), std::optional<std::string>("after\n")) << "the flush ends gathering";
    output->flush();
    EXPECT_FALSE(record(50ms)) << "an empty flush writes nothing";
}

TEST_F(GatheringTest, AnotherThreadsFrameFollowsWhatIsHeldAndIsNotDelayed) {
    output->gather();
    output->write("first");
    // Joined at once, so the other thread's frame is out before the check. It goes out in one
    // record behind the held "first", without waiting for this thread's flush().
    std::thread([&] { output->write("other"); }).join();
    EXPECT_EQ(record(), std::optional<std::string>("first\nother\n"));
    output->write("second");
    output->flush();
    EXPECT_EQ(record(), std::optional<std::string>("second\n"));
}

TEST_F(GatheringTest, HeldBytesNeverPassTheGatherLimit) {
    output->gather();
    const std::string frame(1000, 'f');
    // About three limits' worth of text, so the writer has to write some out before flush(). A
    // record may exceed gatherLimit by one frame and its newline, 1,001 bytes.
    const std::size_t frames = 3 * CoreOutput::gatherLimit / frame.size();
    for (std::size_t i = 0; i < frames; ++i) output->write(frame);
    std::size_t received = 0, records = 0;
    while (auto next = record(50ms)) {
        EXPECT_LE(next->size(), CoreOutput::gatherLimit + frame.size() + 1);
        received += next->size();
        ++records;
    }
    EXPECT_GE(records, 2u) << "written out before the flush";
    output->flush();
    while (auto next = record(50ms)) received += next->size();
    EXPECT_EQ(received, frames * (frame.size() + 1));
}

}  // namespace
}  // namespace orvane
