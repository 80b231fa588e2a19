/*
 * Checks the body lines of an exported meeting, first for the transcript view and then for the
 * conversation view. Small builders make the JSON of segments, speaker parts, chapters and reading
 * turns. Two helpers run the export functions with formatters that change nothing and return
 * either the joined text or the failure's message after a "!". One string per row of a table can
 * therefore state success or failure. Positions in the text count UTF-16 units and times are in
 * milliseconds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Exchange/MeetingExportText.hpp"

namespace orvane {
namespace {

// The formatters return their text unchanged, so the expected bodies show the structure without
// Markdown escapes or heading marks.
const MeetingExportText::Literal kPlain = [](std::string_view s) { return std::string(s); };
const MeetingExportText::Heading kPlainHeading = [](std::string_view s, int) { return std::string(s); };

JSValue segment(const char* id, const std::string& text, double startMs, double endMs) {
    return JSValue::obj({{"id", id},
                         {"source", "microphone"},
                         {"text", text},
                         {"startMs", startMs},
                         {"endMs", endMs},
                         {"isFinal", true}});
}

// The range is half open: start 0 and end 3 of "Hello" is "Hel". The speaker may be empty, and the
// heading then names the source alone.
JSValue part(double start, double end, double startMs, double endMs, const char* speaker) {
    return JSValue::obj({{"textRange", JSValue::obj({{"start", start}, {"end", end}})},
                         {"startMs", startMs},
                         {"endMs", endMs},
                         {"speaker", speaker}});
}

// textStart is the position in the segment's text before which the heading goes.
JSValue chapter(const char* segmentId, double textStart, const char* heading) {
    return JSValue::obj(
        {{"heading", heading}, {"source", "microphone"}, {"segmentId", segmentId}, {"textStart", textStart}});
}

JSValue transcript(JSValue::Array segments, JSValue::Array chapters = {}) {
    return JSValue::obj({{"kind", "transcript"}, {"segments", std::move(segments)}, {"chapters", std::move(chapters)}});
}

// The lines joined as the document joins them, or the failure's message.
std::string transcriptBody(const JSValue& content) {
    std::vector<std::string> lines;
    try {
        MeetingExportText::transcriptLines(content, kPlain, kPlainHeading, lines);
    } catch (const MeetingExportText::Invalid& error) {
        // Lines collected before the failure are dropped, so a case compares the message alone.
        return "!" + error.message;
    }
    std::string out;
    // Each line gets its own line break, so an empty entry in the list shows up as a blank line in
    // the expected text.
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// Takes the segment by value, so the shared "hello" segment stays unchanged for the other cases.
JSValue withParts(JSValue s, JSValue::Array parts) {
    s.object()->set("speakerParts", JSValue(std::move(parts)));
    return s;
}

// Speaker parts must start at 0, touch, end where the text ends and stay within the segment's
// time. The text with the emoji has four units, since the emoji takes two, so a cut at 2 would
// split it and is refused. An empty list of parts is refused as well, while a segment with no
// speakerParts is written whole.
TEST(MeetingExportBodyTest, SegmentsSpeakerPartsAndChapters) {
    const char* kLabelsMoved = "!Speaker labels no longer match the transcript.";
    const char* kChapterMoved = "!The chapter no longer matches the transcript.";
    const JSValue hello = segment("s1", "Hello", 1000, 2000);
    JSValue provisional = hello;
    // With no value for isFinal the passage is still exported, but its heading says "Provisional".
    provisional.object()->set("isFinal", std::nullopt);
    JSValue unknownSource = hello;
    unknownSource.object()->set("source", "system");
    JSValue untimed = segment("s3", "Late", 0, 1);
    // A segment without a start time fails the whole body with the timestamp message; it is not
    // left out or moved to the end.
    untimed.object()->set("startMs", std::nullopt);
    // A chapter at 2 splits "Hello" into "He" and "llo", and both halves repeat the segment's full
    // time, 1.000 to 2.000 seconds. Position 5, the length of the text, is still valid and puts
    // the heading after it; position 6 is refused.
    const struct {
        const char* name;
        JSValue content;
        std::string body;
    } cases[] = {
        {"whole segment", transcript({hello}), "[00:01.000\u201300:02.000] Microphone (source)\nHello\n\n"},
        {"not final", transcript({provisional}),
         "[00:01.000\u201300:02.000] Microphone (source) \u00B7 Provisional\nHello\n\n"},
        {"other source", transcript({unknownSource}), "[00:01.000\u201300:02.000] App audio (source)\nHello\n\n"},
        {"touching parts", transcript({withParts(hello, {part(0, 3, 1000, 1500, "Ana"), part(3, 5, 1500, 2000, "")})}),
         "[00:01.000\u201300:01.500] Ana \u00B7 Microphone (source)\nHel\n\n"
         "[00:01.500\u201300:02.000] Microphone (source)\nlo\n\n"},
        {"gap between parts",
         transcript({withParts(hello, {part(0, 3, 1000, 1500, "Ana"), part(4, 5, 1500, 2000, "Bo")})}), kLabelsMoved},
        {"text not covered",
         transcript({withParts(segment("s1", "Hello!", 1000, 2000), {part(0, 5, 1000, 2000, "Ana")})}), kLabelsMoved},
        {"cut inside a surrogate pair",
         transcript({withParts(segment("s1", "a\U0001F600b", 1000, 2000),
                               {part(0, 2, 1000, 1500, "Ana"), part(2, 4, 1500, 2000, "Bo")})}),
         kLabelsMoved},
        {"part outside the segment's time", transcript({withParts(hello, {part(0, 5, 900, 2000, "Ana")})}),
         kLabelsMoved},
        {"empty parts", transcript({withParts(hello, {})}), kLabelsMoved},
        {"chapter inside a part", transcript({hello}, {chapter("s1", 2, "Intro")}),
         "[00:01.000\u201300:02.000] Microphone (source)\nHe\n\nIntro\n\n"
         "[00:01.000\u201300:02.000] Microphone (source)\nllo\n\n"},
        {"chapter at the text's end", transcript({hello}, {chapter("s1", 5, "Next")}),
         "[00:01.000\u201300:02.000] Microphone (source)\nHello\n\nNext\n\n"},
        {"chapter beyond the text", transcript({hello}, {chapter("s1", 6, "Next")}), kChapterMoved},
        {"start order, untimed last",
         transcript({segment("b", "B", 5000, 6000), untimed, segment("a", "A", 1000, 2000)}),
         "!Invalid export timestamp."},
        {"start order", transcript({segment("b", "B", 5000, 6000), segment("a", "A", 1000, 2000)}),
         "[00:01.000\u201300:02.000] Microphone (source)\nA\n\n[00:05.000\u201300:06.000] Microphone (source)\nB\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(transcriptBody(c.content), c.body) << c.name;
}

// One stretch of a segment inside a reading turn, with its own time range.
JSValue piece(const char* segmentId, double start, double end, double startMs, double endMs,
              std::optional<const char*> status = std::nullopt) {
    JSValue p = JSValue::obj({{"source", "microphone"},
                              {"segmentId", segmentId},
                              {"textRange", JSValue::obj({{"start", start}, {"end", end}})},
                              {"startMs", startMs},
                              {"endMs", endMs}});
    // The key is left out when no status is given, so the plain cases cover pieces without one.
    if (status) p.object()->set("status", *status);
    return p;
}

// The rows share the id "t1", so the cases with two rows also show that a repeated id does no harm
// here. Without a speaker the key is left out.
JSValue row(JSValue::Array parts, const char* speaker = nullptr) {
    JSValue r = JSValue::obj({{"id", "t1"}, {"role", "turn"}});
    if (speaker) r.object()->set("speaker", speaker);
    r.object()->set("parts", JSValue(std::move(parts)));
    return r;
}

std::string conversationBody(const JSValue& content, JSValue::Array rows) {
    std::vector<std::string> lines;
    // The rows are wrapped as a saved conversation with a fixed grouping version, so a case varies
    // just its content and rows.
    const JSValue conversation = JSValue::obj({{"groupingVersion", "conversation-v1"}, {"rows", std::move(rows)}});
    try {
        MeetingExportText::conversationLines(content, conversation, kPlain, kPlainHeading, lines);
    } catch (const MeetingExportText::Invalid& error) {
        return "!" + error.message;
    }
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// "Good morning" has 12 units: 0 to 4 is "Good", 4 to 5 the space and 5 to 12 "morning". The
// pieces of a row are written under one heading that runs from the first start to the last end, so
// 0 to 1000 and 1000 to 3000 give 0 to 3 seconds. Rows that stop at 9 leave "ing" out and are
// refused, because the turns must preserve the transcript.
TEST(MeetingExportBodyTest, ConversationRows) {
    const JSValue one = transcript({segment("s1", "Good morning", 0, 3000)});
    // The empty segment has a zero-length range, and a row made of that piece alone prints no
    // heading either.
    const JSValue withEmpty = transcript({segment("s1", "Good morning", 0, 3000), segment("e", "", 3000, 3000)});
    // Text of white space alone may be missing from the rows, unlike the letters in the "uncovered
    // end" case.
    const JSValue blank = transcript({segment("s1", "Good morning", 0, 3000), segment("w", "   ", 3000, 3500)});
    JSValue aside = row({piece("s1", 0, 12, 0, 3000)}, "Ana");
    aside.object()->set("role", "aside");
    // This piece names Bo inside Ana's turn. It is bracketed as "[Bo: morning]" and the turn goes
    // on under Ana's heading.
    JSValue withSpeaker = piece("s1", 5, 12, 1000, 3000);
    withSpeaker.object()->set("speaker", "Bo");
    withSpeaker.object()->set("status", "known");
    const struct {
        const char* name;
        // A reference, so the contents above must be named variables that live until the loop has
        // run.
        const JSValue& content;
        JSValue::Array rows;
        std::string body;
    } cases[] = {
        {"touching pieces join",
         one,
         {row({piece("s1", 0, 4, 0, 1000), piece("s1", 4, 12, 1000, 3000)})},
         "[00:00.000\u201300:03.000] Microphone (source)\nGood morning\n\n"},
        {"skipped unit gets a space",
         one,
         {row({piece("s1", 0, 4, 0, 1000)}), row({piece("s1", 4, 5, 1000, 1000), piece("s1", 5, 12, 1000, 3000)})},
         "[00:00.000\u201300:01.000] Microphone (source)\nGood\n\n"
         "[00:01.000\u201300:03.000] Microphone (source)\n morning\n\n"},
        {"overlap and unclear",
         one,
         {row({piece("s1", 0, 4, 0, 1000, "overlap"), piece("s1", 4, 12, 1000, 3000, "unknown")})},
         "[00:00.000\u201300:03.000] Microphone (source)\n[Overlapping speakers: Good][Speaker unclear:  morning]\n\n"},
        {"another speaker inside a turn",
         one,
         {row({piece("s1", 0, 5, 0, 1000), withSpeaker}, "Ana")},
         "[00:00.000\u201300:03.000] Ana \u00B7 Microphone (source)\nGood [Bo: morning]\n\n"},
        {"aside",
         one,
         {aside},
         "[00:00.000\u201300:03.000] Ana \u00B7 Microphone (source) \u00B7 Aside\nGood morning\n\n"},
        {"uncovered end", one, {row({piece("s1", 0, 9, 0, 3000)})}, "!Reading turns do not preserve the transcript."},
        {"blank segment needs no range",
         blank,
         {row({piece("s1", 0, 12, 0, 3000)})},
         "[00:00.000\u201300:03.000] Microphone (source)\nGood morning\n\n"},
        {"no parts", one, {row({})}, "!The reading turn has no source text."},
        {"lone empty piece writes nothing",
         withEmpty,
         {row({piece("e", 0, 0, 3000, 3000)}), row({piece("s1", 0, 12, 0, 3000)})},
         "[00:00.000\u201300:03.000] Microphone (source)\nGood morning\n\n"},
        {"unknown segment",
         one,
         {row({piece("zz", 0, 12, 0, 3000)})},
         "!Reading turn references no longer match the transcript."},
    };
    for (const auto& c : cases) EXPECT_EQ(conversationBody(c.content, c.rows), c.body) << c.name;

    // Chapters at 5 and 12 cut the turn into "Good " and "morning" and put the last heading after
    // the text. Unlike in the transcript view, the time and speaker line is not repeated after a
    // chapter.
    const JSValue chaptered =
        transcript({segment("s1", "Good morning", 0, 3000)}, {chapter("s1", 5, "Second"), chapter("s1", 12, "Last")});
    EXPECT_EQ(conversationBody(chaptered, {row({piece("s1", 0, 12, 0, 3000)})}),
              "[00:00.000\u201300:03.000] Microphone (source)\nGood \n\nSecond\n\nmorning\n\nLast\n\n");
}

}  // namespace
}  // namespace orvane
