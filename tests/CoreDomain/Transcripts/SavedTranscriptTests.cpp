/*
 * Checks how a saved transcript is parsed, normalized and counted, down to the exact text of the
 * error that a bad input raises. Inputs are JSON values from the fixture helpers, often one small
 * valid transcript with a single member swapped. They go through SavedTranscript::parse inside
 * messageOf, which hands back the error text, or an empty string on success. Comparing whole
 * messages lets a test tell which rule failed first. The last two tests call helpers that take a
 * raw value without parsing it.
 */
#include <gtest/gtest.h>

#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/SegmentKey.hpp"
#include "TranscriptFixtures.hpp"

namespace orvane {
namespace {

using namespace transcript_fixtures;

constexpr const char* kTranscript = "Choose a valid saved, completed or incomplete transcript.";
// A bad or absent locale has its own message, so it can be told apart from the other bad members
// in the table below.
constexpr const char* kLocale = "Choose a valid transcription language.";

// Holds one segment and no message member; the round-trip test relies on that absence.
JSValue valid() { return transcript({segment("1", "microphone", 0, 100, "Hello")}); }

TEST(SavedTranscript, MemberRules) {
    struct Case {
        const char* key;
        // An empty optional removes the member from the base, which is a different case from
        // setting it to JSON null.
        std::optional<JSValue> value;
        // An empty string means that parse must accept the value.
        const char* message;
    };
    const JSValue base = valid();
    // Length limits are tried on both sides: 200 and 201 characters for sessionId, 4,000 and 4,001
    // for message. A blank sessionId fails, while an empty message passes. A startedAt without
    // milliseconds or with an offset fails, although both are readable times.
    const Case cases[] = {
        {"schemaVersion", JSValue(1.0), ""},
        {"schemaVersion", JSValue("1"), kTranscript},
        {"schemaVersion", JSValue(2), kTranscript},
        {"schemaVersion", std::nullopt, kTranscript},
        {"sessionId", JSValue("  "), kTranscript},
        {"sessionId", JSValue("a\xE2\x80\x8B"), ""},  // a format character is allowed
        {"sessionId", JSValue("a\n"), kTranscript},
        {"sessionId", JSValue(std::string(200, 'a')), ""},
        {"sessionId", JSValue(std::string(201, 'a')), kTranscript},
        {"providerId", std::nullopt, kTranscript},
        {"startedAt", JSValue("2026-03-01T10:00:00Z"), kTranscript},
        {"startedAt", JSValue("2026-03-01T10:00:00.000+01:00"), kTranscript},
        {"status", JSValue("failed"), kTranscript},
        {"status", JSValue("incomplete"), ""},
        {"segments", JSValue(JSValue::Array{}), ""},
        {"segments", JSValue(JSObject{}), kTranscript},
        {"message", JSValue(""), ""},
        {"message", JSValue(nullptr), kTranscript},
        {"message", JSValue(std::string(4000, 'm')), ""},
        {"message", JSValue(std::string(4001, 'm')), kTranscript},
        {"locale", JSValue("en_US"), kLocale},
        {"locale", std::nullopt, kLocale},
        {"locale", JSValue(3), kLocale},
    };
    for (const Case& c : cases) {
        const JSValue value = with(base, c.key, c.value);
        EXPECT_EQ(messageOf([&] { SavedTranscript::parse(value); }), c.message)
            << c.key << " = " << (c.value ? c.value->compact() : "absent");
    }
    // An object that lacks its members fails as a transcript, while a root that is no object at
    // all fails earlier with a more general message.
    EXPECT_EQ(messageOf([] { SavedTranscript::parse(json("{}")); }), kTranscript);
    EXPECT_EQ(messageOf([] { SavedTranscript::parse(json("[]")); }), "Invalid meeting generation data.");
    EXPECT_EQ(messageOf([] { SavedTranscript::parse(json("\"x\"")); }), "Invalid meeting generation data.");
}

TEST(SavedTranscript, FirstFailingRuleDecides) {
    // A bad locale is checked after a bad message; a bad segment before a duplicate.
    JSValue value = with(with(valid(), "locale", JSValue("en_US")), "message", JSValue(nullptr));
    EXPECT_EQ(messageOf([&] { SavedTranscript::parse(value); }), kTranscript);
    // Segments are checked one at a time, each for its own validity and for a repeated key. Here
    // the repeat at index 1 is met before the empty id at index 2, so the duplicate is reported.
    value = transcript({segment("1", "microphone", 0, 1, "a"), segment("1", "microphone", 0, 1, "b"),
                        segment("", "microphone", 0, 1, "c")});
    EXPECT_EQ(messageOf([&] { SavedTranscript::parse(value); }), "The saved transcript has duplicate segments.");
    // The same three segments with the last two swapped: the empty id now comes first and decides
    // the message.
    value = transcript({segment("1", "microphone", 0, 1, "a"), segment("", "microphone", 0, 1, "c"),
                        segment("1", "microphone", 0, 1, "b")});
    EXPECT_EQ(messageOf([&] { SavedTranscript::parse(value); }), "Invalid transcript segment.");
}

TEST(SavedTranscript, DuplicateKeysAreSourceAndIdUnderCanonicalEquivalence) {
    // The id alone is not the key, so both tracks may number their segments from 1.
    JSValue value = transcript({segment("1", "microphone", 0, 1, "a"), segment("1", "system-audio", 0, 1, "b")});
    EXPECT_EQ(messageOf([&] { SavedTranscript::parse(value); }), "");
    // The first id has é as one code point, the second has e followed by a combining acute accent.
    // The bytes differ, but Unicode treats the two as canonically equivalent, so they collide.
    value =
        transcript({segment("caf\xC3\xA9", "microphone", 0, 1, "a"), segment("cafe\xCC\x81", "microphone", 0, 1, "b")});
    EXPECT_EQ(messageOf([&] { SavedTranscript::parse(value); }), "The saved transcript has duplicate segments.");
    EXPECT_EQ(SegmentKey("microphone", "caf\xC3\xA9"), SegmentKey("microphone", "cafe\xCC\x81"));
    // Equal keys must hash alike, or a hashed set would look in the wrong bucket and miss the
    // duplicate.
    EXPECT_EQ(SegmentKey::Hash{}(SegmentKey("microphone", "caf\xC3\xA9")),
              SegmentKey::Hash{}(SegmentKey("microphone", "cafe\xCC\x81")));
    // A key built from JSON that is no object falls back to an empty source and id instead of
    // failing.
    EXPECT_EQ(SegmentKey(json("[1]")), SegmentKey("", ""));
}

TEST(SavedTranscript, SegmentCountLimitIsCheckedBeforeSegments) {
    // Each empty object would fail as a segment, so getting the transcript message shows that the
    // count is tested before any element is read.
    JSValue::Array segments(50'001, json("{}"));
    EXPECT_EQ(messageOf([&] { SavedTranscript::parse(transcript(segments)); }), kTranscript);
    segments.clear();
    // Exactly 50,000 is still accepted. The ids must differ, or the duplicate rule would fire
    // instead.
    for (int i = 0; i < 50'000; ++i) segments.push_back(segment(std::to_string(i), "microphone", i, i + 1, "w"));
    const JSValue parsed = SavedTranscript::parse(transcript(std::move(segments)));
    EXPECT_EQ(parsed["segments"]->array()->size(), 50'000u);
}

TEST(SavedTranscript, TextLimitCountsUTF8Bytes) {
    // 128 segments of 32,768 units; the last one is made one byte longer with a two-byte character.
    JSValue::Array segments;
    for (int i = 0; i < 128; ++i)
        segments.push_back(segment(std::to_string(i), "microphone", 0, 1, std::string(32'768, 'a')));
    // 128 * 32,768 is 4,194,304 bytes, which is exactly the accepted total.
    EXPECT_EQ(messageOf([&] { SavedTranscript::parse(transcript(segments)); }), "");
    // 32,767 letters plus é are still 32,768 characters but 32,769 bytes, so the total becomes
    // 4,194,305 and fails by one byte.
    segments.back() = segment("127", "microphone", 0, 1, std::string(32'767, 'a') + "\xC3\xA9");
    EXPECT_EQ(messageOf([&] { SavedTranscript::parse(transcript(segments)); }),
              "The saved transcript exceeds the supported text limit.");
}

TEST(SavedTranscript, NormalizedFormAndRoundTrip) {
    // The members are out of order, one is unknown, the locale has the wrong case and the version
    // is written as 1e0. Parsing must put them in fixed order, drop the unknown one, and print
    // en-US and 1.
    const JSValue value = json(R"({"segments":[],"extra":true,"message":"m","status":"completed",)"
                               R"("startedAt":"2026-03-01T10:00:00.000Z","locale":"EN-us","providerId":"p",)"
                               R"("sessionId":"s","schemaVersion":1e0})");
    const JSValue parsed = SavedTranscript::parse(value);
    EXPECT_EQ(parsed.compact(),
              R"({"schemaVersion":1,"sessionId":"s","providerId":"p","locale":"en-US",)"
              R"("startedAt":"2026-03-01T10:00:00.000Z","status":"completed","message":"m","segments":[]})");
    // Parsing is idempotent, so a stored normalized transcript can be read again without changing.
    EXPECT_EQ(SavedTranscript::parse(parsed), parsed);
    // An absent message stays absent and is not filled in with null or an empty string.
    EXPECT_FALSE(SavedTranscript::parse(valid()).object()->has("message"));
}

TEST(SavedTranscript, SpokenSegmentCount) {
    // Segments 1 and 4 count. Segment 2 is not final, segment 3 holds just whitespace, including a
    // no-break space and a byte order mark, and the bare number is skipped without an error.
    const JSValue value = transcript({
        segment("1", "microphone", 0, 1, "Hello"),
        segment("2", "microphone", 0, 1, "Hello", false),
        segment("3", "microphone", 0, 1, " \t\n\xC2\xA0\xEF\xBB\xBF"),
        segment("4", "system-audio", 0, 1, " x "),
        JSValue(3),
    });
    EXPECT_EQ(SavedTranscript::spokenSegmentCount(&value), 2u);
    EXPECT_EQ(SavedTranscript::spokenSegmentCount(nullptr), 0u);
    // A null pointer and a segments member that is no array both count as zero.
    const JSValue noArray = json(R"({"segments":{}})");
    EXPECT_EQ(SavedTranscript::spokenSegmentCount(&noArray), 0u);
}

TEST(SavedTranscript, OmittingTextRuns) {
    const JSValue plain = valid();
    EXPECT_EQ(SavedTranscript::omittingTextRuns(plain), plain);
    // Only textRuns goes. The order of the other members, the segment without runs and the entry
    // that is no object all stay as they were.
    const JSValue value = json(R"({"a":1,"segments":[{"id":"1","textRuns":[1],"text":"x"},{"id":"2"},5],"z":2})");
    EXPECT_EQ(SavedTranscript::omittingTextRuns(value).compact(),
              R"({"a":1,"segments":[{"id":"1","text":"x"},{"id":"2"},5],"z":2})");
    // A root that is no object comes back unchanged.
    EXPECT_EQ(SavedTranscript::omittingTextRuns(JSValue(4)), JSValue(4));
}

}  // namespace
}  // namespace orvane
