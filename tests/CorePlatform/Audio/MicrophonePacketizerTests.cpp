/*
 * Microphone buffers go into the packetizer, and a recording sink keeps the PCM, start frames,
 * peaks and Opus packets that come out. The tests follow one 48 kHz frame count through plain
 * input, resampled input, gaps and the final flush, since start frames and packet counts must both
 * agree with it. Some decode the packets again to show that the sound survives, including the last
 * samples, which the encoder holds back until it is drained. Finishing ends a packetizer's use:
 * later calls deliver nothing.
 */
#include "CorePlatform/Audio/MicrophonePacketizer.hpp"

#include <gtest/gtest.h>

#include <opus.h>

#include "CoreDomain/Errors/RecordingError.hpp"
#include "CorePlatform/Audio/AudioTestSignals.hpp"
#include "CorePlatform/Audio/LibOpusPacketDecoder.hpp"

namespace orvane {
namespace {

using testing::bestCorrelation;
using testing::samplesOf;
using testing::sineTone;

// Records everything a packetizer hands to its sink.
struct RecordingSink {
    std::vector<MicrophoneAudio> audio;
    std::vector<std::string> failures;

    // The callbacks hold a pointer to this object, so it must stay in place for as long as the
    // packetizer may call them. Health reports are dropped.
    MicrophoneSink sink() {
        return MicrophoneSink{[this](const MicrophoneAudio& a) { audio.push_back(a); }, [](MicrophoneHealth) {},
                              [this](const std::string& m) { failures.push_back(m); }};
    }

    size_t packetCount() const {
        size_t n = 0;
        for (const auto& a : audio) n += a.packets.size();
        return n;
    }
};

int packetFrames(const std::vector<std::uint8_t>& packet) {
    // The length is read from the packet's own header without decoding it, so the decoder can be
    // asked for exactly the frames the packet carries.
    return opus_packet_get_nb_samples(packet.data(), opus_int32(packet.size()), 48000);
}

TEST(MicrophonePacketizer, PassesFortyEightKilohertzThroughAndCountsFrames) {
    RecordingSink out;
    MicrophonePacketizer packetizer(out.sink());
    const std::vector<float> tone = sineTone(480 * 4, 48000, 440, 0.5f);
    for (size_t call = 0; call < 4; ++call) {
        packetizer.encode(PCMBuffer{48000, std::vector<float>(tone.begin() + long(call * 480),
                                                              tone.begin() + long((call + 1) * 480))},
                          0);
    }
    ASSERT_EQ(out.audio.size(), 4u);
    for (size_t call = 0; call < 4; ++call) {
        const MicrophoneAudio& audio = out.audio[call];
        EXPECT_EQ(audio.pcmStartFrame, std::int64_t(call * 480));
        // 480 mono frames at two bytes each.
        ASSERT_EQ(audio.pcm.size(), 960u);
        EXPECT_NEAR(audio.peak, 0.5f, 0.01f);
        // A packet completes on every second 10 ms buffer.
        EXPECT_EQ(audio.packets.size(), call % 2 == 0 ? 0u : 1u) << call;
        for (const auto& packet : audio.packets) EXPECT_EQ(packetFrames(packet), 960);
    }
    // The PCM copy is the input as PCM16.
    const std::vector<float> first = samplesOf(out.audio[0].pcm);
    // The tolerance is two PCM16 steps, enough for the loss from cutting to an integer.
    for (size_t i = 0; i < first.size(); ++i) ASSERT_NEAR(first[i], tone[i], 1.0 / 16384);
    EXPECT_TRUE(out.failures.empty());
}

TEST(MicrophonePacketizer, ResamplesOtherRatesAndAdvancesByTheFramesProduced) {
    RecordingSink out;
    MicrophonePacketizer packetizer(out.sink());
    const size_t calls = 200;  // two seconds of 10 ms buffers at 44.1 kHz
    for (size_t call = 0; call < calls; ++call) {
        // The last argument moves the tone on by 441 samples a call, so neighbouring buffers join
        // without a jump in phase.
        packetizer.encode(PCMBuffer{44100, sineTone(441, 44100, 1000, 0.5f, call * 441)}, 0);
    }
    ASSERT_FALSE(out.audio.empty());
    std::int64_t expectedStart = 0;
    std::vector<float> pcm;
    for (const MicrophoneAudio& audio : out.audio) {
        EXPECT_EQ(audio.pcmStartFrame, expectedStart);
        const size_t frames = audio.pcm.size() / 2;
        EXPECT_GE(frames, 1u);
        // 441 frames at 44.1 kHz make 480 at 48 kHz; the extra 64 allow for output that arrives
        // unevenly.
        EXPECT_LE(frames, 480u + 64u);
        expectedStart += std::int64_t(frames);
        const std::vector<float> samples = samplesOf(audio.pcm);
        pcm.insert(pcm.end(), samples.begin(), samples.end());
    }
    // All but the resampler's own delay comes out, at 48 kHz.
    EXPECT_LE(expectedStart, std::int64_t(calls * 480));
    // 200 calls stand for 96,000 output frames, of which at most 4,800 (100 ms) may still be held
    // back, as nothing is flushed here.
    EXPECT_GE(expectedStart, std::int64_t(calls * 480 - 4800));
    // Still a 1 kHz tone: 48 samples a period at 48 kHz.
    const std::vector<float> reference = sineTone(4800, 48000, 1000, 0.5f);
    EXPECT_GT(bestCorrelation(reference, std::vector<float>(pcm.end() - 9600, pcm.end()), 48), 0.99);
    // The division rounds down because a part-filled packet stays inside until a flush.
    EXPECT_EQ(out.packetCount(), size_t(expectedStart / 960));
}

TEST(MicrophonePacketizer, AGapIsEncodedAsSilenceAndSkippedInThePCM) {
    RecordingSink out;
    MicrophonePacketizer packetizer(out.sink());
    packetizer.encode(PCMBuffer{48000, sineTone(480, 48000, 440, 0.5f)}, 0);
    // The second argument is the number of frames missing before this buffer, here 9,600 or 200
    // ms. It moves the start frame to 10,080 while the PCM still holds just the 480 real frames.
    packetizer.encode(PCMBuffer{48000, sineTone(480, 48000, 440, 0.5f)}, 9600);
    ASSERT_EQ(out.audio.size(), 2u);
    EXPECT_EQ(out.audio[1].pcmStartFrame, 480 + 9600);
    EXPECT_EQ(out.audio[1].pcm.size(), 960u);
    // 480 + 9,600 + 480 frames fill eleven 960-frame packets.
    EXPECT_EQ(out.audio[1].packets.size(), 11u);
    packetizer.encode(PCMBuffer{48000, sineTone(480, 48000, 440, 0.5f)}, 0);
    // The gap counts once: the next buffer starts at 10,560, straight after the one before it.
    EXPECT_EQ(out.audio[2].pcmStartFrame, 480 + 9600 + 480);
}

TEST(MicrophonePacketizer, FinishFlushesOnceAndEndsEncoding) {
    RecordingSink out;
    MicrophonePacketizer packetizer(out.sink());
    // 1,500 frames fill one packet and leave 540 waiting, so the flush has real audio to send.
    // With the look-ahead, 1,812 frames need covering, which takes two packets.
    packetizer.encode(PCMBuffer{48000, sineTone(1500, 48000, 440, 0.5f)}, 0);
    const size_t before = out.audio.size();
    packetizer.finish();
    ASSERT_EQ(out.audio.size(), before + 1);
    const MicrophoneAudio& flush = out.audio.back();
    EXPECT_TRUE(flush.pcm.empty());
    EXPECT_EQ(flush.peak, 0.0f);
    // The flush adds no PCM, so its start frame is simply the end of the input.
    EXPECT_EQ(flush.pcmStartFrame, 1500);
    EXPECT_FALSE(flush.packets.empty());
    // Every input frame, delayed by the encoder's look-ahead, is covered by a packet.
    EXPECT_GE(out.packetCount() * 960, 1500u + 312u);

    packetizer.finish();
    packetizer.encode(PCMBuffer{48000, sineTone(960, 48000, 440, 0.5f)}, 0);
    // Neither the second finish nor the late buffer may reach the sink.
    EXPECT_EQ(out.audio.size(), before + 1);
    EXPECT_TRUE(out.failures.empty());
}

TEST(MicrophonePacketizer, FinishWithoutAudioDeliversNothing) {
    RecordingSink out;
    MicrophonePacketizer packetizer(out.sink());
    packetizer.finish();
    EXPECT_TRUE(out.audio.empty());
}

TEST(MicrophonePacketizer, EncodedToneDecodesBackToTheSameTone) {
    RecordingSink out;
    MicrophonePacketizer packetizer(out.sink());
    const std::vector<float> tone = sineTone(48000, 48000, 440, 0.4f);
    for (size_t at = 0; at < tone.size(); at += 480) {
        packetizer.encode(PCMBuffer{48000, std::vector<float>(tone.begin() + long(at), tone.begin() + long(at + 480))},
                          0);
    }
    packetizer.finish();

    LibOpusPacketDecoder decoder(1);
    std::vector<float> decoded;
    for (const MicrophoneAudio& audio : out.audio) {
        for (const auto& packet : audio.packets) {
            // One decoder takes the packets in order, since each decode builds on the state the
            // previous one left.
            const std::vector<float> samples = samplesOf(decoder.decode(packet, packetFrames(packet)));
            decoded.insert(decoded.end(), samples.begin(), samples.end());
        }
    }
    ASSERT_GE(decoded.size(), tone.size());
    EXPECT_GT(bestCorrelation(tone, decoded, 1000), 0.95);
}

// libopus delays its output by its look-ahead (312 frames at 48 kHz for this
// application), and a decoder drops as many leading samples. The end of the
// recording must still come out whole, also when it ends on a packet boundary.
TEST(OpusPacketEncoder, TheEndOfARecordingSurvivesTheLookAhead) {
    constexpr size_t lookahead = 312;
    // The lengths end on a packet boundary, one frame past it, 700 past it and one short of the
    // next. With 312 added, the first two need 51 packets; the others need 52, as 700 + 312 =
    // 1,012 is more than one packet holds.
    for (const size_t frames : {size_t{960} * 50, size_t{960} * 50 + 1, size_t{960} * 50 + 700, size_t{960} * 51 - 1}) {
        SCOPED_TRACE(frames);
        OpusPacketEncoder encoder(96000);
        const std::vector<float> tone = sineTone(frames, 48000, 440, 0.4f);
        std::vector<std::vector<std::uint8_t>> packets;
        for (size_t at = 0; at < frames; at += 480) {
            // The last buffer may be short: 48,001 frames end in a buffer of one.
            const size_t end = std::min(frames, at + 480);
            for (auto& packet : encoder.encode(
                     PCMBuffer{48000, std::vector<float>(tone.begin() + long(at), tone.begin() + long(end))})) {
                packets.push_back(std::move(packet));
            }
        }
        // Draining must come after the last encode and its packets must go last, as they carry the
        // end of the tone.
        for (auto& packet : encoder.drain(true)) packets.push_back(std::move(packet));

        LibOpusPacketDecoder decoder(1);
        std::vector<float> decoded;
        for (const auto& packet : packets) {
            const std::vector<float> samples = samplesOf(decoder.decode(packet, packetFrames(packet)));
            decoded.insert(decoded.end(), samples.begin(), samples.end());
        }
        // Every input frame has a decoded sample once the look-ahead is skipped.
        ASSERT_GE(decoded.size(), frames + lookahead);
        const std::vector<float> aligned(decoded.begin() + long(lookahead), decoded.begin() + long(lookahead + frames));
        // The last 312 frames are the tone, not silence or nothing.
        const std::vector<float> tail(tone.end() - long(lookahead), tone.end());
        const std::vector<float> decodedTail(aligned.end() - long(lookahead), aligned.end());
        double energy = 0;
        for (const float sample : decodedTail) energy += double(sample) * sample;
        // A sine of amplitude 0.4 has a mean power of 0.4 * 0.4 / 2 = 0.08. Asking for half of
        // that, 0.04, rules out a tail that is mostly silence.
        EXPECT_GT(energy / double(lookahead), 0.4 * 0.4 / 2 * 0.5);
        EXPECT_GT(bestCorrelation(tail, decodedTail, 8), 0.9);
    }
}

TEST(OpusPacketEncoder, AnEncoderThatCannotBeSetUpIsUnavailable) {
    try {
        // The constructor itself must throw. If it does not, FAIL ends the test here.
        OpusPacketEncoder encoder(-5);
        FAIL() << "made an encoder with a negative bit rate";
    } catch (const RecordingError& error) {
        EXPECT_EQ(error, RecordingError("The microphone audio encoder is unavailable.", -32000));
    }
}

}  // namespace
}  // namespace orvane
