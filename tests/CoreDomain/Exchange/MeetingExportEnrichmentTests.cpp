/*
 * Checks how a published enrichment, meaning speaker labels and chapters, is merged into the
 * content of a meeting export. Published builds one valid detail and enrichment through the
 * library's reader, apply runs the merge on fresh content, and summary folds the outcome into one
 * line of text that a table of cases can compare. The table edits one part of the valid enrichment
 * per case, so a changed summary points at the rule that part broke. Further tests look at where
 * speaker ids appear and at the speaker members written for a single passage.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Analysis/AnalysisFixtures.hpp"
#include "CoreDomain/Exchange/MeetingExport.hpp"
#include "CoreDomain/Exchange/MeetingExportError.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptEnrichmentFixtures.hpp"

namespace orvane {
namespace {

namespace af = analysis_fixtures;
using namespace enrichment_fixtures;
using sf::edited;
using sf::Step;

const std::string kSpeakerWarning(MeetingExport::speakerWarning);
const std::string kChapterWarning(MeetingExport::chapterWarning);

// The published enrichment of the talk: speakers of one completed attempt and
// two chapters "Opening" (seg-1) and "Answer" (seg-2), read by the library's
// own reader from the records.
struct Published {
    JSObject detail = talkDetail();
    JSValue enrichment;

    Published() {
        Records records;
        records.speakers = sf::record({completed()});
        // The passages are planned from the same transcript and with the same transcriptSha that
        // the attempt below is given, so the chapters and the text they cite belong to one
        // revision. p[0] becomes the evidence of "Opening" and p[1] that of "Answer".
        const std::vector<JSValue> p = af::plannedPassages(*detail.get("transcript"), bf::transcriptSha);
        JSValue attempt =
            af::with(af::chapterAttempt("a1", "completed", 1, 1,
                                        {af::chapter("c1", "Opening", {p[0]}), af::chapter("c2", "Answer", {p[1]})}),
                     "transcriptSha256", JSValue(bf::transcriptSha));
        records.chapters = af::overridesRecord(bf::meetingId, {attempt});
        // Both records must be filled before this read, since the reader gets them through
        // records.sources().
        enrichment = TranscriptEnrichmentReader::read(detail, records.sources(), false);
    }
};

// Holds no "conversation" key at the start, so finding one afterwards proves that the merge wrote
// it. Chapters start empty for the same reason.
JSObject freshContent(const JSObject& detail) {
    return JSObject{{"kind", JSValue("transcript")},
                    {"segments", *(*detail.get("transcript"))["segments"]},
                    {"chapters", JSValue(JSValue::Array{})}};
}

struct Applied {
    JSObject content;
    JSValue::Array warnings;
    // Empty means that nothing was thrown; summary relies on this to tell the two outcomes apart.
    std::string failure;
};

// Needs a detail that is an object, because it is dereferenced before the try block. The
// enrichment may be any value: the "not an object" case passes an array and gets the refusal back
// as text instead of an exception.
Applied apply(const JSValue& detail, const JSValue& enrichment, bool speakerIds = false, bool speakerSegments = true) {
    Applied out{freshContent(*detail.object()), {}, ""};
    try {
        MeetingExport::applyPublishedEnrichment(detail, enrichment, out.content, out.warnings, speakerIds,
                                                speakerSegments);
    } catch (const MeetingExportError& error) {
        out.failure = error.message();
    }
    return out;
}

// Segment labels ("*" for provisional, "-" for none), whether a conversation
// was written, the chapter headings and the warnings (S speakers, C chapters).
std::string summary(const Applied& applied) {
    // A refusal replaces the whole summary, so content left behind by a merge that threw is never
    // compared.
    if (!applied.failure.empty()) return "!" + applied.failure;
    std::string out;
    for (const JSValue& segment : *applied.content.get("segments")->array()) {
        const JSValue* speaker = segment["speaker"];
        out += speaker ? *speaker->string() : "-";
        // Looks only at whether the member is present, not at its value, so a written false would
        // show as "*" too and fail the case.
        if (segment["speakerProvisional"]) out += "*";
        out += "|";
    }
    out += applied.content.has("conversation") ? " conv " : " - ";
    // compact() gives the heading as JSON text with its quotes, and substr cuts the first and last
    // character: "Opening" with quotes has 9 characters, so substr(1, 7) leaves the bare word. A
    // missing heading shows as "?".
    for (const JSValue& chapter : *applied.content.get("chapters")->array())
        out += (chapter["heading"] ? chapter["heading"]->compact().substr(1, chapter["heading"]->compact().size() - 2)
                                   : std::string("?")) +
               "|";
    // This space is added with or without warnings, which is why the expected texts of cases that
    // give none end in a blank.
    out += " ";
    // Any text other than the speaker warning counts as "C". Repeats are kept, so two speaker
    // warnings read "SS".
    for (const JSValue& warning : applied.warnings) out += *warning.string() == kSpeakerWarning ? "S" : "C";
    return out;
}

TEST(MeetingExportEnrichmentTest, SectionsApplyOnlyWhenVerified) {
    const Published published;
    const JSValue detail(published.detail);
    const JSValue& e = published.enrichment;
    // A second route by which speakers are reported unreadable: through the detail's own
    // readIssues, where other cases use the "issues" list of the enrichment. Either one must give
    // the speaker warning even when there is no suggestion to apply.
    JSValue readIssue = detail;
    readIssue.object()->set("transcriptDocument",
                            JSValue::obj({{"readIssues", JSValue::Array{JSValue::obj({{"capability", "speakers"}})}}}));
    // The same evidence with its keys in another order.
    JSObject reordered;
    const JSObject& evidence =
        *(*(*e["chapters"])["effectiveChapters"]->array())[0]["evidence"]->array()->at(0).object();
    // The test comes before the decrement, so the unsigned index never wraps: three keys are
    // visited as 2, 1, 0, and an empty object not at all. The case built from this expects the
    // chapters to be dropped, as key order counts when evidence is compared.
    for (std::size_t k = evidence.keys().size(); k-- > 0;) reordered.set(evidence.keys()[k], evidence.values()[k]);
    // The enrichment has two chapters, at 0 and 1, so writing index 2 appends a copy of the first.
    // It is expected to stay, in list order, after "Answer".
    const JSValue duplicated =
        edited(e, {"chapters", "effectiveChapters", 2}, (*(*e["chapters"])["effectiveChapters"]->array())[0]);

    // Each section stands or falls as a whole, apart from the other. One bad speaker removes both
    // labels and the conversation but leaves the chapters; one bad chapter removes both headings
    // but leaves the speakers. A suggestion of null, "" or false counts as none and gives no
    // warning by itself. An unreadable section and a failed check each add their own warning,
    // hence "SS".
    const struct {
        const char* name;
        // Held by reference, so detail and readIssue have to outlive the table. The enrichment is
        // held by value because edited hands back temporaries.
        const JSValue& detail;
        JSValue enrichment;
        std::string summary;
    } cases[] = {
        {"published", detail, e, "Priya|Speaker 2| conv Opening|Answer| "},
        {"null suggestion", detail, edited(e, {"speakers", "suggestion"}, JSValue(nullptr)), "-|-| - Opening|Answer| "},
        {"empty-text suggestion", detail, edited(e, {"speakers", "suggestion"}, JSValue("")),
         "-|-| - Opening|Answer| "},
        {"falsy suggestion, speakers unreadable", detail,
         edited(edited(e, {"speakers", "suggestion"}, JSValue(false)), {"issues"}, JSValue(JSValue::Array{"speakers"})),
         "-|-| - Opening|Answer| S"},
        {"a read issue names speakers", readIssue, edited(e, {"speakers", "suggestion"}, std::nullopt),
         "-|-| - Opening|Answer| S"},
        {"unreadable and failing: two warnings", readIssue,
         edited(e, {"speakers", "speakers", 1, "stale"}, JSValue(true)), "-|-| - Opening|Answer| SS"},
        {"a passage without annotation", detail, edited(e, {"speakers", "annotations", 1}, std::nullopt),
         "-|-| - Opening|Answer| S"},
        {"a stale speaker", detail, edited(e, {"speakers", "speakers", 1, "stale"}, JSValue(true)),
         "-|-| - Opening|Answer| S"},
        {"a speaker of another source", detail,
         edited(e, {"speakers", "speakers", 0, "source"}, JSValue("system-audio")), "-|-| - Opening|Answer| S"},
        {"a speaker without a text label", detail, edited(e, {"speakers", "speakers", 1, "label"}, JSValue(2)),
         "-|-| - Opening|Answer| S"},
        {"another revision", detail,
         edited(e, {"speakers", "suggestion", "transcriptSha256"}, JSValue(std::string(64, 'e'))),
         "-|-| - Opening|Answer| S"},
        {"provisional but edited", detail,
         edited(edited(e, {"speakers", "speakers", 1, "provisional"}, JSValue(true)),
                {"speakers", "speakers", 1, "edited"}, JSValue(true)),
         "Priya|Speaker 2| conv Opening|Answer| "},
        {"provisional as a word", detail, edited(e, {"speakers", "speakers", 1, "provisional"}, JSValue("yes")),
         "Priya|Speaker 2*| conv Opening|Answer| "},
        {"provisional but introduced", detail, edited(e, {"speakers", "speakers", 0, "provisional"}, JSValue(true)),
         "Priya|Speaker 2| conv Opening|Answer| "},
        {"two chapters on one suggestion chapter", detail, duplicated,
         "Priya|Speaker 2| conv Opening|Answer|Opening| "},
        {"evidence in another key order", detail,
         edited(e, {"chapters", "effectiveChapters", 0, "evidence", 0}, JSValue(std::move(reordered))),
         "Priya|Speaker 2| conv  C"},
        {"a stale chapter state", detail, edited(e, {"chapters", "stale"}, JSValue(true)), "Priya|Speaker 2| conv  C"},
        {"a chapter of another attempt", detail,
         edited(e, {"chapters", "effectiveChapters", 1, "attemptId"}, JSValue("a0")), "Priya|Speaker 2| conv  C"},
        {"a moved chapter", detail, edited(e, {"chapters", "effectiveChapters", 1, "startMs"}, JSValue(1001)),
         "Priya|Speaker 2| conv  C"},
        {"chapters of another meeting", detail, edited(e, {"chapters", "meetingId"}, JSValue(sf::speakerUUID(9))),
         "Priya|Speaker 2| conv  C"},
        {"chapters unreadable", detail,
         edited(edited(e, {"chapters"}, std::nullopt), {"issues"}, JSValue(JSValue::Array{"chapters"})),
         "Priya|Speaker 2| conv  C"},
        {"not an object", detail, JSValue(JSValue::Array{}), "!" + MeetingExportError::failed().message()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(summary(apply(c.detail, c.enrichment)), c.summary) << c.name;
        // Proven the same way without the segments: they stay as they were,
        // and the conversation, chapters and warnings are the same.
        const Applied conversationOnly = apply(c.detail, c.enrichment, false, false);
        // A refused merge has no segments to compare, so only its message is checked, and it must
        // be the same with and without speaker segments.
        if (!conversationOnly.failure.empty()) {
            EXPECT_EQ("!" + conversationOnly.failure, c.summary) << c.name;
            continue;
        }
        EXPECT_EQ(*conversationOnly.content.get("segments"), *freshContent(*c.detail.object()).get("segments"))
            << c.name;
        // What the summary says after its segments.
        const auto afterSegments = [](const Applied& applied) {
            const std::string text = summary(applied);
            std::size_t at = 0;
            // Steps past one "|" per segment, which works as long as no label contains that
            // character. In "Priya|Speaker 2| conv " the bars are at 5 and 15, so the rest starts
            // at 16; in "-|-| conv " it starts at 4. Both leave the same tail.
            for (std::size_t n = applied.content.get("segments")->array()->size(); n > 0; --n)
                at = text.find('|', at) + 1;
            return text.substr(at);
        };
        EXPECT_EQ(afterSegments(conversationOnly), afterSegments(apply(c.detail, c.enrichment))) << c.name;
    }
}

TEST(MeetingExportEnrichmentTest, SpeakerIdsOnlyForTheReadingViews) {
    const Published published;
    const Applied reading = apply(JSValue(published.detail), published.enrichment, true);
    const Applied exported = apply(JSValue(published.detail), published.enrichment, false);
    const JSValue& firstRow = (*(*reading.content.get("conversation"))["rows"]->array())[0];
    // Comparing the key list fixes the order as well as the set, so an extra or moved member
    // fails.
    EXPECT_EQ(firstRow.object()->keys(), (std::vector<std::string>{"id", "role", "speaker", "speakerId", "parts"}));
    EXPECT_EQ(*firstRow["speakerId"]->string(), sf::voice("A"));
    EXPECT_EQ(*(*firstRow["parts"]->array())[0]["speakerId"]->string(), sf::voice("A"));
    // Searches the serialized content, so an id at any depth, in a row or in one of its parts, is
    // found.
    EXPECT_EQ(JSValue(exported.content).compact().find("speakerId"), std::string::npos);
}

TEST(MeetingExportEnrichmentTest, SpeakerFormsOfOnePassage) {
    // One passage whose first run A speaks and whose second run B speaks.
    const sf::Conversation measured =
        sf::conversation({{"seg-m", std::nullopt, 0, 2000, "Good morning all", true,
                           std::vector<sf::RunAt>{{0, 12, 0, 1000}, {12, 16, 1000, 2000}}}},
                         {{"A", 0, 1000}, {"B", 1000, 2000}}, 60'000);
    const SpeakerAnnotation& spans = measured.annotations.at(0);
    // Without runs the measured cases would no longer test split passages, so the test stops here.
    ASSERT_TRUE(spans.spans && !spans.spans->empty());
    const JSValue& segment = measured.passages.at(0).json;
    // The inner function copies both labels, since the parameters are gone by the time it is
    // called. Any id other than A's gets the second label.
    const auto labels = [](std::string a, std::string b) {
        return [a, b](const std::string& id) { return id == sf::voice("A") ? a : b; };
    };
    const auto provisionalB = [](const std::string& id) { return id == sf::voice("B"); };
    // The speaker members of the result: speakerParts as "label[*]@start-end", else speaker[*].
    const auto form = [](const JSValue& value) {
        // Parts and a whole-passage speaker are both written out if present, so a result that
        // wrongly carries both cannot match an expected form.
        std::string out;
        if (const JSValue* parts = value["speakerParts"]) {
            for (const JSValue& part : *parts->array()) {
                out += *part["speaker"]->string() + (part["provisional"] ? "*" : "") + "@" +
                       (*part["textRange"])["start"]->compact() + "-" + (*part["textRange"])["end"]->compact() + " ";
            }
        }
        if (const JSValue* speaker = value["speaker"]) out += "speaker=" + *speaker->string();
        if (value["speakerProvisional"]) out += "*";
        return out;
    };
    // Keeps the measured spans and adds an edit that names B. The expected "speaker=Bo*" shows
    // that an edited annotation's speaker wins over its spans.
    SpeakerAnnotation editedSpans = spans;
    editedSpans.edited = true;
    editedSpans.status = SpeakerStatus::known;
    editedSpans.speakerId = sf::voice("B");
    // The spans are cleared here, and overlap and wholeA start from this copy, so these three can
    // only describe the passage as a whole.
    SpeakerAnnotation unknown = spans;
    unknown.spans.reset();
    unknown.status = SpeakerStatus::unknown;
    unknown.speakerId.reset();
    SpeakerAnnotation overlap = unknown;
    overlap.status = SpeakerStatus::overlap;
    SpeakerAnnotation wholeA = unknown;
    wholeA.status = SpeakerStatus::known;
    wholeA.speakerId = sf::voice("A");
    // "Good morning all" has 16 characters: A's run covers 0-12 and B's 12-16, which includes the
    // space before "all". An empty label is kept in a run, giving "@0-12", because the range still
    // has to be covered, but for a whole passage no speaker member is written. Overlap has a fixed
    // text that does not come from the label function.
    const struct {
        const char* name;
        const SpeakerAnnotation& annotation;
        std::string a;
        std::string form;
    } cases[] = {
        {"measured", spans, "Ana", "Ana@0-12 Bo*@12-16 "},
        {"measured with an empty label", spans, "", "@0-12 Bo*@12-16 "},
        {"edited spans take the whole passage", editedSpans, "Ana", "speaker=Bo*"},
        {"whole passage unknown", unknown, "Ana", ""},
        {"whole passage overlap", overlap, "Ana", "speaker=Overlapping speakers"},
        {"whole passage", wholeA, "Ana", "speaker=Ana"},
        {"whole passage with an empty label", wholeA, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(form(MeetingExport::speakerParts(segment, c.annotation, labels(c.a, "Bo"), provisionalB)), c.form)
            << c.name;
    }
    // A segment that is not an object is refused with an error, not passed through unchanged.
    EXPECT_THROW(MeetingExport::speakerParts(JSValue("x"), spans, labels("Ana", "Bo"), provisionalB),
                 MeetingExportError);
}

}  // namespace
}  // namespace orvane
