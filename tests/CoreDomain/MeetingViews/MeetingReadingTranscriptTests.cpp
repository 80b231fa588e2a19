/*
 * Checks the reading model built from a meeting detail: the status it reports, what becomes notes,
 * turns, chapters and speakers, and which transcripts can be corrected. Small builders make a
 * finished three-line meeting, a test changes a member of its copy, and the result is compared as
 * compact JSON or as the short texts made by the two joining helpers. The enrichment tests start
 * instead from a fixture that runs planned passages and saved records through the enrichment
 * reader before the model sees them. The last test calls the smaller rules for entries, named
 * speakers and duplicates directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Analysis/AnalysisFixtures.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptEnrichmentFixtures.hpp"
#include "CoreDomain/Transcripts/TranscriptEcho.hpp"
#include "CoreDomain/MeetingViews/MeetingReadingRules.hpp"
#include "CoreDomain/Recovery/RecordingRecovery.hpp"
#include "CoreProtocol/Generated/MeetingReading.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {
namespace meeting_reading_transcript_tests {

namespace af = analysis_fixtures;
namespace ef = enrichment_fixtures;
namespace bf = builder_fixtures;
namespace sf = speaker_fixtures;
namespace rules = MeetingReadingRules;

// Has the form the model keeps, 64 lower-case hex digits; the digest cases below vary the letter
// case and the length.
const std::string kDigest(64, 'a');

// Each segment lasts 900 ms, so segments started 1,000 ms apart do not overlap. isFinal is a
// JSValue rather than a bool so that a test can pass a number in its place.
JSValue segment(const std::string& id, double startMs, const std::string& text,
                const std::string& source = "microphone", JSValue isFinal = JSValue(true)) {
    return bf::segment(id, startMs, startMs + 900, text, source, std::move(isFinal));
}

// A finished, correctable meeting over the given segments.
JSObject meeting(JSValue::Array segments) {
    return JSObject{{"id", JSValue(bf::meetingId)},         {"title", "Weekly"},
                    {"recordingStatus", "completed"},       {"transcriptStatus", "completed"},
                    {"transcriptSha256", JSValue(kDigest)}, {"transcript", bf::transcript(std::move(segments))}};
}

// The baseline for most tests: two microphone lines and one from the computer's audio, which as it
// stands is correctable and yields no notes.
JSObject talk() {
    return meeting({segment("m1", 0, "Good morning."), segment("m2", 1000, "Shall we start?"),
                    segment("y1", 2000, "Yes, let's.", "system-audio")});
}

const JSValue& item(const JSValue& view, std::string_view key, std::size_t index) {
    return view[key]->array()->at(index);
}

// Takes the detail by value, so changing it for one case leaves the caller's object as it was.
JSObject with(JSObject detail, std::string_view key, std::optional<JSValue> value) {
    detail.set(key, std::move(value));
    return detail;
}

// Joins the compact JSON of each element with "|", so strings keep their quotes. An element always
// adds some text, which is why an empty result proves an empty list. The key must name an array in
// the view.
std::string texts(const JSValue& view, std::string_view key) {
    std::string out;
    for (const JSValue& item : *view[key]->array()) out += (out.empty() ? "" : "|") + item.compact();
    return out;
}

// "source:text text" per turn, turns joined by " / ".
std::string turns(const JSValue& view) {
    std::string out;
    for (const JSValue& turn : *view["turns"]->array()) {
        out += out.empty() ? "" : " / ";
        // The chapter id follows the source after an "@", and is left out for a turn without one,
        // as in "microphone@chapter-1: Hi".
        out += *turn["source"]->string() + (turn["chapterId"] ? "@" + *turn["chapterId"]->string() : "") + ":";
        for (const JSValue& line : *turn["lines"]->array()) out += " " + *line["text"]->string();
    }
    return out;
}

TEST(MeetingReadingTranscriptTest, TheModelFollowsTheDetailsState) {
    // A null publishedAt with an empty failure means the text is still being prepared. The detail
    // already holds three segments, yet no turns are shown; the digest is still passed on.
    const JSValue preparing =
        rules::transcript(JSValue(with(talk(), "preparation", JSValue::parse(R"({"publishedAt":null,"failure":""})"))));
    EXPECT_EQ(
        preparing.compact(),
        R"({"transcriptSha256":")" + kDigest +
            R"(","status":"preparing","chapters":[],"speakers":[],"turns":[],"notes":[],"correctable":false,"duplicates":[]})");

    // Here the failure has text, which turns the same null publishedAt into "unavailable". This
    // detail has no digest, so the expected JSON has no transcriptSha256 member at all rather than
    // a null one.
    JSObject gone{{"preparation", JSValue::parse(R"({"publishedAt":null,"failure":"source-unavailable"})")},
                  {"transcriptMessage", "The recording's audio is missing."}};
    EXPECT_EQ(
        rules::transcript(JSValue(gone)).compact(),
        R"({"status":"unavailable","chapters":[],"speakers":[],"turns":[],"notes":["The recording's audio is missing."],"correctable":false,"duplicates":[]})");
    // A message that is not a string gives no note instead of being converted to "5".
    EXPECT_EQ(texts(rules::transcript(JSValue(with(gone, "transcriptMessage", JSValue(5)))), "notes"), "");

    const JSValue plain = rules::transcript(JSValue(talk()));
    EXPECT_EQ(*plain["status"], JSValue("completed"));
    EXPECT_EQ(*plain["correctable"], JSValue(true));
    // The two microphone lines stay separate turns although they follow each other from the same
    // source.
    EXPECT_EQ(turns(plain), "microphone: Good morning. / microphone: Shall we start? / system-audio: Yes, let's.");
    // Joining the three texts lets one comparison prove that chapters, speakers and notes are all
    // empty.
    EXPECT_EQ(texts(plain, "chapters") + texts(plain, "speakers") + texts(plain, "notes"), "");
    EXPECT_EQ(*item(item(plain, "turns", 0), "lines", 0)["unclear"], JSValue("unknown")) << plain.compact();
}

TEST(MeetingReadingTranscriptTest, RevisionDigestAndCorrectabilityAreCheckedMemberByMember) {
    // The two "has" flags expect a member to be present or absent; its value is not compared.
    struct Case {
        const char* name;
        JSObject detail;
        bool hasRevision;
        bool hasDigest;
        bool correctable;
    };
    // One segment whose isFinal is the number 1 is enough to make the whole transcript not
    // correctable, even though the segment before it is properly final.
    JSObject finalNumber = talk();
    finalNumber.set("transcript",
                    bf::transcript({segment("m1", 0, "Hi."), segment("m2", 1000, "Ok.", "microphone", JSValue(1))}));
    // Each case departs from the correctable talk in one respect. The revision id has no bearing
    // on correctability, while a malformed digest costs both the digest and the right to correct.
    // Text made of spaces or a newline counts as no text.
    const std::vector<Case> cases{
        {"a revision id is kept when truthy", with(talk(), "transcriptRevisionId", JSValue("rev-1")), true, true, true},
        {"an empty revision id is left out", with(talk(), "transcriptRevisionId", JSValue("")), false, true, true},
        {"a null revision id is left out", with(talk(), "transcriptRevisionId", JSValue()), false, true, true},
        {"an upper-case digest is left out", with(talk(), "transcriptSha256", JSValue(std::string(64, 'A'))), false,
         false, false},
        {"a 63-digit digest is left out", with(talk(), "transcriptSha256", JSValue(std::string(63, 'a'))), false, false,
         false},
        {"a recording still running is not correctable", with(talk(), "recordingStatus", JSValue("recording")), false,
         true, false},
        {"an incomplete transcript is not correctable", with(talk(), "transcriptStatus", JSValue("incomplete")), false,
         true, false},
        {"all-space texts are not correctable",
         with(talk(), "transcript", bf::transcript({segment("m1", 0, "   "), segment("m2", 1000, "\n")})), false, true,
         false},
        {"a numeric isFinal is not correctable", finalNumber, false, true, false},
    };
    for (const Case& c : cases) {
        const JSValue view = rules::transcript(JSValue(c.detail));
        // Looking up a missing key gives a null pointer, so this tells an omitted member from one
        // that is there with an empty or null value.
        EXPECT_EQ(view["transcriptRevisionId"] != nullptr, c.hasRevision) << c.name;
        EXPECT_EQ(view["transcriptSha256"] != nullptr, c.hasDigest) << c.name;
        EXPECT_EQ(*view["correctable"], JSValue(c.correctable)) << c.name;
        // The standalone rule and the view's member must agree, since either can be asked about
        // the same detail.
        EXPECT_EQ(rules::correctable(JSValue(c.detail)), c.correctable) << c.name;
    }
    const JSValue recording = rules::transcript(JSValue(with(talk(), "recordingStatus", JSValue("recording"))));
    // The reported status follows transcriptStatus: a detail whose recordingStatus is "recording"
    // still reads "completed" here.
    EXPECT_EQ(*recording["status"], JSValue("completed"));
    EXPECT_EQ(texts(recording, "duplicates"), "");
    // An incomplete transcript cannot be corrected, but its turns are still shown.
    EXPECT_EQ(
        texts(rules::transcript(JSValue(with(talk(), "transcriptStatus", JSValue("incomplete")))), "turns").empty(),
        false);
    // An empty detail, and a value that is not an object, are answered with false rather than an
    // error.
    EXPECT_FALSE(rules::correctable(JSValue(JSObject{})));
    EXPECT_FALSE(rules::correctable(JSValue("completed")));
}

TEST(MeetingReadingTranscriptTest, NotesAreListedOnceAndCutToAThousandUnits) {
    const std::string note = std::string(999, 'n') + "\xF0\x9F\x98\x80";  // 1,001 units, the pair across the cut
    // The detail holds nothing but the message, which is enough for a note: notes do not depend on
    // a transcript being there.
    const JSValue cut = rules::transcript(JSValue(JSObject{{"transcriptMessage", JSValue(note)}}));
    // The emoji takes two UTF-16 units, numbers 1,000 and 1,001. The cut at 1,000 keeps its first
    // half, which cannot be written as UTF-8 alone and becomes U+FFFD, three bytes but one unit,
    // so the length is still exactly 1,000.
    EXPECT_EQ(*item(cut, "notes", 0).string(), std::string(999, 'n') + "\xEF\xBF\xBD");
    EXPECT_EQ(JSText::length(*item(cut, "notes", 0).string()), 1000);

    // Unavailable sections: the enrichment step's notes pass through in its order.
    JSObject detail = ef::talkDetail();
    detail.set("recordingStatus", JSValue("completed"));
    detail.set("transcriptStatus", JSValue("completed"));
    detail.set("transcriptEnrichment", JSValue::parse(R"({"issues":["speakers","chapters"]})"));
    const JSValue degraded = rules::transcript(JSValue(detail));
    EXPECT_EQ(texts(degraded, "notes"),
              R"("Saved speaker labels could not be verified; capture-source labels are used."|)"
              R"("Saved chapter headings could not be verified and are omitted.")");
    // Losing speaker labels and chapter headings must not cost the reader the lines themselves.
    EXPECT_FALSE(turns(degraded).empty());
}

// The recovery's sentence for lines rebuilt from the record, then for each
// track it left out, is shown with the lines, in the order of the sources;
// the rest of a readable transcript's message stays off the page, as before.
TEST(MeetingReadingTranscriptTest, TheAudioARecoveryLostIsNotedBesideTheLines) {
    // The sentences come from RecordingRecovery itself, so a change of wording there reaches both
    // the message built here and the notes expected from it.
    const std::string ended(RecordingRecovery::transcriptMessage);
    const std::string microphone(RecordingRecovery::lostMicrophoneNote);
    const std::string computer(RecordingRecovery::lostComputerNote);
    const std::string missing(RecordingRecovery::missingComputerNote);
    const std::string rebuilt(RecordingRecovery::rebuiltTranscriptNote);
    // The message is given without the closing sentence that the loop adds; notes is the expected
    // output of texts(), quotes and separators included.
    struct Case {
        const char* name;
        std::string message;
        std::string notes;
    };
    // In the second case the message names the computer's audio before the microphone, yet the
    // microphone's note is expected first: the order is the view's own, not that of the message.
    // The sentence saying why the transcript ended is not a note, so a message holding it alone
    // gives none.
    const std::vector<Case> cases = {
        {"the computer audio lost", ended + " " + computer, JSValue(computer).compact()},
        {"both, the microphone's told last", ended + " " + computer + " " + microphone,
         JSValue(microphone).compact() + "|" + JSValue(computer).compact()},
        {"a missing file", ended + " " + missing, JSValue(missing).compact()},
        {"rebuilt from the record", ended + " " + rebuilt, JSValue(rebuilt).compact()},
        {"rebuilt, with the microphone lost", ended + " " + rebuilt + " " + microphone,
         JSValue(rebuilt).compact() + "|" + JSValue(microphone).compact()},
        {"a completed transcript's own note", computer, JSValue(computer).compact()},
        {"only why it is incomplete", ended, ""},
        {"no message", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JSObject detail = talk();
        detail.set("recordingStatus", JSValue("interrupted"));
        detail.set("transcriptStatus", JSValue("incomplete"));
        // The added sentence makes the notes be found inside a longer message, and it must not
        // appear among them. With no message the member is left unset instead of being set to an
        // empty text.
        if (!c.message.empty()) detail.set("transcriptMessage", JSValue(c.message + " This transcript is incomplete."));
        const JSValue view = rules::transcript(JSValue(detail));
        EXPECT_EQ(texts(view, "notes"), c.notes);
        EXPECT_FALSE(turns(view).empty());
    }
    // Read from the transcript's own message too, as a revision's detail may carry it.
    JSObject revision = talk();
    // The transcript is copied, given its message and put back. The detail itself has no
    // transcriptMessage, so the note can come from nowhere else.
    JSObject saved = *revision.get("transcript")->object();
    saved.set("message", JSValue(ended + " " + microphone));
    revision.set("transcript", JSValue(std::move(saved)));
    EXPECT_EQ(texts(rules::transcript(JSValue(revision)), "notes"), JSValue(microphone).compact());
}

// The published enrichment of the enrichment fixtures' talk: speakers of one
// completed attempt and two chapters, read by the library's own reader.
struct Published {
    JSObject detail = ef::talkDetail();
    JSValue enrichment;

    // Without speakers their record stays at its default, and the reader then reports them as an
    // issue while the chapters are still published.
    explicit Published(bool speakers = true, std::string_view secondHeading = "Answer") {
        ef::Records records;
        if (speakers) records.speakers = sf::record({ef::completed()});
        // The passages are planned from this same detail, and each chapter takes one of them, so
        // the transcript has to yield at least two.
        const std::vector<JSValue> passages = af::plannedPassages(*detail.get("transcript"), bf::transcriptSha);
        JSValue attempt = af::with(af::chapterAttempt("a1", "completed", 1, 1,
                                                      {af::chapter("c1", "Opening", {passages[0]}),
                                                       af::chapter("c2", secondHeading, {passages[1]})}),
                                   "transcriptSha256", JSValue(bf::transcriptSha));
        records.chapters = af::overridesRecord(bf::meetingId, {attempt});
        // Reading must wait until both records are filled in. The result is then stored in the
        // detail, because that is where the reading model looks for it.
        enrichment = TranscriptEnrichmentReader::read(detail, records.sources(), false);
        detail.set("transcriptEnrichment", enrichment);
        detail.set("recordingStatus", JSValue("completed"));
        detail.set("transcriptStatus", JSValue("completed"));
    }
};

TEST(MeetingReadingTranscriptTest, PublishedSpeakersAndChaptersBecomeNamedTurnsAndHeadings) {
    const Published published;
    const JSValue view = rules::transcript(JSValue(published.detail));
    EXPECT_EQ(texts(view, "notes"), "") << view.compact();
    // The view must also be accepted by the generated protocol type, so a member that type cannot
    // decode fails here even when the comparisons below would pass.
    EXPECT_NO_THROW(MeetingReadingTranscript::decode(JSONValue::from(view)));
    // Stops the test if the count is wrong, since item() throws for an index past the end.
    ASSERT_EQ(view["chapters"]->array()->size(), 2u) << view.compact();
    EXPECT_EQ(*item(view, "chapters", 0)["heading"], JSValue("Opening"));
    ASSERT_FALSE(view["speakers"]->array()->empty()) << view.compact();
    const JSValue& firstTurn = item(view, "turns", 0);
    // The chapter was built as "c1", but the turn refers to it as "chapter-1", the id the view
    // lists.
    EXPECT_EQ(*firstTurn["chapterId"], JSValue("chapter-1"));
    ASSERT_NE(firstTurn["speaker"], nullptr) << view.compact();
    // A turn's speaker must carry an id from the view's own speakers list, so that a reader can
    // match the two.
    EXPECT_EQ(*(*firstTurn["speaker"])["id"], *item(view, "speakers", 0)["id"]);
}

TEST(MeetingReadingTranscriptTest, ChaptersWithoutPublishedSpeakersCutTheCaptureSourceTurns) {
    const Published chaptersOnly(false);
    const JSValue view = rules::transcript(JSValue(chaptersOnly.detail));
    EXPECT_EQ(texts(view, "speakers"), "");
    EXPECT_EQ(texts(view, "notes"), R"("Saved speaker labels could not be verified; capture-source labels are used.")");
    // Both lines are from the microphone. The second belongs to the chapter that starts at 1,000
    // ms, and without speakers each turn falls back to its capture source.
    EXPECT_EQ(turns(view),
              "microphone@chapter-1: Hi, I'm Priya. / microphone@chapter-2: Hello Priya, nice to meet you.");
    EXPECT_EQ(texts(view, "chapters"), R"({"id":"chapter-1","heading":"Opening","startMs":0}|)"
                                       R"({"id":"chapter-2","heading":"Answer","startMs":1000})");
}

TEST(MeetingReadingTranscriptTest, EntryNamedAndDuplicatesReadOnlyWellFormedMembers) {
    JSObject detail = talk();
    detail.set("startedAt", JSValue("2026-03-01T10:00:00.000Z"));
    detail.set("segmentCount", JSValue(3));
    // An unknown member must not reach the entry, and neither may the digest and transcript that
    // talk() brings along.
    detail.set("extra", JSValue(1));
    EXPECT_EQ(
        rules::entry(JSValue(detail)).compact(),
        R"({"id":")" + bf::meetingId +
            R"(","title":"Weekly","startedAt":"2026-03-01T10:00:00.000Z","recordingStatus":"completed","transcriptStatus":"completed","segmentCount":3})");
    JSObject full;
    for (std::string_view key : {"segmentCount", "transcriptStatus", "recordingStatus", "durationMs", "endedAt",
                                 "startedAt", "titleOrigin", "title", "id"}) {
        // The keys go in back to front, and the entry must still list them in its own fixed order.
        // Each value is just its key's name, so even durationMs holds text and is kept.
        full.set(key, JSValue(std::string(key)));
    }
    EXPECT_EQ(rules::entry(JSValue(full)).object()->keys(),
              (std::vector<std::string>{"id", "title", "titleOrigin", "startedAt", "endedAt", "durationMs",
                                        "recordingStatus", "transcriptStatus", "segmentCount"}));
    EXPECT_EQ(rules::entry(JSValue("meeting")).compact(), "{}");

    // A speaker is named when edited, introduction or provisional is truthy. Speaker "b" has 0,
    // null and an empty text, which all count as false. The entry without an id and the bare
    // string "d" are passed over, which leaves "a" and "c".
    const JSValue enrichment = JSValue::parse(R"({"speakers":{"speakers":[
        {"id":"a","provisional":{"x":1}},{"id":"b","edited":0,"introduction":null,"provisional":""},
        {"id":"c","introduction":true},{"edited":true},"d"]}})");
    const MeetingReadingCut::Named named = rules::named(&enrichment);
    EXPECT_EQ(named, (MeetingReadingCut::Named{"a", "c"}));
    EXPECT_TRUE(rules::named(nullptr).empty());

    // 1,200 echoes of the far side, the first ten of which lose their text.
    JSValue::Array segments;
    // Each pair shares its words, with the microphone copy 300 ms behind. The number in the text
    // and the ten seconds between pairs keep one pair from matching another.
    for (int i = 0; i < 1200; ++i) {
        const double at = i * 10'000.0;
        const std::string words = "echo number " + std::to_string(i) + " says the same words again";
        JSValue system = segment("y" + std::to_string(i), at, words, "system-audio");
        segments.push_back(system);
        segments.push_back(segment("m" + std::to_string(i), at + 300, words));
    }
    const JSValue echoes(meeting(segments));
    const JSValue::Array found = rules::duplicates(echoes);
    // There are 1,200 matches, but the list ends at 1,000.
    EXPECT_EQ(found.size(), 1000u);
    // EXPECT_EQ does not end the test, so the first element is read only if there is one.
    if (!found.empty()) {
        EXPECT_EQ(found[0].compact(), R"({"systemSegmentId":"y0","systemStartMs":0,"microphoneSegmentId":"m0",)"
                                      R"("microphoneStartMs":300,"text":"echo number 0 says the same words again"})");
    }
    // Candidates that lost a member are skipped after the first 1,000 are taken.
    std::vector<TranscriptEcho::Candidate> candidates = TranscriptEcho::candidates(*echoes["transcript"]);
    ASSERT_EQ(candidates.size(), 1200u);
    for (int i = 0; i < 10; ++i) candidates[i].kept.object()->set("text", std::nullopt);
    // The eleventh candidate gets a string where its suppressed segment should be, which makes it
    // as unusable as the ten without text.
    candidates[10].suppressed = JSValue("m10");
    // The limit applies before the check: 1,000 taken, less the 11 damaged ones, leaves 989. The
    // other 200 candidates do not fill the gaps.
    EXPECT_EQ(rules::duplicates(candidates).size(), 989u);
    EXPECT_TRUE(rules::duplicates(JSValue(JSObject{})).empty());
    // A transcript without a segments member has no duplicates, and neither has a detail without a
    // transcript.
    EXPECT_TRUE(
        rules::duplicates(JSValue(with(talk(), "transcript", JSValue::parse(R"({"status":"incomplete"})")))).empty());
}

}  // namespace meeting_reading_transcript_tests
}  // namespace orvane
