/*
 * Checks the two steps of correcting a transcript: parsing a list of replacement texts, and
 * applying it to a saved transcript. TranscriptCorrections::parse judges the list alone, while
 * apply takes both as raw JSON, validates the transcript first and then the list, matches each
 * record to a segment by source and id, and returns a corrected transcript. As messages are
 * compared in full, these tests also fix the order in which the checks run.
 */
#include <gtest/gtest.h>

#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptCorrections.hpp"
#include "TranscriptFixtures.hpp"

namespace orvane {
namespace {

using namespace transcript_fixtures;

constexpr const char* kInvalid = "Choose valid transcript text corrections.";

// Three segments, where id 1 occurs on both tracks so that a match by id alone would be noticed.
// The first has words and textRuns, which a correction must remove. Its range 0 to 4 covers the
// four characters of "café", which take five bytes in UTF-8.
JSValue base() {
    JSValue rich = json(
        R"({"id":"1","source":"microphone","startMs":0,"endMs":1000,"text":"caf\u00e9 time","isFinal":true,)"
        R"("words":[{"id":"w","textRange":{"start":0,"end":4},"timing":null,"confidence":null}],)"
        R"("textRuns":[{"id":"r","textRange":{"start":0,"end":4},"timing":{"meetingRange":{"startMs":0,"endMs":10},"origin":"recognizer"},"confidence":null}],)"
        R"("timingSource":"result-range"})");
    return transcript(
        {rich, segment("1", "system-audio", 0, 500, "other"), segment("2", "microphone", 600, 900, "kept")});
}

TEST(TranscriptCorrections, ParseRules) {
    struct Case {
        const char* list;
        const char* message;
    };
    // Apart from the size limit, one message covers the whole list. Empty text is valid, since it
    // blanks a segment, but a missing or null text is not. An unknown member is refused here,
    // whereas the saved transcript parser drops it. Two records clash when source and segmentId
    // both match, so the same id on two sources passes.
    const Case cases[] = {
        {R"([])", kInvalid},
        {R"({})", kInvalid},
        {R"([{"source":"microphone","segmentId":"1","text":""}])", ""},
        {R"([{"source":"microphone","segmentId":"1","text":"a","x":1}])", kInvalid},
        {R"([{"source":"microphone","segmentId":"1"}])", kInvalid},
        {R"([{"source":"microphone","segmentId":"1","text":null}])", kInvalid},
        {R"([{"source":"microphone","segmentId":"","text":"a"}])", kInvalid},
        {R"([{"source":"speaker","segmentId":"1","text":"a"}])", kInvalid},
        {R"([{"source":"microphone","segmentId":"1","text":"a"},{"source":"microphone","segmentId":"1","text":"b"}])",
         kInvalid},
        {R"([{"source":"microphone","segmentId":"1","text":"a"},{"source":"system-audio","segmentId":"1","text":"b"}])",
         ""},
        {R"([3])", kInvalid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf([&] { TranscriptCorrections::parse(json(c.list)); }), c.message) << c.list;
    }
    // Records come back in the normalized member order.
    EXPECT_EQ(JSValue(TranscriptCorrections::parse(json(R"([{"text":"t","segmentId":"1","source":"microphone"}])")))
                  .compact(),
              R"([{"source":"microphone","segmentId":"1","text":"t"}])");
}

TEST(TranscriptCorrections, TextLimitCountsAllRecords) {
    JSValue::Array list;
    for (int i = 0; i < 129; ++i) {
        // Records 0 to 127 hold 32,768 bytes each, 4,194,304 in total, and record 128 adds the one
        // byte that breaks the limit.
        list.push_back(JSValue(JSObject{{"source", JSValue("microphone")},
                                        {"segmentId", JSValue(std::to_string(i))},
                                        {"text", JSValue(std::string(i == 128 ? 1 : 32'768, 'a'))}}));
    }
    EXPECT_EQ(messageOf([&] { TranscriptCorrections::parse(JSValue(list)); }),
              "The transcript corrections exceed the supported text limit.");
    // Without that last record the list sits exactly on the limit and passes.
    list.pop_back();
    EXPECT_EQ(messageOf([&] { TranscriptCorrections::parse(JSValue(list)); }), "");
}

TEST(TranscriptCorrections, ApplyRules) {
    struct Case {
        JSValue transcript;
        const char* corrections;
        const char* message;
    };
    // The first record names id 2 on system-audio, but id 2 exists on the microphone alone, so
    // nothing matches. Text that differs just in how é is composed counts as unchanged. In the
    // fifth case the corrected segment is final and another one is not, which is enough to refuse
    // the whole transcript.
    const Case cases[] = {
        {base(), R"([{"source":"system-audio","segmentId":"2","text":"x"}])",
         "A transcript correction refers to text that is no longer available."},
        {base(), R"([{"source":"microphone","segmentId":"1","text":"caf\u00e9 time"}])",
         "A transcript correction must change the saved text."},
        {base(), R"([{"source":"microphone","segmentId":"1","text":"cafe\u0301 time"}])",
         "A transcript correction must change the saved text."},
        {with(base(), "status", JSValue("incomplete")), R"([{"source":"microphone","segmentId":"2","text":"x"}])",
         "Only a completed transcript with finalized text can be corrected."},
        {transcript({segment("1", "microphone", 0, 1, "a"), segment("2", "microphone", 0, 1, "b", false)}),
         R"([{"source":"microphone","segmentId":"1","text":"x"}])",
         "Only a completed transcript with finalized text can be corrected."},
        // The transcript is checked before the list.
        {with(base(), "status", JSValue("incomplete")), R"([])",
         "Only a completed transcript with finalized text can be corrected."},
        {json("{}"), R"([])", "Choose a valid saved, completed or incomplete transcript."},
    };
    for (const Case& c : cases) {
        // The list is passed unparsed, so apply has to run the parse rules itself; the two cases
        // with an empty list show that the transcript's error wins.
        EXPECT_EQ(messageOf([&] { TranscriptCorrections::apply(c.transcript, json(c.corrections)); }), c.message)
            << c.corrections;
    }
}

TEST(TranscriptCorrections, CorrectedSegmentLosesWordsAndRuns) {
    // Two records in one call, one that empties a text and one that replaces it.
    const JSValue corrected = TranscriptCorrections::apply(
        base(),
        json(
            R"([{"source":"microphone","segmentId":"1","text":""},{"source":"microphone","segmentId":"2","text":"new"}])"));
    const auto& segments = *corrected["segments"]->array();
    // Blanking a text keeps its segment in the list. The size is asserted fatally because the
    // lines below index into the array.
    ASSERT_EQ(segments.size(), 3u);
    // The words and textRuns described the old text and are gone, while the times, the final flag
    // and timingSource survive.
    EXPECT_EQ(
        segments[0].compact(),
        R"({"id":"1","source":"microphone","startMs":0,"endMs":1000,"text":"","isFinal":true,"timingSource":"result-range"})");
    // Shares id 1 with a corrected segment but sits on the other track, so it must be untouched.
    EXPECT_EQ(segments[1], base()["segments"]->array()->at(1));
    EXPECT_EQ(*segments[2]["text"]->string(), "new");
    // The blanked segment no longer counts as spoken, which leaves "other" and "new".
    EXPECT_EQ(SavedTranscript::spokenSegmentCount(&corrected), 2u);
}

TEST(TranscriptCorrections, CorrectionsThatOverflowTheTranscriptFail) {
    // The 128 full segments use up the 4,194,304 bytes, and the empty last one adds nothing, so
    // the transcript is valid before the correction.
    JSValue::Array segments;
    for (int i = 0; i < 128; ++i)
        segments.push_back(segment(std::to_string(i), "microphone", 0, 1, std::string(32'768, 'a')));
    segments.push_back(segment("last", "microphone", 0, 1, ""));
    // The transcript and the one-letter list each pass alone. Their result is one byte too long,
    // so the text limit has to be tested again on the corrected transcript, and the error is the
    // transcript's, not the list's.
    EXPECT_EQ(messageOf([&] {
                  TranscriptCorrections::apply(transcript(segments),
                                               json(R"([{"source":"microphone","segmentId":"last","text":"x"}])"));
              }),
              "The saved transcript exceeds the supported text limit.");
}

}  // namespace
}  // namespace orvane
