/*
 * Checks which transcript segments TranscriptSegments accepts, and in what form it returns them.
 * Helper functions build segments, words and text runs as JSON text instead of values, so a case
 * can hold wrong types, missing members or odd member order. One table pairs such text with the
 * expected error, and an empty error means that the segment passes. The remaining tests cover the
 * normal member order and the alignment check for an empty list of runs.
 */
#include <gtest/gtest.h>

#include "CoreDomain/Transcripts/TranscriptAlignment.hpp"
#include "CoreDomain/Transcripts/TranscriptSegments.hpp"
#include "TranscriptFixtures.hpp"

namespace orvane {
namespace {

using namespace transcript_fixtures;

// One text per level: a fault in the words or text runs is reported with its own message and not
// as an invalid segment.
constexpr const char* kSegment = "Invalid transcript segment.";
constexpr const char* kWord = "Invalid transcript word alignment.";
constexpr const char* kRun = "Invalid transcript text-run alignment.";

// timing and confidence are pasted in as JSON text, so "null" means a JSON null and needs no
// quotes inside. The default timing of 0 to 100 lies within the 0 to 1000 that seg() uses, which
// keeps it valid unless a case changes one of them.
std::string word(std::string_view id, int start, int end,
                 std::string_view timing = R"({"meetingRange":{"startMs":0,"endMs":100},"origin":"recognizer"})",
                 std::string_view confidence = "null") {
    return std::string(R"({"id":")") + std::string(id) + R"(","textRange":{"start":)" + std::to_string(start) +
           R"(,"end":)" + std::to_string(end) + R"(},"timing":)" + std::string(timing) + R"(,"confidence":)" +
           std::string(confidence) + "}";
}

std::string run(std::string_view id, int start, int end, double meetingStart, double meetingEnd,
                std::string_view origin = "recognizer") {
    char buffer[512];
    // The %.*s form takes the length as an int, because a string_view need not end in a zero byte.
    // %g keeps six significant digits, enough for times like 1001, but a longer one such as
    // 604800001 would be rounded. Output past the buffer would be cut off and no longer be valid
    // JSON, so ids have to stay short.
    std::snprintf(
        buffer, sizeof buffer,
        R"({"id":"%.*s","textRange":{"start":%d,"end":%d},"timing":{"meetingRange":{"startMs":%g,"endMs":%g},"origin":"%.*s"},"confidence":null})",
        static_cast<int>(id.size()), id.data(), start, end, meetingStart, meetingEnd, static_cast<int>(origin.size()),
        origin.data());
    return buffer;
}

// extra is pasted in behind isFinal, so it must be empty or start with a comma. The default text
// has 11 units, which is the highest end a word or run may use on it.
std::string seg(std::string_view extra, std::string_view text = "hello world", double start = 0, double end = 1000) {
    char buffer[256];
    // %.17g prints a double without loss, so the limit case 604800001 reaches the validator
    // exactly. The buffer holds just the start of the segment; the text is added outside it and
    // can be of any length.
    std::snprintf(buffer, sizeof buffer, R"({"id":"s1","source":"microphone","startMs":%.17g,"endMs":%.17g,"text":)",
                  start, end);
    // Writing the text through JSValue escapes it, so quotes or control characters would not break
    // the JSON.
    return std::string(buffer) + JSValue(text).compact() + R"(,"isFinal":true)" + std::string(extra) + "}";
}

// Used to reach length limits. An é takes two bytes but one UTF-16 unit, so 200 of them fit an id
// limit of 200 units. An emoji takes two units, so 100 of them fit and 101 make 202 and fail.
std::string repeated(std::string_view text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

// The text is empty and the times are valid, so the id alone decides whether the segment passes.
std::string withId(std::string_view id) {
    return R"({"id":)" + JSValue(id).compact() +
           R"(,"source":"microphone","startMs":0,"endMs":5,"text":"","isFinal":true})";
}

TEST(TranscriptSegments, EdgeCases) {
    // Owns its segment text, because many cases are put together at run time from temporary
    // strings.
    struct Case {
        std::string segment;
        const char* message;  // "" when the segment passes
    };
    // Words and text runs follow different rules. Words may be an empty list, may have no timing
    // or a range of zero length, and may go back in time: 400 to 500 followed by 0 to 100 passes.
    // Text runs need at least one entry, a timing from the recognizer with a positive length, and
    // times that move forward. For both, ranges may touch but not overlap, ids must not repeat
    // within the list, and times must stay inside the segment. A run may not end between the two
    // units of an emoji.
    const Case cases[] = {
        {seg("", "x", 500, 500), ""},
        {seg("", "x", 0, 604800000), ""},
        {seg("", "x", 0, 604800001), kSegment},
        {seg("", "x", -1, 5), kSegment},
        {R"({"id":"s1","source":"microphone","startMs":-0,"endMs":5,"text":"","isFinal":true})", ""},
        {seg("", ""), ""},
        {seg(R"(,"timingSource":null)"), kSegment},
        {seg(R"(,"timingSource":"result-range")"), ""},
        {seg(R"(,"timingSource":"other")"), kSegment},
        {R"({})", kSegment},
        {R"([])", kSegment},
        {R"({"id":"","source":"microphone","startMs":0,"endMs":5,"text":"","isFinal":true})", kSegment},
        {R"({"id":"s","source":"speaker","startMs":0,"endMs":5,"text":"","isFinal":true})", kSegment},
        {R"({"id":"s","source":"microphone","startMs":0,"endMs":5,"text":"","isFinal":1})", kSegment},
        {R"({"id":"s","source":"microphone","startMs":6,"endMs":5,"text":"","isFinal":true})", kSegment},
        {R"({"id":"s","source":"microphone","startMs":0,"endMs":5,"isFinal":true})", kSegment},
        {seg(R"(,"words":[])"), ""},
        {seg(R"(,"words":{})"), kWord},
        {seg(R"(,"textRuns":[])"), kRun},
        {seg(R"(,"textRuns":{})"), kRun},
        // Words.
        {seg(",\"words\":[" + word("w", 0, 5) + "," + word("w2", 5, 11) + "]"), ""},
        {seg(",\"words\":[" + word("w", 0, 6) + "," + word("w2", 5, 11) + "]"), kWord},
        {seg(",\"words\":[" + word("w", 0, 12) + "]"), kWord},
        {seg(",\"words\":[" + word("w", 2, 2) + "]"), kWord},
        {seg(",\"words\":[" + word("w", 0, 2) + "," + word("w", 3, 4) + "]"), kWord},
        {seg(",\"words\":[" + word("w", 0, 2, "null") + "]"), ""},
        {seg(",\"words\":[" +
             word("w", 0, 2, R"({"meetingRange":{"startMs":40,"endMs":40},"origin":"forced-alignment"})") + "]"),
         ""},
        {seg(",\"words\":[" + word("w", 0, 2, R"({"meetingRange":{"startMs":40,"endMs":1001},"origin":"recognizer"})") +
             "]"),
         kWord},
        {seg(",\"words\":[" + word("w", 0, 2, R"({"meetingRange":{"startMs":40,"endMs":50},"origin":"other"})") + "]"),
         kWord},
        {seg(",\"words\":[" + word("a", 0, 2, R"({"meetingRange":{"startMs":400,"endMs":500},"origin":"recognizer"})") +
             "," + word("b", 3, 4, R"({"meetingRange":{"startMs":0,"endMs":100},"origin":"recognizer"})") + "]"),
         ""},
        {seg(R"(,"words":[{"id":"w","textRange":{"start":0,"end":2},"confidence":null}])"), kWord},
        {seg(R"(,"words":[{"id":"w","textRange":{"start":0,"end":2},"timing":null,"confidence":null,"x":1}])"), kWord},
        {seg(R"(,"words":[{"id":"w","textRange":{"start":0,"end":1.5},"timing":null,"confidence":null}])"), kWord},
        {seg(",\"words\":[" + word("w", 0, 2, "null", R"({"value":0.5,"scale":null,"kind":"recognition"})") + "]"), ""},
        {seg(",\"words\":[" +
             word("w", 0, 2, "null", R"({"value":2,"scale":{"minimum":0,"maximum":1},"kind":"recognition"})") + "]"),
         kWord},
        {seg(",\"words\":[" +
             word("w", 0, 2, "null", R"({"value":1,"scale":{"minimum":1,"maximum":1},"kind":"recognition"})") + "]"),
         kWord},
        {seg(",\"words\":[" + word("w", 0, 2, "null", R"({"value":1,"scale":null,"kind":"other"})") + "]"), kWord},
        // Text runs.
        {seg(",\"textRuns\":[" + run("r", 0, 5, 0, 400) + "," + run("r2", 6, 11, 400, 900) + "]"), ""},
        {seg(",\"textRuns\":[" + run("r", 0, 5, 10, 10) + "]"), kRun},
        {seg(",\"textRuns\":[" + run("r", 0, 5, 0, 400, "forced-alignment") + "]"), kRun},
        {seg(R"(,"textRuns":[{"id":"r","textRange":{"start":0,"end":5},"timing":null,"confidence":null}])"), kRun},
        {seg(",\"textRuns\":[" + run("r", 0, 5, 100, 400) + "," + run("r2", 6, 11, 50, 900) + "]"), kRun},
        {seg(",\"textRuns\":[" + run("r", 0, 5, 100, 400) + "," + run("r2", 6, 11, 200, 300) + "]"), kRun},
        {seg(",\"textRuns\":[" + run("r", 0, 5, 100, 1001) + "]"), kRun},
        {seg(",\"textRuns\":[" + run("r", 0, 6, 0, 400) + "," + run("r2", 5, 11, 400, 900) + "]"), kRun},
        {seg(",\"textRuns\":[" + run("r", 0, 5, 0, 400) + "," + run("r", 6, 11, 400, 900) + "]"), kRun},
        {seg(",\"textRuns\":[" + run("r", 0, 12, 0, 400) + "]"), kRun},
        // "a😀b": units a, D83D, DE00, b.
        {seg(",\"textRuns\":[" + run("r", 0, 2, 0, 400) + "]",
             "a\xF0\x9F\x98\x80"
             "b"),
         kRun},
        {seg(",\"textRuns\":[" + run("r", 0, 1, 0, 400) + "," + run("r2", 1, 3, 400, 500) + "," +
                 run("r3", 3, 4, 500, 600) + "]",
             "a\xF0\x9F\x98\x80"
             "b"),
         ""},
        // A word and a run may share an id.
        {seg(",\"words\":[" + word("x", 0, 5) + "],\"textRuns\":[" + run("x", 0, 5, 0, 400) + "]"), ""},
        // Ids and texts are bounded in UTF-16 units, not bytes.
        {withId(repeated("\xC3\xA9", 200)), ""},
        {withId(repeated("\xC3\xA9", 201)), kSegment},
        {withId(repeated("\xF0\x9F\x98\x80", 100)), ""},
        {withId(repeated("\xF0\x9F\x98\x80", 101)), kSegment},
        {withId(std::string(200, 'i')), ""},
        {withId(std::string(201, 'i')), kSegment},
        {seg("", repeated("\xC3\xA9", 32'768)), ""},
        {seg("", repeated("\xC3\xA9", 32'769)), kSegment},
        {seg("", repeated("\xF0\x9F\x98\x80", 16'385)), kSegment},
    };
    for (const Case& c : cases) {
        // Every case has to be readable JSON, even the ones expected to fail, as it is the
        // validator and not the reader that is under test.
        const JSValue value = json(c.segment);
        EXPECT_EQ(messageOf([&] { TranscriptSegments::validate(value); }), c.message) << c.segment;
    }
}

TEST(TranscriptSegments, NormalizedOrderDropsUnknownMembers) {
    // The members are shuffled on three levels: the segment, its word and the textRange inside the
    // word. The result must have all of them back in the normal order, with extra gone and
    // timingSource last.
    const JSValue value =
        json(R"({"isFinal":true,"extra":1,"timingSource":"result-range","text":"hi","endMs":5,"startMs":1,)"
             R"("words":[{"confidence":null,"timing":null,"textRange":{"end":2,"start":0},"id":"w"}],)"
             R"("source":"system-audio","id":"s"})");
    EXPECT_EQ(
        TranscriptSegments::validate(value).compact(),
        R"({"id":"s","source":"system-audio","startMs":1,"endMs":5,"text":"hi","isFinal":true,)"
        R"("words":[{"id":"w","textRange":{"start":0,"end":2},"timing":null,"confidence":null}],"timingSource":"result-range"})");
    // An absent timingSource stays absent and is not filled in with null, which the table above
    // shows to be refused.
    const JSValue noSource = json(seg(""));
    EXPECT_FALSE(TranscriptSegments::validate(noSource).object()->has("timingSource"));
    // The six members in their order are kept as given; anything after them
    // is dropped all the same.
    EXPECT_FALSE(TranscriptSegments::check(noSource));
    // The unknown member comes after six members that are already in order, so a check of those
    // six alone would miss it.
    const JSValue extra = json(seg(R"(,"extra":1)"));
    EXPECT_EQ(TranscriptSegments::validate(extra).compact(), noSource.compact());
}

// An empty list of runs counts as a match, even with empty text and a range of 0 to 0. The table
// above refuses "textRuns":[], so that refusal has to come from a separate check and must not be
// left to this function.
TEST(TranscriptAlignment, TextRunsMatchAcceptsNoRuns) { EXPECT_TRUE(TranscriptAlignment::textRunsMatch({}, "", 0, 0)); }

}  // namespace
}  // namespace orvane
