/*
 * Writes small meetings into a scratch library and checks what the audio store grants, refuses or
 * warns about for them. Most tests follow one path: put track files on disk, list them in a
 * manifest with their sizes, ask for a grant, then compare the exact failure text or the tracks
 * and warnings returned. The store reads the manifest again on each call, so a test may rewrite it
 * between calls to one store. Two kinds of reader are compared throughout: a grant, which leaves a
 * bad track out and warns, and opening for decoding, which refuses outright.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "CoreDomain/Playback/MeetingAudioRemuxCache.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "MeetingAudioFixtures.hpp"
#include "support/ChangedMembers.hpp"

namespace orvane {
namespace {

using test::kMeetingId;
using test::meetingAudioFailure;
using test::MeetingLibraryFixture;

// Expected when the manifest itself cannot be used, here because it is empty or over its size
// bound. The text is compared whole, so a reworded message fails these tests.
const std::string genericMessage =
    "Could not read this meeting's saved audio. Check its local recording files and storage permissions.";
// Expected from openForDecoding for a track that it will not open, even where a grant of the same
// meeting succeeds with a warning.
const std::string changedMessage = "Saved audio changed while checking it. Try opening the meeting again.";

// Gives each test its own library folder and a real file system, so checks on links, sizes and
// file contents run against actual files.
class MeetingAudioStoreTest : public ::testing::Test {
protected:
    // Declared before anything a test builds on it; stores made in a test body go away before the
    // folders they read.
    MeetingLibraryFixture library;
    PosixCoreFileSystem files;

    // Asks with no saved audio version and no cleanup choice, so the answer depends only on the
    // manifest, the track files and the container.
    JSValue grant(MeetingAudioStore& store, PlaybackContainer container = PlaybackContainer::webm) {
        return store.get(kMeetingId, nullptr, std::nullopt, container);
    }
    // Builds a new store for each call, so no earlier grant or cached state can affect the
    // failure. The text is empty when the grant succeeds, which is how the case tables mark an
    // accepted manifest.
    std::string grantFailure() {
        MeetingAudioStore store(library.root(), files);
        return meetingAudioFailure([&] { grant(store); });
    }
    // The warnings of a grant of the fixture's meeting.
    std::vector<std::string> grantWarnings() {
        MeetingAudioStore store(library.root(), files);
        std::vector<std::string> out;
        for (const auto& w : *grant(store)["warnings"]->array()) out.push_back(*w.string());
        return out;
    }
};

// Covers three levels in turn: the root's path, the root's kind on disk, and the meeting folder
// below it. The messages differ, so each expectation also shows which check refused.
TEST_F(MeetingAudioStoreTest, RootsAndMeetingFoldersAreCheckedBeforeTheManifest) {
    // A relative root is refused while the store is being constructed, before a meeting is asked
    // for.
    EXPECT_EQ(meetingAudioFailure([&] { MeetingAudioStore("library", files); }),
              "The meeting library directory must be absolute.");

    // The meeting is playable, so the refusals below can only come from the root or the folder
    // through which it is reached.
    library.writeSystemWavMeeting(100);
    const auto rootFile = library.scratch() / "plain-file";
    test::writeBytes(rootFile, {1, 2, 3});
    const auto rootLink = library.scratch() / "root-link";
    // The link leads to the real library. Following it would find a valid meeting, so the refusal
    // shows that the link itself is not accepted as a root.
    std::filesystem::create_directory_symlink(library.root(), rootLink);
    for (const auto& root : {rootFile.string(), rootLink.string()}) {
        // Construction is outside the checked call on purpose: both paths are absolute, so the
        // constructor accepts them and the refusal has to come from the grant.
        MeetingAudioStore store(root, files);
        EXPECT_EQ(meetingAudioFailure([&] { grant(store); }), "The meeting library must be a regular local directory.")
            << root;
    }

    // A meeting folder reached through a link to another folder inside the root.
    const std::string linkedId = "9a1d3c0e-5b7f-4e2a-8c64-1f0e2d3c4b5a";
    // The id is well formed and the target lies inside the root, so neither the id check nor a
    // plain containment check explains the refusal; a meeting folder must not be a link.
    std::filesystem::create_directory_symlink(library.meeting(), std::filesystem::path(library.root()) / linkedId);
    MeetingAudioStore store(library.root(), files);
    EXPECT_EQ(meetingAudioFailure([&] { store.get(linkedId, nullptr, std::nullopt, PlaybackContainer::webm); }),
              "Choose a meeting inside the Orvane library.");
    // This one fails as an id, with a different message, because the text could climb out of the
    // root when joined to it.
    EXPECT_EQ(meetingAudioFailure([&] { store.get("../x", nullptr, std::nullopt, PlaybackContainer::webm); }),
              "Choose a saved meeting in the Orvane library.");
}

TEST_F(MeetingAudioStoreTest, ManifestSizeBoundsAreRefusedAsChanged) {
    library.writeSystemWavMeeting(100);
    // An empty manifest is the lower bound: it gets the general read failure and not a complaint
    // about its contents.
    library.writeText(library.meeting() / "manifest.json", "");
    EXPECT_EQ(grantFailure(), genericMessage);

    // Exactly at the bound the manifest is read (and here parsed, padded with spaces).
    std::string text = MeetingLibraryFixture::manifest({}).compact();
    // Trailing spaces are valid JSON whitespace, so padding to 1,048,576 bytes changes the size
    // and not the meaning. The failure then names the missing tracks, which proves that the text
    // was read and parsed.
    text.resize(1'048'576, ' ');
    library.writeText(library.meeting() / "manifest.json", text);
    EXPECT_EQ(grantFailure(), "Audio playback is available after a valid recording has stopped.");
    // One more space makes 1,048,577 bytes, and the general message returns: the size is refused
    // before the track rules are reached.
    text.push_back(' ');
    library.writeText(library.meeting() / "manifest.json", text);
    EXPECT_EQ(grantFailure(), genericMessage);
}

// Holds the track constant and varies only the end time, so the outcome depends on the timeline
// alone.
TEST_F(MeetingAudioStoreTest, RecordingTimelineRules) {
    const auto size = test::writeWav(library.meeting() / "system-audio.wav", 100);
    const JSValue::Array tracks = {
        MeetingLibraryFixture::track("system-audio", "system-audio.wav", "audio/wav", size, 0.0, "native-timeline")};
    // An empty failure marks an accepted end time, and durationMs is compared only then.
    struct Case {
        JSValue endedAt;
        std::string failure;
        JSValue durationMs;
    };
    // The start is 10:00 on 2 January, so the same instant gives 0 ms and seven days later gives 7
    // x 86,400,000 = 604,800,000 ms, the longest accepted. One millisecond beyond that, or one
    // before the start, is an invalid timeline. A null end is allowed and leaves the duration
    // null. A time without milliseconds, or a number, is refused earlier as a recording that has
    // not stopped.
    const std::vector<Case> cases = {
        {JSValue(nullptr), "", JSValue(nullptr)},
        {JSValue("2026-01-02T10:00:00.000Z"), "", JSValue(0)},
        {JSValue("2026-01-09T10:00:00.000Z"), "", JSValue(604'800'000)},
        {JSValue("2026-01-09T10:00:00.001Z"), "The saved meeting timeline is invalid.", JSValue()},
        {JSValue("2026-01-02T09:59:59.999Z"), "The saved meeting timeline is invalid.", JSValue()},
        {JSValue("2026-01-02T10:05:00Z"), "Audio playback is available after a valid recording has stopped.",
         JSValue()},
        {JSValue(5), "Audio playback is available after a valid recording has stopped.", JSValue()},
    };
    for (const auto& c : cases) {
        library.writeManifest(MeetingLibraryFixture::manifest(tracks, "completed", c.endedAt));
        MeetingAudioStore store(library.root(), files);
        JSValue result;
        EXPECT_EQ(meetingAudioFailure([&] { result = grant(store); }), c.failure) << c.endedAt.compact();
        if (c.failure.empty()) {
            // A null duration must stay null here; turning it into 0 would make an unknown length
            // look like an empty recording.
            EXPECT_EQ(*result["durationMs"], c.durationMs) << c.endedAt.compact();
        }
    }
}

TEST_F(MeetingAudioStoreTest, TrackRules) {
    // Files are written under each name that an accepted case uses, so a refusal below is about
    // the manifest entry and not about a file that is absent.
    const auto wav = test::writeWav(library.meeting() / "system-audio.wav", 100);
    const auto webm = library.writeMicrophoneWebM(10);
    library.writeMicrophoneWebM(10, "system-audio.webm");
    library.writeMicrophoneWebM(10, "microphone.webm.partial");
    using F = MeetingLibraryFixture;
    // Both are valid tracks. Cases that repeat them, such as two microphones, therefore fail for
    // the combination and not for the entry.
    const JSValue mic = F::track("microphone", "microphone.webm", "audio/webm;codecs=opus", webm);
    const JSValue sys = F::track("system-audio", "system-audio.wav", "audio/wav", wav, 0.0, "native-timeline");
    const std::string notStopped = "Audio playback is available after a valid recording has stopped.";
    const std::string badSources = "The saved audio sources are invalid.";
    const std::string badFile = "The saved audio file metadata is invalid.";
    const std::string badTiming = "The saved audio timing metadata is invalid.";
    struct Case {
        const char* name;
        JSValue::Array tracks;
        std::string status;
        std::string failure;
    };
    // The order of the checks shows in the messages. Three tracks fail on their number, although
    // two of them also share a source; two microphones pass the count and fail on the repeated
    // source. A partial file name is accepted only for an interrupted recording. Timing and offset
    // belong together: both may be absent, but an offset alone is refused. The value unknown may
    // not be stored, although a grant reports it for a track without timing.
    const std::vector<Case> cases = {
        {"both", {mic, sys}, "completed", ""},
        {"none", {}, "completed", notStopped},
        {"three", {mic, sys, sys}, "completed", notStopped},
        {"not an object", {JSValue(1)}, "completed", "Invalid meeting audio request or metadata."},
        {"empty object", {JSValue(JSObject())}, "completed", badSources},
        {"two microphones", {mic, mic}, "completed", badSources},
        {"other source", {F::track("camera", "camera.webm", "audio/webm", webm)}, "completed", badSources},
        {"wav microphone", {F::track("microphone", "microphone.wav", "audio/wav", webm)}, "completed", badFile},
        {"webm computer audio", {F::track("system-audio", "system-audio.webm", "audio/webm", webm)}, "completed", ""},
        {"partial completed",
         {F::track("microphone", "microphone.webm.partial", "audio/webm", webm)},
         "completed",
         badFile},
        {"partial interrupted",
         {F::track("microphone", "microphone.webm.partial", "audio/webm", webm)},
         "interrupted",
         ""},
        {"other file name", {F::track("microphone", "../microphone.webm", "audio/webm", webm)}, "completed", badFile},
        {"native microphone",
         {F::track("microphone", "microphone.webm", "audio/webm", webm, 0.0, "native-timeline")},
         "completed",
         badTiming},
        {"native at 12 ms",
         {F::track("system-audio", "system-audio.wav", "audio/wav", wav, 12.0, "native-timeline")},
         "completed",
         badTiming},
        {"stored unknown",
         {F::track("microphone", "microphone.webm", "audio/webm", webm, 0.0, "unknown")},
         "completed",
         badTiming},
        {"offset without timing",
         {JSValue(F::track("microphone", "microphone.webm", "audio/webm", webm, std::nullopt)
                      .object()
                      ->setting("startOffsetMs", JSValue(5)))},
         "completed",
         badTiming},
        {"no timing", {F::track("microphone", "microphone.webm", "audio/webm", webm, std::nullopt)}, "completed", ""},
    };
    // The track files stay the same through the loop; only the manifest is replaced, and
    // grantFailure starts with a new store each time.
    for (const auto& c : cases) {
        library.writeManifest(F::manifest(c.tracks, c.status));
        EXPECT_EQ(grantFailure(), c.failure) << c.name;
    }

    // Changes one member of a copy of the valid microphone entry. A size of 1.5 is a JSON number,
    // so this shows that being a number is not enough: a byte count must be whole.
    JSObject fractional = *mic.object();
    fractional.set("bytes", JSValue(1.5));
    library.writeManifest(F::manifest({JSValue(fractional)}));
    EXPECT_EQ(grantFailure(), badFile);
}

// The manifests here are valid and the files are not. A grant then succeeds with the track left
// out, while openForDecoding has no other track to fall back on and throws.
TEST_F(MeetingAudioStoreTest, DamagedTrackFilesAreNotGranted) {
    using F = MeetingLibraryFixture;
    const auto wavPath = library.meeting() / "system-audio.wav";
    struct Case {
        const char* name;
        std::function<std::int64_t()> write;  // gives the size the manifest lists
        bool granted;
    };
    // Overwrites one byte in place and keeps the file length, so the size listed in the manifest
    // still matches. The file must already exist and be longer than the given position.
    const auto patch = [&](std::size_t at, std::uint8_t value) {
        auto bytes = test::fileBytes(wavPath);
        bytes[at] = value;
        test::writeBytes(wavPath, bytes);
    };
    // The write step runs inside the loop, since the cases share one path and each must replace
    // the file of the case before. In the case with the longer file, 144 bytes are on disk and 143
    // are listed.
    const std::vector<Case> cases = {
        {"valid", [&] { return test::writeWav(wavPath, 100); }, true},
        {"odd data size",
         [&] {
             // 101 data bytes: the recorder would refuse it, so write the header by hand.
             auto size = test::writeWav(wavPath, 102);
             // Starting from 102 data bytes the file has 146 bytes. Dropping the last one leaves
             // 145, so the data size at byte 40 becomes 101 and the RIFF size at byte 4 goes from
             // 138 to 137. With both sizes consistent again, the odd data length is the only thing
             // left to refuse.
             auto bytes = test::fileBytes(wavPath);
             bytes.pop_back();
             bytes[40] = 101;
             bytes[4] = static_cast<std::uint8_t>(bytes[4] - 1);
             test::writeBytes(wavPath, bytes);
             return size - 1;
         },
         false},
        {"riff size off by one",
         [&] {
             auto size = test::writeWav(wavPath, 100);
             // The RIFF size counts the file without its first 8 bytes, so a 144-byte file holds
             // 136 here. Raising it to 137 claims a byte that the file does not have.
             patch(4, static_cast<std::uint8_t>(test::fileBytes(wavPath)[4] + 1));
             return size;
         },
         false},
        {"file one byte longer than listed", [&] { return test::writeWav(wavPath, 100) - 1; }, false},
        {"not PCM",
         [&] {
             auto size = test::writeWav(wavPath, 100);
             // Byte 20 is the low byte of the WAV format tag, which is 1 for PCM.
             patch(20, 3);
             return size;
         },
         false},
    };
    for (const auto& c : cases) {
        // Must run before the manifest is written, because it both creates the file and returns
        // the size to list.
        const auto listed = c.write();
        library.writeManifest(F::manifest({F::track("system-audio", "system-audio.wav", "audio/wav", listed)}));
        MeetingAudioStore store(library.root(), files);
        const JSValue result = grant(store);
        // A damaged sole track gives an empty list and not an exception, so a player must be ready
        // for a grant with nothing to play.
        EXPECT_EQ(result["tracks"]->array()->size(), c.granted ? 1u : 0u) << c.name;
        if (!c.granted) {
            // The notice about the missing track comes last, so back() finds it whatever other
            // warnings precede it.
            EXPECT_EQ(
                *result["warnings"]->array()->back().string(),
                "Selected application audio is missing, empty, damaged, or changed. Other available tracks can still "
                "play.")
                << c.name;
            // The same store and manifest, asked for one named track, must refuse instead of
            // returning a warning.
            EXPECT_EQ(meetingAudioFailure([&] { store.openForDecoding(kMeetingId, "system-audio", std::nullopt, {}); }),
                      changedMessage)
                << c.name;
        }
    }
}

// Combines an unfinished cleanup, an interrupted recording, a track without timing and one with an
// estimated start, so that the order of the warnings can be checked as well as their text.
TEST_F(MeetingAudioStoreTest, GrantEntriesAndWarnings) {
    using F = MeetingLibraryFixture;
    const auto webm = library.writeMicrophoneWebM(10);
    const auto wav = test::writeWav(library.meeting() / "system-audio.wav", 32000);
    library.writeManifest(F::manifest({F::track("microphone", "microphone.webm", "audio/webm", webm, std::nullopt),
                                       F::track("system-audio", "system-audio.wav", "audio/wav", wav, 250.0)},
                                      "interrupted"));
    MeetingAudioStore store(library.root(), files);
    // Says that cleanup fell back to the original and names no completed version.
    const MeetingAudioCleanupChoice fallback{MeetingAudioCleanupChoice::Warning::fallback, std::nullopt};
    const JSValue result = store.get(kMeetingId, nullptr, fallback, PlaybackContainer::webm);
    const auto& tracks = *result["tracks"]->array();
    ASSERT_EQ(tracks.size(), 2u);
    // Keys are compared as an ordered list, so adding, removing or reordering a member of a track
    // entry fails here.
    EXPECT_EQ(tracks[0].object()->keys(),
              (std::vector<std::string>{"source", "url", "mimeType", "offsetMs", "timing", "durationMs"}));
    // The manifest has neither offset nor timing for the microphone. The grant reports that as
    // null and unknown rather than as an offset of 0, which would claim an exact alignment.
    EXPECT_TRUE(tracks[0]["offsetMs"]->isNull());
    EXPECT_EQ(*tracks[0]["timing"]->string(), "unknown");
    EXPECT_TRUE(tracks[0]["durationMs"]->isNull());
    // 32,000 data bytes make 1000 ms, so the WAV in this fixture plays 32 bytes per millisecond.
    // The WebM above has no known duration and gives null.
    EXPECT_EQ(tracks[1]["durationMs"]->number(), 1000.0);
    EXPECT_EQ(tracks[1]["offsetMs"]->number(), 250.0);
    const std::string url0 = *tracks[0]["url"]->string();
    const std::string url1 = *tracks[1]["url"]->string();
    // The last 64 characters are the token, which differs between grants, so they are cut off
    // before the fixed part is compared.
    EXPECT_EQ(url0.substr(0, url0.size() - 64), "orvane-audio://meeting/" + kMeetingId + "/microphone?token=");
    EXPECT_EQ(url0.substr(url0.size() - 64), url1.substr(url1.size() - 64));  // one token per grant
    // The whole list is compared: first the cleanup notice, then the one for the recording, then
    // those for each track in manifest order. An unexpected extra warning fails too.
    EXPECT_EQ(*result["warnings"], JSValue(JSValue::Array{
                                       JSValue("Audio cleanup did not finish. Playing the original recording."),
                                       JSValue("This recording was interrupted. Available audio may be incomplete."),
                                       JSValue("Microphone uses the original WebM recording. Seeking depends on the "
                                               "metadata available in this file."),
                                       JSValue("Microphone timing was not saved. Its alignment with the transcript is "
                                               "approximate."),
                                       JSValue("Selected application alignment uses an estimated recording start, not "
                                               "measured device latency."),
                                   }));

    // Without a cache the CAF container cannot play the WebM microphone; the WAV still plays.
    const JSValue caf = store.get(kMeetingId, nullptr, std::nullopt, PlaybackContainer::caf);
    ASSERT_EQ(caf["tracks"]->array()->size(), 1u);
    EXPECT_EQ(*(*caf["tracks"]->array())[0]["source"]->string(), "system-audio");
    // Index 1, because the interruption notice is at index 0; no cleanup choice is passed this
    // time, so nothing stands before it.
    EXPECT_EQ(*(*caf["warnings"]->array())[1].string(),
              "Microphone audio could not be prepared for playback. Other available tracks can still play.");

    // A number is not a valid version. Passing a null pointer, as the other calls do, is the way
    // to ask for none.
    const JSValue badVersion(7);
    EXPECT_EQ(meetingAudioFailure([&] { store.get(kMeetingId, &badVersion, std::nullopt, PlaybackContainer::webm); }),
              "Choose a saved audio version.");
}

// The manifest can be edited by hand: each member, at each depth, taken out
// or of another kind leaves each reader of the saved audio with an answer.
TEST_F(MeetingAudioStoreTest, EveryManifestMemberChangedStillGetsAnAnswer) {
    using F = MeetingLibraryFixture;
    // Both files are present and match the unchanged manifest, so the changed member is the only
    // difference in each round.
    const auto webm = library.writeMicrophoneWebM(10);
    const auto wav = test::writeWav(library.meeting() / "system-audio.wav", 32000);
    const JSValue manifest =
        F::manifest({F::track("microphone", "microphone.webm", "audio/webm", webm, 0.0, "estimated-start"),
                     F::track("system-audio", "system-audio.wav", "audio/wav", wav, 250.0)});
    MeetingAudioStore store(library.root(), files);
    // A thrown std::exception counts as an answer. A crash, a hang or an exception of another type
    // is not caught here and breaks the test.
    const auto answers = [](auto&& call) {
        try {
            call();
        } catch (const std::exception&) {
        }
    };
    // One store serves all rounds, so this also shows that a bad manifest leaves no state behind
    // that harms the next call.
    for (const test::ChangedMember& changed : test::changedMembers(manifest)) {
        SCOPED_TRACE(changed.name);
        library.writeManifest(changed.value);
        answers([&] { store.readManifest(kMeetingId); });
        for (const PlaybackContainer container : {PlaybackContainer::webm, PlaybackContainer::caf})
            answers([&] { store.get(kMeetingId, nullptr, std::nullopt, container); });
        answers([&] { store.inspect(kMeetingId, nullptr, std::nullopt); });
        // The second part of the result closes the opened track, so it is called at once when the
        // edited manifest still allows opening.
        answers([&] { store.openForDecoding(kMeetingId, "system-audio", std::nullopt, std::nullopt).second(); });
        // Grants are bounded: each edit starts with none.
        store.revoke();
    }
    // With the original manifest back, both tracks must be granted. This guards against a loop
    // that passes only because the store has stopped working.
    library.writeManifest(manifest);
    EXPECT_EQ(grant(store)["tracks"]->array()->size(), 2u);
}

// A recording killed before its first cluster leaves a microphone track of
// the header alone, which no player decodes: it gets no URL, with or without
// a seekable copy, and the warning says why; the computer audio still plays.
// One block is enough to be offered.
TEST_F(MeetingAudioStoreTest, AWebMTrackWithoutOneBlockIsNotOffered) {
    using F = MeetingLibraryFixture;
    const auto wav = test::writeWav(library.meeting() / "system-audio.wav", 32000);
    // The cache folder is in the scratch area, outside the library root, and its path is absolute.
    auto cache = std::make_shared<MeetingAudioRemuxCache>((library.scratch() / "cache").string(), files);
    MeetingAudioStore plain(library.root(), files);
    MeetingAudioStore cached(library.root(), files, cache);
    const std::string missing =
        "Microphone audio is missing, empty, damaged, or changed. Other available tracks can still play.";
    // Zero packets leaves only the header; one packet is the smallest recording that must be
    // offered. The WAV stays the same, so it should appear in both rounds.
    for (const int packets : {0, 1}) {
        const auto webm = library.writeMicrophoneWebM(packets);
        library.writeManifest(
            F::manifest({F::track("microphone", "microphone.webm", "audio/webm", webm),
                         F::track("system-audio", "system-audio.wav", "audio/wav", wav, 0.0, "native-timeline")},
                        "interrupted"));
        for (MeetingAudioStore* store : {&plain, &cached}) {
            for (const PlaybackContainer container : {PlaybackContainer::webm, PlaybackContainer::caf}) {
                // Without a cache a CAF copy cannot be made, and the microphone would be left out
                // with another warning even when it is valid. That leaves three combinations for
                // each packet count.
                if (store == &plain && container == PlaybackContainer::caf) continue;
                SCOPED_TRACE(std::to_string(packets) + (store == &plain ? " packets, no cache" : " packets, cached"));
                const JSValue result = grant(*store, container);
                std::vector<std::string> sources;
                for (const JSValue& track : *result["tracks"]->array()) sources.push_back(*track["source"]->string());
                std::vector<std::string> warnings;
                for (const JSValue& warning : *result["warnings"]->array()) warnings.push_back(*warning.string());
                const bool offered = packets > 0;
                const std::vector<std::string> expected = offered
                                                              ? std::vector<std::string>{"microphone", "system-audio"}
                                                              : std::vector<std::string>{"system-audio"};
                EXPECT_EQ(sources, expected);
                // Counts this one warning instead of comparing the list, since the interruption
                // and track notices vary with the container and the cache.
                EXPECT_EQ(std::count(warnings.begin(), warnings.end(), missing), offered ? 0 : 1);
            }
        }
    }
}

// First reads an accepted track through the returned reader, then goes through the requests that
// must be refused.
TEST_F(MeetingAudioStoreTest, OpenForDecodingReadsTheCheckedTrack) {
    using F = MeetingLibraryFixture;
    const auto wavPath = library.meeting() / "system-audio.wav";
    const auto wav = test::writeWav(wavPath, 1000);
    library.writeManifest(F::manifest({F::track("system-audio", "system-audio.wav", "audio/wav", wav, 40.0)}));
    MeetingAudioStore store(library.root(), files);
    // Returns the open track together with a function that closes it; reads have to come before
    // that call.
    auto [file, close] = store.openForDecoding(kMeetingId, "system-audio", std::nullopt, std::nullopt);
    EXPECT_EQ(file.source, "system-audio");
    EXPECT_TRUE(file.isWAV);
    EXPECT_EQ(file.offsetMs, 40.0);
    EXPECT_EQ(file.bytes, wav);
    const auto expected = test::fileBytes(wavPath);
    // The file has 1044 bytes, so asking for 100 bytes from position 1000 returns the 44 that
    // remain. A read across the end is shortened and does not fail.
    EXPECT_EQ(file.read(1000, 100), std::vector<std::uint8_t>(expected.begin() + 1000, expected.end()));
    close();

    struct Case {
        const char* name;
        JSValue manifest;
        std::string source;
        std::optional<std::string> revision;
        std::string failure;
    };
    const std::string cleanedId = "0b7c1d2e-3f40-4a5b-9c6d-7e8f9a0b1c2d";
    // Decoding is stricter than playing: a grant accepts an interrupted recording or a track
    // without an offset, and here both are refused. The last case asks for a cleaned version
    // without passing the cleanup choice that would name it.
    const std::vector<Case> cases = {
        {"interrupted", F::manifest({F::track("system-audio", "system-audio.wav", "audio/wav", wav)}, "interrupted"),
         "system-audio", std::nullopt, changedMessage},
        {"no such source", F::manifest({F::track("system-audio", "system-audio.wav", "audio/wav", wav)}), "microphone",
         std::nullopt, changedMessage},
        {"no offset", F::manifest({F::track("system-audio", "system-audio.wav", "audio/wav", wav, std::nullopt)}),
         "system-audio", std::nullopt, changedMessage},
        {"cleaned version not chosen", F::manifest({F::track("system-audio", "system-audio.wav", "audio/wav", wav)}),
         "system-audio", cleanedId, "Cleaned audio is incomplete."},
    };
    // The store from above is reused, so these refusals also show that an earlier successful
    // opening is not remembered in place of the new manifest.
    for (const auto& c : cases) {
        library.writeManifest(c.manifest);
        EXPECT_EQ(meetingAudioFailure([&] { store.openForDecoding(kMeetingId, c.source, c.revision, std::nullopt); }),
                  c.failure)
            << c.name;
    }
}

}  // namespace
}  // namespace orvane
