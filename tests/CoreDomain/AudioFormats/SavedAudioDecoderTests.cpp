/*
 * Checks how SavedAudioDecoder::decode turns a saved WAV or Opus WebM track into timed PCM16
 * chunks, and which error comes back for a track it refuses. Helpers build tracks in memory; the
 * fixture writes them to a temporary folder and opens them with a read callback on a real
 * descriptor, keeping a record of the reads asked for and the chunks delivered. Accepted tracks
 * are compared by timing, frame count and samples, refused ones by their error. The fixture clears
 * the chunks before a decode but not the reads, so a test that decodes repeatedly and inspects
 * reads must clear them itself.
 */
#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <opus.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreDomain/AudioFormats/WebMOpusMuxer.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"

namespace orvane {
namespace {

using Code = SavedAudioDecodeError::Code;
using Bytes = std::vector<std::uint8_t>;

// The expected texts are spelled out here and not taken from the decoder, so the tests also pin
// the exact wording.
const std::string kTiming =
    "The saved audio has invalid or unsupported timing, duration, or sample data. Reprocessing stopped.";
const std::string kAppAudio = "The saved app-audio timing cannot be represented accurately. Reprocessing stopped.";
const std::string kCannotDecode =
    "This app cannot decode the saved audio. Your recording and original transcript are unchanged.";
const std::string kNoAudio = "The saved track has no decodable audio. Your original transcript is unchanged.";
const std::string kCouldNotRead =
    "The saved audio could not be read for reprocessing. Your original audio and transcript are unchanged. Reload the "
    "meeting and try again.";
const std::string kCodec =
    "Reprocessing supports Orvane PCM16 WAV and Chromium Opus WebM recordings. This saved codec is not supported.";
const std::string kFormat =
    "This saved audio format is not supported for reprocessing. Use 16 or 48 kHz mono or stereo audio.";
const std::string kWebMTiming =
    "This WebM recording uses unsupported packet timing or audio trimming. Reprocessing stopped without changing your "
    "original transcript.";
const std::string kCouldNotDecode =
    "The saved audio could not be decoded for processing. Your original recording is unchanged.";

// The caller's own error, which must come back untouched.
struct CallerStop {
    // The number of chunks written when the caller stopped, so the test can tell that no further
    // write followed the throw.
    int at;
};

// Stores the low byte first, as RIFF fields need: 0x1234 becomes 34 12. Both bytes must already
// exist, since nothing here grows the buffer.
void put16(Bytes& b, size_t at, std::uint16_t v) {
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}
void put32(Bytes& b, size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = std::uint8_t(v >> (8 * i));
}

// PCM16 samples whose value encodes the frame and channel, so any misplaced byte shows.
Bytes rampPCM(std::int64_t frames, int channels) {
    Bytes pcm(size_t(frames * channels * 2));
    for (std::int64_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            // Frame 1 of channel 1 gives 7 + 13001 = 13008, stored as D0 32. The step of 7 is odd,
            // so within a channel a value returns only after 65536 frames.
            const auto value = std::uint16_t((f * 7 + c * 13001) & 0xffff);
            put16(pcm, size_t((f * channels + c) * 2), value);
        }
    }
    return pcm;
}

// Takes the data size in the header from the length of pcm. It also builds headers the decoder
// turns down, such as 44100 Hz or 3 channels, which the refusal test relies on.
Bytes wavFile(int channels, int rate, const Bytes& pcm) {
    const auto header = PcmWaveFormat(channels, rate).header(std::int64_t(pcm.size()));
    Bytes file(header.begin(), header.end());
    file.insert(file.end(), pcm.begin(), pcm.end());
    return file;
}

// Channel c carries c + 1 times the frequency, so 440 Hz on the left comes with 880 Hz on the
// right and swapped channels would spoil the comparison with the source. The samples are
// interleaved and the rate is fixed at 48000.
std::vector<float> tone(size_t frames, int channels, double hz) {
    std::vector<float> out(frames * size_t(channels));
    for (size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c)
            out[i * size_t(channels) + size_t(c)] = 0.3f * float(std::sin(2 * M_PI * hz * (c + 1) * double(i) / 48000));
    }
    return out;
}

// Opus packets of a tone, 20 ms each, from libopus.
std::vector<Bytes> opusPackets(int channels, int count) {
    int error = 0;
    // One encoder makes the whole run, because Opus carries state from packet to packet; a fresh
    // encoder for each packet would break the continuity of the tone.
    OpusEncoder* encoder = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &error);
    const std::vector<float> pcm = tone(size_t(960 * count), channels, 440);
    std::vector<Bytes> packets;
    for (int i = 0; i < count; ++i) {
        Bytes packet(4000);
        // 960 frames are 20 ms at 48 kHz. The offset counts interleaved values, hence the channel
        // factor: packet 2 in stereo starts at value 3840.
        const int bytes = opus_encode_float(encoder, pcm.data() + size_t(i * 960 * channels), 960, packet.data(), 4000);
        packet.resize(size_t(bytes));
        packets.push_back(packet);
    }
    opus_encoder_destroy(encoder);
    return packets;
}

// A WebM track written by the recorder's own muxer.
Bytes webmFile(int channels, const std::vector<Bytes>& packets, const std::vector<std::int64_t>& timestampsMs) {
    Bytes file = WebMOpusMuxer::header(std::uint8_t(channels), 0x1234, "orvane-tests");
    WebMOpusMuxer muxer(1000);
    for (size_t i = 0; i < packets.size(); ++i) {
        // append returns bytes only when it has a cluster to hand over. Packets still held after
        // the loop come out of flush, without which the end of the track would be missing. There
        // must be at least as many timestamps as packets.
        if (auto cluster = muxer.append(packets[i], timestampsMs[i]))
            file.insert(file.end(), cluster->begin(), cluster->end());
    }
    if (auto cluster = muxer.flush()) file.insert(file.end(), cluster->begin(), cluster->end());
    return file;
}

std::vector<std::int64_t> every20ms(size_t count) {
    std::vector<std::int64_t> out;
    for (size_t i = 0; i < count; ++i) out.push_back(std::int64_t(i * 20));
    return out;
}

// Writes tracks into a temporary folder and opens them for decoding through real descriptors.
class SavedAudioDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array.
        char pattern[] = "/tmp/orvane-saved-audio-XXXXXX";
        folder = mkdtemp(pattern);
    }
    void TearDown() override {
        // Descriptors stay open until the test ends because the read callbacks use them by number.
        // A SavedAudioFile from open must not be read after this point.
        for (int fd : descriptors) ::close(fd);
        std::filesystem::remove_all(folder);
    }

    std::string write(const std::string& name, const Bytes& bytes) {
        const std::string path = folder + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before open measures the file. An existing file of the same name is replaced, which lets
        // loops reuse one name.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

    SavedAudioFile open(const std::string& path, const std::string& source, bool isWAV, double offsetMs = 0) {
        // The leading :: selects the system call; a plain open would find this member function
        // instead.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        descriptors.push_back(fd);
        SavedAudioFile file;
        file.source = source;
        file.isWAV = isWAV;
        file.offsetMs = offsetMs;
        // The size is measured once, at opening. A file shortened on disk afterwards still claims
        // its old length, which is how the shrink test sets up its failure.
        file.bytes = std::int64_t(std::filesystem::file_size(path));
        file.read = [this, fd](std::int64_t offset, std::int64_t count) {
            // Noted before reading, so the list holds the count asked for even when fewer bytes
            // arrive or the read throws.
            reads.push_back({offset, count});
            Bytes out(static_cast<size_t>(count));
            size_t done = 0;
            while (done < out.size()) {
                // pread may return fewer bytes than asked, so the loop goes on from where it got
                // to. It takes an explicit offset and leaves the descriptor's own position alone.
                const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, off_t(offset) + off_t(done));
                if (n < 0) throw std::runtime_error(std::strerror(errno));
                // At the end of the file the result is cut to what was read. The decoder therefore
                // sees a short answer here, not an exception.
                if (n == 0) break;
                done += size_t(n);
            }
            out.resize(done);
            return out;
        };
        return file;
    }

    // Runs one decode with a check that never stops it. Clearing the chunks first keeps the
    // results of an earlier decode in the same test out of the comparison.
    DecodedSavedAudio decode(const SavedAudioFile& file, const OpusDecoding* opus = &libopus) {
        chunks.clear();
        return SavedAudioDecoder::decode(
            file, opus, [] {}, [this](const SavedAudioChunk& c) { chunks.push_back(c); });
    }

    // Returns the decoder's error for comparison. An exception of another type is not caught and
    // fails the test by itself.
    SavedAudioDecodeError failureOf(const SavedAudioFile& file, const OpusDecoding* opus = &libopus) {
        try {
            decode(file, opus);
        } catch (const SavedAudioDecodeError& error) {
            return error;
        }
        // Reached only when nothing was thrown. The text equals none of the expected messages, so
        // the cause is readable in the test output.
        return SavedAudioDecodeError(Code::timingInvalid, "decoded without a failure");
    }

    std::string folder;
    std::vector<int> descriptors;
    std::vector<std::pair<std::int64_t, std::int64_t>> reads;
    std::vector<SavedAudioChunk> chunks;
    // Static, because a default argument of a member function cannot name a non-static member. The
    // tests thus share one decoder object.
    static inline const LibOpusDecoding libopus{};
};

TEST_F(SavedAudioDecoderTest, TwelveSecondsOfWavComeAsHundredMillisecondChunksFromTwoReads) {
    const Bytes pcm = rampPCM(576000, 1);
    const SavedAudioFile file = open(write("a.wav", wavFile(1, 48000, pcm)), "microphone", true, 250);
    const DecodedSavedAudio result = decode(file);
    EXPECT_EQ(result, (DecodedSavedAudio{"microphone", 250.0, 250.0 + 12000, 576000, 48000, 1}));
    ASSERT_EQ(chunks.size(), 120u);
    Bytes joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].frames(), 4800);
        // The start includes the track's offset: chunk 3 begins at 250 + 300 = 550 ms.
        EXPECT_DOUBLE_EQ(chunks[i].startMs, 250.0 + double(i) * 100);
        EXPECT_EQ(chunks[i].source, "microphone");
        joined.insert(joined.end(), chunks[i].pcm.begin(), chunks[i].pcm.end());
    }
    EXPECT_EQ(joined, pcm);
    using Read = std::pair<std::int64_t, std::int64_t>;
    // The header is read alone, then the samples in large blocks. The first block is 109 whole
    // chunks of 4800 frames, 1,046,400 bytes; one more chunk would pass 1,048,576. The other 52800
    // frames are 11 chunks, which gives the 120 above.
    EXPECT_EQ(reads, (std::vector<Read>{{0, 44}, {44, 523200 * 2}, {44 + 523200 * 2, 52800 * 2}}));
}

TEST_F(SavedAudioDecoderTest, EachAcceptedWavFormatUsesItsChunkAndReadBlockSizes) {
    struct Case {
        int rate, channels;
        std::int64_t chunkFrames, blockFrames;
    };
    // Each block size here is the largest whole number of chunks that fits in 1,048,576 bytes. For
    // 48 kHz stereo that is 54 chunks of 4800 frames at 4 bytes each, or 259200 frames; a 55th
    // would need 1,056,000 bytes.
    for (const Case& c : {Case{48000, 1, 4800, 523200}, Case{48000, 2, 4800, 259200}, Case{16000, 1, 1600, 523200},
                          Case{16000, 2, 1600, 260800}}) {
        reads.clear();
        // The 100 extra frames force a second block, so there are three reads with the header. As
        // a block holds whole chunks, they also end up alone in the last chunk.
        const std::int64_t frames = c.blockFrames + 100;
        const Bytes pcm = rampPCM(frames, c.channels);
        const SavedAudioFile file = open(write("f.wav", wavFile(c.channels, c.rate, pcm)), "system-audio", true);
        const DecodedSavedAudio result = decode(file);
        EXPECT_EQ(result.sampleRate, c.rate);
        EXPECT_EQ(result.channels, c.channels);
        EXPECT_EQ(result.frameCount, frames);
        EXPECT_DOUBLE_EQ(result.endMs, double(frames) * 1000 / c.rate);
        ASSERT_EQ(reads.size(), 3u);
        EXPECT_EQ(reads[1].second, c.blockFrames * c.channels * 2) << c.rate << "/" << c.channels;
        EXPECT_EQ(chunks.front().frames(), c.chunkFrames);
        EXPECT_EQ(chunks.back().frames(), 100);
        EXPECT_EQ(chunks.back().channels, c.channels);
        Bytes joined;
        for (const auto& chunk : chunks) joined.insert(joined.end(), chunk.pcm.begin(), chunk.pcm.end());
        EXPECT_EQ(joined, pcm);
    }
}

TEST_F(SavedAudioDecoderTest, RefusesWavFilesOutsideTheAcceptedForm) {
    const Bytes good = wavFile(1, 48000, rampPCM(4800, 1));
    struct Case {
        const char* name;
        Bytes file;
        SavedAudioDecodeError error;
    };
    std::vector<Case> cases;
    // Changes a copy, so each case differs from the accepted file only by its own patch.
    auto patched = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    {
        // A LIST chunk between "fmt " and "data".
        Bytes withList(good.begin(), good.begin() + 36);
        const char list[] = "LIST\x04\x00\x00\x00INFO";
        // Twelve bytes are the ID, a little-endian size of 4 and the INFO payload. The array also
        // holds a terminating zero, which must stay out of the file.
        withList.insert(withList.end(), list, list + 12);
        withList.insert(withList.end(), good.begin() + 36, good.end());
        // The RIFF size is brought up to date so that the extra chunk is the only thing left to
        // refuse.
        put32(withList, 4, std::uint32_t(withList.size() - 8));
        cases.push_back({"extra chunk", withList, {Code::sourceInitFailed, kCodec}});
    }
    {
        // Both size fields keep their old values here, so the file is two bytes longer than its
        // header says.
        Bytes trailing = good;
        trailing.push_back(0);
        trailing.push_back(0);
        cases.push_back({"bytes after the data", trailing, {Code::sourceInitFailed, kCodec}});
    }
    cases.push_back({"not RIFF", patched([](Bytes& b) { b[0] = 'X'; }), {Code::sourceInitFailed, kCodec}});
    // The RIFF size alone disagrees with the file; the data size still fits.
    cases.push_back({"RIFF size too large",
                     patched([](Bytes& b) { put32(b, 4, std::uint32_t(b.size() - 8 + 2)); }),
                     {Code::sourceInitFailed, kCodec}});
    // The good file has 44 + 9600 = 9644 bytes and so a RIFF size of 9636. The cases around this
    // one write 9638, 9634 and 9600.
    cases.push_back({"RIFF size too small",
                     patched([](Bytes& b) { put32(b, 4, std::uint32_t(b.size() - 8 - 2)); }),
                     {Code::sourceInitFailed, kCodec}});
    cases.push_back({"RIFF size of the data alone",
                     patched([](Bytes& b) { put32(b, 4, std::uint32_t(b.size() - 44)); }),
                     {Code::sourceInitFailed, kCodec}});
    // Patches go to fixed offsets of the 44-byte header: format tag at 20, channels at 22, byte
    // rate at 28, bits per sample at 34. The right byte rate for this file would be 96000.
    cases.push_back({"float samples", patched([](Bytes& b) { put16(b, 20, 3); }), {Code::sourceInitFailed, kCodec}});
    cases.push_back({"8-bit samples", patched([](Bytes& b) { put16(b, 34, 8); }), {Code::sourceInitFailed, kCodec}});
    cases.push_back({"no channels", patched([](Bytes& b) { put16(b, 22, 0); }), {Code::sourceInitFailed, kCodec}});
    cases.push_back(
        {"wrong byte rate", patched([](Bytes& b) { put32(b, 28, 1000); }), {Code::sourceInitFailed, kCodec}});
    // This header and the next are well formed for their rate and channels, so the error names the
    // unsupported format and not the codec.
    cases.push_back({"44.1 kHz", wavFile(1, 44100, rampPCM(4410, 1)), {Code::sourceInitFailed, kFormat}});
    cases.push_back({"3 channels", wavFile(3, 48000, rampPCM(480, 3)), {Code::sourceInitFailed, kFormat}});
    {
        // An odd data size for mono 16-bit, with a header that is otherwise consistent.
        Bytes odd = good;
        // 9601 data bytes make 4800 frames and one stray byte. Both size fields are raised to
        // match, so only the frame check can object, and it reports timing, not codec.
        odd.push_back(0);
        put32(odd, 4, std::uint32_t(odd.size() - 8));
        put32(odd, 40, std::uint32_t(odd.size() - 44));
        cases.push_back({"part of a frame", odd, {Code::timingInvalid, kTiming}});
    }
    // A header with a data size of 0 is a valid file without audio, so the complaint is about
    // missing audio and not about the format.
    cases.push_back({"header only", wavFile(1, 48000, {}), {Code::decodeFailed, kNoAudio}});
    cases.push_back(
        {"shorter than a header", Bytes(good.begin(), good.begin() + 30), {Code::sourceReadFailed, kCouldNotRead}});
    for (const Case& c : cases) {
        const SavedAudioFile file = open(write("bad.wav", c.file), "microphone", true);
        EXPECT_EQ(failureOf(file), c.error) << c.name;
    }
}

TEST_F(SavedAudioDecoderTest, PlacementMustStayInsideEightHours) {
    const std::string path = write("t.wav", wavFile(1, 16000, rampPCM(1600, 1)));  // 100 ms
    struct Case {
        double offsetMs;
        bool passes;
    };
    // Eight hours are 28,800,000 ms, and the whole track must fit. With 100 ms of audio, an offset
    // of 28,799,900 ends exactly on the limit and passes, while half a millisecond more does not.
    // Negative zero counts as zero.
    for (const Case& c : {Case{28'800'000, false}, Case{-1, false}, Case{NAN, false}, Case{INFINITY, false},
                          Case{28'799'900.5, false}, Case{28'799'900, true}, Case{-0.0, true}}) {
        const SavedAudioFile file = open(path, "microphone", true, c.offsetMs);
        if (c.passes) {
            EXPECT_EQ(decode(file).frameCount, 1600) << c.offsetMs;
        } else {
            EXPECT_EQ(failureOf(file), SavedAudioDecodeError(Code::timingInvalid, kTiming)) << c.offsetMs;
        }
    }
}

TEST_F(SavedAudioDecoderTest, AppAudioMustStartOnAFortyEightKilohertzSample) {
    const std::string path = write("s.wav", wavFile(1, 16000, rampPCM(3200, 1)));
    // 0.01 ms is 0.48 of a sample at 48 kHz, while the accepted 0.125 ms is exactly 6. The grid is
    // 48 kHz even though this track is recorded at 16 kHz.
    EXPECT_EQ(failureOf(open(path, "system-audio", true, 0.01)), SavedAudioDecodeError(Code::timingInvalid, kAppAudio));
    // The refusal comes before any chunk is written, so a caller is not left with part of the
    // track.
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(decode(open(path, "system-audio", true, 0.125)).firstStartMs, 0.125);
    // The rule is the app audio's own: a microphone track may start between samples.
    EXPECT_EQ(decode(open(path, "microphone", true, 0.01)).frameCount, 3200);
}

TEST_F(SavedAudioDecoderTest, AFileThatShrinksOrCannotBeReadIsAReadFailure) {
    const std::string path = write("shrink.wav", wavFile(1, 48000, rampPCM(48000, 1)));
    SavedAudioFile file = open(path, "microphone", true);
    // Truncates the same file the descriptor refers to. The header can still be read, but only 956
    // of the 96000 sample bytes remain.
    std::filesystem::resize_file(path, 1000);
    EXPECT_EQ(failureOf(file), SavedAudioDecodeError(Code::sourceReadFailed, kCouldNotRead));

    const std::string webm = write("shrink.webm", webmFile(1, opusPackets(1, 100), every20ms(100)));
    SavedAudioFile opusFile = open(webm, "microphone", false);
    std::filesystem::resize_file(webm, std::filesystem::file_size(webm) / 2);
    EXPECT_EQ(failureOf(opusFile), SavedAudioDecodeError(Code::sourceReadFailed, kCouldNotRead));

    // An exception from the read callback is turned into the decoder's own read error, unlike
    // those of the check and write callbacks, which pass through unchanged.
    file.read = [](std::int64_t, std::int64_t) -> Bytes { throw std::runtime_error("Input/output error"); };
    EXPECT_EQ(failureOf(file), SavedAudioDecodeError(Code::sourceReadFailed, kCouldNotRead));
}

TEST_F(SavedAudioDecoderTest, OpusWebMFromTheMuxerDecodesOntoTheTimeline) {
    for (int channels : {1, 2}) {
        const std::vector<Bytes> packets = opusPackets(channels, 150);  // 3 s
        const SavedAudioFile file =
            open(write("m.webm", webmFile(channels, packets, every20ms(150))), "microphone", false, 1500);
        const DecodedSavedAudio result = decode(file);
        // 150 packets of 960 frames are 144000 frames, or 3000 ms after the 1500 ms offset.
        EXPECT_EQ(result, (DecodedSavedAudio{"microphone", 1500.0, 1500.0 + 3000, 150 * 960, 48000, channels}));
        ASSERT_EQ(chunks.size(), 150u);
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].sampleRate, 48000);
            EXPECT_EQ(chunks[i].channels, channels);
            EXPECT_EQ(chunks[i].frames(), 960);
            EXPECT_DOUBLE_EQ(chunks[i].startMs, 1500.0 + double(i) * 20);
        }
        // The audio is the tone that was encoded.
        double ab = 0, aa = 0, bb = 0;
        const std::vector<float> source = tone(150 * 960, channels, 440);
        size_t at = 0;
        for (const auto& chunk : chunks) {
            for (size_t s = 0; s < chunk.pcm.size() / 2; ++s, ++at) {
                const float decoded =
                    float(std::int16_t(std::uint16_t(chunk.pcm[2 * s] | chunk.pcm[2 * s + 1] << 8))) / 32768;
                // libopus delays its output by 312 frames.
                const size_t from = at >= size_t(312 * channels) ? at - size_t(312 * channels) : 0;
                // The index counts interleaved values, so shifting by 312 * channels keeps each
                // channel against itself. Before the delay has passed, from stays at 0, where the
                // sine is 0 and adds nothing to ab or bb.
                ab += double(decoded) * source[from];
                aa += double(decoded) * decoded;
                bb += double(source[from]) * source[from];
            }
        }
        // Normalised correlation is 1 for the same shape at any volume. Opus is lossy, so the
        // samples cannot be compared exactly.
        EXPECT_GT(ab / std::sqrt(aa * bb), 0.9) << channels;
    }
}

TEST_F(SavedAudioDecoderTest, PacketsArePlacedByThePacketClock) {
    const std::vector<Bytes> packets = opusPackets(1, 4);
    // 1 ms of jitter is absorbed; a gap of a whole packet resynchronises.
    const SavedAudioFile file = open(write("j.webm", webmFile(1, packets, {0, 20, 41, 80})), "microphone", false);
    decode(file);
    std::vector<double> starts;
    for (const auto& chunk : chunks) starts.push_back(chunk.startMs);
    // After two packets the clock stands at 40, so the stamp 41 is placed there. It then stands at
    // 60, and the stamp 80 is a full 20 ms ahead, so the clock jumps to it.
    EXPECT_EQ(starts, (std::vector<double>{0, 20, 40, 80}));

    // A whole packet backwards is refused.
    const SavedAudioFile back = open(write("b.webm", webmFile(1, packets, {0, 20, 21, 40})), "microphone", false);
    EXPECT_EQ(failureOf(back), SavedAudioDecodeError(Code::timingInvalid, kWebMTiming));
}

TEST_F(SavedAudioDecoderTest, FramesStampedBeforeTheTrackStartAreDropped) {
    // The muxer never writes negative times, so the first block's relative
    // timecode is patched to -5 ms (and to -121 ms, past what is allowed).
    const Bytes file = webmFile(1, opusPackets(1, 4), every20ms(4));
    // The start of a SimpleBlock payload: track number 1 as a one-byte EBML number, a 16-bit
    // relative timecode of 0, and the keyframe flag.
    const Bytes firstBlock = {0x81, 0x00, 0x00, 0x80};
    const size_t at =
        size_t(std::search(file.begin(), file.end(), firstBlock.begin(), firstBlock.end()) - file.begin());
    ASSERT_LT(at, file.size());
    auto stamped = [&](std::int16_t ms) {
        Bytes b = file;
        // The timecode is signed and stored high byte first, so -5 becomes FF FB.
        b[at + 1] = std::uint8_t(std::uint16_t(ms) >> 8);
        b[at + 2] = std::uint8_t(std::uint16_t(ms));
        return b;
    };
    decode(open(write("early.webm", stamped(-5)), "microphone", false));
    ASSERT_EQ(chunks.size(), 4u);
    // 5 ms at 48 kHz are 240 frames, and only those are cut from the first packet; the 720 left
    // run from 0 to 15 ms.
    EXPECT_EQ(chunks[0].frames(), 960 - 240);
    EXPECT_DOUBLE_EQ(chunks[0].startMs, 0);
    EXPECT_DOUBLE_EQ(chunks[1].startMs, 15);  // the clock stays continuous from -5 ms

    EXPECT_EQ(failureOf(open(write("late.webm", stamped(-121)), "microphone", false)),
              SavedAudioDecodeError(Code::timingInvalid, kWebMTiming));
}

TEST_F(SavedAudioDecoderTest, RefusesOpusTracksItCannotPlaceOrDecode) {
    const std::vector<Bytes> packets = opusPackets(1, 10);
    const Bytes good = webmFile(1, packets, every20ms(10));
    const auto head =
        std::search(good.begin(), good.end(), std::begin("OpusHead"), std::end("OpusHead") - 1) - good.begin();
    ASSERT_LT(size_t(head), good.size());
    // Offsets count from the OpusHead magic: 9 is the channel count, 10 the low byte of the
    // pre-skip, 16 the low byte of the output gain and 18 the mapping family.
    auto patched = [&](size_t offset, std::uint8_t value) {
        Bytes b = good;
        b[size_t(head) + offset] = value;
        return b;
    };
    struct Case {
        const char* name;
        Bytes file;
        SavedAudioDecodeError error;
    };
    std::vector<Bytes> corrupt = packets;
    // TOC 0x02 announces two 10 ms frames of different sizes, so the packet still claims the usual
    // 20 ms. The next byte gives the first frame 251 bytes, but none follow.
    corrupt[5] = {0x02, 0xfb};  // a valid TOC with a frame length past the packet's end
    const Case cases[] = {
        {"pre-skip 312", patched(10, 0x38), {Code::timingInvalid, kWebMTiming}},
        {"output gain", patched(16, 1), {Code::timingInvalid, kWebMTiming}},
        {"channel mapping family 1", patched(18, 1), {Code::timingInvalid, kWebMTiming}},
        {"header channels differ from the track", patched(9, 2), {Code::timingInvalid, kWebMTiming}},
        {"corrupt packet", webmFile(1, corrupt, every20ms(10)), {Code::decodeFailed, kCouldNotDecode}},
        {"no packets", webmFile(1, {}, {}), {Code::decodeFailed, kNoAudio}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf(open(write("bad.webm", c.file), "microphone", false)), c.error) << c.name;
    }
    // Without an Opus decoder WebM cannot be decoded, while WAV still can.
    EXPECT_EQ(failureOf(open(write("ok.webm", good), "microphone", false), nullptr),
              SavedAudioDecodeError(Code::sourceInitFailed, kCannotDecode));
    EXPECT_EQ(decode(open(write("ok.wav", wavFile(1, 48000, rampPCM(480, 1))), "microphone", true), nullptr).frameCount,
              480);
}

TEST_F(SavedAudioDecoderTest, ErrorsOfTheCallersCallbacksComeBackUnchanged) {
    // Long enough for two read blocks, so check runs twice.
    const SavedAudioFile wav = open(write("w.wav", wavFile(1, 48000, rampPCM(600000, 1))), "microphone", true);
    const SavedAudioFile webm =
        open(write("w.webm", webmFile(1, opusPackets(1, 50), every20ms(50))), "microphone", false);
    for (const SavedAudioFile* file : {&wav, &webm}) {
        int written = 0;
        try {
            SavedAudioDecoder::decode(
                *file, &libopus, [] {},
                [&](const SavedAudioChunk&) {
                    if (++written == 3) throw CallerStop{written};
                });
            FAIL() << "write did not stop the decode";
        } catch (const CallerStop& stop) {
            EXPECT_EQ(stop.at, 3);
        }
        // A caller's SavedAudioDecodeError is its own too and is not re-worded.
        int checks = 0;
        try {
            SavedAudioDecoder::decode(
                *file, &libopus,
                [&] {
                    // Throws the decoder's own error type, to show that it is told apart by where
                    // it came from and not by its type.
                    if (++checks == 2) throw SavedAudioDecodeError(Code::decodeFailed, "caller's own");
                },
                [](const SavedAudioChunk&) {});
            FAIL() << "check did not stop the decode";
        } catch (const SavedAudioDecodeError& error) {
            EXPECT_EQ(error.message, "caller's own");
        }
    }
}

// The outer track is 200 ms long and so gives two chunks of 1600 frames, each of which starts a
// full inner decode. Both decodes are given the same Opus decoder object, so state kept there
// between calls could mix them up.
TEST_F(SavedAudioDecoderTest, ADecodeMayRunInsideAnotherDecodesWrite) {
    const SavedAudioFile outer = open(write("o.wav", wavFile(1, 16000, rampPCM(3200, 1))), "system-audio", true);
    const SavedAudioFile inner =
        open(write("i.webm", webmFile(1, opusPackets(1, 10), every20ms(10))), "microphone", false);
    std::vector<DecodedSavedAudio> nested;
    const DecodedSavedAudio result = SavedAudioDecoder::decode(
        outer, &libopus, [] {},
        [&](const SavedAudioChunk&) {
            nested.push_back(SavedAudioDecoder::decode(
                inner, &libopus, [] {}, [](const SavedAudioChunk&) {}));
        });
    EXPECT_EQ(result.frameCount, 3200);
    ASSERT_EQ(nested.size(), 2u);
    // The second inner result is checked because it comes after an earlier nested decode: 10
    // packets of 960 frames are 9600 frames, or 200 ms.
    EXPECT_EQ(nested[1], (DecodedSavedAudio{"microphone", 0.0, 200.0, 9600, 48000, 1}));
}

}  // namespace
}  // namespace orvane
