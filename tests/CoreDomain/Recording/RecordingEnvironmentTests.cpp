/*
 * Checks how a RecordingEnvironment fills in what its caller leaves out and keeps what it is
 * given. Two tests build it without clock, identifier source or capture sources and look at the
 * defaults; the third passes its own and expects them back unchanged. No helper program or
 * microphone is started, because only the environment's fields are read and called.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "CoreDomain/Recording/RecordingEnvironment.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {
namespace {

// Stops after the microphone list, so the constructor has to supply the capture sources, clock and
// identifiers. The first two arguments are null, so a test using this may touch only what works
// without them.
RecordingEnvironment environmentWithDefaults() {
    return RecordingEnvironment(
        nullptr, nullptr, "/opt/orvane/orvane-capture", "/opt/orvane/orvane-speech",
        [] { return std::unique_ptr<MicrophoneCapture>(); }, [] { return std::vector<MicrophoneDevice>{}; });
}

TEST(RecordingEnvironment, WithoutCaptureSourcesComputerAudioIsUnsupportedHereAndNothingRuns) {
    const RecordingEnvironment environment = environmentWithDefaults();
    ASSERT_NE(environment.captureSources, nullptr);
    EXPECT_EQ(environment.captureSources->executable(), "/opt/orvane/orvane-capture");
    EXPECT_EQ(environment.captureSources->computerAudioSupport(), ComputerAudioSupport::otherPlatform);
    // No runner was given: the answer must come without starting anything.
    EXPECT_EQ(environment.captureSources->sources(),
              CaptureSources::unsupported("Computer audio recording is not implemented on this platform yet."));
    EXPECT_EQ(environment.speechProvider, SpeechProvider::apple());
}

TEST(RecordingEnvironment, DefaultClocksAreTheWallClockAndFreshLowerCaseIdentifiers) {
    const RecordingEnvironment environment = environmentWithDefaults();
    const auto wall = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The clock is read on both sides of nowMs, so the result is pinned between two real times
    // without a tolerance.
    const std::int64_t before = wall();
    const std::int64_t now = environment.nowMs();
    EXPECT_GE(now, before);
    EXPECT_LE(now, wall());

    // A set drops duplicates, so its size reaches 100 only if no identifier came twice.
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        const std::string id = environment.makeID();
        EXPECT_TRUE(JSText::isUUID(id)) << id;
        EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 100u);
}

TEST(RecordingEnvironment, GivenPortsAreKept) {
    auto sources = std::make_shared<const CaptureSources>("/x/orvane-capture", ComputerAudioSupport::supported, nullptr,
                                                          std::map<std::string, std::string>{});
    const RecordingEnvironment environment(
        nullptr, nullptr, "/opt/orvane/orvane-capture", "/opt/orvane/orvane-speech",
        [] { return std::unique_ptr<MicrophoneCapture>(); }, [] { return std::vector<MicrophoneDevice>{}; },
        [] { return std::int64_t{42}; }, [] { return std::string("id"); }, sources);
    // Compares shared pointers, so an equal copy of the sources would not pass.
    EXPECT_EQ(environment.captureSources, sources);
    EXPECT_EQ(environment.nowMs(), 42);
    EXPECT_EQ(environment.makeID(), "id");
}

}  // namespace
}  // namespace orvane
