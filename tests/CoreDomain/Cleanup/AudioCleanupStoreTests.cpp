/*
 * Publishes cleaned-audio versions into a temporary meeting library and reads them back, checking
 * mainly what is refused and what is left on disk afterwards. A version is a folder that is built
 * under a pending name and then renamed into place; publishOwned takes a stream of samples for
 * microphone.wav, while publish stores a result without samples. latest, get and
 * transcriptReference then read those folders. The tests step into the middle of an operation
 * through the sample callback or a DelegatingFileSystem hook, which can change files, cancel or
 * throw at a chosen call.
 */
#include "CoreDomain/Cleanup/AudioCleanupStore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "CoreDomain/Cleanup/CleanupFixtures.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "support/DelegatingFileSystem.hpp"

namespace orvane {
namespace {

using test::cleanupFailure;
using test::CleanupLibrary;
using test::samplesOf;
using test::versionId;

namespace fs = std::filesystem;

const std::string kInvalidOutput = "Invalid or excessive cleaned audio output.";

// A missing folder gives an empty list, so emptiness holds both when nothing was ever created and
// when everything was removed. Names starting with a dot are listed too, so a leftover pending
// folder is counted. The order is unspecified: compare whole lists only when one name is expected.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(AudioCleanupStore, RefusesARelativeRootAndALinkedRecordingsFolder) {
    PosixCoreFileSystem fileSystem;
    // A relative root already fails in the constructor, while the linked root below is accepted
    // there and refused on publish, with no versions folder created behind the link.
    EXPECT_EQ(cleanupFailure([&] { AudioCleanupStore("recordings", fileSystem, [] { return "x"; }); }),
              "An absolute meeting library is required.");

    CleanupLibrary library;
    const std::string linked = library.base().string() + "/linked";
    fs::create_directory_symlink(library.root(), linked);
    AudioCleanupStore store(linked, fileSystem, [] { return "x"; });
    EXPECT_EQ(cleanupFailure([&] { store.publish(library.result(versionId(1), CleanupLibrary::fallback()), {}); }),
              "Audio versions require regular local directories.");
    EXPECT_FALSE(fs::exists(library.versions()));
}

TEST(AudioCleanupStore, OneCleanedFrameMakesA46ByteWaveWithItsDigest) {
    CleanupLibrary library;
    const AudioCleanupResult published = library.store.publishOwned(
        library.result(versionId(1), CleanupLibrary::completed(1)), samplesOf({{0.5f}}), true, {});
    const std::string wave = test::readFileBytes(library.versions() / versionId(1) / "microphone.wav");
    // The header takes 44 bytes and the one mono 16-bit sample 2. The RIFF size at offset 4 leaves
    // out the first 8 bytes, 46 - 8 = 38, and the data size at offset 40 is 2. The sample is
    // little-endian: 0.5 * 32768 = 16384.
    ASSERT_EQ(wave.size(), 46u);
    EXPECT_EQ(wave.substr(0, 4), "RIFF");
    EXPECT_EQ(static_cast<std::uint8_t>(wave[4]), 38);
    EXPECT_EQ(wave.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(wave.substr(36, 4), "data");
    EXPECT_EQ(static_cast<std::uint8_t>(wave[40]), 2);
    EXPECT_EQ(static_cast<std::uint8_t>(wave[44]) | (static_cast<std::uint8_t>(wave[45]) << 8), 16384);
    CoreSHA256 digest;
    digest.update(wave);
    EXPECT_EQ(published.completed()->sha256, digest.hexDigest());
    const std::string record = test::readFileBytes(library.versions() / versionId(1) / "result.json");
    EXPECT_EQ(record, published.json().compact() + "\n");
    EXPECT_EQ(library.store.get(test::kCleanupMeetingId, versionId(1)), published);

    // A second publication accepts the existing versions folder.
    library.store.publish(library.result(versionId(2), CleanupLibrary::fallback()), {});
    EXPECT_EQ(entries(library.versions()).size(), 2u);
}

TEST(AudioCleanupStore, SamplesAreRoundedHalfUpAndClamped) {
    // Half steps go towards positive infinity, not away from zero: 1.5 becomes 2 but -1.5 becomes
    // -1. A full 1.0 would be 32768, one above the 16-bit maximum, so it is clamped to 32767.
    const std::vector<std::pair<float, int>> cases = {
        {-1.0f, -32768}, {1.0f, 32767},     {0.5f, 16384},       {-0.5f, -16384},
        {0.0f, 0},       {1.5f / 32768, 2}, {-1.5f / 32768, -1}, {0.49f / 32768, 0},
    };
    for (const auto& [sample, expected] : cases) EXPECT_EQ(AudioCleanupStore::pcm16(sample), expected) << sample;
    // Every whole step, every half step and their neighbours agree with floor
    // plus one at a fraction of at least one half, clamped.
    const auto reference = [](float sample) {
        // Works in double, where the product is exact. For -1.5 the floor is -2 and the fraction
        // 0.5, which gives -1.
        const double value = static_cast<double>(sample) * 32768.0;
        const double floor = std::floor(value);
        const auto rounded = static_cast<std::int64_t>(floor) + (value - floor >= 0.5 ? 1 : 0);
        return static_cast<int>(std::clamp<std::int64_t>(rounded, -32768, 32767));
    };
    int mismatches = 0;
    // step / 65536 times 32768 is step / 2, so even steps land on whole values and odd ones on
    // halves. The neighbouring floats sit just to either side of each rounding edge, and at the
    // two ends also just outside -1 to 1. Counting mismatches gives one failure instead of up to
    // 393,219.
    for (int step = -65536; step <= 65536; ++step) {
        const float exact = static_cast<float>(step) / 65536.0f;
        for (const float sample : {exact, std::nextafter(exact, -2.0f), std::nextafter(exact, 2.0f)}) {
            mismatches += AudioCleanupStore::pcm16(sample) != reference(sample);
        }
    }
    EXPECT_EQ(mismatches, 0);
    // A WAV needs at least one frame, and its whole length has to fit in 32 bits. 2,147,483,625
    // frames give 44 + 4,294,967,250 = 4,294,967,294 bytes, which fits; one frame more gives
    // 4,294,967,296, which is 2^32.
    EXPECT_EQ(cleanupFailure([] { AudioCleanupStore::waveHeader(0); }), "Cleaned WAV exceeds the supported size.");
    EXPECT_EQ(cleanupFailure([] { AudioCleanupStore::waveHeader(2'147'483'626); }),
              "Cleaned WAV exceeds the supported size.");
    EXPECT_EQ(cleanupFailure([] { AudioCleanupStore::waveHeader(2'147'483'625); }), "");
}

TEST(AudioCleanupStore, RefusedSampleStreamsRemoveTheFolderUnderConstruction) {
    struct Case {
        std::string name;
        std::vector<std::vector<float>> blocks;
        std::string message;
    };
    // The result declares 960 frames. A block holds 1 to 480 samples, and an empty block is an
    // error, not the end of the stream. A value above 1 is refused here, although pcm16 on its own
    // would clamp it. Too many samples count as invalid output, while too few, here 959, fail the
    // coverage check instead.
    const std::vector<Case> cases = {
        {"481 samples", {std::vector<float>(481, 0.0f)}, kInvalidOutput},
        {"an empty block", {std::vector<float>{}}, kInvalidOutput},
        {"above 1", {std::vector<float>(10, 0.0f), {1.0000001f}}, kInvalidOutput},
        {"not finite", {{std::numeric_limits<float>::quiet_NaN()}}, kInvalidOutput},
        {"more than frames", {std::vector<float>(480, 0.0f), std::vector<float>(480, 0.0f), {0.0f}}, kInvalidOutput},
        {"one sample short",
         {std::vector<float>(480, 0.0f), std::vector<float>(479, 0.0f)},
         "Cleaned audio coverage or hash did not match."},
    };
    // The cases share one library and one version ID, so each of them also needs the case before
    // it to have left nothing under that name.
    CleanupLibrary library;
    for (const Case& c : cases) {
        EXPECT_EQ(cleanupFailure([&] {
                      library.store.publishOwned(library.result(versionId(1), CleanupLibrary::completed(960)),
                                                 samplesOf(c.blocks), true, {});
                  }),
                  c.message)
            << c.name;
        EXPECT_TRUE(entries(library.versions()).empty()) << c.name;
    }
}

TEST(AudioCleanupStore, ChangedOriginalsFailWithTheSourceErrorUnlessCancelled) {
    CleanupLibrary library;
    AudioCleanupSourceError sourceError;
    EXPECT_EQ(sourceError.rpcCode(), -32001);

    // The microphone grows by a byte while the samples are written.
    for (const bool cancel : {false, true}) {
        bool cancelled = false;
        std::vector<std::vector<float>> blocks = {std::vector<float>(480, 0.1f)};
        int calls = 0;
        // Runs inside publishOwned. The first call changes the original and hands out all 480
        // declared frames, and the second ends the stream, so coverage is complete and only the
        // source check or the cancellation can fail.
        const auto samples = [&]() -> std::optional<std::vector<float>> {
            if (calls++ == 0) {
                test::writeFileBytes(library.meeting() / "microphone.webm", "microphone-bytes!");
                cancelled = cancel;
                return std::vector<float>(480, 0.1f);
            }
            return std::nullopt;
        };
        const std::string message = cleanupFailure([&] {
            library.store.publishOwned(library.result(versionId(1), CleanupLibrary::completed(480)), samples, true,
                                       [&] { return cancelled; });
        });
        // When both apply, cancellation wins over the changed original.
        EXPECT_EQ(message, cancel ? "Audio cleanup was cancelled." : sourceError.message());
        EXPECT_TRUE(entries(library.versions()).empty());
        library.writeTracks("microphone-bytes", "system-audio-bytes");
    }

    // A manifest still recording, with an extra track, or too large to read.
    library.writeTracks("microphone-bytes", "system-audio-bytes", "recording");
    EXPECT_EQ(
        cleanupFailure([&] { library.store.publish(library.result(versionId(1), CleanupLibrary::fallback()), {}); }),
        sourceError.message());
    library.writeTracks("microphone-bytes", "system-audio-bytes");
    // 65,537 bytes is one more than 64 KiB. A manifest that can't be read gives the same source
    // error as one that is still recording.
    test::writeFileBytes(library.meeting() / "manifest.json", std::string(65'537, ' '));
    EXPECT_EQ(
        cleanupFailure([&] { library.store.publish(library.result(versionId(1), CleanupLibrary::fallback()), {}); }),
        sourceError.message());
}

TEST(AudioCleanupStore, AnExistingVersionIdIsNeverReplaced) {
    CleanupLibrary library;
    const AudioCleanupResult first = library.store.publishOwned(
        library.result(versionId(1), CleanupLibrary::completed(2)), samplesOf({{0.25f, -0.25f}}), true, {});
    const std::string before = test::readFileBytes(library.versions() / versionId(1) / "result.json");
    EXPECT_EQ(
        cleanupFailure([&] { library.store.publish(library.result(versionId(1), CleanupLibrary::fallback()), {}); }),
        "An audio version with this ID already exists.");
    EXPECT_EQ(test::readFileBytes(library.versions() / versionId(1) / "result.json"), before);
    EXPECT_EQ(entries(library.versions()), std::vector<std::string>{versionId(1)});

    // An empty folder that appears just before the rename is not replaced either.
    test::DelegatingFileSystem hooked;
    bool hidden = false;
    // Hides the folder from the first metadata look only, so the store believes the name is free
    // and goes on to the rename. The folder is empty, which matters because a plain POSIX rename
    // would silently replace an empty directory.
    hooked.hook = [&](const std::string& operation, const std::string& target) {
        if (!hidden && operation == "metadata" && target == (library.versions() / versionId(2)).string()) {
            hidden = true;
            throw CoreFileError(CoreFileError::notFound);
        }
    };
    fs::create_directory(library.versions() / versionId(2));
    AudioCleanupStore store(library.root(), hooked, [] { return "pending"; });
    EXPECT_EQ(cleanupFailure([&] { store.publish(library.result(versionId(2), CleanupLibrary::fallback()), {}); }),
              "An audio version with this ID already exists.");
    EXPECT_TRUE(fs::is_empty(library.versions() / versionId(2)));
    EXPECT_EQ(entries(library.versions()).size(), 2u);
}

TEST(AudioCleanupStore, CancellationAfterTheRecordIsWrittenLeavesNothing) {
    CleanupLibrary library;
    bool cancelled = false;
    test::DelegatingFileSystem hooked;
    // Cancels as result.json is being created. The store thus has to ask again after writing the
    // record and before the rename, or the version would appear in spite of the cancellation.
    hooked.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "createExclusive" && target.ends_with("/result.json")) cancelled = true;
    };
    AudioCleanupStore store(library.root(), hooked, [] { return "pending"; });
    EXPECT_EQ(cleanupFailure([&] {
                  store.publish(library.result(versionId(1), CleanupLibrary::fallback()), [&] { return cancelled; });
              }),
              "Audio cleanup was cancelled.");
    EXPECT_TRUE(entries(library.versions()).empty());
}

// --- reading ---

TEST(AudioCleanupStoreReading, LatestIgnoresPendingFoldersAndForeignNames) {
    CleanupLibrary library;
    EXPECT_EQ(library.store.latest(test::kCleanupMeetingId), std::nullopt);  // no versions folder
    fs::create_directory(library.versions());
    EXPECT_EQ(library.store.latest(test::kCleanupMeetingId), std::nullopt);  // empty
    // Pending folders start with a dot and carry the version ID inside the name, so latest must
    // match whole names, not search for an ID in them.
    fs::create_directory(library.versions() / ("." + versionId(1) + "-x.pending"));
    test::writeFileBytes(library.versions() / "notes.txt", "x");
    EXPECT_EQ(library.store.latest(test::kCleanupMeetingId), std::nullopt);
    EXPECT_EQ(cleanupFailure([&] { library.store.latest("meeting"); }), "Invalid meeting.");
}

TEST(AudioCleanupStoreReading, BrokenVersionFoldersFailLatest) {
    {
        CleanupLibrary library;
        fs::create_directories(library.versions() / versionId(1));
        // An entry whose name is a version ID is not skipped when it is broken: latest fails
        // instead of reporting that there are no versions.
        EXPECT_EQ(cleanupFailure([&] { library.store.latest(test::kCleanupMeetingId); }),
                  "Audio versions are unavailable.");
    }
    {
        CleanupLibrary library;
        fs::create_directories(library.versions());
        test::writeFileBytes(library.versions() / versionId(1), "{}");
        EXPECT_EQ(cleanupFailure([&] { library.store.latest(test::kCleanupMeetingId); }),
                  "Audio versions require regular local directories.");
    }
}

TEST(AudioCleanupStoreReading, At128VersionsLatestReadsAndAt129ItRefusesBeforeReading) {
    CleanupLibrary library;
    for (int n = 1; n <= 128; ++n) {
        // Version 7 is a day newer than the rest, so neither the order of publishing nor the ID
        // decides which one is the latest.
        library.store.publish(library.result(versionId(n), CleanupLibrary::fallback(),
                                             n == 7 ? "2026-01-03T00:00:00.000Z" : "2026-01-02T10:05:00.000Z"),
                              {});
    }
    EXPECT_EQ(library.store.latest(test::kCleanupMeetingId)->id, versionId(7));
    // This folder is the 129th and has no result.json. Getting the count error, not the
    // "unavailable" one, shows that names are counted before any record is read.
    fs::create_directory(library.versions() / versionId(200));  // no record: would fail if it were read
    EXPECT_EQ(cleanupFailure([&] { library.store.latest(test::kCleanupMeetingId); }), "Too many audio versions.");
}

TEST(AudioCleanupStoreReading, NewestByCreatedAtThenGreaterIdWhateverTheOutcome) {
    CleanupLibrary library;
    library.store.publishOwned(library.result(versionId(1), CleanupLibrary::completed(1), "2026-01-02T10:00:00.000Z"),
                               samplesOf({{0.0f}}), true, {});
    // Versions 3 and 2 share a time, and 3 is published first, so the greater ID must win over the
    // later publication. The older completed version loses although the newest is a fallback.
    library.store.publish(library.result(versionId(3), CleanupLibrary::fallback(), "2026-01-02T11:00:00.000Z"), {});
    library.store.publish(library.result(versionId(2), CleanupLibrary::fallback(), "2026-01-02T11:00:00.000Z"), {});
    const auto newest = library.store.latest(test::kCleanupMeetingId);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->id, versionId(3));
    EXPECT_TRUE(newest->fallback());
}

TEST(AudioCleanupStoreReading, GetReProvesTheCleanedAudioAndTheOriginals) {
    CleanupLibrary library;
    library.store.publishOwned(library.result(versionId(1), CleanupLibrary::completed(2)), samplesOf({{0.25f, -0.25f}}),
                               true, {});
    const fs::path wave = library.versions() / versionId(1) / "microphone.wav";
    std::string bytes = test::readFileBytes(wave);

    std::string changed = bytes;
    // Byte 45 is the high byte of the first sample. 0.25 is stored as 8192, or 0x2000, and the
    // flipped bit makes it 0x2100. The file size stays the same, so only the digest can tell.
    changed[45] = static_cast<char>(changed[45] ^ 1);
    test::writeFileBytes(wave, changed);
    EXPECT_EQ(cleanupFailure([&] { library.store.get(test::kCleanupMeetingId, versionId(1)); }),
              "Cleaned audio changed.");
    test::writeFileBytes(wave, bytes + "x");
    EXPECT_EQ(cleanupFailure([&] { library.store.get(test::kCleanupMeetingId, versionId(1)); }),
              "Audio must be an unchanged regular local file.");
    // Writing the old bytes back is enough: get goes by content, not by the file's modification
    // time.
    test::writeFileBytes(wave, bytes);
    EXPECT_EQ(cleanupFailure([&] { library.store.get(test::kCleanupMeetingId, versionId(1)); }), "");

    test::writeFileBytes(library.meeting() / "system-audio.wav", "system-audio-BYTES");  // same size, other content
    // The computer audio counts too, although only the microphone has a cleaned copy.
    EXPECT_EQ(cleanupFailure([&] { library.store.get(test::kCleanupMeetingId, versionId(1)); }),
              AudioCleanupSourceError().message());
    EXPECT_EQ(cleanupFailure([&] { library.store.get(test::kCleanupMeetingId, "x"); }), "Invalid audio version.");
}

// A disk that moves a file's times at each look, or numbers an open file
// anew (rclone does both), while nothing changes it: a version is published
// and read again as on a steady disk, and a record rewritten in place with
// other bytes of the same size is still refused.
TEST(AudioCleanupStoreReading, LooksThatMoveWhileNothingChangesProveNothing) {
    for (const bool renumbered : {false, true}) {
        SCOPED_TRACE(renumbered ? "numbered anew" : "moving times");
        CleanupLibrary library;
        test::DelegatingFileSystem moving;
        if (renumbered) {
            moving.renumbersOpenFiles = true;
        } else {
            moving.looks = test::DelegatingFileSystem::flickeringTimes();
        }
        AudioCleanupStore store(library.root(), moving, [] { return "pending"; });
        const AudioCleanupResult published = store.publishOwned(
            library.result(versionId(1), CleanupLibrary::completed(2)), samplesOf({{0.25f, -0.25f}}), true, {});
        EXPECT_EQ(cleanupFailure([&] { store.get(test::kCleanupMeetingId, versionId(1)); }), "");
        const auto latest = store.latest(test::kCleanupMeetingId);
        ASSERT_TRUE(latest.has_value());
        EXPECT_EQ(latest->id, published.id);

        const fs::path record = library.versions() / versionId(1) / "result.json";
        const std::string bytes = test::readFileBytes(record);
        std::string other = bytes;
        other[other.find("completed")] = 'C';
        // Between the read and the read again that the moved looks call for.
        int opens = 0;
        bool rewritten = false;
        moving.hook = [&](const std::string& operation, const std::string& target) {
            // The count goes up only for opens of this record, since the earlier conditions stop
            // the evaluation first. The first read therefore sees the old bytes and the second the
            // new ones, which have the same length because only one letter changes case.
            if (operation != "openRead" || target != record.string() || ++opens != 2) return;
            rewritten = true;
            test::writeFileBytes(record, other);
        };
        EXPECT_EQ(cleanupFailure([&] { store.get(test::kCleanupMeetingId, versionId(1)); }),
                  "Audio metadata changed while reading.");
        moving.hook = nullptr;
        EXPECT_TRUE(rewritten);
    }
}

TEST(AudioCleanupStoreReading, TranscriptReferencesAreCheckedAndSavedOnce) {
    CleanupLibrary library;
    library.store.publishOwned(library.result(versionId(1), CleanupLibrary::completed(1)), samplesOf({{0.0f}}), true,
                               {});
    library.store.publish(library.result(versionId(2), CleanupLibrary::fallback()), {});
    const std::string meeting = test::kCleanupMeetingId;

    // A version without a reference and a version that doesn't exist both read as std::nullopt.
    // Saving is stricter: it needs a completed version and a well-formed transcript ID.
    EXPECT_EQ(library.store.transcriptReference(meeting, versionId(1)), std::nullopt);
    EXPECT_EQ(library.store.transcriptReference(meeting, versionId(9)), std::nullopt);  // no such folder
    EXPECT_EQ(cleanupFailure([&] { library.store.saveTranscriptReference(meeting, versionId(2), versionId(50)); }),
              "A cleaned source is required.");
    EXPECT_EQ(cleanupFailure([&] { library.store.saveTranscriptReference(meeting, versionId(1), "x"); }),
              "Invalid transcript version.");

    library.store.saveTranscriptReference(meeting, versionId(1), versionId(50));
    const fs::path reference = library.versions() / versionId(1) / "transcript-reference.json";
    const std::string saved = test::readFileBytes(reference);
    // Key order and the final newline are part of the check. The last piece is an ordinary
    // literal, because a raw string would keep the newline escape as two characters.
    EXPECT_EQ(saved, R"({"meetingId":")" + meeting + R"(","audioRevisionId":")" + versionId(1) +
                         R"(","transcriptRevisionId":")" + versionId(50) + "\"}\n");
    EXPECT_EQ(library.store.transcriptReference(meeting, versionId(1)), versionId(50));
    EXPECT_EQ(cleanupFailure([&] { library.store.saveTranscriptReference(meeting, versionId(1), versionId(51)); }),
              "A transcript reference already exists.");
    EXPECT_EQ(test::readFileBytes(reference), saved);
    EXPECT_EQ(entries(library.versions() / versionId(1)).size(), 3u);  // no temporary file left

    // A reference that exists but is malformed is an error, not a missing one. The first has an
    // empty transcript ID; the second is complete but carries an extra key, so unknown keys are
    // refused as well.
    for (const std::string& broken :
         {R"({"meetingId":")" + meeting + R"(","audioRevisionId":")" + versionId(1) + R"(","transcriptRevisionId":""})",
          R"({"meetingId":")" + meeting + R"(","audioRevisionId":")" + versionId(1) + R"(","transcriptRevisionId":")" +
              versionId(50) + R"(","x":1})"}) {
        test::writeFileBytes(reference, broken);
        EXPECT_EQ(cleanupFailure([&] { library.store.transcriptReference(meeting, versionId(1)); }),
                  "Invalid transcript reference.");
    }
}

// A disk that neither renames without replacing (EINVAL) nor links (EIO),
// as rclone's mount: a version is published by a plain rename onto a free
// name and its reference created in place, each still never over another.
TEST(AudioCleanupStore, ADiskWithoutExclusiveRenamesOrLinksPublishesAndReferencesOnce) {
    CleanupLibrary library;
    test::DelegatingFileSystem rclone;
    rclone.hook = [](const std::string& operation, const std::string&) {
        if (operation == "renameExclusive") throw CoreFileError::fromErrno(EINVAL);
        if (operation == "link") throw CoreFileError::fromErrno(EIO);
    };
    int ids = 0;
    AudioCleanupStore store(library.root(), rclone, [&] { return "pending-" + std::to_string(++ids); });
    const std::string meeting = test::kCleanupMeetingId;
    store.publishOwned(library.result(versionId(1), CleanupLibrary::completed(1)), samplesOf({{0.0f}}), true, {});
    EXPECT_EQ(cleanupFailure([&] { store.get(meeting, versionId(1)); }), "");
    EXPECT_EQ(entries(library.versions()), std::vector<std::string>{versionId(1)});

    store.saveTranscriptReference(meeting, versionId(1), versionId(50));
    EXPECT_EQ(store.transcriptReference(meeting, versionId(1)), versionId(50));
    EXPECT_EQ(cleanupFailure([&] { store.saveTranscriptReference(meeting, versionId(1), versionId(51)); }),
              "A transcript reference already exists.");
    EXPECT_EQ(store.transcriptReference(meeting, versionId(1)), versionId(50));
    EXPECT_EQ(entries(library.versions() / versionId(1)).size(), 3u);  // no temporary file left

    // A name another writer took just before the rename keeps its folder,
    // with what is in it.
    fs::create_directories(library.versions() / versionId(2) / "theirs");
    bool hidden = false;
    // This replaces the first hook. Only the first look at the name is hidden, so any later one
    // sees the folder. The entry inside matters: a POSIX rename fails on a target folder that
    // isn't empty but replaces an empty one.
    rclone.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "renameExclusive") throw CoreFileError::fromErrno(EINVAL);
        if (!hidden && operation == "metadata" && target == (library.versions() / versionId(2)).string()) {
            hidden = true;
            throw CoreFileError(CoreFileError::notFound);
        }
    };
    EXPECT_EQ(cleanupFailure([&] { store.publish(library.result(versionId(2), CleanupLibrary::fallback()), {}); }),
              "An audio version with this ID already exists.");
    EXPECT_TRUE(fs::exists(library.versions() / versionId(2) / "theirs"));
    EXPECT_EQ(entries(library.versions()).size(), 2u);
}

// A reference killed while it was written leaves its temporary in the
// version's folder, which would refuse the meeting's import: the first read
// of the version clears it, while a temporary of a writer that still runs stays.
TEST(AudioCleanupStoreReading, TheFirstReadOfAVersionClearsWhatADeadWriterLeftInIt) {
    // The number in the name is 4,194,305, one more than the highest process ID limit on Linux,
    // 2^22, so no running process there can own this file. The live name comes from
    // CoreTemporaryFile in this process, which is still running.
    const std::string dead = ".transcript-reference.1.orvane-" + std::to_string((1 << 22) + 1) + "-1.tmp";
    const std::string live = CoreTemporaryFile::name(".transcript-reference.", "2");
    for (const bool byReference : {false, true}) {
        SCOPED_TRACE(byReference ? "reading its reference" : "reading the version");
        // Each round needs a fresh library, because it is the first read of a version that clears
        // it.
        CleanupLibrary library;
        library.store.publishOwned(library.result(versionId(1), CleanupLibrary::completed(1)), samplesOf({{0.0f}}),
                                   true, {});
        const fs::path version = library.versions() / versionId(1);
        // The files are planted after publishing through the same store, so publishing must not
        // count as the first read. Their JSON is cut off in the middle, and transcriptReference
        // still answers std::nullopt: a temporary is not taken for a reference.
        for (const std::string& name : {dead, live}) test::writeFileBytes(version / name, "{\"meetingId\":");
        if (byReference) {
            EXPECT_EQ(library.store.transcriptReference(test::kCleanupMeetingId, versionId(1)), std::nullopt);
        } else {
            library.store.get(test::kCleanupMeetingId, versionId(1));
        }
        EXPECT_FALSE(fs::exists(version / dead));
        EXPECT_TRUE(fs::exists(version / live));
    }
}

}  // namespace
}  // namespace orvane
