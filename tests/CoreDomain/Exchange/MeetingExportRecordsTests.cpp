/*
 * Tests how stored speaker and chapter records are turned into labels, conversation, headings and
 * warnings for one chosen transcript. Each table case feeds records through stub readers, runs the
 * speaker step and then the chapter step on the same content, and squeezes the result into one
 * short string to compare. Further checks cover heading overrides, and a second test pins the
 * exact key built from a chapter's evidence.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Analysis/AnalysisFixtures.hpp"
#include "CoreDomain/Exchange/MeetingExport.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptEnrichmentFixtures.hpp"

namespace orvane {
namespace {

namespace af = analysis_fixtures;
using namespace enrichment_fixtures;

// Written out in full here, so a change of the exporter's wording fails the test. The digest of
// results below recognises these warnings by exact text.
const std::string kNoSpeakers =
    "No completed speaker analysis matches the selected transcript; capture-source labels are used.";
const std::string kNoChapters =
    "No completed chapter analysis matches the selected transcript; chapter headings are omitted.";

const JSObject kRequest{{"meetingId", JSValue(bf::meetingId)}, {"transcriptSha256", JSValue(bf::transcriptSha)}};

// Built on first use and kept for the whole run, so the reference stays valid for callers and for
// the default argument below.
const JSValue& talkTranscript() {
    static const JSValue transcript = *talkDetail().get("transcript");
    return transcript;
}

// The two ids name chapters, while the passages stay the same. Attempts made with different ids
// thus cover identical text, which the last override check relies on.
JSValue chapterAttempt(const std::string& id, const std::string& first = "c1", const std::string& second = "c2") {
    const std::vector<JSValue> p = af::plannedPassages(talkTranscript(), bf::transcriptSha);
    return af::with(af::chapterAttempt(id, "completed", 1, 1,
                                       {af::chapter(first, "Opening", {p[0]}), af::chapter(second, "Answer", {p[1]})}),
                    "transcriptSha256", JSValue(bf::transcriptSha));
}

struct Outcome {
    JSObject content;
    JSValue::Array warnings;
};

// Runs both steps as an export would, but on content prepared here. An absent record makes its
// reader throw, which stands for a record that can't be read; a wrong meeting id throws too, so
// the lookup key is checked as well.
Outcome legacy(std::optional<JSValue> speakers, std::optional<JSValue> chapters,
               const JSValue& transcript = talkTranscript(), JSValue::Array extraSegments = {}) {
    MeetingExport exporter;
    exporter.speakers = [speakers](const std::string& meetingId) {
        if (meetingId != bf::meetingId || !speakers) throw std::runtime_error("unreadable");
        return *speakers;
    };
    exporter.chapters = [chapters](const std::string& meetingId) {
        if (meetingId != bf::meetingId || !chapters) throw std::runtime_error("unreadable");
        return *chapters;
    };
    // The content starts from the talk's segments even when another transcript is passed in. Extra
    // segments go only into the content, so a case can let the two disagree on purpose.
    JSValue::Array segments = *talkTranscript()["segments"]->array();
    for (JSValue& extra : extraSegments) segments.push_back(std::move(extra));
    Outcome out{JSObject{{"kind", JSValue("transcript")},
                         {"segments", JSValue(std::move(segments))},
                         {"chapters", JSValue(JSValue::Array{})}},
                {}};
    // Speakers run before chapters and append to the same list, which is why the expected strings
    // show speaker warnings first.
    exporter.legacySpeakers(kRequest, transcript, out.content, out.warnings);
    exporter.legacyChapters(kRequest, transcript, out.content, out.warnings);
    return out;
}

// Labels ("-" for none) | conversation | headings | warnings (S, C, or the
// no-match sentences as NS and NC).
std::string summary(const Outcome& outcome) {
    // Example: two unlabelled segments, no conversation, no chapters and both no-match warnings
    // give "-|-| -  NSNC". The double space is where headings would stand.
    std::string out;
    for (const JSValue& segment : *outcome.content.get("segments")->array()) {
        out += segment["speaker"] ? *segment["speaker"]->string() : "-";
        out += "|";
    }
    out += outcome.content.has("conversation") ? " conv " : " - ";
    // Headings are printed as JSON, so text appears in quotes and a null heading as a bare null;
    // the two can't be confused.
    for (const JSValue& chapter : *outcome.content.get("chapters")->array()) out += chapter["heading"]->compact() + "|";
    out += " ";
    for (const JSValue& warning : outcome.warnings) {
        const std::string& text = *warning.string();
        // Any text not recognised here counts as C, so an unexpected warning still changes the
        // result, though under that letter.
        out += text == kNoSpeakers                     ? "NS"
               : text == kNoChapters                   ? "NC"
               : text == MeetingExport::speakerWarning ? "S"
                                                       : "C";
    }
    return out;
}

// Completed by default; only the id and the digest vary, so a case can make an attempt miss the
// transcript by its digest alone.
JSValue speakerAttempt(const std::string& id, const std::string& sha = bf::transcriptSha) {
    return af::with(sf::attempt(id, "completed", {talk().results[0]}), "transcriptSha256", JSValue(sha));
}

TEST(MeetingExportRecordsTest, SpeakerAndChapterRecordsOfTheSelectedTranscript) {
    const JSValue chapters = af::overridesRecord(bf::meetingId, {chapterAttempt("a1")});
    const JSValue noChapters = af::overridesRecord(bf::meetingId, {});
    const std::string x = sf::speakerUUID(31);
    const std::string y = sf::speakerUUID(32);
    // The status set here is "failed". The attempt stands after a completed one in its record, and
    // the expected label "Old" shows that the earlier one is then used.
    const JSValue processing = af::with(speakerAttempt(y), "status", JSValue("failed"));
    // A second transcript passage the chapter attempt never saw.
    JSValue resegmented = talkTranscript();
    // The copied passage gets an id of its own, so the transcript has one segment more than the
    // chapter attempt covers. That alone turns the expected result into a chapter warning without
    // headings.
    resegmented.object()->get("segments")->array()->push_back((*talkTranscript()["segments"]->array())[1]);
    resegmented.object()->get("segments")->array()->back().object()->set("id", JSValue("seg-3"));
    // Goes only into the content, not into the transcript. It is expected to stay unlabelled, "-",
    // without any warning and without disturbing the other labels.
    const JSValue extra = JSValue::obj({{"id", "seg-9"},
                                        {"source", "microphone"},
                                        {"text", "Later"},
                                        {"startMs", 5000},
                                        {"endMs", 6000},
                                        {"isFinal", true}});

    // Labels count only for the attempt they name: with x stored and the label made for y, the
    // result stays "Speaker 1". In the no-match case the speaker attempt differs by digest, but
    // the chapter attempt only by revision id, so a matching digest is not enough for chapters.
    // Records with no attempts at all give no warning, unlike records whose attempts don't match.
    const struct {
        const char* name;
        std::optional<JSValue> speakers;
        std::optional<JSValue> chapters;
        std::string summary;
        // Null selects the talk's transcript. Otherwise it points at a local of this test, which
        // outlives the table.
        const JSValue* transcript = nullptr;
        bool extraSegment = false;
    } cases[] = {
        {"records without attempts", sf::record(), noChapters, "-|-| -  "},
        {"identity labels", sf::record({speakerAttempt(x)}), chapters,
         "Speaker 1|Speaker 2| conv \"Opening\"|\"Answer\"| "},
        {"a saved label", sf::record({speakerAttempt(x)}, {sf::label(x, sf::voice("A"), "Ana")}), noChapters,
         "Ana|Speaker 2| conv  "},
        {"a label of another attempt", sf::record({speakerAttempt(x)}, {sf::label(y, sf::voice("A"), "Ana")}),
         noChapters, "Speaker 1|Speaker 2| conv  "},
        {"the later of two matching attempts",
         sf::record({speakerAttempt(x), speakerAttempt(y)},
                    {sf::label(x, sf::voice("A"), "Old"), sf::label(y, sf::voice("A"), "New")}),
         noChapters, "New|Speaker 2| conv  "},
        {"a failed later attempt is skipped",
         sf::record({speakerAttempt(x), processing}, {sf::label(x, sf::voice("A"), "Old")}), noChapters,
         "Old|Speaker 2| conv  "},
        {"no attempt of this transcript", sf::record({speakerAttempt(x, std::string(64, 'e'))}),
         af::overridesRecord(bf::meetingId, {af::with(chapterAttempt("a1"), "transcriptRevisionId", JSValue("r9"))}),
         "-|-| -  NSNC"},
        {"unreadable records", std::nullopt, std::nullopt, "-|-| -  SC"},
        {"a passage the attempt never saw", sf::record({speakerAttempt(x)}), chapters,
         "Speaker 1|Speaker 2|-| conv \"Opening\"|\"Answer\"| ", nullptr, true},
        {"coverage of another segmentation", sf::record(), chapters, "-|-| -  C", &resegmented},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(summary(legacy(c.speakers, c.chapters, c.transcript ? *c.transcript : talkTranscript(),
                                 c.extraSegment ? JSValue::Array{extra} : JSValue::Array{})),
                  c.summary)
            << c.name;
    }

    // Overrides: a null heading stays null; one made on an earlier attempt
    // reaches the matching attempt's chapter over the same text.
    JSValue nullOverride = af::chapterOverride("a1", "c1", "x");
    nullOverride.object()->set("heading", JSValue(nullptr));
    EXPECT_EQ(summary(legacy(sf::record(), af::overridesRecord(bf::meetingId, {chapterAttempt("a1")}, {nullOverride}))),
              "-|-| - null|\"Answer\"| ");
    // This attempt has another revision and other chapter ids, so it does not match the request
    // itself. Its x2 covers the same passage as c2 of the matching attempt, so the override
    // "Reply" is expected in place of "Answer", while "Opening" stays.
    const JSValue earlier = af::with(chapterAttempt("a0", "x1", "x2"), "transcriptRevisionId", JSValue("r0"));
    EXPECT_EQ(summary(legacy(sf::record(), af::overridesRecord(bf::meetingId, {earlier, chapterAttempt("a1")},
                                                               {af::chapterOverride("a0", "x2", "Reply")}))),
              "-|-| - \"Opening\"|\"Reply\"| ");
}

// The key is compact JSON compared as a whole string, so field order and null placeholders are
// part of what is pinned.
TEST(MeetingExportRecordsTest, ChapterSourceKeysJoinTouchingEvidence) {
    const auto item = [](double textStart, double textEnd, const char* text) {
        return JSValue::obj({{"transcriptSha256", "d"},
                             {"source", "microphone"},
                             {"segmentId", "s1"},
                             {"textStart", textStart},
                             {"textEnd", textEnd},
                             {"startMs", 0},
                             {"endMs", 900},
                             {"text", text}});
    };
    const auto chapter = [](JSValue::Array evidence) { return JSValue::obj({{"evidence", std::move(evidence)}}); };
    // The first item ends at 3 where the second starts, so they become one entry from 0 to 7 with
    // the texts joined. Below, the second starts at 4, and that gap of one keeps two entries.
    EXPECT_EQ(MeetingExport::chapterSourceKey(chapter({item(0, 3, "Hi,"), item(3, 7, " I'm")})),
              R"([["d",null,"microphone","s1",0,7,0,900,"Hi, I'm"]])");
    EXPECT_EQ(MeetingExport::chapterSourceKey(chapter({item(0, 3, "Hi,"), item(4, 7, "I'm")})),
              R"([["d",null,"microphone","s1",0,3,0,900,"Hi,"],["d",null,"microphone","s1",4,7,0,900,"I'm"]])");
    // Evidence that isn't an object still yields an entry, with null fields and empty text,
    // instead of an error. A chapter with no evidence field gives an empty list.
    EXPECT_EQ(MeetingExport::chapterSourceKey(chapter({JSValue(1)})),
              R"([[null,null,null,null,null,null,null,null,""]])");
    EXPECT_EQ(MeetingExport::chapterSourceKey(JSValue::obj({})), "[]");
}

}  // namespace
}  // namespace orvane
