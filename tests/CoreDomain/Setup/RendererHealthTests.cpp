#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Setup/RendererHealthLog.hpp"
#include "CoreDomain/Setup/SetupHandler.hpp"
#include "CoreDomain/Setup/SetupTestSupport.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane::setup_tests {

constexpr std::int64_t start = 1'700'000'000'000;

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
    std::atomic<std::int64_t> clock{start};
    SetupHandler handler{profile.string(), port, [this] { return clock.load(); }};

    std::string report(const std::string& event) {
        return invoke(handler, "rendererHealth.record", R"({"event":)" + event + "}");
    }
};

const std::string retry = R"({"kind":"retry","scope":"app"})";

TEST_F(HealthFixture, OnlyKnownKindsAndScopesAreWrittenAndTheAnswerIsAlwaysEmpty) {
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
        fs::remove(log);
    }
    EXPECT_EQ(invoke(handler, "rendererHealth.record", R"({"x":1})"), "error -32602 Invalid params.");
}

TEST_F(HealthFixture, LinesCarryTheAcceptanceTimeKindAndScope) {
    report(R"({"scope":"brief","kind":"unresponsive"})");
    handler.shutdown();
    EXPECT_EQ(lines(log), std::vector<std::string>{R"({"at":"2023-11-14T22:13:20.000Z","kind":"unresponsive","scope":"brief"})"});
    EXPECT_TRUE(fs::is_directory(profile / "logs"));
}

TEST_F(HealthFixture, ThirtyEventsAreAcceptedPerWindowFromItsFirstEvent) {
    for (int i = 0; i < 31; ++i) report(retry);
    handler.health().flush();
    EXPECT_EQ(lines(log).size(), 30u);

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
    const std::string full(RendererHealthLog::rotationBytes, 'x');
    put(log, full);
    report(retry);
    handler.health().flush();
    EXPECT_EQ(slurp(previous), full);
    EXPECT_EQ(lines(log).size(), 1u);

    // One byte less is not rotated.
    put(log, std::string(RendererHealthLog::rotationBytes - 1, 'y'));
    clock += 1;
    report(retry);
    handler.health().flush();
    EXPECT_EQ(slurp(previous), full);
    const std::string line = R"({"at":"2023-11-14T22:13:20.001Z","kind":"retry","scope":"app"})";
    EXPECT_EQ(slurp(log), std::string(RendererHealthLog::rotationBytes - 1, 'y') + line + "\n");
}

TEST_F(HealthFixture, ShutdownWaitsUntilEveryAcceptedLineIsOnDisk) {
    std::atomic<int> writes{0};
    port->hook = [&](const std::string& operation, const std::string&) {
        if (operation == "openAppend") {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++writes;
        }
    };
    for (int i = 0; i < 30; ++i) report(retry);
    handler.shutdown();
    EXPECT_EQ(writes.load(), 30);
    EXPECT_EQ(lines(log).size(), 30u);
}

TEST_F(HealthFixture, AFailedWriteLosesOnlyThatEvent) {
    bool failed = false;
    port->hook = [&](const std::string& operation, const std::string&) {
        if (operation == "openAppend" && !failed) {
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

}  // namespace orvane::setup_tests
