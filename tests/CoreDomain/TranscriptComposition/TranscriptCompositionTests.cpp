/*
 * Runs the composition object against stores on disk and checks four of its paths: reading a
 * transcript, publishing one, freezing one as a snapshot, and preparing a saved meeting. Every
 * test starts from one meeting written by the fixture, then shapes the folder further through the
 * writing helpers or by editing files directly. Publishing takes two steps, since the store first
 * prepares a ticket and the composition then commits it with a time. Results are judged both by
 * the returned JSON and by the files left in the folder, so the order of steps inside a test
 * matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Library/MeetingLibraryError.hpp"
#include "CoreDomain/Ports/CoreFolderClaim.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/TranscriptComposition/ComposedLibraryTest.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptEnrichmentError.hpp"

namespace orvane {
namespace {

using namespace library_fixtures;

// A library with one completed meeting and its composition over the real
// stores of the root.
class TranscriptCompositionTest : public ComposedLibraryTest {
protected:
    // Only an id until writeRevision() puts a file behind it. Tests call that at the point where
    // the revision may exist, so earlier steps see a meeting with just its original transcript.
    const std::string revisionId = uuid(40);

    void SetUp() override { writeMeeting(meetingId); }
    void writeRevision() { writeReprocessing(meetingId, revisionId, "2026-03-01T12:00:00.000Z"); }
    // Puts the meeting id in each request, so a refusal in the table below comes from the other
    // keys and not from a missing meeting.
    JSObject params(std::initializer_list<JSObject::Pair> more) const {
        JSObject made{{"meetingId", JSValue(meetingId)}};
        for (const auto& [key, value] : more) made.set(key, value);
        return made;
    }
    // Publishes the original transcript; returns the snapshot id.
    std::string publishOriginal() {
        const auto published =
            composition.publish(store.preparePublication(meetingId, std::nullopt), "2026-03-01T12:30:00.000Z");
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and do
        // not compile in a function that returns a string.
        EXPECT_TRUE(published.published);
        return *published.detail.get("transcriptSnapshotId")->string();
    }
    // Lists file names in whatever order the directory yields them. Compare the whole vector only
    // when at most one file is expected; with more files, compare the size, as the tests here do.
    std::vector<std::string> snapshotFiles() const {
        std::vector<std::string> names;
        const fs::path folder = meeting(meetingId) / "transcript-snapshots";
        // A meeting without snapshots may have no such folder, and directory_iterator throws on a
        // missing path, so that case is answered with an empty list.
        if (!fs::exists(folder)) return names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        return names;
    }
};

// Renders a value as compact JSON, which keeps three cases apart: a missing key gives (absent), a
// JSON null gives null, and a string keeps its quotes. A status of completed therefore reads
// "completed" with the quotes included, and expected strings must be built through
// JSValue(...).compact() or written with escaped quotes.
std::string text(const JSObject& detail, std::string_view key) {
    const JSValue* value = detail.get(key);
    return value ? value->compact() : "(absent)";
}

TEST_F(TranscriptCompositionTest, RequestsNameOneTranscript) {
    writeRevision();
    // The digest the meeting really has. The rows that pair it with a snapshot or with
    // preferCurrent must fail for the combination itself, which a stale digest would hide.
    const std::string digest = savedDigest(meetingId);
    using Check = std::function<void(const JSObject&)>;
    // One request and its outcome. An empty failure means the request must succeed, and only then
    // is check run on the result; rows that expect a message leave check out.
    struct Case {
        const char* name;
        JSObject params;
        std::string failure;
        Check check = {};
    };
    // The preferCurrent rows show that only true conflicts with another selector. With false, a
    // revision loads normally, and a well-formed digest of 64 times e gets past the request check
    // and fails later, on the comparison with the saved transcript.
    const std::vector<Case> cases = {
        {"current and a revision",
         params({{"preferCurrent", JSValue(true)}, {"transcriptRevisionId", JSValue(revisionId)}}),
         "Choose either the current transcript or an exact version."},
        {"not current and a revision",
         params({{"preferCurrent", JSValue(false)}, {"transcriptRevisionId", JSValue(revisionId)}}), "",
         [&](const JSObject& d) {
             EXPECT_EQ(text(d, "transcriptRevisionId"), JSValue(revisionId).compact());
             EXPECT_TRUE(d.get("transcriptDocument"));
             EXPECT_EQ(text(d, "transcriptSnapshotUnavailable"), "(absent)");
         }},
        {"published digest in upper case", params({{"publishedTranscriptSha256", JSValue(std::string(64, 'A'))}}),
         "Choose a valid published transcript source."},
        {"published digest of 63 digits", params({{"publishedTranscriptSha256", JSValue(std::string(63, 'a'))}}),
         "Choose a valid published transcript source."},
        {"published digest with a snapshot",
         params(
             {{"publishedTranscriptSha256", JSValue(digest)}, {"transcriptSnapshotId", JSValue(std::string(64, 'a'))}}),
         "Choose a valid published transcript source."},
        {"published digest with current",
         params({{"publishedTranscriptSha256", JSValue(digest)}, {"preferCurrent", JSValue(true)}}),
         "Choose a valid published transcript source."},
        {"a published digest that changed",
         params({{"publishedTranscriptSha256", JSValue(std::string(64, 'e'))}, {"preferCurrent", JSValue(false)}}),
         "The searched transcript has changed. Search again to open its current text."},
        {"a snapshot id in upper case", params({{"transcriptSnapshotId", JSValue(std::string(64, 'A'))}}),
         "Choose a valid transcript snapshot."},
        {"current as text", params({{"preferCurrent", JSValue("yes")}}), "Choose a valid transcript source."},
        {"a numeric revision", params({{"transcriptRevisionId", JSValue(7)}}),
         "Choose a valid meeting or transcript revision."},
        {"a missing snapshot", params({{"transcriptSnapshotId", JSValue(std::string(64, 'a'))}}), "",
         [](const JSObject& d) {
             // A well-formed id with no file behind it is not an error. The caller still gets a
             // detail, flagged as unavailable, with an empty enrichment and no document.
             EXPECT_EQ(text(d, "transcriptSnapshotUnavailable"), "true");
             EXPECT_EQ(text(d, "transcriptEnrichment"), "{}");
             EXPECT_EQ(text(d, "transcriptDocument"), "(absent)");
         }},
        {"a brief citation", params({{"briefSource", JSObject{{"source", JSValue("microphone")}}}}), "",
         [](const JSObject& d) {
             // The passage key is present but null, which differs from absent: the citation was
             // looked at and matched nothing, while the transcript itself is still composed.
             EXPECT_EQ(text(d, "briefPassage"), "null");
             EXPECT_TRUE(d.get("transcriptDocument"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JSObject made;
        EXPECT_EQ(libraryMessage([&] { made = composition.get(c.params); }), c.failure);
        if (c.failure.empty() && c.check) c.check(made);
    }
    // An upper-case revision id passes the request check and reaches the store.
    const std::string upper = "00000000-0000-4000-8000-0000000000AA";
    // Pins only that the refusal, if there is one, is not the request check's message. What the
    // store answers for an unknown revision is left open here.
    EXPECT_NE(libraryMessage([&] {
                  composition.get(params({{"transcriptRevisionId", JSValue(upper)}}));
              }),
              "Choose a valid meeting or transcript revision.");
}

// The steps build on each other, and the number of snapshot files tracks them: one after the
// refused commit, none after the cleanup, one after publishing, still one after capturing the
// published transcript, two after capturing the revision.
TEST_F(TranscriptCompositionTest, PublicationsAndCaptures) {
    // A commit that fails discards its ticket; the snapshot already written stays.
    const MeetingLibraryStore::Prepared refused = store.preparePublication(meetingId, std::nullopt);
    EXPECT_EQ(libraryMessage([&] { composition.publish(refused, "yesterday"); }),
              MeetingLibraryError::generic().message());
    // The same ticket again, this time with a well-formed time, so the unusable time of the first
    // attempt can no longer be the reason for the refusal.
    EXPECT_EQ(libraryMessage(
                  [&] { store.commitPublication(*refused.ticket, std::string(64, 'a'), "2026-03-01T12:00:00.000Z"); }),
              MeetingLibraryError::generic().message());
    // The lookup returns a null pointer when the key is missing, so this checks that neither
    // attempt wrote a current transcript into the manifest.
    EXPECT_EQ(manifestOnDisk(meetingId)["currentTranscript"], nullptr);
    EXPECT_EQ(snapshotFiles().size(), 1u);
    // Clears the leftover snapshot, so the file found after the next publication must have been
    // written by that publication.
    fs::remove_all(meeting(meetingId) / "transcript-snapshots");

    const std::string snapshot = publishOriginal();
    EXPECT_EQ(snapshotFiles(), std::vector<std::string>{snapshot + ".json"});
    // The returned id, the file name and the manifest's pointer must all name the same snapshot.
    EXPECT_EQ(manifestOnDisk(meetingId)["currentTranscript"]->object()->get("transcriptSnapshotId")->compact(),
              JSValue(snapshot).compact());

    // A refresh of a digest that is no longer current brings no ticket.
    const auto again =
        composition.publish(store.prepareRefresh(meetingId, std::nullopt, std::string(64, 'e')), std::nullopt);
    // Without a ticket there is nothing to commit, which is why no time is passed. The detail
    // still comes back and carries the snapshot published earlier.
    EXPECT_FALSE(again.published);
    EXPECT_EQ(text(again.detail, "transcriptSnapshotId"), JSValue(snapshot).compact());

    // The current transcript, and the search result that names it, carry the snapshot.
    const JSObject current = composition.get(params({{"preferCurrent", JSValue(true)}}));
    EXPECT_EQ(text(current, "transcriptSnapshotId"), JSValue(snapshot).compact());
    const JSObject searched = composition.get(params({{"publishedTranscriptSha256", JSValue(savedDigest(meetingId))}}));
    EXPECT_EQ(text(searched, "transcriptSnapshotId"), JSValue(snapshot).compact());

    // A capture of the published transcript is the frozen one: no new file.
    const JSObject captured = composition.capture(params({}));
    EXPECT_EQ(text(captured, "transcriptSnapshotId"), JSValue(snapshot).compact());
    EXPECT_EQ(snapshotFiles().size(), 1u);
    // A capture of a revision freezes it once.
    writeRevision();
    const JSObject revision = composition.capture(params({{"transcriptRevisionId", JSValue(revisionId)}}));
    EXPECT_EQ(text(revision, "transcriptRevisionId"), JSValue(revisionId).compact());
    EXPECT_EQ(snapshotFiles().size(), 2u);

    // A snapshot named without its revision belongs to another source.
    const std::string revisionSnapshot = *revision.get("transcriptSnapshotId")->string();
    // The file exists, yet the request names no revision and so means the original transcript. The
    // snapshot was frozen from the revision, and that mismatch is enough to report it unavailable.
    const JSObject misnamed = composition.get(params({{"transcriptSnapshotId", JSValue(revisionSnapshot)}}));
    EXPECT_EQ(text(misnamed, "transcriptSnapshotUnavailable"), "true");

    // An altered snapshot loads as unavailable and cannot be captured.
    const fs::path file = meeting(meetingId) / "transcript-snapshots" / (snapshot + ".json");
    std::string bytes = readFile(file);
    // Turns Hello into Jello. The length and the JSON syntax stay intact, so only a check of the
    // content can notice the change. This relies on the fixture's transcript containing Hello.
    bytes[bytes.find("Hello")] = 'J';
    writeFile(file, bytes);
    const JSObject altered = composition.get(params({{"transcriptSnapshotId", JSValue(snapshot)}}));
    EXPECT_EQ(text(altered, "transcriptSnapshotUnavailable"), "true");
    // Reading and capturing treat the same damaged file differently: get returns a flagged detail,
    // while capture throws.
    EXPECT_EQ(libraryMessage([&] {
                  composition.capture(params({{"transcriptSnapshotId", JSValue(snapshot)}}));
              }),
              "The transcript source could not be verified.");
}

TEST_F(TranscriptCompositionTest, AnUnverifiedCurrentTranscriptOnlyBlocksItsOwnSource) {
    writeRevision();
    // The pointer names the revision with a digest it does not have.
    JSObject manifest = *manifestOnDisk(meetingId).object();
    // The pointer is well formed and names an existing revision; only the digest of 64 times e is
    // wrong.
    manifest.set("currentTranscript", JSObject{{"schemaVersion", JSValue(1)},
                                               {"version", JSValue(1)},
                                               {"transcriptRevisionId", JSValue(revisionId)},
                                               {"transcriptSha256", JSValue(std::string(64, 'e'))},
                                               {"publishedAt", JSValue("2026-03-01T12:30:00.000Z")}});
    writeManifest(meetingId, manifest);
    // ASSERT, because the captures below prove nothing unless the pointer really reads as
    // unverified.
    ASSERT_EQ(text(composition.get(params({{"preferCurrent", JSValue(true)}})), "currentTranscriptUnavailable"),
              "true");

    EXPECT_EQ(libraryMessage([&] {
                  composition.capture(params({{"transcriptRevisionId", JSValue(revisionId)}}));
              }),
              "The current transcript source could not be verified.");
    const JSObject original = composition.capture(params({}));
    EXPECT_EQ(text(original, "transcriptRevisionId"), "(absent)");
    // Exactly one file, the original's, so the refused capture of the revision left no snapshot
    // behind.
    EXPECT_EQ(snapshotFiles(), std::vector<std::string>{*original.get("transcriptSnapshotId")->string() + ".json"});
}

// Starts from a complete detail and spoils one field per pass, first an empty transcript, then a
// null digest. Either one alone must be enough to skip the document.
TEST_F(TranscriptCompositionTest, DetailsWithoutTranscriptStayBare) {
    JSObject detail = store.read(meetingId, "original", std::nullopt).detail;
    for (const auto& [key, value] : std::vector<std::pair<const char*, JSValue>>{
             {"transcript", JSValue("")}, {"transcriptSha256", JSValue(nullptr)}}) {
        SCOPED_TRACE(key);
        const JSObject bare = composition.withDocument(detail.setting(key, value), std::nullopt);
        EXPECT_EQ(text(bare, "transcriptDocument"), "(absent)");
        // Having no transcript is not the same as having lost a snapshot, so the unavailable flag
        // must not appear either.
        EXPECT_EQ(text(bare, "transcriptSnapshotUnavailable"), "(absent)");
    }
}

TEST_F(TranscriptCompositionTest, SavedMeetings) {
    writeRevision();
    const std::string interrupted = uuid(2);
    writeManifest(interrupted, manifestOf(interrupted, "2026-03-01T10:00:00.000Z", "interrupted"));
    writeTranscript(interrupted, transcriptOf(interrupted, {segment("1", 0, "Hello")}));
    const std::string recording = uuid(3);
    writeManifest(recording, manifestOf(recording, "2026-03-01T10:00:00.000Z", "recording"));
    writeTranscript(recording, transcriptOf(recording, {segment("1", 0, "Hello")}));
    // Its writer still claims it, so nothing settles it as cut short.
    const auto writer = CoreFolderClaim::take(files, meeting(recording).string());
    // The variable must stay in scope until the end of the test, since the recording case below
    // depends on the claim being held.
    ASSERT_TRUE(writer.has_value());
    const std::string blank = uuid(4);
    writeManifest(blank, manifestOf(blank));
    // Three spaces: a segment exists and its text is not empty, but it holds nothing to read.
    writeTranscript(blank, transcriptOf(blank, {segment("1", 0, "   ")}));
    const std::string twin = uuid(41);
    writeReprocessing(meetingId, twin, "2026-03-01T12:10:00.000Z");
    const std::string failed = uuid(42);
    writeReprocessing(meetingId, failed, "2026-03-01T12:20:00.000Z");
    const fs::path failedFile = meeting(meetingId) / "transcript-revisions" / (failed + ".json");
    JSValue failedRevision = json(readFile(failedFile));
    failedRevision.object()->set("status", JSValue("failed"));
    // The revision and the transcript inside it each have their own status. Here they differ,
    // failed outside and incomplete inside, and the refusal below shows that the inner one does
    // not make the revision usable.
    failedRevision.object()->get("transcript")->object()->set("status", JSValue("incomplete"));
    failedRevision.object()->set("message", JSValue("The provider stopped."));
    writeFile(failedFile, TranscriptRevisionStore::printed(failedRevision));

    // Turns the outcome into one string: empty for success, the bare message for a
    // TranscriptEnrichmentError, and a prefixed text for any other exception. The prefix makes the
    // comparison fail when the right words arrive in the wrong exception type.
    auto failure = [&](const std::string& id, const std::optional<std::string>& revision) {
        try {
            composition.savedMeeting(id, revision);
        } catch (const TranscriptEnrichmentError& error) {
            return error.message;
        } catch (const std::exception& error) {
            return std::string("other: ") + error.what();
        }
        return std::string();
    };
    EXPECT_EQ(*composition.savedMeeting(interrupted, std::nullopt).get("transcriptStatus")->string(), "incomplete");
    EXPECT_EQ(failure(recording, std::nullopt), "Choose a finished recording with a saved transcript.");
    EXPECT_EQ(failure(blank, std::nullopt), "No finalized transcript text is available for this recording.");
    EXPECT_EQ(failure(meetingId, failed),
              "Choose a completed or incomplete transcript revision with finalized text before generating a brief.");

    const JSObject first = composition.savedMeeting(meetingId, revisionId);
    const JSObject second = composition.savedMeeting(meetingId, twin);
    // The two revisions differ in id and time but share a digest, so neither of those goes into
    // it.
    EXPECT_EQ(text(first, "transcriptSha256"), text(second, "transcriptSha256"));
    // The vector comparison fixes the order of the keys as well as the set, so adding, dropping or
    // moving a key fails here.
    EXPECT_EQ(first.keys(), (std::vector<std::string>{"id", "title", "startedAt", "transcriptStatus", "segmentCount",
                                                      "transcript", "transcriptSha256", "transcriptRevisionId"}));
    EXPECT_EQ(text(first, "transcriptStatus"), "\"completed\"");
    EXPECT_EQ(text(composition.savedMeeting(meetingId, std::nullopt), "transcriptSha256"),
              JSValue(savedDigest(meetingId)).compact());

    // A blank final text cannot be captured.
    EXPECT_EQ(libraryMessage([&] {
                  composition.capture(JSObject{{"meetingId", JSValue(blank)}});
              }),
              "The transcript source could not be verified.");
}

// What a writer killed half-way left in a meeting's revision or snapshot
// folder goes at the first read of the meeting after the restart, whatever
// the read finds; the temporary of a writer that still runs (this process)
// stays.
TEST_F(TranscriptCompositionTest, AKilledWritersTemporariesGoWhenTheMeetingIsFirstRead) {
    using Read = std::function<void(const std::string&)>;
    const Read get = [&](const std::string& id) { composition.get(JSObject{{"meetingId", JSValue(id)}}); };
    struct Case {
        const char* name;
        const char* folder;
        const char* prefix;
        Read read;
    };
    const std::vector<Case> cases = {
        {"revisions, meeting read", "transcript-revisions", ".revision-", get},
        {"revisions, listed", "transcript-revisions", ".revision-",
         [&](const std::string& id) { revisions->list(id); }},
        {"snapshots, meeting read", "transcript-snapshots", ".", get},
    };
    // Each row uses three ids, for the meeting, the dead file and the live file: 60 to 62, then 63
    // to 65, then 66 to 68.
    int next = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A meeting of its own: a folder is cleared once per process.
        const std::string id = uuid(next++);
        writeMeeting(id);
        const fs::path folder = meeting(id) / c.folder;
        fs::create_directories(folder);
        // No process can have a pid past the kernel's largest.
        const std::string dead = std::string(c.prefix) + uuid(next++) + ".orvane-4194305-77.tmp";
        const std::string live = CoreTemporaryFile::name(c.prefix, uuid(next++));
        // Both files hold plain text that is no valid revision or snapshot. What separates them is
        // the name, which carries the id of the writing process.
        writeFile(folder / dead, "left by a crash");
        writeFile(folder / live, "being written");
        // The read has to come after both files are in place, because a later read in this process
        // would not clear the folder again.
        c.read(id);
        EXPECT_FALSE(fs::exists(folder / dead));
        EXPECT_TRUE(fs::exists(folder / live));
    }
}

}  // namespace
}  // namespace orvane
