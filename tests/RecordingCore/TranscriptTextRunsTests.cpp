/*
 * Checks the timed runs that tie stretches of a transcript segment's text to moments in the
 * meeting. Small builders make a run and the segment around it, and the validator then judges the
 * list as a whole, since identifiers, order and overlap depend on neighbouring runs. Text
 * positions count UTF-16 units and times are in milliseconds. The last test covers the JSON form,
 * where decoding checks presence and type and leaves ranges to the validator.
 */
#include <gtest/gtest.h>

#include <limits>

#include "CoreJS/JSValue.hpp"
#include "RecordingCore/RecordingJSON.hpp"
#include "RecordingCore/SavedTranscript.hpp"
#include "RecordingCore/TranscriptTextRuns.hpp"

namespace orvane {
namespace {

using TextRun = OrvaneTranscriptTextRunAlignment;
using Confidence = TextRun::Confidence;

// Builds a run from flat arguments: text start and end first, then meeting start and end.
// Confidence is absent and the origin accepted unless a test says otherwise.
TextRun run(std::string id, std::int64_t start, std::int64_t end, double startMs, double endMs,
            std::optional<Confidence> confidence = std::nullopt, std::string origin = "recognizer") {
    return TextRun(std::move(id), {start, end}, {{startMs, endMs}, std::move(origin)}, std::move(confidence));
}

// The default span of 100 to 1000 ms is the window that the runs in these tests must stay inside.
OrvaneTranscriptSegment segment(std::string text, std::optional<std::vector<TextRun>> runs, double startMs = 100,
                                double endMs = 1000) {
    return OrvaneTranscriptSegment("s1", "microphone", startMs, endMs, std::move(text), true, std::nullopt,
                                   std::move(runs));
}

// Always passes a list, so an empty argument means a list with no runs, not an absent one. The
// first test relies on that difference: absent is accepted, empty is refused.
bool valid(std::vector<TextRun> runs, std::string text = "hello world") {
    return OrvaneTranscriptValidation::validTextRuns(segment(std::move(text), std::move(runs)));
}

TEST(TranscriptTextRunsTest, RunCountBounds) {
    EXPECT_TRUE(OrvaneTranscriptValidation::validTextRuns(segment("hello", std::nullopt)));
    EXPECT_FALSE(valid({}));

    // The text is one letter longer than the limit of 32,768 runs, so the extra run added later
    // still has a letter of its own and only the count is wrong.
    const std::string text(32'769, 'a');
    std::vector<TextRun> runs;
    for (std::int64_t i = 0; i < 32'768; ++i) {
        // Each run covers one letter and lasts 0.005 ms, starting 0.01 ms after the one before.
        // The last starts at 100 + 327.67 = 427.67 ms, well inside the segment and ahead of the
        // extra run at 500.
        runs.push_back(run("r" + std::to_string(i), i, i + 1, 100 + i * 0.01, 100.005 + i * 0.01));
    }
    auto longSegment = [&](std::vector<TextRun> r) { return segment(text, std::move(r), 100, 1000); };
    EXPECT_TRUE(OrvaneTranscriptValidation::validTextRuns(longSegment(runs)));
    runs.push_back(run("last", 32'768, 32'769, 500, 501));
    EXPECT_FALSE(OrvaneTranscriptValidation::validTextRuns(longSegment(std::move(runs))));
}

TEST(TranscriptTextRunsTest, Identifiers) {
    EXPECT_FALSE(valid({run("a", 0, 2, 100, 200), run("a", 3, 5, 200, 300)}));
    // Precomposed and decomposed forms are one identifier; case is not folded.
    EXPECT_FALSE(valid({run("caf\xC3\xA9", 0, 2, 100, 200), run("cafe\xCC\x81", 3, 5, 200, 300)}));
    // Unlike composed and decomposed accents, letters that differ in case make distinct
    // identifiers.
    EXPECT_TRUE(valid({run("a", 0, 2, 100, 200), run("A", 3, 5, 200, 300)}));
    EXPECT_FALSE(valid({run("", 0, 2, 100, 200)}));
    EXPECT_TRUE(valid({run(std::string(1000, 'i'), 0, 2, 100, 200)}));
    EXPECT_FALSE(valid({run(std::string(1001, 'i'), 0, 2, 100, 200)}));
}

TEST(TranscriptTextRunsTest, TextRanges) {
    const std::string text = "hello";  // L = 5
    // Ranges leave out their end, so 0–3 and 3–5 touch without overlapping, while 0–3 and 2–5
    // share a letter and fail. Gaps are allowed, an end equal to the length of 5 is the last valid
    // one, and empty or reversed ranges are refused.
    const std::pair<std::vector<TextRun>, bool> cases[] = {
        {{run("a", 0, 0, 100, 200)}, false},
        {{run("a", 0, 3, 100, 200), run("b", 3, 5, 200, 300)}, true},
        {{run("a", 0, 3, 100, 200), run("b", 2, 5, 200, 300)}, false},
        {{run("a", 1, 2, 100, 200), run("b", 4, 5, 200, 300)}, true},
        {{run("a", 2, 5, 100, 200)}, true},
        {{run("a", 2, 6, 100, 200)}, false},
        {{run("a", -1, 2, 100, 200)}, false},
        {{run("a", 3, 2, 100, 200)}, false},
    };
    for (const auto& [runs, expected] : cases) {
        EXPECT_EQ(valid(runs, text), expected) << runs.front().textRange().start << "-" << runs.front().textRange().end;
    }
}

TEST(TranscriptTextRunsTest, RangesMayNotSplitASurrogatePair) {
    // The literal is split because a hex escape takes in all the hex digits that follow, so "ab"
    // written directly after 80 would become part of it.
    const std::string text =
        "\xF0\x9F\x98\x80"
        "ab";  // U+1F600 then "ab": units D83D DE00 a b
    // Position 1 falls between the two halves of the emoji, so a range may neither start nor end
    // there. Positions 0 and 2 are its edges.
    EXPECT_FALSE(valid({run("a", 1, 2, 100, 200)}, text));
    EXPECT_FALSE(valid({run("a", 0, 1, 100, 200)}, text));
    EXPECT_TRUE(valid({run("a", 0, 2, 100, 200)}, text));
    EXPECT_TRUE(valid({run("a", 2, 4, 100, 200)}, text));
    EXPECT_FALSE(valid({run("a", 1, 4, 100, 200)}, text));
}

TEST(TranscriptTextRunsTest, MeetingRanges) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Times may overlap, unlike text: 100–200 followed by 150–250 passes. Neither starts nor ends
    // may go backwards, though, so 150–180 after 100–200 fails because it ends sooner. An end
    // equal to the segment's end is allowed; half a millisecond more is not.
    const std::pair<std::vector<TextRun>, bool> cases[] = {
        {{run("a", 0, 2, 100, 200), run("b", 3, 5, 150, 250)}, true},
        {{run("a", 0, 2, 100, 200), run("b", 3, 5, 90, 250)}, false},
        {{run("a", 0, 2, 100, 200), run("b", 3, 5, 150, 180)}, false},
        {{run("a", 0, 2, 100, 100)}, false},
        {{run("a", 0, 2, 900, 1000)}, true},
        {{run("a", 0, 2, 900, 1000.5)}, false},
        {{run("a", 0, 2, 99, 200)}, false},
        {{run("a", 0, 2, 100, inf)}, false},
        {{run("a", 0, 2, nan, 200)}, false},
    };
    for (const auto& [runs, expected] : cases) {
        const auto& last = runs.back().timing().meetingRange;
        EXPECT_EQ(valid(runs), expected) << last.startMs << "-" << last.endMs;
    }
    // The origin must match exactly, including its case.
    EXPECT_FALSE(valid({run("a", 0, 2, 100, 200, std::nullopt, "forced-alignment")}));
    EXPECT_FALSE(valid({run("a", 0, 2, 100, 200, std::nullopt, "Recognizer")}));
}

TEST(TranscriptTextRunsTest, Confidence) {
    const Confidence::Scale unit{0, 1};
    // A scale bounds the value, so 1.5 fails on 0 to 1 but passes with no scale. A scale from 1 to
    // 1 is refused although the value 1.0 lies on it, because its ends must differ.
    const std::pair<Confidence, bool> cases[] = {
        {{0.5, unit, "recognition"}, true},
        {{1.5, unit, "recognition"}, false},
        {{1.5, std::nullopt, "alignment"}, true},
        {{1.0, Confidence::Scale{1, 1}, "speaker"}, false},
        {{0.5, unit, "Recognition"}, false},
        {{std::numeric_limits<double>::quiet_NaN(), std::nullopt, "recognition"}, false},
        {{0.5, Confidence::Scale{0, std::numeric_limits<double>::infinity()}, "recognition"}, false},
        {{0.0, unit, "speaker"}, true},
    };
    for (const auto& [confidence, expected] : cases) {
        EXPECT_EQ(valid({run("a", 0, 2, 100, 200, confidence)}), expected)
            << confidence.value << " " << confidence.kind;
    }
}

TEST(TranscriptTextRunsTest, JSONFormKeepsNullConfidenceAndScale) {
    // An absent confidence is written as null here, whereas a manifest leaves absent optionals
    // out.
    const TextRun bare = run("a", 0, 2, 100, 200.5);
    const std::string json = OrvaneRecordingJSON::string(bare);
    EXPECT_EQ(json, R"({"confidence":null,"id":"a","textRange":{"end":2,"start":0},)"
                    R"("timing":{"meetingRange":{"endMs":200.5,"startMs":100},"origin":"recognizer"}})");
    EXPECT_EQ(OrvaneRecordingJSON::decoder().decode<TextRun>(json), bare);

    const TextRun scaled = run("b", 1, 3, 10, 20, Confidence{0.5, Confidence::Scale{0, 1}, "speaker"});
    EXPECT_EQ(OrvaneRecordingJSON::decoder().decode<TextRun>(OrvaneRecordingJSON::string(scaled)), scaled);
    // A confidence without a scale keeps the key as null, so a reader can tell that the 7 has no
    // declared range.
    const TextRun unscaled = run("b", 1, 3, 10, 20, Confidence{7, std::nullopt, "speaker"});
    EXPECT_NE(OrvaneRecordingJSON::string(unscaled).find(R"("scale":null)"), std::string::npos);

    // The first two leave out confidence and scale altogether, which is an error: these keys may
    // be null but not missing. The others give a fractional text position and a quoted time.
    const char* bad[] = {
        R"({"id":"a","textRange":{"start":0,"end":2},"timing":{"meetingRange":{"startMs":1,"endMs":2},"origin":"recognizer"}})",
        R"({"id":"a","textRange":{"start":0,"end":2},"timing":{"meetingRange":{"startMs":1,"endMs":2},"origin":"recognizer"},"confidence":{"value":1,"kind":"speaker"}})",
        R"({"id":"a","textRange":{"start":0.5,"end":2},"timing":{"meetingRange":{"startMs":1,"endMs":2},"origin":"recognizer"},"confidence":null})",
        R"({"id":"a","textRange":{"start":0,"end":2},"timing":{"meetingRange":{"startMs":"1","endMs":2},"origin":"recognizer"},"confidence":null})",
    };
    for (const char* document : bad) {
        EXPECT_THROW(OrvaneRecordingJSON::decoder().decode<TextRun>(document), OrvaneRecordingDecodingError)
            << document;
    }
    // Extra keys are ignored inside a nested object as well as at the top, so the result equals
    // the run without them.
    const TextRun withExtra = OrvaneRecordingJSON::decoder().decode<TextRun>(
        R"({"id":"a","textRange":{"start":0,"end":2,"x":1},"timing":{"meetingRange":{"startMs":100,"endMs":200.5},"origin":"recognizer"},"confidence":null,"words":[]})");
    EXPECT_EQ(withExtra, bare);
}

}  // namespace
}  // namespace orvane
