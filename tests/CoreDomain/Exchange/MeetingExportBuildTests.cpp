/*
 * Checks how a whole export is put together: which saved state a request may name, what the file
 * holds, how large it may be and which message a failure gives. A small in-memory meeting takes
 * the place of the stores by filling the callbacks of MeetingExport. Most tests change one field
 * of that meeting or of a valid request and compare the message, where an empty string means
 * success. Calls go through snapshot, which turns other exceptions into an export error, or
 * through build, which lets them out.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>

#include "CoreDomain/Exchange/MeetingExport.hpp"
#include "CoreDomain/Exchange/MeetingExportError.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptEnrichmentFixtures.hpp"

namespace orvane {
namespace {

using namespace enrichment_fixtures;

// Messages are compared in full, so a change of wording in the exporter has to be repeated here.
const std::string kChanged = "The saved meeting or brief changed. Reload it and try exporting again.";
const std::string kPending = "Wait for the brief to finish and save before exporting it.";
const std::string kSourceChanged =
    "The brief's source transcript is unavailable or changed. Reload the meeting before exporting.";
const std::string kReferences =
    "The brief's references no longer match its source transcript. Reload the meeting before exporting.";
const std::string kSummaryId = sf::speakerUUID(41);
// The request must repeat this time character for character, milliseconds included.
const std::string kUpdatedAt = "2024-05-01T10:00:00.000Z";

// A saved meeting: details by revision id ("" for the original), its brief,
// and records without attempts.
struct Meeting {
    std::map<std::string, JSValue> details;
    JSValue brief;

    // Starts as a meeting whose transcript and brief can both be exported, so a test has to break
    // just the one thing it is about.
    Meeting() {
        JSObject original = talkDetail();
        original.set("title", JSValue("Weekly sync"));
        original.set("recordingStatus", JSValue("ready"));
        details[""] = JSValue(original);
        JSObject revised = original;
        // The revision shares the original's content and differs in its id and digest, which is
        // enough to tell which of the two was selected.
        revised.set("transcriptRevisionId", JSValue(sf::speakerUUID(51)));
        revised.set("transcriptSha256", JSValue(std::string(64, 'e')));
        details[sf::speakerUUID(51)] = JSValue(revised);
        brief = JSValue::obj({{"id", kSummaryId},
                              {"status", "completed"},
                              {"updatedAt", kUpdatedAt},
                              {"text", "- Priya joined."},
                              {"providerId", "local"},
                              {"model", "m1"},
                              {"transcriptSha256", bf::transcriptSha},
                              {"sources", JSValue::Array{JSValue::obj({{"id", "S1"},
                                                                       {"source", "microphone"},
                                                                       {"segmentId", "seg-1"},
                                                                       {"startMs", 0},
                                                                       {"endMs", 900},
                                                                       {"text", "Hi, I'm Priya."}})}},
                              {"warnings", JSValue::Array{"The brief's own warning."}}});
    }

    // The callbacks keep a pointer to this meeting, so it must outlive the exporter. In a call
    // such as sized(1).exporter().build(...) the temporary meeting lives until the statement ends,
    // which is long enough.
    MeetingExport exporter() const {
        MeetingExport made;
        made.detail = [this](const JSValue& query) {
            const JSValue* revision = query["transcriptRevisionId"];
            // A missing revision id, or one that is not a string, selects the original under the
            // key "".
            const auto found = details.find(revision && revision->string() ? *revision->string() : "");
            // A plain exception, not an export error, so that tests can see how snapshot maps
            // failures of its sources.
            if (found == details.end()) throw std::runtime_error("no such transcript");
            return found->second;
        };
        made.summary = [this](const std::string&, const std::string& summaryId) {
            if (summaryId != kSummaryId) throw std::runtime_error("no such brief");
            return brief;
        };
        made.speakers = [](const std::string&) { return sf::record(); };
        // With no chapter attempts the exported text has no chapters from these records.
        made.chapters = [](const std::string&) { return JSValue::obj({{"attempts", JSValue::Array{}}}); };
        return made;
    }
};

// Names the original by its digest and leaves out the revision id, which is a complete and valid
// request.
JSObject buildTranscriptRequest(const char* format = "text") {
    return JSObject{{"meetingId", JSValue(bf::meetingId)},
                    {"transcriptSha256", JSValue(bf::transcriptSha)},
                    {"format", JSValue(format)},
                    {"content", JSValue("transcript")}};
}

JSObject buildBriefRequest() {
    // Keeps the meeting and digest of the transcript request, so the brief is exported with the
    // original selected.
    JSObject request = buildTranscriptRequest("markdown");
    request.set("content", JSValue("brief"));
    request.set("summaryId", JSValue(kSummaryId));
    request.set("summaryUpdatedAt", JSValue(kUpdatedAt));
    return request;
}

std::string failure(const Meeting& meeting, const JSObject& request) {
    try {
        meeting.exporter().snapshot(request);
    } catch (const MeetingExportError& error) {
        return error.message();
    }
    return "";
}

// One request against one meeting and the failure it meets, "" for none.
struct BuildCase {
    const char* name;
    // A reference: the meeting has to be a variable that outlives the call to expectFailures.
    const Meeting& meeting;
    JSObject request;
    std::string failure;
};

void expectFailures(std::initializer_list<BuildCase> cases) {
    for (const BuildCase& c : cases) EXPECT_EQ(failure(c.meeting, c.request), c.failure) << c.name;
}

// Revision id and digest must both fit the detail that is loaded. A request cannot fall back to a
// similar transcript, and a meeting that is still recording or has no usable transcript is refused
// with the same message.
TEST(MeetingExportBuildTest, TheMeetingMustStillBeWhatTheRequestNames) {
    Meeting recording;
    recording.details[""].object()->set("recordingStatus", JSValue("recording"));
    Meeting withoutTranscript;
    // The transcript is present but is a string instead of an object, which counts as having none.
    withoutTranscript.details[""].object()->set("transcript", JSValue("x"));
    JSObject revisionless = buildTranscriptRequest();
    // The digest is the one of the revision, so in its case the missing revision id is the sole
    // mismatch.
    revisionless.set("transcriptSha256", JSValue(std::string(64, 'e')));
    JSObject snapshotted = buildTranscriptRequest();
    // The digest is right here; the snapshot id alone causes the refusal.
    snapshotted.set("transcriptSnapshotId", JSValue(std::string(64, 'f')));
    JSObject otherDigest = buildTranscriptRequest();
    otherDigest.set("transcriptSha256", JSValue(std::string(64, 'a')));
    JSObject revised = buildTranscriptRequest();
    revised.set("transcriptRevisionId", JSValue(sf::speakerUUID(51)));
    revised.set("transcriptSha256", JSValue(std::string(64, 'e')));
    Meeting nullRevision;
    nullRevision.details[""].object()->set("transcriptRevisionId", JSValue(nullptr));
    Meeting revisedOnly;
    // Serves the revision under the key "", so a request without a revision id gets a detail that
    // has one.
    revisedOnly.details[""] = revisedOnly.details[sf::speakerUUID(51)];

    const Meeting meeting;
    expectFailures({
        {"the original", meeting, buildTranscriptRequest(), ""},
        {"a saved revision", meeting, revised, ""},
        {"a null revision id counts as none", nullRevision, buildTranscriptRequest(), ""},
        {"no revision id for a detail with one", revisedOnly, revisionless, kChanged},
        {"another digest", meeting, otherDigest, kChanged},
        {"a snapshot the detail does not carry", meeting, snapshotted, kChanged},
        {"still recording", recording, buildTranscriptRequest(), kChanged},
        {"no transcript", withoutTranscript, buildTranscriptRequest(), kChanged},
    });
}

TEST(MeetingExportBuildTest, FingerprintCoversTheDocumentNotTheFormat) {
    const Meeting meeting;
    const MeetingExportSnapshot text = meeting.exporter().snapshot(buildTranscriptRequest("text"));
    // The same request is built twice to show that nothing such as the time of the export enters
    // the result.
    const MeetingExportSnapshot again = meeting.exporter().snapshot(buildTranscriptRequest("text"));
    const MeetingExportSnapshot markdown = meeting.exporter().snapshot(buildTranscriptRequest("markdown"));
    EXPECT_EQ(text, again);
    // The fingerprint stays the same while the text differs, so it identifies the content and not
    // the chosen format.
    EXPECT_EQ(text.fingerprint, markdown.fingerprint);
    EXPECT_NE(text.text, markdown.text);
    EXPECT_TRUE(MeetingExport::isLowerSHA256(text.fingerprint));
    EXPECT_EQ(text.fileName, "Weekly sync - transcript.txt");
    EXPECT_EQ(markdown.fileName, "Weekly sync - transcript.md");
    // Compares the part before the "Transcript" heading. The search needs that word alone on its
    // line, so the "Transcript SHA-256" and "Transcript status" lines above it do not match.
    EXPECT_EQ(text.text.substr(0, text.text.find("\nTranscript\n")),
              "Weekly sync\n\nMeeting: " + bf::meetingId +
                  "\nStarted: 2026-03-01T10:00:00.000Z\nSelected transcript: Original\nTranscript SHA-256: " +
                  bf::transcriptSha +
                  "\nTranscript status: completed\n\nNotes\n- Microphone and app audio identify capture sources, not "
                  "people. Speaker labels and chapter headings may contain mistakes.\n");

    // Any change of the document changes the fingerprint.
    Meeting renamed;
    // A new meeting equals the first one except for this title, so the title alone must move the
    // fingerprint.
    renamed.details[""].object()->set("title", JSValue("Weekly sync 2"));
    EXPECT_NE(renamed.exporter().snapshot(buildTranscriptRequest()).fingerprint, text.fingerprint);
}

// Three different causes end in one message: a segment without a start time, a source that throws,
// and a record of the wrong type. The details of such failures do not reach the caller of
// snapshot.
TEST(MeetingExportBuildTest, OtherFailuresReachTheCallerAsTheGenericMessage) {
    const std::string generic = MeetingExportError::failed().message();
    Meeting untimed;
    untimed.details[""]
        .object()
        ->get("transcript")
        ->object()
        ->get("segments")
        ->array()
        ->at(0)
        .object()
        ->set("startMs", std::nullopt);
    EXPECT_EQ(failure(untimed, buildTranscriptRequest()), generic);
    JSObject missing = buildTranscriptRequest();
    // No detail is stored under this id, so the detail callback throws its runtime_error.
    missing.set("transcriptRevisionId", JSValue(sf::speakerUUID(99)));
    EXPECT_EQ(failure(Meeting(), missing), generic);
    Meeting notAnObject;
    notAnObject.details[""].object()->set("transcriptEnrichment", JSValue(1));
    EXPECT_EQ(failure(notAnObject, buildTranscriptRequest()), generic);
    // build itself lets them through for the caller to map.
    EXPECT_THROW(untimed.exporter().build(buildTranscriptRequest()), std::exception);
}

TEST(MeetingExportBuildTest, TheTextIsBoundedInUTF8Bytes) {
    // One segment of n bytes; the rest of the text has a fixed length.
    const auto sized = [](std::size_t n) {
        Meeting meeting;
        JSValue& segment = meeting.details[""].object()->get("transcript")->object()->get("segments")->array()->at(0);
        // The letter takes one byte in UTF-8, so n letters add exactly n bytes.
        segment.object()->set("text", JSValue(std::string(n, 'a')));
        return meeting;
    };
    // Built with one byte of text, so the size less 1 is what the rest of the document takes.
    const std::size_t fixed = sized(1).exporter().build(buildTranscriptRequest()).text.size() - 1;
    const std::size_t limit = static_cast<std::size_t>(MeetingExport::maximumTextBytes);
    // A text that brings the document exactly to the limit is accepted, and the next line adds one
    // byte and is refused. If the rest takes 300 bytes, the segment may have the limit less 300.
    EXPECT_EQ(sized(limit - fixed).exporter().build(buildTranscriptRequest()).text.size(), limit);
    EXPECT_EQ(failure(sized(limit - fixed + 1), buildTranscriptRequest()),
              "This export exceeds the supported size. Your saved meeting is unchanged.");
}

// The brief must be finished, saved and not blank, and its time must match the request. Its source
// digest and references must also still fit the saved transcript. Different messages tell the user
// whether to wait, to reload, or that the references have moved.
TEST(MeetingExportBuildTest, BriefContent) {
    const Meeting meeting;
    Meeting blank;
    // A brief of white space alone is treated like one that has not finished.
    blank.brief.object()->set("text", JSValue(" \n\t"));
    Meeting pending;
    pending.brief.object()->set("status", JSValue("pending"));
    Meeting unsaved;
    unsaved.brief.object()->set("saveFailed", JSValue(true));
    Meeting reworded;
    reworded.brief.object()->get("sources")->array()->at(0).object()->set("text", JSValue("Hi, I am Priya."));
    Meeting moved;
    // The text is unchanged here, but the segment it points to is not in the transcript.
    moved.brief.object()->get("sources")->array()->at(0).object()->set("segmentId", JSValue("seg-7"));
    Meeting otherSource;
    otherSource.brief.object()->set("transcriptSha256", JSValue(std::string(64, 'a')));
    Meeting snapshotted;
    snapshotted.brief.object()->set("transcriptSnapshotId", JSValue(std::string(64, 'f')));
    JSObject withoutMillis = buildBriefRequest();
    // The times are compared as text, so the same moment without its milliseconds is refused.
    withoutMillis.set("summaryUpdatedAt", JSValue("2024-05-01T10:00:00Z"));
    expectFailures({
        {"a saved brief", meeting, buildBriefRequest(), ""},
        {"white space only", blank, buildBriefRequest(), kPending},
        {"pending", pending, buildBriefRequest(), kPending},
        {"not saved", unsaved, buildBriefRequest(), kPending},
        {"the same instant written another way", meeting, withoutMillis, kChanged},
        {"a reference whose text changed", reworded, buildBriefRequest(), kReferences},
        {"a reference to a missing passage", moved, buildBriefRequest(), kReferences},
        {"a source of another digest", otherSource, buildBriefRequest(), kSourceChanged},
        {"a source snapshot the detail does not carry", snapshotted, buildBriefRequest(), kSourceChanged},
    });

    // Warnings in order: the caution, the brief's own, then the generated-notes caution.
    JSValue::Array warnings{"first"};
    // Appends to the caller's list, so "first" keeps its place at the front.
    const JSValue content = meeting.exporter().briefContent(buildBriefRequest(), warnings);
    EXPECT_EQ(
        JSValue(warnings).compact(),
        R"(["first","The brief's own warning.","Generated notes can contain mistakes. Verify their transcript references before acting."])");
    // The comparison covers the order of the keys too, so a moved field fails as well as a missing
    // one.
    EXPECT_EQ(content.object()->keys(),
              (std::vector<std::string>{"kind", "id", "status", "outdated", "updatedAt", "text", "provider", "model",
                                        "sourceSha256", "sources"}));
    // The request selects the original, which is the transcript the brief was made from.
    EXPECT_EQ(*content["outdated"]->boolean(), false);

    // A brief of the original transcript exported with a later revision selected.
    JSObject revised = buildBriefRequest();
    revised.set("transcriptRevisionId", JSValue(sf::speakerUUID(51)));
    // The request now selects the revision, while the brief still carries the digest of the
    // original. The original is still there to check the references against, so the export
    // succeeds and is marked as outdated.
    revised.set("transcriptSha256", JSValue(std::string(64, 'e')));
    const MeetingExportSnapshot outdated = meeting.exporter().snapshot(revised);
    // The full stop carries a backslash because a brief request asks for Markdown, where the
    // warning text is escaped.
    EXPECT_NE(outdated.text.find("- This brief is outdated for the selected transcript\\."), std::string::npos);
    EXPECT_NE(outdated.text.find("Status: completed \u00B7 Outdated\n"), std::string::npos);
    EXPECT_EQ(outdated.fileName, "Weekly sync - brief.md");
}

}  // namespace
}  // namespace orvane
