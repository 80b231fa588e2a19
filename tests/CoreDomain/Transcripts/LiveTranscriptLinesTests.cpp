#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

std::string recordSegment(const std::string& id, const std::string& source, double startMs, const std::string& text,
                          bool isFinal) {
    return R"({"id":")" + id + R"(","source":")" + source + R"(","startMs":)" + std::to_string(startMs) +
           R"(,"endMs":)" + std::to_string(startMs + 100) + R"(,"text":")" + text + R"(","isFinal":)" +
           (isFinal ? "true" : "false") + "}";
}

// What the merged list holds: id, source and text of each segment in order.
std::vector<std::string> recordDescribed(const JSValue::Array& list) {
    std::vector<std::string> out;
    for (const JSValue& item : list)
        out.push_back(*item["id"]->string() + "/" + *item["source"]->string() + "/" + *item["text"]->string());
    return out;
}

// The record's lines folded into a transcript's segments: what a recovery
// writes back for a kill between a line's append and the next whole save.
TEST(LiveTranscriptLines, FoldsTheFinalLinesIntoTheSegmentsInTheirOrder) {
    const std::string a = recordSegment("a", "microphone", 0, "saved", true);
    const std::string b = recordSegment("b", "microphone", 200, "provisional", false);
    struct Case {
        const char* name;
        std::vector<std::string> segments;
        std::string record;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"no record", {a, b}, "", {"a/microphone/saved", "b/microphone/provisional"}},
        {"a line the save missed goes in its place",
         {a, b},
         recordSegment("c", "microphone", 100, "later", true) + "\n",
         {"a/microphone/saved", "c/microphone/later", "b/microphone/provisional"}},
        {"a final line replaces the provisional one and moves with its time",
         {a, b},
         recordSegment("b", "microphone", 50, "final", true) + "\n",
         {"a/microphone/saved", "b/microphone/final"}},
        {"a final segment in the file stays as it is",
         {a},
         recordSegment("a", "microphone", 0, "other", true) + "\n",
         {"a/microphone/saved"}},
        {"the same id of the other source is another line, after the microphone at the same time",
         {a},
         recordSegment("a", "system-audio", 0, "call", true) + "\n",
         {"a/microphone/saved", "a/system-audio/call"}},
        {"a torn last line, a broken one, a provisional one and a bad segment are skipped",
         {a},
         "{not json\n" + recordSegment("p", "microphone", 10, "provisional", false) + "\n" +
             recordSegment("x", "speaker", 10, "bad source", true) + "\n" +
             recordSegment("d", "microphone", 20, "kept", true) + "\n" +
             recordSegment("e", "microphone", 30, "torn", true).substr(0, 40),
         {"a/microphone/saved", "d/microphone/kept"}},
        {"a last line whose line feed never reached the disk is a line",
         {a},
         recordSegment("d", "microphone", 20, "kept", true) + "\n" +
             recordSegment("e", "microphone", 30, "unfed", true),
         {"a/microphone/saved", "d/microphone/kept", "e/microphone/unfed"}},
        {"a record alone", {}, recordSegment("a", "microphone", 0, "only", true) + "\n", {"a/microphone/only"}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        JSValue::Array segments;
        for (const std::string& text : testCase.segments) segments.push_back(JSValue::parse(text));
        EXPECT_EQ(recordDescribed(LiveTranscriptLines::merged(segments, testCase.record)), testCase.expected);
    }
}

// Which lines of a record are final lines, and whether it holds anything
// else: a whole line that is none keeps the record, a torn last piece does
// not, and a last line is whole whether or not its line feed was written.
TEST(LiveTranscriptLines, ReadsTheFinalLinesAndTellsWhetherTheRecordHoldsAnythingElse) {
    const std::string a = recordSegment("a", "microphone", 0, "first", true);
    const std::string b = recordSegment("b", "microphone", 100, "second", true);
    struct Case {
        const char* name;
        std::string record;
        std::vector<std::string> ids;
        bool whole;
    };
    const std::vector<Case> cases = {
        {"empty", "", {}, true},
        {"whole lines", a + "\n" + b + "\n", {"a", "b"}, true},
        {"a last line without its line feed", a + "\n" + b, {"a", "b"}, true},
        {"a last piece torn by a kill", a + "\n" + b.substr(0, b.size() - 1), {"a"}, true},
        {"blank lines between", "\n" + a + "\n\n" + b + "\n\n", {"a", "b"}, true},
        {"a provisional line", a + "\n" + recordSegment("p", "microphone", 50, "maybe", false) + "\n", {"a"}, false},
        {"a provisional last line without its line feed",
         a + "\n" + recordSegment("p", "microphone", 50, "maybe", false),
         {"a"},
         false},
        {"a line that is no JSON", "{not json\n" + a + "\n", {"a"}, false},
        {"a line that is no segment",
         a + "\n" + recordSegment("x", "speaker", 10, "bad source", true) + "\n",
         {"a"},
         false},
        {"a last line that is JSON but no segment", a + "\n" + R"({"id":"c"})", {"a"}, false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const LiveTranscriptLines::Final read = LiveTranscriptLines::finalLines(testCase.record);
        std::vector<std::string> ids;
        for (const JSValue& line : read.lines) ids.push_back(*line["id"]->string());
        EXPECT_EQ(ids, testCase.ids);
        EXPECT_EQ(read.whole, testCase.whole);
    }
}

// A line's identity is its source and id, whatever else it says.
TEST(LiveTranscriptLines, ALinesIdentityIsItsSourceAndId) {
    const auto identity = [](const std::string& text) { return LiveTranscriptLines::identity(JSValue::parse(text)); };
    const std::string a = recordSegment("a", "microphone", 0, "first", true);
    EXPECT_EQ(identity(a), identity(recordSegment("a", "microphone", 900, "other text", false)));
    EXPECT_NE(identity(a), identity(recordSegment("a", "system-audio", 0, "first", true)));
    EXPECT_NE(identity(a), identity(recordSegment("b", "microphone", 0, "first", true)));
}

// The record is read only up to its limit: a line that ends on the limit's
// last byte is folded in, one past it is not.
TEST(LiveTranscriptLines, ALinePastTheRecordsLimitIsNotFoldedIn) {
    const std::string first = recordSegment("a", "microphone", 0, "first", true) + "\n";
    const std::string last = recordSegment("b", "microphone", 100, "at the limit", true) + "\n";
    const std::string past = recordSegment("c", "microphone", 200, "past it", true) + "\n";
    std::string record = first;
    // A line that is no segment fills the record up to the last line within its limit.
    record.append(LiveTranscriptLines::maximumBytes - first.size() - last.size() - 1, 'x').push_back('\n');
    record += last;
    ASSERT_EQ(record.size(), LiveTranscriptLines::maximumBytes);
    record += past;
    EXPECT_EQ(recordDescribed(LiveTranscriptLines::merged({}, record)),
              (std::vector<std::string>{"a/microphone/first", "b/microphone/at the limit"}));
}

// A line of the record reads back as the segment it was made from.
TEST(LiveTranscriptLines, ALineReadsBackAsItsSegment) {
    const JSValue stored =
        JSValue::parse(recordSegment("a", "microphone", 5, "with \\\"quotes\\\"\\n and a break", true));
    const std::string line = LiveTranscriptLines::line(stored);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const JSValue::Array merged = LiveTranscriptLines::merged({}, line);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].compact(), stored.compact());
}

}  // namespace
}  // namespace orvane
