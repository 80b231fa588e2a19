/*
 * Checks which saved transcripts are taken for a recording: encoded text goes through decodeSaved,
 * built values through validateSaved, and the last test uses the JSON decoder alone. The builders'
 * defaults agree with the recording that completedRecording makes, so a test can change one
 * argument and lay the verdict to that change. The number given to completedRecording has to equal
 * the transcript's segment count, or the document is refused for that instead.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "CoreJS/JSValue.hpp"
#include "RecordingCore/RecordingError.hpp"
#include "RecordingCore/RecordingJSON.hpp"
#include "RecordingCore/TranscriptValidation.hpp"
#include "RecordingFixtures.hpp"

namespace orvane {
namespace {

using namespace orvane::testing;
namespace T = OrvaneTranscriptValidation;
using Segment = OrvaneTranscriptSegment;
using TextRun = OrvaneTranscriptTextRunAlignment;

// The defaults make a segment that passes on its own. The argument order is not the constructor's,
// which takes the source second: here the source follows the timing source and the runs.
Segment segment(std::string id, double startMs = 0, double endMs = 1000, std::string text = "Hello there.",
                std::optional<std::string> timingSource = std::nullopt,
                std::optional<std::vector<TextRun>> runs = std::nullopt, std::string source = "microphone",
                bool isFinal = true) {
    return Segment(std::move(id), std::move(source), startMs, endMs, std::move(text), isFinal, std::move(timingSource),
                   std::move(runs));
}

// Session id, provider, locale and start are compared with the recording's, so these defaults have
// to keep matching the fixture; otherwise the tests that expect a refusal would pass for the wrong
// reason.
OrvaneSavedTranscript transcript(std::vector<Segment> segments, std::optional<std::string> message = std::nullopt,
                                 std::string status = "completed", std::string sessionId = recordingId,
                                 std::string locale = "en-US", std::string providerId = "apple-speech",
                                 std::int64_t schemaVersion = 1, std::string started = startedAt) {
    return OrvaneSavedTranscript(schemaVersion, std::move(sessionId), std::move(providerId), std::move(locale),
                                 std::move(started), std::move(status), std::move(message), std::move(segments));
}

// A refusal of another case still returns false, but the expectation in the handler fails the
// test, so EXPECT_FALSE(accepted(...)) cannot pass on the wrong error. Exceptions of other types
// escape.
bool accepted(const OrvaneSavedTranscript& saved, const OrvanePersistedRecording& recording) {
    try {
        T::validateSaved(saved, recording);
        return true;
    } catch (const OrvaneRecordingError& error) {
        EXPECT_EQ(error.errorCase(), OrvaneRecordingError::Case::recordingDataInvalid);
        return false;
    }
}

// False both when the action returns normally and when the error has another case, so EXPECT_TRUE
// around it demands exactly this refusal. A parser or decoder error is not caught here and fails
// the test.
bool isDataInvalid(const std::function<void()>& action) {
    try {
        action();
    } catch (const OrvaneRecordingError& error) {
        return error.errorCase() == OrvaneRecordingError::Case::recordingDataInvalid;
    }
    return false;
}

// The second and third overlap from 150 to 200 ms, so the tests that accept this list also show
// that overlapping segments are allowed.
std::vector<Segment> three() { return {segment("a", 0, 100), segment("b", 100, 200), segment("c", 150, 300)}; }

TEST(TranscriptValidationTest, DecodesAndChecksAWholeDocument) {
    const OrvaneSavedTranscript saved = transcript(three(), "Done.");
    const std::string bytes = OrvaneRecordingJSON::string(saved);
    EXPECT_EQ(T::decodeSaved(bytes, completedRecording(3)), saved);
    // The same bytes fail once the recording counts 4 segments: decodeSaved also compares the
    // document with the recording.
    EXPECT_TRUE(isDataInvalid([&] { T::decodeSaved(bytes, completedRecording(4)); }));
}

TEST(TranscriptValidationTest, SizeLimitsComeBeforeDecoding) {
    // The padding below is the limit less document.size(), which counts bytes. That equals UTF-16
    // units only while the document is ASCII.
    const std::string document = OrvaneRecordingJSON::string(transcript(three()));
    // Trailing white space is JSON; the limit counts UTF-16 units of the whole text.
    std::string atLimit = document + std::string(T::maximumEncodedCharacters - document.size(), ' ');
    EXPECT_EQ(T::decodeSaved(atLimit, completedRecording(3)).segments().size(), 3u);
    EXPECT_TRUE(isDataInvalid([&] { T::decodeSaved(atLimit + " ", completedRecording(3)); }));

    // Three-byte characters: 8,388,608 units are 25,165,824 bytes, so every
    // document that reaches the byte limit is refused, and never parsed.
    std::string bytesAtLimit(T::maximumEncodedBytes, ' ');
    // Overwrites as many spaces as the document has bytes, so the total length stays at the byte
    // limit.
    bytesAtLimit.replace(0, document.size(), document);
    EXPECT_TRUE(isDataInvalid([&] { T::decodeSaved(bytesAtLimit, completedRecording(3)); }));
    // The extra brace makes the text malformed, yet the refusal is not a parse error: the size is
    // checked first.
    EXPECT_TRUE(isDataInvalid([&] { T::decodeSaved(bytesAtLimit + "}", completedRecording(3)); }));
}

TEST(TranscriptValidationTest, TextThatIsNotUTF8IsRefusedAndBadJSONIsTheReadersError) {
    EXPECT_TRUE(
        isDataInvalid([] { T::decodeSaved("{\"schemaVersion\":1,\"x\":\"\xC0\xAF\"}", completedRecording(0)); }));
    // These bytes would encode the surrogate U+D800, which UTF-8 excludes. They are not JSON
    // either, so the expected error also shows that the encoding is checked before parsing.
    EXPECT_TRUE(isDataInvalid([] { T::decodeSaved("\xED\xA0\x80", completedRecording(0)); }));
    // Once the text is valid UTF-8, errors keep their own types: cut-off JSON gives the parser's,
    // and well-formed JSON that lacks members gives the decoder's.
    EXPECT_THROW(T::decodeSaved("{\"schemaVersion\":", completedRecording(0)), JSONParseError);
    EXPECT_THROW(T::decodeSaved("{\"schemaVersion\":1}", completedRecording(0)), OrvaneRecordingDecodingError);
}

TEST(TranscriptValidationTest, TheRecordingMustBeValidAndCompleted) {
    OrvanePersistedRecording processing = completedRecording(3);
    processing.transcription().setStatus(OrvaneTranscriptionStatus::processing);
    processing.transcription().setSegmentCount(std::nullopt);
    processing.transcription().setProgress(0.5);
    EXPECT_FALSE(accepted(transcript(three()), processing));

    OrvanePersistedRecording damaged = completedRecording(3);
    // Only the revision changes, and no transcript field corresponds to it, so the recording's own
    // validity is checked too.
    damaged.setRevision(0);
    EXPECT_FALSE(accepted(transcript(three()), damaged));

    EXPECT_FALSE(accepted(transcript(three()), completedRecording(4)));
    EXPECT_TRUE(accepted(transcript({}), completedRecording(0)));
    // A missing count is refused, not read as "any number".
    OrvanePersistedRecording noCount = completedRecording(3);
    noCount.transcription().setSegmentCount(std::nullopt);
    EXPECT_FALSE(accepted(transcript(three()), noCount));
}

TEST(TranscriptValidationTest, DocumentFields) {
    const std::string message4000(4000, 'm');
    // Each row departs from an accepted transcript in one field, and {} leaves the message absent.
    // Status and locale are matched with case: "en-us" does not pass for "en-US".
    const std::pair<const char*, OrvaneSavedTranscript> refused[] = {
        {"status", transcript(three(), {}, "Completed")},
        {"session id case", transcript(three(), {}, "completed", "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B")},
        {"locale case", transcript(three(), {}, "completed", recordingId, "en-us")},
        {"provider", transcript(three(), {}, "completed", recordingId, "en-US", "whisper")},
        {"schema", transcript(three(), {}, "completed", recordingId, "en-US", "apple-speech", 2)},
        {"start", transcript(three(), {}, "completed", recordingId, "en-US", "apple-speech", 1, endedAt)},
        {"message 4001", transcript(three(), message4000 + "m")},
    };
    for (const auto& [name, saved] : refused) {
        EXPECT_FALSE(accepted(saved, completedRecording(3))) << name;
    }
    EXPECT_TRUE(accepted(transcript(three(), message4000), completedRecording(3)));

    // Canonically equivalent texts match.
    OrvanePersistedRecording accented = completedRecording(3);
    // The provider is stored with the accented letter as one code point and sent below as "e" plus
    // a combining accent, so a comparison of bytes would refuse the pair. The state is replaced
    // whole, so the count of 3 has to be given again.
    accented.transcription() = OrvaneTranscriptionState(OrvaneTranscriptionStatus::completed, "caf\xC3\xA9", "en-US",
                                                        std::nullopt, std::nullopt, 3);
    EXPECT_TRUE(accepted(transcript(three(), {}, "completed", recordingId, "en-US", "cafe\xCC\x81"), accented));
}

TEST(TranscriptValidationTest, SegmentRules) {
    // Ordered comparisons with NaN are false, so a check that looked only for a negative start or
    // a start after the end would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const TextRun goodRun("r", {0, 5}, {{10, 20}, "recognizer"}, std::nullopt);
    // Differs from goodRun only in the timing source, so that text is what gets it refused.
    const TextRun badRun("r", {0, 5}, {{10, 20}, "forced-alignment"}, std::nullopt);
    // Limits are tried on both sides: an end of 604,800,000 ms passes and half a millisecond more
    // does not, and ids pass at 200 characters but not at 201. Start may equal end, and -0.0
    // passes because it compares equal to zero. An empty list of runs is refused although an
    // absent one is accepted.
    const std::pair<Segment, bool> cases[] = {
        {segment("x"), true},
        {segment("x", 0, 604'800'000), true},
        {segment("x", 0, 604'800'000.5), false},
        {segment("x", 500, 500), true},
        {segment("x", 500, 499), false},
        {segment("x", -1, 500), false},
        {segment("x", -0.0, 500), true},
        {segment("x", nan, 500), false},
        {segment("x", 0, std::numeric_limits<double>::infinity()), false},
        {segment(""), false},
        {segment(std::string(200, 'i')), true},
        {segment(std::string(201, 'i')), false},
        {segment("x", 0, 10, ""), true},
        {segment("x", 0, 10, std::string(32'768, 't')), true},
        {segment("x", 0, 10, std::string(32'769, 't')), false},
        {segment("x", 0, 10, "t", "speech-audio-range"), true},
        {segment("x", 0, 10, "t", "result-range"), true},
        {segment("x", 0, 10, "t", "estimated"), false},
        {segment("x", 0, 100, "hello", std::nullopt, std::vector<TextRun>{goodRun}), true},
        {segment("x", 0, 100, "hello", std::nullopt, std::vector<TextRun>{badRun}), false},
        {segment("x", 0, 100, "hello", std::nullopt, std::vector<TextRun>{}), false},
        {segment("x", 0, 10, "t", std::nullopt, std::nullopt, "system-audio"), false},
        {segment("x", 0, 10, "t", std::nullopt, std::nullopt, "microphone", false), false},
    };
    for (const auto& [candidate, expected] : cases) {
        // The candidate follows a segment that passes, under an id no candidate uses, and the
        // count is 2 either way, so the verdict is the candidate's. The message cuts the id to 8
        // bytes because some cases have ids of 200 or more.
        EXPECT_EQ(accepted(transcript({segment("first"), candidate}), completedRecording(2)), expected)
            << candidate.id().substr(0, 8) << " " << candidate.startMs() << "-" << candidate.endMs() << " "
            << candidate.text().size() << " " << candidate.source();
    }
}

TEST(TranscriptValidationTest, SegmentIdentifiersAreUniqueUnderCanonicalEquivalence) {
    EXPECT_FALSE(accepted(transcript({segment("a"), segment("a")}), completedRecording(2)));
    // These ids differ as bytes but are canonically equivalent, so comparing raw strings would
    // miss the duplicate. Case still tells ids apart, as the next line shows.
    EXPECT_FALSE(accepted(transcript({segment("caf\xC3\xA9"), segment("cafe\xCC\x81")}), completedRecording(2)));
    EXPECT_TRUE(accepted(transcript({segment("a"), segment("A")}), completedRecording(2)));
}

TEST(TranscriptValidationTest, SegmentCountLimit) {
    std::vector<Segment> segments;
    // The inclusive bound makes 50,001 segments, and pop_back below leaves the 50,000 the
    // recording counts. Numbered ids avoid duplicates, and empty texts keep the limit on total
    // text out of play.
    for (int i = 0; i <= 50'000; ++i) segments.push_back(segment(std::to_string(i), 0, 1, ""));
    OrvanePersistedRecording recording = completedRecording(50'000);
    const OrvaneSavedTranscript over = transcript(segments);
    EXPECT_FALSE(accepted(over, recording));
    segments.pop_back();
    EXPECT_TRUE(accepted(transcript(std::move(segments)), recording));
}

TEST(TranscriptValidationTest, TotalTextBytes) {
    // 128 texts of 32,768 bytes: exactly 4 MiB, each within its own bound.
    std::vector<Segment> segments;
    for (int i = 0; i < 128; ++i) segments.push_back(segment(std::to_string(i), 0, 1, std::string(32'768, 't')));
    EXPECT_TRUE(accepted(transcript(segments), completedRecording(128)));

    std::vector<Segment> oneMore = segments;
    oneMore.push_back(segment("extra", 0, 1, "t"));
    EXPECT_FALSE(accepted(transcript(oneMore), completedRecording(129)));
    // Still 129 segments, now with the last text empty: the refusal above came from its one byte,
    // not from the number of segments.
    oneMore.back() = segment("extra", 0, 1, "");
    EXPECT_TRUE(accepted(transcript(oneMore), completedRecording(129)));

    // Bytes, not units: one text of 32,768 units holds a two-byte character.
    std::vector<Segment> wide = segments;
    // 32,767 letters and the accented one make 32,768 UTF-16 units but 32,769 bytes. The total is
    // then one byte over 4 MiB, where a count of units would stay exactly at it.
    wide.front() = segment("0", 0, 1, std::string(32'767, 't') + "\xC3\xA9");
    EXPECT_FALSE(accepted(transcript(wide), completedRecording(128)));
}

TEST(TranscriptValidationTest, JSONFormOfSegments) {
    const Segment plain = segment("a", 0, 250);
    const std::string json = OrvaneRecordingJSON::string(plain);
    // Keys are written in sorted order, whole numbers without a fraction, and an absent timing
    // source or list of runs leaves no key at all.
    EXPECT_EQ(json, R"({"endMs":250,"id":"a","isFinal":true,"source":"microphone","startMs":0,"text":"Hello there."})");
    EXPECT_EQ(OrvaneRecordingJSON::decoder().decode<Segment>(json), plain);

    // Decodes without a recording to compare with, so values such as the session id "s" are taken
    // here.
    const auto decodeTranscript = [](const std::string& text) {
        return OrvaneRecordingJSON::decoder().decode<OrvaneSavedTranscript>(text);
    };
    // Left without its closing brace, so that each case adds its own members and closes the
    // object.
    const std::string head =
        R"({"schemaVersion":1,"sessionId":"s","providerId":"p","locale":"en","startedAt":"t","status":"completed")";
    EXPECT_TRUE(decodeTranscript(head + R"(,"segments":[]})").segments().empty());
    // An optional member may be left out, as the line above shows for the message, but an explicit
    // null is refused; textRuns and timingSource behave the same below. The segments list is
    // required, so closing the object right after the head fails.
    EXPECT_THROW(decodeTranscript(head + R"(,"message":null,"segments":[]})"), OrvaneRecordingDecodingError);
    EXPECT_THROW(decodeTranscript(head + "}"), OrvaneRecordingDecodingError);
    const std::string segmentHead =
        R"({"id":"a","source":"microphone","startMs":0.5,"endMs":2,"text":"t","isFinal":true)";
    EXPECT_THROW(decodeTranscript(head + R"(,"segments":[)" + segmentHead + R"(,"textRuns":null}]})"),
                 OrvaneRecordingDecodingError);
    EXPECT_THROW(decodeTranscript(head + R"(,"segments":[)" + segmentHead + R"(,"timingSource":null}]})"),
                 OrvaneRecordingDecodingError);
    // Decoding keeps an empty list apart from an absent one. Refusing the empty list is left to
    // validation, as SegmentRules shows.
    const OrvaneSavedTranscript empty =
        decodeTranscript(head + R"(,"segments":[)" + segmentHead + R"(,"textRuns":[]}]})");
    // An assertion, because the next line dereferences the optional.
    ASSERT_TRUE(empty.segments().front().textRuns());
    EXPECT_TRUE(empty.segments().front().textRuns()->empty());
    EXPECT_EQ(empty.segments().front().startMs(), 0.5);
}

}  // namespace
}  // namespace orvane
