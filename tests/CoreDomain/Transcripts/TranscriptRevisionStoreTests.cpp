/*
 * Exercises the store that keeps transcript revisions as JSON files beside a meeting's manifest
 * and saved transcript. The fixtures build a real meeting in a temporary folder and pass file
 * access through a delegating file system, whose hook lets a test fail an operation or change
 * files in the middle of one. The base fixture covers listing, reading and corrections; derived
 * ones cover revisions kept in memory, revisions owned by a running job, and duplicate-speech
 * reconciliations with their tickets. Writes name their base by digest, and a base that changed in
 * the meantime is refused.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "TranscriptFixtures.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/InPlaceRewrite.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace transcript_fixtures;

constexpr const char* kNotCompleted =
    "Only a completed recording can create a transcript version. Stop and save the recording first.";

// The file is truncated and rewritten in place, so an existing one keeps its inode. Tests that
// need another inode write a new file and rename it instead.
void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Read in binary, since digests and byte-for-byte comparisons depend on the exact content.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// The number fills twelve digits with leading zeros, so ids sort as text in the order of their
// numbers. The tests on listing order and on opened files rely on that.
std::string uuid(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
    return buffer;
}

template <typename Call>
std::string storeMessage(Call&& call) {
    // Errors of the store are turned into their text, and their RPC code is checked on the way.
    // Other exceptions pass through.
    try {
        call();
    } catch (const TranscriptRevisionStoreError& error) {
        EXPECT_EQ(error.rpcCode(), -32000);
        return error.message();
    }
    return "";
}

// Members are built in the order they are declared: the folder, the file system and the clock come
// before the store that uses them, and they outlive it on the way out. Moving the store up would
// hand it members that do not exist yet.
class RevisionStoreTest : public ::testing::Test {
protected:
    test::TempFolder root{"orvane-revisions"};
    test::DelegatingFileSystem files;
    std::int64_t clock = 1'772'370'000'000;  // 2026-03-01T13:00:00.000Z
    // Ids made by the store begin at 100, clear of the small numbers that tests use for files they
    // write by hand.
    int nextId = 100;
    std::string meetingId = std::string(kMeetingId);
    fs::path meeting = root / meetingId;
    fs::path revisions = meeting / "transcript-revisions";
    TranscriptRevisionStore store{root.path().string(), files, [this] { return clock; },
                                  [this] { return uuid(nextId++); }};

    // A file clock well past every file written here, however long the test
    // runs, so that a store given it keeps what it reads.
    static double pastEveryFile() { return CoreFileMetadata::realTimeMs() + 10'000; }

    // Each test starts with a completed meeting and a saved transcript but without a revision
    // folder.
    void SetUp() override {
        fs::create_directory(meeting);
        writeManifest("completed", "2026-03-01T11:00:00.000Z");
        // The text passes through SavedTranscript first, so the file has the form that parser
        // gives it. The final line feed belongs to the file and therefore to its digest.
        writeFile(meeting / "transcript.json", SavedTranscript::parse(savedTranscript()).compact() + "\n");
    }

    JSValue savedTranscript() {
        return transcript({segment("1", "microphone", 0, 100, "Hello"), segment("2", "microphone", 200, 300, "there")});
    }

    // Called again to change the status or the end time; a difference of one millisecond in the
    // end time is enough for the store to see another manifest.
    void writeManifest(std::string_view status, std::string_view endedAt) {
        writeFile(meeting / "manifest.json", std::string(R"({"schemaVersion":1,"id":")") + meetingId +
                                                 R"(","status":")" + std::string(status) + R"(","endedAt":")" +
                                                 std::string(endedAt) + R"("})");
    }

    // The digest covers the raw bytes of the file and is computed anew at each call, so it follows
    // a rewritten transcript. A revision used as a base is named by the digest of its compact
    // transcript instead.
    std::string savedDigest() { return TranscriptRevisionStore::sha256(readFile(meeting / "transcript.json")); }

    // Corrects segment "1", whose saved text is "Hello". The text goes into the JSON unescaped, so
    // it must not hold quotes.
    JSValue correction(std::string_view text = "Hi") {
        return json(std::string(R"([{"source":"microphone","segmentId":"1","text":")") + std::string(text) + R"("}])");
    }

    // A valid reprocessing revision file named by its id.
    void writeRevision(const std::string& id, std::string_view createdAt, std::string_view status = "completed") {
        // The count of 2 matches the two segments of savedTranscript, and a status other than
        // completed gets no transcript and a count of 0. Changing one without the other would make
        // the file invalid.
        fs::create_directories(revisions);
        const JSValue transcriptValue =
            status == "completed" ? SavedTranscript::parse(savedTranscript()) : JSValue(nullptr);
        const JSValue revision(JSObject{{"schemaVersion", JSValue(1)},
                                        {"id", JSValue(id)},
                                        {"meetingId", JSValue(meetingId)},
                                        {"createdAt", JSValue(createdAt)},
                                        {"providerId", JSValue("apple-speech")},
                                        {"locale", JSValue("en-US")},
                                        {"status", JSValue(status)},
                                        {"segmentCount", JSValue(status == "completed" ? 2 : 0)},
                                        {"audio", json(R"([{"source":"microphone","sha256":")" + std::string(64, 'a') +
                                                       R"(","bytes":10,"offsetMs":0,"timingQuality":"approximate"}])")},
                                        {"transcript", transcriptValue}});
        writeFile(revisions / (id + ".json"), TranscriptRevisionStore::printed(revision));
    }
};

// A ".." at the root of an absolute path stays at the root, while in a relative path it is kept
// once nothing is left to remove: "a" and "../../b" give "../b". No pieces, or empty ones, give
// ".".
TEST(TranscriptRevisionStorePaths, Join) {
    using S = TranscriptRevisionStore;
    EXPECT_EQ(S::join({"/", ""}), "/");
    EXPECT_EQ(S::join(std::vector<std::string>{}), ".");
    EXPECT_EQ(S::join({"/a/", "./b/"}), "/a/b");
    EXPECT_EQ(S::join({"/a", "b/../c"}), "/a/c");
    EXPECT_EQ(S::join({"/", "..", "x"}), "/x");
    EXPECT_EQ(S::join({"a", "../../b"}), "../b");
    EXPECT_EQ(S::join({"", "."}), ".");
    // Paths that are already plain come back as joined; one odd piece anywhere
    // sends the whole path through resolution.
    EXPECT_EQ(S::join({"/lib", "0c6a8f80-5d1b-4c8e-9b7a-2f3e4d5c6b7a"}), "/lib/0c6a8f80-5d1b-4c8e-9b7a-2f3e4d5c6b7a");
    EXPECT_EQ(S::join({"a", "b"}), "a/b");
    // "..." and ".b" are ordinary names. Just "." and ".." as whole pieces have a meaning in a
    // path.
    EXPECT_EQ(S::join({"/a/...", ".b"}), "/a/.../.b");
    EXPECT_EQ(S::join({"/a//b", "c"}), "/a/b/c");
    EXPECT_EQ(S::join({"/a/b", "c/"}), "/a/b/c");
    EXPECT_EQ(S::join({"/a/b/.", "c"}), "/a/b/c");
    EXPECT_EQ(S::join({"/a/b", "c/.."}), "/a/b");
    EXPECT_EQ(S::join({"..", "x"}), "../x");
    EXPECT_EQ(S::join({"/"}), "/");
}

// The root is checked in the constructor, so a store with a relative root never comes to exist.
TEST(TranscriptRevisionStorePaths, RelativeRootIsRefusedAndHelpersAreExact) {
    test::DelegatingFileSystem files;
    EXPECT_EQ(storeMessage([&] {
                  TranscriptRevisionStore(
                      "lib/x", files, [] { return 0; }, [] { return uuid(1); });
              }),
              "The transcript revision directory must be absolute.");
    // Revision files are printed with two spaces of indentation and a final line feed, and later
    // tests compare files with this form byte for byte.
    EXPECT_EQ(TranscriptRevisionStore::printed(json(R"({"a":[1]})")), "{\n  \"a\": [\n    1\n  ]\n}\n");
    // This is the well-known SHA-256 test value for "abc", in lower-case hex.
    EXPECT_EQ(TranscriptRevisionStore::sha256("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The status is completed, but the end time lacks the milliseconds that the manifests
    // elsewhere carry, and so the recording does not count as completed.
    EXPECT_EQ(storeMessage([] {
                  TranscriptRevisionStore::requireCompleted(
                      json(R"({"status":"completed","endedAt":"2024-05-01T10:00:00Z"})"));
              }),
              kNotCompleted);
    EXPECT_EQ(storeMessage([] { TranscriptRevisionStore::requireCompleted(json("[]")); }),
              "The saved meeting manifest is invalid.");
}

// A missing revision folder is an empty listing, not an error, while asking for one revision in it
// fails. A malformed meeting id is refused by listing as well.
TEST_F(RevisionStoreTest, MeetingWithoutRevisionsListsEmpty) {
    const auto listing = store.list(meetingId);
    EXPECT_TRUE(listing.revisions.empty());
    EXPECT_EQ(listing.unreadable, 0);
    EXPECT_EQ(storeMessage([&] { store.get(meetingId, uuid(1)); }), "This transcript revision is unavailable.");
    EXPECT_EQ(storeMessage([&] { store.list("not-a-uuid"); }), TranscriptRevisionStoreError::generic().message());
}

TEST_F(RevisionStoreTest, ListingCountsUnreadableAndIgnoresOtherNames) {
    // Two revisions share a creation time and are written in the order 3, 2. The listing is
    // expected as 2, 3, 1: newest first, and by id among equals.
    writeRevision(uuid(1), "2024-04-30T10:00:00.000Z");
    writeRevision(uuid(3), "2024-05-01T10:00:00.000Z");
    writeRevision(uuid(2), "2024-05-01T10:00:00.000Z");
    // Unreadable: a link, two hard links, over 16 MiB, invalid, a folder.
    fs::create_symlink(revisions / (uuid(1) + ".json"), revisions / (uuid(10) + ".json"));
    writeRevision(uuid(11), "2024-05-01T10:00:00.000Z");
    // The second name raises the link count of revision 11 to two, which makes it unreadable.
    // "second-name" is not the name of a revision and adds nothing to the count.
    fs::create_hard_link(revisions / (uuid(11) + ".json"), revisions / "second-name");
    writeFile(revisions / (uuid(12) + ".json"), "{}");
    // 16 MiB is 16,777,216 bytes, so the file is one byte too large. Growing it by resizing avoids
    // writing that much data.
    fs::resize_file(revisions / (uuid(12) + ".json"), 16'777'217);
    writeFile(revisions / (uuid(13) + ".json"), R"({"schemaVersion":1})");
    fs::create_directory(revisions / (uuid(14) + ".json"));
    // Ignored.
    writeFile(revisions / (".revision-" + uuid(15) + ".tmp"), "x");
    writeFile(revisions / "notes.txt", "x");
    // The extension has to match in case, so this file is passed over and not counted as
    // unreadable.
    writeFile(revisions / (uuid(16) + ".JSON"), "x");

    const auto listing = store.list(meetingId);
    // The five are ids 10 to 14. An unreadable file is counted and the listing goes on; read by
    // its id, such a file gives an error.
    EXPECT_EQ(listing.unreadable, 5);
    std::vector<std::string> ids;
    for (const JSValue& summary : listing.revisions) ids.push_back(*summary["id"]->string());
    EXPECT_EQ(ids, (std::vector<std::string>{uuid(2), uuid(3), uuid(1)}));

    // A link, a second hard link and excess size share one message, as they are refused for what
    // the file is. Revision 13 is an ordinary file with invalid content and gets the generic
    // message.
    const std::pair<std::string, std::string> failures[] = {
        {uuid(10), "The transcript revision file must be a bounded regular file, not a link."},
        {uuid(11), "The transcript revision file must be a bounded regular file, not a link."},
        {uuid(12), "The transcript revision file must be a bounded regular file, not a link."},
        {uuid(13), TranscriptRevisionStoreError::generic().message()},
    };
    // The id is captured under its own name with an initializer, since not every compiler lets a
    // lambda capture a structured binding directly.
    for (const auto& [id, message] : failures)
        EXPECT_EQ(storeMessage([&, &id = id] { store.get(meetingId, id); }), message) << id;
}

TEST_F(RevisionStoreTest, DirectoryAndFileLimits) {
    fs::create_directories(revisions);
    // The directory limit counts entries of any name. 2,000 files that are not revisions still
    // give an empty listing, and one more is refused.
    for (int i = 0; i < 2'000; ++i) writeFile(revisions / ("n" + std::to_string(i)), "");
    EXPECT_EQ(store.list(meetingId).revisions.size(), 0u);
    writeFile(revisions / "one-more", "");
    EXPECT_EQ(storeMessage([&] { store.list(meetingId); }),
              "This meeting exceeds the supported transcript revision directory limit.");
    // The folder is cleared so that the next part meets the limit on revisions and not the one on
    // entries.
    fs::remove_all(revisions);

    // 1,000 revisions are listed and the 1,001st makes the listing fail as a whole instead of
    // being cut short.
    for (int i = 0; i < 1'000; ++i) writeRevision(uuid(1000 + i), "2024-04-30T10:00:00.000Z");
    EXPECT_EQ(store.list(meetingId).revisions.size(), 1'000u);
    writeRevision(uuid(5000), "2024-04-30T10:00:00.000Z");
    EXPECT_EQ(storeMessage([&] { store.list(meetingId); }),
              "This meeting exceeds the supported transcript revision limit.");
}

TEST_F(RevisionStoreTest, RevisionNameCapacityBeforeAWrite) {
    fs::create_directories(revisions);
    // These files are empty, yet they count: capacity before a write goes by file name, not by
    // whether the content can be read. The first correction becomes number 1,000 and the second
    // finds no room.
    for (int i = 0; i < 999; ++i) writeFile(revisions / (uuid(2000 + i) + ".json"), "");
    EXPECT_EQ(storeMessage([&] { store.correct(meetingId, std::nullopt, savedDigest(), correction()); }), "");
    EXPECT_EQ(storeMessage([&] { store.correct(meetingId, std::nullopt, savedDigest(), correction("Hey")); }),
              "This meeting has reached the supported transcript revision limit.");
}

TEST_F(RevisionStoreTest, WritesNeedACompletedRecording) {
    writeManifest("recording", "2026-03-01T11:00:00.000Z");
    // Listing works while the recording still runs. The demand for a completed recording applies
    // to the write that follows.
    EXPECT_EQ(store.list(meetingId).unreadable, 0);
    EXPECT_EQ(storeMessage([&] { store.correct(meetingId, std::nullopt, savedDigest(), correction()); }),
              kNotCompleted);
    // The status is now right, but the end time has no milliseconds, and the write is refused with
    // the same message.
    writeManifest("completed", "2026-03-01T11:00:00Z");
    EXPECT_EQ(storeMessage([&] { store.correct(meetingId, std::nullopt, savedDigest(), correction()); }),
              kNotCompleted);
}

TEST_F(RevisionStoreTest, CorrectionsOfTheSavedTranscript) {
    const std::string digest = savedDigest();
    // Both corrections name the same digest and both succeed, because a correction is a new file
    // and leaves the saved transcript as it was.
    const JSValue first = store.correct(meetingId, std::nullopt, digest, correction());
    const JSValue second = store.correct(meetingId, std::nullopt, digest, correction("Howdy"));
    EXPECT_NE(*first["id"]->string(), *second["id"]->string());
    // A base without a revision id means the saved transcript.
    EXPECT_EQ(first["base"]->compact(), R"({"transcriptSha256":")" + digest + R"("})");
    EXPECT_EQ(*first["createdAt"]->string(), "2026-03-01T13:00:00.000Z");
    // The file holds exactly what the call returned, so a caller need not read it back.
    EXPECT_EQ(readFile(revisions / (*first["id"]->string() + ".json")), TranscriptRevisionStore::printed(first));
    EXPECT_EQ(store.list(meetingId).revisions.size(), 2u);
    for (const auto& entry : fs::directory_iterator(revisions)) {
        // rfind with position 0 matches only at the start of the name, so this asks whether a
        // temporary file was left behind.
        EXPECT_EQ(entry.path().filename().string().rfind(".revision-", 0), std::string::npos);
        struct stat info {};
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        // Read and write for the owner and nothing for others. The link count of one matters
        // because a file with a second name is refused on reading.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(info.st_nlink, 1u);
    }

    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The same digest in upper-case hex is not accepted; digests are compared in their lower-case
    // form.
    EXPECT_EQ(storeMessage([&] { store.correct(meetingId, std::nullopt, upper, correction()); }),
              "Reload the meeting before correcting its transcript.");
    // "Hello" is already the saved text, so the correction would change nothing. An empty list of
    // corrections is refused with a different message.
    EXPECT_EQ(storeMessage([&] { store.correct(meetingId, std::nullopt, digest, correction("Hello")); }),
              "A transcript correction must change the saved text.");
    EXPECT_EQ(storeMessage([&] { store.correct(meetingId, std::nullopt, digest, json("[]")); }),
              "Choose valid transcript text corrections.");

    // Same content, other indentation: the old digest no longer names it.
    writeFile(meeting / "transcript.json", SavedTranscript::parse(savedTranscript()).pretty());
    EXPECT_EQ(storeMessage([&] { store.correct(meetingId, std::nullopt, digest, correction()); }),
              TranscriptRevisionStoreError::changed().message());
}

TEST_F(RevisionStoreTest, CorrectionOfARevision) {
    writeRevision(uuid(1), "2026-03-02T00:00:00.000Z");  // later than the clock
    const JSValue base = store.get(meetingId, uuid(1));
    // For a revision the digest is taken over its compact transcript, so the indentation of the
    // revision file does not enter into it.
    const std::string digest = TranscriptRevisionStore::sha256((*base["transcript"]).compact());
    const JSValue corrected = store.correct(meetingId, uuid(1), digest, correction());
    // The base was created later than the clock says. The correction gets the time of its base
    // plus one millisecond, so a revision still sorts after the one it came from.
    EXPECT_EQ(*corrected["createdAt"]->string(), "2026-03-02T00:00:00.001Z");
    EXPECT_EQ(*(*corrected["base"])["transcriptRevisionId"]->string(), uuid(1));

    // A revision still being processed has no final text to correct, and an unknown id gives the
    // generic message.
    writeRevision(uuid(2), "2026-03-01T00:00:00.000Z", "processing");
    EXPECT_EQ(storeMessage([&] { store.correct(meetingId, uuid(2), digest, correction()); }),
              "Choose a completed transcript revision to correct.");
    EXPECT_EQ(storeMessage([&] { store.correct(meetingId, uuid(9), digest, correction()); }),
              TranscriptRevisionStoreError::generic().message());
    // Read back in its interrupted form.
    EXPECT_EQ(*store.get(meetingId, uuid(2))["status"]->string(), "failed");
}

TEST_F(RevisionStoreTest, AFileThatGrowsWhileReadIsChanged) {
    writeRevision(uuid(1), "2026-03-01T00:00:00.000Z");
    const std::string target = (revisions / (uuid(1) + ".json")).string();
    // The hook appends while the store is reading, after the file was opened, so what is read no
    // longer agrees with the file that was looked at.
    files.hook = [&](const std::string& operation, const std::string&) {
        if (operation == "read") {
            std::ofstream(target, std::ios::app) << "   ";
        }
    };
    EXPECT_EQ(storeMessage([&] { store.get(meetingId, uuid(1)); }), TranscriptRevisionStoreError::changed().message());
    files.hook = nullptr;
    // The spaces added by the hook are still in the file. They are valid after a JSON value, so a
    // read that nothing disturbs succeeds.
    EXPECT_EQ(storeMessage([&] { store.get(meetingId, uuid(1)); }), "");
}

// On a disk whose reported times move at every look (rclone's file cache),
// a revision file is read only once a second open and read agree with the
// first: the same file is read, as is the same bytes under another inode (a
// disk that numbers its files anew), while other bytes of the same size and
// another size at the second open are refused as a change.
TEST_F(RevisionStoreTest, TimesThatFlickerReadTheSameRevisionAndRefuseAChangedOne) {
    writeRevision(uuid(1), "2026-03-01T00:00:00.000Z");
    const fs::path path = revisions / (uuid(1) + ".json");
    const std::string bytes = readFile(path);
    std::string otherBytes = bytes;
    // One letter changes case, which keeps the size. With times that flicker, just the bytes can
    // tell this file from the first one.
    otherBytes[otherBytes.find("apple-speech")] = 'A';
    struct Case {
        const char* name;
        std::function<void()> change;  // made at the revision file's second open
        bool refused;
    };
    const std::vector<Case> cases = {
        {"the same file", [] {}, false},
        {"other bytes of the same size", [&] { writeFile(path, otherBytes); }, true},
        {"another inode with the same bytes",
         [&] {
             // Writing a new file and renaming it over the old one gives the path another inode
             // while the bytes stay the same.
             writeFile(path.string() + ".new", bytes);
             fs::rename(path.string() + ".new", path);
         },
         false},
        {"another size", [&] { writeFile(path, bytes + " "); }, true},
    };
    files.looks = test::DelegatingFileSystem::flickeringTimes();
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Reading one revision and listing the folder have to reach the same verdict, so every
        // case runs through both.
        for (const bool listing : {false, true}) {
            SCOPED_TRACE(listing ? "listed" : "read");
            // The round before may have left other bytes in the file, so the original ones are put
            // back first.
            writeFile(path, bytes);
            int opens = 0;
            files.hook = [&](const std::string& operation, const std::string& target) {
                // The counter goes up only for this file, and the change comes just before its
                // second open, between the first look and the one meant to confirm it.
                if (operation == "openRead" && target == path.string() && ++opens == 2) testCase.change();
            };
            // A new store for every round has nothing kept from the one before, so the file has to
            // be opened.
            TranscriptRevisionStore fresh{root.path().string(), files, [this] { return clock; },
                                          [this] { return uuid(nextId++); }};
            if (listing) {
                const auto listed = fresh.list(meetingId);
                // A refusal shows up in a listing as one unreadable file and no revision, where
                // get throws the "changed" error instead.
                EXPECT_EQ(listed.revisions.size(), testCase.refused ? 0u : 1u);
                EXPECT_EQ(listed.unreadable, testCase.refused ? 1 : 0);
            } else {
                std::string provider;
                const std::string message =
                    storeMessage([&] { provider = *fresh.get(meetingId, uuid(1))["providerId"]->string(); });
                EXPECT_EQ(message, testCase.refused ? TranscriptRevisionStoreError::changed().message() : "");
                if (!testCase.refused) {
                    EXPECT_EQ(provider, "apple-speech");
                }
            }
            files.hook = nullptr;
            // With fewer than two opens the change would never have been made, and the refusal
            // cases could not prove anything.
            EXPECT_GE(opens, 2) << "the flickering look was never confirmed by a second read";
        }
    }
}

TEST_F(RevisionStoreTest, AFailingDiskLeavesNoTemporaryFile) {
    // Failing at sync means that the temporary file already exists when the disk runs full, so the
    // store has something to clear away.
    files.hook = [](const std::string& operation, const std::string&) {
        if (operation == "sync") throw CoreFileError(CoreFileError::noSpace);
    };
    EXPECT_EQ(storeMessage([&] { store.correct(meetingId, std::nullopt, savedDigest(), correction()); }),
              TranscriptRevisionStoreError::generic().message());
    files.hook = nullptr;
    // The folder was made by the attempt and stays; the file in it does not.
    EXPECT_TRUE(fs::is_empty(revisions));
}

// On a file system without the exclusive rename a correction is linked in
// place; one whose temporary name cannot be removed would be a revision no
// read accepts, so it fails and leaves none.
TEST_F(RevisionStoreTest, ACorrectionLinkedInPlaceIsReadableOrNotThereAtAll) {
    // The refused round comes first and must leave nothing, so the second round finds an empty
    // folder and ends with exactly one revision.
    for (const bool unlinkRefused : {true, false}) {
        SCOPED_TRACE(unlinkRefused ? "its temporary name stays" : "its temporary name goes");
        files.hook = [&](const std::string& operation, const std::string& target) {
            // EINVAL from the exclusive rename stands for a file system that does not offer it,
            // and the store goes on to link the file in place.
            if (operation == "renameExclusive") throw CoreFileError::fromErrno(EINVAL);
            // Just the removal of temporary names fails, so the store can still take back the name
            // it published.
            if (operation == "remove" && unlinkRefused && target.ends_with(".tmp")) throw CoreFileError::fromErrno(EIO);
        };
        std::string id;
        const std::string message = storeMessage(
            [&] { id = *store.correct(meetingId, std::nullopt, savedDigest(), correction())["id"]->string(); });
        files.hook = nullptr;
        const auto listing = store.list(meetingId);
        EXPECT_EQ(listing.unreadable, 0);
        if (unlinkRefused) {
            EXPECT_EQ(message, TranscriptRevisionStoreError::generic().message());
            EXPECT_TRUE(listing.revisions.empty());
        } else {
            EXPECT_EQ(message, "");
            ASSERT_EQ(listing.revisions.size(), 1u);
            EXPECT_EQ(storeMessage([&] { store.get(meetingId, id); }), "");
        }
    }
}

TEST_F(RevisionStoreTest, AManifestEditDuringAWriteIsChanged) {
    // Before publication: nothing is published.
    files.hook = [&](const std::string& operation, const std::string&) {
        // The manifest changes when the temporary file is created, before anything has its final
        // name. The correction is given up and the folder is left empty.
        if (operation == "createExclusive") writeManifest("completed", "2026-03-01T11:00:00.002Z");
    };
    EXPECT_EQ(storeMessage([&] { store.correct(meetingId, std::nullopt, savedDigest(), correction()); }),
              TranscriptRevisionStoreError::changed().message());
    EXPECT_TRUE(fs::is_empty(revisions));
    // While the revision goes into place: it is published, the caller still hears of the change.
    files.hook = [&](const std::string& operation, const std::string&) {
        // Now the change comes with the rename itself, too late to hold the revision back.
        if (operation == "renameExclusive") writeManifest("completed", "2026-03-01T11:00:00.001Z");
    };
    EXPECT_EQ(storeMessage([&] { store.correct(meetingId, std::nullopt, savedDigest(), correction()); }),
              TranscriptRevisionStoreError::changed().message());
    files.hook = nullptr;
    // This is the revision from the second attempt. A "changed" error therefore does not mean that
    // nothing was written, and a caller has to list again to know.
    EXPECT_EQ(store.list(meetingId).revisions.size(), 1u);
}

// --- revisions kept between reads ---

// A second store whose file clock lies well past every file written here, so
// that it keeps what it reads; the files it opens are recorded, a revision
// by its id and the saved transcript as "transcript".
class KeptRevisionTest : public RevisionStoreTest {
protected:
    // The last argument is the clock that file times are judged by. A store keeps a file it read
    // once the file's times lie far enough behind that clock.
    TranscriptRevisionStore kept{root.path().string(), files, [this] { return clock; },
                                 [this] { return uuid(nextId++); }, pastEveryFile};
    std::vector<std::string> opened;
    int revisionLooks = 0;

    void SetUp() override {
        RevisionStoreTest::SetUp();
        // The hook counts looks at revision files apart from opens, so a test can tell a file that
        // was merely checked from one that was read. It sees every store of the test, as they
        // share one file system.
        files.hook = [this](const std::string& operation, const std::string& target) {
            const bool revision = target.find("/transcript-revisions/") != std::string::npos;
            if (operation == "metadata" && revision) ++revisionLooks;
            if (operation != "openRead") return;
            if (revision) opened.push_back(fs::path(target).stem().string());
            if (target.ends_with("/transcript.json")) opened.push_back("transcript");
        };
    }
    // The hook writes to members of this class, which are destroyed before the file system in the
    // base class, so it is taken off first.
    void TearDown() override { files.hook = nullptr; }

    // The files opened since the last call, in order of name.
    std::vector<std::string> takeOpened() {
        // A vector that was moved from is valid but its content is unspecified, hence the clear
        // before it is used again.
        std::vector<std::string> out = std::move(opened);
        opened.clear();
        std::sort(out.begin(), out.end());
        return out;
    }
    // Puts the unreadable count and the summaries into one text, so two listings compare equal
    // only with the same revisions in the same order.
    static std::string listed(const TranscriptRevisionStore::Listing& listing) {
        std::string text = std::to_string(listing.unreadable);
        for (const JSValue& summary : listing.revisions) text += " " + summary.compact();
        return text;
    }
    // `count` corrections, each made from the one before, the first from the
    // saved transcript.
    std::vector<JSValue> chain(int count) {
        std::vector<JSValue> made;
        std::optional<std::string> base;
        // The first base is the saved transcript, named by the digest of its file. From then on
        // the base is the revision just made, named by the digest of its compact transcript.
        std::string digest = savedDigest();
        for (int n = 0; n < count; ++n) {
            made.push_back(kept.correct(meetingId, base, digest, correction("Hi " + std::to_string(n))));
            base = *made.back()["id"]->string();
            digest = CoreSHA256::hexOfCompact(*made.back()["transcript"]);
        }
        return made;
    }
    fs::path fileOf(const JSValue& revision) const { return revisions / (*revision["id"]->string() + ".json"); }
};

TEST_F(KeptRevisionTest, ListingsReadOnlyTheRevisionFilesThatChanged) {
    writeRevision(uuid(1), "2024-04-30T10:00:00.000Z");
    writeRevision(uuid(2), "2024-05-01T10:00:00.000Z");
    const std::vector<JSValue> corrections = chain(2);
    const std::string c1 = *corrections[0]["id"]->string();
    // This first listing reads the files, so that the cases below start from revisions already
    // kept.
    kept.list(meetingId);
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> opens;
    };
    const std::string older = [&] {
        std::string text = readFile(revisions / (uuid(1) + ".json"));
        // The date changes by one day and keeps its length. As the creation time appears in the
        // summary, a listing made from the old content would differ from that of a fresh store.
        return text.replace(text.find("2024-04-30"), 10, "2024-04-29");
    }();
    // The cases build on one another: each starts from the files and the kept revisions that the
    // ones before it left. Their order is part of the test.
    const std::vector<Case> cases{
        {"nothing changed", [] {}, {}},
        {"a revision rewritten in place at the same size, its modification time kept",
         [&] { test::rewriteInPlace(revisions / (uuid(1) + ".json"), older); },
         {uuid(1)}},
        {"a new revision", [&] { writeRevision(uuid(3), "2024-05-02T10:00:00.000Z"); }, {uuid(3)}},
        {"a revision that is no longer valid", [&] { writeFile(revisions / (uuid(2) + ".json"), "{}"); }, {uuid(2)}},
        // Not kept: read again each time.
        {"the same files again", [] {}, {uuid(2)}},
        {"that revision removed", [&] { fs::remove(revisions / (uuid(2) + ".json")); }, {}},
        {"a revision removed and written again, byte for byte",
         [&] {
             // Even with identical bytes, a file that was removed and written again is another
             // file to the store and is read again.
             const std::string bytes = readFile(fileOf(corrections[0]));
             fs::remove(fileOf(corrections[0]));
             writeFile(fileOf(corrections[0]), bytes);
         },
         {c1}},
    };
    for (const Case& c : cases) {
        c.change();
        takeOpened();
        const std::string seen = listed(kept.list(meetingId));
        EXPECT_EQ(takeOpened(), c.opens) << c.name;
        // A store that has kept nothing reads all the files, so its listing shows what the kept
        // one ought to give.
        TranscriptRevisionStore fresh{root.path().string(), files, [this] { return clock; }, [] { return uuid(0); }};
        EXPECT_EQ(seen, listed(fresh.list(meetingId))) << c.name;
        takeOpened();
    }

    // With a clock behind the files' times nothing read has settled: every
    // listing reads every file.
    TranscriptRevisionStore early{root.path().string(), files, [this] { return clock; }, [] { return uuid(0); },
                                  [] { return CoreFileMetadata::realTimeMs() - 10'000; }};
    // The clock given here is ten seconds behind, so the files seem too recent to rely on and none
    // is kept by this first listing.
    early.list(meetingId);
    takeOpened();
    early.list(meetingId);
    // Four files are left at this point: revisions 1 and 3 and the two corrections, revision 2
    // having been removed.
    EXPECT_EQ(takeOpened().size(), 4u);
}

// Stores that keep at most `meetings` meetings and `revisions` files in all.
class BoundedKeptRevisionTest : public KeptRevisionTest {
protected:
    // The store is built directly in the caller's variable, so it need not be movable. The pair at
    // the end holds the bounds on meetings and on files.
    TranscriptRevisionStore bounded(std::size_t meetings, std::size_t revisions) {
        return TranscriptRevisionStore{
            root.path().string(), files, [this] { return clock; }, [this] { return uuid(nextId++); }, pastEveryFile,
            {meetings, revisions}};
    }
    // Another completed meeting with `count` chained corrections; returns its id.
    std::string corrected(int n, int count) {
        const std::string id = uuid(900 + n);
        fs::create_directory(root / id);
        writeFile(root / id / "manifest.json", R"({"schemaVersion":1,"id":")" + id +
                                                   R"(","status":"completed","endedAt":"2026-03-01T11:00:00.000Z"})");
        // The transcript carries the id of its own meeting, unlike the default fixture, which
        // would name another session.
        writeFile(root / id / "transcript.json",
                  SavedTranscript::parse(transcript({segment("1", "microphone", 0, 100, "Hello")}, "completed", id))
                      .compact());
        std::optional<std::string> base;
        std::string digest = TranscriptRevisionStore::sha256(readFile(root / id / "transcript.json"));
        for (int c = 0; c < count; ++c) {
            // The corrections are made through another store, so the one under test has seen none
            // of these files when it first lists them.
            const JSValue made = kept.correct(id, base, digest, correction("Hi " + std::to_string(c)));
            base = *made["id"]->string();
            digest = CoreSHA256::hexOfCompact(*made["transcript"]);
        }
        return id;
    }
};

TEST_F(BoundedKeptRevisionTest, OnlyTheMeetingsReadLastAreKept) {
    TranscriptRevisionStore store = bounded(3, 1'000);
    // With room for three, listing 0, 1, 2 and then 0 again leaves 1 as the one used longest ago.
    // Listing 3 then pushes out 1, not 0.
    const std::vector<std::string> meetings{corrected(0, 1), corrected(1, 1), corrected(2, 1), corrected(3, 1)};
    takeOpened();
    store.list(meetings[0]);
    store.list(meetings[0]);
    EXPECT_EQ(takeOpened().size(), 1u);  // read once, then kept
    for (std::size_t n = 1; n < 3; ++n) store.list(meetings[n]);
    // The first is used again: the second is now the one used longest ago.
    store.list(meetings[0]);
    takeOpened();
    store.list(meetings[3]);
    EXPECT_EQ(takeOpened().size(), 1u);
    // The three expected to be kept are listed before the lost one, because listing that one reads
    // it and pushes out another.
    for (const std::size_t n : {0u, 2u, 3u}) store.list(meetings[n]);
    EXPECT_TRUE(takeOpened().empty());
    store.list(meetings[1]);
    EXPECT_EQ(takeOpened().size(), 1u);
    // Three meetings of one revision each are held at the end, so the bound also holds after the
    // last replacement.
    EXPECT_EQ(store.keptRevisions(), 3u);
}

TEST_F(BoundedKeptRevisionTest, TheFilesKeptInAllMeetingsAreBounded) {
    TranscriptRevisionStore store = bounded(1'000, 4);
    // Meetings a and b with two files each fill the bound of four exactly; c adds one file and d
    // has five, more than the bound by itself.
    const std::string a = corrected(0, 2), b = corrected(1, 2), c = corrected(2, 1), d = corrected(3, 5);
    takeOpened();
    store.list(a);
    store.list(b);
    EXPECT_EQ(store.keptRevisions(), 4u);
    EXPECT_EQ(takeOpened().size(), 4u);
    store.list(a);
    store.list(b);
    EXPECT_TRUE(takeOpened().empty());
    // One file more: the meeting used longest ago goes whole.
    store.list(c);
    // Room is made by whole meetings. One file too many drops both files of a, which leaves the
    // two of b and the one of c.
    EXPECT_EQ(store.keptRevisions(), 3u);
    takeOpened();
    store.list(b);
    store.list(c);
    EXPECT_TRUE(takeOpened().empty());
    store.list(a);
    EXPECT_EQ(takeOpened().size(), 2u);
    // A meeting with more files than the bound keeps none of them, and
    // every other meeting went for it.
    store.list(d);
    // Meeting d cannot fit even alone. The others were dropped to make room for it, and its own
    // files are not kept either, so nothing remains.
    EXPECT_EQ(store.keptRevisions(), 0u);
    takeOpened();
    store.list(d);
    EXPECT_EQ(takeOpened().size(), 5u);
    // What is listed is what a store that keeps nothing lists.
    TranscriptRevisionStore fresh = bounded(1, 1);
    // The bounds decide how often files are read and must not show in the result, even for a store
    // that has dropped meetings along the way.
    for (const std::string& id : {a, b, c, d}) EXPECT_EQ(listed(store.list(id)), listed(fresh.list(id))) << id;
}

// A store made with the bounds it takes by default keeps every meeting of a
// library many times larger than the last few read.
TEST_F(BoundedKeptRevisionTest, TheDefaultBoundsKeepEveryMeetingOfALibrary) {
    // No bounds are passed, so the defaults apply.
    TranscriptRevisionStore store{root.path().string(), files, [this] { return clock; },
                                  [this] { return uuid(nextId++); }, pastEveryFile};
    std::vector<std::string> meetings;
    for (int n = 0; n < 40; ++n) meetings.push_back(corrected(n, 1));
    for (const std::string& id : meetings) store.list(id);
    takeOpened();
    for (const std::string& id : meetings) store.list(id);
    // The second round over 40 meetings opens no revision file, so none of them was dropped during
    // the first round.
    EXPECT_TRUE(takeOpened().empty());
    EXPECT_EQ(store.keptRevisions(), meetings.size());
}

// Only files still in the folder are kept: a meeting whose revisions come
// and go keeps the ones it holds now, as many as the bound.
TEST_F(KeptRevisionTest, FilesGoneFromTheFolderAreForgotten) {
    const int bound = static_cast<int>(TranscriptRevisionStore::maximumKnownRevisions);
    for (int n = 0; n < bound; ++n) writeRevision(uuid(10'000 + n), "2024-04-30T10:00:00.000Z");
    kept.list(meetingId);
    // Half of the files are replaced, which leaves exactly as many in the folder as the bound
    // allows. If the removed ones still counted, some of the new ones would find no room.
    for (int n = 0; n < bound / 2; ++n) {
        fs::remove(revisions / (uuid(10'000 + n) + ".json"));
        writeRevision(uuid(20'000 + n), "2024-04-30T10:00:00.000Z");
    }
    // This listing reads the new files and forgets the old ones; the next one shows whether all of
    // them were kept.
    kept.list(meetingId);
    takeOpened();
    EXPECT_EQ(kept.list(meetingId).revisions.size(), static_cast<std::size_t>(bound));
    EXPECT_TRUE(takeOpened().empty());
}

// Revisions only lineages read since the last listing count against the
// bound too: past it, they are read again each time instead of kept, until a
// listing forgets the files gone.
TEST_F(KeptRevisionTest, NoMoreRevisionsThanTheBoundAreKept) {
    const int bound = static_cast<int>(TranscriptRevisionStore::maximumKnownRevisions);
    for (int n = 0; n < bound; ++n) writeRevision(uuid(10'000 + n), "2024-04-30T10:00:00.000Z");
    kept.list(meetingId);
    const int replaced = 100;
    // The files are replaced without a listing afterwards, so the store still counts the 100 that
    // are gone and has no room for their successors.
    for (int n = 0; n < replaced; ++n) {
        fs::remove(revisions / (uuid(10'000 + n) + ".json"));
        writeRevision(uuid(20'000 + n), "2024-04-30T10:00:00.000Z");
    }
    const auto walkNew = [&] {
        for (int n = 0; n < replaced; ++n) kept.lineage(meetingId, uuid(20'000 + n), false);
        std::vector<std::string> revisionOpens = takeOpened();
        // Opens of the saved transcript are left out, as the bound concerns revision files.
        std::erase(revisionOpens, "transcript");
        return revisionOpens.size();
    };
    takeOpened();
    EXPECT_EQ(walkNew(), static_cast<std::size_t>(replaced));
    // The second walk reads all 100 again, because the first could not keep them. After a listing
    // the same walk opens none.
    EXPECT_EQ(walkNew(), static_cast<std::size_t>(replaced)) << "more revisions than the bound were kept";
    kept.list(meetingId);
    takeOpened();
    kept.list(meetingId);
    EXPECT_TRUE(takeOpened().empty());
    EXPECT_EQ(walkNew(), 0u);
}

TEST_F(KeptRevisionTest, ALineageKeptOpensOnlyItsFirstRevision) {
    const std::vector<JSValue> corrections = chain(4);
    const std::string last = *corrections[3]["id"]->string();
    // Writes one line per ancestor, with the digest of its transcript where there is one, so that
    // two walks can be compared as text.
    const auto walked = [&](const TranscriptRevisionStore::Lineage& lineage) {
        std::string text;
        for (const auto& ancestor : lineage.ancestors) {
            text +=
                ancestor.members.compact() + (ancestor.transcriptSha256 ? " " + *ancestor.transcriptSha256 : "") + "\n";
        }
        return text;
    };
    // What get() gives of each: the members, the digests of the older ones.
    std::string expected;
    // Counting down puts the newest revision first, the order in which a lineage lists its
    // ancestors. It gets no digest in the expected text.
    for (int n = 3; n >= 0; --n) {
        const JSValue revision = store.get(meetingId, *corrections[n]["id"]->string());
        JSObject members;
        for (const char* key : {"id", "kind", "base"}) members.set(key, *revision[key]);
        expected += JSValue(std::move(members)).compact() +
                    (n < 3 ? " " + CoreSHA256::hexOfCompact(*revision["transcript"]) : "") + "\n";
    }
    takeOpened();
    TranscriptRevisionStore::Lineage first = kept.lineage(meetingId, last, true);
    EXPECT_EQ(first.revision.compact(), store.get(meetingId, last).compact());
    // The expected text has no digest for the first ancestor, so one that the walk may have given
    // is removed before comparing. The same is done for the second walk.
    first.ancestors.front().transcriptSha256.reset();
    EXPECT_EQ(walked(first), expected);
    EXPECT_FALSE(first.endless);
    EXPECT_FALSE(first.failure);
    takeOpened();

    TranscriptRevisionStore::Lineage again = kept.lineage(meetingId, last, true);
    // The starting revision is returned whole and has to be read from its file. Its ancestors come
    // from what was kept.
    EXPECT_EQ(takeOpened(), (std::vector<std::string>{last}));
    again.ancestors.front().transcriptSha256.reset();
    EXPECT_EQ(walked(again), expected);
    EXPECT_EQ(again.revision.compact(), first.revision.compact());
    // With false as the third argument the whole revision is not asked for, and the walk opens
    // nothing at all.
    kept.lineage(meetingId, last, false);
    EXPECT_TRUE(takeOpened().empty());
    // Over a listing, each file is taken as the listing looked at it.
    TranscriptRevisionStore::Listing listing = kept.list(meetingId);
    // The listing has already looked at the files, and the count starts anew so that just the
    // looks of the walk are seen.
    revisionLooks = 0;
    kept.lineage(meetingId, last, true, &listing);
    EXPECT_EQ(revisionLooks, 1);  // the first one, read whole
    takeOpened();
    // A listing that read the first revision's file hands it on: the
    // lineage over it opens no file at all.
    TranscriptRevisionStore fresh{root.path().string(), files, [this] { return clock; },
                                  [this] { return uuid(nextId++); }, pastEveryFile};
    // The second argument names the revision whose content the listing hands on. This store is
    // new, so its listing opens all four files.
    TranscriptRevisionStore::Listing read = fresh.list(meetingId, last);
    EXPECT_EQ(takeOpened().size(), 4u);
    const TranscriptRevisionStore::Lineage handed = fresh.lineage(meetingId, last, true, &read);
    EXPECT_TRUE(takeOpened().empty());
    EXPECT_EQ(handed.revision.compact(), first.revision.compact());
    // The first line is skipped on both sides, since it may carry a digest that the expected text
    // leaves out.
    EXPECT_EQ(walked(handed).substr(walked(handed).find('\n')), expected.substr(expected.find('\n')));

    // A revision of the lineage rewritten at the same size is read again.
    const fs::path second = fileOf(corrections[1]);
    std::string text = readFile(second);
    // "Ho 1" has the length of "Hi 1", so the size gives no hint of the change.
    text.replace(text.find("Hi 1"), 4, "Ho 1");
    test::rewriteInPlace(second, text);
    const TranscriptRevisionStore::Lineage changed = kept.lineage(meetingId, last, true);
    // The names are sorted, and the correction was created before the last one, so its id comes
    // first. The two unchanged ancestors are not opened.
    EXPECT_EQ(takeOpened(), (std::vector<std::string>{*corrections[1]["id"]->string(), last}));
    // Ancestors run from newest to oldest, so of the four corrections number 1 stands at index 2.
    // Its digest now belongs to the rewritten text.
    EXPECT_EQ(*changed.ancestors[2].transcriptSha256,
              CoreSHA256::hexOfCompact(*store.get(meetingId, *corrections[1]["id"]->string())["transcript"]));
    EXPECT_NE(*changed.ancestors[2].transcriptSha256, *first.ancestors[2].transcriptSha256);
}

// A lineage walked over a listing takes the meeting folder the listing read
// only while it stands: one replaced since, by a copy or by a link to the
// moved folder, fails the walk instead of being taken for the listed one.
TEST_F(KeptRevisionTest, ALineageOverAListingWhoseMeetingFolderWasReplacedFails) {
    const std::vector<JSValue> corrections = chain(2);
    const std::string last = *corrections[1]["id"]->string();
    const fs::path moved = root / "moved";
    const std::string changed = TranscriptRevisionStoreError::changed().message();
    const std::string links = "Transcript revisions require regular local directories, not links.";
    for (const bool link : {false, true}) {
        TranscriptRevisionStore::Listing listing = kept.list(meetingId, last);
        ASSERT_EQ(listing.revisions.size(), 2u);
        // The folder moves aside within the same root. A copy then offers the same names and bytes
        // in another directory, and a link leads to the very directory that was listed; both have
        // to fail.
        fs::rename(meeting, moved);
        if (link) {
            fs::create_directory_symlink(moved, meeting);
        } else {
            fs::copy(moved, meeting, fs::copy_options::recursive);
        }
        EXPECT_EQ(storeMessage([&] { kept.lineage(meetingId, last, true, &listing); }), link ? links : changed) << link;
        // For the link this removes the link and not the folder behind it, so the moved original
        // can take its place again.
        fs::remove_all(meeting);
        fs::rename(moved, meeting);
        // Listed again as it stands, the meeting walks as before.
        TranscriptRevisionStore::Listing again = kept.list(meetingId, last);
        // The original folder is back and listed anew, which shows that the failure came from the
        // old listing and left no lasting mark on the store.
        const TranscriptRevisionStore::Lineage lineage = kept.lineage(meetingId, last, true, &again);
        EXPECT_FALSE(lineage.failure) << link;
        EXPECT_EQ(lineage.ancestors.size(), 2u) << link;
    }
}

constexpr const char* kNotOwner = "Only the current transcription job can finish this revision.";

// Revisions here belong to a running job. The job that created one may add to it by checkpoints
// and end it with finish, and another job name is refused.
class OwnedRevisionTest : public RevisionStoreTest {
protected:
    JSValue audio = json(R"([{"source":"microphone","sha256":")" + std::string(64, 'a') +
                         R"(","bytes":10,"offsetMs":0,"timingQuality":"recording-timeline"}])");

    std::string createOwned() {
        // The language is given in an uncanonical spelling on purpose; the revision is expected to
        // store "en-US".
        const JSValue revision = store.create(meetingId, "job-1", JSValue("apple-speech"), JSValue("EN-us"), audio);
        return *revision["id"]->string();
    }

    // A running transcript holds only final segments; the second one grows.
    static JSValue partial(std::string_view first, std::string_view second) {
        // The text is part of the second segment's id, so "th" gives a segment "2-th" and a
        // different text gives a different segment.
        return transcript({segment("1", "microphone", 0, 100, first),
                           segment(std::string("2-") + std::string(second), "microphone", 200, 300, second)},
                          "incomplete");
    }

    static JSValue progress(std::string_view updatedAt, int frames, std::string_view state = "processing") {
        // 48 frames make one millisecond at 48,000 Hz, so 4,800 frames end at 100 ms. The rate and
        // the channels appear once there are frames, and a failed source carries a failure code.
        return json(std::string(R"({"updatedAt":")") + std::string(updatedAt) +
                    R"(","sources":[{"source":"microphone","state":")" + std::string(state) + R"(","inputEndMs":)" +
                    std::to_string(frames / 48) + R"(,"inputFrames":)" + std::to_string(frames) +
                    (frames ? R"(,"sampleRate":48000,"channels":1)" : "") +
                    (state == "failed" ? R"(,"failureCode":"recognition-failed")" : "") + "}]}");
    }
};

TEST_F(OwnedRevisionTest, CreateCheckpointFinish) {
    const std::string id = createOwned();
    // The stored status is still processing. Readers get "failed", while the owning job can carry
    // on, as the checkpoint below shows.
    EXPECT_EQ(*store.get(meetingId, id)["status"]->string(), "failed");  // readers see it as interrupted
    const JSValue first =
        store.checkpoint(meetingId, id, "job-1", partial("Hello", "th"), progress("2026-03-01T13:00:00.000Z", 4800));
    EXPECT_EQ(*first["locale"]->string(), "en-US");
    EXPECT_EQ(*first["segmentCount"]->number(), 2);
    // The same updatedAt is fine; more final text may follow.
    EXPECT_EQ(storeMessage([&] {
                  store.checkpoint(meetingId, id, "job-1",
                                   transcript({segment("1", "microphone", 0, 100, "Hello"),
                                               segment("2-th", "microphone", 200, 300, "th"),
                                               segment("3", "microphone", 400, 500, "there")},
                                              "incomplete"),
                                   progress("2026-03-01T13:00:00.000Z", 9600));
              }),
              "");
    // A null processing state keeps the stored one.
    const JSValue kept = store.checkpoint(
        meetingId, id, "job-1",
        transcript({segment("1", "microphone", 0, 100, "Hello"), segment("2-th", "microphone", 200, 300, "th"),
                    segment("3", "microphone", 400, 500, "there")},
                   "incomplete"),
        JSValue(nullptr));
    // The 9,600 frames come from the checkpoint before, as the last one brought no processing
    // state of its own.
    EXPECT_EQ(*(*(*kept["processing"])["sources"]->array())[0]["inputFrames"]->number(), 9600);

    // The final transcript holds the segments of the last checkpoint under the status completed,
    // and the source's state becomes completed too.
    const JSValue done = store.finish(
        meetingId, id, "job-1", "completed",
        transcript({segment("1", "microphone", 0, 100, "Hello"), segment("2-th", "microphone", 200, 300, "th"),
                    segment("3", "microphone", 400, 500, "there")}),
        std::nullopt, progress("2026-03-01T13:00:01.000Z", 9600, "completed"));
    EXPECT_EQ(*done["status"]->string(), "completed");
    // Once finished, the revision has no owner, so the job that made it is refused like any other,
    // for a checkpoint as well as for a second finish.
    EXPECT_EQ(storeMessage([&] { store.checkpoint(meetingId, id, "job-1", JSValue(nullptr), JSValue(nullptr)); }),
              kNotOwner);
    EXPECT_EQ(
        storeMessage([&] { store.finish(meetingId, id, "job-1", "failed", std::nullopt, std::nullopt, std::nullopt); }),
        kNotOwner);
}

TEST_F(OwnedRevisionTest, RulesThatProtectAnOwnedRevision) {
    // Revision 77 does not exist, yet the message is about the status: the status is checked
    // before the revision is looked for.
    EXPECT_EQ(storeMessage([&] {
                  store.finish(meetingId, uuid(77), "job-1", "processing", std::nullopt, std::nullopt, std::nullopt);
              }),
              "Choose a final transcription status.");
    const std::string id = createOwned();
    // The rows below are measured against this state: an update time of 13:00:05.000 and 4,800
    // frames.
    store.checkpoint(meetingId, id, "job-1", partial("Hello", "th"), progress("2026-03-01T13:00:05.000Z", 4800));
    const std::string changed = TranscriptRevisionStoreError::changed().message();
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    // The rows share one revision, which works because a refused call leaves the stored state
    // alone. Final text may not change or disappear, time may not go back (04.999 is before
    // 05.000), and frames may not shrink from 4,800 to 4,700. A JSON null as the message is
    // invalid input, unlike leaving the message out.
    const Case cases[] = {
        {"wrong owner", [&] { store.checkpoint(meetingId, id, "job-2", partial("Hello", "x"), JSValue(nullptr)); },
         kNotOwner},
        {"other meeting", [&] { store.checkpoint(uuid(5), id, "job-1", partial("Hello", "x"), JSValue(nullptr)); },
         kNotOwner},
        {"final text changed",
         [&] { store.checkpoint(meetingId, id, "job-1", partial("Hellp", "x"), JSValue(nullptr)); }, changed},
        {"final segment dropped",
         [&] {
             store.checkpoint(meetingId, id, "job-1",
                              transcript({segment("2-th", "microphone", 200, 300, "th")}, "incomplete"),
                              JSValue(nullptr));
         },
         changed},
        {"earlier update",
         [&] {
             store.checkpoint(meetingId, id, "job-1", partial("Hello", "x"),
                              progress("2026-03-01T13:00:04.999Z", 4800));
         },
         changed},
        {"frames shrink",
         [&] {
             store.checkpoint(meetingId, id, "job-1", partial("Hello", "x"),
                              progress("2026-03-01T13:00:06.000Z", 4700));
         },
         changed},
        {"finish without transcript",
         [&] { store.finish(meetingId, id, "job-1", "failed", std::nullopt, std::nullopt, std::nullopt); }, changed},
        {"null message",
         [&] {
             store.finish(meetingId, id, "job-1", "incomplete", partial("Hello", "x"), JSValue(nullptr), std::nullopt);
         },
         TranscriptRevisionStoreError::generic().message()},
    };
    for (const Case& c : cases) EXPECT_EQ(storeMessage(c.call), c.message) << c.name;

    // A failed source may not come back.
    const std::string other = createOwned();
    // The failed source has no frames and the transcript argument is false, so the segment count
    // stays at 0.
    store.checkpoint(meetingId, other, "job-1", JSValue(false), progress("2026-03-01T13:00:05.000Z", 0, "failed"));
    EXPECT_EQ(*store.get(meetingId, other)["segmentCount"]->number(), 0);
    // The later time would be fine by itself; what is refused is the step from failed back to
    // processing.
    EXPECT_EQ(storeMessage([&] {
                  store.checkpoint(meetingId, other, "job-1", JSValue(nullptr),
                                   progress("2026-03-01T13:00:06.000Z", 0));
              }),
              changed);

    // A hand edit between checkpoints is changed from then on.
    const fs::path file = revisions / (id + ".json");
    // A space at the end leaves the JSON valid, so just a comparison with what the store last
    // wrote can notice it.
    writeFile(file, readFile(file) + " ");
    // Tried twice, because the first refusal must not make the store take the edited file as its
    // new starting point.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(
            storeMessage([&] { store.checkpoint(meetingId, id, "job-1", partial("Hello", "y"), JSValue(nullptr)); }),
            changed);
    }
}

TEST_F(OwnedRevisionTest, OversizedCheckpointsDropTextRunsFromThenOn) {
    const std::string id = createOwned();
    // Segments with one text run each, together far over 16 MiB when printed;
    // built once and offered twice.
    const JSValue big = [] {
        JSValue::Array segments;
        // 120 segments with 400 runs each make 48,000 runs, and these account for most of the
        // printed size.
        for (int i = 0; i < 120; ++i) {
            JSValue s = segment(std::to_string(i), "microphone", i * 10.0, i * 10.0 + 5, std::string(4'000, 'a'));
            JSValue::Array runs;
            for (int r = 0; r < 400; ++r) {
                // Run r covers characters r*10 to r*10+5, so the last one ends at 3,995 and all
                // lie within the 4,000 characters of the segment's text.
                runs.push_back(json(R"({"id":"r)" + std::to_string(r) + R"(","textRange":{"start":)" +
                                    std::to_string(r * 10) + R"(,"end":)" + std::to_string(r * 10 + 5) +
                                    R"(},"timing":{"meetingRange":{"startMs":)" + std::to_string(i * 10) +
                                    R"(,"endMs":)" + std::to_string(i * 10 + 5) +
                                    R"(},"origin":"recognizer"},"confidence":null})"));
            }
            s.object()->set("textRuns", JSValue(std::move(runs)));
            segments.push_back(std::move(s));
        }
        segments.push_back(segment("tail-a", "microphone", 20'000, 20'001, "a"));
        return transcript(std::move(segments), "incomplete");
    }();
    // The checkpoint is accepted without the runs instead of failing for its size, so the text of
    // a long recording is not lost.
    const JSValue first = store.checkpoint(meetingId, id, "job-1", big, progress("2026-03-01T13:00:00.000Z", 0));
    EXPECT_FALSE((*first["transcript"])["segments"]->array()->front().object()->has("textRuns"));
    // The stored final segments have no runs now; the next checkpoint drops them before checking.
    const JSValue second = store.checkpoint(meetingId, id, "job-1", big, JSValue(nullptr));
    // The same input with runs is offered again and accepted. Compared with its runs still in
    // place, it would look like a change to final segments.
    EXPECT_FALSE((*second["transcript"])["segments"]->array()->front().object()->has("textRuns"));
}

TEST_F(OwnedRevisionTest, CreationCapacity) {
    fs::create_directories(revisions);
    // With 999 names taken, the first creation fills the limit of 1,000. A job's revision counts
    // like a correction.
    for (int i = 0; i < 999; ++i) writeFile(revisions / (uuid(3000 + i) + ".json"), "");
    EXPECT_EQ(storeMessage([&] { createOwned(); }), "");
    EXPECT_EQ(storeMessage([&] { createOwned(); }),
              "This meeting has reached the supported transcript revision limit.");
}

// Replaces the saved transcript with one that holds an echo and supplies both audio tracks and a
// link for its long pair.
class ReconciliationTest : public RevisionStoreTest {
protected:
    JSValue audio =
        JSValue(JSValue::Array{track("microphone", std::string(64, 'a')), track("system-audio", std::string(64, 'b'))});
    JSValue links = json("[" + link("s1", "m1", waveform(0, 120, 1000, 120)) + "]");

    void SetUp() override {
        RevisionStoreTest::SetUp();
        writeFile(meeting / "transcript.json", SavedTranscript::parse(echoBase()).pretty());
    }

    // The base is the saved transcript, as no revision id is given. The returned ticket stands for
    // a prepared revision that is not yet visible to readers.
    std::string prepare() { return store.prepareReconciliation(meetingId, std::nullopt, savedDigest(), audio, links); }

    // Names in the revision folder: revision files and temporary files.
    std::pair<int, int> counts() {
        // The first number counts published names and the second temporary ones. A folder that
        // does not exist yet counts as empty.
        std::pair<int, int> out{0, 0};
        if (!fs::exists(revisions)) return out;
        for (const auto& entry : fs::directory_iterator(revisions)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".revision-", 0) == 0) {
                ++out.second;
            } else {
                ++out.first;
            }
        }
        return out;
    }
};

TEST_F(ReconciliationTest, PrepareThenPublish) {
    const std::string digest = savedDigest();
    const std::string ticket = prepare();
    // Preparation has already written the whole file under a temporary name, and publishing moves
    // it into place.
    EXPECT_EQ(counts(), std::make_pair(0, 1));
    const JSValue revision = store.publishReconciliation(ticket);
    EXPECT_EQ(counts(), std::make_pair(1, 0));
    EXPECT_EQ(revision.object()->keys(),
              (std::vector<std::string>{"schemaVersion", "kind", "id", "meetingId", "createdAt", "providerId", "locale",
                                        "status", "segmentCount", "base", "audio", "links", "transcript"}));
    EXPECT_EQ(revision["base"]->compact(), R"({"transcriptSha256":")" + digest + R"("})");
    // The base has five segments and the link removes m1, which leaves four.
    EXPECT_EQ(*revision["segmentCount"]->number(), 4);
    const fs::path file = revisions / (*revision["id"]->string() + ".json");
    EXPECT_EQ(readFile(file), TranscriptRevisionStore::printed(revision));
    EXPECT_EQ(fs::hard_link_count(file), 1u);
    // Readers prove its lineage against the saved transcript.
    EXPECT_EQ(store.get(meetingId, *revision["id"]->string()).compact(), revision.compact());
    EXPECT_EQ(store.list(meetingId).unreadable, 0);

    // The echo is gone from that version, so its links no longer apply.
    const std::string revisionDigest = TranscriptRevisionStore::sha256((*revision["transcript"]).compact());
    // The base and its digest are right, but m1 is no longer in that version, so the links cannot
    // be applied. The store reports this with its generic message.
    EXPECT_EQ(storeMessage(
                  [&] { store.reconcile(meetingId, *revision["id"]->string(), revisionDigest, audio, links, [] {}); }),
              TranscriptRevisionStoreError::generic().message());
    EXPECT_EQ(counts(), std::make_pair(1, 0));
}

TEST_F(ReconciliationTest, ReconcileACorrectedRevision) {
    // Segment m3 is not part of the echo, so the links still fit the corrected transcript.
    const JSValue corrected = store.correct(meetingId, std::nullopt, savedDigest(),
                                            json(R"([{"source":"microphone","segmentId":"m3","text":"others"}])"));
    const std::string baseId = *corrected["id"]->string();
    clock -= 60'000;  // a clock behind the base still orders after it
    bool called = false;
    const JSValue revision =
        store.reconcile(meetingId, baseId, TranscriptRevisionStore::sha256((*corrected["transcript"]).compact()), audio,
                        links, [&] { called = true; });
    EXPECT_TRUE(called);
    // The clock now says 12:59, a minute before the base was made, so the time is the base's plus
    // one millisecond.
    EXPECT_EQ(*revision["createdAt"]->string(), "2026-03-01T13:00:00.001Z");
    EXPECT_EQ(*(*revision["base"])["transcriptRevisionId"]->string(), baseId);
    EXPECT_EQ(counts(), std::make_pair(2, 0));
    EXPECT_EQ(store.get(meetingId, *revision["id"]->string()).compact(), revision.compact());
    // Re-indenting the base keeps the lineage; editing its transcript breaks it.
    const fs::path baseFile = revisions / (baseId + ".json");
    // The base is named by the digest of its compact transcript, so printing the file in another
    // way does not disturb the revision built on it.
    writeFile(baseFile, JSValue::parse(readFile(baseFile)).compact());
    EXPECT_EQ(store.list(meetingId).unreadable, 0);
    std::string text = readFile(baseFile);
    // The word keeps its length, but the transcript is no longer the one whose digest the
    // reconciliation holds. The edited base itself can still be read, so one file is unreadable
    // and not two.
    text.replace(text.find("others"), 6, "othera");
    writeFile(baseFile, text);
    EXPECT_EQ(store.list(meetingId).unreadable, 1);
}

// Kept, a reconciliation is proven again once the file its base was read
// from changes.
TEST_F(ReconciliationTest, AKeptReconciliationIsCheckedAgainAgainstAChangedBase) {
    TranscriptRevisionStore kept{root.path().string(), files, [this] { return clock; },
                                 [this] { return uuid(nextId++); }, pastEveryFile};
    kept.reconcile(meetingId, std::nullopt, savedDigest(), audio, links, [] {});
    EXPECT_EQ(kept.list(meetingId).unreadable, 0);
    int opens = 0;
    files.hook = [&](const std::string& operation, const std::string&) {
        if (operation == "openRead") ++opens;
    };
    // A kept reconciliation is accepted without opening its own file or the saved transcript
    // again, as long as neither has changed.
    EXPECT_EQ(kept.list(meetingId).unreadable, 0);
    EXPECT_EQ(opens, 1);  // the manifest
    std::string text = readFile(meeting / "transcript.json");
    // "otter" has as many letters as "other", so the size of the file stays the same.
    text.replace(text.find("other"), 5, "otter");
    test::rewriteInPlace(meeting / "transcript.json", text);
    opens = 0;
    // The revision file was not touched. It is refused because the transcript it was made from no
    // longer matches the digest it names.
    EXPECT_EQ(kept.list(meetingId).unreadable, 1);
    EXPECT_GT(opens, 1);
    files.hook = nullptr;
}

TEST_F(ReconciliationTest, TicketsAreBoundedAndUsedOnce) {
    std::vector<std::string> tickets;
    // Nine preparations leave eight temporary files: the ninth pushes out the oldest and removes
    // its file.
    for (int i = 0; i < 9; ++i) tickets.push_back(prepare());
    EXPECT_EQ(counts(), std::make_pair(0, 8));
    const std::string changed = TranscriptRevisionStoreError::changed().message();
    // The ticket that was pushed out is refused, and the attempt does not cost any of the others.
    EXPECT_EQ(storeMessage([&] { store.publishReconciliation(tickets[0]); }), changed);
    EXPECT_EQ(counts(), std::make_pair(0, 8));
    EXPECT_EQ(storeMessage([&] { store.publishReconciliation(tickets[1]); }), "");
    // A ticket is used up by publishing, so a second attempt cannot create the revision twice.
    EXPECT_EQ(storeMessage([&] { store.publishReconciliation(tickets[1]); }), changed);
    EXPECT_EQ(counts(), std::make_pair(1, 7));
    // Discarding something that is not a ticket does nothing. Discarding a pending one also
    // removes its temporary file, which takes the count from seven to six.
    store.discardReconciliation("not-a-ticket");
    store.discardReconciliation(tickets[2]);
    EXPECT_EQ(counts(), std::make_pair(1, 6));
    EXPECT_EQ(storeMessage([&] { store.publishReconciliation(tickets[2]); }), changed);
    store.discardAllReconciliations();
    EXPECT_EQ(counts(), std::make_pair(1, 0));
    EXPECT_EQ(storeMessage([&] { store.publishReconciliation(tickets[8]); }), changed);
}

TEST_F(ReconciliationTest, AFailingCallbackLeavesNothingBehind) {
    // The type is not one of the store's own errors, which lets the test see that reconcile passes
    // the callback's exception on as it is.
    struct Refused : std::runtime_error {
        Refused() : std::runtime_error("audio moved") {}
    };
    EXPECT_THROW(store.reconcile(meetingId, std::nullopt, savedDigest(), audio, links, [] { throw Refused(); }),
                 Refused);
    // The callback runs before publication, so its failure means that there is no revision, and
    // the temporary file is cleared away too.
    EXPECT_EQ(counts(), std::make_pair(0, 0));
    // Nothing stays pending: eight more preparations evict none of them.
    store.discardAllReconciliations();
    EXPECT_EQ(counts(), std::make_pair(0, 0));
}

TEST_F(ReconciliationTest, ChangesBetweenPreparationAndPublication) {
    const std::string changed = TranscriptRevisionStoreError::changed().message();
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // The saved transcript is rewritten with the same content in another layout, which still
    // counts as a change because its base digest covers the bytes. Replacing the folder carries
    // the prepared file off with the old one.
    const Case cases[] = {
        {"manifest", [&] { writeManifest("completed", "2026-03-01T11:00:00.001Z"); }},
        {"saved transcript",
         [&] { writeFile(meeting / "transcript.json", SavedTranscript::parse(echoBase()).compact()); }},
        {"revision folder replaced",
         [&] {
             fs::rename(revisions, meeting / "old");
             fs::create_directory(revisions);
         }},
    };
    for (const Case& c : cases) {
        const std::string ticket = prepare();
        c.change();
        EXPECT_EQ(storeMessage([&] { store.publishReconciliation(ticket); }), changed) << c.name;
        // A failed publication leaves neither a revision nor a temporary file in the folder now at
        // that place.
        EXPECT_EQ(counts(), std::make_pair(0, 0)) << c.name;
        // The manifest, the transcript and the folder are put back, so that every case starts from
        // the same meeting.
        fs::remove_all(meeting / "old");
        writeManifest("completed", "2026-03-01T11:00:00.000Z");
        writeFile(meeting / "transcript.json", SavedTranscript::parse(echoBase()).pretty());
    }
    // A change while the revision goes into place: published, and the caller hears of it.
    const std::string ticket = prepare();
    files.hook = [&](const std::string& operation, const std::string&) {
        // The rename is the last step before the revision is visible. A change at this point
        // cannot hold it back and is reported afterwards, which is why one revision is counted
        // below.
        if (operation == "renameExclusive") writeManifest("completed", "2026-03-01T11:00:00.002Z");
    };
    EXPECT_EQ(storeMessage([&] { store.publishReconciliation(ticket); }), changed);
    files.hook = nullptr;
    EXPECT_EQ(counts(), std::make_pair(1, 0));
}

TEST_F(ReconciliationTest, PreparationFailures) {
    const std::string digest = savedDigest();
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string other = digest;
    // Changes the first digit into another valid one, so the digest stays well formed and is
    // simply wrong.
    other[0] = other[0] == 'a' ? 'b' : 'a';
    const std::string changed = TranscriptRevisionStoreError::changed().message();
    const std::string generic = TranscriptRevisionStoreError::generic().message();
    const JSValue otherAudio(JSValue::Array{track("microphone", std::string(64, 'a'))});
    struct Case {
        const char* name;
        std::optional<std::string> revisionId;
        std::string digest;
        JSValue audio;
        JSValue links;
        std::string message;
    };
    // A digest that does not fit means that the base has changed, while unusable links or audio
    // give the generic message. One track is not enough, since the comparison is between two.
    const Case cases[] = {
        {"upper-case digest", std::nullopt, upper, audio, links, changed},
        {"other digest", std::nullopt, other, audio, links, changed},
        {"links missing", std::nullopt, digest, audio, JSValue(nullptr), generic},
        {"link to no candidate", std::nullopt, digest, audio,
         json("[" + link("s1", "m3", waveform(0, 120, 1000, 120)) + "]"), generic},
        {"one track", std::nullopt, digest, otherAudio, links, generic},
        {"unknown base revision", uuid(9), digest, audio, links, "This transcript revision is unavailable."},
        {"base id not a UUID", std::string("x"), digest, audio, links, "This transcript revision is unavailable."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            storeMessage([&] { store.prepareReconciliation(meetingId, c.revisionId, c.digest, c.audio, c.links); }),
            c.message)
            << c.name;
    }
    // Writing a revision also creates the folder. From here on a malformed base id gets the
    // generic message, where the row above expects the one about an unavailable revision.
    writeRevision(uuid(1), "2026-03-01T00:00:00.000Z", "processing");
    EXPECT_EQ(storeMessage([&] { store.prepareReconciliation(meetingId, uuid(1), digest, audio, links); }),
              "Choose a completed transcript revision to correct.");
    EXPECT_EQ(storeMessage([&] { store.prepareReconciliation(meetingId, std::string("x"), digest, audio, links); }),
              generic);

    // A crowded folder is a change here, not the folder-limit message.
    for (int i = 0; i < 2'000; ++i) writeFile(revisions / ("n" + std::to_string(i)), "");
    EXPECT_EQ(storeMessage([&] { prepare(); }), changed);
    fs::remove_all(revisions);
    writeManifest("recording", "2026-03-01T11:00:00.000Z");
    EXPECT_EQ(storeMessage([&] { prepare(); }), kNotCompleted);
    // None of the refused preparations left a file behind, the last one included, which failed
    // because the recording was not completed.
    EXPECT_EQ(counts(), std::make_pair(0, 0));
}

}  // namespace
}  // namespace orvane
