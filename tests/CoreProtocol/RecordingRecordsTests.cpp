// Recording, transcription and cleanup records: what their examples cannot
// show. The order keys are written in, which alternative a union holds, what
// a decoded field holds, and the error and path a failure reports.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "CoreProtocol/Generated/Cleanup.hpp"
#include "CoreProtocol/Generated/CleanupProcessing.hpp"
#include "CoreProtocol/Generated/HostedRecording.hpp"
#include "CoreProtocol/Generated/LiveTranscript.hpp"
#include "CoreProtocol/Generated/Recording.hpp"
#include "CoreProtocol/Generated/RecordingPreferences.hpp"
#include "CoreProtocol/Generated/RecordingSession.hpp"
#include "CoreProtocol/Generated/RecordingSetup.hpp"
#include "CoreProtocol/Generated/RecordingSources.hpp"
#include "CoreProtocol/Generated/Transcription.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "CoreProtocol/WireRecordTesting.hpp"

namespace orvane {
namespace {

// Deliberately left without its closing brace, so that a case can append more keys before closing
// it. Followed by "}}" it completes a segment inside an event; followed by a words array and "}"
// it becomes a segment with words.
const std::string segment = R"({"id":"seg-1","source":"microphone","startMs":0,"endMs":1250.5,"text":"Hello there",)"
                            R"("isFinal":true)";
// Unlike segment, this is a complete object and can be repeated as an array element. Its timing
// and confidence are present but null, which decodes to no value.
const std::string word = R"({"id":"w1","textRange":{"start":0,"end":5},"timing":null,"confidence":null})";

// Compares text rather than records, because records decoded from differently ordered keys are
// equal and would hide a wrong order. The text also shows which absent keys stay unwritten, which
// nulls are written, and how numbers are printed: 42.0 comes back as 42 and 1.0 as 1.
TEST(RecordingRecords, KeysAreWrittenInDeclaredOrder) {
    struct Case {
        // Instantiations of writtenInOrder for different record types share this signature, which
        // lets one table hold them all.
        std::string (*ordered)(std::string_view);
        std::string input;
        std::string expected;
    };
    // Inputs with several keys list them in another order than expected, so copying the input
    // through would fail. The order belongs to each record and follows no common rule: sessionId
    // comes first in RecordingEnded but last in HostedTranscriptionEvent. It also holds inside
    // nested objects and array elements, as the files and words entries show.
    const Case cases[] = {
        {wiretest::writtenInOrder<RecordingSessionUpdate>,
         R"({"systemAudio":0,"microphone":0.25,"kind":"levels","revision":7})",
         R"({"revision":7,"kind":"levels","microphone":0.25,"systemAudio":0})"},
        {wiretest::writtenInOrder<HostedRecordingUpdate>,
         R"({"systemAudio":0,"microphone":0.25,"kind":"levels","revision":7})",
         R"({"revision":7,"kind":"levels","microphone":0.25,"systemAudio":0})"},
        {wiretest::writtenInOrder<TranscriptionEvent>,
         R"({"code":"recognition-failed","source":"system-audio","message":"M","status":"error","type":"status"})",
         R"({"type":"status","status":"error","message":"M","source":"system-audio","code":"recognition-failed"})"},
        {wiretest::writtenInOrder<HostedTranscriptionEvent>,
         R"({"sessionId":"s1","code":"recognition-failed","source":"microphone","message":"M","status":"error","type":"status"})",
         R"({"type":"status","status":"error","message":"M","source":"microphone","code":"recognition-failed","sessionId":"s1"})"},
        {wiretest::writtenInOrder<TranscriptionEvent>, R"({"status":"listening","type":"status"})",
         R"({"type":"status","status":"listening"})"},
        {wiretest::writtenInOrder<RecordingEnded>, R"({"message":"m","source":"system-audio","sessionId":"s1"})",
         R"({"sessionId":"s1","source":"system-audio","message":"m"})"},
        {wiretest::writtenInOrder<RecordingEnded>, R"({"message":"m","sessionId":"s1"})",
         R"({"sessionId":"s1","message":"m"})"},
        {wiretest::writtenInOrder<RecordingStartRequest>,
         R"({"libraryDirectory":"/r","captureMode":"all-system","title":"T"})",
         R"({"title":"T","captureMode":"all-system","libraryDirectory":"/r"})"},
        {wiretest::writtenInOrder<RecordingPreferences>,
         R"({"lastApplication":null,"captureMode":"all-system","schemaVersion":2})",
         R"({"schemaVersion":2,"captureMode":"all-system","lastApplication":null})"},
        {wiretest::writtenInOrder<RecordingSessionPreferences>, R"({"message":"M","status":"error","sessionId":"s1"})",
         R"({"sessionId":"s1","status":"error","message":"M"})"},
        {wiretest::writtenInOrder<RecordingSessionPreferences>, R"({"status":"saved","sessionId":"s1"})",
         R"({"sessionId":"s1","status":"saved"})"},
        {wiretest::writtenInOrder<HostedRecordingState>, R"({"phase":"idle","revision":12})",
         R"({"revision":12,"phase":"idle"})"},
        {wiretest::writtenInOrder<HostedRecordingStartRequest>, R"({"captureMode":"all-system"})",
         R"({"captureMode":"all-system"})"},
        {wiretest::writtenInOrder<RecordingObservationCapabilities>, R"({"protocolVersion":null,"healthyIdle":false})",
         R"({"healthyIdle":false,"protocolVersion":null})"},
        {wiretest::writtenInOrder<TranscriptionDownloadProgress>,
         R"({"remainingSeconds":null,"percent":42.0,"locale":"de-DE"})",
         R"({"locale":"de-DE","percent":42,"remainingSeconds":null})"},
        {wiretest::writtenInOrder<CleanupSettings>, R"({"enabled":true,"schemaVersion":1.0})",
         R"({"schemaVersion":1,"enabled":true})"},
        {wiretest::writtenInOrder<CleanupSnapshot>, R"({"status":"idle","meetingId":"m1"})",
         R"({"meetingId":"m1","status":"idle"})"},
        // The artifact writes its first three keys, then the rest alphabetically,
        // then what the session added.
        {wiretest::writtenInOrder<HostedRecordingArtifact>,
         R"({"transcriptRevisionId":"t1","discarded":{"thresholdMs":3000,"reason":"short"},"automationWarning":"W",)"
         R"("transcript":{"segmentCount":2,"status":"completed"},"titleOrigin":"user","title":"T",)"
         R"("startedAt":"2024-05-01T10:00:00Z","id":"m1","files":[{"source":"microphone","path":"p",)"
         R"("mimeType":"audio/webm;codecs=opus","bytes":1}],"endedAt":"2024-05-01T10:01:00Z","durationMs":60000,)"
         R"("directory":"/r/m1","microphoneDiagnostics":{"supportsAllEchoCancellation":"unknown","autoGainControl":true,)"
         R"("noiseSuppression":false,"echoCancellation":true},"captureTarget":{"name":"Zoom","id":"us.zoom.xos"},)"
         R"("captureMode":"selected-app"})",
         R"({"captureMode":"selected-app","captureTarget":{"id":"us.zoom.xos","name":"Zoom"},)"
         R"("microphoneDiagnostics":{"echoCancellation":true,"noiseSuppression":false,"autoGainControl":true,)"
         R"("supportsAllEchoCancellation":"unknown"},"directory":"/r/m1","durationMs":60000,)"
         R"("endedAt":"2024-05-01T10:01:00Z","files":[{"bytes":1,"mimeType":"audio/webm;codecs=opus","path":"p",)"
         R"("source":"microphone"}],"id":"m1","startedAt":"2024-05-01T10:00:00Z","title":"T","titleOrigin":"user",)"
         R"("transcript":{"status":"completed","segmentCount":2},"automationWarning":"W",)"
         R"("discarded":{"reason":"short","thresholdMs":3000},"transcriptRevisionId":"t1"})"},
        {wiretest::writtenInOrder<LiveTranscriptSegment>,
         R"({"words":[{"confidence":{"kind":"recognition","scale":null,"value":0.5},"timing":{"origin":"recognizer",)"
         R"("meetingRange":{"endMs":2,"startMs":1}},"textRange":{"end":5,"start":0},"id":"w1"}],)"
         R"("timingSource":"result-range","isFinal":false,"text":"Hello","endMs":2,"startMs":1,"source":"microphone",)"
         R"("id":"s"})",
         R"({"id":"s","source":"microphone","startMs":1,"endMs":2,"text":"Hello","isFinal":false,)"
         R"("timingSource":"result-range","words":[{"id":"w1","textRange":{"start":0,"end":5},)"
         R"("timing":{"meetingRange":{"startMs":1,"endMs":2},"origin":"recognizer"},)"
         R"("confidence":{"value":0.5,"scale":null,"kind":"recognition"}}]})"},
    };
    // Several rows share a record type, so the input is printed to tell which row failed.
    for (const Case& c : cases) {
        EXPECT_EQ(c.ordered(c.input), c.expected) << c.input;
    }
}

// Fixes the kind and path of each failure, and the message where the row gives one. Callers can
// then tell a missing key from a null, a wrong type or a refused value, and find the place in a
// nested document.
TEST(RecordingRecords, StrictDecodingReportsTheFailureAndItsPath) {
    using Kind = WireDecodingError::Kind;
    struct Case {
        const char* what;
        // Yields the error instead of throwing it; an empty optional means the text was accepted,
        // which no row here expects.
        std::optional<WireDecodingError> (*decode)(std::string_view);
        std::string input;
        Kind kind;
        std::string message;  // empty: only the kind is fixed
        // Keys are joined with dots and array positions are counted from zero in brackets, so
        // words[1] is the second word. An empty path stands for the outermost value and is itself
        // an expectation, not a wildcard like an empty message.
        std::string path;
    };
    // The expected messages are taken from the shared wire constants, so the rows check which
    // failure was reported without repeating its wording.
    const std::string unsupported(wireUnsupportedFields);
    const std::string noVariant(wireNoUnionVariant);
    const std::string invalidDate(wireInvalidDateTime);
    // Left open like segment, so each row can add the state key that a levels update must refuse.
    const std::string levels = R"({"revision":7,"kind":"levels","microphone":0.25,"systemAudio":0)";
    // A missing key is reported at the object that lacks it, a null or badly typed value at its
    // own key. An undeclared key is also reported at its object: with two good words before it,
    // the third gives transcript[0].words[2]. A union reports that no alternative matched at the
    // union itself, not at the inner field, so the fractional revision of a levels update has an
    // empty path, while a bad event inside a record has the path "event".
    const Case cases[] = {
        {"null for a key that may be absent", wiretest::decodeError<RecordingInterruptRequest>, R"({"sessionId":null})",
         Kind::valueNotFound, "", "sessionId"},
        {"an undeclared key wins over a missing one", wiretest::decodeError<RecordingSessionRequest>,
         R"({"force":true})", Kind::dataCorrupted, unsupported, ""},
        {"a key in another letter case is undeclared", wiretest::decodeError<RecordingSessionRequest>,
         R"({"SessionId":"s1"})", Kind::dataCorrupted, unsupported, ""},
        {"not an object", wiretest::decodeError<RecordingSessionRequest>, "[]", Kind::typeMismatch, "", ""},
        {"a words element with an extra key", wiretest::decodeError<LiveTranscriptSegment>,
         segment + R"(,"words":[)" + word + "," +
             R"({"id":"w2","textRange":{"start":6,"end":11},"timing":null,)"
             R"("confidence":null,"speaker":"A"}]})",
         Kind::dataCorrupted, unsupported, "words[1]"},
        {"the same element inside a hosted state", wiretest::decodeError<HostedRecordingState>,
         R"({"revision":1,"phase":"recording","transcript":[)" + segment + R"(,"words":[)" + word + "," + word +
             R"(,{"id":"w3","textRange":{"start":0,"end":1},"timing":null,"confidence":null,"x":1}]}]})",
         Kind::dataCorrupted, unsupported, "transcript[0].words[2]"},
        {"a fractional text offset", wiretest::decodeError<LiveTranscriptSegment>,
         segment + R"(,"words":[{"id":"w1","textRange":{"start":3.5,"end":5},"timing":null,"confidence":null}]})",
         Kind::dataCorrupted, "", "words[0].textRange.start"},
        {"a snapshot with an undeclared key", wiretest::decodeError<CleanupChanged>,
         R"({"root":"/r","snapshot":{"meetingId":"m1","status":"idle","extra":1}})", Kind::dataCorrupted, unsupported,
         "snapshot"},
        {"a denied title with a window title", wiretest::decodeError<RecordingMeetingMetadata>,
         R"({"applicationId":"us.zoom.xos","status":"denied","windowTitle":"Zoom Meeting"})", Kind::dataCorrupted,
         noVariant, ""},
        {"a levels update with a state", wiretest::decodeError<RecordingSessionUpdate>, levels + R"(,"state":{}})",
         Kind::dataCorrupted, noVariant, ""},
        {"a hosted levels update with a state", wiretest::decodeError<HostedRecordingUpdate>,
         levels + R"(,"state":{"revision":1,"phase":"idle"}})", Kind::dataCorrupted, noVariant, ""},
        {"a fractional revision", wiretest::decodeError<RecordingSessionUpdate>,
         R"({"revision":3.5,"kind":"levels","microphone":0,"systemAudio":0})", Kind::dataCorrupted, noVariant, ""},
        {"a discard request without its meeting", wiretest::decodeError<RecordingSessionMainRequest>,
         R"({"requestId":"r1","method":"discard","params":{}})", Kind::dataCorrupted, noVariant, ""},
        {"a union inside a record fails at its field", wiretest::decodeError<HostedRecordingUpdateValue2>,
         R"({"revision":1,"kind":"transcription","event":{"type":"status","status":"listening"}})", Kind::dataCorrupted,
         noVariant, "event"},
        {"a suggestion with a key of another alternative", wiretest::decodeError<RecordingCaptureSources>,
         R"({"backend":"unsupported","sources":[],"suggestions":{"status":"none","applicationIds":[]}})",
         Kind::dataCorrupted, noVariant, "suggestions"},
        {"an offset instead of Z", wiretest::decodeError<RecordingSession>,
         R"({"id":"s1","libraryPath":"/r","startedAt":"2024-01-01T00:00:00+00:00"})", Kind::dataCorrupted, invalidDate,
         "startedAt"},
        {"a hosted session without Z", wiretest::decodeError<HostedRecordingSession>,
         R"({"id":"s1","libraryPath":"/r","startedAt":"2024-01-01T00:00:00"})", Kind::dataCorrupted, invalidDate,
         "startedAt"},
        {"a file source with an underscore", wiretest::decodeError<RecordingArtifact>,
         R"({"captureMode":"all-system","directory":"/r","durationMs":1,"endedAt":"2024-01-01T00:00:01Z","files":[)"
         R"({"bytes":1,"mimeType":"audio/wav","path":"a","source":"microphone"},)"
         R"({"bytes":1,"mimeType":"audio/wav","path":"b","source":"system_audio"}],"id":"m1",)"
         R"("startedAt":"2024-01-01T00:00:00Z","title":"T","titleOrigin":"user"})",
         Kind::dataCorrupted, "", "files[1].source"},
        {"a missing nullable key", wiretest::decodeError<RecordingPreferences>,
         R"({"schemaVersion":2,"captureMode":"all-system"})", Kind::keyNotFound, "", ""},
        {"null for a preferred microphone", wiretest::decodeError<RecordingPreferences>,
         R"({"schemaVersion":2,"captureMode":"all-system","preferredMicrophoneId":null,"lastApplication":null})",
         Kind::valueNotFound, "", "preferredMicrophoneId"},
        {"a schema version as text", wiretest::decodeError<RecordingPreferences>,
         R"({"schemaVersion":"2","captureMode":"all-system","lastApplication":null})", Kind::typeMismatch, "",
         "schemaVersion"},
        {"a legacy document with a capture mode", wiretest::decodeError<LegacyRecordingPreferences>,
         R"({"schemaVersion":1,"captureMode":"selected-app","lastApplication":null})", Kind::dataCorrupted, unsupported,
         ""},
        {"no remaining seconds", wiretest::decodeError<TranscriptionDownloadProgress>,
         R"({"locale":"de-DE","percent":42})", Kind::keyNotFound, "", ""},
        {"no protocol version", wiretest::decodeError<RecordingObservationCapabilities>, R"({"healthyIdle":false})",
         Kind::keyNotFound, "", ""},
        {"null for an error answer", wiretest::decodeError<RecordingSessionRespondRequest>,
         R"({"requestId":"r1","error":null})", Kind::valueNotFound, "", "error"},
    };
    for (const Case& c : cases) {
        // Names the row in the failures below, which would otherwise show just the compared
        // values.
        SCOPED_TRACE(c.what);
        auto error = c.decode(c.input);
        // Must be fatal, because the lines below dereference the optional. A row that is wrongly
        // accepted therefore ends the test, and the rows after it are not tried.
        ASSERT_TRUE(error.has_value()) << c.input;
        EXPECT_EQ(error->kind(), c.kind);
        // Rows with an empty message leave the wording open and are judged by kind and path alone.
        if (!c.message.empty()) {
            EXPECT_EQ(error->message(), c.message);
        }
        EXPECT_EQ(error->path(), c.path);
    }
}

// The counterpart of the written order: reading must not depend on where a key stands, and
// equality must not remember it.
TEST(RecordingRecords, KeyOrderDoesNotChangeTheRecord) {
    EXPECT_EQ(RecordingStartRequest::decode(
                  wiretest::json(R"({"title":"T","captureMode":"all-system","libraryDirectory":"/r"})")),
              RecordingStartRequest::decode(
                  wiretest::json(R"({"libraryDirectory":"/r","title":"T","captureMode":"all-system"})")));
    // The second text puts the type after the segment it describes, so the decoder must find the
    // discriminator wherever it stands before it settles on an alternative.
    EXPECT_EQ(TranscriptionEvent::decode(wiretest::json(R"({"type":"segment","segment":)" + segment + "}}")),
              TranscriptionEvent::decode(wiretest::json(R"({"segment":)" + segment + R"(},"type":"segment"})")));
}

// Separates two kinds of emptiness. A nullable field is an optional, where null becomes nullopt
// and is written back as null. A field whose key may be left out has a presence wrapper, where
// absent writes no key. A wrapper can also hold a null as its present value, so code that treats
// the two alike would change what is sent.
TEST(RecordingRecords, PresenceAndNullAreKeptApart) {
    auto preferences = RecordingPreferences::decode(
        wiretest::json(R"({"schemaVersion":2,"captureMode":"all-system","lastApplication":null})"));
    EXPECT_EQ(preferences.lastApplication, std::nullopt);
    EXPECT_TRUE(preferences.preferredMicrophoneId.isAbsent());
    // Both fields are empty, yet just lastApplication appears in the output; preferredMicrophoneId
    // stays out because it is absent rather than null.
    EXPECT_EQ(preferences.encoded(),
              wiretest::json(R"({"schemaVersion":2,"captureMode":"all-system","lastApplication":null})"));

    // An empty object is a valid request, since both of the keys checked here may be left out.
    auto interrupt = RecordingInterruptRequest::decode(wiretest::json("{}"));
    EXPECT_TRUE(interrupt.sessionId.isAbsent());
    EXPECT_TRUE(interrupt.reason.isAbsent());

    // A present null answer is a value; an absent one writes no key.
    auto nullResult = RecordingSessionRespondRequest::decode(wiretest::json(R"({"requestId":"r1","result":null})"));
    // The presence is asserted first because the next line reads the value, which an absent field
    // does not have.
    ASSERT_TRUE(nullResult.result.isPresent());
    EXPECT_TRUE(nullResult.result.value().isNull());
    EXPECT_EQ(nullResult.encoded(), wiretest::json(R"({"requestId":"r1","result":null})"));
    auto noResult = RecordingSessionRespondRequest::decode(wiretest::json(R"({"requestId":"r1"})"));
    EXPECT_TRUE(noResult.result.isAbsent());
    // Equality must see the difference too; otherwise an answer of null and no answer at all would
    // pass for the same record.
    EXPECT_NE(nullResult, noResult);
    EXPECT_EQ(noResult.encoded(), wiretest::json(R"({"requestId":"r1"})"));

    auto begin = TranscriptReprocessingBeginRequest::decode(wiretest::json(
        R"({"store":"library","root":"/r","meetingId":"m1","locale":"en-US","audioVersionId":null,"observable":true})"));
    // One record shows both states: audioVersionId was sent as null and counts as present, while
    // cleanup was not sent and is absent.
    ASSERT_TRUE(begin.audioVersionId.isPresent());
    EXPECT_TRUE(begin.audioVersionId.value().isNull());
    EXPECT_TRUE(begin.cleanup.isAbsent());

    auto start = RecordingSessionStartRequest::decode(wiretest::json(R"({"request":null})"));
    // This field has no presence wrapper, so the null is asked of the value itself, unlike
    // askMicrophone beside it.
    EXPECT_TRUE(start.request.isNull());
    EXPECT_TRUE(start.askMicrophone.isAbsent());

    auto open = RecordingSessionOpenRequest::decode(
        wiretest::json(R"({"root":"/r","audio":{"store":"s","root":"/r"},"discardShortRecordingsMs":0})"));
    // Zero is a real setting and must not be taken for absence. The record with 0 therefore
    // differs from the otherwise equal one that omits the key.
    ASSERT_TRUE(open.discardShortRecordingsMs.isPresent());
    EXPECT_EQ(open.discardShortRecordingsMs.value(), 0);
    EXPECT_NE(open, RecordingSessionOpenRequest::decode(
                        wiretest::json(R"({"root":"/r","audio":{"store":"s","root":"/r"}})")));

    auto words = LiveTranscriptSegment::decode(wiretest::json(segment + R"(,"words":[)" + word + "]}"));
    ASSERT_TRUE(words.words.isPresent());
    // Fatal, because the next line indexes the first element.
    ASSERT_EQ(words.words.value().size(), 1u);
    EXPECT_EQ(words.words.value()[0].timing, std::nullopt);
    EXPECT_TRUE(words.textRuns.isAbsent());
    // An empty list is kept as a present value and written back as [], apart from textRuns above,
    // which was never sent and is absent.
    auto empty = LiveTranscriptSegment::decode(wiretest::json(segment + R"(,"words":[]})"));
    ASSERT_TRUE(empty.words.isPresent());
    EXPECT_TRUE(empty.words.value().empty());
    EXPECT_EQ(empty.encoded(), wiretest::json(segment + R"(,"words":[]})"));
}

// Each valueN accessor returns a pointer to its alternative, or null when the union holds another
// one. The tests check the pointer before reading through it. The numbers count alternatives from
// zero, so reordering them would change what these accessors mean.
TEST(RecordingRecords, UnionsHoldTheAlternativeTheirDiscriminatorNames) {
    EXPECT_NE(RecordingMeetingMetadata::decode(
                  wiretest::json(R"({"applicationId":"a","status":"available","windowTitle":"W"})"))
                  .value0(),
              nullptr);
    EXPECT_NE(
        RecordingMeetingMetadata::decode(wiretest::json(R"({"applicationId":"a","status":"ambiguous"})")).value1(),
        nullptr);
    // The union is kept in a local because its field is read through the accessor in a later
    // statement. The assertion must be fatal, since a wrong alternative would give a null pointer.
    auto unavailable = RecordingMeetingMetadata::decode(
        wiretest::json(R"({"applicationId":"a","status":"unavailable","reason":"no-window-title"})"));
    ASSERT_NE(unavailable.value2(), nullptr);
    EXPECT_EQ(unavailable.value2()->reason, RecordingMeetingMetadataValue2Reason::noWindowTitle);

    // A revision of 3.0 passes as a whole number and is held as 3. The failure table above refuses
    // 3.5 for the levels alternative of this same union, so it is the fraction that matters, not
    // the decimal point.
    auto update = RecordingSessionUpdate::decode(
        wiretest::json(R"({"revision":3.0,"kind":"capture-ended","source":"system-audio"})"));
    ASSERT_NE(update.value3(), nullptr);
    EXPECT_EQ(update.value3()->revision, 3);
    EXPECT_EQ(update.value3()->source, RecordingSessionUpdateValue3Source::systemAudio);
    // The hosted update differs in this: its revision may have a fraction, and 3.5 survives in the
    // nested state without being rounded.
    auto hosted = HostedRecordingUpdate::decode(
        wiretest::json(R"({"revision":3.5,"kind":"state","state":{"revision":3.5,"phase":"idle"}})"));
    ASSERT_NE(hosted.value0(), nullptr);
    EXPECT_EQ(hosted.value0()->state.revision, 3.5);

    // A segment event carrying its session is hosted, never plain.
    std::string withSession = R"({"type":"segment","segment":)" + segment + R"(},"sessionId":"s1"})";
    // The plain event is tried with the very same text, so the extra sessionId is what separates
    // the two: the plain union refuses it, the hosted one accepts it and keeps its value.
    EXPECT_TRUE(wiretest::decodeError<TranscriptionEvent>(withSession).has_value());
    auto hostedEvent = HostedTranscriptionEvent::decode(wiretest::json(withSession));
    ASSERT_NE(hostedEvent.value0(), nullptr);
    EXPECT_EQ(hostedEvent.value0()->sessionId, "s1");

    // The params are an empty array here. The array accessor must still return a pointer, since an
    // empty array is a held form and not a lack of one.
    auto microphone =
        RecordingSessionMainRequest::decode(wiretest::json(R"({"requestId":"r1","method":"microphone","params":[]})"));
    ASSERT_NE(microphone.value1(), nullptr);
    EXPECT_NE(microphone.value1()->params.array(), nullptr);

    EXPECT_NE(RecordingPreferencesEvent::decode(wiretest::json(R"({"sessionId":"s1","status":"saved"})")).value1(),
              nullptr);
    // With no application ids this is a valid third alternative; the failure table above refuses
    // the same status once applicationIds is added.
    EXPECT_NE(RecordingApplicationSuggestions::decode(wiretest::json(R"({"status":"none"})")).value2(), nullptr);
    EXPECT_NE(RecordingMeetingTitle::decode(wiretest::json(R"({"applicationId":"a","status":"not-found"})")).value1(),
              nullptr);
    EXPECT_NE(CleanupProgress::decode(wiretest::json(R"({"operation":"o","status":"saving"})")).value1(), nullptr);
}

// Covers records made through their constructors rather than decoded, so the defaults and the
// written text are checked without help from a JSON input.
TEST(RecordingRecords, RecordsBuiltInCode) {
    // Nullable fields default to no value and are written as null.
    EXPECT_EQ(RecordingObservationCapabilities(false).ordered().compact(),
              R"({"healthyIdle":false,"protocolVersion":null})");
    // The third field is not passed, and its default still produces a key with null, because
    // remainingSeconds must be present: the failure table refuses a text without it.
    EXPECT_EQ(TranscriptionDownloadProgress("de-DE", 99).ordered().compact(),
              R"({"locale":"de-DE","percent":99,"remainingSeconds":null})");

    // Arguments are given by position, and each optional key that is not wanted is passed as
    // absent. The two neighbouring string fields have the same type, so the compiler would not
    // notice them being swapped. The four absent fields leave no trace in the text below.
    RecordingStartRequest start("T", WirePresence<RecordingStartRequestTitleOrigin>::absent(),
                                RecordingStartRequestCaptureMode::allSystem,
                                WirePresence<RememberedRecordingApplication>::absent(),
                                WirePresence<std::string>::absent(), WirePresence<std::string>::absent(), "/r");
    EXPECT_EQ(start.ordered().compact(), R"({"title":"T","captureMode":"all-system","libraryDirectory":"/r"})");

    // A union is built from one of its alternatives, and the text holds just that alternative's
    // fields, with no mark of which one it was. Decoding must recover it from the kind, which the
    // round trip below confirms.
    RecordingSessionUpdate levels(RecordingSessionUpdateValue1(7, RecordingSessionUpdateValue1Kind::levels, 0.25, 0));
    EXPECT_EQ(levels.ordered().compact(), R"({"revision":7,"kind":"levels","microphone":0.25,"systemAudio":0})");
    EXPECT_EQ(RecordingSessionUpdate::decode(levels.encoded()), levels);
}

// Value sets match their wire text exactly. Nothing is trimmed, and near spellings give nullopt
// instead of the closest case.
TEST(RecordingRecords, ValueSetsUseTheirExactTexts) {
    EXPECT_EQ(rawValue(RecordingFileMimeType::audioWebmCodecsOpus), "audio/webm;codecs=opus");
    // The single space after the semicolon is enough to make the text unknown.
    EXPECT_EQ(recordingFileMimeTypeFromRawValue("audio/webm; codecs=opus"), std::nullopt);
    EXPECT_EQ(rawValue(RecordingFileSource::systemAudio), "system-audio");
    EXPECT_EQ(liveTranscriptSegmentSourceFromRawValue("system_audio"), std::nullopt);
    // The enumerator name is no guide to the number: value0 stands for the wire value 2, so code
    // must go through rawValue.
    EXPECT_EQ(rawValue(RecordingPreferencesSchemaVersion::value0), 2);
    // The trailing underscore exists because short is a C++ keyword; it must not reach the wire.
    EXPECT_EQ(rawValue(HostedRecordingArtifactDiscardedReason::short_), "short");
    EXPECT_EQ(rawValue(RecordingObservationCapabilitiesProtocolVersionValue::pairedNativeIdleV1),
              "paired-native-idle-v1");

    // A finished recording may report six title origins; a hosted start takes three.
    ASSERT_EQ(std::size(recordingStartRequestTitleOriginAllCases), 6u);
    EXPECT_EQ(recordingStartRequestTitleOriginAllCases[5], RecordingStartRequestTitleOrigin::imported);
    ASSERT_EQ(std::size(hostedRecordingStartRequestTitleOriginAllCases), 3u);
    EXPECT_EQ(hostedRecordingStartRequestTitleOriginAllCases[0], HostedRecordingStartRequestTitleOrigin::placeholder);
    // The same text names a case in the larger set above, so the two sets cannot stand in for each
    // other.
    EXPECT_EQ(hostedRecordingStartRequestTitleOriginFromRawValue("imported"), std::nullopt);
    EXPECT_EQ(recordingMicrophoneDecisionStatusFromRawValue("notDetermined"), std::nullopt);
    EXPECT_EQ(cleanupSnapshotStatusFromRawValue("not-needed"), CleanupSnapshotStatus::notNeeded);
}

}  // namespace
}  // namespace orvane
