/*
 * Runs MicrophoneRecovery over fake devices and a clock that moves only when a test moves it, so
 * time limits are checked without waiting. A test opens an engine, usually attaches a sink with
 * record, then plays the outside world through received, interrupted, inputStale and checkFlow.
 * The fake logs the engines started and stopped and the generation each was tagged with, while
 * Reports turns the sink's health and failure callbacks into one ordered list of strings. The
 * generation has to be read after open, and again after a rebuild, because buffers are accepted by
 * it.
 */
#include "CoreDomain/Recording/MicrophoneRecovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "CoreDomain/Recording/MicrophoneInputs.hpp"

namespace orvane {
namespace {

struct FakeFormat {
    int sampleRate = 48000;
    friend bool operator==(const FakeFormat&, const FakeFormat&) = default;
};

struct FakeDevice {
    std::optional<std::string> uid;
    bool input = true;
    bool alive = true;
};

// Devices by index; engines are numbered in start order.
class FakeInputs final : public MicrophoneInputs<int, int, FakeFormat> {
public:
    std::vector<FakeDevice> table;
    std::optional<int> defaultDevice;
    bool failStart = false;
    std::vector<std::optional<int>> started;
    std::vector<int> stopped;
    std::map<int, std::int64_t> tags;
    int watchdogStops = 0;

    std::vector<int> devices() override {
        std::vector<int> all;
        for (int index = 0; index < static_cast<int>(table.size()); ++index) all.push_back(index);
        return all;
    }
    bool hasInput(const int& device) override { return table.at(device).input; }
    std::optional<std::string> uid(const int& device) override { return table.at(device).uid; }
    bool isAlive(const int& device) override { return table.at(device).alive; }
    std::optional<int> defaultInput() override { return defaultDevice; }
    // A refusal throws before anything is logged, so started counts only engines that ran, and a
    // failed attempt uses up no number.
    std::pair<int, FakeFormat> startEngine(const std::optional<int>& device,
                                           std::function<std::int64_t()> tag) override {
        if (failStart || !device)
            throw RecordingError(
                "The microphone could not be started. Check that Orvane may use the microphone, then start again.",
                -32000);
        // Taken before the push, so the first engine is 1 and the n-th entry of started belongs to
        // engine n.
        const int engine = static_cast<int>(started.size()) + 1;
        started.push_back(device);
        tags[engine] = tag();
        return {engine, FakeFormat{}};
    }
    void stopEngine(const int& engine) override { stopped.push_back(engine); }
    void stopWatchdog() override { ++watchdogStops; }

    // The map is ordered by engine number, so its last entry is the newest engine. At least one
    // engine must have been started, because an empty map has no last entry to read.
    std::int64_t currentGeneration() const { return tags.rbegin()->second; }
};

struct Reports {
    std::vector<std::string> events;
    // The callbacks hold a pointer to this object, so it must stay in place while the sink can
    // still be called. Audio is dropped because no test here looks at it.
    MicrophoneSink sink() {
        return MicrophoneSink{
            [](const MicrophoneAudio&) {},
            [this](MicrophoneHealth health) { events.push_back(std::string(microphoneHealthText(health))); },
            [this](const std::string& message) { events.push_back("failed: " + message); }};
    }
};

class MicrophoneRecoveryTest : public ::testing::Test {
protected:
    // The body runs after the member initialisers, so recovery is built over an empty table and
    // first meets these devices when a test opens it.
    MicrophoneRecoveryTest() {
        inputs.table = {{"built-in", true, true}, {"usb", true, true}, {"speaker", false, true}};
        inputs.defaultDevice = 0;
    }
    FakeInputs inputs;
    double clock = 128;
    // Declared after inputs and clock because it is built on both. The clock is read through the
    // fixture at each call, so adding to it between two calls is how time passes.
    MicrophoneRecovery<FakeInputs> recovery{inputs, [this] { return clock; }};
    Reports reports;
};

TEST_F(MicrophoneRecoveryTest, OpeningFindsTheDevice) {
    struct Case {
        const char* name;
        std::optional<std::string> id;
        std::optional<int> defaultDevice;
        bool failStart;
        std::optional<int> device;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"default", std::nullopt, 0, false, 0, ""},
        {"chosen", "usb", 0, false, 1, ""},
        {"without input", "speaker", 0, false, std::nullopt, MicrophoneRoute::notConnectedMessage},
        {"unknown", "elsewhere", 0, false, std::nullopt, MicrophoneRoute::notConnectedMessage},
        {"no default", std::nullopt, std::nullopt, false, std::nullopt, MicrophoneRoute::noMicrophoneMessage},
        {"engine fails", "usb", 0, true, std::nullopt,
         "The microphone could not be started. Check that Orvane may use the microphone, then start again."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Fresh inputs for each case make the engine numbers begin at 1 again, which the
        // isCurrentEngine checks count on.
        FakeInputs local;
        local.table = inputs.table;
        local.defaultDevice = testCase.defaultDevice;
        local.failStart = testCase.failStart;
        MicrophoneRecovery<FakeInputs> opened(local, [] { return 1.0; });
        // Either path catches the wrong outcome: an unexpected success compares its device with an
        // empty optional, and an unexpected refusal compares its message with an empty string.
        try {
            const auto [device, format] = opened.open(testCase.id);
            EXPECT_EQ(device, testCase.device);
            EXPECT_EQ(local.started, std::vector<std::optional<int>>{testCase.device});
            EXPECT_TRUE(opened.isCurrentEngine(1));
            EXPECT_FALSE(opened.isCurrentEngine(2));
        } catch (const RecordingError& error) {
            EXPECT_EQ(error.message(), testCase.error);
            EXPECT_EQ(error.rpcCode(), -32000);
        }
    }
}

TEST_F(MicrophoneRecoveryTest, GapsAndGenerations) {
    recovery.open(std::nullopt);
    const auto generation = inputs.currentGeneration();
    // Before a sink: dropped, but it counts as flow.
    EXPECT_EQ(recovery.received(generation, 1.0, 0.01), std::nullopt);
    recovery.record(reports.sink());
    // The dropped buffer at 1.0 left no end to measure from, so the first recorded one reports 0
    // instead of a gap of about four seconds.
    EXPECT_EQ(recovery.received(generation, 5.0, 0.01), 0);
    // The last buffer ended at 5.0 + 0.01 = 5.01, so 0.5 s are missing: 0.5 * 48,000 = 24,000
    // frames. This one ends at 5.52.
    EXPECT_EQ(recovery.received(generation, 5.51, 0.01), 24'000);
    // Without host times: no gap, the end keeps moving.
    EXPECT_EQ(recovery.received(generation, std::nullopt, 0.5), 0);
    // The untimed 0.5 s moved the end from 5.52 to 6.02, exactly where this buffer begins.
    EXPECT_EQ(recovery.received(generation, 6.02, 0.01), 0);
    EXPECT_EQ(recovery.received(generation + 1, 7.0, 0.01), std::nullopt);
    // Teardown retires the generation as well as the engine, so a late buffer from the stopped
    // engine is refused below.
    recovery.teardownEngine();
    EXPECT_EQ(inputs.stopped, std::vector<int>{1});
    EXPECT_EQ(recovery.received(generation, 7.0, 0.01), std::nullopt);
    EXPECT_FALSE(recovery.isCurrentEngine(1));
    recovery.close();
    EXPECT_TRUE(reports.events.empty());
}

// The fake clock moves in binary fractions of a second, so the limits compare exactly.
TEST_F(MicrophoneRecoveryTest, RateLimitedInterruptionsOweARebuild) {
    recovery.open(std::nullopt);
    recovery.record(reports.sink());
    clock += 0.125;
    // Only 0.125 s have passed since the engine started, inside the 0.2 s limit, so the
    // interruption is reported but starts nothing.
    recovery.interrupted();
    EXPECT_EQ(inputs.started.size(), 1u);
    EXPECT_EQ(reports.events, std::vector<std::string>{"recovering"});
    // 0.25 s after the open the default is unchanged: the debt is only cleared.
    clock += 0.125;
    recovery.received(inputs.currentGeneration(), std::nullopt, 0.01);
    EXPECT_EQ(reports.events, (std::vector<std::string>{"recovering", "healthy"}));
    recovery.checkFlow();
    EXPECT_EQ(inputs.started.size(), 1u);
    clock += 0.25;
    // Now 0.5 s after the open, so the rebuild happens at once.
    recovery.interrupted();
    EXPECT_EQ(inputs.started.size(), 2u);
    clock += 0.125;
    recovery.interrupted();
    EXPECT_EQ(inputs.started.size(), 2u);
    // The default moves; the owed rebuild waits for 0.2 s after the last one.
    inputs.defaultDevice = 1;
    // This makes 0.1875 s since the second engine started, still short of 0.2; the next step makes
    // it 0.25.
    clock += 0.0625;
    recovery.checkFlow();
    EXPECT_EQ(inputs.started.size(), 2u);
    clock += 0.0625;
    recovery.checkFlow();
    EXPECT_EQ(inputs.started.size(), 3u);
    EXPECT_EQ(inputs.started.back(), 1);
    EXPECT_EQ(inputs.stopped, (std::vector<int>{1, 2}));
    // The three closing entries show that a repeated state is reported again, not merged with the
    // one before.
    EXPECT_EQ(reports.events,
              (std::vector<std::string>{"recovering", "healthy", "recovering", "recovering", "recovering"}));
}

TEST_F(MicrophoneRecoveryTest, StallsRebuildUntilTheDeadline) {
    recovery.open(std::nullopt);
    recovery.record(reports.sink());
    // A fresh engine gets 1.5 s for its first buffer.
    clock += 1.5;
    // Exactly 1.5 s is still allowed; the limit has to be passed, as it is at 1.625 s.
    recovery.checkFlow();
    EXPECT_EQ(inputs.started.size(), 1u);
    clock += 0.125;
    recovery.checkFlow();
    EXPECT_EQ(inputs.started.size(), 2u);
    const double firstInterruption = clock;
    // No buffer ever: a rebuild once each engine is 1.5 s old, the end 10 s after the first interruption.
    while (clock - firstInterruption <= 10) {
        clock += 0.125;
        recovery.checkFlow();
    }
    // In steps of 0.125 s each engine is replaced at 1.625 s. Counted from the first interruption,
    // rebuilds fall at 0, 1.625, 3.25, 4.875, 6.5, 8.125 and 9.75 s: seven, plus the opened
    // engine. The loop's last check is at 10.125 s.
    EXPECT_EQ(inputs.started.size(), 8u);
    EXPECT_EQ(reports.events.back(), std::string("failed: ") + MicrophoneRoute::defaultLostMessage);
    EXPECT_EQ(std::count(reports.events.begin(), reports.events.end(), "unavailable"), 1);
    EXPECT_EQ(std::count(reports.events.begin(), reports.events.end(), "recovering"), 7);
    EXPECT_EQ(inputs.watchdogStops, 1);
    const auto reported = reports.events.size();
    // Giving up is final: none of the three triggers may report again or start an engine.
    recovery.checkFlow();
    recovery.interrupted();
    recovery.inputStale();
    EXPECT_EQ(reports.events.size(), reported);
    EXPECT_EQ(inputs.started.size(), 8u);
    // A sink attached after giving up hears of it at once.
    Reports late;
    recovery.record(late.sink());
    EXPECT_EQ(late.events, std::vector<std::string>{std::string("failed: ") + MicrophoneRoute::defaultLostMessage});
}

TEST_F(MicrophoneRecoveryTest, FlowingEngineThatStopsIsInterrupted) {
    recovery.open(std::nullopt);
    recovery.record(reports.sink());
    clock += 0.0625;
    recovery.received(inputs.currentGeneration(), 10.0, 0.01);
    clock += 0.375;
    // Once buffers have flowed, silence is judged by a shorter limit than the 1.5 s of a fresh
    // engine: 0.375 s passes here, 0.4375 s rebuilds below.
    recovery.checkFlow();
    EXPECT_EQ(inputs.started.size(), 1u);
    clock += 0.0625;
    recovery.checkFlow();
    EXPECT_EQ(inputs.started.size(), 2u);
    EXPECT_EQ(reports.events, std::vector<std::string>{"recovering"});
    recovery.received(inputs.currentGeneration(), 11.0, 0.01);
    EXPECT_EQ(reports.events, (std::vector<std::string>{"recovering", "healthy"}));
}

TEST_F(MicrophoneRecoveryTest, ChosenDeviceIsNeverReplaced) {
    recovery.open("usb");
    recovery.record(reports.sink());
    // The built-in default is still alive, yet recovery must fail rather than move a chosen
    // recording onto it.
    inputs.table[1].alive = false;
    recovery.inputStale();
    EXPECT_EQ(reports.events,
              (std::vector<std::string>{"recovering", "unavailable",
                                        std::string("failed: ") + MicrophoneRoute::selectedGoneMessage}));
    EXPECT_EQ(inputs.started.size(), 1u);
    EXPECT_EQ(inputs.stopped, std::vector<int>{1});
    recovery.inputStale();
    recovery.checkFlow();
    EXPECT_EQ(reports.events.size(), 3u);

    FakeInputs second;
    second.table = inputs.table;
    second.table[1].alive = true;
    double now = 0;
    MicrophoneRecovery<FakeInputs> quiet(second, [&] { return now; });
    Reports heard;
    quiet.open("usb");
    quiet.record(heard.sink());
    // Set after the open, so the first engine runs and only the rebuilds fail. The device itself
    // stays alive, which is why the closing message is the lost one, not the gone one.
    second.failStart = true;
    // Past the 1.5 s limit, so the interruption begins here and its 10 s run out at about 11.6,
    // before the loop ends.
    now = 1.6;
    quiet.checkFlow();
    while (now < 12) {
        now += 0.1;
        quiet.checkFlow();
    }
    EXPECT_EQ(heard.events.back(), std::string("failed: ") + MicrophoneRoute::selectedLostMessage);
}

}  // namespace
}  // namespace orvane
