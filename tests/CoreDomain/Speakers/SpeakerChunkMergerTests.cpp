/*
 * Checks that SpeakerChunkMerger, which gathers small chunks into fewer and larger writes, leaves
 * the spool in the same state as writing the chunks one at a time. The spool helper runs a chunk
 * list through a real SpeakerAudio in a temporary folder, either directly or through the merger,
 * and returns the resulting file, the refusal message and the number of appends. The table test
 * runs both ways for a row and compares them. The last test uses a throwing sink in place of the
 * spool to look at what the merger still holds after a failure.
 */
#include "CoreDomain/Speakers/SpeakerChunkMerger.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Speakers/SpeakerAudio.hpp"
#include "CoreDomain/Speakers/SpeakerCancellation.hpp"
#include "CoreDomain/Speakers/SpeakerRuntimeError.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/SpeakerFixtures.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

struct Track {
    double offsetMs;
    double durationMs;
};

// Packets of `frames` each from `startMs`, every one filled with its own
// byte, so audio written at the wrong place shows in the file.
std::vector<SavedAudioChunk> packets(double startMs, int count, int frames = 960, int rate = 48'000, int channels = 1,
                                     std::string source = "microphone") {
    std::vector<SavedAudioChunk> chunks;
    for (int n = 0; n < count; ++n) {
        // By default a packet lasts 960 / 48,000 s = 20 ms, so packets(0, 50) covers one second.
        // The fill byte n * 7 + 1 wraps at 256 but, 7 being odd, does not repeat within 256
        // packets of one call. A second call starts again from 1.
        chunks.push_back({source, rate, channels, startMs + n * frames * 1000.0 / rate,
                          std::vector<std::uint8_t>(static_cast<std::size_t>(frames * channels * 2),
                                                    static_cast<std::uint8_t>(n * 7 + 1))});
    }
    return chunks;
}

std::vector<SavedAudioChunk> operator+(std::vector<SavedAudioChunk> a, const std::vector<SavedAudioChunk>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Spooled {
    std::string file;
    std::string failure;
    int appends = 0;
};

// One spool over a real folder, fed chunk by chunk or through the merger;
// the file is read after the track has ended (or after the first refusal).
Spooled spool(const Track& track, const std::vector<SavedAudioChunk>& chunks, bool merged) {
    // Declared first so that it is destroyed last, after the audio and the merger that work inside
    // it.
    test::TempFolder folder("orvane-merger");
    PosixCoreFileSystem fileSystem;
    PosixProcessRunner runner;
    SpeakerCancellation cancellation;
    int ids = 0;
    const auto audio = SpeakerAudio::create(
        fileSystem.canonicalPath(folder.path().string()) + "/scratch",
        {speaker_fixtures::track("mic", "microphone", track.offsetMs, track.durationMs)}, fileSystem, runner,
        std::nullopt, cancellation, [&ids] { return "0000-" + std::to_string(1'000'000'000'000 + ++ids); });
    Spooled result;
    SpeakerChunkMerger merger(track.offsetMs, track.durationMs, [&](const SavedAudioChunk& chunk) {
        // Counted before the append, so a write that the spool refuses is included.
        ++result.appends;
        audio->append(chunk);
    });
    try {
        for (const SavedAudioChunk& chunk : chunks) {
            if (merged) {
                merger.add(chunk);
            } else {
                ++result.appends;
                audio->append(chunk);
            }
        }
        // The merger may still hold up to a second of audio here. It has to reach the spool before
        // endTrack, or the end of the track would be missing from the file. In the direct run
        // nothing was added, so there is nothing to hand over.
        merger.flush();
        audio->endTrack("microphone");
    } catch (const SpeakerRuntimeError& error) {
        result.failure = error.message;
    }
    std::ifstream in(audio->directory() + "/microphone.wav", std::ios::binary);
    result.file.assign(std::istreambuf_iterator<char>(in), {});
    return result;
}

TEST(SpeakerChunkMergerTest, TheSpoolEndsWithTheSameFileAndRefusalAsChunkByChunk) {
    const double frame = 1000.0 / 48'000;
    struct Row {
        const char* name;
        Track track;
        std::vector<SavedAudioChunk> chunks;
        std::string failure;
        int mergedAppends;  // 0: not compared
    };
    // The append counts follow from one second per write: 125 packets are 2,500 ms and take 3
    // writes. A gap also closes a write, so 0 to 100 ms and 300 to 1,000 ms take 2. The refusal
    // rows sit close to accepted ones: a start 0.01 frame off is refused while 0.0005 frame is
    // rounded, and audio running to 1,100 ms is cut while audio running to 1,260 ms is refused.
    // The 16 kHz packets still start at 100 ms, so only their rate is wrong.
    const std::vector<Row> rows = {
        {"a second of packets is one write", {0, 1000}, packets(0, 50), "", 1},
        {"two and a half seconds", {0, 2500}, packets(0, 125), "", 3},
        {"a gap is filled with silence", {0, 1000}, packets(0, 5) + packets(300, 35), "", 2},
        {"stereo after an offset", {40, 500}, packets(40, 25, 960, 48'000, 2), "", 1},
        {"16 kHz chunks of 100 ms", {0, 1000}, packets(0, 10, 1'600, 16'000), "", 1},
        {"audio past the duration is cut", {0, 1000}, packets(0, 55), "", 0},
        {"a chunk off a whole frame is refused",
         {0, 1000},
         packets(0, 5) + packets(100 + 0.01 * frame, 5),
         "Speaker audio has invalid timing or format.",
         0},
        {"a chunk slightly off joins where it rounds",
         {0, 1000},
         packets(0, 5) + packets(100 + 0.0005 * frame, 45),
         "",
         0},
        {"an overlapping chunk is refused",
         {0, 1000},
         packets(0, 5) + packets(90, 2),
         "Speaker audio has invalid timing or format.",
         0},
        {"a chunk too far past the end is refused",
         {0, 1000},
         packets(0, 50) + packets(1000, 13),
         "Speaker audio has invalid timing or format.",
         0},
        {"a rate change is refused",
         {0, 1000},
         packets(0, 5) + packets(100, 2, 320, 16'000),
         "Speaker audio has invalid timing or format.",
         0},
        {"an invalid chunk is refused",
         {0, 1000},
         packets(0, 5) + packets(100, 1, 441, 44'100),
         "Invalid speaker audio chunk.",
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Spooled alone = spool(row.track, row.chunks, false);
        const Spooled merged = spool(row.track, row.chunks, true);
        EXPECT_EQ(alone.failure, row.failure);
        EXPECT_EQ(merged.failure, alone.failure);
        EXPECT_EQ(merged.file.size(), alone.file.size());
        // Compared as a plain bool, because EXPECT_EQ would print both files byte by byte on a
        // mismatch. The size check above gives the readable hint.
        EXPECT_TRUE(merged.file == alone.file);
        if (row.mergedAppends > 0) {
            EXPECT_EQ(merged.appends, row.mergedAppends);
        }
    }
}

// A sink that fails is not handed the same audio again by a later flush.
TEST(SpeakerChunkMergerTest, AFailingSinkLetsGoOfTheHeldAudio) {
    int calls = 0;
    SpeakerChunkMerger merger(0, 1000, [&calls](const SavedAudioChunk&) {
        ++calls;
        throw std::runtime_error("full");
    });
    // Three packets are 60 ms, well under one write, so the sink is not called until the flush.
    for (const SavedAudioChunk& chunk : packets(0, 3)) merger.add(chunk);
    EXPECT_THROW(merger.flush(), std::runtime_error);
    // Would throw out of the test if the merger still held the audio that the sink failed on.
    merger.flush();
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvane
