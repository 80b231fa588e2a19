/*
 * Checks how a conversation's rows are cut at chapter starts into turns and lines, and which
 * headings and speakers come out beside them. Small helpers assemble the input as JSON text, from
 * part to row to rows, with chapters given separately. Two tests compare compact JSON to pin the
 * members and their order, while the large table goes through cutDigest, which reduces a cut to a
 * few readable lines or to the word invalid. The last test calls the speaker reader directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/MeetingViews/MeetingReadingCut.hpp"
#include "CoreJS/JSNumber.hpp"

namespace orvane {
namespace meeting_reading_cut_tests {

// A part over one segment of the microphone track.
std::string part(const std::string& segment, int start, int end, int startMs = 1000, int endMs = 4000,
                 const std::string& extra = "") {
    // The range is half open: 0 to 5 of "Hello there." is "Hello". Text goes in unescaped, and
    // extra has to start with a comma because it follows the last member.
    return R"({"source":"microphone","segmentId":")" + segment + R"(","textRange":{"start":)" + std::to_string(start) +
           R"(,"end":)" + std::to_string(end) + R"(},"startMs":)" + std::to_string(startMs) + R"(,"endMs":)" +
           std::to_string(endMs) + extra + "}";
}

std::string row(const std::string& id, const std::vector<std::string>& parts, const std::string& extra = "") {
    std::string joined;
    // An empty joined string marks the first element, so no comma is put before it. This works
    // because no part is itself an empty string; an empty list gives "parts":[].
    for (const std::string& p : parts) joined += (joined.empty() ? "" : ",") + p;
    return R"({"id":")" + id + R"(","parts":[)" + joined + "]" + extra + "}";
}

std::string rows(const std::vector<std::string>& list) {
    std::string joined;
    for (const std::string& r : list) joined += (joined.empty() ? "" : ",") + r;
    return R"({"groupingVersion":"conversation-v1","rows":[)" + joined + "]}";
}

// A chapter carries no id of its own. The cut names it by its position in the list, so the first
// is chapter-1 even if a later one starts earlier in the text. Its textStart counts in the same
// units as a part's textRange.
std::string chapter(const std::string& segment, int textStart, const std::string& heading) {
    return R"({"source":"microphone","segmentId":")" + segment + R"(","textStart":)" + std::to_string(textStart) +
           R"(,"heading":")" + heading + R"("})";
}

// "turn id, chapter or -, continued, speaker or -: [textStart 'text' mark]..." per turn, then
// "# heading id 'heading' startMs" and "@ speaker id 'name' provisional named".
std::string digest(const MeetingReadingCut& cut) {
    // A missing member and one of the wrong type both print as a dash, so an expected dash says
    // only that no readable string was there.
    auto text = [](const JSValue* value) { return value && value->string() ? *value->string() : std::string("-"); };
    auto number = [](const JSValue* value) {
        return value && value->number() ? JSNumber::string(*value->number()) : "-";
    };
    std::string out;
    for (const JSValue& turn : cut.turns) {
        const JSValue* speaker = turn["speaker"];
        // The plus sign marks a turn that continues a row after a cut, the equals sign one that
        // begins its row. The continued member is dereferenced unchecked, so every turn must have
        // it. The role is printed only for an aside, which keeps ordinary turns short.
        out += text(turn["id"]) + " " + text(turn["chapterId"]) + " " + (*turn["continued"]->boolean() ? "+" : "=") +
               " " + (speaker ? text((*speaker)["id"]) : "-") + (text(turn["role"]) == "aside" ? " aside" : "") + ":";
        for (const JSValue& line : *turn["lines"]->array()) {
            out += " [" + number(line["textStart"]) + " '" + text(line["text"]) + "'";
            // The unclear mark and the line's speaker are printed only when present, so an
            // expected line without them also proves that neither was set.
            if (line["unclear"]) out += " ?" + text(line["unclear"]);
            if (line["speaker"]) out += " >" + text((*line["speaker"])["id"]);
            out += "]";
        }
        out += "\n";
    }
    for (const JSValue& heading : cut.headings) {
        out += "# " + text(heading["id"]) + " '" + text(heading["heading"]) + "' " + number(heading["startMs"]) + "\n";
    }
    for (const JSValue& speaker : cut.speakers) {
        out += "@ " + text(speaker["id"]) + " '" + text(speaker["name"]) + "' " +
               (*speaker["provisional"]->boolean() ? "provisional" : "confirmed") + " " +
               (*speaker["named"]->boolean() ? "named" : "unnamed") + "\n";
    }
    return out;
}

std::string cutDigest(const std::string& conversation, const std::string& segments, const std::string& chapters,
                      const MeetingReadingCut::Named& named = {}) {
    // Only Invalid becomes a word to compare. Any other exception leaves the function and fails
    // the test, so an unexpected error cannot pass for a refused input.
    try {
        const MeetingReadingCut cut(JSValue::parse(conversation), *JSValue::parse(segments).array(),
                                    *JSValue::parse(chapters).array(), named);
        return digest(cut);
    } catch (const MeetingReadingCut::Invalid&) {
        return "invalid";
    }
}

// The text is 28 units long. "Hello there." takes 0 to 12, a space follows, and "Next" begins at
// 13, which is why 12, 13 and 28 recur in the cases and 29 is the first end that is too large.
const std::string kTalk = R"([{"source":"microphone","id":"s1","text":"Hello there. Next topic now."}])";

TEST(MeetingReadingCutTest, TheWorkedExampleGivesTwoPiecesWithTheirKeysInOrder) {
    // The chapter at 13 splits the range 0 to 28 into 0 to 13 and 13 to 28, and the space before
    // the cut stays with the first piece. The second piece takes the id r1#2. Both keep 1000 to
    // 4000, since times belong to the whole part and are not divided along with the text, and the
    // heading is dated 1000 as well.
    const MeetingReadingCut cut(JSValue::parse(rows({row("r1", {part("s1", 0, 28)})})), *JSValue::parse(kTalk).array(),
                                *JSValue::parse("[" + chapter("s1", 13, "Next") + "]").array(), {});
    EXPECT_EQ(
        JSValue(cut.turns).compact(),
        R"([{"id":"r1","source":"microphone","role":"contribution","continued":false,"lines":[)"
        R"({"source":"microphone","segmentId":"s1","textStart":0,"startMs":1000,"endMs":4000,"text":"Hello there. "}]},)"
        R"({"id":"r1#2","source":"microphone","role":"contribution","chapterId":"chapter-1","continued":true,"lines":[)"
        R"({"source":"microphone","segmentId":"s1","textStart":13,"startMs":1000,"endMs":4000,"text":"Next topic now."}]}])");
    EXPECT_EQ(JSValue(cut.headings).compact(), R"([{"id":"chapter-1","heading":"Next","startMs":1000}])");
    EXPECT_TRUE(cut.speakers.empty());
}

TEST(MeetingReadingCutTest, SpeakersCarryTheirKeysInOrder) {
    // The label keeps its surrounding spaces in the result. Only the set passed last makes named
    // true; nothing in the row says so.
    const MeetingReadingCut cut(JSValue::parse(rows({row("r1", {part("s1", 0, 28)},
                                                         R"(,"speakerId":"a","speaker":" Ana ","provisional":true)")})),
                                *JSValue::parse(kTalk).array(), {}, {"a"});
    EXPECT_EQ(JSValue(cut.speakers).compact(), R"([{"id":"a","name":" Ana ","provisional":true,"named":true}])");
    // The turn holds the same speaker object as the list, with equal members in equal order.
    EXPECT_EQ((*cut.turns[0]["speaker"]).compact(), JSValue(cut.speakers).array()->front().compact());
}

// Holds the inputs and not the result, so each cut is made inside the loop, and a failure there
// concerns the case being run.
struct CutCase {
    const char* name;
    std::string conversation;
    std::string segments;
    std::string chapters;
    std::string expected;
};

TEST(MeetingReadingCutTest, CutsRowsIntoTurnsLinesHeadingsAndSpeakers) {
    // "First part." is 11 units long, so a chapter at 11 sits at the very end of s1 with no text
    // after it. It is dated at the part's end, 900, and its id goes to the next row's turn, which
    // is not marked as continued.
    const std::string twoSegments =
        R"([{"source":"microphone","id":"s1","text":"First part."},{"source":"microphone","id":"s2","text":"Second part."}])";
    // The segment with empty text accepts the range 0 to 0, which on a segment with text is
    // refused. Such a part yields no line, a row made only of such parts yields no turn, and a
    // chapter starting there yields no heading.
    const std::string withEmpty =
        R"([{"source":"microphone","id":"e","text":""},{"source":"microphone","id":"s1","text":"Hello there. Next topic now."}])";
    // "One." ends at 4 and "Two." begins at 9, with only spaces between. Cutting at both places
    // leaves a piece of five spaces, which gives no turn. Its heading chapter-1 still appears, and
    // the next piece is r1#2, not r1#3.
    const std::string spaced = R"([{"source":"microphone","id":"s1","text":"One.     Two."}])";
    // Starts with a comma so that it can serve as the extra of a row and of a part alike. When
    // both name the same speaker, the line carries no speaker of its own.
    const std::string speakerA = R"(,"speakerId":"a","speaker":"Ana")";
    // Ten UTF-16 units in 13 bytes: offsets count units, and a cut through
    // the emoji's pair repairs each half.
    const std::string wide = R"([{"source":"microphone","id":"u","text":"Caf\u00e9 \ud83d\ude00 ok"}])";
    // In the first case the emoji holds units 5 and 6, so a chapter at 6 falls between its halves.
    // Two chapters at 13 give two headings but one turn, which carries the later id, chapter-2. A
    // chapter opens once: a second row over the same text stays whole. Among the speakers, an
    // overlap part names nobody, so Bo is not listed. A repeated speaker keeps its first place in
    // the list with its last values, so provisional true and then false ends as confirmed. The
    // string "true" does not count as provisional.
    const std::vector<CutCase> cases{
        {"offsets of a text beyond ASCII are UTF-16 units", rows({row("r1", {part("u", 0, 10)})}), wide,
         "[" + chapter("u", 6, "Mid") + "]",
         "r1 - = -: [0 'Caf\xC3\xA9 \xEF\xBF\xBD']\nr1#2 chapter-1 + -: [6 '\xEF\xBF\xBD ok']\n# chapter-1 'Mid' "
         "1000\n"},
        {"a range over the bytes of a text beyond ASCII fails", rows({row("r1", {part("u", 0, 13)})}), wide, "[]",
         "invalid"},
        {"two chapters at one offset open in index order without an empty turn", rows({row("r1", {part("s1", 0, 28)})}),
         kTalk, "[" + chapter("s1", 13, "Later") + "," + chapter("s1", 13, "Sooner") + "]",
         "r1 - = -: [0 'Hello there. ']\nr1#2 chapter-2 + -: [13 'Next topic now.']\n"
         "# chapter-1 'Later' 1000\n# chapter-2 'Sooner' 1000\n"},
        {"a chapter at a segment's end is dated at the part's end and opens the next row",
         rows({row("r1", {part("s1", 0, 11, 0, 900)}), row("r2", {part("s2", 0, 12, 1000, 2000)})}), twoSegments,
         "[" + chapter("s1", 11, "Next") + "]",
         "r1 - = -: [0 'First part.']\nr2 chapter-1 = -: [0 'Second part.']\n# chapter-1 'Next' 900\n"},
        {"a chapter start met again by an overlapping part opens nothing",
         rows({row("r1", {part("s1", 0, 28)}), row("r2", {part("s1", 0, 28)})}), kTalk,
         "[" + chapter("s1", 13, "Next") + "]",
         "r1 - = -: [0 'Hello there. ']\nr1#2 chapter-1 + -: [13 'Next topic now.']\n"
         "r2 - = -: [0 'Hello there. Next topic now.']\n# chapter-1 'Next' 1000\n"},
        {"a start inside a wordless part or beyond every range gives no heading",
         rows({row("r1", {part("e", 0, 0), part("s1", 0, 12)})}), withEmpty,
         "[" + chapter("e", 0, "Empty") + "," + chapter("s1", 20, "Unreached") + "]", "r1 - = -: [0 'Hello there.']\n"},
        {"a row of wordless parts is skipped", rows({row("r0", {part("e", 0, 0)}), row("r1", {part("s1", 0, 5)})}),
         withEmpty, "[]", "r1 - = -: [0 'Hello']\n"},
        {"a row with no parts fails", rows({R"({"id":"r0","parts":[]})"}), kTalk, "[]", "invalid"},
        {"an empty range over a non-empty segment fails", rows({row("r1", {part("s1", 5, 5)})}), kTalk, "[]",
         "invalid"},
        {"a range past the text fails", rows({row("r1", {part("s1", 0, 29)})}), kTalk, "[]", "invalid"},
        {"a part from another source than the turn fails",
         rows({row(
             "r1",
             {part("s1", 0, 5),
              R"({"source":"system-audio","segmentId":"s1","textRange":{"start":0,"end":5},"startMs":0,"endMs":1})"})}),
         kTalk + "", "[]", "invalid"},
        {"a part naming a missing segment fails", rows({row("r1", {part("zz", 0, 5)})}), kTalk, "[]", "invalid"},
        {"an end time below the start fails", rows({row("r1", {part("s1", 0, 5, 2000, 1000)})}), kTalk, "[]",
         "invalid"},
        {"a fractional offset fails",
         rows(
             {R"({"id":"r1","parts":[{"source":"microphone","segmentId":"s1","textRange":{"start":0.5,"end":5},"startMs":0,"endMs":1}]})"}),
         kTalk, "[]", "invalid"},
        {"a blank chapter heading fails", rows({row("r1", {part("s1", 0, 5)})}), kTalk,
         "[" + chapter("s1", 2, "  ") + "]", "invalid"},
        {"a segment without an id fails", rows({}), R"([{"source":"microphone","text":"x"}])", "[]", "invalid"},
        {"a line of spaces is passed over", rows({row("r1", {part("s1", 0, 13)})}), spaced,
         "[" + chapter("s1", 4, "Gap") + "," + chapter("s1", 9, "Two") + "]",
         "r1 - = -: [0 'One.']\nr1#2 chapter-2 + -: [9 'Two.']\n# chapter-1 'Gap' 1000\n# chapter-2 'Two' 1000\n"},
        {"an overlap part marks its lines unclear instead of naming a speaker",
         rows({row("r1", {part("s1", 0, 5, 1000, 4000, R"(,"status":"overlap","speakerId":"b","speaker":"Bo")")},
                   speakerA)}),
         kTalk, "[]", "r1 - = a: [0 'Hello' ?overlap]\n@ a 'Ana' confirmed unnamed\n"},
        {"a part speaker other than the row's is put on the line and listed after it",
         rows({row("r1",
                   {part("s1", 0, 5, 1000, 4000, R"(,"speakerId":"b","speaker":"Bo")"),
                    part("s1", 5, 12, 1000, 4000, speakerA)},
                   speakerA + R"(,"role":"aside")")}),
         kTalk, "[]",
         "r1 - = a aside: [0 'Hello' >b] [5 ' there.']\n@ a 'Ana' confirmed unnamed\n@ b 'Bo' confirmed unnamed\n"},
        {"unreadable speaker members give no speaker",
         rows({row("r1", {part("s1", 0, 5)}, R"(,"speakerId":"a","speaker":"   ")"),
               row("r2", {part("s1", 5, 12)}, R"(,"speakerId":"","speaker":"Ana")"),
               row("r3", {part("s1", 13, 28)}, R"(,"speakerId":"c","speaker":"  Cy ","provisional":"true")")}),
         kTalk, "[]",
         "r1 - = -: [0 'Hello']\nr2 - = -: [5 ' there.']\nr3 - = c: [13 'Next topic now.']\n@ c '  Cy ' confirmed "
         "unnamed\n"},
        {"a speaker met again is listed once, first, with its last value",
         rows({row("r1", {part("s1", 0, 5)}, R"(,"speakerId":"a","speaker":"Ana","provisional":true)"),
               row("r2", {part("s1", 5, 12)}, R"(,"speakerId":"b","speaker":"Bo")"),
               row("r3", {part("s1", 13, 28)}, R"(,"speakerId":"a","speaker":"Ana","provisional":false)")}),
         kTalk, "[]",
         "r1 - = a: [0 'Hello']\nr2 - = b: [5 ' there.']\nr3 - = a: [13 'Next topic now.']\n"
         "@ a 'Ana' confirmed unnamed\n@ b 'Bo' confirmed unnamed\n"},
        {"a speaker met again under another label is listed with the later one",
         rows({row("r1", {part("s1", 0, 5)}, R"(,"speakerId":"a","speaker":"Ana")"),
               row("r2", {part("s1", 5, 12, 1000, 4000, R"(,"speakerId":"a","speaker":"Anna")")},
                   R"(,"speakerId":"b","speaker":"Bo")")}),
         kTalk, "[]",
         "r1 - = a: [0 'Hello']\nr2 - = b: [5 ' there.' >a]\n@ a 'Anna' confirmed unnamed\n@ b 'Bo' confirmed "
         "unnamed\n"},
        {"a segment listed twice uses the later text", rows({row("r1", {part("s1", 0, 5)})}),
         R"([{"source":"microphone","id":"s1","text":"Old text here"},{"source":"microphone","id":"s1","text":"Newer text"}])",
         "[]", "r1 - = -: [0 'Newer']\n"},
        {"a conversation without rows gives nothing", R"({"groupingVersion":"conversation-v1"})", kTalk, "[]", ""},
    };
    // The named set is left at its empty default, so every speaker in the expected texts is
    // unnamed. The case without a rows member expects an empty digest, not invalid: a missing list
    // is accepted, while a row whose parts list is empty is not.
    for (const CutCase& c : cases) {
        EXPECT_EQ(cutDigest(c.conversation, c.segments, c.chapters), c.expected) << c.name;
    }
}

TEST(MeetingReadingCutTest, TheNamedSetMarksSpeakersAndLongLabelsAreCut) {
    // The label is 999 letters plus an emoji of two units, 1,001 in all. Cutting at 1,000 would
    // keep only the emoji's first half, which cannot be written as UTF-8, so U+FFFD stands in its
    // place and the label still has 1,000 units.
    const std::string label = std::string(999, 'x') + "\xF0\x9F\x98\x80";  // the last pair crosses 1,000 units
    const JSValue speaker = MeetingReadingCut::speaker(
        JSValue::obj({{"speakerId", "a"}, {"speaker", JSValue(label)}, {"provisional", true}}), {"a"});
    EXPECT_EQ(*speaker["name"]->string(), std::string(999, 'x') + "\xEF\xBF\xBD");
    EXPECT_EQ(*speaker["named"], JSValue(true));
    EXPECT_EQ(*speaker["provisional"], JSValue(true));
    // Without a label there is no speaker, even though the id is valid. The answer is a null value
    // and not an exception, so a row with unreadable speaker members can still be shown.
    EXPECT_TRUE(MeetingReadingCut::speaker(JSValue::obj({{"speakerId", "a"}}), {}).isNull());
}

}  // namespace meeting_reading_cut_tests
}  // namespace orvane
