/*
 * Holds SavedTranscriptSummary::scan to the answers of the full path, which parses the JSON,
 * checks the transcript and then summarizes it. Both results are turned into plain text by the
 * same helpers, so one string comparison covers the fields and the order of the segments.
 * expectAgrees runs scan in its three modes on one document and accepts an empty result, since
 * scan may leave a file to the full path. Agreement alone would therefore let a scan that decides
 * nothing pass, so the tests also state which files it has to decide. Documents come from a table
 * of named cases, from generated files at the size limits and from one-byte edits of two base
 * documents.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/SavedTranscriptSummary.hpp"
#include "TranscriptFixtures.hpp"

namespace orvane {
namespace {

using namespace transcript_fixtures;

// What the full path makes of the bytes: parse, check, summarize.
std::optional<SavedTranscriptSummary> full(std::string_view bytes) {
    // Just the two exceptions that mean bad JSON or a bad transcript become an empty result.
    // Anything else thrown leaves this helper and fails the test instead of passing for a refusal.
    try {
        return SavedTranscriptSummary::of(SavedTranscript::parse(JSValue::parse(bytes)));
    } catch (const JSONParseError&) {
    } catch (const TranscriptDataError&) {
    }
    // Both empty handlers fall through to here.
    return std::nullopt;
}

// Turns a result into text, so that a refusal and a summary can be compared with one EXPECT_EQ and
// a failure prints readable values. A summary's text holds a status and a count after the session
// id, so it can't equal "refused". A session "s" with two spoken segments, both final, reads "s
// completed all-final 2".
std::string described(const std::optional<SavedTranscriptSummary>& summary) {
    if (!summary) return "refused";
    return summary->sessionId + (summary->incomplete ? " incomplete" : " completed") +
           (summary->allFinal ? " all-final " : " not-all-final ") + std::to_string(summary->spokenSegments);
}

// One line for each segment, with its fields in a fixed order, as in
// "1|microphone|...|Hello|final|no timing". The segments, the views and the full path's JSON all
// pass through here, so a difference in the text comes from the data and not from the formatting.
std::string shownSegment(const std::string& id, const std::string& source, double startMs, double endMs,
                         const std::string& text, bool isFinal, const std::optional<std::string>& timing) {
    // Times are printed by JSValue on both sides, which keeps fractions such as 1.5 in the
    // comparison without a second way of formatting numbers.
    return id + "|" + source + "|" + JSValue(startMs).compact() + "|" + JSValue(endMs).compact() + "|" + text + "|" +
           (isFinal ? "final" : "partial") + "|" + timing.value_or("no timing") + "\n";
}

// The message and segments as the reader hands them over.
std::string withSegments(const SavedTranscriptSummary& summary) {
    // Starts with the same text that the plain comparison uses, so the modes that keep segments
    // are held to the status, the final flag and the count as well.
    std::string out = described(summary) + " message " + summary.message.value_or("none") + "\n";
    for (const SavedTranscriptSummary::Segment& each : summary.segments) {
        out += shownSegment(each.id, each.source, each.startMs, each.endMs, each.text, each.isFinal, each.timingSource);
    }
    return out;
}

// The same of what the full path returns.
std::string withSegments(std::string_view bytes) {
    // Nothing is caught here, unlike in full. The callers reach this overload only once scan has
    // decided the file, so a refusal by the full path at this point is a disagreement, and the
    // exception fails the test.
    const JSValue transcript = SavedTranscript::parse(JSValue::parse(bytes));
    // A missing member comes back as a null pointer. The message and the timing source are
    // optional and are tested for it; the other members are dereferenced at once, relying on
    // SavedTranscript::parse having accepted the transcript.
    const JSValue* message = transcript["message"];
    std::string out = described(SavedTranscriptSummary::of(transcript)) + " message " +
                      (message ? *message->string() : std::string("none")) + "\n";
    for (const JSValue& each : *transcript["segments"]->array()) {
        const JSValue* timing = each["timingSource"];
        out += shownSegment(*each["id"]->string(), *each["source"]->string(), *each["startMs"]->number(),
                            *each["endMs"]->number(), *each["text"]->string(), *each["isFinal"]->boolean(),
                            timing ? std::optional(*timing->string()) : std::nullopt);
    }
    return out;
}

// The reader may leave any file to the full path, but what it decides must
// be exactly what the full path gives; with the segments it decides the
// same files and hands over the message and segments the full path keeps.
void expectAgrees(std::string_view bytes, const std::string& label) {
    const auto scanned = SavedTranscriptSummary::scan(bytes);
    // An empty result is no failure here. When scan does decide, a refusal by the full path shows
    // up as "refused" against a summary and fails.
    if (scanned) {
        EXPECT_EQ(described(scanned), described(full(bytes))) << label;
    }
    const auto segmented = SavedTranscriptSummary::scan(bytes, SavedTranscriptSummary::Kept::segments);
    // Compared outside the condition below, so a file that one mode decides and the other leaves
    // fails in either direction.
    EXPECT_EQ(segmented.has_value(), scanned.has_value()) << label;
    if (segmented) {
        EXPECT_EQ(withSegments(*segmented), withSegments(bytes)) << label;
    }
    // Views are the same segments; only a file with an escape may be left
    // to the full path for them.
    const auto viewed = SavedTranscriptSummary::scan(bytes, SavedTranscriptSummary::Kept::views);
    // The backslash is looked for in the whole document, not just in the segments, so an escape in
    // the message also lifts the demand. Without one, views have to be given wherever the plain
    // scan decides.
    if (scanned && bytes.find('\\') == std::string_view::npos) {
        EXPECT_TRUE(viewed.has_value()) << label;
    }
    // Even with an escape, views may not be given for a file that the plain scan left alone, and
    // whatever they hold has to match the full path.
    if (viewed) {
        EXPECT_TRUE(scanned.has_value()) << label;
        std::string shown = described(*viewed) + " message " + viewed->message.value_or("none") + "\n";
        for (const SavedTranscriptSummary::SegmentView& each : viewed->views) {
            // A view has a flag for the source and an empty timing source for a missing one. Both
            // are turned back into the full path's form here, or equal segments would print
            // differently.
            shown +=
                shownSegment(std::string(each.id), each.systemAudio ? "system-audio" : "microphone", each.startMs,
                             each.endMs, std::string(each.text), each.isFinal,
                             each.timingSource.empty() ? std::nullopt : std::optional<std::string>(each.timingSource));
        }
        EXPECT_EQ(shown, withSegments(bytes)) << label;
    }
}

// The smallest segment the cases share; segmentWith("") builds the same text.
const std::string kPlainSegment =
    R"({"id":"1","source":"microphone","startMs":0,"endMs":100,"text":"Hello","isFinal":true})";

// Segments are given joined by commas and without brackets, so "" makes an empty list. Extra
// members go between status and segments and have to bring their own leading comma, as in
// ,"message":"m".
std::string document(const std::string& segments, const std::string& extra = "") {
    // The schema version cases cut the text by position: {"schemaVersion":1 is 18 characters long,
    // so substr(18) starts at the comma after the 1 and a different opening can be put before it.
    // Changing this opening or its order means changing those cases too.
    return R"({"schemaVersion":1,"sessionId":")" + std::string(kMeetingId) +
           R"(","providerId":"apple-speech","locale":"en-US","startedAt":"2026-03-01T10:00:00.000Z","status":"completed")" +
           extra + R"(,"segments":[)" + segments + "]}";
}

// Added members follow isFinal and need a leading comma. The cases that change isFinal replace the
// first "true" in this text, so no earlier member may contain that word.
std::string segmentWith(const std::string& members) {
    return R"({"id":"1","source":"microphone","startMs":0,"endMs":100,"text":"Hello","isFinal":true)" + members + "}";
}

TEST(SavedTranscriptSummary, ScanDecidesCommonFilesAndAgreesWithTheFullPath) {
    struct Case {
        const char* name;
        std::string bytes;
        // False says only that scan returns nothing. It doesn't say whether the full path accepts
        // the file, which expectAgrees leaves unchecked in that case.
        bool decides;
    };
    const std::string id = std::string(kMeetingId);
    // Limits come in pairs around the edge: an id of 200 units is decided and one of 201 is not;
    // an end of 604800000 ms, which is 7 * 24 * 3600 * 1000, is decided and half a millisecond
    // more is not. 1e400 is too large for a finite double. U+212A, the Kelvin sign, normalizes to
    // the letter K, which makes those two ids canonically equal. The bytes \xC3( are bad UTF-8
    // because a lead byte must be followed by a continuation byte.
    const std::vector<Case> cases{
        {"plain", document(kPlainSegment), true},
        {"no segments", document(""), true},
        {"printed with two spaces", transcript({segment("1", "microphone", 0, 100, "Hello")}).pretty() + "\n", true},
        {"byte-order mark", "\xEF\xBB\xBF" + document(kPlainSegment), true},
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + document(kPlainSegment), false},
        {"space everywhere",
         " { \"schemaVersion\" : 1 , \"sessionId\" : \"" + id +
             "\" , \"providerId\" : \"p\" , \"locale\" : \"en\" , \"startedAt\" : "
             "\"2026-03-01T10:00:00.000Z\" , \"status\" : \"completed\" , \"segments\" : [ " +
             kPlainSegment + " , " +
             R"({ "id" : "2" , "source" : "system-audio" , "startMs" : 1 ,)"
             R"( "endMs" : 2 , "text" : "x" , "isFinal" : true })" +
             " ] } \n",
         true},
        {"trailing text", document(kPlainSegment) + "x", false},
        {"trailing comma", document(kPlainSegment + ","), false},
        {"top-level array", "[" + document(kPlainSegment) + "]", false},
        {"schema version 1.0e0", R"({"schemaVersion":1.0e0)" + document(kPlainSegment).substr(18), true},
        {"schema version \"1\"", R"({"schemaVersion":"1")" + document(kPlainSegment).substr(18), false},
        {"schema version 2", R"({"schemaVersion":2)" + document(kPlainSegment).substr(18), false},
        {"incomplete", transcript({segment("1", "microphone", 0, 100, "Hi")}, "incomplete").compact(), true},
        {"status failed", transcript({}, "failed").compact(), false},
        {"another session", transcript({}, "completed", "other").compact(), true},
        {"blank session", transcript({}, "completed", "  ").compact(), false},
        {"session with a line feed", transcript({}, "completed", "a\n").compact(), false},
        {"escaped session", document(kPlainSegment).replace(document(kPlainSegment).find(id), 1, "\\u0036"), true},
        {"message", document(kPlainSegment, R"(,"message":"Stopped early.")"), true},
        {"message of 4,001 units", document(kPlainSegment, R"(,"message":")" + std::string(4001, 'm') + "\""), false},
        {"message null", document(kPlainSegment, R"(,"message":null)"), false},
        {"unknown member", document(kPlainSegment, R"(,"extra":1)"), false},
        {"repeated member", document(kPlainSegment, R"(,"status":"incomplete")"), false},
        {"escaped member name", document(kPlainSegment, R"(,"\u006dessage":"m")"), true},
        {"locale in other case", with(json(document(kPlainSegment)), "locale", JSValue("EN-us")).compact(), true},
        {"locale en_US", with(json(document(kPlainSegment)), "locale", JSValue("en_US")).compact(), false},
        {"no locale", with(json(document(kPlainSegment)), "locale", std::nullopt).compact(), false},
        {"startedAt without milliseconds",
         with(json(document(kPlainSegment)), "startedAt", JSValue("2026-03-01T10:00:00Z")).compact(), false},
        {"segments an object", with(json(document("")), "segments", JSValue(JSObject{})).compact(), false},
        {"segment not final", document(segmentWith("").replace(segmentWith("").find("true"), 4, "false")), true},
        {"isFinal null", document(segmentWith("").replace(segmentWith("").find("true"), 4, "null")), false},
        {"blank text",
         document(R"({"id":"1","source":"microphone","startMs":0,"endMs":1,"text":" \u3000\n","isFinal":true})"), true},
        {"zero-width space is text",
         document(R"({"id":"1","source":"microphone","startMs":0,"endMs":1,"text":"\u200b","isFinal":true})"), true},
        {"escapes and non-ASCII text",
         document(
             R"({"id":"1","source":"microphone","startMs":0,"endMs":1,"text":"\"Caf\u00e9\" \ud83d\ude00 na\u00efve","isFinal":true})"),
         true},
        {"members in another order",
         document(R"({"text":"a","isFinal":true,"endMs":1,"startMs":0,"source":"microphone","id":"1"})"), true},
        {"timing source", document(segmentWith(R"(,"timingSource":"result-range")")), true},
        {"unknown timing source", document(segmentWith(R"(,"timingSource":"guess")")), false},
        {"timing source null", document(segmentWith(R"(,"timingSource":null)")), false},
        {"words", document(segmentWith(R"(,"words":[])")), false},
        {"unknown segment member", document(segmentWith(R"(,"speaker":"A")")), false},
        {"repeated segment member", document(segmentWith(R"(,"text":"again")")), false},
        {"empty segment", document("{}"), false},
        {"segment not an object", document("[]"), false},
        {"empty id", document(R"({"id":"","source":"microphone","startMs":0,"endMs":1,"text":"a","isFinal":true})"),
         false},
        {"id of 200 units",
         document(R"({"id":")" + std::string(200, 'i') +
                  R"(","source":"microphone","startMs":0,"endMs":1,"text":"a","isFinal":true})"),
         true},
        {"id of 201 units",
         document(R"({"id":")" + std::string(201, 'i') +
                  R"(","source":"microphone","startMs":0,"endMs":1,"text":"a","isFinal":true})"),
         false},
        {"escaped id",
         document(R"({"id":"\u0031","source":"microphone","startMs":0,"endMs":1,"text":"a","isFinal":true})"), false},
        {"unknown source", document(R"({"id":"1","source":"screen","startMs":0,"endMs":1,"text":"a","isFinal":true})"),
         false},
        {"negative start",
         document(R"({"id":"1","source":"microphone","startMs":-1,"endMs":1,"text":"a","isFinal":true})"), false},
        {"minus zero start",
         document(R"({"id":"1","source":"microphone","startMs":-0,"endMs":0,"text":"a","isFinal":true})"), true},
        {"start beyond a double",
         document(R"({"id":"1","source":"microphone","startMs":1e400,"endMs":1e400,"text":"a","isFinal":true})"),
         false},
        {"end before start",
         document(R"({"id":"1","source":"microphone","startMs":5,"endMs":4,"text":"a","isFinal":true})"), false},
        {"end at seven days",
         document(R"({"id":"1","source":"microphone","startMs":0,"endMs":604800000,"text":"a","isFinal":true})"), true},
        {"end past seven days",
         document(R"({"id":"1","source":"microphone","startMs":0,"endMs":604800000.5,"text":"a","isFinal":true})"),
         false},
        {"text of 32,768 units in more bytes",
         document(R"({"id":"1","source":"microphone","startMs":0,"endMs":1,"text":")" +
                  [] {
                      // Each \xC3\xA9 is one character, é, of two bytes but one UTF-16 unit. The
                      // text is thus 65,536 bytes long and still exactly 32,768 units, so a limit
                      // that counted bytes would turn it away. The loop is needed because the
                      // repeating string constructor takes a single char.
                      std::string text;
                      for (int i = 0; i < 32'768; ++i) text += "\xC3\xA9";
                      return text;
                  }() +
                  R"(","isFinal":true})"),
         true},
        {"text of 32,769 units",
         document(R"({"id":"1","source":"microphone","startMs":0,"endMs":1,"text":")" + std::string(32'769, 't') +
                  R"(","isFinal":true})"),
         false},
        {"same id from both sources",
         document(kPlainSegment + "," +
                  R"({"id":"1","source":"system-audio","startMs":0,"endMs":1,"text":"a","isFinal":true})"),
         true},
        {"same id twice", document(kPlainSegment + "," + kPlainSegment), false},
        {"canonically equal ids",
         document(R"({"id":"\u212a","source":"microphone","startMs":0,"endMs":1,"text":"a","isFinal":true},)"
                  R"({"id":"K","source":"microphone","startMs":0,"endMs":1,"text":"b","isFinal":true})"),
         false},
        {"bad UTF-8 in text",
         document(R"({"id":"1","source":"microphone","startMs":0,"endMs":1,"text":")" + std::string("\xC3(") +
                  R"(","isFinal":true})"),
         false},
    };
    for (const Case& c : cases) {
        expectAgrees(c.bytes, c.name);
        // Pins the decision itself, which expectAgrees doesn't do. Since expectAgrees ties the
        // segments mode to the same decision, this covers that mode too.
        EXPECT_EQ(SavedTranscriptSummary::scan(c.bytes).has_value(), c.decides) << c.name;
    }
}

TEST(SavedTranscriptSummary, ScanAgreesAtTheTextAndSegmentLimits) {
    // Builds the given number of segments, each with a text of the given length. The index serves
    // as the id because the same id twice from one source is not accepted.
    const auto segments = [](std::size_t count, std::size_t textUnits) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            if (i) out += ",";
            out += R"({"id":")" + std::to_string(i) + R"(","source":"microphone","startMs":0,"endMs":1,"text":")" +
                   std::string(textUnits, 'a') + R"(","isFinal":true})";
        }
        return out;
    };
    // 128 texts of 32,768 bytes are exactly the text limit.
    const std::string atTextLimit = document(segments(128, 32'768));
    EXPECT_EQ(described(SavedTranscriptSummary::scan(atTextLimit)), described(full(atTextLimit)));
    // Two refusals would also compare equal above. This line shows that the full path accepts the
    // file, and with the equality that scan does too.
    EXPECT_TRUE(full(atTextLimit));
    const std::string overTextLimit = document(segments(128, 32'768) + "," + segments(1, 1).replace(8, 1, "x"));
    EXPECT_FALSE(full(overTextLimit));
    EXPECT_FALSE(SavedTranscriptSummary::scan(overTextLimit));
    const std::string atSegmentLimit = document(segments(SavedTranscript::maximumSegments, 1));
    EXPECT_EQ(described(SavedTranscriptSummary::scan(atSegmentLimit)), described(full(atSegmentLimit)));
    // One segment more than the limit, with one-letter texts so that the file stays small in text.
    // The full path's refusal is checked directly, so scan's empty result here is a right answer
    // and not just a file left over.
    const std::string overSegmentLimit = document(segments(SavedTranscript::maximumSegments + 1, 1));
    EXPECT_FALSE(full(overSegmentLimit));
    EXPECT_FALSE(SavedTranscriptSummary::scan(overSegmentLimit));
}

// Every one-byte change of a few documents: deleting a byte, replacing it or
// inserting one before it. Whatever the reader decides, the full path agrees.
TEST(SavedTranscriptSummary, ScanAgreesAfterEveryOneByteChange) {
    // The first base is compact and has escapes, a fraction, an exponent, a timing source and a
    // message. The second starts with a byte-order mark and is printed with white space, so edits
    // also fall on the mark and the indentation.
    const std::vector<std::string> bases{
        document(
            kPlainSegment + "," +
                R"({"id":"2","source":"system-audio","startMs":1.5,"endMs":2e3,"text":"\"a\" \u00e9 ","isFinal":false,"timingSource":"speech-audio-range"})",
            R"(,"message":"m")"),
        "\xEF\xBB\xBF" +
            transcript({segment("1", "microphone", 0, 100, " "), segment("x", "system-audio", 0, 1, "b")}, "incomplete")
                .pretty(),
    };
    // Characters that can change the structure, a number, a literal or an escape, along with a
    // lone continuation byte and a NUL. The list of chars keeps the NUL as an element, where a
    // plain string literal would end at it. With these 18, each position gives 1 deletion, 18
    // replacements and 18 insertions, so 37 documents, and each goes through three scans.
    const std::string replacements{'"', '\\', ' ', '0', '1', '-', 'e', '.',    '{',
                                   '}', '[',  ']', ',', ':', 't', 'x', '\x80', '\0'};
    // Counts just the replacements that scan decides. The floor on it at the end is what fails a
    // scan that leaves everything to the full path, since expectAgrees would accept that.
    int decided = 0;
    for (const std::string& base : bases) {
        for (std::size_t at = 0; at < base.size(); ++at) {
            // Edits work in place, and erase and insert return the changed string itself, so it
            // has to be copied afresh from the base before each edit or the changes would pile up.
            std::string changed = base;
            expectAgrees(changed.erase(at, 1), "without byte " + std::to_string(at));
            for (const char c : replacements) {
                changed = base;
                changed[at] = c;
                // to_string gives the char's numeric code, so '0' shows as 48. That keeps the NUL
                // and the non-ASCII byte readable in a failure message.
                const auto label = "byte " + std::to_string(at) + " replaced by " + std::to_string(c);
                expectAgrees(changed, label);
                decided += SavedTranscriptSummary::scan(changed).has_value();
                changed = base;
                expectAgrees(changed.insert(at, 1, c), "inserted before byte " + std::to_string(at));
            }
        }
    }
    // The changes that keep a valid file (another digit, text or id) are decided.
    EXPECT_GT(decided, 100);
}

}  // namespace
}  // namespace orvane
