// The real AEC3 engine through the job: a published version is really cleaned.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CoreDomain/Cleanup/AudioCleanupJob.hpp"
#include "CoreDomain/Cleanup/CleanupFixtures.hpp"
#include "support/SpeechLikeSignal.hpp"

namespace orvane {
namespace {

// Mean power of the samples in [from, to), in decibels relative to 1.0: a constant 0.5 gives 0.25,
// about -6 dB. The small addend keeps silence away from the logarithm of zero and puts the floor
// at -200 dB. `to` must be greater than `from`.
double energyDb(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return 10 * std::log10(sum / double(to - from) + 1e-20);
}

TEST(AudioCleanupEcho, ASyntheticEchoLosesAtLeast10DecibelsInThePublishedWave) {
    constexpr std::int64_t frames = 10 * 48000;
    const std::vector<float> render = test::speechLikeSignal(frames, 7);
    std::vector<float> capture(frames, 0.0f);
    for (std::int64_t i = 2400; i < frames; ++i) capture[i] = 0.5f * render[i - 2400];  // 50 ms, gain 0.5

    test::CleanupLibrary library;
    std::vector<AudioCleanupInput> inputs = library.inputs(frames);
    // Must agree with the manifest edited below, which also makes the second track start at zero.
    inputs[1].offsetFrames = 0;
    inputs[1].channels = 1;
    library.writeTracks("microphone-bytes", "system-audio-bytes");
    // The manifest's computer audio starts with the microphone here.
    JSValue manifest = JSValue::parse(test::readFileBytes(library.meeting() / "manifest.json"));
    (*manifest.object()->get("tracks")->array())[1].object()->set("startOffsetMs", JSValue(0));
    test::writeFileBytes(library.meeting() / "manifest.json", manifest.compact());

    AudioCleanupContext context;
    context.store = &library.store;
    context.fileSystem = &library.fileSystem;
    context.provider = NativeAudioCleanup::provider;
    // A fixed id and fixed clocks keep the published version the same on every run.
    context.makeID = [] { return test::versionId(1); };
    context.nowMs = [] { return std::int64_t{1'767'348'300'000}; };
    context.monotonicMs = [] { return 0.0; };
    const AudioCleanupResult result = AudioCleanupJob::clean(
        test::kCleanupMeetingId, inputs,
        [&](std::int64_t position) {
            AudioCleanupBlock block;
            block.frame = position;
            block.channels = 1;
            block.microphone.assign(480, 0.0f);
            block.reference.assign(480, 0.0f);
            // The 480,000 frames make 1,000 blocks of 480. A block that reached past the end would
            // keep its zeros.
            for (std::int64_t i = 0; i < 480 && position + i < frames; ++i) {
                block.microphone[i] = capture[position + i];
                block.reference[i] = render[position + i];
            }
            return block;
        },
        context, 600, [] { return false; }, [](const AudioCleanupProgress&) {});
    ASSERT_TRUE(result.completed());

    const std::string wave = test::readFileBytes(library.versions() / result.id / "microphone.wav");
    // A 44-byte header and two bytes for each mono frame: 960,044 bytes.
    ASSERT_EQ(static_cast<std::int64_t>(wave.size()), 44 + 2 * frames);
    std::vector<float> cleaned(frames);
    for (std::int64_t i = 0; i < frames; ++i) {
        // Joins two little-endian bytes. Going through unsigned bytes keeps the low one from
        // spreading its sign: 0x00 0xC0 becomes -16384, so -0.5.
        const auto value = static_cast<std::int16_t>(static_cast<std::uint8_t>(wave[44 + 2 * i]) |
                                                     (static_cast<std::uint8_t>(wave[45 + 2 * i]) << 8));
        cleaned[i] = value / 32768.0f;
    }
    // Compares the last five seconds only, since an adaptive canceller needs some time to learn
    // the echo path.
    const double before = energyDb(capture, 5 * 48000, 10 * 48000);
    const double after = energyDb(cleaned, 5 * 48000, 10 * 48000);
    EXPECT_GE(before - after, 10.0) << "before " << before << " dB, after " << after << " dB";
}

}  // namespace
}  // namespace orvane
