/*
 * Checks how speaker attribution reads its JSON: annotations and their spans, transcript segments,
 * speaker identities drawn from a result, and the text offsets where speech may be divided. JSON
 * text or fixture values go into the parsers, and the tests compare the members read, the compact
 * JSON written back, or the kind of error thrown. Written output is compared as text, so member
 * order is part of what is tested. Text offsets count UTF-16 units, which the emoji and accent
 * examples make visible. The tests share constant fixtures and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotation.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotationsInvalid.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerIdentity.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSegment.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreJS/JSText.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace {

using namespace speaker_fixtures;

JSValue parsed(std::string_view text) { return JSValue::parse(text); }

// Serves both as parser input and as expected output, so its key order and lack of spaces must
// stay exactly as the writer produces them.
const char* const unknownAnnotation =
    R"({"source":"microphone","segmentId":"s1","startMs":0,"endMs":900,"status":"unknown","speakerId":null})";

// A refused row must throw SpeakerAnnotationsInvalid itself; another exception type fails the row
// as surely as no exception. The accepted rows mark where the reader is lenient: unknown keys, a
// non-boolean "edited" and an empty span list.
TEST(SpeakerAnnotationParse, RefusesBadShapesAndReadsLenientMembers) {
    struct Case {
        const char* name;
        std::string json;
        bool accepted;
    };
    // Holds the shared members without braces or a trailing comma, so a row adds the opening brace
    // and continues with a comma and its own members.
    const std::string base = R"("source":"microphone","segmentId":"s1","startMs":0,"endMs":900)";
    // A complete span, used to show that one good entry does not rescue a list whose next entry is
    // incomplete.
    const std::string span =
        R"({"textRange":{"start":0,"end":2},"startMs":0,"endMs":400,"status":"known","speakerId":"A"})";
    // speakerId must be present even when it is null: leaving it out is refused, while an explicit
    // null is accepted. The offsets 1e300 and -1e19 lie outside the signed 64-bit range, which
    // ends near 9.2e18 on both sides, so they have to be refused before a conversion to an
    // integer, whose result C++ leaves undefined for such values.
    const std::vector<Case> cases = {
        {"unknown without speakerId", "{" + base + R"(,"status":"unknown"})", false},
        {"known without speakerId", "{" + base + R"(,"status":"known"})", false},
        {"speakerId a number", "{" + base + R"(,"status":"unknown","speakerId":3})", false},
        {"status outside the three", "{" + base + R"(,"status":"maybe","speakerId":null})", false},
        {"startMs a string",
         R"({"source":"microphone","segmentId":"s1","startMs":"0","endMs":900,"status":"unknown","speakerId":null})",
         false},
        {"no source", R"({"segmentId":"s1","startMs":0,"endMs":900,"status":"unknown","speakerId":null})", false},
        {"not an object", "[]", false},
        {"spans an object", "{" + base + R"(,"status":"unknown","speakerId":null,"spans":{}})", false},
        {"a span without speakerId",
         "{" + base +
             R"(,"status":"unknown","speakerId":null,"spans":[{"textRange":{"start":0,"end":2},"startMs":0,"endMs":1,"status":"unknown"}]})",
         false},
        {"a span start of 1e300",
         "{" + base +
             R"(,"status":"unknown","speakerId":null,"spans":[{"textRange":{"start":1e300,"end":2},"startMs":0,"endMs":1,"status":"unknown","speakerId":null}]})",
         false},
        {"a span end below the 64-bit range",
         "{" + base +
             R"(,"status":"unknown","speakerId":null,"spans":[{"textRange":{"start":0,"end":-1e19},"startMs":0,"endMs":1,"status":"unknown","speakerId":null}]})",
         false},
        {"a good span after a bad one",
         "{" + base + R"(,"status":"unknown","speakerId":null,"spans":[)" + span + R"(,{"textRange":{"start":2}}]})",
         false},
        {"speakerId null", unknownAnnotation, true},
        {"extra keys", "{" + base + R"(,"status":"overlap","speakerId":null,"note":1})", true},
        {"edited a string", "{" + base + R"(,"status":"unknown","speakerId":null,"edited":"x"})", true},
        {"spans empty", "{" + base + R"(,"status":"unknown","speakerId":null,"spans":[]})", true},
    };
    for (const Case& c : cases) {
        const JSValue value = parsed(c.json);
        if (c.accepted) {
            EXPECT_NO_THROW(SpeakerAnnotation::parse(value)) << c.name;
        } else {
            EXPECT_THROW(SpeakerAnnotation::parse(value), SpeakerAnnotationsInvalid) << c.name;
        }
    }
}

// Two kinds of absence are kept apart here: a missing span list stays missing when written, and an
// empty one is written as an empty list.
TEST(SpeakerAnnotationParse, ReadsAndWritesBackItsMembers) {
    const SpeakerAnnotation unknown = SpeakerAnnotation::parse(parsed(unknownAnnotation));
    EXPECT_FALSE(unknown.speakerId);
    EXPECT_FALSE(unknown.spans);
    EXPECT_FALSE(unknown.edited);
    // Six keys in this order: no "spans", no "edited".
    EXPECT_EQ(unknown.json().compact(), unknownAnnotation);

    // A string in "edited" counts as not edited, and the member is then dropped on writing, so the
    // output equals the plain six-key annotation rather than the input.
    const SpeakerAnnotation stringEdited = SpeakerAnnotation::parse(parsed(
        R"({"source":"microphone","segmentId":"s1","startMs":0,"endMs":900,"status":"unknown","speakerId":null,"edited":"x"})"));
    EXPECT_FALSE(stringEdited.edited);
    EXPECT_EQ(stringEdited.json().compact(), unknownAnnotation);

    // Every optional member is present here, and startMs has a fraction, so an exact text match
    // shows that 10.5 is not rounded and that "spans" comes before "edited".
    const std::string known =
        R"({"source":"system-audio","segmentId":"s2","startMs":10.5,"endMs":900,"status":"known","speakerId":"A","spans":[],"edited":true})";
    const SpeakerAnnotation edited = SpeakerAnnotation::parse(parsed(known));
    EXPECT_TRUE(edited.edited);
    ASSERT_TRUE(edited.spans);
    EXPECT_TRUE(edited.spans->empty());
    EXPECT_EQ(edited.json().compact(), known);

    // Fractional offsets are cut toward zero: 2.9 becomes 2 and -3.7 becomes -3, where rounding
    // down would give -4. The resulting range ends before it starts and is still accepted, so code
    // using a parsed span cannot take start <= end from the parser.
    const SpeakerAnnotation truncated = SpeakerAnnotation::parse(parsed(
        R"({"source":"microphone","segmentId":"s1","startMs":0,"endMs":900,"status":"overlap","speakerId":null,)"
        R"("spans":[{"textRange":{"start":2.9,"end":-3.7},"startMs":1,"endMs":2,"status":"known","speakerId":"A"}]})"));
    ASSERT_EQ(truncated.spans->size(), 1u);
    EXPECT_EQ(truncated.spans->front().start, 2);
    EXPECT_EQ(truncated.spans->front().end, -3);
}

TEST(SpeakerSpanJSON, WritesTheRangeFirstAndNullForNoSpeaker) {
    // The speaker id is itself the text of a JSON array, so its inner quotes must be escaped once
    // more when the span is written.
    const SpeakerSpan known{3, 8, 100, 250.5, SpeakerStatus::known, "[\"r\",\"t\",\"a\"]"};
    EXPECT_EQ(
        known.json().compact(),
        R"({"textRange":{"start":3,"end":8},"startMs":100,"endMs":250.5,"status":"known","speakerId":"[\"r\",\"t\",\"a\"]"})");
    // No speaker is written as an explicit null instead of being left out, which matters because
    // the parser refuses a span without speakerId.
    const SpeakerSpan overlap{0, 2, 0, 1, SpeakerStatus::overlap, std::nullopt};
    EXPECT_EQ(overlap.json().compact(),
              R"({"textRange":{"start":0,"end":2},"startMs":0,"endMs":1,"status":"overlap","speakerId":null})");
    // Writing and parsing are inverse for this span, including the 250.5 end time and the quoted
    // speaker id.
    EXPECT_EQ(SpeakerSpan::parse(known.json()), known);
}

// Covers what a segment offers once it is read: its key, its optional runs, its UTF-16 text and
// the JSON value it keeps.
TEST(SpeakerSegmentParse, ReadsTheValidatedSegment) {
    // A segment without runs has an empty optional, not an empty list. The key joins source and
    // segment id with a colon, so equal ids from two sources remain distinct.
    const SpeakerSegment withoutRuns = passage("s1", "microphone", 0, 900, "Hi");
    EXPECT_FALSE(withoutRuns.textRuns);
    EXPECT_EQ(withoutRuns.key(), "microphone:s1");

    // The UTF-8 bytes of one emoji: four bytes here, but a surrogate pair of two units in UTF-16.
    const std::string grin = "\xF0\x9F\x98\x80";
    // The units are "a" at 0, the emoji at 1 and 2, the space at 3 and "b" at 4, five in total.
    // The first run, 0 to 3, therefore covers "a" and the whole emoji, and the second, 4 to 5,
    // covers "b". The space at 3 belongs to neither run, so runs may leave gaps.
    const SpeakerSegment runs = passage("s2", "system-audio", 100, 900, "a" + grin + " b",
                                        std::vector<RunAt>{{0, 3, 100, 400}, {4, 5, 500, 900}}, false);
    EXPECT_EQ(runs.units.size(), 5u);
    EXPECT_FALSE(runs.isFinal);
    ASSERT_EQ(runs.textRuns->size(), 2u);
    EXPECT_EQ(runs.textRuns->at(1).start, 4);
    EXPECT_EQ(runs.textRuns->at(1).endMs, 900);
    // The run keeps its time range as a JSON value too, beside the numeric fields read from it.
    EXPECT_EQ(runs.textRuns->at(1).meetingRange.compact(), R"({"startMs":500,"endMs":900})");
    EXPECT_EQ(runs.json["textRuns"]->array()->size(), 2u);
}

// Segment parsing does not turn validation failures into SpeakerAnnotationsInvalid; callers have
// to expect TranscriptDataError with its own message.
TEST(SpeakerSegmentParse, PassesTheSegmentValidationErrorThrough) {
    // Returns the error text, or "accepted" when nothing is thrown, so a missing refusal shows up
    // as a readable mismatch. Other exception types are not caught and fail the test.
    const auto message = [](const JSValue& value) -> std::string {
        try {
            SpeakerSegment::parse(value);
        } catch (const TranscriptDataError& error) {
            return error.message();
        }
        return "accepted";
    };
    EXPECT_EQ(message(passageValue("s1", "elsewhere", 0, 900, "Hi")), "Invalid transcript segment.");
    // The saved-segment rules refuse an empty run list before it could be read.
    EXPECT_EQ(message(passageValue("s1", "microphone", 0, 900, "Hi", std::vector<RunAt>{})),
              "Invalid transcript text-run alignment.");
    // A run past the end of the text.
    EXPECT_EQ(message(passageValue("s1", "microphone", 0, 900, "Hi", std::vector<RunAt>{{0, 5, 0, 900}})),
              "Invalid transcript text-run alignment.");
}

// Numbering follows the sorted ids, not the order in the result: b, a, c comes out as a, b, c,
// labelled Speaker 1 to Speaker 3.
TEST(SpeakerIdentities, SortsByCollationAndNumbersFromOne) {
    // The validators admit no quote in a result id; identities take any text.
    JSValue value = edited(placedResult("r1", {"b", "a", "c"}, {}), {"id"}, JSValue("r\"1"));
    const std::vector<SpeakerIdentity> identities = SpeakerIdentity::identities(value);
    ASSERT_EQ(identities.size(), 3u);
    EXPECT_EQ(identities[0].providerSpeakerId, "a");
    EXPECT_EQ(identities[0].label, "Speaker 1");
    EXPECT_EQ(identities[1].providerSpeakerId, "b");
    EXPECT_EQ(identities[1].label, "Speaker 2");
    EXPECT_EQ(identities[2].providerSpeakerId, "c");
    EXPECT_EQ(identities[2].label, "Speaker 3");
    // The id is the compact JSON array of result id, track id and provider speaker id. The quote
    // in r"1 is escaped once inside that array and again when the array becomes a JSON string,
    // hence the three backslashes before it.
    EXPECT_EQ(
        identities[0].json().compact(),
        R"({"id":"[\"r\\\"1\",\"mic\",\"a\"]","resultId":"r\"1","trackId":"mic","source":"microphone","providerSpeakerId":"a","label":"Speaker 1"})");

    // The identity key of result r"1, track t, speaker a.
    value = edited(value, {"input", "tracks", 0, "id"}, JSValue("t"));
    EXPECT_EQ(SpeakerIdentity::identities(value)[0].id, R"(["r\"1","t","a"])");
}

// Speakers and tracks are treated differently: an unusable speaker is left out, whereas a track or
// result id that cannot form an identity makes the whole call throw.
TEST(SpeakerIdentities, SkipsOddSpeakersAndRefusesOddTracks) {
    const JSValue value = placedResult("r1", {"a"}, {});
    EXPECT_TRUE(SpeakerIdentity::identities(edited(value, {"speakers"}, std::nullopt)).empty());
    EXPECT_TRUE(SpeakerIdentity::identities(edited(value, {"speakers"}, JSValue("a"))).empty());
    // The second speaker has a number for an id and is skipped, leaving the identity of "a" as the
    // single entry.
    const JSValue numbered = edited(value, {"speakers", 1}, JSObject{{"id", JSValue(7)}});
    ASSERT_EQ(SpeakerIdentity::identities(numbered).size(), 1u);

    // Exactly one input track is required: a second track is refused here, and having none is
    // refused just below.
    EXPECT_THROW(SpeakerIdentity::identities(edited(value, {"input", "tracks", 1}, track("sys", "system-audio"))),
                 SpeakerAnnotationsInvalid);
    EXPECT_THROW(SpeakerIdentity::identities(edited(value, {"input", "tracks", 0}, std::nullopt)),
                 SpeakerAnnotationsInvalid);
    // Source and result id must both be strings, since both are written into the identity.
    EXPECT_THROW(SpeakerIdentity::identities(edited(value, {"input", "tracks", 0, "source"}, JSValue(1))),
                 SpeakerAnnotationsInvalid);
    EXPECT_THROW(SpeakerIdentity::identities(edited(value, {"id"}, JSValue(nullptr))), SpeakerAnnotationsInvalid);
}

TEST(AttributionBoundaries, FallBetweenWordsAndGraphemes) {
    using MeetingSpeakerAttribution::attributionBoundaries;
    using Offsets = std::vector<std::int64_t>;
    // The text has offsets 0 to 7. Offsets 1 and 5 are missing because they fall inside "Hi" and
    // "Bo", while the places around punctuation and the space are kept.
    EXPECT_EQ(attributionBoundaries(u"Hi, Bo."), (Offsets{0, 2, 3, 4, 6, 7}));
    // Start and end coincide in an empty text, and the shared offset 0 is listed once.
    EXPECT_EQ(attributionBoundaries(u""), (Offsets{0}));
    // The decimal point does not divide a number: offsets 1, 2 and 3 lie inside "12.5". The binary
    // search relies on the offsets being in ascending order.
    const Offsets number = attributionBoundaries(u"12.5 kg");
    for (const std::int64_t inside : {1, 2, 3}) {
        EXPECT_FALSE(std::binary_search(number.begin(), number.end(), inside)) << inside;
    }
    // A surrogate pair between spaces, and an accent that combines with "e".
    EXPECT_EQ(attributionBoundaries(JSText::units(" \xF0\x9F\x98\x80 e\xCC\x81")), (Offsets{0, 1, 3, 4, 6}));
}

}  // namespace
}  // namespace orvane
