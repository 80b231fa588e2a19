/*
 * Checks how a MeetingAudioStore inspects a meeting: it hashes each saved track, reports its
 * timing, and refuses recordings that are incomplete, too long, or changed while being read. Each
 * test writes tracks and a manifest through the library fixture, then runs the store over a file
 * system whose hook sees every operation. The hooks count reads and opens, or alter a file at a
 * chosen moment. Since they act on the nth operation, these tests depend on the order in which the
 * store opens and reads files.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Playback/MeetingAudioRemuxCache.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "MeetingAudioFixtures.hpp"
#include "support/DelegatingFileSystem.hpp"

namespace orvane {
namespace {

using test::kMeetingId;
using test::meetingAudioFailure;
using test::MeetingLibraryFixture;
using F = MeetingLibraryFixture;

// Expected both for a track with no saved offset and for a timeline that ends past eight hours,
// which is 28,800,000 ms.
const std::string timelineMessage =
    "This recording does not have a supported saved timeline for every track. Reprocessing currently requires known "
    "start offsets and audio duration, up to eight hours. Original files have not been changed.";

// Hashes the file as it is on disk, header included, without going through the store, so the
// expected digest is worked out independently of the code under test.
std::string sha256Of(const std::filesystem::path& path) {
    const auto bytes = test::fileBytes(path);
    return CoreSHA256::hex(std::span<const std::uint8_t>(bytes));
}

// The stores in the tests are local variables, so they are gone before the library and file system
// they were built on.
class MeetingAudioInspectionTest : public ::testing::Test {
protected:
    MeetingLibraryFixture library;
    test::DelegatingFileSystem files;
};

// Runs the same inspection through a store with a remux cache and one without. Digests, timing and
// the microphone's duration must not depend on which one is used.
TEST_F(MeetingAudioInspectionTest, DigestsAndTimingOfEveryTrack) {
    const auto wavPath = library.meeting() / "system-audio.wav";
    // 1.5 MiB of data: hashed in two chunks.
    const auto wav = test::writeWav(wavPath, 1'572'864, 1, 48000);
    const auto webm = library.writeMicrophoneWebM(50);
    library.writeManifest(
        F::manifest({F::track("microphone", "microphone.webm", "audio/webm", webm, 35.0),
                     F::track("system-audio", "system-audio.wav", "audio/wav", wav, 0.0, "native-timeline")}));
    // Both kinds of store: with a cache the copy gives the duration, without one the dry run does.
    MeetingAudioStore plain(library.root(), files);
    auto cache = std::make_shared<MeetingAudioRemuxCache>((library.scratch() / "cache").string(), files);
    MeetingAudioStore cached(library.root(), files, cache);
    std::vector<std::string> microphoneDurations;
    for (MeetingAudioStore* store : {&plain, &cached}) {
        int hashReads = 0;
        // Counts reads for this inspection alone. The lambda refers to the loop's local counter,
        // so the hook must be cleared before the iteration ends.
        files.hook = [&](const std::string& operation, const std::string&) { hashReads += operation == "readAt"; };
        const JSValue result = store->inspect(kMeetingId, nullptr, std::nullopt, [] { return false; });
        files.hook = nullptr;
        // Two chunks of the WAV and at least one read of the WebM make three. Reads of headers are
        // counted as well, so this is only a lower bound.
        EXPECT_GE(hashReads, 3);
        EXPECT_EQ(result.object()->keys(), (std::vector<std::string>{"playback", "audio"}));
        const auto& audio = *result["audio"]->array();
        ASSERT_EQ(audio.size(), 2u);
        // Comparing the whole text also shows that an original track has no audioRevisionId. The
        // estimated start in the manifest comes out as "approximate", and the native timeline of
        // the other track as "recording-timeline".
        EXPECT_EQ(audio[0].compact(),
                  JSValue::obj({{"source", JSValue("microphone")},
                                {"sha256", JSValue(sha256Of(library.meeting() / "microphone.webm"))},
                                {"bytes", JSValue(webm)},
                                {"offsetMs", JSValue(35)},
                                {"timingQuality", JSValue("approximate")}})
                      .compact());
        EXPECT_EQ(*audio[1]["sha256"]->string(), sha256Of(wavPath));
        EXPECT_EQ(*audio[1]["timingQuality"]->string(), "recording-timeline");
        // An inspection also grants playback, and that grant is still open after it returns.
        EXPECT_EQ(store->grantCount(), 1u);
        const JSValue& shown = (*(*result["playback"])["tracks"]->array())[0];
        ASSERT_EQ(*shown["source"]->string(), "microphone");
        // A missing member becomes "absent" and a null one "null", so the comparison below can
        // tell the two apart.
        microphoneDurations.push_back(shown["durationMs"] ? shown["durationMs"]->compact() : "absent");
    }
    // The inspection shows the microphone's duration as a cached copy gives it.
    ASSERT_EQ(microphoneDurations.size(), 2u);
    // Without this check the equality below would also hold if both stores reported null.
    EXPECT_NE(microphoneDurations[1], "null");
    EXPECT_EQ(microphoneDurations[0], microphoneDurations[1]);
    // A plain grant still has none.
    EXPECT_EQ(
        (*plain.get(kMeetingId, nullptr, std::nullopt, PlaybackContainer::webm)["tracks"]->array())[0]["durationMs"]
            ->compact(),
        "null");
    plain.dispose();
    cached.dispose();
}

// One store serves all steps, so grants from earlier inspections are still counted later. The
// steps also share the WAV file, which stays as written until the hook near the end appends to it.
TEST_F(MeetingAudioInspectionTest, CancellationChangesAndLimits) {
    const auto wavPath = library.meeting() / "system-audio.wav";
    const auto wav = test::writeWav(wavPath, 32000);  // 1,000 ms
    MeetingAudioStore store(library.root(), files);

    struct Case {
        double offsetMs;
        std::string failure;
    };
    // Offset plus duration is what counts. 28,799,000 + 1,000 is exactly 28,800,000 ms and passes;
    // one millisecond more is refused.
    for (const auto& c : std::vector<Case>{{28'799'000, ""}, {28'799'001, timelineMessage}}) {
        library.writeManifest(
            F::manifest({F::track("system-audio", "system-audio.wav", "audio/wav", wav, c.offsetMs)}));
        EXPECT_EQ(meetingAudioFailure([&] { store.inspect(kMeetingId, nullptr, std::nullopt); }), c.failure)
            << c.offsetMs;
    }
    // With no offset the manifest has neither startOffsetMs nor timing, and the track isn't
    // assumed to start at 0.
    library.writeManifest(F::manifest({F::track("system-audio", "system-audio.wav", "audio/wav", wav, std::nullopt)}));
    EXPECT_EQ(meetingAudioFailure([&] { store.inspect(kMeetingId, nullptr, std::nullopt); }), timelineMessage);
    // The track itself is fine here. The meeting's status alone leads to the refusal, with a
    // message other than the timeline one.
    library.writeManifest(F::manifest({F::track("system-audio", "system-audio.wav", "audio/wav", wav)}, "interrupted"));
    EXPECT_EQ(meetingAudioFailure([&] { store.inspect(kMeetingId, nullptr, std::nullopt); }),
              "Reprocessing requires a completed recording with all saved audio tracks available. Original files have "
              "not been changed.");

    library.writeManifest(F::manifest({F::track("system-audio", "system-audio.wav", "audio/wav", wav)}));
    const auto grantsBefore = store.grantCount();
    EXPECT_EQ(meetingAudioFailure([&] { store.inspect(kMeetingId, nullptr, std::nullopt, [] { return true; }); }),
              "Checking the saved audio was cancelled.");
    // A cancelled inspection must not leave a grant behind. The count is compared with the earlier
    // one, not with 0, because the case that passed above already left its own.
    EXPECT_EQ(store.grantCount(), grantsBefore);
    int tests = 0;
    // The callback answers false twice and true from the third time on, so the inspection has
    // started work before it is cancelled. This shows that it goes on asking instead of checking
    // once at the start.
    EXPECT_EQ(
        meetingAudioFailure([&] { store.inspect(kMeetingId, nullptr, std::nullopt, [&] { return ++tests > 2; }); }),
        "Checking the saved audio was cancelled.");

    // Appended to while hashed: the grant and the check each read the header
    // and the last bytes first, hashing comes after.
    int reads = 0;
    files.hook = [&](const std::string& operation, const std::string&) {
        // Other operations return before the counter moves, so only readAt is counted. Two reads
        // for the grant and two for the check make four, and the fifth is the first one of the
        // hashing.
        if (operation != "readAt" || ++reads != 5) return;
        std::FILE* f = std::fopen(wavPath.c_str(), "ab");
        std::fputs("xx", f);
        std::fclose(f);
    };
    EXPECT_EQ(meetingAudioFailure([&] { store.inspect(kMeetingId, nullptr, std::nullopt); }),
              "Saved audio changed while checking it. Try opening the meeting again.");
    // The hook holds references to local variables and would go on counting reads in the next
    // step.
    files.hook = nullptr;

    // A file of zero bytes isn't valid JSON, so the manifest can't be read, and the message is the
    // general one about saved audio.
    library.writeText(library.meeting() / "manifest.json", "");
    EXPECT_EQ(meetingAudioFailure([&] { store.inspect(kMeetingId, nullptr, std::nullopt); }),
              "Could not read this meeting's saved audio. Check its local recording files and storage permissions.");
}

// A disk that moves a track's times at each look while nothing changes it
// (rclone's file cache): the track hashed is the track, read again from its
// start; one whose first bytes another writer changed meanwhile is refused.
TEST_F(MeetingAudioInspectionTest, TimesThatMoveWhileHashingProveNothing) {
    const auto wavPath = library.meeting() / "system-audio.wav";
    const auto wav = test::writeWav(wavPath, 32000);
    library.writeManifest(
        F::manifest({F::track("system-audio", "system-audio.wav", "audio/wav", wav, 0.0, "native-timeline")}));
    // The reported times differ between looks at an unchanged file, so a moved time can't count as
    // proof of a change. The store has to compare content instead.
    files.looks = test::DelegatingFileSystem::flickeringTimes();
    MeetingAudioStore store(library.root(), files);
    int opens = 0;
    files.hook = [&](const std::string& operation, const std::string& target) {
        // Counts only opens for reading of the WAV. The manifest goes through the same file system
        // and would shift the number.
        opens += operation == "openRead" && target == wavPath.string();
    };
    const JSValue result = store.inspect(kMeetingId, nullptr, std::nullopt);
    ASSERT_TRUE(result["audio"]) << result.compact();
    // The changing times alone must not cause a refusal, and the digest must still be that of the
    // whole file.
    EXPECT_EQ(*(*result["audio"]->array())[0]["sha256"]->string(), sha256Of(wavPath));

    // The last open is the read again after hashing: the header changes just before it.
    const int last = opens;
    int seen = 0;
    files.hook = [&](const std::string& operation, const std::string& target) {
        // The path and operation are tested before the counter moves, so seen numbers the opens in
        // the same way as opens did in the first run.
        if (operation != "openRead" || target != wavPath.string() || ++seen != last) return;
        std::FILE* f = std::fopen(wavPath.c_str(), "r+b");
        // Overwrites two bytes in place, so the size stays the same. As the times prove nothing
        // here, only reading the bytes again can show the change.
        std::fseek(f, 44, SEEK_SET);
        std::fputs("xx", f);
        std::fclose(f);
    };
    EXPECT_EQ(meetingAudioFailure([&] { store.inspect(kMeetingId, nullptr, std::nullopt); }),
              "Saved audio changed while checking it. Try opening the meeting again.");
    files.hook = nullptr;
    // Fewer opens would mean the change was never made, and more would mean the store opened the
    // track again after it.
    EXPECT_EQ(seen, last);
}

// With a completed cleanup chosen, the entry describes the cleaned WAV under audio-revisions,
// although the manifest still lists the WebM as the microphone track.
TEST_F(MeetingAudioInspectionTest, CleanedMicrophoneIsHashed) {
    const std::string cleanedId = "0b7c1d2e-3f40-4a5b-9c6d-7e8f9a0b1c2d";
    const auto webm = library.writeMicrophoneWebM(20);
    std::filesystem::create_directories(library.meeting() / "audio-revisions" / cleanedId);
    const auto cleanedPath = library.meeting() / "audio-revisions" / cleanedId / "microphone.wav";
    const auto cleanedBytes = test::writeWav(cleanedPath, 32000);
    library.writeManifest(F::manifest({F::track("microphone", "microphone.webm", "audio/webm", webm, 30.0)}));
    MeetingAudioStore store(library.root(), files);
    // The id names the folder made above, and the byte count is the size writeWav() returned, so
    // the choice agrees with the file on disk.
    const MeetingAudioCleanupChoice cleanup{std::nullopt,
                                            MeetingAudioCleanupChoice::Completed{cleanedId, cleanedBytes, true}};
    const JSValue result = store.inspect(kMeetingId, nullptr, cleanup);
    const JSValue& entry = (*result["audio"]->array())[0];
    EXPECT_EQ(*entry["audioRevisionId"]->string(), cleanedId);
    EXPECT_EQ(*entry["sha256"]->string(), sha256Of(cleanedPath));
    // The size is that of the cleaned file too, so digest, size and revision id all describe one
    // and the same file.
    EXPECT_EQ(entry["bytes"]->number(), static_cast<double>(cleanedBytes));
}

}  // namespace
}  // namespace orvane
