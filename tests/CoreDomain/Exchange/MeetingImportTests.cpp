/*
 * Runs the steps of MeetingImport against real files in a temporary folder and compares what they
 * leave on disk, or the message they fail with, to fixed expectations. Small builders produce
 * manifests, snapshots, revisions and notes as JSON text, and the fixture connects the importer to
 * a file system whose hook lets a test watch operations or interfere in the middle of one. The
 * first group of tests calls single steps such as openSource, copy and createDirectory with
 * snapshots taken earlier, often after changing the disk in between. The second group takes a
 * small valid meeting, alters it, and passes a fresh folder snapshot to inspectSource. Snapshots
 * describe the disk at the moment they were taken, so the order of edits and snapshots within a
 * test decides what it checks.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Exchange/MeetingImport.hpp"
#include "CoreDomain/Exchange/MeetingImportError.hpp"
#include "CoreDomain/Transcripts/TranscriptFixtures.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"
#include "support/Unprivileged.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Names the source folder and is the id written into the manifest. Its lower case matters: the
// same id in capitals is one of the refused cases below.
constexpr const char* kMeetingID = "0f8b6c1e-3d2a-4c5b-9e7f-1a2b3c4d5e6f";
// Besides naming revisions, this doubles as the id of some other meeting where a test needs a
// mismatch.
constexpr const char* kRevisionID = "1b2c3d4e-5f60-4718-8293-a4b5c6d7e8f9";
// Used both for note files and for folders under audio-revisions, where any well-formed UUID will
// do.
constexpr const char* kNoteID = "2c3d4e5f-6071-4829-93a4-b5c6d7e8f901";

// Returns an empty string when the file can't be opened, so a missing copy shows up as a failed
// comparison and not as an exception.
std::string importedText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Truncating rewrites an existing file in place, so it keeps its inode. Tests that edit a source
// this way change its size and times but not its identity.
void putFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file of `size` bytes that takes no room on disk.
void putSparseFile(const fs::path& path, std::uintmax_t size) {
    // resize_file needs an existing file, so an empty one is made first; the extended part then
    // reads as zero bytes.
    putFile(path, "");
    fs::resize_file(path, size);
}

// An empty argument gives "[]", and several tracks are passed as one string already joined by
// commas.
std::string tracks(const std::string& items) { return "[" + items + "]"; }
// The byte count is pasted in without quotes, so a caller can supply a fraction such as 4.5, or a
// quoted "16" to make it a JSON string. Nothing is escaped, so arguments must not hold quotes or
// backslashes unless that is the intent.
std::string track(const std::string& source, const std::string& mimeType, const std::string& file,
                  const std::string& bytes) {
    return R"({"source":")" + source + R"(","mimeType":")" + mimeType + R"(","file":")" + file + R"(","bytes":)" +
           bytes + "}";
}
// The 16 here must equal the length of the microphone.webm that writeMinimalMeeting writes, or
// inspection reports an audio mismatch.
const std::string kMicrophone = track("microphone", "audio/webm;codecs=opus", "microphone.webm", "16");

// The track list is inserted as raw JSON, which lets a test put something other than track objects
// there.
std::string manifestText(const std::string& status, const std::string& trackList, const std::string& id = kMeetingID) {
    return R"({"schemaVersion":1,"id":")" + id + R"(","title":"Standup","status":")" + status +
           R"(","startedAt":"2026-03-01T09:00:00.000Z","tracks":)" + trackList + "}";
}

// A snapshot file's text and its name, the SHA-256 of that text, padded with
// trailing spaces to `size` bytes when asked.
std::pair<std::string, std::string> snapshotFile(std::size_t size = 0) {
    std::string text = R"({"schemaVersion":1,"meetingId":")" + std::string(kMeetingID) + R"(","transcriptSha256":")" +
                       std::string(64, 'a') + R"("})";
    // Spaces after the closing brace leave the JSON valid but change its digest, so the name is
    // computed after padding. A size below the natural length changes nothing.
    if (text.size() < size) text.append(size - text.size(), ' ');
    return {CoreSHA256::hex(std::string_view(text)) + ".json", text};
}

// The id inside is fixed to kRevisionID, so storing this text under a different file name creates
// a mismatch between name and content.
std::string revisionText(const std::string& status) {
    return R"({"schemaVersion":1,"id":")" + std::string(kRevisionID) + R"(","meetingId":")" + kMeetingID +
           R"(","createdAt":"2026-03-01T00:00:00.000Z","providerId":"apple-speech","locale":"en-US","status":")" +
           status + R"(","segmentCount":0,"audio":[{"source":"microphone","sha256":")" + std::string(64, 'a') +
           R"(","bytes":10,"offsetMs":0,"timingQuality":"approximate"}],"transcript":null})";
}

// A note of `meetingID` as far as inspection reads it.
std::string noteText(const std::string& meetingID, const std::string& status) {
    // The note's own id is fixed to kNoteID, and only the meeting it belongs to and its status
    // vary.
    return R"({"id":")" + std::string(kNoteID) + R"(","meetingId":")" + meetingID + R"(","status":")" + status +
           R"("})";
}

// Gives each test its own temporary folder, an importer with a fixed id and clock, and an empty
// source folder. Tests then fill the source and call the importer's steps directly.
class MeetingImportTest : public ::testing::Test {
protected:
    test::TempFolder temp{"orvane-import"};
    // Shared with the importer, so a hook set here takes effect on the importer's very next file
    // operation.
    std::shared_ptr<test::DelegatingFileSystem> files = std::make_shared<test::DelegatingFileSystem>();
    // The importer sees this through its stopped callback, so a hook can raise it while a copy is
    // under way.
    bool stopRequested = false;
    MeetingImport importing;
    // Built from temp, so it has to stay declared after it: members are initialised in the order
    // of declaration.
    fs::path source = temp / kMeetingID;

    void SetUp() override {
        importing.fileSystem = files;
        // Only configured here, not created. The tests of makeRoot replace it with paths of their
        // own.
        importing.rootDirectory = (temp / "Recordings").string();
        // A constant id and a constant time keep results the same from run to run.
        importing.makeID = [] { return std::string("3d4e5f60-7182-4a3b-a4b5-c6d7e8f90123"); };
        importing.now = [] { return std::int64_t{1'772'355'600'000}; };
        // Captures the fixture and reads the flag at each call, so a change made after SetUp is
        // noticed.
        importing.stopped = [this] { return stopRequested; };
        fs::create_directories(source);
    }

    // The smallest importable meeting: its manifest and one microphone track.
    void writeMinimalMeeting() {
        // The manifest declares 16 bytes for the track and the file holds 16, which is the
        // agreement that inspection checks.
        putFile(source / "manifest.json", manifestText("completed", tracks(kMicrophone)));
        putFile(source / "microphone.webm", std::string(16, 'w'));
    }

    // Takes a new folder snapshot and then the file's snapshot within it, with a limit of 1 MiB.
    // The result is frozen at this call; a later edit of the file makes it stale, which several
    // tests rely on.
    MeetingImport::FileSnapshot planned(const std::string& name) {
        return importing.readFileSnapshot(importing.readDirectory(source.string()), name, 1'048'576);
    }

    // The failure's message, or "accepted".
    template <typename Step>
    std::string outcome(Step&& step) {
        // Turns both error types into text so that a success and any refusal can be compared with
        // one EXPECT_EQ. Other exceptions are not caught and fail the test. The step's return
        // value is discarded.
        try {
            step();
            return "accepted";
        } catch (const MeetingImportError& error) {
            return error.message();
        } catch (const CoreFileError& error) {
            return std::string("file error ") + coreFileErrorName(error.code());
        }
    }
};

// --- checked file steps ---

TEST_F(MeetingImportTest, FolderCheckFollowsIdentityNotTimes) {
    // This one snapshot is compared with the folder in three states, so it must be taken before
    // any change.
    const MeetingImport::DirectorySnapshot snapshot = importing.readDirectory(source.string());

    // A new entry and the utimes call both move the folder's times while it stays the same folder,
    // and the check must accept that.
    putFile(source / "new-entry", "x");
    ::utimes(source.c_str(), nullptr);
    EXPECT_EQ(outcome([&] { importing.checkDirectory(snapshot); }), "accepted");

    // The old folder is moved and not deleted. While it still exists its inode number stays taken,
    // so the new folder at the same path is sure to have a different identity.
    fs::rename(source, temp / "moved-away");
    fs::create_directory(source);
    EXPECT_EQ(outcome([&] { importing.checkDirectory(snapshot); }), MeetingImportError::changed().message());

    // Reading a plain file as a folder must give the importer's own message about the folder's
    // format, not a general file error.
    putFile(temp / "plain", "x");
    EXPECT_EQ(outcome([&] { importing.readDirectory((temp / "plain").string()); }),
              MeetingImportError::folderFormat().message());
}

TEST_F(MeetingImportTest, OpenSourceRefusesAFileThatGainedALink) {
    putFile(source / "manifest.json", "{}");
    const MeetingImport::FileSnapshot file = planned("manifest.json");
    // With a single link the file opens. The caller owns the descriptor and has to close it.
    const std::int32_t descriptor = importing.openSource(file);
    files->close(descriptor);

    // The second name lies outside the source folder, so its list of entries stays as it was.
    // Content and size are untouched too, and what gives the change away is the file's own
    // metadata, where the link count goes from 1 to 2.
    fs::create_hard_link(source / "manifest.json", temp / "second-name");
    EXPECT_EQ(outcome([&] { files->close(importing.openSource(file)); }), MeetingImportError::changed().message());
}

TEST_F(MeetingImportTest, ProspectiveCanonicalKeepsMissingNamesInOrder) {
    fs::create_directory(temp / "real");
    fs::create_directory_symlink(temp / "real", temp / "link");
    // The part that exists is resolved through the link and the missing names are appended in
    // their order, so link/first/second becomes real/first/second. The expected side is canonical
    // too, since the temporary folder may itself lie behind a link.
    EXPECT_EQ(importing.prospectiveCanonical((temp / "link" / "first" / "second").string()),
              (fs::canonical(temp / "real") / "first" / "second").string());
    // With nothing missing, the result is just the link's target.
    EXPECT_EQ(importing.prospectiveCanonical((temp / "link").string()), fs::canonical(temp / "real").string());
}

TEST_F(MeetingImportTest, CopyWithReplacementChecksTheSourceButNeverReadsIt) {
    putFile(source / "manifest.json", R"({"id":"original"})");
    fs::create_directory(temp / "staged");
    const MeetingImport::DirectorySnapshot staged = importing.readDirectory((temp / "staged").string());
    // At 23 bytes this is longer than the 17-byte source, so a copy that took its length from the
    // source would cut it short.
    const std::string replacement = "{\n  \"id\": \"replaced\"\n}\n";

    std::vector<std::string> operations;
    // Records the name of each operation that reaches the file system. The hook is already in
    // place when planned runs as an argument below, so taking the snapshot is covered as well.
    files->hook = [&](const std::string& operation, const std::string&) { operations.push_back(operation); };
    std::vector<MeetingImport::OwnedFile> owned;
    importing.copy(planned("manifest.json"), staged, owned, replacement);
    // Removed before the checks below, which use the same file system, and because it refers to a
    // local vector.
    files->hook = nullptr;

    EXPECT_EQ(importedText(temp / "staged" / "manifest.json"), replacement);
    // Both kinds of read are counted, as either one would mean the source's bytes were fetched
    // although a replacement was given.
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "readAt") +
                  std::count(operations.begin(), operations.end(), "read"),
              0);
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0].path, (temp / "staged" / "manifest.json").string());
    // The recorded inode must be that of the file now on disk, which ties the ownership entry to
    // the file that was created and not just to its path.
    EXPECT_EQ(owned[0].stats.inode, files->metadata(owned[0].path).inode);

    // The source is checked before the copy and again once it is written.
    fs::remove(temp / "staged" / "manifest.json");
    // The earlier copy has just been deleted, so the failure that follows can't come from a target
    // that already exists.
    const MeetingImport::FileSnapshot before = planned("manifest.json");
    // The new text has 15 bytes against 17 before, so the change shows in the size even if the
    // clock is too coarse to tell the two times apart.
    putFile(source / "manifest.json", R"({"id":"edited"})");
    owned.clear();
    EXPECT_EQ(outcome([&] { importing.copy(before, staged, owned, replacement); }),
              MeetingImportError::changed().message());
    // The source is checked before the target is created, so there is nothing to clean up.
    EXPECT_TRUE(owned.empty());

    const MeetingImport::FileSnapshot during = planned("manifest.json");
    // Edits the source at the moment the target is being written, after the first check has
    // passed. putFile uses an ordinary stream and not the hooked file system, so the hook does not
    // call itself.
    files->hook = [&](const std::string& operation, const std::string&) {
        if (operation == "writeAt") putFile(source / "manifest.json", R"({"id":"edited again"})");
    };
    EXPECT_EQ(outcome([&] { importing.copy(during, staged, owned, replacement); }),
              MeetingImportError::changed().message());
    EXPECT_EQ(owned.size(), 1u);  // the flow's clean-up removes it
}

TEST_F(MeetingImportTest, CopyMovesChunksAndStopsBetweenThem) {
    std::string bytes(600'000, '\0');
    // The pattern repeats every 251 bytes, and a chunk of 262,144 bytes is not a multiple of that
    // (the remainder is 100). A chunk repeated or written at the wrong offset would therefore not
    // match.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
    putFile(source / "microphone.webm", bytes);
    fs::create_directory(temp / "staged");
    const MeetingImport::DirectorySnapshot staged = importing.readDirectory((temp / "staged").string());
    // Read with the 8 GiB limit that applies to audio tracks, where planned would use 1 MiB.
    const MeetingImport::FileSnapshot track =
        importing.readFileSnapshot(importing.readDirectory(source.string()), "microphone.webm", 8'589'934'592);

    int reads = 0;
    // The comparison adds 1 for a readAt and 0 for anything else.
    files->hook = [&](const std::string& operation, const std::string&) { reads += operation == "readAt"; };
    std::vector<MeetingImport::OwnedFile> owned;
    importing.copy(track, staged, owned, std::nullopt);
    EXPECT_EQ(importedText(temp / "staged" / "microphone.webm"), bytes);
    // The copy works from the known size, so there is no fourth read to find the end of the file.
    EXPECT_EQ(reads, 3);  // 262,144 + 262,144 + 75,712

    // A second target folder, since the first already holds a file with this name.
    fs::create_directory(temp / "stopped");
    const MeetingImport::DirectorySnapshot stoppedFolder = importing.readDirectory((temp / "stopped").string());
    // The request arrives during the first write. That write still completes, and the copy notices
    // the request before it writes another chunk.
    files->hook = [&](const std::string& operation, const std::string&) {
        if (operation == "writeAt") stopRequested = true;
    };
    // The entry from the finished copy is dropped so that the count below refers to the stopped
    // one alone.
    owned.clear();
    EXPECT_EQ(outcome([&] { importing.copy(track, stoppedFolder, owned, std::nullopt); }),
              MeetingImportError::stopped().message());
    // Exactly one chunk of the 600,000 bytes was written.
    EXPECT_EQ(fs::file_size(temp / "stopped" / "microphone.webm"), 262'144u);
    // The partial file is recorded as owned, so whoever called copy can find it and remove it.
    EXPECT_EQ(owned.size(), 1u);
}

TEST_F(MeetingImportTest, MakeRootMapsSystemErrors) {
    // A plain file where a parent folder belongs is no permission matter.
    putFile(temp / "occupied", "x");
    // The parent is a file, so the folder can't be made whatever the user's rights are, and the
    // error must be unavailable and not denied.
    importing.rootDirectory = (temp / "occupied" / "Recordings").string();
    EXPECT_EQ(outcome([&] { importing.makeRoot(); }), "file error unavailable");

    // A parent the user may read but not write.
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // When the check runs as another user, that user has to pass through the temporary folder to
    // get here, which is why it was given execute permission for group and others.
    fs::create_directory(temp / "locked");
    // The folder is the checking user's own: nobody's under root, else the
    // caller's, whom the same owner bits bind.
    if (testing::mayGiveFilesAway()) {
        ASSERT_EQ(::chown((temp / "locked").c_str(), testing::nobodyID, testing::nobodyID), 0);
    }
    ::chmod((temp / "locked").c_str(), 0500);
    importing.rootDirectory = (temp / "locked" / "Recordings").string();
    // The step reports through a number: 0 for the expected denied, 1 when makeRoot succeeded, 2
    // for a different file error. A failure therefore tells which of the two wrong outcomes
    // happened.
    const int status = testing::runUnprivileged([&] {
        try {
            importing.makeRoot();
            return 1;
        } catch (const CoreFileError& error) {
            return error.code() == CoreFileError::denied ? 0 : 2;
        }
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(temp / "locked" / "Recordings"));
    ::chmod((temp / "locked").c_str(), 0700);
}

TEST_F(MeetingImportTest, RequireAbsentAndCreateDirectory) {
    // SetUp has already made the source folder, so this path is occupied.
    EXPECT_EQ(outcome([&] { importing.requireAbsent(source.string()); }), MeetingImportError::exists().message());
    EXPECT_EQ(outcome([&] { importing.requireAbsent((temp / "missing").string()); }), "accepted");

    const MeetingImport::DirectorySnapshot parent = importing.readDirectory(temp.path().string());
    std::vector<MeetingImport::DirectorySnapshot> created;
    const MeetingImport::DirectorySnapshot made = importing.createDirectory(parent, "staging", created);
    EXPECT_EQ(made.path, (temp / "staging").string());
    ASSERT_EQ(created.size(), 1u);
    // A name that is taken is an error, not a reuse of the folder found there.
    EXPECT_EQ(outcome([&] { importing.createDirectory(parent, "staging", created); }), "file error exists");
    // The failed attempt adds no entry, so the list holds only folders that createDirectory really
    // made. A clean-up working from it would leave someone else's folder alone.
    EXPECT_EQ(created.size(), 1u);
}

TEST_F(MeetingImportTest, SourceRecheckSeesFilesAndFolders) {
    writeMinimalMeeting();
    const MeetingImport::Plan plan = importing.inspectSource(importing.readDirectory(source.string()));
    // Proves that inspecting a meeting does not by itself disturb what the recheck compares.
    EXPECT_EQ(outcome([&] { importing.assertSourceUnchanged(plan); }), "accepted");

    ::utimes((source / "microphone.webm").c_str(), nullptr);
    // Size, content and inode are as before and only the times moved. For files that is enough to
    // count as changed.
    EXPECT_EQ(outcome([&] { importing.assertSourceUnchanged(plan); }), MeetingImportError::changed().message());

    // The first plan is stale after the utimes call, so a new one is needed to test the folder on
    // its own.
    const MeetingImport::Plan again = importing.inspectSource(importing.readDirectory(source.string()));
    putFile(temp / "outside", "x");
    // No planned file is touched, so only the comparison of the folder's times can reveal the
    // arrival. This is stricter than checkDirectory, which accepts such a change.
    fs::rename(temp / "outside", source / "late-arrival");  // the folder's times move
    EXPECT_EQ(outcome([&] { importing.assertSourceUnchanged(again); }), MeetingImportError::changed().message());
}

// --- source inspection ---

TEST_F(MeetingImportTest, MinimalMeetingPlan) {
    writeMinimalMeeting();
    // Small enough to be tolerated, yet left out of the files to copy.
    putFile(source / ".DS_Store", std::string(1'024, 'd'));
    const MeetingImport::Plan plan = importing.inspectSource(importing.readDirectory(source.string()));
    EXPECT_EQ(plan.id, kMeetingID);
    // The source folder itself is the one entry, as this meeting has no subfolders.
    EXPECT_EQ(plan.directories.size(), 1u);
    ASSERT_EQ(plan.files.size(), 2u);  // never the .DS_Store
    for (const auto& file : plan.files) EXPECT_NE(file.name, ".DS_Store");
    EXPECT_EQ(plan.trackCount, 1);
    EXPECT_FALSE(plan.hasTranscript);
    const JSValue manifest = JSValue::parse(plan.importedManifest);
    EXPECT_EQ(*manifest["titleOrigin"]->string(), "imported");
    // Parsing and printing again gives the same text, so the rewritten manifest is in the indented
    // form and ends in one newline.
    EXPECT_EQ(plan.importedManifest, manifest.pretty() + "\n");
    // An existing origin keeps its place among the keys.
    putFile(source / "manifest.json", R"({"schemaVersion":1,"titleOrigin":"user","id":")" + std::string(kMeetingID) +
                                          R"(","status":"completed","tracks":)" + tracks(kMicrophone) + "}");
    const JSValue rewritten =
        JSValue::parse(importing.inspectSource(importing.readDirectory(source.string())).importedManifest);
    // The key keeps its second place while its value goes from user to imported. Position 0 also
    // shows that it was not added a second time in front.
    EXPECT_EQ(rewritten.compact().find(R"({"schemaVersion":1,"titleOrigin":"imported",)"), 0u);
}

TEST_F(MeetingImportTest, InspectionRules) {
    const std::string folderFormat = MeetingImportError::folderFormat().message();
    const std::string notFinished = MeetingImportError::notFinished().message();
    const std::string unsupported = MeetingImportError::unsupportedAudio().message();
    const std::string unfinished = MeetingImportError::unfinishedProcessing().message();
    // The refusal's sentence first, then the entry that caused it.
    const auto named = [&](const std::string& entry) { return folderFormat + " Unsupported item: \"" + entry + "\"."; };
    // Replaces the manifest of the minimal meeting, while the 16-byte track stays unless a case
    // changes it.
    const auto manifest = [&](const std::string& text) { putFile(source / "manifest.json", text); };
    const auto completed = [&](const std::string& trackList) { manifest(manifestText("completed", trackList)); };

    // Temporaries of a writer that is gone (one past the largest pid Linux
    // hands out) and of this process, which still runs.
    const std::string deadWriter = ".orvane-" + std::to_string((1 << 22) + 1) + "-1.tmp";
    // A full name of the form .<id>.json.1.orvane-4194305-1.tmp, since 1 << 22 is 4,194,304.
    const std::string deadNote = "." + std::string(kNoteID) + ".json.1" + deadWriter;
    // Made by the same helper that real writers use, in this process, so the writer named in it is
    // alive during the inspection.
    const std::string liveNote = CoreTemporaryFile::name("." + std::string(kNoteID) + ".json.");
    // The content is JSON that breaks off in the middle. The dead writer's file can thus be
    // accepted only if it is skipped and not parsed as a note.
    const auto note = [&](const std::string& name) {
        fs::create_directories(source / "notes");
        putFile(source / "notes" / name, "{\"half\":");
    };

    // One alteration of the minimal meeting and the text that outcome must return for it.
    struct Case {
        const char* name;
        std::function<void()> setup;  // after the minimal meeting is written
        std::string expected;
    };
    // The setups capture this function's locals by reference and run in the loop below, not while
    // the table is built. Rows don't depend on their order, since the loop rebuilds the folder
    // before each.
    const std::vector<Case> cases{
        {"minimal meeting", [] {}, "accepted"},
        {"a dead writer's temporary note", [&] { note(deadNote); }, "accepted"},
        {"a dead writer's temporary manifest", [&] { putFile(source / (".manifest.json.7" + deadWriter), "{"); },
         "accepted"},
        {"a dead writer's audio version being made",
         [&] {
             // Covers leftovers at two levels: a whole version folder that was being made, and a
             // temporary file inside a properly named one.
             fs::create_directories(source / "audio-revisions" / ("." + std::string(kNoteID) + "-1" + deadWriter));
             fs::create_directories(source / "audio-revisions" / kNoteID);
             putFile(source / "audio-revisions" / kNoteID / (".transcript-reference.json.2" + deadWriter), "{");
         },
         "accepted"},
        {"a temporary note of a writer that still runs", [&] { note(liveNote); }, named("notes/" + liveNote)},
        {"a dead writer's temporary that is a link",
         [&] {
             fs::create_directories(source / "notes");
             // The name alone would pass as a dead writer's leftover, but being a link is enough
             // for refusal. The target does not exist, so the link itself is what gets examined.
             fs::create_symlink(temp / "elsewhere", source / "notes" / deadNote);
         },
         named("notes/" + deadNote)},
        {"still recording", [&] { manifest(manifestText("recording", tracks(kMicrophone))); }, notFinished},
        {"id in other case",
         [&] { manifest(manifestText("completed", tracks(kMicrophone), "0F8B6C1E-3D2A-4C5B-9E7F-1A2B3C4D5E6F")); },
         notFinished},
        {"schema version 2",
         [&] { manifest(R"({"schemaVersion":2,"id":")" + std::string(kMeetingID) + R"(","status":"completed"})"); },
         notFinished},
        {"manifest not an object", [&] { manifest("[]"); }, folderFormat},
        {"interrupted partial track",
         [&] {
             // A .partial file is acceptable only because the status is interrupted; the next case
             // has the same track with the status completed and is refused.
             fs::rename(source / "microphone.webm", source / "microphone.webm.partial");
             manifest(manifestText("interrupted",
                                   tracks(track("microphone", "audio/webm", "microphone.webm.partial", "16"))));
         },
         "accepted"},
        {"completed partial track",
         [&] {
             fs::rename(source / "microphone.webm", source / "microphone.webm.partial");
             completed(tracks(track("microphone", "audio/webm", "microphone.webm.partial", "16")));
         },
         unsupported},
        {"microphone as WAV", [&] { completed(tracks(track("microphone", "audio/wav", "microphone.wav", "16"))); },
         unsupported},
        {"computer audio as WebM",
         [&] {
             // Computer audio may be WebM or WAV, while the microphone is refused as WAV above.
             fs::rename(source / "microphone.webm", source / "system-audio.webm");
             completed(tracks(track("system-audio", "audio/webm", "system-audio.webm", "16")));
         },
         "accepted"},
        {"computer audio WebM named .wav",
         [&] {
             // File and manifest agree on the name, so what is refused is the extension, which
             // does not fit the MIME type.
             fs::rename(source / "microphone.webm", source / "system-audio.wav");
             completed(tracks(track("system-audio", "audio/webm", "system-audio.wav", "16")));
         },
         unsupported},
        {"unknown source", [&] { completed(tracks(track("camera", "audio/webm", "camera.webm", "16"))); }, unsupported},
        {"two tracks of one source", [&] { completed(tracks(kMicrophone + "," + kMicrophone)); }, unsupported},
        {"three tracks", [&] { completed(tracks(kMicrophone + "," + kMicrophone + "," + kMicrophone)); }, folderFormat},
        {"no tracks", [&] { completed("[]"); }, folderFormat},
        {"track not an object", [&] { completed("[1]"); }, folderFormat},
        {"three bytes",
         [&] {
             // File and manifest agree on three bytes, so the refusal comes from the length itself
             // and not from a mismatch.
             putFile(source / "microphone.webm", "www");
             completed(tracks(track("microphone", "audio/webm", "microphone.webm", "3")));
         },
         unsupported},
        {"fractional bytes", [&] { completed(tracks(track("microphone", "audio/webm", "microphone.webm", "4.5"))); },
         unsupported},
        {"bytes as text", [&] { completed(tracks(track("microphone", "audio/webm", "microphone.webm", "\"16\""))); },
         unsupported},
        {"eight gigabytes",
         [&] {
             // Exactly 8 GiB, the largest track accepted. The next case declares one byte more
             // while the file still has 16, and gets the unsupported message, so the declared size
             // is judged before it is compared with the file.
             putSparseFile(source / "microphone.webm", 8'589'934'592);
             completed(tracks(track("microphone", "audio/webm", "microphone.webm", "8589934592")));
         },
         "accepted"},
        {"above eight gigabytes",
         [&] { completed(tracks(track("microphone", "audio/webm", "microphone.webm", "8589934593"))); }, unsupported},
        {"categories side file", [&] { putFile(source / "meeting-categories.json", "{}"); }, "accepted"},
        {"categories side file above its limit", [&] { putSparseFile(source / "meeting-categories.json", 8'388'609); },
         MeetingImportError::irregularFile().message()},
        {"empty audio versions folder", [&] { fs::create_directory(source / "audio-revisions"); }, "accepted"},
        {"audio version with its files",
         [&] {
             const fs::path version = source / "audio-revisions" / kNoteID;
             fs::create_directories(version);
             // The three names a version folder may hold. Even the WAV contains just "{}", so
             // being accepted depends on names and file properties, not on content.
             for (const char* name : {"result.json", "microphone.wav", "transcript-reference.json"})
                 putFile(version / name, "{}");
         },
         "accepted"},
        {"audio version not named by a UUID", [&] { fs::create_directories(source / "audio-revisions" / ".pending"); },
         named("audio-revisions/.pending")},
        {"audio version that is a file",
         [&] {
             fs::create_directory(source / "audio-revisions");
             putFile(source / "audio-revisions" / kNoteID, "{}");
         },
         named("audio-revisions/" + std::string(kNoteID))},
        {"audio version that is a link",
         [&] {
             // The link leads to a real folder, so following it would find nothing wrong. It is
             // refused as a link.
             fs::create_directory(temp / "elsewhere");
             fs::create_directory(source / "audio-revisions");
             fs::create_directory_symlink(temp / "elsewhere", source / "audio-revisions" / kNoteID);
         },
         named("audio-revisions/" + std::string(kNoteID))},
        {"unknown file in an audio version",
         [&] {
             fs::create_directories(source / "audio-revisions" / kNoteID);
             // A recording's name that is valid at the top level is not valid inside an audio
             // version.
             putFile(source / "audio-revisions" / kNoteID / "system-audio.wav", "RIFF");
         },
         named("audio-revisions/" + std::string(kNoteID) + "/system-audio.wav")},
        {"cleaned audio with a second link",
         [&] {
             fs::create_directories(source / "audio-revisions" / kNoteID);
             putFile(source / "audio-revisions" / kNoteID / "microphone.wav", "RIFF");
             // The second name lies outside the source, so the folder listing looks normal and
             // only the link count differs.
             fs::create_hard_link(source / "audio-revisions" / kNoteID / "microphone.wav", temp / "topics-copy");
         },
         MeetingImportError::irregularFile().message()},
        {"oversized version record",
         [&] {
             fs::create_directories(source / "audio-revisions" / kNoteID);
             // One byte above 65,536.
             putFile(source / "audio-revisions" / kNoteID / "result.json", std::string(65'537, ' '));
         },
         MeetingImportError::irregularFile().message()},
        {"fourteen entries before any is examined",
         [&] {
             // With the manifest, the track and eleven extras this makes fourteen entries. The
             // large .DS_Store and the unknown names would each give another message, so the plain
             // folder message shows that the count is checked first.
             putFile(source / ".DS_Store", std::string(2'000'000, 'd'));
             for (int i = 0; i < 11; ++i) putFile(source / ("extra-" + std::to_string(i)), "x");
         },
         folderFormat},
        {"thirteen entries reach the examination",
         [&] {
             // Builds thirteen entries: the manifest, two tracks, four side files, .DS_Store, four
             // folders and one unknown file. The message names that file, so the count passed and
             // the entries were examined one by one.
             completed(tracks(kMicrophone + "," + track("system-audio", "audio/wav", "system-audio.wav", "16")));
             putFile(source / "system-audio.wav", std::string(16, 's'));
             for (const char* name :
                  {"meeting-speakers.json", "meeting-chapters.json", "meeting-topics.json", "meeting-categories.json"})
                 putFile(source / name, "{}");
             putFile(source / ".DS_Store", "d");
             for (const char* name : {"notes", "transcript-revisions", "transcript-snapshots", "audio-revisions"})
                 fs::create_directory(source / name);
             putFile(source / "extra", "x");
         },
         named("extra")},
        {"large .DS_Store", [&] { putFile(source / ".DS_Store", std::string(2'000'000, 'd')); },
         MeetingImportError::irregularFile().message()},
        {"linked manifest",
         [&] {
             fs::rename(source / "manifest.json", temp / "manifest.json");
             // The target is a valid manifest, so the link is the only thing wrong.
             fs::create_symlink(temp / "manifest.json", source / "manifest.json");
         },
         MeetingImportError::irregularFile().message()},
        {"side file with a second link",
         [&] {
             putFile(source / "meeting-topics.json", "{}");
             fs::create_hard_link(source / "meeting-topics.json", temp / "topics-copy");
         },
         MeetingImportError::irregularFile().message()},
        {"missing manifest", [&] { fs::remove(source / "manifest.json"); }, "file error notFound"},
        {"track of another size", [&] { putFile(source / "microphone.webm", std::string(17, 'w')); },
         MeetingImportError::audioMismatch().message()},
        {"missing track", [&] { fs::remove(source / "microphone.webm"); },
         MeetingImportError::audioMissing().message()},
        {"snapshot named by another digest",
         [&] {
             fs::create_directory(source / "transcript-snapshots");
             // The text is a valid snapshot, but its SHA-256 is not the row of b characters in the
             // name.
             putFile(source / "transcript-snapshots" / (std::string(64, 'b') + ".json"), snapshotFile().second);
         },
         folderFormat},
        {"snapshot of another meeting",
         [&] {
             fs::create_directory(source / "transcript-snapshots");
             std::string text = snapshotFile().second;
             // Changes the first digit of the meeting id from 0 to 1. The name is then computed
             // from the altered text, so the digest fits and only the meeting is wrong.
             text.replace(text.find(kMeetingID), 1, "1");
             putFile(source / "transcript-snapshots" / (CoreSHA256::hex(std::string_view(text)) + ".json"), text);
         },
         folderFormat},
        {"notes folder is a link",
         [&] {
             fs::create_directory(temp / "elsewhere");
             // A link in place of one of the known folders gives the plain folder message without
             // naming an item, unlike a link inside audio-revisions.
             fs::create_directory_symlink(temp / "elsewhere", source / "notes");
         },
         folderFormat},
        {"note file not named by a UUID",
         [&] {
             fs::create_directory(source / "notes");
             putFile(source / "notes" / "summary.json", "{}");
         },
         named("notes/summary.json")},
        {"ill-formed name", [&] { putFile(source / "caf\xC3.txt", "x"); },
         folderFormat + " Unsupported item: \"caf\xEF\xBF\xBD.txt\"."},
        {"pending note",
         [&] {
             fs::create_directory(source / "notes");
             // Name and meeting are right, so the status alone causes the refusal.
             putFile(source / "notes" / (std::string(kNoteID) + ".json"), noteText(kMeetingID, "pending"));
         },
         unfinished},
        {"note of another meeting",
         [&] {
             fs::create_directory(source / "notes");
             // The status is final and the file name is right, which leaves the foreign meeting id
             // as the only cause.
             putFile(source / "notes" / (std::string(kNoteID) + ".json"), noteText(kRevisionID, "completed"));
         },
         folderFormat},
        {"revision still processing",
         [&] {
             fs::create_directory(source / "transcript-revisions");
             putFile(source / "transcript-revisions" / (std::string(kRevisionID) + ".json"),
                     revisionText("processing"));
         },
         unfinished},
        {"revision filed under another id",
         [&] {
             fs::create_directory(source / "transcript-revisions");
             // The text carries kRevisionID while the file is named by kNoteID. The status failed
             // is acceptable, as the last case shows, so the refusal comes from the mismatch.
             putFile(source / "transcript-revisions" / (std::string(kNoteID) + ".json"), revisionText("failed"));
         },
         folderFormat},
        {"failed revision",
         [&] {
             fs::create_directory(source / "transcript-revisions");
             putFile(source / "transcript-revisions" / (std::string(kRevisionID) + ".json"), revisionText("failed"));
         },
         "accepted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Setups also leave things beside the source folder. These must go too, since creating a
        // link or folder at a name still in use would throw or carry one case into the next.
        // Removing something absent is no error.
        fs::remove_all(source);
        fs::remove_all(temp / "elsewhere");
        fs::remove(temp / "manifest.json");
        fs::remove(temp / "topics-copy");
        fs::create_directory(source);
        writeMinimalMeeting();
        // Runs after the minimal meeting is written, because many setups rename, replace or delete
        // its files.
        c.setup();
        // The folder is read anew for every case, since the source was deleted and created again.
        EXPECT_EQ(outcome([&] { importing.inspectSource(importing.readDirectory(source.string())); }), c.expected);
    }
}

TEST_F(MeetingImportTest, MetadataTotalAndRewrittenManifestLimits) {
    writeMinimalMeeting();
    const MeetingImport::Plan base = importing.inspectSource(importing.readDirectory(source.string()));
    // The total counts the manifest as it will be written, with its added origin, and not the
    // shorter text on disk.
    const std::size_t manifestBytes = base.importedManifest.size();

    // Side files are counted by size alone; the snapshot fills up the rest.
    putSparseFile(source / "meeting-speakers.json", 33'554'432);
    putSparseFile(source / "meeting-chapters.json", 8'388'608);
    putSparseFile(source / "meeting-topics.json", 8'388'608);
    putSparseFile(source / "meeting-categories.json", 8'388'608);
    fs::create_directory(source / "transcript-snapshots");
    // The side files take 32 MiB and three times 8 MiB, which leaves 8 MiB of the 64 MiB total for
    // the snapshot and the rewritten manifest together. The 16 bytes of audio are left out of the
    // sum, as tracks don't count towards it.
    const std::size_t rest = 67'108'864 - 33'554'432 - 3 * 8'388'608 - manifestBytes;
    for (const auto& [extra, expected] : std::vector<std::pair<std::size_t, std::string>>{
             {0, "accepted"}, {1, MeetingImportError::metadataTooLarge().message()}}) {
        SCOPED_TRACE(extra);
        // The snapshot's name depends on its content, so the second round would add a file beside
        // the first one instead of replacing it.
        fs::remove_all(source / "transcript-snapshots");
        fs::create_directory(source / "transcript-snapshots");
        const auto [name, text] = snapshotFile(rest + extra);
        putFile(source / "transcript-snapshots" / name, text);
        // Exactly 67,108,864 bytes are accepted and one more is refused.
        EXPECT_EQ(outcome([&] { importing.inspectSource(importing.readDirectory(source.string())); }), expected);
    }

    // A manifest at its file limit in the indented form grows once the origin is added.
    for (const char* name :
         {"meeting-speakers.json", "meeting-chapters.json", "meeting-topics.json", "meeting-categories.json"})
        fs::remove(source / name);
    // Side files and snapshots are gone, so the total can't be the limit that is hit from here on.
    fs::remove_all(source / "transcript-snapshots");
    JSValue manifest = JSValue::parse(manifestText("completed", tracks(kMicrophone)));
    const std::size_t unpadded = (manifest.pretty() + "\n").size();
    // Each x adds one byte to the printed form, so lengthening the title by the difference brings
    // the file to exactly 1,048,576 bytes.
    manifest.object()->set("title", JSValue(std::string("Standup") + std::string(1'048'576 - unpadded, 'x')));
    const std::string full = manifest.pretty() + "\n";
    // The rest depends on this exact size: one byte less or more would test a different limit.
    ASSERT_EQ(full.size(), 1'048'576u);
    putFile(source / "manifest.json", full);
    // The file itself is within its limit and gets read. Adding titleOrigin then pushes the
    // rewritten text over, which has its own message.
    EXPECT_EQ(outcome([&] { importing.inspectSource(importing.readDirectory(source.string())); }),
              MeetingImportError::manifestTooLarge().message());
    // One more space puts the file above the limit before any rewriting, so the message is the one
    // for irregular files.
    putFile(source / "manifest.json", full + " ");
    EXPECT_EQ(outcome([&] { importing.inspectSource(importing.readDirectory(source.string())); }),
              MeetingImportError::irregularFile().message());
}

TEST_F(MeetingImportTest, SnapshotsAndCountsFillThePlan) {
    writeMinimalMeeting();
    using transcript_fixtures::segment;
    using transcript_fixtures::transcript;
    // The transcript names the meeting it belongs to; the end of this test changes just that.
    putFile(source / "transcript.json",
            transcript({segment("1", "microphone", 0, 100, "Hello")}, "completed", kMeetingID).compact());
    fs::create_directory(source / "transcript-snapshots");
    const auto [name, text] = snapshotFile();
    putFile(source / "transcript-snapshots" / name, text);
    fs::create_directory(source / "transcript-revisions");
    putFile(source / "transcript-revisions" / (std::string(kRevisionID) + ".json"), revisionText("failed"));
    putFile(source / "meeting-chapters.json", "{}");

    const MeetingImport::Plan plan = importing.inspectSource(importing.readDirectory(source.string()));
    EXPECT_TRUE(plan.hasTranscript);
    // The source folder and the two subfolders made above.
    EXPECT_EQ(plan.directories.size(), 3u);
    // The same list without the source folder.
    EXPECT_EQ(plan.artifactDirectories.size(), 2u);
    EXPECT_EQ(plan.annotationFiles, std::vector<std::string>{"meeting-chapters.json"});
    EXPECT_EQ(plan.revisionCount, 1);
    EXPECT_EQ(plan.summaryCount, 0);
    ASSERT_EQ(plan.snapshots.size(), 1u);
    // The snapshot's id is its file name without .json, which is the 64 hex digits of the SHA-256.
    EXPECT_EQ(plan.snapshots[0].id, name.substr(0, 64));
    EXPECT_EQ(plan.snapshots[0].transcriptSha256, std::string(64, 'a'));
    // The snapshot text has no such key, and its absence is kept as an empty value and not treated
    // as an error.
    EXPECT_FALSE(plan.snapshots[0].transcriptRevisionId);
    // The manifest, the track, the transcript, one snapshot, one revision and the chapters file.
    EXPECT_EQ(plan.files.size(), 6u);

    // The same transcript with another meeting's id, in an otherwise accepted folder, so that id
    // alone causes the refusal.
    putFile(source / "transcript.json",
            transcript({segment("1", "microphone", 0, 100, "Hello")}, "completed", kRevisionID).compact());
    EXPECT_EQ(outcome([&] { importing.inspectSource(importing.readDirectory(source.string())); }),
              MeetingImportError::folderFormat().message());
}

}  // namespace
}  // namespace orvane
