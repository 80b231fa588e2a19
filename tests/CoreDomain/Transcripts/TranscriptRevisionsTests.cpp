/*
 * Checks how TranscriptRevisions parses, recovers and summarizes saved transcript revisions of
 * three schema versions: 1 for reprocessing, 2 for manual corrections and 3 for echo
 * reconciliation. A builder function returns one valid revision per version, and small edit
 * functions change it before it reaches the parser. Tables pair an edit with the exact error text,
 * where an empty text means that the parse must succeed. When a row breaks two rules at once, its
 * text also fixes which check comes first. Later tests compare compact JSON, so there the order of
 * members counts as well as their values.
 */
#include <functional>

#include <gtest/gtest.h>

#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisions.hpp"
#include "TranscriptFixtures.hpp"

namespace orvane {
namespace {

using namespace transcript_fixtures;

// The tables compare these texts in full, so rewording a message in the parser means changing it
// here too. kInvalidRevision covers faults in the general shape, such as a wrong type or an
// unknown version, while the others name the part that was refused.
constexpr const char* kInvalidRevision = "The saved transcript revision is invalid.";
constexpr const char* kId = "Choose a valid meeting or transcript revision.";
constexpr const char* kRevisionLocale = "Choose a valid transcription language.";
constexpr const char* kAudio = "The transcript revision audio provenance is invalid.";
constexpr const char* kCheckpoint = "The transcript processing checkpoint is invalid.";
constexpr const char* kSourceCheckpoint = "The transcript processing source checkpoint is invalid.";
constexpr const char* kProvenance = "The revision status or transcript provenance is invalid.";
constexpr const char* kCount = "The transcript revision segment count is invalid.";
// The two ids must stay different. kRevisionId is the revision under test, so a base that names it
// points at itself and gets an error of its own. kOtherId plays a foreign session or a linked
// audio revision.
constexpr const char* kRevisionId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
constexpr const char* kOtherId = "2c5f39cb-3ab2-42e3-994a-1127e4ddb538";
// A checksum passes as 64 lower-case hex digits. Rows that use 64 times 'A' are refused, although
// upper case is accepted in revision ids.
const std::string kSha(64, 'a');

// Builds a valid audio entry with just the required members. The optional audioRevisionId is left
// out, so tests that need it add it with with() or setAudio(). The source has to cover the
// segments of the transcript it is paired with, or parsing fails on provenance.
JSValue audio(std::string_view source) {
    return JSValue(JSObject{{"source", JSValue(source)},
                            {"sha256", JSValue(kSha)},
                            {"bytes", JSValue(1000)},
                            {"offsetMs", JSValue(0)},
                            {"timingQuality", JSValue("recording-timeline")}});
}

// Both segments are final and not blank, so they count as 2, which is the segmentCount the
// revision builders store. Changing the segments here means changing that number there. The status
// parameter lets a test pair a transcript status with a revision status that does or does not
// allow it.
JSValue finalTranscript(std::string_view status = "completed") {
    return transcript({segment("1", "microphone", 0, 100, "Hello"), segment("2", "microphone", 200, 300, "there")},
                      status);
}

// The valid starting point for schema version 1. Its parts depend on each other: provider, locale
// and meeting id agree with the transcript, the count of 2 matches its two segments, and the
// microphone entry covers their source. The optional members message and processing are absent, so
// a row that sets one adds it at the end.
JSValue reprocessing() {
    return JSValue(JSObject{{"schemaVersion", JSValue(1)},
                            {"id", JSValue(kRevisionId)},
                            {"meetingId", JSValue(kMeetingId)},
                            {"createdAt", JSValue("2026-03-01T11:00:00.000Z")},
                            {"providerId", JSValue("apple-speech")},
                            {"locale", JSValue("en-US")},
                            {"status", JSValue("completed")},
                            {"segmentCount", JSValue(2)},
                            {"audio", JSValue(JSValue::Array{audio("microphone")})},
                            {"transcript", finalTranscript()}});
}

// Pastes the source text between the array brackets unchecked, so a caller can pass something that
// is not an object, such as "1", or several sources parted by commas. The default time is one
// second after the createdAt of the builders, because a checkpoint older than its revision is
// refused.
JSValue checkpoint(std::string_view sourceCheckpoint, std::string_view updatedAt = "2026-03-01T11:00:01.000Z") {
    return json(std::string(R"({"updatedAt":")") + std::string(updatedAt) + R"(","sources":[)" +
                std::string(sourceCheckpoint) + "]}");
}

// Fits a completed revision: its state is completed, its source is the one in the audio list, and
// because it has frames it also gives the sample rate and channel count that frames require.
constexpr const char* kCompletedSource =
    R"({"source":"microphone","state":"completed","inputEndMs":300,"inputFrames":48000,"sampleRate":48000,"channels":1})";

using Edit = std::function<JSValue(JSValue)>;
// Passing std::nullopt removes the member, while JSValue(nullptr) stores a JSON null. The parser
// tells the two apart: without a transcript key a completed reprocessing fails with the meeting
// generation text, with a null transcript it fails on provenance. Key and value are captured by
// copy, as the edit runs after the arguments are gone.
Edit set(std::string key, std::optional<JSValue> value) {
    return [key, value](JSValue v) { return with(v, key, value); };
}
// Runs a first and hands its result to b, so b wins if both set the same member. Used to break two
// rules at once, or to change members that have to agree, such as transcript and segmentCount.
Edit then(Edit a, Edit b) {
    return [a, b](JSValue v) { return b(a(std::move(v))); };
}
// Replaces the whole audio list with a single edited microphone entry, whatever list the value had
// before. That suits reprocessing(), but on echoRevision() it would also drop the system-audio
// entry and so break a second rule.
Edit setAudio(std::string key, std::optional<JSValue> value) {
    return [key, value](JSValue v) {
        return with(v, "audio", JSValue(JSValue::Array{with(audio("microphone"), key, value)}));
    };
}

// An empty message means that the edited value must parse without an error. The name is printed
// when a row fails, since the edit itself can't be shown.
struct EditCase {
    const char* name;
    Edit edit;
    const char* message;
};

// Starts every row from the same base, so edits do not add up and rows can be reordered or removed
// freely. EXPECT_EQ lets the loop go on after a mismatch, which shows all failing rows in one run.
void runTable(const JSValue& base, const std::vector<EditCase>& cases) {
    for (const EditCase& c : cases) {
        const JSValue value = c.edit(base);
        EXPECT_EQ(messageOf([&] { TranscriptRevisions::parse(value); }), c.message) << c.name;
    }
}

// Covers what is checked for a revision before its own kind matters much, using version 1 as the
// example. The version has to be a known number: the text "1" and the number 4 are both refused.
TEST(TranscriptRevisions, DispatchAndSharedMembers) {
    // Two rows fix the order of checks. With a bad id and the locale en_US the id is reported, and
    // with a bad locale and the status "done" the locale is reported, so the order is id, locale,
    // status. The row for an upper-case id shows that letter case does not make an id invalid.
    runTable(reprocessing(),
             {
                 {"valid", [](JSValue v) { return v; }, ""},
                 {"version text", set("schemaVersion", JSValue("1")), kInvalidRevision},
                 {"version 4", set("schemaVersion", JSValue(4)), kInvalidRevision},
                 {"no version", set("schemaVersion", std::nullopt), kInvalidRevision},
                 {"empty", [](JSValue) { return json("{}"); }, kInvalidRevision},
                 {"array", [](JSValue) { return json("[]"); }, kInvalidRevision},
                 {"id and locale", then(set("id", JSValue("x")), set("locale", JSValue("en_US"))), kId},
                 {"meeting id", set("meetingId", JSValue(3)), kId},
                 {"locale", set("locale", JSValue("en_US")), kRevisionLocale},
                 {"locale and status", then(set("locale", JSValue("xx_1")), set("status", JSValue("done"))),
                  kRevisionLocale},
                 {"upper-case id", set("id", JSValue("1B4E28BA-2FA1-11D2-883F-0016D3CCA427")), ""},
             });
}

// Covers the rules that tie a reprocessing revision together. A completed one needs a completed
// transcript, and a processing one with a transcript also needs a checkpoint. Session, provider
// and locale must match those of the transcript, though the locale ignores letter case: EN-us
// matches en-US.
TEST(TranscriptRevisions, ReprocessingEdgeCases) {
    const JSValue processingNoTranscript =
        with(with(with(reprocessing(), "status", JSValue("processing")), "transcript", JSValue(nullptr)),
             "segmentCount", JSValue(0));
    // Limits are tested on both sides: offsetMs passes at 604800000, which is seven days, and
    // fails one above it, and bytes passes at 2^53 - 1, the largest integer a double holds without
    // gaps. segmentCount covers final segments with visible text: two normal ones and one of two
    // spaces make 2, so a stored 3 fails, and a lone non-final segment makes 0. A checkpoint may
    // carry the same time as createdAt but not be one millisecond older. The bytes E2 80 8B are
    // U+200B, an invisible character refused in message and providerId.
    runTable(
        reprocessing(),
        {
            {"message null", set("message", JSValue(nullptr)), kInvalidRevision},
            {"message blank", set("message", JSValue("   ")), kInvalidRevision},
            {"message", set("message", JSValue("Done.")), ""},
            {"message with a format character", set("message", JSValue("a\xE2\x80\x8B")), kInvalidRevision},
            {"provider with a format character", set("providerId", JSValue("a\xE2\x80\x8B")), kInvalidRevision},
            {"created without ms", set("createdAt", JSValue("2026-03-01T11:00:00Z")), kInvalidRevision},
            {"status", set("status", JSValue("done")), kInvalidRevision},
            {"no audio", set("audio", JSValue(JSValue::Array{})), kInvalidRevision},
            {"three audio",
             set("audio", JSValue(JSValue::Array{audio("microphone"), audio("system-audio"), audio("microphone")})),
             kInvalidRevision},
            {"same source twice", set("audio", JSValue(JSValue::Array{audio("microphone"), audio("microphone")})),
             kAudio},
            {"audio not an object", set("audio", JSValue(JSValue::Array{JSValue(1)})), kInvalidRevision},
            {"audio empty object", set("audio", json("[{}]")), kAudio},
            {"offset 0.5", setAudio("offsetMs", JSValue(0.5)), ""},
            {"offset -0", setAudio("offsetMs", JSValue(-0.0)), ""},
            {"offset max", setAudio("offsetMs", JSValue(604800000)), ""},
            {"offset over", setAudio("offsetMs", JSValue(604800001)), kAudio},
            {"bytes 0.5", setAudio("bytes", JSValue(0.5)), kAudio},
            {"bytes 0", setAudio("bytes", JSValue(0)), kAudio},
            {"bytes max", setAudio("bytes", JSValue(9007199254740991.0)), ""},
            {"sha upper", setAudio("sha256", JSValue(std::string(64, 'A'))), kAudio},
            {"quality", setAudio("timingQuality", JSValue("exact")), kAudio},
            {"audio revision id", setAudio("audioRevisionId", JSValue("nope")), kAudio},
            {"audio revision uuid", setAudio("audioRevisionId", JSValue(kOtherId)), ""},
            {"extra audio member", setAudio("extra", JSValue(1)), ""},
            {"no transcript key", set("transcript", std::nullopt), "Invalid meeting generation data."},
            {"completed without transcript", then(set("transcript", JSValue(nullptr)), set("segmentCount", JSValue(0))),
             kProvenance},
            {"completed over incomplete", set("transcript", finalTranscript("incomplete")), kProvenance},
            {"cancelled with non-final",
             then(set("status", JSValue("cancelled")),
                  then(set("transcript", transcript({segment("1", "microphone", 0, 1, "x", false)}, "incomplete")),
                       set("segmentCount", JSValue(0)))),
             ""},
            {"failed over completed", set("status", JSValue("failed")), kProvenance},
            {"processing without checkpoint",
             then(set("status", JSValue("processing")), set("transcript", finalTranscript("incomplete"))), kProvenance},
            {"processing with checkpoint",
             then(set("status", JSValue("processing")),
                  then(set("transcript", finalTranscript("incomplete")),
                       set("processing",
                           checkpoint(
                               R"({"source":"microphone","state":"processing","inputEndMs":0,"inputFrames":0})")))),
             ""},
            {"other session",
             set("transcript", transcript({segment("1", "microphone", 0, 100, "Hello"),
                                           segment("2", "microphone", 200, 300, "there")},
                                          "completed", kOtherId)),
             kProvenance},
            {"other locale", set("transcript", with(finalTranscript(), "locale", JSValue("de-DE"))), kProvenance},
            {"locale in other case", set("locale", JSValue("EN-us")), ""},
            {"other provider", set("providerId", JSValue("whisper")), kProvenance},
            {"system segment",
             set("transcript",
                 transcript({segment("1", "system-audio", 0, 100, "Hi"), segment("2", "microphone", 200, 300, "x")})),
             kProvenance},
            {"count 3", set("segmentCount", JSValue(3)), kCount},
            {"count text", set("segmentCount", JSValue("2")), kCount},
            {"blank segment counts nothing",
             then(set("transcript",
                      transcript({segment("1", "microphone", 0, 1, "a"), segment("2", "microphone", 2, 3, "b"),
                                  segment("3", "microphone", 4, 5, "  ")})),
                  set("segmentCount", JSValue(3))),
             kCount},
            // Checkpoints.
            {"checkpoint", set("processing", checkpoint(kCompletedSource)), ""},
            {"checkpoint null", set("processing", JSValue(nullptr)), kInvalidRevision},
            {"checkpoint extra", set("processing", with(checkpoint(kCompletedSource), "x", JSValue(1))), kCheckpoint},
            {"checkpoint few sources",
             set("processing", json(R"({"updatedAt":"2026-03-01T11:00:01.000Z","sources":[]})")), kCheckpoint},
            {"checkpoint at creation", set("processing", checkpoint(kCompletedSource, "2026-03-01T11:00:00.000Z")), ""},
            {"checkpoint before creation", set("processing", checkpoint(kCompletedSource, "2026-03-01T10:59:59.999Z")),
             kProvenance},
            {"completed with a processing source",
             set("processing",
                 checkpoint(
                     R"({"source":"microphone","state":"input-complete","inputEndMs":3,"inputFrames":4,"sampleRate":16000,"channels":2})")),
             kProvenance},
            {"source not an object", set("processing", checkpoint("1")), kInvalidRevision},
        });
}

// Tests one source entry of a checkpoint at a time, so the text in a failed expectation is the
// entry itself.
TEST(TranscriptRevisions, SourceCheckpointRules) {
    // A cancelled revision without a transcript accepts completed, failed and interrupted sources
    // alike. With the completed status of the builder, a source in another state would fail on
    // provenance and hide the rule being tested. The count has to drop to 0 along with the
    // transcript.
    const JSValue base =
        with(with(with(reprocessing(), "status", JSValue("cancelled")), "transcript", JSValue(nullptr)), "segmentCount",
             JSValue(0));
    // A source with frames needs both sampleRate and channels: 48000 frames with a rate but no
    // channels fail. A failed source needs a known failureCode, and a processing one must not have
    // any. The source must also be in the audio list, so system-audio fails here while the same
    // entry for microphone passes. The frame limit of 29030400000 equals 604800 seconds at 48000
    // frames each, and it is not scaled down for a rate of 16000. Unknown members are refused
    // rather than dropped.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"source":"microphone","state":"completed","inputEndMs":1,"inputFrames":0})", kSourceCheckpoint},
        {R"({"source":"microphone","state":"completed","inputEndMs":1,"inputFrames":48000,"sampleRate":48000,"channels":1})",
         ""},
        {R"({"source":"microphone","state":"completed","inputEndMs":1,"inputFrames":48000,"sampleRate":48000})",
         kSourceCheckpoint},
        {R"({"source":"microphone","state":"processing","inputEndMs":1,"inputFrames":10})", kSourceCheckpoint},
        {R"({"source":"microphone","state":"failed","inputEndMs":1,"inputFrames":0,"failureCode":"recognition-failed"})",
         ""},
        {R"({"source":"microphone","state":"failed","inputEndMs":1,"inputFrames":0})", kSourceCheckpoint},
        {R"({"source":"microphone","state":"processing","inputEndMs":1,"inputFrames":0,"failureCode":"recognition-failed"})",
         kSourceCheckpoint},
        {R"({"source":"microphone","state":"failed","inputEndMs":1,"inputFrames":0,"failureCode":"other"})",
         kSourceCheckpoint},
        {R"({"source":"microphone","state":"interrupted","inputEndMs":1,"inputFrames":0})", ""},
        {R"({"source":"system-audio","state":"interrupted","inputEndMs":1,"inputFrames":0})", kSourceCheckpoint},
        {R"({"source":"microphone","state":"interrupted","inputEndMs":1,"inputFrames":0,"x":1})", kSourceCheckpoint},
        {R"({"source":"microphone","state":"interrupted","inputEndMs":604800001,"inputFrames":0})", kSourceCheckpoint},
        {R"({"source":"microphone","state":"interrupted","inputEndMs":1.5,"inputFrames":1.5,"sampleRate":16000,"channels":1})",
         kSourceCheckpoint},
        {R"({"source":"microphone","state":"interrupted","inputEndMs":1,"inputFrames":29030400000,"sampleRate":16000,"channels":1})",
         ""},
        {R"({"source":"microphone","state":"interrupted","inputEndMs":1,"inputFrames":29030400001,"sampleRate":16000,"channels":1})",
         kSourceCheckpoint},
        {R"({"source":"microphone","state":"interrupted","inputEndMs":1,"inputFrames":1,"sampleRate":44100,"channels":1})",
         kSourceCheckpoint},
        {R"({"source":"microphone","state":"interrupted","inputEndMs":1,"inputFrames":1,"sampleRate":16000,"channels":3})",
         kSourceCheckpoint},
        {R"({})", kSourceCheckpoint},
    };
    for (const auto& [source, message] : cases) {
        // The default checkpoint time is later than createdAt, so the time rule cannot be what
        // refuses an entry.
        const JSValue value = with(base, "processing", checkpoint(source));
        EXPECT_EQ(messageOf([&] { TranscriptRevisions::parse(value); }), message) << source;
    }
}

// The valid starting point for schema version 2. Its correctionCount of 1 stays within the two
// segments, and the base names just the checksum of the corrected transcript, since
// transcriptRevisionId is optional. There is no audio member, unlike in the other two kinds.
JSValue correctionRevision() {
    return JSValue(JSObject{{"schemaVersion", JSValue(2)},
                            {"kind", JSValue("manual-correction")},
                            {"id", JSValue(kRevisionId)},
                            {"meetingId", JSValue(kMeetingId)},
                            {"createdAt", JSValue("2026-03-01T11:00:00.000Z")},
                            {"providerId", JSValue("apple-speech")},
                            {"locale", JSValue("en-US")},
                            {"status", JSValue("completed")},
                            {"segmentCount", JSValue(2)},
                            {"correctionCount", JSValue(1)},
                            {"base", JSValue(JSObject{{"transcriptSha256", JSValue(kSha)}})},
                            {"transcript", finalTranscript()}});
}

TEST(TranscriptRevisions, CorrectionEdgeCases) {
    // These texts belong to corrections alone, so they stay local to the test. They separate a bad
    // member of the revision, a bad base and a transcript that does not fit.
    constexpr const char* kCorrection = "The saved transcript correction revision is invalid.";
    constexpr const char* kBase = "The transcript correction base is invalid.";
    constexpr const char* kCorrectionProvenance = "The transcript correction provenance is invalid.";
    // A correctionCount of 3 is a valid number but more than the two segments, so it fails on
    // provenance, whereas 0, 2.5 and 50001 are refused by themselves, before the transcript is
    // compared. A transcriptRevisionId that is present must be a valid id, so null is not the same
    // as leaving it out. The row "non-final" would also give a count of 1 instead of 2, yet
    // provenance is reported, which puts that check ahead of the count. A transcript that is null
    // gets the same text as a missing one.
    runTable(
        correctionRevision(),
        {
            {"valid", [](JSValue v) { return v; }, ""},
            {"count 0", set("correctionCount", JSValue(0)), kCorrection},
            {"count 50001", set("correctionCount", JSValue(50001)), kCorrection},
            {"count 2.5", set("correctionCount", JSValue(2.5)), kCorrection},
            {"count over segments", set("correctionCount", JSValue(3)), kCorrectionProvenance},
            {"kind", set("kind", JSValue("echo-reconciliation")), kCorrection},
            {"status", set("status", JSValue("incomplete")), kCorrection},
            {"no base", set("base", std::nullopt), kInvalidRevision},
            {"base {}", set("base", json("{}")), kBase},
            {"base sha upper", set("base", JSValue(JSObject{{"transcriptSha256", JSValue(std::string(64, 'A'))}})),
             kBase},
            {"base id null",
             set("base",
                 JSValue(JSObject{{"transcriptRevisionId", JSValue(nullptr)}, {"transcriptSha256", JSValue(kSha)}})),
             kId},
            {"base is itself",
             set("base", JSValue(JSObject{{"transcriptRevisionId", JSValue(kRevisionId)},
                                          {"transcriptSha256", JSValue(kSha)}})),
             "A transcript correction cannot use itself as its base."},
            {"base extra", set("base", JSValue(JSObject{{"transcriptSha256", JSValue(kSha)}, {"x", JSValue(1)}})), ""},
            {"non-final",
             set("transcript",
                 transcript({segment("1", "microphone", 0, 1, "a"), segment("2", "microphone", 0, 1, "b", false)})),
             kCorrectionProvenance},
            {"incomplete transcript", set("transcript", finalTranscript("incomplete")), kCorrectionProvenance},
            {"no transcript", set("transcript", std::nullopt), "Invalid meeting generation data."},
            {"null transcript", set("transcript", JSValue(nullptr)), "Invalid meeting generation data."},
            {"count", set("segmentCount", JSValue(1)), kCount},
        });
    // The table shows that an unknown member of base is accepted; this shows that it does not
    // survive. Parsing returns a rebuilt base that holds the known member alone.
    const JSValue parsed = TranscriptRevisions::parse(
        with(correctionRevision(), "base", JSValue(JSObject{{"transcriptSha256", JSValue(kSha)}, {"x", JSValue(1)}})));
    EXPECT_EQ(parsed["base"]->compact(), R"({"transcriptSha256":")" + kSha + R"("})");
}

// The numbers agree with each other: the lag of 120 is microphoneStartMs minus systemStartMs, and
// 0.990025 is the square of the correlation 0.995. Change them together to keep the evidence
// consistent.
constexpr const char* kWaveform =
    R"({"algorithm":"waveform-correlation-v1","sampleRate":8000,"systemStartMs":0,"microphoneStartMs":120,"durationMs":1000,)"
    R"("lagMs":120,"correlation":0.995,"explainedEnergyRatio":0.990025,"activeCoverageRatio":1,"minimumWindowCorrelation":0.99})";

// The valid starting point for schema version 3. The link says that system segment s1 was kept and
// microphone segment m1 suppressed, so the transcript holds s1 but no m1; m2 is an unrelated
// segment that brings the count to 2. Both audio sources must be listed. The object has exactly 13
// members, and the parser accepts no others.
JSValue echoRevision() {
    JSValue links = json(
        std::string(
            R"([{"kept":{"source":"system-audio","segmentId":"s1"},"suppressed":{"source":"microphone","segmentId":"m1"},"evidence":)") +
        kWaveform + "}]");
    return JSValue(JSObject{{"schemaVersion", JSValue(3)},
                            {"kind", JSValue("echo-reconciliation")},
                            {"id", JSValue(kRevisionId)},
                            {"meetingId", JSValue(kMeetingId)},
                            {"createdAt", JSValue("2026-03-01T11:00:00.000Z")},
                            {"providerId", JSValue("apple-speech")},
                            {"locale", JSValue("en-US")},
                            {"status", JSValue("completed")},
                            {"segmentCount", JSValue(2)},
                            {"base", JSValue(JSObject{{"transcriptSha256", JSValue(kSha)}})},
                            {"audio", JSValue(JSValue::Array{audio("microphone"), audio("system-audio")})},
                            {"links", links},
                            {"transcript", transcript({segment("s1", "system-audio", 0, 1000, "one two three four"),
                                                       segment("m2", "microphone", 2000, 3000, "other")})}});
}

// Echo revisions are stricter than the other kinds: an unknown member is an error, both in the
// revision and in its base, where a correction would simply drop it.
TEST(TranscriptRevisions, EchoReconciliationEdgeCases) {
    constexpr const char* kEcho = "The saved duplicate-speech revision is invalid.";
    constexpr const char* kEchoBase = "The duplicate-speech transcript base is invalid.";
    constexpr const char* kSourceProvenance = "The duplicate-speech revision source provenance is invalid.";
    // The row "fourteenth member" adds a message and also empties the base, and the general echo
    // text shows that the member check runs before the base is looked at. The rows about the
    // transcript keep segmentCount right, so the count cannot be the cause: with a system entry
    // alone the transcript shrinks to s1 and the count to 1. A transcript fails if it still
    // contains the suppressed m1, or if the kept s1 turns out to be a microphone segment.
    runTable(
        echoRevision(),
        {
            {"valid", [](JSValue v) { return v; }, ""},
            {"fourteenth member", then(set("message", JSValue("m")), set("base", json("{}"))), kEcho},
            {"missing member", set("links", std::nullopt), kEcho},
            {"kind", set("kind", JSValue("manual-correction")), kEcho},
            {"status", set("status", JSValue("incomplete")), kEcho},
            {"base not object", set("base", JSValue(1)), kInvalidRevision},
            {"base extra", set("base", JSValue(JSObject{{"transcriptSha256", JSValue(kSha)}, {"x", JSValue(1)}})),
             kEchoBase},
            {"base {}", set("base", json("{}")), kEchoBase},
            {"base self",
             set("base", JSValue(JSObject{{"transcriptRevisionId", JSValue(kRevisionId)},
                                          {"transcriptSha256", JSValue(kSha)}})),
             "A duplicate-speech revision cannot use itself as its base."},
            {"links empty", set("links", json("[]")), "The duplicate-speech links are invalid."},
            {"one system entry",
             then(set("audio", JSValue(JSValue::Array{audio("system-audio")})),
                  then(set("transcript", transcript({segment("s1", "system-audio", 0, 1000, "one two three four")})),
                       set("segmentCount", JSValue(1)))),
             kSourceProvenance},
            {"two microphone entries", set("audio", JSValue(JSValue::Array{audio("microphone"), audio("microphone")})),
             kAudio},
            {"suppressed still there",
             set("transcript", transcript({segment("s1", "system-audio", 0, 1000, "one two three four"),
                                           segment("m1", "microphone", 120, 1120, "one two three four")})),
             kSourceProvenance},
            {"kept names a microphone segment",
             set("transcript", transcript({segment("s1", "microphone", 0, 1000, "one two three four"),
                                           segment("m2", "microphone", 2000, 3000, "other")})),
             kSourceProvenance},
            {"count", set("segmentCount", JSValue(1)), kCount},
        });
}

// Members in reverse order, plus an unknown one where the kind allows it.
// Out of line: g++ 12 warns falsely about the inlined member moves.
[[gnu::noinline]] JSValue reversed(const JSValue& revision, bool addUnknown) {
    JSObject shuffled;
    const auto& keys = revision.object()->keys();
    // Walks the object's own keys, so each lookup finds a member and can be dereferenced. Just the
    // top level is reversed; nested objects keep their order.
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) shuffled.set(*key, *revision[*key]);
    if (addUnknown) shuffled.set("unknown", JSValue(true));
    return JSValue(std::move(shuffled));
}

// Checks that the member order of the input has no effect on the parsed value, and that parsing a
// parsed value changes nothing.
TEST(TranscriptRevisions, NormalizedCopiesParseToEqualCopies) {
    // The first revision gets the optional message and processing members too, so their places in
    // the normal order are covered.
    const std::vector<JSValue> revisions{
        with(with(reprocessing(), "message", JSValue("m")), "processing", checkpoint(kCompletedSource)),
        correctionRevision(), echoRevision()};
    for (const JSValue& revision : revisions) {
        // Version 3 gets no unknown member, because its exact member list would make the parse
        // fail. For the other two kinds the added member must vanish, or the comparison below
        // would differ.
        const JSValue once = TranscriptRevisions::parse(reversed(revision, revision["schemaVersion"]->number() != 3.0));
        EXPECT_EQ(once.compact(), TranscriptRevisions::parse(revision).compact());
        // A parsed value can be saved and loaded again without its text changing.
        const JSValue twice = TranscriptRevisions::parse(once);
        EXPECT_EQ(once.compact(), twice.compact());
    }
}

// Recovery turns a revision left in the processing status into a finished one, and the stored
// segmentCount decides which: 0 gives failed, more gives incomplete.
TEST(TranscriptRevisions, RecoveryOfInterruptedRevisions) {
    // Used when no segment was saved. The longer text below also tells the user that finalized
    // text can be reviewed.
    constexpr const char* kShort =
        "Transcription stopped before finishing. Your original transcript and audio are unchanged. Reprocess the "
        "recording to try again.";
    constexpr const char* kLong =
        "Transcription stopped before finishing. Saved finalized text is available for review. Your original "
        "transcript and audio are unchanged. Reprocess the recording to try again.";
    JSValue processing =
        with(with(with(reprocessing(), "status", JSValue("processing")), "transcript", JSValue(nullptr)),
             "segmentCount", JSValue(0));
    // The list mixes sources the parser would refuse, such as the bare 3 and entries without a
    // source, to show that recovery works on the raw value and does not need a parsed one.
    processing =
        with(processing, "processing",
             json(R"({"updatedAt":"2026-03-01T11:00:01.000Z","sources":[)"
                  R"({"source":"microphone","state":"processing","inputEndMs":0,"inputFrames":0},)"
                  R"({"source":"system-audio","inputFrames":0},3,)"
                  R"({"state":"completed"},{"state":"failed"},{"state":"interrupted"},{"state":"input-complete"}]})"));
    const JSValue failed = TranscriptRevisions::recoverInterrupted(processing);
    EXPECT_EQ(*failed["status"]->string(), "failed");
    // The input had no message, so the new one goes to the end.
    EXPECT_EQ(failed.object()->keys().back(), "message");
    EXPECT_EQ(*failed["message"]->string(), kShort);
    // Sources that were processing or input-complete become interrupted, and so does the one with
    // no state, which gets the member appended. Completed, failed and interrupted entries keep
    // their state, and the 3 passes through unchanged.
    EXPECT_EQ((*failed["processing"])["sources"]->compact(),
              R"([{"source":"microphone","state":"interrupted","inputEndMs":0,"inputFrames":0},)"
              R"({"source":"system-audio","inputFrames":0,"state":"interrupted"},3,)"
              R"({"state":"completed"},{"state":"failed"},{"state":"interrupted"},{"state":"interrupted"}])");
    // The status is now failed, so a second recovery finds nothing to do.
    EXPECT_EQ(TranscriptRevisions::recoverInterrupted(failed), failed);

    // The transcript is still null here, so the count of 4 alone leads to incomplete. The old
    // message is overwritten in its place, which is why the key lists further down are equal.
    const JSValue withMessage = with(with(processing, "segmentCount", JSValue(4)), "message", JSValue("Working."));
    const JSValue incomplete = TranscriptRevisions::recoverInterrupted(withMessage);
    EXPECT_EQ(*incomplete["status"]->string(), "incomplete");
    EXPECT_EQ(*incomplete["message"]->string(), kLong);
    EXPECT_EQ(incomplete.object()->keys(), withMessage.object()->keys());

    // A checkpoint without sources gets an empty list instead of causing an error.
    const JSValue noSources = with(processing, "processing", json(R"({"updatedAt":"x"})"));
    EXPECT_EQ((*TranscriptRevisions::recoverInterrupted(noSources)["processing"])["sources"]->compact(), "[]");
    // All three builders return completed revisions, which recovery must leave as they are, down
    // to the member order.
    for (const JSValue& unchanged : {reprocessing(), correctionRevision(), echoRevision()}) {
        EXPECT_EQ(TranscriptRevisions::recoverInterrupted(unchanged).compact(), unchanged.compact());
    }
    // The recovered value still parses whenever the input did.
    const JSValue validProcessing = with(
        with(with(reprocessing(), "status", JSValue("processing")), "transcript", finalTranscript("incomplete")),
        "processing",
        checkpoint(
            R"({"source":"microphone","state":"input-complete","inputEndMs":1,"inputFrames":5,"sampleRate":16000,"channels":1})"));
    // Parses before and after recovery. The revision ends as incomplete with its two segments
    // counted, and its input-complete source ends as interrupted, a pairing the parser has to
    // accept.
    EXPECT_EQ(messageOf([&] {
                  TranscriptRevisions::parse(
                      TranscriptRevisions::recoverInterrupted(TranscriptRevisions::parse(validProcessing)));
              }),
              "");
}

// A summary is the short form of a revision: common members first, then those that depend on the
// kind.
TEST(TranscriptRevisions, Summaries) {
    // Just the second entry has an audioRevisionId, so the summary has to look past the first one
    // to find it.
    JSValue withAudioIds =
        with(reprocessing(), "audio",
             JSValue(JSValue::Array{audio("microphone"),
                                    with(audio("system-audio"), "audioRevisionId", JSValue(kOtherId))}));
    EXPECT_EQ(TranscriptRevisions::summarize(with(withAudioIds, "message", JSValue("m"))).compact(),
              std::string(R"({"id":")") + kRevisionId +
                  R"(","createdAt":"2026-03-01T11:00:00.000Z","providerId":"apple-speech",)"
                  R"("locale":"en-US","status":"completed","segmentCount":2,"audioRevisionId":")" +
                  kOtherId + R"(","message":"m"})");
    // With no audio and no message in the revision, neither audioRevisionId nor message appears; a
    // correction adds its kind and correctionCount instead.
    EXPECT_EQ(
        TranscriptRevisions::summarize(correctionRevision()).compact(),
        std::string(R"({"id":")") + kRevisionId +
            R"(","createdAt":"2026-03-01T11:00:00.000Z","providerId":"apple-speech",)"
            R"("locale":"en-US","status":"completed","segmentCount":2,"kind":"manual-correction","correctionCount":1})");
    // One microphone entry with an audioRevisionId is enough to show that echo summaries leave
    // this id out, although a reprocessing summary would carry it.
    const JSValue echo = with(echoRevision(), "audio",
                              JSValue(JSValue::Array{with(audio("microphone"), "audioRevisionId", JSValue(kOtherId)),
                                                     audio("system-audio")}));
    const JSValue summary = TranscriptRevisions::summarize(echo);
    // The count comes from the links, and the builder has one.
    EXPECT_EQ(*summary["suppressedSegmentCount"]->number(), 1);
    EXPECT_FALSE(summary.object()->has("audioRevisionId"));
    for (const JSValue& revision : {reprocessing(), correctionRevision(), echoRevision()}) {
        const JSValue s = TranscriptRevisions::summarize(revision);
        // The bulky members and those that the summary does not need must be absent for all three
        // kinds.
        for (const char* key : {"schemaVersion", "meetingId", "audio", "base", "links", "transcript", "processing"}) {
            EXPECT_FALSE(s.object()->has(key)) << key;
        }
    }
}

// The id is returned exactly as given, so upper case is kept and not folded. Code that compares
// ids has to allow for that.
TEST(TranscriptRevisions, ValidateId) {
    const JSValue upper("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
    EXPECT_EQ(TranscriptRevisions::validateId(&upper), "1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
    const JSValue number(1);
    const JSValue null(nullptr);
    const JSValue letter("1b4e28ba-2fa1-11d2-883f-0016d3cca42g");
    // A null pointer stands for a member that is absent and gives the same error as a wrong type.
    // The cast is needed because a bare nullptr has another type, and the list could then not be
    // deduced. The value named letter fails on its last character, g, which is no hex digit.
    for (const JSValue* value : {&number, &null, &letter, static_cast<const JSValue*>(nullptr)}) {
        EXPECT_EQ(messageOf([&] { TranscriptRevisions::validateId(value); }), kId);
    }
}

}  // namespace
}  // namespace orvane
