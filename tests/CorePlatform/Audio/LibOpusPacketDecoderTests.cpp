/*
 * Real Opus packets, encoded on the spot from sine tones, go through the decoder, and the size and
 * sound of the PCM that comes back are checked. The decoder keeps state between calls, so packets
 * go in encoding order into one decoder, and the last good decode after a run of rejected packets
 * shows that this state survived. Expected failures are caught as values, which lets a loop
 * compare error code and message for a whole table of cases.
 */
#include "CorePlatform/Audio/LibOpusPacketDecoder.hpp"

#include <gtest/gtest.h>

#include <opus.h>

#include "CoreDomain/AudioFormats/SavedAudioDecodeError.hpp"
#include "CorePlatform/Audio/AudioTestSignals.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"

namespace orvane {
namespace {

using testing::bestCorrelation;
using testing::samplesOf;
using testing::sineTone;

const std::string kCannotDecode =
    "This app cannot decode the saved audio. Your recording and original transcript are unchanged.";
const std::string kDecodeFailed =
    "The saved audio could not be decoded for processing. Your original recording is unchanged.";

// Encodes interleaved float PCM into packets of the given lengths, in turn.
class TestEncoder {
public:
    explicit TestEncoder(int channels) {
        int error = 0;
        encoder = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &error);
    }
    ~TestEncoder() { opus_encoder_destroy(encoder); }

    // `pcm` must hold frames times channels floats, and `frames` must be a length Opus can encode,
    // such as 960 (20 ms at 48 kHz). The buffer is then cut to the bytes written, because the
    // vector's size is what gives the packet's length.
    std::vector<std::uint8_t> packet(const float* pcm, int frames) {
        std::vector<std::uint8_t> out(4000);
        const int bytes = opus_encode_float(encoder, pcm, frames, out.data(), 4000);
        EXPECT_GT(bytes, 0);
        out.resize(size_t(bytes));
        return out;
    }

private:
    OpusEncoder* encoder;
};

SavedAudioDecodeError failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const SavedAudioDecodeError& error) {
        return error;
    }
    // Reached only when the action did not throw. Its code and text differ from those the tests
    // expect, so a missing failure shows up as a mismatch.
    return SavedAudioDecodeError(SavedAudioDecodeError::Code::timingInvalid, "no failure");
}

TEST(LibOpusPacketDecoder, DecodesExactlyFramesTimesChannelsTimesTwoBytes) {
    for (int channels : {1, 2}) {
        TestEncoder encoder(channels);
        // 960 frames need 960 floats in mono and 1920 in stereo. The decoded sizes are then 960 *
        // 1 * 2 = 1920 and 960 * 2 * 2 = 3840 bytes.
        const std::vector<float> tone = sineTone(960 * size_t(channels), 48000, 440, 0.3f);
        std::unique_ptr<OpusPacketDecoder> decoder = LibOpusDecoding().makeDecoder(channels);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(decoder->decode(encoder.packet(tone.data(), 960), 960).size(), size_t(960 * channels * 2))
                << channels;
        }
    }
}

TEST(LibOpusPacketDecoder, ChannelCountsOtherThanOneOrTwoCannotDecode) {
    for (int channels : {0, 3, -1, 8}) {
        const SavedAudioDecodeError error = failureOf([&] { LibOpusDecoding().makeDecoder(channels); });
        EXPECT_EQ(error, SavedAudioDecodeError(SavedAudioDecodeError::Code::sourceInitFailed, kCannotDecode))
            << channels;
    }
}

TEST(LibOpusPacketDecoder, BadPacketsFailToDecodeAndLeaveTheDecoderUsable) {
    TestEncoder encoder(1);
    const std::vector<float> tone = sineTone(960, 48000, 440, 0.3f);
    const std::vector<std::uint8_t> good = encoder.packet(tone.data(), 960);
    LibOpusPacketDecoder decoder(1);
    const SavedAudioDecodeError failed(SavedAudioDecodeError::Code::decodeFailed, kDecodeFailed);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        int frames;
    };
    // The low two bits of a packet's first byte are its frame-count code. Code 3 needs a count
    // byte; code 2 needs a length, and 0xfb announces 251 bytes where none follow. The remaining
    // cases pair a valid 960-frame packet with a wrong length, the last one frame above 120 ms *
    // 48 = 5760.
    const Case cases[] = {
        {"code 3 with a count of 0", {0x03, 0x00}, 960},
        {"code 3 without its count byte", {0x03}, 960},
        {"code 2 with a length past the end", {0x02, 0xfb}, 960},
        {"more frames announced than the packet holds", good, 1920},
        {"fewer frames announced than the packet holds", good, 480},
        {"no frames", good, 0},
        {"above 120 ms", good, 5761},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf([&] { decoder.decode(c.packet, c.frames); }), failed) << c.name;
    }
    // The same decoder has rejected every case by now and must still give 960 mono frames of two
    // bytes.
    EXPECT_EQ(decoder.decode(good, 960).size(), 1920u);
}

TEST(LibOpusPacketDecoder, AChangeOfPacketSizeDecodesContinuously) {
    TestEncoder encoder(1);
    const std::vector<float> tone = sineTone(48000, 48000, 440, 0.3f);
    LibOpusPacketDecoder decoder(1);
    std::vector<float> decoded;
    size_t at = 0;
    // 20 ms packets, then 60 ms packets, then 20 ms again.
    for (int frames : {960, 960, 960, 960, 960, 2880, 2880, 2880, 960, 960, 960}) {
        const std::vector<std::uint8_t> pcm = decoder.decode(encoder.packet(tone.data() + at, frames), frames);
        ASSERT_EQ(pcm.size(), size_t(frames) * 2);
        const std::vector<float> samples = samplesOf(pcm);
        decoded.insert(decoded.end(), samples.begin(), samples.end());
        at += size_t(frames);
    }
    // The stretch around both switches follows the source without a break.
    const size_t from = 960 * 3;
    // The packets total 16,320 frames, with size changes at 4,800 and 13,440. The source stretch
    // runs from 2,880 to 15,360 and so spans both; the output runs 960 samples further, leaving
    // room for the codec's delay.
    const std::vector<float> source(tone.begin() + long(from), tone.begin() + long(at - 960));
    const std::vector<float> output(decoded.begin() + long(from), decoded.end());
    EXPECT_GT(bestCorrelation(source, output, 1000), 0.95);
}

TEST(LibOpusPacketDecoder, AnEmptyPacketIsConcealedWithTheRequestedLength) {
    LibOpusPacketDecoder decoder(2);
    const std::vector<std::uint8_t> first = decoder.decode({}, 960);
    ASSERT_EQ(first.size(), 3840u);
    for (std::uint8_t byte : first) ASSERT_EQ(byte, 0);  // nothing decoded yet: silence
}

}  // namespace
}  // namespace orvane
