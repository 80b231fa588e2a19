/*
 * Checks how saved meetings are read as input for briefs, by writing real manifests, transcripts,
 * revisions and summaries into a temporary library and reading them back through
 * MeetingNotesStore. readMeeting yields the list entry, the transcript with its digest, and a
 * title snapshot, or throws a refusal. listMeetings leaves out what it cannot read instead of
 * throwing. readListDescription takes the transcript digest and looks for a summary made from that
 * same transcript. Tables rebuild the folder before each row, so rows do not depend on one
 * another.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Briefs/BriefLibraryFixtures.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "support/ChangedMembers.hpp"

namespace orvane::brief_library {
namespace {

namespace summaries = testing::summaries;
using testing::arrayOf;
using testing::extraction;
using testing::fact;

using MeetingInput = BriefLibraryTest;

// A valid id that is not the meeting being read, used to stage a manifest or transcript that
// belongs elsewhere.
const std::string otherId = uuid(2);

TEST_F(MeetingInput, ReadMeetingChecksAndStatus) {
    struct Case {
        const char* name;
        std::function<void()> write;
        std::optional<std::string> revision;
        std::string expected;  // a refusal, or the transcript status
    };
    // Returns a writer that creates a good meeting and then changes its manifest, so a row differs
    // from a readable meeting in one respect. change is captured by value because the writer runs
    // later, in the loop.
    const auto withManifest = [this](std::function<void(JSObject&)> change) {
        return [this, change] {
            this->writeMeeting(this->meetingId);
            JSObject manifest = manifestOf(this->meetingId);
            change(manifest);
            this->writeManifest(this->meetingId, manifest);
        };
    };
    // The segments are copied into the writer, but status is held as a view. Pass string literals,
    // which outlive the call.
    const auto withTranscript = [this](JSValue::Array segments, std::string_view status = "completed") {
        return [this, segments, status] {
            this->writeMeeting(this->meetingId);
            this->writeTranscript(this->meetingId, transcriptOf(this->meetingId, segments, status));
        };
    };
    JSValue noFinalFlag = segment("2", 1000, "there");
    noFinalFlag.object()->set("isFinal", std::nullopt);
    const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
    // 500 emoji make 1000 UTF-16 units, although they take 2000 bytes in UTF-8. Adding "a" gives
    // 1001 units. The limit is therefore counted in units, not in bytes or visible characters.
    std::string title500, title501;
    for (int i = 0; i < 500; ++i) title500 += astral;
    title501 = title500 + "a";
    const std::string refused = "Choose a finished recording with a saved transcript.";

    // The status combines several sources: an interrupted recording, a draft segment or an
    // unfinished transcript each give "incomplete", even when the others are complete. A
    // transcript with nothing but white space is refused, as there is no text to summarize.
    const std::vector<Case> cases = {
        {"completed", withManifest([](JSObject&) {}), std::nullopt, "completed"},
        {"interrupted recording", withManifest([](JSObject& m) { m.set("status", JSValue("interrupted")); }),
         std::nullopt, "incomplete"},
        {"recording in progress", withManifest([](JSObject& m) { m.set("status", JSValue("recording")); }),
         std::nullopt, refused},
        {"start not canonical", withManifest([](JSObject& m) { m.set("startedAt", JSValue("2026-03-01T10:00:00Z")); }),
         std::nullopt, refused},
        {"title of 1000 units", withManifest([&](JSObject& m) { m.set("title", JSValue(title500)); }), std::nullopt,
         "completed"},
        {"title of 1001 units", withManifest([&](JSObject& m) { m.set("title", JSValue(title501)); }), std::nullopt,
         refused},
        {"another meeting's id", withManifest([](JSObject& m) { m.set("id", JSValue(otherId)); }), std::nullopt,
         refused},
        {"schema 2", withManifest([](JSObject& m) { m.set("schemaVersion", JSValue(2)); }), std::nullopt, refused},
        {"manifest not an object",
         [this] {
             // The file is valid JSON, but not an object, so it gets a different message from a
             // manifest whose members are wrong.
             this->writeMeeting(this->meetingId);
             writeFile(this->meeting(this->meetingId) / "manifest.json", "[]");
         },
         std::nullopt, "Invalid meeting notes request."},
        {"only white space final", withTranscript({segment("1", 0, " \n\t")}), std::nullopt,
         "No finalized transcript text is available for this recording."},
        // The transcript check refuses it before the status is worked out; its
        // message reaches the caller as a provider error.
        {"segment without isFinal", withTranscript({segment("1", 0, "Hello"), noFinalFlag}), std::nullopt,
         "Invalid transcript segment."},
        {"draft segment", withTranscript({segment("1", 0, "Hello"), segment("2", 900, "there", false)}), std::nullopt,
         "incomplete"},
        {"incomplete transcript", withTranscript({segment("1", 0, "Hello")}, "incomplete"), std::nullopt, "incomplete"},
        {"transcript of another session",
         [this] {
             this->writeMeeting(this->meetingId);
             // The folder and manifest are right and only the session id inside the transcript
             // differs, so the text of another meeting cannot slip into this brief.
             this->writeTranscript(this->meetingId, transcriptOf(otherId, {segment("1", 0, "Hello")}));
         },
         std::nullopt, "The saved transcript does not belong to this recording."},
        {"completed revision",
         [this] {
             this->writeMeeting(this->meetingId);
             this->writeRevision(this->meetingId, revisionId, "completed",
                                 transcriptOf(this->meetingId, {segment("1", 0, "Hi")}));
         },
         revisionId, "completed"},
        {"incomplete revision",
         [this] {
             this->writeMeeting(this->meetingId);
             // The meeting's own transcript stays complete, so "incomplete" can only come from the
             // chosen revision.
             this->writeRevision(this->meetingId, revisionId, "incomplete",
                                 transcriptOf(this->meetingId, {segment("1", 0, "Hi")}, "incomplete"));
         },
         revisionId, "incomplete"},
        {"cancelled revision",
         [this] {
             this->writeMeeting(this->meetingId);
             // The revision has finalized text, yet its cancelled status alone rules it out.
             this->writeRevision(this->meetingId, revisionId, "cancelled",
                                 transcriptOf(this->meetingId, {segment("1", 0, "Hi")}, "incomplete"));
         },
         revisionId,
         "Choose a completed or incomplete transcript revision with finalized text before generating a brief."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the whole meeting, revisions included, because a writer starts from nothing.
        fs::remove_all(meeting(meetingId));
        c.write();
        std::string got;
        const std::string failure =
            failureOf([&] { got = *notes->readMeeting(meetingId, c.revision).entry["transcriptStatus"]->string(); });
        EXPECT_EQ(failure == "ok" ? got : failure, c.expected);
    }
}

TEST_F(MeetingInput, EntryDigestAndTitleSnapshot) {
    writeMeeting(meetingId);
    const std::string transcript = readFile(meeting(meetingId) / "transcript.json");
    // A byte order mark is put in front of the transcript. The file must still be read, and the
    // digest below is that of the text without the mark, so adding one does not cut a meeting off
    // from its earlier briefs.
    writeFile(meeting(meetingId) / "transcript.json", "\xEF\xBB\xBF" + transcript);
    MeetingNotesStore::SavedMeeting read = notes->readMeeting(meetingId, std::nullopt);
    EXPECT_EQ(read.entry.compact(), R"({"id":")" + meetingId +
                                        R"(","title":"Weekly sync","startedAt":"2026-03-01T10:00:00.000Z",)"
                                        R"("transcriptStatus":"completed","segmentCount":2})");
    EXPECT_EQ(read.transcriptSha256, CoreSHA256::hex(std::string_view(transcript)));
    EXPECT_EQ(*read.transcript["status"]->string(), "completed");
    ASSERT_TRUE(read.titleSnapshot);
    EXPECT_EQ(read.titleSnapshot->compact(), R"({"origin":"placeholder","title":"Weekly sync","revision":0})");

    // The revision's digest is that of its transcript printed compactly.
    JSValue revised = transcriptOf(meetingId, {segment("1", 0, "Hi"), segment("2", 900, "you")}, "incomplete");
    // The revision has its own text and status, which lets the assertions tell it apart from the
    // completed transcript still saved beside it.
    writeRevision(meetingId, revisionId, "incomplete", revised);
    read = notes->readMeeting(meetingId, revisionId);
    EXPECT_EQ(read.transcriptSha256, CoreSHA256::hex(std::string_view(SavedTranscript::parse(revised).compact())));
    EXPECT_EQ(*read.transcript["status"]->string(), "incomplete");

    // The optionals are spelled out so that all four tuples have the same type, as the braced list
    // requires. A placeholder title with revision 4 gives a snapshot; a fractional 0.5 gives none,
    // and neither does a title set by the user or generated earlier.
    for (auto [origin, revision, expected] :
         {std::tuple{"placeholder", std::optional<double>(4), std::optional<std::string>(R"("revision":4)")},
          std::tuple{"placeholder", std::optional<double>(0.5), std::optional<std::string>()},
          std::tuple{"user", std::optional<double>(), std::optional<std::string>()},
          std::tuple{"generated", std::optional<double>(), std::optional<std::string>()}}) {
        SCOPED_TRACE(origin);
        JSObject manifest = manifestOf(meetingId);
        manifest.set("titleOrigin", JSValue(origin));
        if (revision) manifest.set("titleRevision", JSValue(*revision));
        writeManifest(meetingId, manifest);
        const auto snapshot = notes->readMeeting(meetingId, std::nullopt).titleSnapshot;
        EXPECT_EQ(snapshot.has_value(), expected.has_value());
        if (snapshot && expected) {
            EXPECT_NE(snapshot->compact().find(*expected), std::string::npos);
        }
    }
}

TEST_F(MeetingInput, ListMeetings) {
    // A library folder that does not exist yet counts as an empty library, not as an error.
    MeetingNotesStore missing((folder.path() / "absent").string(), files, revisions, library);
    EXPECT_TRUE(missing.listMeetings().empty());

    writeMeeting(uuid(1), "2026-03-01T10:00:00.000Z");
    writeMeeting(uuid(2), "2026-03-02T10:00:00.000Z");
    writeMeeting(uuid(3), "2026-03-01T10:00:00.000Z");
    writeMeeting(uuid(4), "2026-03-01T10:00:00.000Z");
    // This would be the newest meeting, but its manifest is cut short on the next line. One
    // damaged meeting must not keep the rest from being listed.
    writeMeeting(uuid(5), "2026-03-03T10:00:00.000Z");
    writeFile(meeting(uuid(5)) / "manifest.json", "{\"schemaVersion\":");
    // Neither a folder whose name is not an id nor a plain file whose name is one may be taken for
    // a meeting.
    fs::create_directories(folder.path() / "not-a-meeting");
    writeFile(folder.path() / uuid(6), "a file");

    // Equal start times keep the order in which the root lists them.
    std::vector<std::string> expected = {uuid(2)};
    for (const std::string& name : files.entries(rootText)) {
        if (name == uuid(1) || name == uuid(3) || name == uuid(4)) expected.push_back(name);
    }
    std::vector<std::string> got;
    for (const JSValue& entry : notes->listMeetings()) got.push_back(*entry["id"]->string());
    EXPECT_EQ(got, expected);
}

// A link at a meeting folder or at one of its files leaves the meeting out,
// whether the port opens files below the held-open root or goes by paths; a
// root reached through a link lists its meetings.
TEST_F(MeetingInput, ListMeetingsLeavesOutLinksBelowTheRoot) {
    test::TempFolder outside("orvane-notes-outside");
    writeMeeting(uuid(1), "2026-03-01T10:00:00.000Z");
    writeMeeting(uuid(2), "2026-03-02T10:00:00.000Z");
    writeMeeting(uuid(3), "2026-03-03T10:00:00.000Z");
    writeMeeting(uuid(4), "2026-03-04T10:00:00.000Z");
    // The files are moved out and linked back, so their contents stay valid and the link is the
    // only reason to leave these meetings out. Meeting 1 is untouched and must remain.
    fs::rename(meeting(uuid(2)) / "manifest.json", outside / "manifest.json");
    fs::create_symlink(outside / "manifest.json", meeting(uuid(2)) / "manifest.json");
    fs::rename(meeting(uuid(3)) / "transcript.json", outside / "transcript.json");
    fs::create_symlink(outside / "transcript.json", meeting(uuid(3)) / "transcript.json");
    fs::rename(meeting(uuid(4)), outside / uuid(4));
    fs::create_directory_symlink(outside / uuid(4), meeting(uuid(4)));
    // Here the link is above the library, not inside it. The same single meeting is expected
    // through this path.
    const fs::path linkedRoot = outside / "library";
    fs::create_directory_symlink(folder.path(), linkedRoot);

    for (const bool below : {false, true}) {
        SCOPED_TRACE(below ? "below the held-open root" : "by paths");
        files.relativeOpens = below;
        int opensBelow = 0;
        files.hook = [&](const std::string& operation, const std::string&) {
            // Counts opens made below the held root; the comparison adds 1 or 0.
            opensBelow += operation == "openReadBelow";
        };
        for (const std::string& root : {rootText, linkedRoot.string()}) {
            SCOPED_TRACE(root);
            const MeetingNotesStore store(root, files, revisions, library);
            std::vector<std::string> got;
            for (const JSValue& entry : store.listMeetings()) got.push_back(*entry["id"]->string());
            EXPECT_EQ(got, std::vector<std::string>{uuid(1)});
        }
        files.hook = nullptr;
        // Proves that each pass took the route it names. Without this, both passes could use the
        // same route and the test would still succeed.
        EXPECT_EQ(opensBelow > 0, below);
    }
}

TEST_F(MeetingInput, ListDescription) {
    writeMeeting(meetingId);
    const std::string digest = savedDigest(meetingId);
    // Makes a completed summary of this transcript whose one fact carries the text expected as the
    // description. Ids follow n, so a larger n means a larger id.
    const auto summary = [&](int n, std::string_view createdAt, std::string_view text) {
        JSObject record = summaries::record();
        record.set("id", JSValue(uuid(100 + n)));
        record.set("meetingId", JSValue(meetingId));
        record.set("transcriptSha256", JSValue(digest));
        record.set("createdAt", JSValue(createdAt));
        record.set("updatedAt", JSValue(createdAt));
        record.set("extraction", extraction(arrayOf({fact(std::string(text), {"S1"})})));
        return record;
    };
    const auto noteFile = [&](const std::string& name) { return meeting(meetingId) / "notes" / name; };
    struct Case {
        const char* name;
        std::function<void()> write;
        std::optional<std::string> expected;
    };
    // A description comes from the newest suitable summary, and doubt gives none. An edited newest
    // brief does not fall back to the older one, a brief of a revision does not speak for the
    // saved transcript, and a folder over its limits is not read in part.
    const std::vector<Case> cases = {
        {"no notes folder", [] {}, std::nullopt},
        {"newest completed",
         [&] {
             writeSummary(meetingId, summary(1, "2026-03-01T11:00:00.000Z", "Older"));
             writeSummary(meetingId, summary(2, "2026-03-01T12:00:00.000Z", "Newer"));
         },
         "Newer"},
        {"tie by smaller id",
         [&] {
             // The larger id is written first, so the result cannot come from the order of
             // writing.
             writeSummary(meetingId, summary(3, "2026-03-01T12:00:00.000Z", "Third"));
             writeSummary(meetingId, summary(2, "2026-03-01T12:00:00.000Z", "Second"));
         },
         "Second"},
        {"newest edited",
         [&] {
             writeSummary(meetingId, summary(1, "2026-03-01T11:00:00.000Z", "Older"));
             JSObject edited = summary(2, "2026-03-01T12:00:00.000Z", "Newer");
             edited.set("originalText", *edited.get("text"));
             edited.set("text", JSValue("Edited by hand."));
             edited.set("editedAt", JSValue("2026-03-01T12:30:00.000Z"));
             writeSummary(meetingId, edited);
         },
         std::nullopt},
        {"made from a revision",
         [&] {
             JSObject revised = summary(1, "2026-03-01T11:00:00.000Z", "Revised");
             revised.set("transcriptRevisionId", JSValue(revisionId));
             writeSummary(meetingId, revised);
         },
         std::nullopt},
        {"another transcript",
         [&] {
             JSObject other = summary(1, "2026-03-01T11:00:00.000Z", "Other");
             // Has the form of a digest, 64 hexadecimal digits, but belongs to no transcript here.
             other.set("transcriptSha256", JSValue(std::string(64, 'b')));
             writeSummary(meetingId, other);
         },
         std::nullopt},
        {"64 names",
         [&] {
             writeSummary(meetingId, summary(1, "2026-03-01T11:00:00.000Z", "Kept"));
             // With the summary this makes 64 names, which is the limit. Files that are not
             // summaries count towards it but do no other harm; the next row adds one more and
             // loses the description.
             for (int i = 0; i < 63; ++i) writeFile(noteFile("other-" + std::to_string(i)), "x");
         },
         "Kept"},
        {"65 names",
         [&] {
             writeSummary(meetingId, summary(1, "2026-03-01T11:00:00.000Z", "Kept"));
             for (int i = 0; i < 64; ++i) writeFile(noteFile("other-" + std::to_string(i)), "x");
         },
         std::nullopt},
        {"24 summaries",
         [&] {
             // 24 summaries are still read, while 25 give no description even though each of them
             // is good.
             for (int n = 1; n <= 24; ++n) writeSummary(meetingId, summary(n, "2026-03-01T11:00:00.000Z", "Many"));
         },
         "Many"},
        {"25 summaries",
         [&] {
             for (int n = 1; n <= 25; ++n) writeSummary(meetingId, summary(n, "2026-03-01T11:00:00.000Z", "Many"));
         },
         std::nullopt},
        {"one file over 2 MiB",
         [&] {
             writeSummary(meetingId, summary(1, "2026-03-01T11:00:00.000Z", "Kept"));
             // 2 MiB is 2,097,152 bytes, so this file is one byte over. It hides the good summary
             // beside it, as the damaged file in the next row does.
             writeFile(noteFile(uuid(150) + ".json"), std::string(2'097'153, ' '));
         },
         std::nullopt},
        {"one damaged file",
         [&] {
             writeSummary(meetingId, summary(1, "2026-03-01T11:00:00.000Z", "Kept"));
             writeFile(noteFile(uuid(150) + ".json"), "{\"schemaVersion\":1");
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the notes are removed. The meeting stays as it was, so digest remains valid for
        // each row.
        fs::remove_all(meeting(meetingId) / "notes");
        c.write();
        EXPECT_EQ(notes->readListDescription(meetingId, digest), c.expected);
    }
    // The digest must be given in lower case; the same digits in upper case are refused rather
    // than converted. The cast to unsigned char is needed because toupper is undefined for
    // negative values.
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(failureOf([&] { notes->readListDescription(meetingId, upper); }),
              "Invalid transcript identity for meeting description.");
    EXPECT_EQ(failureOf([&] { notes->readListDescription("x", digest); }), "Invalid recording or summary identifier.");
}

// The meeting's files can be edited by hand: each member of the manifest or
// transcript, at each depth, taken out or of another kind, is refused or read
// for a brief, alone and in the list.
TEST_F(MeetingInput, EveryMemberOfTheMeetingsFilesChangedStillGetsAnAnswer) {
    writeMeeting(meetingId);
    for (const char* name : {"manifest.json", "transcript.json"}) {
        const fs::path file = meeting(meetingId) / name;
        const std::string written = readFile(file);
        // Each variant is derived from the unchanged text, so exactly one member is off at a time.
        for (const test::ChangedMember& changed : test::changedMembers(json(written))) {
            SCOPED_TRACE(std::string(name) + " " + changed.name);
            writeFile(file, changed.value.compact());
            // Either result is acceptable here, a refusal or a meeting. What the test rules out is
            // a crash or something thrown that is not a std::exception.
            try {
                notes->readMeeting(meetingId, std::nullopt);
            } catch (const std::exception&) {
            }
            // Outside the try on purpose of the rule it checks: the list may drop the meeting but
            // must not throw because of it.
            EXPECT_LE(notes->listMeetings().size(), 1u);
        }
        // Restored before the other file is changed, so that faults in the two files are never
        // combined.
        writeFile(file, written);
    }
    EXPECT_EQ(notes->listMeetings().size(), 1u);
}

}  // namespace
}  // namespace orvane::brief_library
