// The microphone's whole path on disk: the fixture microphone plays a known
// signal, its packets go through the live WebM muxer into the meeting folder's
// "microphone.webm", and the saved-audio decoder reads it back. The decoded
// audio may lag its timestamps by libopus's look-ahead (the track keeps
// pre-skip 0), and by no more.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Recording/RecordingFiles.hpp"
#include "CoreDomain/AudioFormats/WebMOpusMuxer.hpp"
#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"
#include "CorePlatform/Audio/FixtureMicrophone.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

constexpr int roundTripRate = 48000;
// libopus's encoder look-ahead at 48 kHz (OPUS_GET_LOOKAHEAD).
constexpr std::int64_t roundTripLookAhead = 312;

// One second of low-passed noise (which Opus keeps close to its waveform)
// under a slowly varying level: no two stretches alike, so the correlation has
// a single clear peak.
std::vector<std::int16_t> roundTripSignal() {
    std::vector<std::int16_t> samples(roundTripRate);
    std::uint32_t seed = 12345;
    double smooth = 0, smoother = 0;
    for (std::size_t index = 0; index < samples.size(); ++index) {
        seed = seed * 1664525u + 1013904223u;
        smooth += 0.2 * (static_cast<double>(static_cast<std::int32_t>(seed >> 8) - (1 << 23)) / (1 << 23) - smooth);
        smoother += 0.2 * (smooth - smoother);
        const double noise = 3 * smoother;
        const double at = static_cast<double>(index);
        const double envelope = 0.2 + 0.6 * std::fabs(std::sin(at * 0.0007 + 0.3 * std::sin(at * 0.00011)));
        samples[index] = static_cast<std::int16_t>(std::lround(noise * envelope * 20000));
    }
    return samples;
}

void writeRoundTripWave(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
    std::string file;
    auto put = [&](std::uint32_t value, int bytes) {
        for (int index = 0; index < bytes; ++index) file += static_cast<char>((value >> (8 * index)) & 0xFF);
    };
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    file += "RIFF";
    put(36 + dataBytes, 4);
    file += "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(roundTripRate, 4);
    put(roundTripRate * 2, 4);
    put(2, 2);
    put(16, 2);
    file += "data";
    put(dataBytes, 4);
    for (const std::int16_t sample : samples) put(static_cast<std::uint16_t>(sample), 2);
    std::ofstream(path, std::ios::binary) << file;
}

std::vector<double> pcm16Samples(const std::vector<std::uint8_t>& pcm) {
    std::vector<double> samples(pcm.size() / 2);
    for (std::size_t index = 0; index < samples.size(); ++index) {
        samples[index] = static_cast<std::int16_t>(pcm[2 * index] | pcm[2 * index + 1] << 8);
    }
    return samples;
}

// The lag (0...maxLag, as far as `later` reaches) at which `later` best
// matches `earlier` over earlier[from, to), with its normalized correlation.
std::pair<std::int64_t, double> bestLag(const std::vector<double>& earlier, const std::vector<double>& later,
                                        std::int64_t from, std::int64_t to, std::int64_t maxLag) {
    std::pair<std::int64_t, double> best{-1, -2};
    for (std::int64_t lag = 0; lag <= maxLag && to + lag <= static_cast<std::int64_t>(later.size()); ++lag) {
        double product = 0, earlierEnergy = 0, laterEnergy = 0;
        for (std::int64_t index = from; index < to; ++index) {
            const double a = earlier[static_cast<std::size_t>(index)];
            const double b = later[static_cast<std::size_t>(index + lag)];
            product += a * b;
            earlierEnergy += a * a;
            laterEnergy += b * b;
        }
        const double correlation = product / std::sqrt(earlierEnergy * laterEnergy + 1e-9);
        if (correlation > best.second) best = {lag, correlation};
    }
    return best;
}

TEST(MicrophoneRoundTrip, DecodedMicrophoneLagsItsTimestampsByAtMostTheLookAhead) {
    test::TempFolder fixture("orvane-round-trip-fixture");
    writeRoundTripWave(fixture.path() / "microphone.wav", roundTripSignal());

    // What the recording hands on: every packet in order, and the PCM the
    // packets were made from, on the same 48 kHz timeline.
    std::mutex lock;
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<double> played;
    std::vector<std::string> events;
    MicrophoneSink sink{[&](const MicrophoneAudio& audio) {
                            std::lock_guard guard(lock);
                            for (const auto& packet : audio.packets) packets.push_back(packet);
                            if (audio.pcm.empty()) return;
                            EXPECT_EQ(audio.pcmStartFrame, static_cast<std::int64_t>(played.size()));
                            const auto samples = pcm16Samples(audio.pcm);
                            played.insert(played.end(), samples.begin(), samples.end());
                        },
                        [&](MicrophoneHealth health) {
                            std::lock_guard guard(lock);
                            events.emplace_back(microphoneHealthText(health));
                        },
                        [&](const std::string& message) {
                            std::lock_guard guard(lock);
                            events.push_back("failed: " + message);
                        }};

    std::atomic<double> clock{0};
    FixtureMicrophone microphone(fixture.path().string(), 10, [&] { return clock.load(); });
    const OpenedMicrophone opened = microphone.open(std::nullopt);
    ASSERT_EQ(opened.sampleRate, roundTripRate);
    microphone.record(sink);
    // Two seconds: the one-second file plays twice, so the loop's seam is inside.
    clock = 2.0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        {
            std::lock_guard guard(lock);
            if (played.size() >= 2u * roundTripRate) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the fixture microphone delivered too little";
        std::this_thread::sleep_for(5ms);
    }
    microphone.close();

    std::lock_guard guard(lock);
    ASSERT_EQ(played.size(), 2u * roundTripRate);
    EXPECT_TRUE(events.empty());
    // The padded packets of the close carry the look-ahead's worth of audio.
    ASSERT_GE(static_cast<std::int64_t>(packets.size()) * 960, 2 * roundTripRate + roundTripLookAhead);

    // The meeting folder's microphone track, written as a recording writes it.
    PosixCoreFileSystem fileSystem;
    test::TempFolder library("orvane-round-trip-library");
    RecordingFiles::Metadata metadata;
    metadata.id = "round-trip";
    metadata.startedAtMs = 1'714'554'187'250;
    RecordingFiles files(fileSystem, library.path().string(), metadata, PcmWaveFormat(1, 48000),
                         WebMOpusMuxer::header(1, 7, "Orvane"));
    files.setMicrophoneStart(0);
    WebMOpusMuxer muxer(2000);
    for (std::size_t index = 0; index < packets.size(); ++index) {
        const auto timestampMs = static_cast<std::int64_t>(index) * 20;
        if (auto cluster = muxer.append(packets[index], timestampMs)) files.appendMicrophone(*cluster);
    }
    if (auto last = muxer.flush()) files.appendMicrophone(*last);
    files.complete(1'714'554'189'250);

    const std::filesystem::path track = library.path() / "round-trip" / "microphone.webm";
    ASSERT_TRUE(std::filesystem::exists(track));
    std::ifstream stream(track, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    SavedAudioFile file;
    file.source = "microphone";
    file.bytes = static_cast<std::int64_t>(bytes.size());
    file.read = [&bytes](std::int64_t offset, std::int64_t count) {
        const auto start = std::min<std::int64_t>(offset, static_cast<std::int64_t>(bytes.size()));
        const auto end = std::min<std::int64_t>(start + count, static_cast<std::int64_t>(bytes.size()));
        return std::vector<std::uint8_t>(bytes.begin() + start, bytes.begin() + end);
    };
    std::vector<double> decoded;
    LibOpusDecoding opus;
    const DecodedSavedAudio summary = SavedAudioDecoder::decode(file, &opus, {}, [&](const SavedAudioChunk& chunk) {
        // Every chunk stands where its timestamp says, one after the other.
        EXPECT_DOUBLE_EQ(chunk.startMs * 48, static_cast<double>(decoded.size()));
        const auto samples = pcm16Samples(chunk.pcm);
        decoded.insert(decoded.end(), samples.begin(), samples.end());
    });
    EXPECT_EQ(summary.sampleRate, roundTripRate);
    EXPECT_EQ(summary.channels, 1);
    ASSERT_GE(static_cast<std::int64_t>(decoded.size()), 2 * roundTripRate + roundTripLookAhead);

    // Near the start, across the loop's seam and at the very end (whose audio
    // only the closing packets carry), the decoded audio is the played audio,
    // late by the same few samples.
    struct Window {
        const char* name;
        std::int64_t from;
    };
    for (const Window& window :
         {Window{"start", 2'400}, Window{"seam", roundTripRate - 4'800}, Window{"end", 2 * roundTripRate - 4'800}}) {
        SCOPED_TRACE(window.name);
        const auto [lag, correlation] = bestLag(played, decoded, window.from, window.from + 4'800, 1'000);
        EXPECT_GT(correlation, 0.9) << "lag " << lag;
        EXPECT_GE(lag, 0);
        EXPECT_LE(lag, roundTripLookAhead) << "correlation " << correlation;
    }
}

}  // namespace
}  // namespace orvane
