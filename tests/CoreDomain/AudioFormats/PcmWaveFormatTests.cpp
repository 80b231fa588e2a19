/*
 * Checks the 44-byte header of a 16-bit PCM WAV file and the limits that keep its fields from
 * overflowing. Format limits are tested when the object is built, and data lengths by validate and
 * by header, which must refuse the same values with the same message. The last test writes a real
 * file and has ffprobe read it back.
 */
#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/AudioFormats/ContainerFiles.hpp"
#include "HexBytes.hpp"

namespace orvane {
namespace {

using test::hexBytes;

const std::string invalidFormat = "Invalid PCM16 WAV sample rate or channel count.";
const std::string invalidLength = "Invalid PCM16 WAV data length.";
const std::string riffLimit = "The WAV recording reached the 4 GB RIFF limit. Stop this recording and start a new one.";
const std::string partialFrame = "PCM16 WAV chunks must contain complete audio frames.";

// Returns the message of a RecordingError, or nullopt when nothing is thrown. It also checks the
// RPC code, so each refusal in these tests must carry -32602.
std::optional<std::string> failure(auto&& body) {
    try {
        body();
        return std::nullopt;
    } catch (const RecordingError& error) {
        EXPECT_EQ(error.rpcCode(), -32602);
        return error.message();
    }
}

TEST(PcmWaveFormat, MonoHeaderAt48kHz) {
    const PcmWaveFormat format(1, 48000);
    // 96,000 bytes are one second of mono audio, so the data size and the byte rate are both 00 77
    // 01 00. The RIFF size is 36 more, for the header bytes that follow that field.
    const auto header = format.header(96000);
    EXPECT_EQ(std::vector(header.begin(), header.end()),
              hexBytes("52 49 46 46 24 77 01 00 57 41 56 45 66 6D 74 20 10 00 00 00 01 00 01 00 "
                       "80 BB 00 00 00 77 01 00 02 00 10 00 64 61 74 61 00 77 01 00"));
    EXPECT_EQ(format.frameBytes(), 2);
}

TEST(PcmWaveFormat, HeaderSizeFields) {
    const PcmWaveFormat format(1, 48000);
    // Header fields are little-endian. The top byte is made unsigned before the shift by 24, which
    // could otherwise run into the sign bit of an int.
    auto riff = [](const auto& h) { return std::uint32_t(h[4]) | h[5] << 8 | h[6] << 16 | std::uint32_t(h[7]) << 24; };
    auto data = [](const auto& h) {
        return std::uint32_t(h[40]) | h[41] << 8 | h[42] << 16 | std::uint32_t(h[43]) << 24;
    };
    EXPECT_EQ(riff(format.header(0)), 36U);
    EXPECT_EQ(data(format.header(0)), 0U);
    // The maximum is 4,294,967,259, so one less plus 36 gives 4,294,967,294, which still fits the
    // 32-bit field.
    EXPECT_EQ(riff(format.header(PcmWaveFormat::maximumDataBytes - 1)), 4'294'967'294U);
    const PcmWaveFormat stereo(2, 16000);
    const auto h = stereo.header(8);
    // These bytes are 2 channels, 16,000 Hz, 64,000 bytes per second, 4 bytes per frame and 16
    // bits per sample.
    EXPECT_EQ(std::vector(h.begin() + 22, h.begin() + 36), hexBytes("02 00 80 3E 00 00 00 FA 00 00 04 00 10 00"));
}

TEST(PcmWaveFormat, DataLengthValidation) {
    struct Case {
        int channels;
        std::int64_t bytes;
        std::optional<std::string> message;
    };
    const std::vector<Case> cases = {
        {1, 0, std::nullopt},
        {1, 4'294'967'258, std::nullopt},
        {1, 4'294'967'260, riffLimit},
        {1, 4'294'967'259, partialFrame},  // the limit is odd, so mono cannot reach it
        {3, 4'294'967'259, partialFrame},
        {2, 8, std::nullopt},
        {2, 6, partialFrame},  // one and a half stereo frames
        {2, 5, partialFrame},
        {2, -1, invalidLength},
        {2, -3, invalidLength},  // the sign is tested before the frame size
    };
    for (const auto& c : cases) {
        const PcmWaveFormat format(c.channels, 48000);
        EXPECT_EQ(failure([&] { format.validate(c.bytes); }), c.message) << c.channels << " " << c.bytes;
        // header must apply the same checks as validate, so that no header is produced for a
        // length it can't describe.
        EXPECT_EQ(failure([&] { format.header(c.bytes); }), c.message) << c.channels << " " << c.bytes;
    }
}

TEST(PcmWaveFormat, TheRiffLimitIsTestedBeforeWholeFrames) {
    // The limit itself is odd, so it passes the range test and fails only as a partial frame.
    const PcmWaveFormat mono(1, 8000);
    EXPECT_EQ(failure([&] { mono.validate(PcmWaveFormat::maximumDataBytes); }), partialFrame);
    EXPECT_EQ(failure([&] { mono.validate(PcmWaveFormat::maximumDataBytes + 1); }), riffLimit);
}

TEST(PcmWaveFormat, FormatLimits) {
    struct Case {
        int channels;
        int sampleRate;
        bool valid;
    };
    // Two fields set these limits. Bytes per frame must fit 16 bits, so 32767 channels pass with
    // 65,534 and 32768 fail. Bytes per second must fit 32 bits: stereo at 1,073,741,823 Hz gives
    // 4,294,967,292 and passes, while 1 Hz more gives 2^32 and fails.
    const std::vector<Case> cases = {
        {0, 48000, false},  {32768, 48000, false}, {-1, 48000, false},   {2, 1073741824, false}, {1, 0, false},
        {1, -48000, false}, {1, 2147483647, true}, {32767, 65536, true}, {32767, 65539, false},  {2, 1073741823, true},
    };
    for (const auto& c : cases) {
        const auto message = failure([&] { PcmWaveFormat(c.channels, c.sampleRate); });
        EXPECT_EQ(message, c.valid ? std::nullopt : std::optional(invalidFormat)) << c.channels << " " << c.sampleRate;
    }
    EXPECT_EQ(PcmWaveFormat(2, 48000), PcmWaveFormat(2, 48000));
    EXPECT_NE(PcmWaveFormat(2, 48000), PcmWaveFormat(1, 48000));
}

TEST(PcmWaveFormat, FfprobeReadsTheWrittenFile) {
    const auto ffprobe = test::findProgram("ffprobe");
    if (!ffprobe) GTEST_SKIP() << "ffprobe is not installed";
    // Written as the computer-audio track is: a header for no data, the samples, the final header.
    test::TempFolder folder;
    const PcmWaveFormat format(2, 48000);
    // 48,000 frames of 4 bytes, times 1.5, make the duration of 1.5 seconds expected below.
    const std::vector<std::uint8_t> samples(48000 * 4 * 3 / 2, 0x01);
    {
        test::File file(folder / "system-audio.wav", O_WRONLY | O_CREAT | O_EXCL);
        file.write(format.header(0), 0);
        // The samples start right behind the space of the first header, so the final header can
        // replace it without moving them.
        file.write(samples, PcmWaveFormat::headerBytes);
        file.write(format.header(static_cast<std::int64_t>(samples.size())), 0);
    }
    const auto run = test::runTool(
        folder, *ffprobe,
        {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels:format=format_name,duration", "-of",
         "default=noprint_wrappers=1", (folder / "system-audio.wav").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    // With the log level at error, output here would mean that ffprobe found a fault in the file.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "codec_name=pcm_s16le\nsample_rate=48000\nchannels=2\nformat_name=wav\nduration=1.500000\n");
}

}  // namespace
}  // namespace orvane
