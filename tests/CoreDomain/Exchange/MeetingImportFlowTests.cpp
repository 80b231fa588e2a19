/*
 * Imports a saved meeting from one recordings folder into another on a real temporary disk, then
 * checks what was published, what was refused and what was left behind. The base fixture builds
 * the source meeting and fills in the importer's functions. Its file system calls a hook with the
 * name and path of an operation, through which a test can watch, fail or disturb the import at a
 * chosen moment. outcome() turns success and refusal into one string for the tables. Hook, stop
 * flag and target folder outlast a case, so loops reset them or move to a new folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CoreDomain/Analysis/AnalysisFixtures.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisStore.hpp"
#include "CoreDomain/Analysis/MeetingCategoriesRecords.hpp"
#include "CoreDomain/Cleanup/AudioCleanupStore.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Briefs/SummaryRecordFixtures.hpp"
#include "CoreDomain/Exchange/ExchangeFixtures.hpp"
#include "CoreDomain/Exchange/MeetingImport.hpp"
#include "CoreDomain/Exchange/MeetingImportError.hpp"
#include "CoreDomain/Playback/MeetingAudioFixtures.hpp"
#include "CoreDomain/Recovery/RecordingRecovery.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "CoreDomain/Transcripts/TranscriptFixtures.hpp"
#include "support/ChangedMembers.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/KilledWriter.hpp"
#include "support/Unprivileged.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::kMeetingId;
using test::MeetingLibraryFixture;

// Reads bytes unchanged, so audio can be compared as well as text. A file that cannot be opened
// gives an empty string, just as an empty file does, which is why tests also compare the names in
// a folder.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// Names, sizes and modification times of a folder tree.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> treeOf(const fs::path& folder) {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Folders count with size 0 but keep their time, so a name added to or removed from one
        // shows twice. Contents are not read: a rewrite of equal length is seen through its
        // modification time.
        tree[fs::relative(entry.path(), folder).string()] = {entry.is_regular_file() ? entry.file_size() : 0,
                                                             entry.last_write_time()};
    }
    return tree;
}

// A saved meeting with both tracks and a transcript in one recordings folder,
// imported into another through the real stores.
class MeetingImportFlowTest : public ::testing::Test {
protected:
    // Must stay ahead of `recordings`, whose initialiser asks it for the scratch folder; members
    // are initialised in the order of their declaration.
    MeetingLibraryFixture source;
    std::shared_ptr<test::DelegatingFileSystem> files = std::make_shared<test::DelegatingFileSystem>();
    fs::path recordings = source.scratch() / "Recordings";
    bool stopRequested = false;
    // Stands between the library's answer and the importer. It passes the entry on unchanged until
    // a test replaces it to make the importer's read of the saved meeting disagree.
    std::function<JSValue(JSValue)> alterSaved = [](JSValue value) { return value; };
    MeetingImport importing;

    void SetUp() override {
        importing.fileSystem = files;
        importing.rootDirectory = recordings.string();
        importing.savedMeeting = [this](const std::string& id) { return alterSaved(savedEntry(id)); };
        importing.makeID = [] { return makeUUID(); };
        // The same fixed time is used by savedEntry() and listed(), so entries read through either
        // do not differ because of the clock.
        importing.now = [] { return std::int64_t{1'772'370'000'000}; };
        // Reads the flag each time it is asked, so a hook can request the stop while an import is
        // already running.
        importing.stopped = [this] { return stopRequested; };

        // The writers give back the byte counts, which go into the manifest below, so the listed
        // sizes agree with the files on disk.
        const std::int64_t microphone = source.writeMicrophoneWebM(50);
        const std::int64_t system = test::writeWav(source.meeting() / "system-audio.wav", 32'000);
        JSValue manifest = MeetingLibraryFixture::manifest(
            {MeetingLibraryFixture::track("microphone", "microphone.webm", "audio/webm;codecs=opus", microphone),
             MeetingLibraryFixture::track("system-audio", "system-audio.wav", "audio/wav", system, 0.0,
                                          "native-timeline")});
        manifest.object()->set("title", JSValue(std::string("Weekly sync")));
        manifest.object()->set("captureMode", JSValue(std::string("all-system")));
        source.writeManifest(manifest);
        using transcript_fixtures::segment;
        source.writeText(
            source.meeting() / "transcript.json",
            transcript_fixtures::transcript({segment("1", "microphone", 0, 900, "Hello")}, "completed", kMeetingId)
                .compact());
    }

    // The meeting's entry as the library of the recordings folder reads it.
    JSValue savedEntry(const std::string& id) const {
        // Uses a plain file system and a new composition for each call, so reading the entry
        // neither sets off the test's hook nor sees anything remembered from an earlier read.
        const PosixCoreFileSystem real;
        return exchange_fixtures::RecordingsComposition(recordings.string(), real,
                                                        [] { return std::int64_t{1'772'370'000'000}; })
            .get(id);
    }

    // Translates only the importer's own error type. Any other exception reaches the caller, so a
    // test that expects one has to catch it itself.
    std::string outcome(const std::string& sourceDirectory) {
        try {
            importing.importDirectory(sourceDirectory);
            return "imported";
        } catch (const MeetingImportError& error) {
            return error.message();
        }
    }

    // The library of `root` as the next open lists it.
    MeetingLibraryStore::Listing listed(const fs::path& root, const CoreDirectoryFileSystem* on = nullptr) const {
        const PosixCoreFileSystem real;
        // Hides the fixture's member of the same name: unless the caller passes a file system, the
        // listing runs on a plain one and the hook does not see it.
        const CoreDirectoryFileSystem& files = on != nullptr ? *on : real;
        const auto clock = [] { return std::int64_t{1'772'370'000'000}; };
        const std::string path = root.string();
        MeetingLibraryStore library(
            path, files, std::make_shared<TranscriptRevisionStore>(path, files, clock, [] { return makeUUID(); }),
            clock);
        return library.list(nullptr);
    }

    static std::vector<std::string> entriesOf(const fs::path& folder) {
        std::vector<std::string> names;
        // A missing folder reads as an empty one, so tests for a refused import need no separate
        // check. The names are sorted because a directory gives them in no fixed order.
        if (!fs::exists(folder)) return names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> recordingsEntries() const {
        std::vector<std::string> names;
        if (!fs::exists(recordings)) return names;
        // Names that begin with a dot are listed too, so an empty result also shows that no hidden
        // staging folder was left.
        for (const auto& entry : fs::directory_iterator(recordings)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(MeetingImportFlowTest, ImportsACopyAndPublishesItWholeInOneStep) {
    const auto before = treeOf(source.meeting());
    const fs::path published = recordings / kMeetingId;
    // At every call of the port, a folder with the meeting's name is already
    // the whole meeting.
    std::vector<std::string> seenPublished;
    // Keeps the first set of names seen in the published folder and holds every later look against
    // it. A folder filled file by file would first show an incomplete set and then a different
    // one, and so fail.
    files->hook = [&](const std::string&, const std::string&) {
        std::error_code error;
        if (!fs::exists(published, error)) return;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(published, error)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        if (seenPublished.empty()) seenPublished = names;
        EXPECT_EQ(names, seenPublished);
    };
    const JSValue entry = importing.importDirectory(source.meeting().string());
    // The hook would otherwise also run during the second import at the end of the test.
    files->hook = nullptr;

    EXPECT_EQ(recordingsEntries(), std::vector<std::string>{kMeetingId});
    EXPECT_EQ(seenPublished,
              (std::vector<std::string>{"manifest.json", "microphone.webm", "system-audio.wav", "transcript.json"}));
    // The manifest is the one file not expected to be a plain copy: it now says that the title was
    // imported. The audio tracks below must match byte for byte.
    EXPECT_EQ(*JSValue::parse(fileText(published / "manifest.json"))["titleOrigin"]->string(), "imported");
    for (const char* track : {"microphone.webm", "system-audio.wav"}) {
        SCOPED_TRACE(track);
        EXPECT_EQ(fileText(published / track), fileText(source.meeting() / track));
        struct stat copied {
        }, original{};
        ::stat((published / track).c_str(), &copied);
        ::stat((source.meeting() / track).c_str(), &original);
        // A different inode and a link count of 1 prove that the track was copied and not
        // hard-linked. With a link, a later change to one meeting's audio would show up in the
        // other.
        EXPECT_NE(copied.st_ino, original.st_ino);
        EXPECT_EQ(copied.st_nlink, 1u);
    }
    EXPECT_EQ(treeOf(source.meeting()), before);

    EXPECT_EQ(entry.object()->keys(),
              (std::vector<std::string>{"id", "title", "titleOrigin", "startedAt", "endedAt", "durationMs",
                                        "recordingStatus", "transcriptStatus", "segmentCount"}));
    EXPECT_EQ(*entry["titleOrigin"]->string(), "imported");
    // The source is still there after an import, so it can be offered again; the second attempt
    // must find the name taken.
    EXPECT_EQ(outcome(source.meeting().string()), MeetingImportError::exists().message());
}

TEST_F(MeetingImportFlowTest, FailuresLeaveNothingBehind) {
    const std::string changed = MeetingImportError::changed().message();
    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // answers the source folder to import
        std::string expected;
        bool rootRemains = true;  // a recordings folder the import made stays
    };
    const std::string sourcePath = source.meeting().string();
    const std::vector<Case> cases{
        {"relative recordings folder",
         [&] {
             // Refused before any folder is made, so the case expects no recordings folder
             // afterwards.
             importing.rootDirectory = "Recordings";
             return sourcePath;
         },
         MeetingImportError::notAbsolute().message(), false},
        {"source not named by a UUID",
         [&] {
             // The folder does hold a manifest, so what is refused is its name and not its
             // contents.
             fs::create_directories(source.scratch() / "meeting");
             test::writeBytes(source.scratch() / "meeting" / "manifest.json", {'{', '}'});
             // Refused before anything is looked at: any port call would turn the answer general.
             files->hook = [](const std::string&, const std::string&) {
                 throw CoreFileError(CoreFileError::unavailable);
             };
             return (source.scratch() / "meeting").string();
         },
         MeetingImportError::folderFormat().message(), false},
        {"recordings folder inside the source",
         [&] {
             // Neither of the two lowest folders exists yet, so the check has to recognise a path
             // inside the source even when there is nothing at that path.
             importing.rootDirectory = (source.meeting() / "notes" / "Recordings").string();
             return sourcePath;
         },
         MeetingImportError::inside().message(), false},
        {"recordings folder is the source",
         [&] {
             importing.rootDirectory = sourcePath;
             return sourcePath;
         },
         MeetingImportError::inside().message(), false},
        {"source changes during its copy",
         [&] {
             files->hook = [&](const std::string& operation, const std::string&) {
                 // Sets the file's times to now without altering a byte. The import must therefore
                 // notice a change from the file's metadata and not only from its contents.
                 if (operation == "readAt") ::utimes((source.meeting() / "system-audio.wav").c_str(), nullptr);
             };
             return sourcePath;
         },
         changed},
        {"stop during the copy",
         [&] {
             files->hook = [&](const std::string& operation, const std::string&) {
                 // Raised at the first write of file data, when the recordings folder already
                 // exists. The folder stays, and what had been copied into it must be gone.
                 if (operation == "writeAt") stopRequested = true;
             };
             return sourcePath;
         },
         MeetingImportError::stopped().message()},
        {"topics still processing",
         [&] {
             using namespace analysis_fixtures;
             // The attempt is still marked as processing, which alone makes the import refuse the
             // meeting; completed category attempts are imported in a later test.
             source.writeText(source.meeting() / "meeting-topics.json",
                              overridesRecord(kMeetingId, {topicAttempt(uuid(7), "processing", 2, 0)}).compact());
             return sourcePath;
         },
         MeetingImportError::unfinishedProcessing().message()},
        {"categories still processing",
         [&] {
             using namespace analysis_fixtures;
             source.writeText(source.meeting() / "meeting-categories.json",
                              categoryRecord(kMeetingId, {categoryAttempt(uuid(7), "processing", 2, {})}).compact());
             return sourcePath;
         },
         MeetingImportError::unfinishedProcessing().message()},
        {"categories of another meeting",
         [&] {
             using namespace analysis_fixtures;
             // The record is well formed but carries the id of another meeting, so the ids have to
             // be compared and not just the format.
             source.writeText(source.meeting() / "meeting-categories.json",
                              categoryRecord(library_fixtures::uuid(8), {}).compact());
             return sourcePath;
         },
         MeetingImportError::general().message()},
        {"brief naming a revision that did not come along",
         [&] {
             fs::create_directories(source.meeting() / "notes");
             // The brief belongs to this meeting but rests on a transcript revision that the
             // folder does not contain. Imported, it would point at nothing.
             const JSObject brief = testing::summaries::record()
                                        .setting("meetingId", JSValue(kMeetingId))
                                        .setting("transcriptRevisionId", JSValue(library_fixtures::uuid(9)));
             source.writeText(source.meeting() / "notes" / (testing::summaries::summaryId + ".json"),
                              JSValue(brief).compact());
             return sourcePath;
         },
         MeetingImportError::invalidNotes().message()},
        {"computer-audio track that cannot be played",
         [&] {
             const auto size = fs::file_size(source.meeting() / "system-audio.wav");
             // The file keeps its size, so it still agrees with the byte count in the manifest,
             // and only a look at the audio itself can show the damage.
             source.writeText(source.meeting() / "system-audio.wav", std::string(size, 'x'));
             return sourcePath;
         },
         MeetingImportError::damagedAudio().message()},
        {"unreadable transcript",
         [&] {
             source.writeText(source.meeting() / "transcript.json", "{\"sessionId\":");
             return sourcePath;
         },
         MeetingImportError::general().message()},
        {"final read disagrees",
         [&] {
             alterSaved = [](JSValue value) {
                 // The copy on disk is whole in this case; only the library's answer about it is
                 // altered. The import must compare the two and take back what it has made.
                 value.object()->set("transcriptStatus", JSValue(std::string("changed")));
                 return value;
             };
             return sourcePath;
         },
         changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share the fixture, so the target, the hook, the flags and the source files that
        // earlier cases altered are put back first. The audio is written anew because one case
        // overwrites it.
        fs::remove_all(recordings);
        importing.rootDirectory = recordings.string();
        files->hook = nullptr;
        stopRequested = false;
        alterSaved = [](JSValue value) { return value; };
        fs::remove(source.meeting() / "meeting-topics.json");
        fs::remove(source.meeting() / "meeting-categories.json");
        fs::remove_all(source.meeting() / "notes");
        test::writeWav(source.meeting() / "system-audio.wav", 32'000);
        const std::string path = c.prepare();
        // Taken after prepare(), so the alterations a case makes on purpose are not counted as
        // changes made by the import.
        const auto before = treeOf(source.meeting());
        EXPECT_EQ(outcome(path), c.expected);
        files->hook = nullptr;
        EXPECT_EQ(recordingsEntries(), std::vector<std::string>{});
        // Distinguishes a refusal before any work, which must not even create the recordings
        // folder, from a failure during the import, which may leave that folder behind empty.
        EXPECT_EQ(fs::exists(recordings), c.rootRemains);
        // Only the case that touches the source itself changes it.
        if (std::string(c.name) != "source changes during its copy") {
            EXPECT_EQ(treeOf(source.meeting()), before);
        }
        if (std::string(c.name) == "unreadable transcript") {
            // The reset at the top of the loop does not cover the transcript, so it is restored
            // here, after the tree comparison. The case that follows needs a readable one.
            source.writeText(
                source.meeting() / "transcript.json",
                transcript_fixtures::transcript({transcript_fixtures::segment("1", "microphone", 0, 900, "Hello")},
                                                "completed", kMeetingId)
                    .compact());
        }
    }
}

// Snapshots of the original transcript and of a revision, written by the
// composition of the source's own recordings folder; each case replaces them.
TEST_F(MeetingImportFlowTest, EverySnapshotIsProvenAgainstItsTranscript) {
    using transcript_fixtures::segment;
    const std::string revisionId = library_fixtures::uuid(21);
    const fs::path revisions = source.meeting() / "transcript-revisions";
    fs::create_directories(revisions);
    // The line reads "Hello again" where the original says "Hello". The two transcripts must
    // differ, or exchanging their digests or documents in the cases below would change nothing.
    const JSValue revision = JSValue::obj(
        {{"schemaVersion", JSValue(1)},
         {"id", JSValue(revisionId)},
         {"meetingId", JSValue(kMeetingId)},
         {"createdAt", JSValue("2026-03-01T12:00:00.000Z")},
         {"providerId", JSValue("apple-speech")},
         {"locale", JSValue("en-US")},
         {"status", JSValue("completed")},
         {"segmentCount", JSValue(1)},
         {"audio", JSValue::parse(R"([{"source":"microphone","sha256":")" + std::string(64, 'a') +
                                  R"(","bytes":10,"offsetMs":0,"timingQuality":"approximate"}])")},
         {"transcript", transcript_fixtures::transcript({segment("1", "microphone", 0, 900, "Hello again")},
                                                        "completed", kMeetingId)}});
    source.writeText(revisions / (revisionId + ".json"), TranscriptRevisionStore::printed(revision));

    const PosixCoreFileSystem real;
    const exchange_fixtures::RecordingsComposition composed(source.root(), real,
                                                            [] { return std::int64_t{1'772'370'000'000}; });
    // Without a revision id the snapshot is of the original transcript. The result pairs the
    // parsed record with its path, and the file is named after the snapshot's id.
    const auto capture = [&](std::optional<std::string> revisionOf) {
        JSObject params{{"meetingId", JSValue(kMeetingId)}, {"preferCurrent", JSValue(false)}};
        if (revisionOf) params.set("transcriptRevisionId", JSValue(*revisionOf));
        const std::string id = *composed.composition.capture(params).get("transcriptSnapshotId")->string();
        const fs::path path = source.meeting() / "transcript-snapshots" / (id + ".json");
        return std::pair{JSValue::parse(fileText(path)), path};
    };
    const auto [ofOriginal, originalPath] = capture(std::nullopt);
    const auto [ofRevision, revisionPath] = capture(revisionId);
    const fs::path snapshots = originalPath.parent_path();
    const auto writeSnapshots = [&](const std::vector<JSValue>& records) {
        fs::remove_all(snapshots);
        fs::create_directories(snapshots);
        for (const JSValue& record : records) {
            const std::string text = record.compact();
            // Names the file after the SHA-256 of its own text, so an altered record still has a
            // matching name. A refusal must then come from comparing the snapshot with the
            // transcript it claims to show.
            source.writeText(snapshots / (CoreSHA256::hex(std::string_view(text)) + ".json"), text);
        }
    };
    const auto with = [](JSValue record, const char* key, const JSValue& value) {
        record.object()->set(key, value);
        return record;
    };

    struct Case {
        const char* name;
        std::vector<JSValue> snapshots;
        std::string expected;
    };
    const std::string folderFormat = MeetingImportError::folderFormat().message();
    // Snapshots that contradict a transcript in the folder are a format error, while one that
    // names a revision not in the folder gives the general message.
    const std::vector<Case> cases{
        {"both snapshots as written", {ofOriginal, ofRevision}, "imported"},
        {"a revision's snapshot recording the original's digest",
         {ofOriginal, with(ofRevision, "transcriptSha256", *ofOriginal["transcriptSha256"])},
         folderFormat},
        {"a revision's snapshot holding the original's document",
         {ofOriginal, with(ofRevision, "document", *ofOriginal["document"])},
         folderFormat},
        {"the original's snapshot named for the revision",
         {with(ofOriginal, "transcriptRevisionId", JSValue(revisionId))},
         folderFormat},
        {"a snapshot of a revision that did not come along",
         {with(ofRevision, "transcriptRevisionId", JSValue(library_fixtures::uuid(22)))},
         MeetingImportError::general().message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An import that succeeded in an earlier case would otherwise make the next one answer
        // that the meeting exists.
        fs::remove_all(recordings);
        writeSnapshots(c.snapshots);
        EXPECT_EQ(outcome(source.meeting().string()), c.expected);
        if (c.expected == "imported") {
            EXPECT_EQ(treeOf(recordings / kMeetingId / "transcript-snapshots").size(), 2u);
            EXPECT_TRUE(fs::exists(recordings / kMeetingId / "transcript-revisions" / (revisionId + ".json")));
        } else {
            EXPECT_EQ(recordingsEntries(), std::vector<std::string>{});
        }
    }
}

// The meeting's categories come along as written and read the same in the new library.
TEST_F(MeetingImportFlowTest, CategoriesComeAlongAndReadBack) {
    using namespace analysis_fixtures;
    const JSValue record =
        categoryRecord(kMeetingId, {categoryAttempt(uuid(7), "completed", 1, {{0, "planning"}}, "planning")}, 2);
    // Written in the indented form with a line feed at the end, so the comparison of bytes below
    // would notice if the import parsed the record and printed it again.
    source.writeText(source.meeting() / "meeting-categories.json", record.pretty() + "\n");
    importing.importDirectory(source.meeting().string());
    EXPECT_EQ(fileText(recordings / kMeetingId / "meeting-categories.json"),
              fileText(source.meeting() / "meeting-categories.json"));
    const PosixCoreFileSystem real;
    const std::string root = fs::canonical(recordings).string();
    const auto clock = [] { return std::int64_t{1'772'370'000'000}; };
    const auto library = std::make_shared<MeetingLibraryStore>(
        root, real, std::make_shared<TranscriptRevisionStore>(root, real, clock, [] { return makeUUID(); }), clock);
    // Equal bytes alone would not show that the new library accepts the record, so it is also read
    // back through a real store on the new folder.
    EXPECT_EQ(MeetingAnalysisStore<MeetingCategoriesRecords>(root, real, library).get(kMeetingId), record);
}

TEST_F(MeetingImportFlowTest, TheResultMirrorsTheLibraryEntry) {
    // Without an end the library may still derive one; the result copies what the entry holds.
    JSValue manifest = JSValue::parse(fileText(source.meeting() / "manifest.json"));
    manifest.object()->set("endedAt", std::nullopt);
    source.writeManifest(manifest);
    const JSValue result = importing.importDirectory(source.meeting().string());
    const JSValue entry = savedEntry(kMeetingId);
    // Walks the keys of the result and not of the entry, so the entry may hold more than the
    // result shows. The assertion comes first because the comparison dereferences the pointer.
    for (const std::string& key : result.object()->keys()) {
        SCOPED_TRACE(key);
        ASSERT_NE(entry[key], nullptr);
        EXPECT_EQ(*result[key], *entry[key]);
    }
    // The loop cannot see a key that the result lacks. This line covers that for the end time: it
    // must be present in both or absent from both.
    EXPECT_EQ(result["endedAt"] == nullptr, entry["endedAt"] == nullptr);
}

TEST_F(MeetingImportFlowTest, RefusedAccessHasItsOwnMessage) {
    // The recordings folder's parent may be read but not written by the user.
    fs::permissions(source.scratch(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path locked = source.scratch() / "locked";
    fs::create_directory(locked);
    // The folder is the checking user's own: nobody's under root, else the
    // caller's, whom the same owner bits bind.
    if (testing::mayGiveFilesAway()) {
        ASSERT_EQ(::chown(locked.c_str(), testing::nobodyID, testing::nobodyID), 0);
    }
    ::chmod(locked.c_str(), 0500);
    // Mode 0500 lets the owner read and enter the parent but not write to it, so creating this
    // folder is what gets refused.
    importing.rootDirectory = (locked / "Recordings").string();
    const std::string denied = MeetingImportError::denied().message();
    // Passes the answer back as a status: 0 if the import gave the message for denied access, 1
    // for any other outcome.
    const int status = testing::runUnprivileged([&] { return outcome(source.meeting().string()) == denied ? 0 : 1; });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(locked / "Recordings"));
    ::chmod(locked.c_str(), 0700);
}

TEST_F(MeetingImportFlowTest, AnExistingMeetingIsLeftUntouched) {
    fs::create_directories(recordings / kMeetingId);
    // The folder already at the name holds little more than an empty object, yet it must neither
    // be replaced nor completed; the name alone decides.
    test::writeBytes(recordings / kMeetingId / "manifest.json", {'{', '}'});
    EXPECT_EQ(outcome(source.meeting().string()), MeetingImportError::exists().message());
    EXPECT_EQ(recordingsEntries(), std::vector<std::string>{kMeetingId});
    EXPECT_EQ(fileText(recordings / kMeetingId / "manifest.json"), "{}");
}

// What appears at the meeting's name just before the staged meeting takes it,
// an empty folder or a file, which a plain rename would replace or trip
// over: it is kept, and the import says the meeting exists, leaving nothing
// of its own behind.
TEST_F(MeetingImportFlowTest, AnythingAppearingAtTheNameJustBeforeThePublishingRenameIsKept) {
    const fs::path target = recordings / kMeetingId;
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<void()> expectKept;
    };
    const std::vector<Case> cases = {
        {"an empty folder", [&] { fs::create_directories(target); },
         [&] {
             EXPECT_TRUE(fs::is_directory(target));
             EXPECT_EQ(entriesOf(target), std::vector<std::string>{});
         }},
        {"a file", [&] { test::writeBytes(target, {'x'}); },
         [&] {
             EXPECT_TRUE(fs::is_regular_file(target));
             EXPECT_EQ(fileText(target), "x");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(recordings);
        files->hook = [&](const std::string& operation, const std::string& path) {
            // Watches both kinds of rename, so the test holds whichever one the import reaches
            // first on this disk.
            const bool publishing = operation == "renameExclusive" || operation == "rename";
            // For a rename the hook gets the destination path. The check that nothing is there yet
            // makes sure the obstacle is created once, even if the import tries a second rename
            // after the first.
            if (publishing && path == target.string() && !fs::exists(target)) c.make();
        };
        EXPECT_EQ(outcome(source.meeting().string()), MeetingImportError::exists().message());
        files->hook = nullptr;
        EXPECT_EQ(recordingsEntries(), std::vector<std::string>{kMeetingId});
        c.expectKept();
    }
}

// Only a disk without the exclusive rename (EINVAL, ENOSYS, EOPNOTSUPP)
// takes the plain rename; any other refusal of it, a fault that may pass
// among them, fails the import with nothing of it left in the library, and
// the same import then succeeds.
TEST_F(MeetingImportFlowTest, OnlyADiskWithoutTheExclusiveRenameTakesThePlainRename) {
    const struct {
        int error;
        bool plain;
    } cases[] = {{EINVAL, true}, {ENOSYS, true}, {EOPNOTSUPP, true}, {EIO, false}, {EXDEV, false}, {EBUSY, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        fs::remove_all(recordings);
        bool renamed = false;
        files->hook = [&](const std::string& operation, const std::string&) {
            // Thrown from the hook in place of an answer from the disk, so one machine can play
            // all six error codes.
            if (operation == "renameExclusive") throw CoreFileError::fromErrno(c.error);
            if (operation == "rename") renamed = true;
        };
        std::string result;
        // Some of these faults may surface as an exception other than the importer's own, which
        // outcome() lets through. Its text is kept so that the checks below treat it as a failed
        // import.
        try {
            result = outcome(source.meeting().string());
        } catch (const std::exception& error) {
            result = error.what();
        }
        files->hook = nullptr;
        EXPECT_EQ(renamed, c.plain);
        if (c.plain) {
            EXPECT_EQ(result, "imported");
            EXPECT_EQ(recordingsEntries(), std::vector<std::string>{kMeetingId});
            continue;
        }
        EXPECT_NE(result, "imported");
        // Only the meeting's own name is ruled out here; the loop makes no claim about other
        // entries in the folder.
        for (const std::string& name : recordingsEntries()) EXPECT_NE(name, kMeetingId);
        // Runs with the hook removed, and proves that the failed attempt left nothing that blocks
        // the name.
        EXPECT_EQ(outcome(source.meeting().string()), "imported");
    }
}

// Where the exclusive rename is unavailable, a meeting folder that appears at
// the name between the last look and the plain rename is kept, and the
// import says the meeting exists, leaving nothing of its own behind.
TEST_F(MeetingImportFlowTest, AFolderAppearingJustBeforeThePlainRenameIsKeptAndTheImportSaysItExists) {
    const fs::path target = recordings / kMeetingId;
    files->hook = [&](const std::string& operation, const std::string& path) {
        // Reports the exclusive rename as unavailable, which sends the import on to the plain one,
        // where the folder then appears.
        if (operation == "renameExclusive") throw CoreFileError(CoreFileError::unavailable);
        if (operation == "rename" && path == target.string() && !fs::exists(target)) {
            fs::create_directories(target);
            // The manifest keeps the new folder from being empty. A plain rename may replace an
            // empty folder but fails on one with contents, and the import has to report that
            // failure as an existing meeting.
            test::writeBytes(target / "manifest.json", {'{', '}'});
        }
    };
    EXPECT_EQ(outcome(source.meeting().string()), MeetingImportError::exists().message());
    files->hook = nullptr;
    EXPECT_EQ(recordingsEntries(), std::vector<std::string>{kMeetingId});
    EXPECT_EQ(entriesOf(target), std::vector<std::string>{"manifest.json"});
    EXPECT_EQ(fileText(target / "manifest.json"), "{}");
}

// An interrupted meeting whose recovery left a track out of its manifest
// keeps that track's file beside the others: the import takes it as it is,
// present or not, and still refuses any other name.
// A settled meeting may keep the record of final lines its stop or recovery
// could not remove; its transcript holds them, so the import leaves it out
// instead of refusing the folder.
TEST_F(MeetingImportFlowTest, ALeftoverRecordOfFinalLinesIsLeftOutOfTheCopy) {
    // The file is not listed among the copied names below, and the import must succeed in spite of
    // it.
    source.writeText(source.meeting() / "transcript.lines", "{\"id\":\"a\"}\n");
    EXPECT_EQ(outcome(source.meeting().string()), "imported");
    EXPECT_EQ(entriesOf(recordings / kMeetingId),
              (std::vector<std::string>{"manifest.json", "microphone.webm", "system-audio.wav", "transcript.json"}));
}

TEST_F(MeetingImportFlowTest, AnInterruptedMeetingImportsWithTheTrackFileItsRecoveryLeftOut) {
    // Measured before the file is renamed, because each manifest built below needs the track's
    // byte count.
    const std::int64_t system = static_cast<std::int64_t>(fs::file_size(source.meeting() / "system-audio.wav"));
    fs::rename(source.meeting() / "system-audio.wav", source.meeting() / "system-audio.wav.partial");
    // Lists the computer-audio track alone, under the name it has in the given case. The
    // microphone's file is then one that the manifest does not know about.
    const auto manifestListing = [&](const std::string& status, const std::string& wavName) {
        JSValue manifest = MeetingLibraryFixture::manifest(
            {MeetingLibraryFixture::track("system-audio", wavName, "audio/wav", system, 0.0, "native-timeline")},
            status);
        manifest.object()->set("title", JSValue(std::string("Weekly sync")));
        manifest.object()->set("captureMode", JSValue(std::string("all-system")));
        return manifest;
    };
    struct Case {
        const char* name;
        std::string status;
        // The microphone's file beside the listed track, and its bytes.
        std::string leftName;
        std::optional<std::string> leftBytes;
        std::string expected;
    };
    const std::string headerOnly = fileText(source.meeting() / "microphone.webm").substr(0, 146);
    const std::vector<Case> cases = {
        {"the header before the first cluster", "interrupted", "microphone.webm.partial", headerOnly, "imported"},
        {"random bytes", "interrupted", "microphone.webm.partial", std::string("\x93\x11\xFE\x00garbage", 11),
         "imported"},
        {"nothing", "interrupted", "microphone.webm.partial", std::string(), "imported"},
        {"under its final name", "interrupted", "microphone.webm", headerOnly, "imported"},
        {"not there", "interrupted", "microphone.webm.partial", std::nullopt, "imported"},
        {"beside a completed manifest", "completed", "microphone.webm", headerOnly,
         MeetingImportError::folderFormat("microphone.webm").message()},
    };
    fs::remove(source.meeting() / "microphone.webm");
    int folder = 0;
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A case may leave the microphone's file under either name, so both are cleared before the
        // next one is set up.
        for (const char* name : {"microphone.webm", "microphone.webm.partial"}) fs::remove(source.meeting() / name);
        const bool completed = testCase.status == "completed";
        // A completed meeting has its track under the final name. The file gets its .partial name
        // back after the check, because everything that follows expects it there.
        if (completed) fs::rename(source.meeting() / "system-audio.wav.partial", source.meeting() / "system-audio.wav");
        source.writeManifest(
            manifestListing(testCase.status, completed ? "system-audio.wav" : "system-audio.wav.partial"));
        if (testCase.leftBytes) source.writeText(source.meeting() / testCase.leftName, *testCase.leftBytes);
        // Each case imports into a folder of its own, so a meeting published earlier cannot be in
        // the way. Changing `recordings` also moves what the helper functions look at.
        recordings = source.scratch() / ("Recordings-" + std::to_string(folder++));
        importing.rootDirectory = recordings.string();
        EXPECT_EQ(outcome(source.meeting().string()), testCase.expected);
        if (completed) {
            fs::rename(source.meeting() / "system-audio.wav", source.meeting() / "system-audio.wav.partial");
            EXPECT_FALSE(fs::exists(recordings / kMeetingId));
            continue;
        }
        const fs::path published = recordings / kMeetingId;
        std::vector<std::string> expectedNames{"manifest.json", "system-audio.wav.partial", "transcript.json"};
        if (testCase.leftBytes) {
            expectedNames.push_back(testCase.leftName);
            std::sort(expectedNames.begin(), expectedNames.end());
            // The left-out bytes must arrive exactly as they were, even where they are not audio
            // at all.
            EXPECT_EQ(fileText(published / testCase.leftName), *testCase.leftBytes);
        }
        EXPECT_EQ(entriesOf(published), expectedNames);
        // Carrying the file along does not make it a track again: the manifest still lists the
        // single one it had.
        EXPECT_EQ(JSValue::parse(fileText(published / "manifest.json"))["tracks"]->array()->size(), 1u);
    }

    // What is no regular file at the lost track's name is left behind, never
    // opened (a FIFO would block) nor followed; the rest is imported.
    const fs::path outside = source.scratch() / "outside.webm";
    source.writeText(outside, headerOnly);
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> notFiles = {
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
        {"a link to a file outside", [&](const fs::path& at) { fs::create_symlink(outside, at); }},
    };
    const fs::path lost = source.meeting() / "microphone.webm.partial";
    // The last case above left the file under its final name. It must go, so that only the entry
    // made at the .partial name is tested.
    fs::remove(source.meeting() / "microphone.webm");
    for (const auto& [name, make] : notFiles) {
        SCOPED_TRACE(name);
        // Removes whatever the previous round made, a folder as well as a link; a link is removed
        // itself and its target is not touched.
        fs::remove_all(lost);
        make(lost);
        source.writeManifest(manifestListing("interrupted", "system-audio.wav.partial"));
        recordings = source.scratch() / ("Recordings-" + std::to_string(folder++));
        importing.rootDirectory = recordings.string();
        EXPECT_EQ(outcome(source.meeting().string()), "imported");
        EXPECT_EQ(entriesOf(recordings / kMeetingId),
                  (std::vector<std::string>{"manifest.json", "system-audio.wav.partial", "transcript.json"}));
        // symlink_status looks at the entry itself and does not follow a link, so this proves that
        // the source still has exactly what was put there.
        EXPECT_TRUE(fs::exists(fs::symlink_status(lost)));
    }
    fs::remove_all(lost);
    EXPECT_EQ(fileText(outside), headerOnly);
}

// A meeting whose recovery kept no audio is its lines: an interrupted one
// whose transcript holds them moves with them and the damaged tracks' bytes
// as they are, and the new library lists and reads it. Without lines, or
// with a manifest that says it completed, a folder with no track is refused
// as before.
TEST_F(MeetingImportFlowTest, AnInterruptedMeetingWithNoAudioLeftImportsWithItsLines) {
    using transcript_fixtures::segment;
    using transcript_fixtures::transcript;
    const std::string lines =
        transcript({segment("1", "microphone", 0, 900, "Hello"), segment("2", "system-audio", 1000, 1900, "Hi")},
                   "incomplete", kMeetingId)
            .compact();
    // The length is given because the bytes contain a NUL, at which a plain C string would end:
    // three bytes, the NUL and seven letters make 11.
    const std::string noise("\x93\x11\xFE\x00garbage", 11);
    const std::string refused = MeetingImportError::folderFormat().message();
    struct Case {
        const char* name;
        std::string status;
        std::optional<std::string> transcriptText;
        std::string expected;
    };
    // A transcript counts only if it has a line with visible text, so an empty list and a segment
    // of two spaces are refused alike. The last row has good lines but a completed manifest, which
    // shows that both conditions are needed.
    const std::vector<Case> cases = {
        {"lines kept", "interrupted", lines, "imported"},
        {"no transcript", "interrupted", std::nullopt, refused},
        {"a transcript with no line", "interrupted", transcript({}, "incomplete", kMeetingId).compact(), refused},
        {"a transcript of blank lines", "interrupted",
         transcript({segment("1", "microphone", 0, 900, "  ")}, "incomplete", kMeetingId).compact(), refused},
        {"a completed manifest", "completed", lines, refused},
    };
    int folder = 0;
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The whole source folder is rebuilt for each case, which also removes the audio that the
        // fixture wrote.
        fs::remove_all(source.meeting());
        fs::create_directories(source.meeting());
        JSValue manifest = MeetingLibraryFixture::manifest({}, testCase.status);
        manifest.object()->set("title", JSValue(std::string("Weekly sync")));
        source.writeManifest(manifest);
        if (testCase.transcriptText) source.writeText(source.meeting() / "transcript.json", *testCase.transcriptText);
        // What the recovery kept of the two tracks it could not read.
        source.writeText(source.meeting() / "microphone.webm.partial", noise);
        // An empty file is expected in the copy too: it is listed among the published names below.
        source.writeText(source.meeting() / "system-audio.wav.partial", std::string());
        const auto before = treeOf(source.meeting());
        recordings = source.scratch() / ("Recordings-" + std::to_string(folder++));
        importing.rootDirectory = recordings.string();
        EXPECT_EQ(outcome(source.meeting().string()), testCase.expected);
        EXPECT_EQ(treeOf(source.meeting()), before);
        if (testCase.expected != "imported") {
            EXPECT_EQ(recordingsEntries(), std::vector<std::string>{});
            continue;
        }
        const fs::path published = recordings / kMeetingId;
        EXPECT_EQ(entriesOf(published), (std::vector<std::string>{"manifest.json", "microphone.webm.partial",
                                                                  "system-audio.wav.partial", "transcript.json"}));
        EXPECT_EQ(fileText(published / "microphone.webm.partial"), noise);
        EXPECT_EQ(fileText(published / "transcript.json"), *testCase.transcriptText);
        // Opens the new folder as a library would, since a meeting without tracks could be copied
        // well and still not be listed.
        const MeetingLibraryStore::Listing listing = listed(recordings);
        ASSERT_EQ(listing.entries.size(), 1u);
        EXPECT_EQ(JSValue::stringOr(listing.entries[0]["recordingStatus"], ""), "interrupted");
        const JSValue read = savedEntry(kMeetingId);
        const JSValue* segments = read["transcript"] ? (*read["transcript"])["segments"] : nullptr;
        // Stops the test before the next line dereferences the pointer, and prints the entry that
        // was read.
        ASSERT_TRUE(segments && segments->array()) << read.compact();
        EXPECT_EQ(segments->array()->size(), 2u);
    }
}

// A transcript the recovery could not read stays where it was kept, under
// its own name or a numbered one, whatever is there: it is neither opened
// nor copied, and the rest of the meeting imports. Every name the recovery
// may make is left out without counting against the folder's limit, which
// still bounds every other name. Any other name like it is refused as
// before. The source folder is only ever listed up to a bound.
TEST_F(MeetingImportFlowTest, ATranscriptKeptAsideAsUnreadableIsLeftOutOfTheCopy) {
    const std::string torn = R"({"schemaVersion": 1, "segments": [)";
    const std::vector<std::string> whole{"manifest.json", "microphone.webm", "system-audio.wav", "transcript.json"};
    std::vector<std::string> everyName;
    for (int number = 1; number <= RecordingRecovery::keptAsideNames; ++number)
        everyName.push_back(RecordingRecovery::keptAsideName(number));
    // Pins the last name to number 100, on which the rows below rely: 100 is left out of the copy,
    // while 101 is refused.
    ASSERT_EQ(everyName.back(), "transcript.unreadable.100.json");
    // Ten more names than the meeting's own: one past the folder's limit.
    std::vector<std::string> tooMany = everyName;
    for (int extra = 0; extra < 10; ++extra) tooMany.push_back("meeting-notes-" + std::to_string(extra) + ".txt");
    struct Case {
        const char* name;
        std::vector<std::string> kept;
        bool fifo = false;
        std::string expected = "imported";
    };
    // Rows that give only names expect an import. The refused ones outline the numbering: nothing
    // past 100, no leading zeros, no number 1, and no word or gap where the number belongs.
    const std::vector<Case> cases = {
        {"its own name", {"transcript.unreadable.json"}},
        {"numbered where that was taken", {"transcript.unreadable.json", "transcript.unreadable.2.json"}},
        {"a file under the third name", {"transcript.unreadable.3.json"}},
        {"a file under the last name", {"transcript.unreadable.100.json"}},
        {"a FIFO under a numbered name", {"transcript.unreadable.17.json"}, true},
        {"every name the recovery makes", everyName},
        {"every name the recovery makes and ten more", tooMany, false, MeetingImportError::folderFormat().message()},
        {"a name past the last",
         {"transcript.unreadable.101.json"},
         false,
         MeetingImportError::folderFormat("transcript.unreadable.101.json").message()},
        {"a number with a leading zero",
         {"transcript.unreadable.01.json"},
         false,
         MeetingImportError::folderFormat("transcript.unreadable.01.json").message()},
        {"a name the recovery makes with a leading zero",
         {"transcript.unreadable.02.json"},
         false,
         MeetingImportError::folderFormat("transcript.unreadable.02.json").message()},
        {"a two-digit name with a leading zero",
         {"transcript.unreadable.010.json"},
         false,
         MeetingImportError::folderFormat("transcript.unreadable.010.json").message()},
        {"a name below the last with a leading zero",
         {"transcript.unreadable.099.json"},
         false,
         MeetingImportError::folderFormat("transcript.unreadable.099.json").message()},
        {"the first name numbered",
         {"transcript.unreadable.1.json"},
         false,
         MeetingImportError::folderFormat("transcript.unreadable.1.json").message()},
        {"a name with a word for a number",
         {"transcript.unreadable.two.json"},
         false,
         MeetingImportError::folderFormat("transcript.unreadable.two.json").message()},
        {"a name with nothing for a number",
         {"transcript.unreadable..json"},
         false,
         MeetingImportError::folderFormat("transcript.unreadable..json").message()},
    };
    std::set<std::string> listings;
    // Collects the name of each listing operation used on the source folder. The check at the end
    // allows only the bounded one; an unbounded listing would add a second name to the set.
    files->hook = [&](const std::string& operation, const std::string& path) {
        if (path == source.meeting().string() && operation.starts_with("entries")) listings.insert(operation);
    };
    int folder = 0;
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        for (const std::string& name : testCase.kept) {
            if (testCase.fifo) {
                // Opening a FIFO to read waits until somebody writes to it, so an import that
                // opened this one would hang.
                ASSERT_EQ(::mkfifo((source.meeting() / name).c_str(), 0600), 0);
            } else {
                source.writeText(source.meeting() / name, torn);
            }
        }
        const auto before = treeOf(source.meeting());
        recordings = source.scratch() / ("Recordings-" + std::to_string(folder++));
        importing.rootDirectory = recordings.string();
        EXPECT_EQ(outcome(source.meeting().string()), testCase.expected);
        EXPECT_EQ(treeOf(source.meeting()), before);
        // After a refusal the meeting's folder does not exist, which entriesOf() reports as an
        // empty list.
        EXPECT_EQ(entriesOf(recordings / kMeetingId),
                  testCase.expected == "imported" ? whole : std::vector<std::string>{});
        // Also keeps a name from one case from counting against the folder's limit in the next.
        for (const std::string& name : testCase.kept) fs::remove(source.meeting() / name);
    }
    EXPECT_EQ(listings, std::set<std::string>{"entriesUpTo"});
}

// A brief killed while its note was written leaves a temporary in notes/;
// the meeting is imported without it, and the source keeps it.
TEST_F(MeetingImportFlowTest, ADeadWritersTemporaryIsLeftOutOfTheCopy) {
    // The number in the name is 4,194,305, one above the largest process id that Linux hands out,
    // so no running process there can be the writer.
    const std::string left =
        "." + library_fixtures::uuid(9) + ".json.1.orvane-" + std::to_string((1 << 22) + 1) + "-1.tmp";
    fs::create_directories(source.meeting() / "notes");
    source.writeText(source.meeting() / "notes" / left, "{\"meetingId\":");
    source.writeText(source.meeting() / (".meeting-topics.json.3.orvane-" + std::to_string((1 << 22) + 1) + "-1.tmp"),
                     "{");
    const auto before = treeOf(source.meeting());
    EXPECT_EQ(outcome(source.meeting().string()), "imported");
    // The notes folder itself is carried over, as the next check shows, but without the temporary
    // that was in it.
    EXPECT_EQ(entriesOf(recordings / kMeetingId / "notes"), std::vector<std::string>{});
    EXPECT_EQ(entriesOf(recordings / kMeetingId), (std::vector<std::string>{"manifest.json", "microphone.webm", "notes",
                                                                            "system-audio.wav", "transcript.json"}));
    EXPECT_EQ(treeOf(source.meeting()), before);
}

// A kill at each write of an import in turn, also where the file system
// cannot refuse to replace in a rename, then the next open of the library:
// the meeting is listed whole or not at all, nothing the import made is left,
// and the same import then succeeds, or finds the whole meeting there.
TEST_F(MeetingImportFlowTest, AnImportKilledAtAnyWriteLeavesTheMeetingWholeOrAbsent) {
    // Names the operations that change the disk. Only these count as places to kill the import,
    // since a kill between two reads leaves the same disk behind.
    const std::set<std::string> writes = {
        "makeDirectory", "createDirectory", "createExclusive", "write",  "writeAt",        "sync",
        "link",          "rename",          "renameExclusive", "remove", "removeDirectory"};
    std::vector<std::string> whole{"manifest.json", "microphone.webm", "system-audio.wav", "transcript.json"};
    const test::DelegatingFileSystem::Hook noExclusiveRename = [](const std::string& operation, const std::string&) {
        if (operation == "renameExclusive") throw CoreFileError(CoreFileError::unavailable);
    };
    std::string microphoneFile = "microphone.webm";
    // Last, an interrupted meeting whose recovery left its microphone out.
    for (const auto& [plainRename, leftOut] :
         {std::pair(false, false), std::pair(true, false), std::pair(false, true)}) {
        SCOPED_TRACE(plainRename ? "without the exclusive rename" : "with the exclusive rename");
        SCOPED_TRACE(leftOut ? "the microphone left out" : "both tracks");
        // Alters the shared source for good: both tracks get .partial names and the manifest lists
        // only one. No other round may therefore follow this one.
        if (leftOut) {
            const auto system = static_cast<std::int64_t>(fs::file_size(source.meeting() / "system-audio.wav"));
            fs::rename(source.meeting() / "system-audio.wav", source.meeting() / "system-audio.wav.partial");
            fs::rename(source.meeting() / "microphone.webm", source.meeting() / "microphone.webm.partial");
            JSValue manifest = MeetingLibraryFixture::manifest(
                {MeetingLibraryFixture::track("system-audio", "system-audio.wav.partial", "audio/wav", system, 0.0,
                                              "native-timeline")},
                "interrupted");
            manifest.object()->set("title", JSValue(std::string("Weekly sync")));
            manifest.object()->set("captureMode", JSValue(std::string("all-system")));
            source.writeManifest(manifest);
            microphoneFile = "microphone.webm.partial";
            whole = {"manifest.json", "microphone.webm.partial", "system-audio.wav.partial", "transcript.json"};
        }
        int killPoints = 0;
        // Has no upper limit because the number of writes is not known beforehand. Each round
        // kills the import one write later, and the first round in which it finishes unharmed ends
        // the loop.
        for (int killAt = 0;; ++killAt) {
            SCOPED_TRACE("killed before write " + std::to_string(killAt));
            // A folder of its own each time: the library sweeps a folder once per process.
            const fs::path root = source.scratch() / ((plainRename ? "Renamed-"
                                                       : leftOut   ? "LeftOut-"
                                                                   : "Recordings-") +
                                                      std::to_string(killAt));
            recordings = root;
            importing.rootDirectory = root.string();
            const bool killed = test::killedBeforeChange(
                *files, writes, killAt, [&] { importing.importDirectory(source.meeting().string()); },
                plainRename ? noExclusiveRename : test::DelegatingFileSystem::Hook());
            ++killPoints;
            // Taken before the library is opened, since opening may clean up. The rest of the
            // round depends on it: either the whole meeting is there or no trace of it may remain.
            const bool present = fs::exists(root / kMeetingId);
            if (present) {
                EXPECT_EQ(entriesOf(root / kMeetingId), whole);
            }
            // A kill before the first folder is made leaves no recordings folder, and then there
            // is nothing to list.
            if (fs::exists(root)) {
                const MeetingLibraryStore::Listing listing = listed(root);
                // A half-made meeting folder would be counted as skipped, so zero shows that the
                // library met none.
                EXPECT_EQ(listing.skipped, 0);
                EXPECT_EQ(listing.entries.size(), present ? 1u : 0u);
                EXPECT_EQ(entriesOf(root), present ? std::vector<std::string>{kMeetingId} : std::vector<std::string>{});
            }
            EXPECT_EQ(outcome(source.meeting().string()),
                      present ? MeetingImportError::exists().message() : "imported");
            EXPECT_EQ(entriesOf(root), std::vector<std::string>{kMeetingId});
            EXPECT_EQ(entriesOf(root / kMeetingId), whole);
            // Compares inside EXPECT_TRUE so that a mismatch does not print two binary audio files
            // into the test's output.
            EXPECT_TRUE(fileText(root / kMeetingId / microphoneFile) == fileText(source.meeting() / microphoneFile));
            if (!killed) break;
        }
        // The copies, their syncs, the folders, the rename and the removal of the staging folder.
        EXPECT_GT(killPoints, 15);
    }
}

// What a killed import of an earlier version left: a staging folder named by
// a UUID, and the meeting's folder it was linking files into, the manifest
// last. Removed where both are provably the import's, by the next open or
// the next import; anything else stays.
TEST_F(MeetingImportFlowTest, AnEarlierImportsLeftoversAreRemovedOnlyWhereTheyAreProvablyItsOwn) {
    // Carries no process id, so only the age of what is inside can tell a leftover from an import
    // in progress. The name after it does carry one, of a process that cannot be running.
    const std::string legacy = ".meeting-import-" + library_fixtures::uuid(5);
    const std::string dead =
        ".meeting-import-" + library_fixtures::uuid(6) + ".orvane-" + std::to_string((1 << 22) + 1) + "-1.tmp";
    const std::string live = CoreTemporaryFile::name(".meeting-import-", library_fixtures::uuid(7));
    // Fills a file in the left-over folder from one of the source meeting's files and makes the
    // folders above it. The contents need not suit the name.
    const auto put = [&](const fs::path& root, const std::string& relative, const std::string& from) {
        fs::create_directories((root / relative).parent_path());
        fs::copy_file(source.meeting() / from, root / relative);
    };
    // Last changed long before this process started.
    const auto age = [](const fs::path& root) {
        const timeval past[2] = {{1'577'836'800, 0}, {1'577'836'800, 0}};
        // lutimes sets the time of a link itself. An ordinary call would follow it, and one case
        // holds a link into the source meeting.
        for (const auto& entry : fs::recursive_directory_iterator(root)) ::lutimes(entry.path().c_str(), past);
    };
    const std::string id = kMeetingId;
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> leave;
        std::vector<std::string> remaining;  // in the recordings folder, after the next look
    };
    const std::vector<Case> cases{
        {"killed while the files were linked",
         [&](const fs::path& root) {
             put(root, legacy + "/" + id + "/manifest.json", "manifest.json");
             put(root, legacy + "/" + id + "/system-audio.wav", "system-audio.wav");
             put(root, id + "/microphone.webm", "microphone.webm");
             put(root, id + "/transcript.json", "transcript.json");
             fs::create_directories(root / id / "notes");
             age(root);
         },
         {}},
        {"killed just after the meeting's folder was made",
         [&](const fs::path& root) {
             put(root, legacy + "/" + id + "/manifest.json", "manifest.json");
             // The empty folder alone proves nothing; it is removed because the staging folder
             // beside it holds the same meeting.
             fs::create_directories(root / id);
             age(root);
         },
         {}},
        {"killed while staging",
         [&](const fs::path& root) {
             put(root, legacy + "/" + id + "/microphone.webm", "microphone.webm");
             age(root);
         },
         {}},
        {"a meeting's folder without its manifest and no staging folder",
         [&](const fs::path& root) {
             // With no staging folder beside it, nothing shows that an import made this folder, so
             // it stays although its manifest is missing.
             put(root, id + "/transcript.json", "transcript.json");
             age(root);
         },
         {id}},
        {"a meeting's folder that holds what no import writes",
         [&](const fs::path& root) {
             put(root, legacy + "/" + id + "/manifest.json", "manifest.json");
             put(root, id + "/microphone.webm", "microphone.webm");
             // A name that no import produces means the folder is not purely a leftover. It is
             // kept whole, while the staging folder next to it is still removed.
             put(root, id + "/my-notes.txt", "transcript.json");
             age(root);
         },
         {id}},
        {"a staging folder changed since this process started",
         [&](const fs::path& root) { put(root, legacy + "/" + id + "/manifest.json", "manifest.json"); },
         {legacy}},
        {"a staging folder that holds a link",
         [&](const fs::path& root) {
             put(root, legacy + "/" + id + "/manifest.json", "manifest.json");
             fs::create_symlink(source.meeting() / "transcript.json", root / legacy / id / "transcript.json");
             age(root);
         },
         {legacy}},
        {"a staging folder of a writer that is gone",
         [&](const fs::path& root) {
             // Left with fresh times on purpose: when the name holds the id of a process that is
             // gone, age is not needed to remove the folder.
             put(root, dead + "/" + id + "/manifest.json", "manifest.json");
             put(root, dead + "/" + id + "/notes/" + library_fixtures::uuid(8) + ".json", "transcript.json");
         },
         {}},
        {"a staging folder of a writer that still runs",
         [&](const fs::path& root) { put(root, live + "/" + id + "/manifest.json", "manifest.json"); },
         {live}},
    };
    int trial = 0;
    for (const Case& c : cases) {
        // Every situation is tried in two ways, each in a new folder: once by opening the library
        // and once by importing straight into it.
        for (const bool byImport : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byImport ? ", next import" : ", next open"));
            const fs::path root = source.scratch() / ("Leftovers-" + std::to_string(++trial));
            fs::create_directories(root);
            c.leave(root);
            const bool meetingLeft = std::find(c.remaining.begin(), c.remaining.end(), id) != c.remaining.end();
            if (byImport) {
                recordings = root;
                importing.rootDirectory = root.string();
                EXPECT_EQ(outcome(source.meeting().string()),
                          meetingLeft ? MeetingImportError::exists().message() : "imported");
                // Starts from what must stay and adds the newly imported meeting, unless its name
                // was still taken by a folder that was kept.
                std::vector<std::string> expected = c.remaining;
                if (!meetingLeft) expected.push_back(id);
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(entriesOf(root), expected);
            } else {
                // A meeting folder that was kept has no manifest, so the library counts it as
                // skipped and does not list it.
                EXPECT_EQ(listed(root).skipped, meetingLeft ? 1 : 0);
                EXPECT_EQ(entriesOf(root), c.remaining);
            }
        }
    }
}

// On a disk shared with other machines a staging folder named for a pid that
// does not run here may be another machine's live import: neither the next
// listing nor the next import removes it while it is fresh.
TEST_F(MeetingImportFlowTest, OnASharedDiskAFreshStagingFolderOfAPidThatDoesNotRunHereStays) {
    const std::string staging =
        ".meeting-import-" + library_fixtures::uuid(6) + ".orvane-" + std::to_string((1 << 22) + 1) + "-1.tmp";
    fs::create_directories(recordings / staging / library_fixtures::uuid(6));
    fs::copy_file(source.meeting() / "manifest.json",
                  recordings / staging / library_fixtures::uuid(6) / "manifest.json");
    // Makes the disk look like one shared between machines, where a process id says nothing about
    // a writer elsewhere.
    files->locksBind = false;
    EXPECT_EQ(listed(recordings, files.get()).entries.size(), 0u);
    EXPECT_EQ(entriesOf(recordings), std::vector<std::string>{staging});
    // The fresh staging folder belongs to another import and must not stop this one, so both end
    // up side by side.
    EXPECT_EQ(outcome(source.meeting().string()), "imported");
    std::vector<std::string> both{staging, kMeetingId};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(entriesOf(recordings), both);

    // Seen as a local disk, the pid tells: the folder is a dead writer's.
    files->locksBind = true;
    EXPECT_EQ(listed(recordings, files.get()).entries.size(), 1u);
    EXPECT_EQ(entriesOf(recordings), std::vector<std::string>{kMeetingId});
}

// A cleaned version made by the cleanup store in the source meeting.
// The folder handed to the import can be edited by hand: each member of its
// manifest or transcript, at each depth, taken out or of another kind, is
// refused or imported, and what is imported lists.
TEST_F(MeetingImportFlowTest, EveryMemberOfTheFolderChangedStillGetsAnAnswer) {
    for (const char* name : {"manifest.json", "transcript.json"}) {
        const fs::path file = source.meeting() / name;
        const std::string written = fileText(file);
        for (const test::ChangedMember& changed : test::changedMembers(JSValue::parse(written))) {
            SCOPED_TRACE(std::string(name) + " " + changed.name);
            source.writeText(file, changed.value.compact());
            // Either answer is accepted, and exceptions are swallowed: the test asks only that
            // each altered folder is dealt with without a crash or a hang, and that the library
            // can open whatever was imported.
            try {
                if (outcome(source.meeting().string()) == "imported") listed(recordings);
            } catch (const std::exception&) {
            }
            // Without this a single successful import would make all later ones answer that the
            // meeting exists, and their altered members would not be examined.
            fs::remove_all(recordings);
        }
        source.writeText(file, written);
    }
    // Confirms that the source was restored and that the many failed attempts left nothing behind
    // that hinders a good import.
    EXPECT_EQ(outcome(source.meeting().string()), "imported");
}

class MeetingImportVersionsTest : public MeetingImportFlowTest {
protected:
    std::string sourceRoot = fs::canonical(source.meeting().parent_path()).string();
    PosixCoreFileSystem real;
    // Built from the two members above it, which therefore have to be declared first.
    AudioCleanupStore sourceVersions{sourceRoot, real, [] { return makeUUID(); }};

    static std::string digestOf(const fs::path& path) { return CoreSHA256::hex(std::string_view(fileText(path))); }

    // Publishes a version of the source's audio, either completed with cleaned samples or as a
    // fallback that has none. Digests and sizes are taken from the tracks at the time of the call,
    // so the tracks must already be in place.
    AudioCleanupResult publish(const std::string& id, bool completed) {
        AudioCleanupResult result;
        result.id = id;
        result.meetingId = kMeetingId;
        result.createdAt = "2026-03-01T10:00:00.000Z";
        const fs::path meeting = source.meeting();
        result.inputs = {
            {"microphone", digestOf(meeting / "microphone.webm"),
             static_cast<std::int64_t>(fs::file_size(meeting / "microphone.webm")), 0, 48, 1, "approximate"},
            {"system-audio", digestOf(meeting / "system-audio.wav"),
             static_cast<std::int64_t>(fs::file_size(meeting / "system-audio.wav")), 0, 48, 1, "recording-timeline"}};
        if (completed) {
            result.outcome = AudioCleanupResult::Completed{{"webrtc-aec3", std::string(64, '1'), std::string(64, '2'),
                                                            std::string(64, '3'), "quality-verified", 0},
                                                           std::string(64, '0'),
                                                           48};
            // Shared, so that copies of the callback agree on whether the block was handed out.
            // The first call gives 48 samples, the length stated in the result, and the next gives
            // nothing, which ends the stream.
            auto sent = std::make_shared<bool>(false);
            return sourceVersions.publishOwned(
                result,
                [sent]() -> std::optional<std::vector<float>> {
                    if (*sent) return std::nullopt;
                    *sent = true;
                    return std::vector<float>(48, 0.25f);
                },
                true, [] { return false; });
        }
        result.outcome = AudioCleanupResult::Fallback{"processing-failed"};
        return sourceVersions.publish(result, [] { return false; });
    }
};

TEST_F(MeetingImportVersionsTest, AudioVersionsComeAlongAndReadBackInTheNewLibrary) {
    const std::string id = library_fixtures::uuid(31);
    publish(id, true);
    // A fallback beside the completed version shows that versions without audio are carried along
    // as well.
    publish(library_fixtures::uuid(32), false);
    const auto before = treeOf(source.meeting());
    importing.importDirectory(source.meeting().string());
    EXPECT_EQ(treeOf(source.meeting()), before);

    const fs::path copied = recordings / kMeetingId / "audio-revisions";
    // Goes through the source's versions, folders included, and asks for each one in the copy;
    // files must also match byte for byte.
    for (const auto& entry : fs::recursive_directory_iterator(source.meeting() / "audio-revisions")) {
        const fs::path inside = fs::relative(entry.path(), source.meeting() / "audio-revisions");
        SCOPED_TRACE(inside.string());
        ASSERT_TRUE(fs::exists(copied / inside));
        if (entry.is_regular_file()) {
            EXPECT_EQ(fileText(copied / inside), fileText(entry.path()));
        }
    }
    AudioCleanupStore imported(fs::canonical(recordings).string(), real, [] { return makeUUID(); });
    // Compares what two separate stores read, one on each recordings folder, so the copied version
    // must be usable and not merely present.
    EXPECT_EQ(imported.get(kMeetingId, id), sourceVersions.get(kMeetingId, id));
    EXPECT_EQ(imported.latest(kMeetingId), sourceVersions.latest(kMeetingId));
}

TEST_F(MeetingImportVersionsTest, VersionsAreProvenBeforeTheMeetingIsPublished) {
    const std::string id = library_fixtures::uuid(31);
    const std::string fallbackId = library_fixtures::uuid(32);
    const fs::path version = source.meeting() / "audio-revisions" / id;
    struct Case {
        const char* name;
        std::function<void()> alter;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"cleaned audio changed in place",
         [&] {
             std::string bytes = fileText(version / "microphone.wav");
             // Flips the lowest bit of the last byte. Size and header stay the same, so only a
             // check of the contents against the recorded digest can find it.
             bytes.back() ^= 1;
             source.writeText(version / "microphone.wav", bytes);
         },
         MeetingImportError::general().message()},
        {"a reference to a revision that did not come along",
         [&] { sourceVersions.saveTranscriptReference(kMeetingId, id, library_fixtures::uuid(33)); },
         MeetingImportError::invalidNotes().message()},
        {"cleaned audio beside a fallback",
         [&] {
             // The copied file is genuine cleaned audio; what is wrong is its place, since a
             // fallback has no audio. The message names the file by its path within the meeting.
             publish(fallbackId, false);
             fs::copy_file(version / "microphone.wav",
                           source.meeting() / "audio-revisions" / fallbackId / "microphone.wav");
         },
         MeetingImportError::folderFormat("audio-revisions/" + fallbackId + "/microphone.wav").message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same id is published again for each case, so the versions of the previous case have
        // to go first, along with their alterations.
        fs::remove_all(source.meeting() / "audio-revisions");
        publish(id, true);
        c.alter();
        EXPECT_EQ(outcome(source.meeting().string()), c.expected);
        EXPECT_EQ(recordingsEntries(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace orvane
