/*
 * Writes a synthetic Opus recording as WebM, copies it into a seekable WebM or a CAF file, and
 * compares what comes back with the packets that were written. Recording keeps the expected
 * packets and times, and demuxFile produces the actual ones. The recording has a one-second gap,
 * which the WebM copy must keep as a jump in time and the CAF copy must fill with silence. The
 * last group hands the same files to mkvinfo, ffprobe and ffmpeg, and skips a test whose tool is
 * not installed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "CoreDomain/AudioFormats/OpusCAFLayout.hpp"
#include "CoreDomain/AudioFormats/OpusCAFWriter.hpp"
#include "CoreDomain/AudioFormats/SeekableWebMWriter.hpp"
#include "ContainerFiles.hpp"
#include "CoreDomain/Playback/WebMFixtures.hpp"
#include "support/RecordedWebM.hpp"

namespace orvane {
namespace {

using namespace test;

// A valid 20 ms Opus packet that decodes to silence, made unique by its padding.
Bytes opusPacket(int n) {
    // The third byte states how many padding bytes follow the five fixed ones. Packet 3 gets the
    // bytes 21, 22 and 23 and is 8 bytes long; sizes run from 5 to 204 bytes, so a packet out of
    // place usually shows in its size too.
    const auto padding = static_cast<std::uint8_t>(n % 200);
    Bytes p = {0xFB, 0x41, padding, 0xFF, 0xFE};
    for (int i = 0; i < padding; ++i) p.push_back(static_cast<std::uint8_t>(n * 7 + i));
    return p;
}

// Holds the packets really written, each with its time in milliseconds. Packets left out have no
// entry, so index and packet number differ after the hole: index 400 is packet 450, at 9000 ms.
struct Recording {
    std::vector<std::pair<Bytes, double>> packets;
};

// The recording with packets 400 to 449 missing, a one-second hole in the microphone's timing.
Recording writeRecording(const std::filesystem::path& path, int count) {
    Recording recording;
    writeRecordedWebM(path, count, [&](int n) -> std::optional<Bytes> {
        // Skipping does not shift later packets, since their time comes from n. A count of 400 or
        // less never reaches the hole.
        if (n >= 400 && n < 450) return std::nullopt;
        recording.packets.push_back({opusPacket(n), n * 20.0});
        return recording.packets.back().first;
    });
    return recording;
}

DemuxResult demuxFile(const std::filesystem::path& path) {
    File file(path, O_RDONLY);
    DemuxResult result;
    WebMOpusDemuxer demuxer(file.size(),
                            [&](std::int64_t offset, std::int64_t count) { return file.read(offset, count); });
    demuxer.run(
        [&](const WebMOpusTrack& t) {
            result.track = t;
            // Counted so that a test can tell a track reported once from one reported again.
            ++result.trackCalls;
        },
        [&](std::span<const std::uint8_t> frame, double t) {
            // The frame is only a view of bytes, so they are copied to outlive the callback.
            result.packets.push_back({Bytes(frame.begin(), frame.end()), t});
        },
        [] {});
    return result;
}

// Copies a recording into a seekable WebM file as the seekable-copy cache does; returns the duration written.
double remuxToSeekable(const std::filesystem::path& source, const std::filesystem::path& target) {
    File in(source, O_RDONLY);
    // O_EXCL makes the open fail if the target already exists, so a copy never mixes with older
    // contents.
    File out(target, O_WRONLY | O_CREAT | O_EXCL);
    // Empty until the demuxer reports the track, which the writer needs for its construction. The
    // track therefore has to arrive before the first packet.
    std::optional<SeekableWebMWriter> writer;
    double endMs = 0;
    WebMOpusDemuxer demuxer(in.size(), [&](std::int64_t offset, std::int64_t count) { return in.read(offset, count); });
    demuxer.run(
        [&](const WebMOpusTrack& track) {
            writer.emplace(track, [&](auto bytes, std::int64_t at) { out.write(bytes, at); });
        },
        [&](std::span<const std::uint8_t> packet, double t) {
            writer->add(packet, t);
            // Overwritten by each packet, so the last one decides: packet 1499 starts at 29980 ms
            // and lasts 20 ms, giving 30000.
            endMs = t + opusPacketDurationSeconds(packet) * 1000;
        },
        [] {});
    writer->finish(endMs);
    return endMs;
}

// Copies a recording into a CAF file in two passes; returns the layout of pass one.
OpusCAFLayout remuxToCAF(const std::filesystem::path& source, const std::filesystem::path& target) {
    File in(source, O_RDONLY);
    auto read = [&](std::int64_t offset, std::int64_t count) { return in.read(offset, count); };
    // The first pass only measures. The writer is constructed from the finished layout, so no CAF
    // output can begin until each packet has been seen once.
    std::optional<OpusCAFLayout> layout;
    WebMOpusDemuxer(in.size(), read)
        .run([&](const WebMOpusTrack& track) { layout.emplace(track, 1'000'000, 28'800'000); },
             [&](std::span<const std::uint8_t> p, double t) { layout->add(p, t); }, [] {});
    File out(target, O_WRONLY | O_CREAT | O_EXCL);
    OpusCAFWriter writer(*layout, [&](auto bytes, std::int64_t at) { out.write(bytes, at); });
    // This pass drops the timestamps. The writer knows where silence belongs from the layout, so
    // both passes must deliver the same packets in the same order.
    WebMOpusDemuxer(in.size(), read)
        .run([](const WebMOpusTrack&) {}, [&](std::span<const std::uint8_t> p, double) { writer.add(p); }, [] {});
    writer.finish();
    return *layout;
}

void expectSamePackets(const DemuxResult& result, const Recording& recording) {
    // The ASSERT stops the helper on a different count, which keeps the loop from indexing past
    // the shorter list.
    ASSERT_EQ(result.packets.size(), recording.packets.size());
    for (std::size_t i = 0; i < recording.packets.size(); ++i) {
        EXPECT_EQ(result.packets[i].frame, recording.packets[i].first) << i;
        // Exact comparison is possible because the times are whole multiples of 20, which a double
        // holds exactly.
        EXPECT_EQ(result.packets[i].timestampMs, recording.packets[i].second) << i;
    }
}

TEST(ContainerRoundTrip, MuxerThenDemuxer) {
    TempFolder folder;
    const auto recording = writeRecording(folder / "microphone.webm", 1500);
    const auto result = demuxFile(folder / "microphone.webm");
    ASSERT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.trackCalls, 1);
    EXPECT_EQ(result.track, (WebMOpusTrack{1, 5, WebMOpusMuxer::opusHead(1, 0, 48000), 1}));
    expectSamePackets(result, recording);
}

TEST(ContainerRoundTrip, MuxerThenSeekableWriterThenDemuxer) {
    TempFolder folder;
    const auto recording = writeRecording(folder / "microphone.webm", 1500);
    // The hole counts towards the duration: 1450 packets of 20 ms are only 29 seconds, but the
    // last one ends at 30 seconds.
    EXPECT_EQ(remuxToSeekable(folder / "microphone.webm", folder / "copy.webm"), 30'000);
    const auto result = demuxFile(folder / "copy.webm");
    EXPECT_EQ(result.track, (WebMOpusTrack{1, 5, WebMOpusMuxer::opusHead(1, 0, 48000), 1}));
    expectSamePackets(result, recording);
}

TEST(ContainerRoundTrip, CutShortRecordingKeepsItsEarlierPackets) {
    TempFolder folder;
    // With 300 packets the recording ends before the hole at 400, so only the cut can cause a
    // missing packet.
    const auto recording = writeRecording(folder / "microphone.webm", 300);
    const auto full = std::filesystem::file_size(folder / "microphone.webm");
    // Packet 299 is 104 bytes long, and losing 3 bytes at the end of the file costs that packet
    // alone.
    std::filesystem::resize_file(folder / "microphone.webm", full - 3);
    const auto result = demuxFile(folder / "microphone.webm");
    ASSERT_EQ(result.error, std::nullopt);
    ASSERT_EQ(result.packets.size(), recording.packets.size() - 1);
    // With 300 packets written, 299 are left, and the last of them is index 298.
    EXPECT_EQ(result.packets.back().frame, recording.packets[recording.packets.size() - 2].first);
}

TEST(ContainerRoundTrip, MuxerThenCAF) {
    TempFolder folder;
    const auto recording = writeRecording(folder / "microphone.webm", 1500);
    const auto layout = remuxToCAF(folder / "microphone.webm", folder / "copy.caf");
    // 1450 packets, the one-second hole filled with 50 silence packets.
    EXPECT_EQ(layout.packets, 1500);
    EXPECT_EQ(layout.priming, 0);
    // A 20 ms packet is 960 frames at 48 kHz, so the total is 1440000 frames, or 30 seconds with
    // the hole filled.
    EXPECT_EQ(layout.validFrames(), 1500 * 960);
    const File cafFile(folder / "copy.caf", O_RDONLY);
    const auto caf = cafFile.read(0, cafFile.size());
    const auto header = layout.header();
    // The file is the header followed by the audio bytes, with nothing after them.
    ASSERT_EQ(caf.size(), header.size() + static_cast<std::size_t>(layout.audioBytes));
    EXPECT_TRUE(std::equal(header.begin(), header.end(), caf.begin()));
    // The packet after the hole follows fifty silence packets.
    std::size_t at = header.size();
    // The first 400 entries are packets 0 to 399, the ones before the hole, so their sizes lead to
    // the first silence packet.
    for (std::size_t i = 0; i < 400; ++i) at += recording.packets[i].first.size();
    for (int i = 0; i < 50; ++i, at += 3)
        EXPECT_EQ(Bytes(caf.begin() + at, caf.begin() + at + 3), (Bytes{0xF8, 0xFF, 0xFE}));
    // Index 400 is packet 450, because the missing packets have no entries.
    EXPECT_EQ(Bytes(caf.begin() + at, caf.begin() + at + recording.packets[400].first.size()),
              recording.packets[400].first);
}

// Independent readers: every WebM file the project writes must be accepted by
// mkvinfo (mkvtoolnix) and ffprobe (ffmpeg).
class ExternalReaders : public ::testing::Test {
protected:
    // Makes both WebM files anew for each test. The CAF copy is left to the one test that reads
    // it.
    void SetUp() override {
        writeRecording(folder / "microphone.webm", 1500);
        seekableMs = remuxToSeekable(folder / "microphone.webm", folder / "copy.webm");
    }

    TempFolder folder;
    double seekableMs = 0;
};

TEST_F(ExternalReaders, MkvinfoAcceptsTheRecordingAndTheSeekableCopy) {
    const auto mkvinfo = findProgram("mkvinfo");
    if (!mkvinfo) GTEST_SKIP() << "mkvinfo is not installed";
    for (const char* name : {"microphone.webm", "copy.webm"}) {
        const auto run = runTool(folder, *mkvinfo, {"--all", (folder / name).string()});
        EXPECT_EQ(run.status, 0) << name << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find("Codec ID: A_OPUS"), std::string::npos) << name << "\n" << run.out;
        // The printed text is searched as well as the status, so a complaint that does not change
        // the exit status still fails the test.
        EXPECT_EQ(run.out.find("Error"), std::string::npos) << name << "\n" << run.out;
        EXPECT_EQ(run.out.find("Warning"), std::string::npos) << name << "\n" << run.out;
    }
    // Only the copy is checked for a seek head, cues and a duration, the parts that let a player
    // jump and show a length.
    const auto copy = runTool(folder, *mkvinfo, {"--all", (folder / "copy.webm").string()});
    EXPECT_NE(copy.out.find("Seek head"), std::string::npos) << copy.out;
    EXPECT_NE(copy.out.find("Cues"), std::string::npos) << copy.out;
    EXPECT_NE(copy.out.find("Duration: 00:00:30.000000000"), std::string::npos) << copy.out;
}

TEST_F(ExternalReaders, FfprobeReadsEveryPacketAndTheDuration) {
    const auto ffprobe = findProgram("ffprobe");
    if (!ffprobe) GTEST_SKIP() << "ffprobe is not installed";
    for (const char* name : {"microphone.webm", "copy.webm"}) {
        const auto run = runTool(folder, *ffprobe,
                                 {"-v", "error", "-count_packets", "-show_entries",
                                  "stream=codec_name,sample_rate,channels,nb_read_packets:format=format_name,duration",
                                  "-of", "default=noprint_wrappers=1", (folder / name).string()});
        EXPECT_EQ(run.status, 0) << name << "\n" << run.err;
        // At this log level ffprobe prints errors only, so empty error output means that it
        // reported none.
        EXPECT_EQ(run.err, "") << name;
        EXPECT_NE(run.out.find("codec_name=opus\n"), std::string::npos) << name << "\n" << run.out;
        EXPECT_NE(run.out.find("sample_rate=48000\n"), std::string::npos) << name << "\n" << run.out;
        EXPECT_NE(run.out.find("channels=1\n"), std::string::npos) << name << "\n" << run.out;
        // WebM stores a time with its blocks, so the hole needs no filler and the count stays at
        // 1500 - 50 = 1450.
        EXPECT_NE(run.out.find("nb_read_packets=1450\n"), std::string::npos) << name << "\n" << run.out;
        EXPECT_NE(run.out.find("format_name=matroska,webm\n"), std::string::npos) << name << "\n" << run.out;
    }
    // Asked separately because the recording's own duration is not checked. These output options
    // print the bare value without its name.
    const auto copy = runTool(folder, *ffprobe,
                              {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1",
                               (folder / "copy.webm").string()});
    EXPECT_EQ(copy.status, 0);
    EXPECT_EQ(copy.out, "30.000000\n");
}

TEST_F(ExternalReaders, FfmpegDecodesTheSeekableCopy) {
    const auto ffmpeg = findProgram("ffmpeg");
    if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
    // Decodes the audio and throws the result away, which goes further than counting packets: a
    // damaged Opus packet could be counted and still fail here.
    const auto run =
        runTool(folder, *ffmpeg, {"-nostdin", "-v", "error", "-i", (folder / "copy.webm").string(), "-f", "null", "-"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
}

TEST_F(ExternalReaders, FfprobeReadsTheCAFCopy) {
    const auto ffprobe = findProgram("ffprobe");
    if (!ffprobe) GTEST_SKIP() << "ffprobe is not installed";
    remuxToCAF(folder / "microphone.webm", folder / "copy.caf");
    const auto run = runTool(folder, *ffprobe,
                             {"-v", "error", "-count_packets", "-show_entries",
                              "stream=codec_name,sample_rate,channels,nb_read_packets:format=format_name,duration",
                              "-of", "default=noprint_wrappers=1", (folder / "copy.caf").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The whole output is compared, so the order of the fields matters too. The count is 1500
    // here, not 1450, because the silence packets are real packets in the CAF file.
    EXPECT_EQ(
        run.out,
        "codec_name=opus\nsample_rate=48000\nchannels=1\nnb_read_packets=1500\nformat_name=caf\nduration=30.000000\n");
}

}  // namespace
}  // namespace orvane
