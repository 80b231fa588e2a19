/*
 * Builds small meetings on disk, decodes them into a spool of PCM scratch files and compares the
 * 480-frame blocks it serves with known samples. SpoolMeeting drives the whole path from manifest
 * to block, while AppendTrack feeds single chunks straight to AudioCleanupSpool::append to test
 * the timing and format rules. Failures are compared as the message that cleanupFailure returns,
 * where an empty string means success. Positions are frames at 48 kHz, so 1 ms is 48 frames.
 */
#include "CoreDomain/Cleanup/AudioCleanupSpool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CoreDomain/Cleanup/AudioCleanupError.hpp"
#include "CoreDomain/Cleanup/CleanupFixtures.hpp"
#include "CoreDomain/Playback/MeetingAudioFixtures.hpp"
#include "CoreDomain/Playback/MeetingAudioRemuxCache.hpp"
#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"
#include "support/DelegatingFileSystem.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::cleanupFailure;
using test::MeetingLibraryFixture;

// A saved meeting of 20 ms silent Opus packets and a 48 kHz computer-audio WAV.
struct SpoolMeeting {
    // The WAV size is in bytes: frames times channels times 2 for 16-bit samples. A negative
    // extraTracks drops the computer audio, the last track in the array, and leaves a meeting with
    // the microphone alone.
    SpoolMeeting(int packets, std::int64_t systemFrames, double systemOffsetMs, int systemChannels = 2,
                 int extraTracks = 0) {
        const auto microphone = library.writeMicrophoneWebM(packets);
        const auto system = test::writeWav(library.meeting() / "system-audio.wav", systemFrames * 2 * systemChannels,
                                           systemChannels, 48000);
        JSValue::Array tracks = {
            MeetingLibraryFixture::track("microphone", "microphone.webm", "audio/webm", microphone, 0.0,
                                         "estimated-start"),
            MeetingLibraryFixture::track("system-audio", "system-audio.wav", "audio/wav", system, systemOffsetMs,
                                         systemOffsetMs == 0 ? "native-timeline" : "estimated-start")};
        if (extraTracks < 0) tracks.pop_back();
        library.writeManifest(MeetingLibraryFixture::manifest(std::move(tracks)));
    }
    // Only the parent is made canonical, because fs::canonical fails on a path that doesn't exist
    // and the scratch folder is not there before the first prepare.
    std::string scratch() const { return fs::canonical(library.scratch()).string() + "/scratch"; }
    std::unique_ptr<AudioCleanupSpool> prepare(const std::function<bool()>& cancelled = [] { return false; }) {
        return AudioCleanupSpool::prepare(
            test::kMeetingId, audio, &opus, scratch(), fileSystem, [this] { return "run" + std::to_string(++ids); },
            cancelled);
    }

    // audio is built from library and fileSystem, so both must stay declared above it.
    MeetingLibraryFixture library;
    PosixCoreFileSystem fileSystem;
    // The seekable-copy cache gives the WebM track's duration.
    MeetingAudioStore audio{
        library.root(), fileSystem,
        std::make_shared<MeetingAudioRemuxCache>((library.scratch() / "cache").string(), fileSystem)};
    LibOpusDecoding opus;
    int ids = 0;
};

TEST(AudioCleanupSpool, OnlyAPairOfTracksGivesASpool) {
    SpoolMeeting single(10, 4800, 0, 2, -1);
    EXPECT_EQ(single.prepare(), nullptr);
    EXPECT_FALSE(fs::exists(single.scratch()));
}

TEST(AudioCleanupSpool, BlocksPairTheMicrophoneWithTheComputerAudioOfTheSameMoment) {
    SpoolMeeting meeting(200, 48'000, 2000);  // 4 s of microphone; 1 s of stereo computer audio from 2 s
    std::unique_ptr<AudioCleanupSpool> spool = meeting.prepare();
    ASSERT_NE(spool, nullptr);
    ASSERT_EQ(spool->inputs().size(), 2u);
    const AudioCleanupInput& microphone = spool->inputs()[0];
    const AudioCleanupInput& system = spool->inputs()[1];
    EXPECT_EQ(microphone.source, "microphone");
    EXPECT_EQ(microphone.channels, 1);
    EXPECT_EQ(system.offsetFrames, 96'000);
    EXPECT_EQ(system.frames, 48'000);
    EXPECT_EQ(system.channels, 2);
    EXPECT_EQ(system.timing, "approximate");
    EXPECT_TRUE(fs::exists(spool->directory() + "/microphone.pcm"));

    // This block covers frames 95,520 to 95,999 and ends just before the computer audio, which
    // starts at 2000 ms * 48 = 96,000. Its 480 stereo frames are 960 zeros, so the reference keeps
    // its size where there is no sound.
    const AudioCleanupBlock silent = spool->block(95'520);
    EXPECT_EQ(silent.frame, 95'520);
    EXPECT_EQ(silent.reference, std::vector<float>(960, 0.0f));
    const AudioCleanupBlock first = spool->block(96'000);
    EXPECT_EQ(first.channels, 2);
    ASSERT_EQ(first.reference.size(), 960u);
    // The WAV's data bytes are (i * 31 + 7) mod 256: the first sample is 0x2607.
    EXPECT_FLOAT_EQ(first.reference[0], static_cast<float>(0x2607) / 32768.0f);
    const AudioCleanupBlock straddling = spool->block(95'760);  // 240 frames before the track starts
    // 240 stereo frames are 480 interleaved values, so index 480 holds the track's first sample.
    EXPECT_EQ(straddling.reference[479], 0.0f);
    EXPECT_FLOAT_EQ(straddling.reference[480], first.reference[0]);
    const AudioCleanupBlock after = spool->block(150'000);  // the computer audio has ended
    EXPECT_EQ(after.reference, std::vector<float>(960, 0.0f));

    const std::string folder = spool->directory();
    // Closing twice is allowed. It removes the run folder but leaves the scratch folder around it,
    // and later reads fail.
    spool->close();
    spool->close();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(meeting.scratch()));
    EXPECT_EQ(cleanupFailure([&] { spool->block(0); }), "Decoded audio changed.");
}

TEST(AudioCleanupSpool, TheLastBlockIsPaddedWithZerosAndNothingPastItIsServed) {
    SpoolMeeting meeting(50, 48'000, 0);
    std::unique_ptr<AudioCleanupSpool> spool = meeting.prepare();
    ASSERT_NE(spool, nullptr);
    const std::int64_t frames = spool->inputs()[0].frames;
    // Start of the block that holds the last frame. With 48,000 frames it would be 47,999 / 480 *
    // 480 = 47,520; without the - 1 it would be 48,000, which is past the end.
    const std::int64_t last = (frames - 1) / 480 * 480;
    const AudioCleanupBlock tail = spool->block(last);
    ASSERT_EQ(tail.microphone.size(), 480u);
    for (std::size_t i = static_cast<std::size_t>(frames - last); i < 480; ++i) EXPECT_EQ(tail.microphone[i], 0.0f);
    EXPECT_EQ(cleanupFailure([&] { spool->block(frames); }), "Decoded audio changed.");
    EXPECT_EQ(cleanupFailure([&] { spool->block(-1); }), "Decoded audio changed.");
}

TEST(AudioCleanupSpool, CancellationAndAnUnsafeWorkspaceLeaveNoRunFolder) {
    SpoolMeeting meeting(50, 48'000, 0);
    EXPECT_EQ(cleanupFailure([&] { meeting.prepare([] { return true; }); }), "Checking the saved audio was cancelled.");
    int checks = 0;
    // Cancels at the seventh check, once preparation has passed six. Which step that hits isn't
    // fixed here, so only a failure and the absence of a run folder are checked.
    EXPECT_EQ(cleanupFailure([&] { meeting.prepare([&] { return ++checks > 6; }); }).empty(), false);
    if (fs::exists(meeting.scratch())) {
        EXPECT_TRUE(fs::is_empty(meeting.scratch()));
    }

    fs::create_directories(meeting.library.scratch() / "elsewhere");
    fs::create_directory_symlink(meeting.library.scratch() / "elsewhere", meeting.library.scratch() / "linked");
    EXPECT_EQ(cleanupFailure([&] {
                  // The link has to be appended after fs::canonical, which would otherwise resolve
                  // it to the real folder and hide it from the check.
                  AudioCleanupSpool::prepare(
                      test::kMeetingId, meeting.audio, &meeting.opus,
                      fs::canonical(meeting.library.scratch()).string() + "/linked", meeting.fileSystem,
                      [] { return "run"; }, [] { return false; });
              }),
              "Unsafe cleanup workspace.");
}

// One track written through `append` into a real scratch file.
struct AppendTrack {
    AppendTrack(const std::string& source, double offsetMs) {
        track.source = source;
        track.path = (folder.path() / (source + ".pcm")).string();
        track.descriptor = fileSystem.createExclusive(track.path);
        track.offsetMs = offsetMs;
    }
    ~AppendTrack() { fileSystem.close(track.descriptor); }
    // Each sample is 0x0101, so chunk audio differs from the zeros that fill a gap. Returns the
    // failure message, or an empty string when the chunk was written.
    std::string append(double startMs, std::int64_t frames, int channels = 1, int rate = 48000) {
        SavedAudioChunk chunk{track.source, rate, channels, startMs,
                              std::vector<std::uint8_t>(static_cast<std::size_t>(frames * channels * 2), 1)};
        return cleanupFailure([&] { AudioCleanupSpool::append(chunk, track, fileSystem, [] {}); });
    }

    test::TempFolder folder{"orvane-cleanup-append"};
    test::DelegatingFileSystem fileSystem;
    AudioCleanupSpool::Track track;
};

TEST(AudioCleanupSpool, ChunksMustStartOnWholeFramesWithoutGoingBack) {
    const std::string timing = "Unsupported cleanup timing.";
    struct Case {
        double offsetFrames;  // chunk start after the track's own start, in frames
        std::string message;
        std::int64_t at;
    };
    // Starts within a small tolerance snap to the nearest frame: 10.0005 and 9.9995 both become
    // frame 10, and the track then ends at 10 + 480 = 490. At 10.4 frames the start is refused,
    // not rounded.
    for (const Case& c : {Case{10.4, timing, 0}, Case{10.5, timing, 0}, Case{10.0005, "", 10}, Case{9.9995, "", 10}}) {
        AppendTrack track("microphone", 1000.0);
        EXPECT_EQ(track.append(1000.0 + c.offsetFrames / 48.0, 480), c.message) << c.offsetFrames;
        if (c.message.empty()) {
            EXPECT_EQ(track.track.frames, c.at + 480) << c.offsetFrames;
        }
    }
    AppendTrack track("system-audio", 0.0);
    EXPECT_EQ(track.append(0, 480, 2), "");
    EXPECT_EQ(track.append(5, 480, 2), timing);  // goes back into written audio
    // This starts at frame 480, exactly where the written audio ends, so the length of 4,801
    // frames is what gets refused.
    EXPECT_EQ(track.append(10, 4801, 2), timing);
    EXPECT_EQ(track.append(10, 480, 1), "Unsupported cleanup audio.");  // channels change
    EXPECT_EQ(track.append(10, 480, 2, 16000), "Unsupported cleanup audio.");
    AppendTrack late("system-audio", 0.0);
    // Starts 5 ms before the limit of 28,800,000 ms but lasts 10 ms, so the end of the chunk
    // counts, not just its start.
    EXPECT_EQ(late.append(28'800'000.0 - 5, 480), timing);  // past 8 hours
    AppendTrack microphone("microphone", 0.0);
    EXPECT_EQ(microphone.append(0, 480, 2), "Cleanup needs mono microphone audio.");
}

TEST(AudioCleanupSpool, GapsAreFilledWithBoundedZeroWrites) {
    AppendTrack track("microphone", 0.0);
    std::vector<std::string> writes;
    // The hook outlives writes, since track is declared first and its destructor still closes the
    // file through this file system. It may therefore touch writes only for writeAt.
    track.fileSystem.hook = [&](const std::string& operation, const std::string&) {
        if (operation == "writeAt") writes.push_back(operation);
    };
    EXPECT_EQ(track.append(0, 480), "");
    writes.clear();
    // Starts at frame 10,480, which leaves a gap of 10,000 frames after the first 480.
    EXPECT_EQ(track.append((480 + 10'000) / 48.0, 480), "");
    EXPECT_EQ(writes.size(), 4u);  // 4,800, 4,800 and 400 zero frames, then the chunk
    EXPECT_EQ(track.track.frames, 10'960);
    EXPECT_EQ(fs::file_size(track.track.path), 10'960u * 2);
}

}  // namespace
}  // namespace orvane
