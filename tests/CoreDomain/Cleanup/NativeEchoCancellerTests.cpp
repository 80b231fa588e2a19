/*
 * Runs NativeEchoCanceller and the provider's cancellers with the built-in engine and checks their
 * contract: paired frames of exactly 480 samples in, 480 samples out. Misuse surfaces as an
 * AudioCleanupError, which a helper reduces to its message. The provider test also pins the
 * identity and admission values published for the engine.
 */
#include "CoreDomain/Cleanup/NativeEchoCanceller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "CoreDomain/Cleanup/AudioCleanupError.hpp"
#include "CoreDomain/Cleanup/NativeAudioCleanup.hpp"

namespace orvane {
namespace {

// One message covers both a wrong frame size and a closed canceller.
const std::string kFrameSize = "Audio cleanup needs continuous paired 10 ms frames.";

std::vector<float> tone(size_t n, float amplitude) {
    std::vector<float> out(n);
    // 480 samples are 10 ms at 48,000 Hz, which holds 4.4 cycles of 440 Hz. The phase starts at 0
    // in each call, so repeated frames do not join smoothly.
    for (size_t i = 0; i < n; ++i) out[i] = amplitude * std::sin(2.0f * 3.14159265f * 440.0f * float(i) / 48000.0f);
    return out;
}

std::string failureOf(AudioEchoCanceller& canceller, const std::vector<float>& render,
                      const std::vector<float>& capture) {
    try {
        canceller.process(render, capture);
    } catch (const AudioCleanupError& error) {
        EXPECT_EQ(error.rpcCode(), -32000);
        return error.message();
    }
    // Empty means the frame was accepted.
    return "";
}

TEST(NativeEchoCanceller, RefusesFramesThatAreNotExactly480SamplesAndStaysUsable) {
    NativeEchoCanceller canceller;
    const std::vector<float> good(480, 0.0f);
    // One argument at a time is wrong, which shows that render and capture are each checked.
    for (size_t size : {size_t{0}, size_t{479}, size_t{481}}) {
        const std::vector<float> bad(size, 0.0f);
        EXPECT_EQ(failureOf(canceller, bad, good), kFrameSize) << "render " << size;
        EXPECT_EQ(failureOf(canceller, good, bad), kFrameSize) << "capture " << size;
    }
    EXPECT_EQ(canceller.process(good, good).size(), 480u);
}

TEST(NativeEchoCanceller, SilentRenderWithSpeechGivesFullFinitesFrames) {
    NativeEchoCanceller canceller;
    const std::vector<float> silence(480, 0.0f);
    const std::vector<float> speech = tone(480, 0.3f);
    // Fifty frames put half a second of audio through one canceller, so state carried between
    // frames is covered too.
    for (int frame = 0; frame < 50; ++frame) {
        const std::vector<float> out = canceller.process(silence, speech);
        ASSERT_EQ(out.size(), 480u);
        for (float sample : out) ASSERT_TRUE(std::isfinite(sample));
    }
}

TEST(NativeEchoCanceller, CloseIsRepeatableAndLeavesTheCancellerReleased) {
    NativeEchoCanceller canceller;
    canceller.close();
    canceller.close();
    const std::vector<float> good(480, 0.0f);
    // The frames have the right size, so only the closed state can cause the refusal.
    EXPECT_EQ(failureOf(canceller, good, good), kFrameSize);
}

TEST(NativeAudioCleanup, ProviderDescribesTheBuiltInEngineAndMakesWorkingCancellers) {
    const AudioCleanupProvider& provider = NativeAudioCleanup::provider;
    EXPECT_EQ(provider.engine.id, "webrtc-aec3-native-bbc840f6");
    EXPECT_EQ(provider.engine.admission, std::optional<std::string>("owner-approved-beta"));
    EXPECT_EQ(provider.engine.latencyFrames, 430);
    EXPECT_FALSE(provider.admitted);
    EXPECT_TRUE(provider.betaEnabled);
    for (const std::string& digest :
         {provider.engine.buildSha256, provider.engine.configurationSha256, provider.engine.qualificationSha256}) {
        ASSERT_EQ(digest.size(), 64u);
        for (char c : digest) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << digest;
    }
    std::unique_ptr<AudioEchoCanceller> first = provider.make();
    std::unique_ptr<AudioEchoCanceller> second = provider.make();
    const std::vector<float> frame = tone(480, 0.1f);
    EXPECT_EQ(first->process(frame, frame).size(), 480u);
    first->close();
    // Cancellers are independent: closing one leaves the other working.
    EXPECT_EQ(second->process(frame, frame).size(), 480u);
}

}  // namespace
}  // namespace orvane
