/*
 * Checks how duplicate speech is found and removed when the same words reach both the system-audio
 * track and the microphone track. The tests follow the data: text is normalized, segments are
 * paired into candidates by text and timing, evidence and links are parsed, and apply drops the
 * linked microphone segments. validateLineage then proves a stored result against its base
 * transcript and audio. Inputs come from the shared fixtures, and refusals are compared by their
 * whole message, with an empty string standing for success. Most tests are tables whose rows sit
 * just inside and just outside a limit, so a changed limit shows up as one named row.
 */
#include <gtest/gtest.h>

#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptEcho.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisions.hpp"
#include "TranscriptFixtures.hpp"

namespace orvane {
namespace {

using namespace transcript_fixtures;

// These texts are compared whole, so rewording an error in the library fails the tests here even
// when the refusal itself is unchanged. Which message appears also tells which check refused the
// input.
constexpr const char* kMismatch = "The duplicate-speech links do not match this transcript.";
constexpr const char* kUncertain = "The duplicate-speech audio evidence is invalid or uncertain.";
constexpr const char* kEvidence = "The duplicate-speech evidence is invalid.";
constexpr const char* kLinks = "The duplicate-speech links are invalid.";
constexpr const char* kShortPair = "Short duplicate speech needs corroborating surrounding speech.";
constexpr const char* kLineage =
    "The duplicate-speech revision no longer matches its exact transcript and audio sources.";

// Wraps the segments in a completed transcript, since candidates throws for any other status, and
// keeps just the number of pairs.
std::size_t pairCount(const JSValue::Array& segments) {
    return TranscriptEcho::candidates(transcript(segments)).size();
}

// Punctuation and symbols separate words instead of vanishing: "3.5%" becomes "3 5", with the
// point turned into a space and the trailing percent sign dropped at the end. Text made of nothing
// but marks becomes empty.
TEST(TranscriptEcho, Normalize) {
    const std::pair<const char*, const char*> cases[] = {
        {"Hello, World!", "hello world"},
        {"it's 3.5%", "it s 3 5"},
        {"\xEF\xBC\xA8\xEF\xBC\xA5\xEF\xBC\xAC\xEF\xBC\xAC\xEF\xBC\xAF", "hello"},
        {"\xE2\x80\x94?!", ""},
        {"Okay.", "okay"},
        {"  a\xC2\xA0\xC2\xA0"
         "b\xEF\xBB\xBF",
         "a b"},
        {"a\xE2\x80\x8B"
         "b",
         "a\xE2\x80\x8B"
         "b"},  // U+200B is a format character, kept
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
        {"x+y=z", "x y z"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(TranscriptEcho::normalize(text), expected) << text;
}

// Every ASCII byte between two letters: spaces and printable marks are
// separators; letters, digits and control bytes are kept, letters lowered.
TEST(TranscriptEcho, NormalizeEveryASCIIByte) {
    // Each byte is tried twice, alone between ASCII letters and again with a character outside
    // ASCII appended, so the two paths have to agree on it.
    for (int c = 0; c < 128; ++c) {
        const char byte = static_cast<char>(c);
        // Tab to carriage return is the unbroken range 9 to 13, so two comparisons cover tab, line
        // feed, vertical tab, form feed and carriage return.
        const bool space = c == ' ' || (c >= '\t' && c <= '\r');
        const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // 0x7F is left out because it is a control byte, which is kept, while the printable marks
        // end at 0x7E.
        const bool mark = c > ' ' && c < 0x7F && !alphanumeric;
        // For 'Q' this gives 'q', so "AQB" is expected as "aqb"; for '-' the separator rule wins
        // and "A-B" is expected as "a b".
        const char lowered = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : byte;
        const std::string expected = space || mark ? "a b" : std::string("a") + lowered + "b";
        // The byte is appended as a char, so byte 0 becomes part of the string. Built from a C
        // string, the text would end there and the case would test nothing but "A".
        const std::string text = std::string("A") + byte + "B";
        EXPECT_EQ(TranscriptEcho::normalize(text), expected) << "byte " << c;
        // Beside a character outside ASCII the text takes the Unicode path.
        EXPECT_EQ(TranscriptEcho::normalize(text + "\xC3\x89"), expected + "\xC3\xA9") << "byte " << c;
    }
    // Runs of separators are one space, and none is kept at either end, on
    // both paths.
    const std::pair<const char*, const char*> runs[] = {
        {"", ""}, {"  ,. ", ""}, {" ,A, ", "a"}, {"Hi...  there!", "hi there"}, {"\tX\n\n", "x"}, {"a", "a"},
    };
    // Each run is tried as it stands and then after a non-ASCII letter, which sends the same
    // separators through the Unicode path.
    for (const auto& [text, expected] : runs) {
        EXPECT_EQ(TranscriptEcho::normalize(text), expected) << text;
        // The separating space is expected only when something follows it. " ,A, " leaves one
        // space and "a" after the first letter, while "  ,. " leaves the letter alone, since a
        // trailing space is dropped.
        const std::string after = *expected ? std::string("\xC3\xA9 ") + expected : std::string("\xC3\xA9");
        EXPECT_EQ(TranscriptEcho::normalize(std::string("\xC3\x89 ") + text), after) << text;
    }
}

// A pair needs equal normalized words, a length of 160 to 15,000 ms for both segments, and starts
// and ends at most 800 ms apart. It also has to be unambiguous: a second copy in reach on either
// track removes the pair instead of letting the nearer one win.
TEST(TranscriptEcho, PairingByTextAndTiming) {
    struct Case {
        const char* name;
        JSValue::Array segments;
        std::size_t pairs;
    };
    // Rows near a limit differ from it by a fraction of a millisecond to show which side is
    // included. "gap of 620 ms" isolates one more rule: starts and ends are both 780 ms apart,
    // within 800, yet the silence from 160 to 780 is too long. In "first copy in reach ends too
    // far" the ends of s1 and m are 1,240 ms apart, so s1 does not count as a rival and s2 pairs
    // with m.
    const Case cases[] = {
        {"same words",
         {segment("s", "system-audio", 0, 1000, "okay"), segment("m", "microphone", 100, 1100, "Okay.")},
         1},
        {"other words",
         {segment("s", "system-audio", 0, 1000, "okay"), segment("m", "microphone", 100, 1100, "ok")},
         0},
        {"no system audio", {segment("m", "microphone", 100, 1100, "ok")}, 0},
        {"160 ms", {segment("s", "system-audio", 0, 160, "a"), segment("m", "microphone", 0, 160, "a")}, 1},
        {"159.9 ms", {segment("s", "system-audio", 0, 160, "a"), segment("m", "microphone", 0, 159.9, "a")}, 0},
        {"15,000 ms", {segment("s", "system-audio", 0, 15000, "a"), segment("m", "microphone", 0, 15000, "a")}, 1},
        {"15,000.1 ms", {segment("s", "system-audio", 0, 15000.1, "a"), segment("m", "microphone", 0, 15000, "a")}, 0},
        {"start 800 apart",
         {segment("s", "system-audio", 0, 1000, "a"), segment("m", "microphone", 800, 1800, "a")},
         1},
        {"start 800.001 apart",
         {segment("s", "system-audio", 0, 1000, "a"), segment("m", "microphone", 800.001, 1800, "a")},
         0},
        {"end 800.001 apart",
         {segment("s", "system-audio", 0, 1000, "a"), segment("m", "microphone", 0, 1800.001, "a")},
         0},
        {"gap of 620 ms", {segment("s", "system-audio", 0, 160, "a"), segment("m", "microphone", 780, 940, "a")}, 0},
        {"said twice on the system track",
         {segment("s1", "system-audio", 0, 1000, "a"), segment("s2", "system-audio", 500, 1500, "a"),
          segment("m", "microphone", 300, 1300, "a")},
         0},
        {"two microphone copies",
         {segment("s", "system-audio", 0, 1000, "a"), segment("m1", "microphone", 100, 1100, "a"),
          segment("m2", "microphone", 200, 1200, "a")},
         0},
        // Other words on the system track start in reach too: only the same
        // words count, in start order.
        {"other words start first",
         {segment("s1", "system-audio", 0, 1000, "b"), segment("s2", "system-audio", 100, 1100, "a"),
          segment("m", "microphone", 200, 1200, "a")},
         1},
        {"other words between two copies",
         {segment("s1", "system-audio", 0, 1000, "a"), segment("s2", "system-audio", 100, 1100, "b"),
          segment("s3", "system-audio", 200, 1200, "a"), segment("m", "microphone", 150, 1150, "a")},
         0},
        {"same words out of reach, other words in reach",
         {segment("s1", "system-audio", 0, 1000, "a"), segment("s2", "system-audio", 900, 1900, "b"),
          segment("m", "microphone", 801, 1801, "a")},
         0},
        {"first copy in reach ends too far",
         {segment("s1", "system-audio", 0, 160, "a"), segment("s2", "system-audio", 500, 1500, "a"),
          segment("m", "microphone", 400, 1400, "a")},
         1},
        {"punctuation only",
         {segment("s", "system-audio", 0, 1000, "?!"), segment("m", "microphone", 0, 1000, "?")},
         0},
        {"text of 32,768 units",
         {segment("s", "system-audio", 0, 1000, std::string(32768, 'a')),
          segment("m", "microphone", 0, 1000, std::string(32768, 'a'))},
         1},
    };
    // The row name is printed on failure, because the counts alone would not tell which rule
    // broke.
    for (const Case& c : cases) EXPECT_EQ(pairCount(c.segments), c.pairs) << c.name;

    // One unit more than the longest text that pairs in the table above makes a segment
    // ineligible, whatever its timing.
    const JSValue tooLong = segment("m", "microphone", 0, 1000, std::string(32769, 'a'));
    EXPECT_FALSE(TranscriptEcho::eligible(tooLong));
    // The speech spans 300 to 1200 ms over both tracks, and the window around it runs from 0 to
    // 1800 ms. The two spellings differ in case and punctuation but share the normalized text "hi
    // there".
    const auto found = TranscriptEcho::candidates(transcript(
        {segment("s", "system-audio", 300, 1000, "Hi there"), segment("m", "microphone", 400, 1200, "hi, there")}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].windowStartMs, 0);
    EXPECT_EQ(found[0].windowEndMs, 1800);
    EXPECT_EQ(found[0].normalizedText, "hi there");
    EXPECT_TRUE(TranscriptEcho::isValid(found[0]));
    // A copy is altered so that the found pair stays intact. Moving the window end by a thousandth
    // of a millisecond is enough for isValid to refuse it, so the window fields of a candidate
    // must not be adjusted by hand.
    auto moved = found[0];
    moved.windowEndMs += 0.001;
    EXPECT_FALSE(TranscriptEcho::isValid(moved));
}

// Pairing refuses unfinished transcripts with an error instead of returning no pairs, so a caller
// can tell "nothing found" from "too early".
TEST(TranscriptEcho, OnlyCompletedTranscriptsPair) {
    const std::string message = "Only a completed transcript can be reconciled.";
    EXPECT_EQ(messageOf([] { TranscriptEcho::candidates(transcript({}, "incomplete")); }), message);
    // Here the status does say completed, but one segment is not final, and that alone brings the
    // same refusal. The status by itself is not enough.
    EXPECT_EQ(messageOf([] { TranscriptEcho::candidates(transcript({segment("m", "microphone", 0, 1, "a", false)})); }),
              message);
}

TEST(TranscriptEcho, ClaimsOverTheWholeTranscriptDropAmbiguousPairs) {
    // Many microphone copies of one system segment: all appended, all dropped.
    JSValue::Array segments{segment("s", "system-audio", 10'000, 11'000, "same words")};
    // Starts run from 10,000 to 10,699 and the ends are equal, so any one of these copies would
    // pair with the system segment if it stood alone. With the system segment the transcript holds
    // 50,000 segments, which also makes the case costly for a search that compares every pair.
    for (int i = 0; i < 49'999; ++i)
        segments.push_back(segment(std::to_string(i), "microphone", 10'000 + i % 700, 11'000, "same words"));
    EXPECT_EQ(pairCount(segments), 0u);
}

// Two messages separate two kinds of refusal: kEvidence for a wrong shape, such as an extra member
// or an unknown algorithm, and kUncertain for the right shape with values that do not hold.
TEST(TranscriptEcho, Evidence) {
    struct Case {
        std::string evidence;
        const char* message;
    };
    // Explained energy has to go with the square of the correlation: 0.99 squared is 0.9801 and
    // passes, while 0.995 squared is 0.990025, so a stated 0.98 is refused. A correlation of
    // 0.9899 falls short although its square is right. The lag must equal the difference of the
    // two starts, so 120.001 fails for starts 0 and 120, and a consistent lag of 700 ms is still
    // refused.
    const Case cases[] = {
        {waveform(0, 120, 1000, 120, 0.99, 0.9801), ""},
        {waveform(0, 120, 1000, 120, 0.9899, 0.97990201), kUncertain},
        {waveform(0, 120, 1000, 120, 0.995, 0.98), kUncertain},
        {waveform(0, 120, 1000, 120, 1, 1), ""},
        {waveform(0, 120, 159, 120), kUncertain},
        {waveform(0, 120, 1000, 120.001), kUncertain},
        {waveform(0, 700, 1000, 700), kUncertain},
        {R"({"algorithm":"user-confirmed-v1"})", ""},
        {R"({"algorithm":"user-confirmed-v1","note":1})", kEvidence},
        {R"({"algorithm":"other"})", kEvidence},
        {R"(null)", kEvidence},
        {R"([])", kEvidence},
    };
    // parseEvidence throws on refusal, so an accepted row is written as an empty message.
    for (const Case& c : cases) {
        const JSValue value = json(c.evidence);
        EXPECT_EQ(messageOf([&] { TranscriptEcho::parseEvidence(&value); }), c.message) << c.evidence;
    }
    // An absent member arrives as a null pointer and is reported in the same way as a value of the
    // wrong shape.
    EXPECT_EQ(messageOf([] { TranscriptEcho::parseEvidence(nullptr); }), kEvidence);
    JSValue rate = json(waveform(0, 120, 1000, 120));
    // The shape is still right here and just the value differs from the 8000 the fixture writes,
    // hence the "uncertain" message.
    rate.object()->set("sampleRate", JSValue(16000));
    EXPECT_EQ(messageOf([&] { TranscriptEcho::parseEvidence(&rate); }), kUncertain);
    // The rate is put back first, so the extra member is the one thing left to refuse. The fixture
    // writes ten members, which makes this the eleventh.
    rate.object()->set("sampleRate", JSValue(8000));
    rate.object()->set("eleventh", JSValue(1));
    EXPECT_EQ(messageOf([&] { TranscriptEcho::parseEvidence(&rate); }), kEvidence);
    JSValue infinite = json(waveform(0, 120, 1000, 120));
    // Accepted evidence comes back equal to what went in.
    EXPECT_EQ(TranscriptEcho::parseEvidence(&infinite), infinite);
}

// A list of links must not be empty, and a segment may appear in it once: neither a kept nor a
// suppressed id may be used twice. The kept side has to be system audio and the suppressed side
// the microphone.
TEST(TranscriptEcho, Links) {
    const std::string confirmed = R"({"algorithm":"user-confirmed-v1"})";
    struct Case {
        std::string links;
        const char* message;
    };
    // Missing evidence and an extra member inside a reference give the evidence message, while
    // wrong sources, empty ids and repeated ids give the links message. Bad measurements inside a
    // link come through with the message parseEvidence gives them.
    const Case cases[] = {
        {"[" + link("s", "m", confirmed) + "]", ""},
        {"[]", kLinks},
        {"{}", kLinks},
        {"[" + link("s", "m", confirmed) + "," + link("s", "m2", confirmed) + "]", kLinks},
        {"[" + link("s", "m", confirmed) + "," + link("s2", "m", confirmed) + "]", kLinks},
        {"[" + link("s", "", confirmed) + "]", kLinks},
        {R"([{"kept":{"source":"microphone","segmentId":"s"},"suppressed":{"source":"microphone","segmentId":"m"},"evidence":{"algorithm":"user-confirmed-v1"}}])",
         kLinks},
        {R"([{"kept":{"source":"system-audio","segmentId":"s"},"suppressed":{"source":"microphone","segmentId":"m"}}])",
         kEvidence},
        {R"([{"kept":{"source":"system-audio","segmentId":"s","x":1},"suppressed":{"source":"microphone","segmentId":"m"},"evidence":{"algorithm":"user-confirmed-v1"}}])",
         kEvidence},
        {"[" + link("s", "m", waveform(0, 120, 1000, 120, 0.9)) + "]", kUncertain},
    };
    for (const Case& c : cases) {
        const JSValue value = json(c.links);
        EXPECT_EQ(messageOf([&] { TranscriptEcho::parseLinks(&value); }), c.message) << c.links;
    }
    // The members arrive in reverse order and come back as kept, suppressed, evidence, with source
    // before segmentId. Equal links therefore print as equal text however they were written.
    const JSValue reordered = json(
        R"([{"evidence":{"algorithm":"user-confirmed-v1"},"suppressed":{"segmentId":"m","source":"microphone"},"kept":{"segmentId":"s","source":"system-audio"}}])");
    EXPECT_EQ(
        JSValue(TranscriptEcho::parseLinks(&reordered)).compact(),
        R"([{"kept":{"source":"system-audio","segmentId":"s"},"suppressed":{"source":"microphone","segmentId":"m"},"evidence":{"algorithm":"user-confirmed-v1"}}])");

    JSValue::Array many;
    for (int i = 0; i < 50'000; ++i)
        many.push_back(json(link("s" + std::to_string(i), "m" + std::to_string(i), confirmed)));
    // The array is copied into the value here because it is used again below with one link more.
    // The temporary lives until the end of the full expression, so the pointer passed to
    // parseLinks stays valid during the call.
    EXPECT_EQ(TranscriptEcho::parseLinks(&static_cast<const JSValue&>(JSValue(many))).size(), 50'000u);
    many.push_back(json(link("x", "y", confirmed)));
    // Link 50,001 is itself well formed and its ids are new, so the size of the list is the only
    // reason left for refusing it.
    const JSValue tooMany(std::move(many));
    EXPECT_EQ(messageOf([&] { TranscriptEcho::parseLinks(&tooMany); }), kLinks);
}

// Evidence that is valid in itself must also fit the candidate it is offered for, here speech at 0
// to 1000 ms on the system track and 120 to 1120 ms on the microphone.
TEST(TranscriptEcho, AnchorsTieEvidenceToBothSegments) {
    const auto found = TranscriptEcho::candidates(
        transcript({segment("s", "system-audio", 0, 1000, "a b"), segment("m", "microphone", 120, 1120, "a b")}));
    ASSERT_EQ(found.size(), 1u);
    // The end has a slack of 0.125 ms, which is one sample at 8000 Hz: a duration of 1000.125
    // passes and 1000.126 does not. Starting 0.001 ms late already fails. Evidence from 300 ms on
    // leaves the first 300 ms of both utterances uncovered.
    const std::pair<std::string, const char*> cases[] = {
        {waveform(0, 120, 1000, 120), ""},
        {waveform(0.001, 120.001, 1000, 120), "The duplicate-speech evidence does not cover both utterances."},
        {waveform(0, 120, 1000.125, 120), ""},
        {waveform(0, 120, 1000.126, 120), "The duplicate-speech evidence does not cover both utterances."},
        {waveform(300, 420, 1000, 120), "The duplicate-speech evidence does not cover both utterances."},
    };
    for (const auto& [evidence, message] : cases) {
        const JSValue value = json(evidence);
        EXPECT_EQ(messageOf([&] { TranscriptEcho::assertAnchors(found[0], value); }), message) << evidence;
    }
}

// A long text stands by itself, while a short one needs a long pair nearby in time with nearly the
// same lag. The rows put the limits at 15 s and 40 ms: 15,000 ms with lags 60 and 100 passes,
// 16,000 ms fails, and lags 100 and 141 fail.
TEST(TranscriptEcho, Corroboration) {
    using Pair = TranscriptEcho::MeasuredPair;
    const std::string_view longText = "one two three four";
    const std::string_view shortText = "okay thanks";
    struct Case {
        const char* name;
        std::vector<Pair> pairs;
        std::vector<bool> stands;
    };
    // Results are expected in input order, although the last row is not sorted by time. There the
    // short pair at 1,000 is close to the first long pair but 400 ms off its lag, the one at
    // 39,000 is 400 ms off the second, and the one at 39,500 differs from the second by 10 ms and
    // stands.
    const Case cases[] = {
        {"14 s and 39 ms", {{longText, 0, 100}, {shortText, 14'000, 139}}, {true, true}},
        {"16 s", {{longText, 0, 100}, {shortText, 16'000, 100}}, {true, false}},
        {"41 ms", {{longText, 0, 100}, {shortText, 1000, 141}}, {true, false}},
        {"before the long pair", {{shortText, 0, 60}, {longText, 15'000, 100}}, {true, true}},
        {"no long pair", {{shortText, 0, 100}, {"", 10, 100}}, {false, false}},
        {"window slides",
         {{longText, 0, 500},
          {longText, 40'000, 100},
          {shortText, 1000, 100},
          {shortText, 39'000, 500},
          {shortText, 39'500, 110}},
         {true, true, false, false, true}},
    };
    for (const Case& c : cases) EXPECT_EQ(TranscriptEcho::corroborated(c.pairs), c.stands) << c.name;
}

// Two links remove m1 and m2 from the five segments of the base. The second link holds short text
// and passes because the first is 5 s away with a lag of 120 ms against 130 ms.
TEST(TranscriptEcho, ApplyRemovesExactlyTheLinkedSegments) {
    const JSValue links = json("[" + link("s1", "m1", waveform(0, 120, 1000, 120)) + "," +
                               link("s2", "m2", waveform(5000, 5130, 400, 130)) + "]");
    const JSValue applied = TranscriptEcho::apply(echoBase(), links);
    std::vector<std::string> ids;
    for (const JSValue& segment : *applied["segments"]->array()) ids.push_back(*segment["id"]->string());
    EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "m3"}));
    // The members of the transcript keep their names and order, so nothing but the segment list
    // has changed.
    EXPECT_EQ(applied.object()->keys(), echoBase().object()->keys());
    // Applying the same links to the result fails, because m1 and m2 are no longer there to be
    // matched. Links belong to one exact transcript.
    EXPECT_EQ(messageOf([&] { TranscriptEcho::apply(applied, links); }), kMismatch);

    struct Case {
        const char* name;
        JSValue transcript;
        std::string links;
        const char* message;
    };
    // A second microphone copy of the s1 words makes the pair s1/m1 ambiguous, so it is no longer
    // a candidate that measurement alone can support.
    JSValue::Array withCopy = *echoBase()["segments"]->array();
    withCopy.push_back(segment("m4", "microphone", 200, 1200, "one two three four"));
    // User confirmation settles ambiguity but not a difference in words: s1/m1 is accepted despite
    // the copy, s1/m3 is not. Nor can a confirmed long pair support a short one, as it carries no
    // measured lag. In "short with far lag" the lags are 120 and 170 ms, 50 ms apart and so over
    // the 40 ms allowed.
    const Case cases[] = {
        {"short alone", echoBase(), "[" + link("s2", "m2", waveform(5000, 5130, 400, 130)) + "]", kShortPair},
        {"short with far lag", echoBase(),
         "[" + link("s1", "m1", waveform(0, 120, 1000, 120)) + "," + link("s2", "m2", waveform(4960, 5130, 400, 170)) +
             "]",
         kShortPair},
        {"short with a confirmed long pair", echoBase(),
         "[" + link("s1", "m1", R"({"algorithm":"user-confirmed-v1"})") + "," +
             link("s2", "m2", waveform(5000, 5130, 400, 130)) + "]",
         kShortPair},
        {"not a candidate", echoBase(), "[" + link("s1", "m3", waveform(0, 120, 1000, 120)) + "]", kMismatch},
        {"second microphone copy", transcript(withCopy), "[" + link("s1", "m1", waveform(0, 120, 1000, 120)) + "]",
         kMismatch},
        {"confirmed ambiguous pair", transcript(withCopy),
         "[" + link("s1", "m1", R"({"algorithm":"user-confirmed-v1"})") + "]", ""},
        {"confirmed other words", echoBase(), "[" + link("s1", "m3", R"({"algorithm":"user-confirmed-v1"})") + "]",
         kMismatch},
        {"confirmed missing segment", echoBase(), "[" + link("s9", "m1", R"({"algorithm":"user-confirmed-v1"})") + "]",
         kMismatch},
        {"evidence off the segment", echoBase(), "[" + link("s1", "m1", waveform(0, 121, 1000, 121)) + "]",
         "The duplicate-speech evidence does not cover both utterances."},
        {"empty links", echoBase(), "[]", kLinks},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf([&] { TranscriptEcho::apply(c.transcript, json(c.links)); }), c.message) << c.name;
    }
}

// Audio entries are brought to one form, microphone first and without unknown members, so two
// descriptions of the same tracks can be compared as text.
TEST(TranscriptEcho, CanonicalAudio) {
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    // This input has both the wrong order and an extra member, and the expected value has neither.
    const JSValue swapped(JSValue::Array{track("system-audio", b, JSValue(1)), track("microphone", a)});
    EXPECT_EQ(TranscriptEcho::canonicalAudio(&swapped).compact(),
              JSValue(JSValue::Array{track("microphone", a), track("system-audio", b)}).compact());
    const std::string message = "Duplicate-speech reconciliation requires both unchanged source tracks.";
    const JSValue three(JSValue::Array{track("microphone", a), track("system-audio", b), track("system-audio", b)});
    const JSValue twoMicrophones(JSValue::Array{track("microphone", a), track("microphone", b)});
    const JSValue noSource(JSValue::Array{track("microphone", a), json(R"({"sha256":"x"})")});
    // The cast gives the null pointer the same type as the others, which the braced list needs for
    // its element type to be deduced.
    for (const JSValue* bad : {&three, &twoMicrophones, &noSource, static_cast<const JSValue*>(nullptr)}) {
        EXPECT_EQ(messageOf([&] { TranscriptEcho::canonicalAudio(bad); }), message);
    }
}

// A stored reconciliation is accepted only together with the base id, digest, transcript and audio
// it was made from. The rows change one of these at a time.
TEST(TranscriptEcho, Lineage) {
    const std::string sha(64, 'c');
    const std::string baseId = "2c5f39cb-3ab2-42e3-994a-1127e4ddb538";
    const JSValue audio(
        JSValue::Array{track("microphone", std::string(64, 'a')), track("system-audio", std::string(64, 'b'))});
    const JSValue links = json("[" + link("s1", "m1", waveform(0, 120, 1000, 120)) + "]");
    // The revision's transcript is made by apply itself, so it matches what validateLineage
    // expects for these links. A hand-written copy could differ in some small way and fail for
    // another reason.
    const JSValue reconciled = TranscriptEcho::apply(echoBase(), links);
    const JSValue revision(JSObject{
        {"schemaVersion", JSValue(3)},
        {"kind", JSValue("echo-reconciliation")},
        {"id", JSValue("1b4e28ba-2fa1-11d2-883f-0016d3cca427")},
        {"meetingId", JSValue(kMeetingId)},
        {"createdAt", JSValue("2026-03-01T11:00:00.000Z")},
        {"providerId", JSValue("apple-speech")},
        {"locale", JSValue("en-US")},
        {"status", JSValue("completed")},
        {"segmentCount", JSValue(static_cast<double>(SavedTranscript::spokenSegmentCount(&reconciled)))},
        {"base", JSValue(JSObject{{"transcriptRevisionId", JSValue(baseId)}, {"transcriptSha256", JSValue(sha)}})},
        {"audio", audio},
        {"links", links},
        {"transcript", reconciled}});
    // An assertion that stops the test, because the rows below mean nothing unless the unaltered
    // revision passes.
    ASSERT_EQ(messageOf([&] { TranscriptEcho::validateLineage(revision, echoBase(), baseId, sha, audio); }), "");

    std::string otherSha = sha;
    otherSha[10] = 'd';
    JSValue changedAudio = audio;
    (*changedAudio.array())[1] = track("system-audio", std::string(64, 'e'));
    JSValue::Array editedSegments = *reconciled["segments"]->array();
    // Only the case of one letter changes, which normalization would hide. The refusal shows that
    // segments are compared exactly and not by their normalized words.
    editedSegments[0] = with(editedSegments[0], "text", JSValue("one two three fouR"));
    JSValue::Array keptEcho = *echoBase()["segments"]->array();

    struct Case {
        const char* name;
        JSValue revision;
        // No value here means that the base is the saved transcript and not a revision.
        std::optional<std::string> baseId;
        std::string sha;
        JSValue audio;
        const char* message;
    };
    // The id has to be absent on both sides or present on both. Where the suppressed segment is
    // kept, segmentCount is raised to 5 to match the base, so the count is not what gets refused.
    const Case cases[] = {
        {"base id given, none stored", with(revision, "base", JSValue(JSObject{{"transcriptSha256", JSValue(sha)}})),
         baseId, sha, audio, kLineage},
        {"stored base id, none given", revision, std::nullopt, sha, audio, kLineage},
        {"one digest digit", revision, baseId, otherSha, audio, kLineage},
        {"audio changed", revision, baseId, sha, changedAudio, kLineage},
        {"one character of a segment",
         with(revision, "transcript", with(reconciled, "segments", JSValue(editedSegments))), baseId, sha, audio,
         kLineage},
        {"suppressed segment kept", with(with(revision, "transcript", echoBase()), "segmentCount", JSValue(5)), baseId,
         sha, audio, "The duplicate-speech revision source provenance is invalid."},
        {"not a revision", json("{}"), baseId, sha, audio, "The saved transcript revision is invalid."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf([&] { TranscriptEcho::validateLineage(c.revision, echoBase(), c.baseId, c.sha, c.audio); }),
                  c.message)
            << c.name;
    }
    // The segments are the same but the session is another one, so equal speech in a different
    // meeting is no proof of lineage.
    const JSValue otherSession = with(echoBase(), "sessionId", JSValue("2c5f39cb-3ab2-42e3-994a-1127e4ddb538"));
    EXPECT_EQ(messageOf([&] { TranscriptEcho::validateLineage(revision, otherSession, baseId, sha, audio); }),
              kLineage);
}

}  // namespace
}  // namespace orvane
