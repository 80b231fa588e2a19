/*
 * Runs the export against records written by real stores for one saved meeting. The fixture saves
 * the talk and keeps its digest, the write helpers store speaker, chapter and brief records that
 * name a chosen digest, and the exporter reads them back through callbacks. The first test
 * compares whole exports with golden files. The second varies which digest the analyses name and
 * looks for labels, headings and notes in the text. Records must be written before a snapshot is
 * taken, and the digest exists only once the transcript is saved.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Analysis/AnalysisFixtures.hpp"
#include "CoreDomain/Briefs/MeetingNotesStore.hpp"
#include "CoreDomain/Briefs/SummaryRecordFixtures.hpp"
#include "CoreDomain/Exchange/ExchangeFixtures.hpp"
#include "CoreDomain/Exchange/MeetingExport.hpp"
#include "CoreDomain/Exchange/MeetingExportError.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "CoreDomain/TranscriptComposition/TranscriptComposition.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptEnrichmentFixtures.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace {

namespace af = analysis_fixtures;
using namespace library_fixtures;
namespace bf = enrichment_fixtures::bf;
namespace sf = enrichment_fixtures::sf;

// Every mention of the fixtures' transcript digest replaced by `digest`, so
// records made for the fixture transcript name the transcript actually saved.
JSValue forDigest(const JSValue& record, const std::string& digest) {
    // Works on the serialized text, so the digest is replaced at any depth of the record without
    // knowing its fields.
    std::string text = record.compact();
    for (std::size_t at = text.find(bf::transcriptSha); at != std::string::npos;
         at = text.find(bf::transcriptSha, at)) {
        text.replace(at, bf::transcriptSha.size(), digest);
        // Resumes after the inserted digest. Searching from its start would loop forever if the
        // new digest equalled the fixture's own.
        at += digest.size();
    }
    return JSValue::parse(text);
}

// The talk of the shared speaker fixtures saved as a meeting, its speaker
// analysis written by the speaker store and its chapters by the chapters
// store, exported through the real composition.
class MeetingExportGeneratedTest : public LibraryTest {
protected:
    // The clock is captured through the fixture, so a later change to it is seen by the
    // composition.
    exchange_fixtures::RecordingsComposition composed{
        rootText, files, revisions, {&store, [](MeetingLibraryStore*) {}}, [this] { return clock; }, false};
    // These references point into the composition above, so they must stay declared after it:
    // members are initialized in declaration order.
    std::shared_ptr<MeetingLibraryStore>& library = composed.library;
    std::shared_ptr<MeetingSpeakersStore>& speakers = composed.speakers;
    std::shared_ptr<MeetingAnalysisStore<MeetingChaptersRecords>>& chapters = composed.chapters;
    TranscriptComposition& composition = composed.composition;
    // Filled at the end of SetUp; the brief and the requests both copy it.
    std::string digest;

    // The meeting id is set first because every later step uses it, and the digest is read last
    // because it belongs to the transcript just written. The title carries an ampersand and
    // asterisks, so the plain-text and Markdown goldens also cover characters with a meaning in
    // markup.
    void SetUp() override {
        meetingId = bf::meetingId;
        JSObject manifest = manifestOf(meetingId);
        manifest.set("title", JSValue("Intro: Priya & the *team*"));
        writeManifest(meetingId, manifest);
        JSValue::Array segments;
        for (const SpeakerSegment& passage : enrichment_fixtures::talk().passages) segments.push_back(passage.json);
        writeTranscript(meetingId, bf::transcript(std::move(segments)));
        digest = savedDigest(meetingId);
    }

    // Saves the attempts as a whole record: the callback ignores the stored value it is handed and
    // returns the prepared one. No expected version is passed, so the helper works the same
    // whether or not a record is there. The digest may differ from the saved transcript's, which
    // is how a mismatch is set up.
    void writeSpeakers(const JSValue::Array& attempts, const std::string& madeFor) {
        const JSValue record = forDigest(sf::record(attempts), madeFor);
        speakers->update(meetingId, std::nullopt, [&](const JSValue&) { return record; });
    }

    // Chapters "Opening" on the first planned passage and "Answer" on the second.
    void writeChapters(const std::string& attemptId, const std::string& madeFor) {
        // Passages are planned from the transcript as the composition returns it, so the chapter
        // evidence refers to the text that was really saved.
        const JSValue transcript = *composition.get(JSObject{{"meetingId", JSValue(meetingId)}}).get("transcript");
        const std::vector<JSValue> passages = af::plannedPassages(transcript, madeFor);
        // Guards the two index accesses below. A failure leaves only this helper, not the calling
        // test, which then runs on and exports without these chapters.
        ASSERT_GE(passages.size(), 2u);
        const JSValue attempt =
            af::with(af::chapterAttempt(attemptId, "completed", 1, 1,
                                        {af::chapter("6b7c8d9e-0f1a-4b2c-9d3e-4f5a6b7c8d01", "Opening", {passages[0]}),
                                         af::chapter("6b7c8d9e-0f1a-4b2c-9d3e-4f5a6b7c8d02", "Answer", {passages[1]})},
                                        {}, af::coverageOf({0})),
                     "transcriptSha256", JSValue(madeFor));
        // A chapter job's writes: the attempt begins processing, then completes.
        for (const JSValue& next :
             {af::with(af::chapterAttempt(attemptId, "processing", 1, 0), "transcriptSha256", JSValue(madeFor)),
              attempt}) {
            // The version is read again on each pass, since the first update leaves a newer one
            // behind. Reusing the version from before the loop would make the completing write
            // refer to a state that is gone.
            const JSValue version = *chapters->get(meetingId)["version"];
            chapters->update(meetingId, &version, af::overridesRecord(meetingId, {next}, {}, *version.number()));
        }
    }

    // Wires each reader of the exporter to a store of this fixture. The callbacks capture the
    // fixture itself, so the exporter must not outlive the test. Nothing is read here; records are
    // fetched when a snapshot asks for them, so an exporter made before a write would still see
    // it.
    MeetingExport exporter() {
        MeetingExport made;
        made.detail = [this](const JSValue& query) { return JSValue(composition.get(*query.object())); };
        made.summary = [this](const std::string& id, const std::string& summaryId) {
            return MeetingNotesStore(rootText, files, revisions, library).readSavedSummary(id, summaryId);
        };
        made.speakers = [this](const std::string& id) { return speakers->get(id); };
        made.chapters = [this](const std::string& id) { return chapters->get(id); };
        return made;
    }

    // A completed brief of the talk citing both passages, written as a brief
    // run writes it: created pending, then its final checkpoint. Answers the
    // saved record.
    JSValue writeBrief() {
        namespace summaries = testing::summaries;
        // Builds the source ids from the number, so 1 gives "S1", the form the brief's text cites
        // in brackets. The two calls below must keep ids, extraction numbers and citations in
        // step.
        const auto talkSource = [](int n, const char* segmentId, double startMs, double endMs, const char* text) {
            return JSValue::obj({{"id", "S" + std::to_string(n)},
                                 {"segmentId", segmentId},
                                 {"source", "microphone"},
                                 {"startMs", startMs},
                                 {"endMs", endMs},
                                 {"text", text}});
        };
        JSObject done = summaries::record();
        done.set("meetingId", JSValue(meetingId));
        done.set("meetingTitle", JSValue("Intro: Priya & the *team*"));
        done.set("transcriptSha256", JSValue(digest));
        done.set("sources",
                 JSValue(JSValue::Array{talkSource(1, "seg-1", 0, 900, "Hi, I'm Priya."),
                                        talkSource(2, "seg-2", 1000, 3000, "Hello Priya, nice to meet you.")}));
        done.set("extraction", summaries::extractionCiting({1, 2}));
        done.set("text", JSValue("## Decisions\n- Priya leads the *intro* [S1].\n- Everyone met her [S2]."));
        // The pending record starts as a copy of the finished one, so both share identity, digest
        // and sources and differ only in what a run produces: status, text, extraction and finish
        // reason.
        JSObject pending = done;
        pending.set("status", JSValue("pending"));
        pending.set("text", JSValue(""));
        pending.set("extraction", std::nullopt);
        pending.set("finishReason", std::nullopt);
        MeetingNotesStore notes(rootText, files, revisions, library, [this] { return clock; });
        notes.create(JSValue(pending), "System.", "Prompt.");
        notes.saveCheckpoint(JSValue(done), std::nullopt, nullptr);
        // Returns what the store holds rather than the local object, because the caller needs the
        // stored id and update time for its request.
        return notes.readSavedSummary(meetingId, summaries::summaryId);
    }

    // Asks for the transcript by default; a brief request starts from this one and overrides the
    // content.
    JSObject request(const char* format) const {
        return JSObject{{"meetingId", JSValue(meetingId)},
                        {"transcriptSha256", JSValue(digest)},
                        {"format", JSValue(format)},
                        {"content", JSValue("transcript")}};
    }
};

const std::string kChaptersAttempt = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8f";

// Binary mode keeps line endings untouched, so the comparison is byte for byte. A missing file
// reads as an empty string and shows up as a mismatch.
std::string readGolden(const std::string& name) {
    std::ifstream in(std::filesystem::path(test::sourcePath(ORVANE_EXCHANGE_GOLDEN)) / name, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST_F(MeetingExportGeneratedTest, StoredAnalysesAndBriefsExportAsTheGoldenFiles) {
    writeSpeakers({enrichment_fixtures::completed()}, digest);
    writeChapters(kChaptersAttempt, digest);
    const JSValue brief = writeBrief();
    // A brief is named by its id together with its update time, both taken from the stored record,
    // so the request refers to exactly the saved state.
    const auto briefRequest = [&](const char* format) {
        JSObject made = request(format);
        made.set("content", JSValue("brief"));
        made.set("summaryId", *brief["id"]);
        made.set("summaryUpdatedAt", *brief["updatedAt"]);
        return made;
    };
    const struct {
        JSObject request;
        const char* name;
    } exports[] = {{request("text"), "generated-transcript.txt"},
                   {request("markdown"), "generated-transcript.md"},
                   {briefRequest("text"), "generated-brief.txt"},
                   {briefRequest("markdown"), "generated-brief.md"}};
    for (const auto& [exported, name] : exports) {
        const MeetingExportSnapshot snapshot = exporter().snapshot(exported);
        // On a mismatch the actual text goes to the temporary folder under the golden's name; the
        // golden itself is left alone. EXPECT lets the remaining exports run, so one run shows all
        // differences.
        if (snapshot.text != readGolden(name)) {
            std::ofstream(std::filesystem::path(::testing::TempDir()) / name, std::ios::binary) << snapshot.text;
        }
        EXPECT_EQ(snapshot.text, readGolden(name)) << name << " (actual in " << ::testing::TempDir() << ")";
    }
}

// Which analyses reach the export depends only on what the stores hold for
// the saved transcript's digest; analyses of another transcript are simply
// not offered (no suggestion), so they add no warning beyond the caution.
TEST_F(MeetingExportGeneratedTest, OnlyAnalysesOfTheSavedTranscriptAreExported) {
    // Has the length of a SHA-256 in hex but differs from the saved transcript's digest.
    const std::string other(64, '7');
    struct Case {
        const char* name;
        std::optional<std::string> speakersFor;  // none: no speaker record
        std::optional<std::string> chaptersFor;
        bool labels;
        bool headings;
    };
    const std::vector<Case> cases{
        {"no records", std::nullopt, std::nullopt, false, false},
        {"both for the saved transcript", digest, digest, true, true},
        {"speakers for another transcript", other, digest, false, true},
        {"chapters for another transcript", digest, other, true, false},
    };
    // Both headings are part of the expected string, so the caution must be the only note: a
    // further warning would stand between it and "Transcript" and break the match.
    const std::string notes = "\nNotes\n- " + std::string(MeetingExport::captureSourceCaution) + "\n\nTranscript\n";
    for (const Case& row : cases) {
        // All rows share one meeting, so records of the previous row must go first. Removing a
        // file that isn't there is no error, which covers the first row.
        fs::remove(meeting(meetingId) / MeetingSpeakersStore::filename);
        fs::remove(meeting(meetingId) / MeetingChaptersRecords::filename);
        if (row.speakersFor) writeSpeakers({enrichment_fixtures::completed()}, *row.speakersFor);
        if (row.chaptersFor) writeChapters(kChaptersAttempt, *row.chaptersFor);
        const std::string text = exporter().snapshot(request("text")).text;
        // Compares presence with the expected flag, so an unwanted label fails just as a missing
        // one does. In the third row the speaker record names the other digest: no label may
        // appear, while the chapter headings still must.
        EXPECT_EQ(text.find("] Priya · Microphone (source)") != std::string::npos, row.labels) << row.name;
        EXPECT_EQ(text.find("\nOpening\n") != std::string::npos, row.headings) << row.name;
        EXPECT_NE(text.find(notes), std::string::npos) << row.name;
    }
}

}  // namespace
}  // namespace orvane
