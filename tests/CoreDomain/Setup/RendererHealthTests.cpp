/*
 * Feeds renderer events to the health log, mostly through a SetupHandler, and checks which become
 * lines, when the log rotates and how closing treats pending work. Accepting an event and writing
 * it are separate steps: a writer on another thread appends the line later, so tests call flush()
 * or shutdown() before they look at the file. Time comes from an injected clock, which makes
 * timestamps and the 60-second window exact. The file system hook slows or fails single opens, and
 * a named pipe holds the writer in place.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Setup/RendererHealthLog.hpp"
#include "CoreDomain/Setup/SetupHandler.hpp"
#include "CoreDomain/Setup/SetupTestSupport.hpp"
#include "CoreProtocol/Generated/Setup.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"
#include "support/WaitUntil.hpp"

namespace orvane::setup_tests {

// Milliseconds since the Unix epoch, equal to 2023-11-14T22:13:20.000Z, the time the expected
// lines carry.
constexpr std::int64_t start = 1'700'000'000'000;

// A missing file gives no lines, and a last line without a newline still counts as one.
std::vector<std::string> lines(const fs::path& path) {
    std::vector<std::string> found;
    std::istringstream text(slurp(path));
    for (std::string line; std::getline(text, line);) found.push_back(line);
    return found;
}

struct HealthFixture : ::testing::Test {
    test::TempFolder folder{"orvane-health"};
    fs::path profile = folder / "profile";
    fs::path log = profile / "logs" / "renderer-health.ndjson";
    fs::path previous = profile / "logs" / "renderer-health.previous.ndjson";
    std::shared_ptr<test::DelegatingFileSystem> port = std::make_shared<test::DelegatingFileSystem>();
    // Declared before the handler, whose clock function reads it through this: members are
    // destroyed in reverse order, so the handler goes first.
    std::atomic<std::int64_t> clock{start};
    SetupHandler handler{profile.string(), port, [this] { return clock.load(); }};

    // The event is pasted in as raw JSON, which lets a test send an array or null as well as an
    // object.
    std::string report(const std::string& event) {
        return invoke(handler, "rendererHealth.record", R"({"event":)" + event + "}");
    }
};

const std::string retry = R"({"kind":"retry","scope":"app"})";

TEST_F(HealthFixture, OnlyKnownKindsAndScopesAreWrittenAndTheAnswerIsAlwaysEmpty) {
    // Key order does not matter, but an extra member, a missing scope, other letter case or a
    // trailing space drops the event.
    const std::vector<std::pair<std::string, bool>> cases = {
        {retry, true},
        {R"({"scope":"playback","kind":"process-gone"})", true},
        {R"({"kind":"retry","scope":"app","detail":"x"})", false},
        {R"({"kind":"Retry","scope":"app"})", false},
        {R"({"kind":"retry","scope":"settings "})", false},
        {R"({"kind":"retry"})", false},
        {R"(["retry","app"])", false},
        {"null", false},
    };
    for (const auto& [event, written] : cases) {
        clock += 60'000;  // a window of its own each
        EXPECT_EQ(report(event), "{}") << event;
        handler.health().flush();
        EXPECT_EQ(fs::exists(log) ? lines(log).size() : 0u, written ? 1u : 0u) << event;
        // Leaves each case to start without a log, so the expected count is 0 or 1. Removing a
        // file that is not there is no error.
        fs::remove(log);
    }
    // A bad event inside well-formed params is dropped silently, but params without the event
    // member are an error to the caller.
    EXPECT_EQ(invoke(handler, "rendererHealth.record", R"({"x":1})"), "error -32602 Invalid params.");
}

// The renderer's record of a report names exactly the kinds and scopes the
// log keeps, so a report the record takes is never dropped as unknown.
TEST(RendererHealthReport, NamesTheKindsAndScopesTheLogKeeps) {
    std::vector<std::string> kinds;
    for (const auto kind : rendererHealthReportKindAllCases) kinds.emplace_back(rawValue(kind));
    std::vector<std::string> scopes;
    for (const auto scope : rendererHealthReportScopeAllCases) scopes.emplace_back(rawValue(scope));
    // Compares element by element, so both lists must agree in order as well as in content.
    EXPECT_EQ(kinds, std::vector<std::string>(RendererHealthEvent::kinds.begin(), RendererHealthEvent::kinds.end()));
    EXPECT_EQ(scopes, std::vector<std::string>(RendererHealthEvent::scopes.begin(), RendererHealthEvent::scopes.end()));
}

TEST_F(HealthFixture, LinesCarryTheAcceptanceTimeKindAndScope) {
    report(R"({"scope":"brief","kind":"unresponsive"})");
    handler.shutdown();
    EXPECT_EQ(lines(log),
              std::vector<std::string>{R"({"at":"2023-11-14T22:13:20.000Z","kind":"unresponsive","scope":"brief"})"});
    EXPECT_TRUE(fs::is_directory(profile / "logs"));
}

TEST_F(HealthFixture, ThirtyEventsAreAcceptedPerWindowFromItsFirstEvent) {
    // All 31 reports carry the same time, so the last one exceeds the limit of 30 and is dropped.
    for (int i = 0; i < 31; ++i) report(retry);
    handler.health().flush();
    EXPECT_EQ(lines(log).size(), 30u);

    // The window is counted from its first event: 59,999 ms later it is still the full one, and at
    // 60,000 ms a new one opens. The report refused just before does not push that moment back.
    clock = start + 59'999;
    report(retry);
    handler.health().flush();
    EXPECT_EQ(lines(log).size(), 30u);

    clock = start + 60'000;
    report(retry);
    handler.health().flush();
    EXPECT_EQ(lines(log).size(), 31u);
}

TEST_F(HealthFixture, AFullLogIsRotatedBeforeTheNextLine) {
    fs::create_directories(profile / "logs");
    put(previous, "old generation\n");
    // Exactly rotationBytes long, the smallest size that rotates. The full log then replaces the
    // older generation, so one previous file is kept.
    const std::string full(RendererHealthLog::rotationBytes, 'x');
    put(log, full);
    report(retry);
    handler.health().flush();
    EXPECT_EQ(slurp(previous), full);
    EXPECT_EQ(lines(log).size(), 1u);

    // One byte less is not rotated.
    put(log, std::string(RendererHealthLog::rotationBytes - 1, 'y'));
    // Gives the second line the time .001Z, which tells it apart from the first report's line.
    clock += 1;
    report(retry);
    handler.health().flush();
    EXPECT_EQ(slurp(previous), full);
    const std::string line = R"({"at":"2023-11-14T22:13:20.001Z","kind":"retry","scope":"app"})";
    // The size is checked before the write, not after it: the line is added to the same file even
    // though that takes it past rotationBytes.
    EXPECT_EQ(slurp(log), std::string(RendererHealthLog::rotationBytes - 1, 'y') + line + "\n");
}

TEST_F(HealthFixture, ShutdownWaitsUntilEveryAcceptedLineIsOnDisk) {
    // Atomic because the hook runs on the writer's thread while the test thread reads the count.
    std::atomic<int> writes{0};
    port->hook = [&](const std::string& operation, const std::string&) {
        if (operation == "openAppend") {
            // Thirty opens at 5 ms each take at least 150 ms, so a shutdown that did not wait
            // would find fewer lines.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++writes;
        }
    };
    for (int i = 0; i < 30; ++i) report(retry);
    handler.shutdown();
    // Each line has an open of its own, so 30 accepted events make 30 opens.
    EXPECT_EQ(writes.load(), 30);
    EXPECT_EQ(lines(log).size(), 30u);
}

TEST_F(HealthFixture, AFailedWriteLosesOnlyThatEvent) {
    bool failed = false;
    port->hook = [&](const std::string& operation, const std::string&) {
        if (operation == "openAppend" && !failed) {
            // Set before the throw, so only the first open fails and the second event goes
            // through.
            failed = true;
            throw CoreFileError(CoreFileError::noSpace);
        }
    };
    report(retry);
    handler.health().flush();
    report(retry);
    handler.health().flush();
    EXPECT_EQ(lines(log).size(), 1u);
}

// The log file is a pipe nobody reads yet, so the writer blocks in its open
// until the test reads it: its owner ends while it still runs.
TEST_F(HealthFixture, AnOwnerEndingWhileTheWriterIsBlockedStopsWaitingAndTheLineStillLands) {
    using Clock = std::chrono::steady_clock;
    using Files = std::shared_ptr<test::DelegatingFileSystem>;
    struct Owner {
        std::string name;
        // Closing waits out the bound once per wait it makes.
        std::chrono::milliseconds bound;
        // Reports one event and answers how the owner ends.
        std::function<std::function<void()>(const std::string& profile, Files)> reportOne;
    };
    const std::vector<Owner> owners = {
        {"destroyed log", RendererHealthLog::closeWait,
         [](const std::string& directory, Files files) -> std::function<void()> {
             // A shared pointer because std::function needs a copyable closure. Once this function
             // returns, the closure holds the only reference, so its reset() destroys the log.
             auto health =
                 std::make_shared<RendererHealthLog>(directory + "/logs", std::move(files), [] { return start; });
             health->record(JSValue::parse(retry));
             return [health]() mutable { health.reset(); };
         }},
        {"shut down and destroyed handler", 2 * RendererHealthLog::closeWait,
         [](const std::string& directory, Files files) -> std::function<void()> {
             auto setup = std::make_shared<SetupHandler>(directory, std::move(files), [] { return start; });
             invoke(*setup, "rendererHealth.record", R"({"event":)" + retry + "}");
             return [setup]() mutable {
                 setup->shutdown();
                 setup.reset();
             };
         }},
    };
    for (const Owner& owner : owners) {
        SCOPED_TRACE(owner.name);
        const fs::path directory = folder / owner.name;
        fs::create_directories(directory / "logs");
        const fs::path pipe = directory / "logs" / "renderer-health.ndjson";
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        auto files = std::make_shared<test::DelegatingFileSystem>();
        // The test moves its own reference away and keeps a weak one, so expiry shows that the
        // owner and the writer have both let go.
        const std::weak_ptr<test::DelegatingFileSystem> held = files;
        std::function<void()> end = owner.reportOne(directory.string(), std::move(files));

        std::atomic<bool> ended{false};
        const auto began = Clock::now();
        // Ending the owner on its own thread lets the test give up after the bound plus three
        // seconds instead of hanging with it.
        std::thread ending([&] {
            end();
            end = nullptr;
            ended = true;
        });
        while (!ended && Clock::now() - began < owner.bound + std::chrono::seconds(3))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto waited = Clock::now() - began;
        EXPECT_TRUE(ended.load()) << "the owner still waits for its writer";
        // The owner must also not leave early: it gives the writer the full bound before it stops
        // waiting.
        EXPECT_GE(waited, owner.bound);

        // The writer still holds what it writes with, and writes once read.
        EXPECT_FALSE(held.expired());
        // Opening the read end releases the writer from its blocked open.
        const int reader = ::open(pipe.c_str(), O_RDONLY);
        ASSERT_GE(reader, 0);
        std::string text;
        char buffer[256];
        // The read returns 0 once the writer has closed its end, so the text is complete when the
        // loop ends.
        for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(got));
        ::close(reader);
        // Joined after the pipe is read, since an owner still waiting for its writer could finish
        // only then.
        ending.join();
        EXPECT_EQ(text, R"({"at":"2023-11-14T22:13:20.000Z","kind":"retry","scope":"app"})"
                        "\n");
        // Polled because the writer may drop its last reference a moment after it closes the pipe.
        EXPECT_TRUE(testing::waitUntil([&] { return held.expired(); })) << "the writer never let go of its state";
    }
}

}  // namespace orvane::setup_tests
