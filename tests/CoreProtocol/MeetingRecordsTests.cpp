// Meeting reading, analysis, generation and brief records: what their
// examples cannot show. The order keys are written in, which alternative a
// union holds, what a decoded field holds, the error and path a failure
// reports, the order of every value set, and text equality.

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreProtocol/Generated/AnalysisJobs.hpp"
#include "CoreProtocol/Generated/AnalysisServices.hpp"
#include "CoreProtocol/Generated/BriefJobs.hpp"
#include "CoreProtocol/Generated/BriefPreferences.hpp"
#include "CoreProtocol/Generated/CustomAi.hpp"
#include "CoreProtocol/Generated/Generation.hpp"
#include "CoreProtocol/Generated/Library.hpp"
#include "CoreProtocol/Generated/MeetingAnalysis.hpp"
#include "CoreProtocol/Generated/MeetingBriefSources.hpp"
#include "CoreProtocol/Generated/MeetingReading.hpp"
#include "CoreProtocol/Generated/MeetingShared.hpp"
#include "CoreProtocol/Generated/MeetingSpeakerNames.hpp"
#include "CoreProtocol/Generated/MeetingTitlesExport.hpp"
#include "CoreProtocol/Generated/MeetingTopics.hpp"
#include "CoreProtocol/Generated/MeetingTranscriptWork.hpp"
#include "CoreProtocol/Generated/NotesExchange.hpp"
#include "CoreProtocol/ProtocolResources.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "CoreProtocol/WireRecordTesting.hpp"

namespace orvane {
namespace {

// The smallest complete transcript, with its keys already in declared order. The key-order test
// uses it as both input and expected output, so reordering it breaks that test. It is also spliced
// into refused meeting readings, where it must stay valid so that the failure reported is the one
// planted in the entry.
const std::string emptyTranscript =
    R"({"status":"preparing","chapters":[],"speakers":[],"turns":[],"notes":[],"correctable":false,"duplicates":[]})";

// Builds the text of one analysis task. The extra text is pasted directly before the closing
// brace, so it must either be empty or start with a comma, as in ,"error":{"code":"c"}. Nothing is
// escaped, so the arguments have to be plain text that can stand inside JSON quotes.
std::string analysisTask(std::string_view kind, std::string_view version, std::string_view extra = "") {
    // Each raw literal stops right after an opening quote and the next one begins with the closing
    // quote: the first holds {"kind":" and the kind follows it directly. Dropping a quote at one
    // of these seams yields malformed JSON.
    return R"({"kind":")" + std::string(kind) + R"(","analysisVersion":")" + std::string(version) +
           R"(","state":"queued","updatedAt":"2024-05-01T10:00:00Z")" + std::string(extra) + "}";
}

// Builds a complete job whose keys run in the exact reverse of the declared order, from tasks down
// to schemaVersion, and whose four tasks run from speakers back to category. That makes it a
// strong input for the key-order test. The extra text goes to the topics task alone, which is why
// the refusal planted through it is reported under tasks.topics.
std::string analysisJob(std::string_view topicsExtra = "") {
    // One refusal row searches this text for "schemaVersion":1 and replaces those 17 characters to
    // get version 2. The key must therefore stay in exactly this spelling, without a space after
    // the colon, or the search finds nothing to replace.
    return R"({"tasks":{"speakers":)" + analysisTask("speakers", "meeting-speakers-v2") + R"(,"chapters":)" +
           analysisTask("chapters", "meeting-chapters-v2") + R"(,"topics":)" +
           analysisTask("topics", "meeting-topics-v1", topicsExtra) + R"(,"category":)" +
           analysisTask("category", "meeting-categories-v1") +
           R"(},"updatedAt":"2024-05-01T10:00:00Z","createdAt":"2024-05-01T10:00:00Z","origin":"manual",)"
           R"("meetingId":"m1","libraryId":"l1","id":"j1","schemaVersion":1})";
}

// Checks that record equality applies the text rule wherever a text can sit: in a plain field, a
// list, a field that may be absent, a nullable field and a union alternative. Generated records
// compare field by field, so a field kind that fell back to comparing bytes would show up in its
// own expectation here.
TEST(MeetingRecords, TextsCompareUnderCanonicalEquivalence) {
    const std::string composed = "Caf\xC3\xA9";     // U+00E9
    const std::string decomposed = "Cafe\xCC\x81";  // e + U+0301
    EXPECT_EQ(MeetingRenameRequest("m1", composed), MeetingRenameRequest("m1", decomposed));
    EXPECT_NE(MeetingRenameRequest("m1", "Cafe"), MeetingRenameRequest("m1", composed));
    // In bytes, "Cafe" is a prefix of the decomposed spelling. The combining accent still counts,
    // so the two must differ; equivalence joins spellings of the same character and does not strip
    // accents.
    EXPECT_NE(MeetingRenameRequest("m1", "Cafe"), MeetingRenameRequest("m1", decomposed));

    // Inside a list of texts.
    auto transcript = [](std::string_view note) {
        return MeetingReadingTranscript::decode(
            wiretest::json(R"({"status":"completed","chapters":[],"speakers":[],"turns":[],"notes":["a",")" +
                           std::string(note) + R"("],"correctable":true,"duplicates":[]})"));
    };
    EXPECT_EQ(transcript(R"(Caf\u00e9)"), transcript(R"(Cafe\u0301)"));
    EXPECT_NE(transcript("Cafe"), transcript(R"(Caf\u00e9)"));

    // A may-be-absent text; absent is neither equal to a value nor to "".
    MeetingReadChoiceRequest withComposed("m1", WirePresence<std::string>(composed));
    EXPECT_EQ(withComposed, MeetingReadChoiceRequest("m1", WirePresence<std::string>(decomposed)));
    EXPECT_NE(withComposed, MeetingReadChoiceRequest("m1", WirePresence<std::string>("Cafe")));
    EXPECT_NE(withComposed, MeetingReadChoiceRequest("m1", WirePresence<std::string>::absent()));

    // A nullable text, and a text inside a union alternative.
    auto change = [](std::optional<std::string> label) {
        // Two kinds of "nothing" meet in this call: the third argument is a key left out
        // altogether, while an empty label stands for a key that is written with the value null.
        return MeetingTopicChangeRequest("m1", "ab", WirePresence<std::string>::absent(), "a1", "t1", 0,
                                         std::move(label));
    };
    EXPECT_EQ(change(composed), change(decomposed));
    EXPECT_NE(change(composed), change(std::nullopt));
    // Both sides hold the same alternative with the same status, so the outcome depends only on
    // comparing the attempt text inside the union.
    EXPECT_EQ(
        MeetingTitleSuggestion(MeetingTitleSuggestionValue0(MeetingTitleSuggestionValue0Status::queued, composed)),
        MeetingTitleSuggestion(MeetingTitleSuggestionValue0(MeetingTitleSuggestionValue0Status::queued, decomposed)));

    // An absent note differs from an empty one; 0 equals -0.
    MeetingSpeakerEvidencePassage address(0.0, WirePresence<std::string>::absent(), "Ana?");
    // This passage repeats the one above except for the sign of its zero start time, so the
    // equality below rests on 0.0 and -0.0 comparing equal as doubles.
    MeetingSpeakerEvidencePassage response(-0.0, WirePresence<std::string>::absent(), "Ana?");
    EXPECT_EQ(address, response);
    // The two exchanges share their passages and differ only in the note, absent on one side and
    // present but empty on the other. Treating a missing note as "" would make them equal.
    EXPECT_NE(MeetingSpeakerEvidenceExchange(address, response, WirePresence<std::string>::absent()),
              MeetingSpeakerEvidenceExchange(address, response, WirePresence<std::string>("")));

    // The order of keys in the text does not change the record.
    EXPECT_EQ(MeetingAnalysisJob::decode(wiretest::json(analysisJob())),
              MeetingAnalysisJob::decode(
                  JSONValue::from(MeetingAnalysisJob::decode(wiretest::json(analysisJob())).ordered())));
}

// Pins how faults map to error kinds. A missing key is keyNotFound and is reported at the object
// that lacks it: an entry without segmentCount gives "entry". A null where the key may only be
// absent is valueNotFound, and a value of the wrong JSON type is typeMismatch, both at the key
// itself. A value of the right type that is not admitted, such as an unlisted text, a fractional
// offset or an impossible date, is dataCorrupted at the key; so is an unknown key, but reported at
// the object that holds it.
TEST(MeetingRecords, StrictDecodingReportsTheFailureAndItsPath) {
    using Kind = WireDecodingError::Kind;
    using Case = wiretest::Refusal;
    // These shared messages are the library's own constants, copied into strings for the rows.
    // Rows that expect one of them tie the failure to its cause, since dataCorrupted alone covers
    // unknown keys, unlisted values, bad dates and unions without a fitting alternative.
    const std::string unsupported(wireUnsupportedFields);
    const std::string noVariant(wireNoUnionVariant);
    const std::string invalidDate(wireInvalidDateTime);
    // A valid exchange, placed first in the list below so that the faulty one comes second. The
    // expected path then has to say exchanges[1], which a decoder that lost count or always
    // reported the first element would get wrong.
    const std::string exchange = R"({"address":{"startMs":1,"text":"Ana?"},"response":{"startMs":2,"text":"Yes."}})";
    // The unknown key sits five steps down, in the address of the second exchange. The expected
    // path, names.speakers[0].possibleNames[0].exchanges[1].address, ends at the object that holds
    // the key and does not name the key itself.
    const std::string namesWithExtraAddressKey =
        R"({"names":{"transcriptSha256":"ab","attemptId":"a1","labelVersion":2,"corrected":[],"speakers":[)"
        R"({"id":"speaker-1","name":"Ana","source":"microphone","origin":"saved","possibleNames":[)"
        R"({"name":"Ana","cautions":[],"exchanges":[)" +
        exchange +
        R"(,{"address":{"startMs":3,"text":"Ana?","extra":1},"response":{"startMs":4,"text":"Yes."}}]}]}]}})";
    // The same idea for topics: the first passage is valid and the second carries the extra key,
    // so the path must end in topics[0].passages[1]. The leading "topics.topics" is right, because
    // the answer has a topics key whose record has a topics list of its own.
    const std::string topicsWithExtraPassageKey =
        R"({"topics":{"overrideVersion":0,"notes":[],"topics":[{"id":"t1","attemptId":"a1","label":"L","edited":false,)"
        R"("stale":false,"passages":[{"source":"microphone","segmentId":"s1","startMs":1,"text":"x","here":true},)"
        R"({"source":"microphone","segmentId":"s2","startMs":2,"text":"y","here":true,"extra":1}]}]}})";
    // A row gives a label, the decoder to run, the input, and the expected error kind, message and
    // path. The first row fixes the precedence: {"meetingId":"m","extra":1} both lacks a required
    // key and has an unknown one, and the unknown one must be reported. Unknown keys therefore
    // have to be checked before the fields are read. Indexes in paths count from zero.
    const Case cases[] = {
        // Shared rules.
        {"an extra key wins over a missing one", wiretest::decodeError<MeetingSpeakerNamesRequest>,
         R"({"meetingId":"m","extra":1})", Kind::dataCorrupted, unsupported, ""},
        {"an extra key deep inside an answer", wiretest::decodeError<MeetingSpeakerNamesAnswer>,
         namesWithExtraAddressKey, Kind::dataCorrupted, unsupported,
         "names.speakers[0].possibleNames[0].exchanges[1].address"},
        {"a missing nullable key", wiretest::decodeError<MeetingSpeakerNamesAnswer>, "{}", Kind::keyNotFound, "", ""},
        {"null in a may-be-absent text", wiretest::decodeError<MeetingReadChoiceRequest>,
         R"({"meetingId":"m1","summaryId":null})", Kind::valueNotFound, "", "summaryId"},
        {"a case name as a source", wiretest::decodeError<MeetingBriefSource>,
         R"({"id":"S1","source":"systemAudio","segmentId":"s","startMs":0,"endMs":1,"text":"t"})", Kind::dataCorrupted,
         "", "source"},
        {"a source in another letter case", wiretest::decodeError<MeetingBriefSource>,
         R"({"id":"S1","source":"System-audio","segmentId":"s","startMs":0,"endMs":1,"text":"t"})", Kind::dataCorrupted,
         "", "source"},
        {"an offset as text", wiretest::decodeError<MeetingReadingLine>,
         R"({"source":"microphone","segmentId":"s","textStart":"3","startMs":0,"endMs":1,"text":"t"})",
         Kind::typeMismatch, "", "textStart"},
        {"a fractional offset", wiretest::decodeError<MeetingReadingLine>,
         R"({"source":"microphone","segmentId":"s","textStart":1.5,"startMs":0,"endMs":1,"text":"t"})",
         Kind::dataCorrupted, "", "textStart"},
        // Meeting page.
        {"a brief read request with a chosen version", wiretest::decodeError<MeetingReadRequest>,
         R"({"meetingId":"m1","summaryId":"s1"})", Kind::dataCorrupted, unsupported, ""},
        {"an entry without its segment count", wiretest::decodeError<MeetingReading>,
         R"({"entry":{"id":"m1","title":"T","startedAt":"2024-05-01T10:00:00Z","endedAt":null,"durationMs":null,)"
         R"("recordingStatus":"completed","transcriptStatus":"completed"},"transcript":)" +
             emptyTranscript + R"(,"brief":{"state":"none"}})",
         Kind::keyNotFound, "", "entry"},
        {"an entry started on a day that does not exist", wiretest::decodeError<MeetingReading>,
         R"({"entry":{"id":"m1","title":"T","startedAt":"2024-02-30T10:00:00Z","endedAt":null,"durationMs":null,)"
         R"("recordingStatus":"completed","transcriptStatus":"completed","segmentCount":1},"transcript":)" +
             emptyTranscript + R"(,"brief":{"state":"none"}})",
         Kind::dataCorrupted, invalidDate, "entry.startedAt"},
        {"a speaker without named", wiretest::decodeError<MeetingReadingTurn>,
         R"({"id":"t","speaker":{"id":"s","name":"A","provisional":false},"source":"microphone","role":"aside",)"
         R"("continued":false,"lines":[]})",
         Kind::keyNotFound, "", "speaker"},
        {"a citation whose start is null", wiretest::decodeError<MeetingReadingSavedBrief>,
         R"({"id":"b","text":"t","citations":[{"id":"S1","source":"microphone","segmentId":"s"},)"
         R"({"id":"S2","source":"microphone","segmentId":"s","startMs":null}],"providerId":"claude-cli","model":"m",)"
         R"("updatedAt":"u","edited":false,"outdated":false,"speakersOutdated":false})",
         Kind::valueNotFound, "", "citations[1].startMs"},
        // Brief sources.
        {"a passage where a source is expected", wiretest::decodeError<MeetingBriefSource>,
         R"({"id":"S1","source":"microphone","segmentId":"s","startMs":0,"endMs":1,"text":"t","segmentIds":[]})",
         Kind::dataCorrupted, unsupported, ""},
        {"a source where a passage is expected", wiretest::decodeError<MeetingBriefPassage>,
         R"({"id":"S1","source":"microphone","segmentId":"s","startMs":0,"endMs":1,"text":"t"})", Kind::keyNotFound, "",
         ""},
        // Speaker naming and topics.
        {"a correction without its speaker key", wiretest::decodeError<MeetingSpeakerCorrectRequest>,
         R"({"meetingId":"m","transcriptSha256":"ab","attemptId":"a","expectedLabelVersion":1,"passages":[],)"
         R"("reset":true})",
         Kind::keyNotFound, "", ""},
        {"a numeric reset", wiretest::decodeError<MeetingSpeakerCorrectRequest>,
         R"({"meetingId":"m","transcriptSha256":"ab","attemptId":"a","expectedLabelVersion":1,"passages":[],)"
         R"("speakerId":null,"reset":1})",
         Kind::typeMismatch, "", "reset"},
        {"an extra key in the second passage of a topic", wiretest::decodeError<MeetingTopicsAnswer>,
         topicsWithExtraPassageKey, Kind::dataCorrupted, unsupported, "topics.topics[0].passages[1]"},
        {"a change request where a topics request is expected", wiretest::decodeError<MeetingTopicsRequest>,
         R"({"meetingId":"m","transcriptSha256":"ab","attemptId":"a","topicId":"t","expectedOverrideVersion":1,)"
         R"("label":null})",
         Kind::dataCorrupted, unsupported, ""},
        {"a stop request with a null revision", wiretest::decodeError<MeetingTopicsStopRequest>,
         R"({"meetingId":"m","transcriptSha256":"ab","transcriptRevisionId":null,"attemptId":"a"})",
         Kind::valueNotFound, "", "transcriptRevisionId"},
        // Titles.
        {"an ineligible suggestion with an attempt", wiretest::decodeError<MeetingTitleSuggestion>,
         R"({"status":"ineligible","attemptId":"a1"})", Kind::dataCorrupted, noVariant, ""},
        {"a queued suggestion without an attempt", wiretest::decodeError<MeetingTitleSuggestion>,
         R"({"status":"queued"})", Kind::dataCorrupted, noVariant, ""},
        {"a copy result with a null file name", wiretest::decodeError<MeetingExportResult>,
         R"({"status":"copied","fileName":null})", Kind::valueNotFound, "", "fileName"},
        // Analysis.
        {"an error with a further key", wiretest::decodeError<MeetingAnalysisJob>,
         analysisJob(R"(,"error":{"code":"c","retry":true})"), Kind::dataCorrupted, unsupported, "tasks.topics.error"},
        {"hyphens in a task state", wiretest::decodeError<MeetingAnalysisTask>,
         R"({"kind":"topics","analysisVersion":"meeting-topics-v1","state":"waiting-for-audio",)"
         R"("updatedAt":"2024-05-01T10:00:00Z"})",
         Kind::dataCorrupted, "", "state"},
        {"a second schema version", wiretest::decodeError<MeetingAnalysisJob>,
         analysisJob().replace(analysisJob().find(R"("schemaVersion":1)"), 17, R"("schemaVersion":2)"),
         Kind::dataCorrupted, "", "schemaVersion"},
        {"a cancel request with a null kind", wiretest::decodeError<MeetingAnalysisCancelRequest>,
         R"({"jobId":"j1","kind":null})", Kind::valueNotFound, "", "kind"},
        {"a close request with a request", wiretest::decodeError<AnalysisServiceCloseRequest>,
         R"({"root":"/r","request":{}})", Kind::dataCorrupted, unsupported, ""},
        {"an empty close request", wiretest::decodeError<AnalysisServiceCloseRequest>, "{}", Kind::keyNotFound, "", ""},
        {"an update without its record", wiretest::decodeError<AnalysisRecordUpdateRequest>,
         R"({"root":"/r","meetingId":"m","expectedVersion":3})", Kind::keyNotFound, "", ""},
        {"an expected version as text", wiretest::decodeError<AnalysisRecordUpdateRequest>,
         R"({"root":"/r","meetingId":"m","expectedVersion":"3","record":{}})", Kind::typeMismatch, "",
         "expectedVersion"},
        {"an audio store with an extra key", wiretest::decodeError<AnalysisJobsOpenRequest>,
         R"({"root":"/r","settingsDirectory":"/s","audio":{"store":"l","root":"/r","x":1},"titles":true})",
         Kind::dataCorrupted, unsupported, "audio"},
        // Generation and preferences.
        {"a fractional sign-in attempt", wiretest::decodeError<CodexAuthorizationFailedRequest>, R"({"attempt":1.5})",
         Kind::dataCorrupted, "", "attempt"},
        {"a sign-in attempt as text", wiretest::decodeError<CodexAuthorizationFailedRequest>, R"({"attempt":"1"})",
         Kind::typeMismatch, "", "attempt"},
        {"a Codex status with a null reason", wiretest::decodeError<CodexConnectionStatus>,
         R"({"available":false,"reason":null,"auth":"unknown","message":"m"})", Kind::valueNotFound, "", "reason"},
        {"authorizations under their field names", wiretest::decodeError<BriefPreferences>,
         R"({"schemaVersion":4,"automaticTargetId":null,"processingAuthorizations":{"codexCli":false,"claudeCli":false}})",
         Kind::dataCorrupted, unsupported, "processingAuthorizations"},
        {"preferences without a target key", wiretest::decodeError<BriefPreferences>,
         R"({"schemaVersion":4,"processingAuthorizations":{"codex-cli":false,"claude-cli":false}})", Kind::keyNotFound,
         "", ""},
        {"a schema version as text", wiretest::decodeError<BriefPreferences>,
         R"({"schemaVersion":"4","automaticTargetId":null,"processingAuthorizations":{"codex-cli":false,"claude-cli":false}})",
         Kind::typeMismatch, "", "schemaVersion"},
        {"a draft without a thinking mode", wiretest::decodeError<CustomAiDraft>,
         R"({"endpoint":"e","model":"m","contextWindowTokens":1,"maxOutputTokens":1,"outputBudgetMode":"manual"})",
         Kind::keyNotFound, "", ""},
        // Brief jobs.
        {"a root request with a meeting", wiretest::decodeError<BriefJobsRootRequest>,
         R"({"root":"/r","meetingId":"m"})", Kind::dataCorrupted, unsupported, ""},
        {"a delegated target in another letter case", wiretest::decodeError<BriefJobsOpenRequest>,
         R"({"root":"/r","settingsDirectory":"/s","audio":{"store":"l","root":"/r"},"cloudProvidersEnabled":true,)"
         R"("delegatedTargets":["claude-cli","Codex-cli"]})",
         Kind::dataCorrupted, "", "delegatedTargets[1]"},
        {"a transcript with a path", wiretest::decodeError<BriefJobsArtifactRequest>,
         R"({"root":"/r","artifact":{"id":"m","transcript":{"status":"completed","segmentCount":1,"path":"/t"}}})",
         Kind::dataCorrupted, unsupported, "artifact.transcript"},
        {"an enrolment without its choice", wiretest::decodeError<BriefJobsEnrollRequest>,
         R"({"root":"/r","meetingId":"m"})", Kind::keyNotFound, "", ""},
        {"a null answer error", wiretest::decodeError<BriefJobsRespondRequest>,
         R"({"root":"/r","requestId":"q","error":null})", Kind::valueNotFound, "", "error"},
        {"a shell method in lower case", wiretest::decodeError<BriefJobsMainRequest>,
         R"({"root":"/r","requestId":"q","method":"customai.settings","params":{}})", Kind::dataCorrupted, "",
         "method"},
    };
    // Several rows feed a decoder the shape of a close relative. A brief source with segmentIds is
    // refused for an unknown key, and a passage without segmentIds for a missing one, so neither
    // record can pass for the other. The same holds for a change request sent where a topics
    // request belongs. Loosening either check would let such mix-ups through.
    wiretest::expectRefusals(cases);
}

// Decodes each input and compares the text written from the record. Three rules are held at once:
// keys come out in declared order whatever the input order, a key that was absent stays out, and a
// key given as null is written as null. The two rows for AnalysisJobsRequest show the last two
// side by side, {"root":"/r"} against one with "request":null.
TEST(MeetingRecords, KeysAreWrittenInDeclaredOrder) {
    struct Case {
        // A plain function pointer lets one table drive many record types: each instantiation of
        // writtenInOrder has this same signature, whatever record it decodes.
        std::string (*written)(std::string_view);
        // The texts are owned strings because some rows are pieced together at run time. The
        // function takes a view, which stays valid for the call since the row outlives it.
        std::string input;
        std::string expected;
    };
    // Every key of the settings is present here, in exactly the reverse of the declared order,
    // with secureStorageAvailable as null. A later row leaves thinkingMode and outputBudgetMode
    // out, so the optional keys are seen both written and omitted.
    const std::string settings =
        R"({"secureStorageAvailable":null,"hasApiKey":true,"outputBudgetMode":"manual","thinkingMode":"server-default",)"
        R"("maxOutputTokens":4096,"contextWindowTokens":32768,"model":"m","endpoint":"e"})";
    // Some rows show more than order. A title suggestion is a union, yet its keys are written
    // flat, without a wrapper naming the alternative. The record of an AnalysisRecordResult is
    // free JSON with no declared order, and its object {"b":2,"a":1} is expected back as
    // {"a":1,"b":2}. An empty transcriptRevisionId is written as "" and not dropped as if it were
    // absent. A whole start time such as 1500 comes back without a fraction.
    const Case cases[] = {
        {wiretest::writtenInOrder<MeetingAnalysisListRequest>, "{}", "{}"},
        {wiretest::writtenInOrder<MeetingReadChoiceRequest>, R"({"meetingId":"m1"})", R"({"meetingId":"m1"})"},
        {wiretest::writtenInOrder<MeetingReadingTranscript>, emptyTranscript, emptyTranscript},
        {wiretest::writtenInOrder<MeetingReadingBrief>, R"({"state":"none"})", R"({"state":"none"})"},
        {wiretest::writtenInOrder<MeetingReadingBrief>, R"({"checkSettings":false,"state":"failed"})",
         R"({"state":"failed","checkSettings":false})"},
        {wiretest::writtenInOrder<MeetingReadingSavedBrief>,
         R"({"speakersOutdated":false,"outdated":false,"edited":false,"updatedAt":"u","model":"m","providerId":"codex-cli",)"
         R"("citations":[],"text":"t","id":"b"})",
         R"({"id":"b","text":"t","citations":[],"providerId":"codex-cli","model":"m","updatedAt":"u","edited":false,)"
         R"("outdated":false,"speakersOutdated":false})"},
        {wiretest::writtenInOrder<MeetingBriefRequest>,
         R"({"allowIncomplete":false,"targetId":"apple-foundation-models","meetingId":"m1"})",
         R"({"meetingId":"m1","targetId":"apple-foundation-models","allowIncomplete":false})"},
        {wiretest::writtenInOrder<MeetingBriefSourceRequest>,
         R"({"source":{"text":"t","endMs":2,"startMs":1500,"segmentId":"s","source":"system-audio","id":"S1"},)"
         R"("transcriptSha256":"ab"})",
         R"({"transcriptSha256":"ab","source":{"id":"S1","source":"system-audio","segmentId":"s","startMs":1500,)"
         R"("endMs":2,"text":"t"}})"},
        {wiretest::writtenInOrder<MeetingBriefSourceRequest>,
         R"({"source":{"text":"t","endMs":2,"startMs":1,"segmentId":"s","source":"microphone","id":"S1"},)"
         R"("transcriptRevisionId":"","transcriptSha256":"ab"})",
         R"({"transcriptSha256":"ab","transcriptRevisionId":"","source":{"id":"S1","source":"microphone",)"
         R"("segmentId":"s","startMs":1,"endMs":2,"text":"t"}})"},
        {wiretest::writtenInOrder<MeetingSpeakerNamesAnswer>, R"({"names":null})", R"({"names":null})"},
        {wiretest::writtenInOrder<MeetingSpeakerEvidenceExchange>,
         R"({"note":"","response":{"text":"b","startMs":2},"address":{"text":"a","speakerId":"s1","startMs":1}})",
         R"({"address":{"startMs":1,"speakerId":"s1","text":"a"},"response":{"startMs":2,"text":"b"},"note":""})"},
        {wiretest::writtenInOrder<MeetingTopicChangeRequest>,
         R"({"label":null,"expectedOverrideVersion":2,"topicId":"t","attemptId":"a","transcriptSha256":"ab","meetingId":"m"})",
         R"({"meetingId":"m","transcriptSha256":"ab","attemptId":"a","topicId":"t","expectedOverrideVersion":2,)"
         R"("label":null})"},
        {wiretest::writtenInOrder<MeetingTopicsRequest>, R"({"transcriptSha256":"ab","meetingId":"m"})",
         R"({"meetingId":"m","transcriptSha256":"ab"})"},
        {wiretest::writtenInOrder<MeetingTopics>, R"({"notes":[],"topics":[],"overrideVersion":0})",
         R"({"overrideVersion":0,"topics":[],"notes":[]})"},
        {wiretest::writtenInOrder<MeetingTopics>,
         R"({"issue":"i","status":"s","activeAttemptId":"a","notes":[],"empty":"e","topics":[],"overrideVersion":1})",
         R"({"overrideVersion":1,"topics":[],"empty":"e","notes":[],"activeAttemptId":"a","status":"s","issue":"i"})"},
        {wiretest::writtenInOrder<MeetingTitleSuggestion>, R"({"attemptId":"a1","status":"queued"})",
         R"({"status":"queued","attemptId":"a1"})"},
        {wiretest::writtenInOrder<MeetingTitleSuggestion>, R"({"status":"unavailable"})",
         R"({"status":"unavailable"})"},
        {wiretest::writtenInOrder<MeetingExportResult>, R"({"status":"copied"})", R"({"status":"copied"})"},
        {wiretest::writtenInOrder<MeetingExportRequest>,
         R"({"content":"transcript","format":"text","transcriptSha256":"ab","meetingId":"m"})",
         R"({"meetingId":"m","transcriptSha256":"ab","format":"text","content":"transcript"})"},
        // A job without its three optional keys writes eight.
        {wiretest::writtenInOrder<MeetingAnalysisJob>, analysisJob(),
         R"({"schemaVersion":1,"id":"j1","libraryId":"l1","meetingId":"m1","origin":"manual",)"
         R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z","tasks":{"category":)" +
             analysisTask("category", "meeting-categories-v1") + R"(,"topics":)" +
             analysisTask("topics", "meeting-topics-v1") + R"(,"chapters":)" +
             analysisTask("chapters", "meeting-chapters-v2") + R"(,"speakers":)" +
             analysisTask("speakers", "meeting-speakers-v2") + "}}"},
        {wiretest::writtenInOrder<MeetingAnalysisTaskError>, R"({"code":"analysis-failed"})",
         R"({"code":"analysis-failed"})"},
        {wiretest::writtenInOrder<MeetingAnalysisCancelRequest>, R"({"jobId":"j1"})", R"({"jobId":"j1"})"},
        {wiretest::writtenInOrder<MeetingReconcileRequest>,
         R"({"confirmedLinks":[],"transcriptSha256":"ab","meetingId":"m"})",
         R"({"meetingId":"m","transcriptSha256":"ab","confirmedLinks":[]})"},
        {wiretest::writtenInOrder<MeetingReprocessingBeginRequest>, R"({"meetingId":"m"})", R"({"meetingId":"m"})"},
        {wiretest::writtenInOrder<AnalysisServiceStartRequest>,
         R"({"request":{"meetingId":"m"},"attemptId":"a","root":"/r"})",
         R"({"root":"/r","attemptId":"a","request":{"meetingId":"m"}})"},
        {wiretest::writtenInOrder<AnalysisRecordUpdateRequest>,
         R"({"record":null,"expectedVersion":3,"meetingId":"m","root":"/r"})",
         R"({"root":"/r","meetingId":"m","expectedVersion":3,"record":null})"},
        {wiretest::writtenInOrder<AnalysisRecordResult>, R"({"record":[1,{"b":2,"a":1}]})",
         R"({"record":[1,{"a":1,"b":2}]})"},
        {wiretest::writtenInOrder<AnalysisServiceState>, R"({"state":"ready"})", R"({"state":"ready"})"},
        {wiretest::writtenInOrder<AnalysisJobsRequest>, R"({"root":"/r"})", R"({"root":"/r"})"},
        {wiretest::writtenInOrder<AnalysisJobsRequest>, R"({"request":null,"root":"/r"})",
         R"({"root":"/r","request":null})"},
        {wiretest::writtenInOrder<AnalysisJobsRecordingChoiceRequest>, R"({"root":"/r"})", R"({"root":"/r"})"},
        {wiretest::writtenInOrder<AnalysisJobsArtifactRequestArtifact>, R"({"id":"m"})", R"({"id":"m"})"},
        {wiretest::writtenInOrder<AnalysisJobsArtifactRequestArtifactTranscript>,
         R"({"segmentCount":12,"status":"completed"})", R"({"status":"completed","segmentCount":12})"},
        {wiretest::writtenInOrder<CustomAiModelsRequest>, R"({"endpoint":"e"})", R"({"endpoint":"e"})"},
        {wiretest::writtenInOrder<GenerationRequest>, R"({"prepared":{},"requestId":"q"})",
         R"({"requestId":"q","prepared":{}})"},
        {wiretest::writtenInOrder<GenerationRequest>, R"({"config":null,"prepared":{},"requestId":"q"})",
         R"({"requestId":"q","prepared":{},"config":null})"},
        {wiretest::writtenInOrder<CustomAiModels>, R"({"models":[]})", R"({"models":[]})"},
        {wiretest::writtenInOrder<CodexConnectionStatus>, R"({"message":"m","auth":"unknown","available":false})",
         R"({"available":false,"auth":"unknown","message":"m"})"},
        {wiretest::writtenInOrder<AppleIntelligenceStatus>, R"({"modelVersion":null,"message":"m","available":true})",
         R"({"available":true,"message":"m","modelVersion":null})"},
        {wiretest::writtenInOrder<AppleIntelligenceStatus>, R"({"message":"m","available":true})",
         R"({"available":true,"message":"m"})"},
        // Settings write thinking before budget; drafts the other way round.
        {wiretest::writtenInOrder<CustomAiSettings>, settings,
         R"({"endpoint":"e","model":"m","contextWindowTokens":32768,"maxOutputTokens":4096,)"
         R"("thinkingMode":"server-default","outputBudgetMode":"manual","hasApiKey":true,"secureStorageAvailable":null})"},
        {wiretest::writtenInOrder<CustomAiDraft>,
         R"({"thinkingMode":"server-default","outputBudgetMode":"manual","maxOutputTokens":1,"contextWindowTokens":2,)"
         R"("model":"m","endpoint":"e"})",
         R"({"endpoint":"e","model":"m","contextWindowTokens":2,"maxOutputTokens":1,"outputBudgetMode":"manual",)"
         R"("thinkingMode":"server-default"})"},
        {wiretest::writtenInOrder<CustomAiSettings>,
         R"({"secureStorageAvailable":false,"hasApiKey":false,"maxOutputTokens":1,"contextWindowTokens":2,"model":"",)"
         R"("endpoint":"e"})",
         R"({"endpoint":"e","model":"","contextWindowTokens":2,"maxOutputTokens":1,"hasApiKey":false,)"
         R"("secureStorageAvailable":false})"},
        {wiretest::writtenInOrder<CustomAiCheck>, R"({"outputBudget":null,"endpoint":null,"issue":null})",
         R"({"issue":null,"endpoint":null,"outputBudget":null})"},
        {wiretest::writtenInOrder<CustomAiTest>, R"({"apiKey":"","endpoint":"e"})", R"({"endpoint":"e","apiKey":""})"},
        {wiretest::writtenInOrder<BriefPreferences>,
         R"({"processingAuthorizations":{"claude-cli":false,"codex-cli":false},"automaticTargetId":null,"schemaVersion":4})",
         R"({"schemaVersion":4,"automaticTargetId":null,"processingAuthorizations":{"codex-cli":false,"claude-cli":false}})"},
        {wiretest::writtenInOrder<BriefTarget>, R"({"targetId":null})", R"({"targetId":null})"},
        {wiretest::writtenInOrder<NotesReadMeetingRequest>, R"({"meetingId":"m","root":"/r"})",
         R"({"root":"/r","meetingId":"m"})"},
        {wiretest::writtenInOrder<AssistantPreferencesSaveRequest>, R"({"preferences":{}})", R"({"preferences":{}})"},
        {wiretest::writtenInOrder<ExportSaveRequest>,
         R"({"protectedDirectories":[],"filePath":"/f","fingerprint":"x","request":null,"root":"/r"})",
         R"({"root":"/r","request":null,"fingerprint":"x","filePath":"/f","protectedDirectories":[]})"},
        {wiretest::writtenInOrder<BriefJobsRequest>, R"({"root":"/r"})", R"({"root":"/r"})"},
        {wiretest::writtenInOrder<BriefJobsRequest>, R"({"request":null,"root":"/r"})",
         R"({"root":"/r","request":null})"},
        {wiretest::writtenInOrder<BriefJobsOpenRequestAudio>, R"({"root":"/r","store":"l"})",
         R"({"store":"l","root":"/r"})"},
        {wiretest::writtenInOrder<BriefJobsOpenRequest>,
         R"({"delegatedTargets":[],"cloudProvidersEnabled":true,"audio":{"root":"/r","store":"l"},)"
         R"("settingsDirectory":"/s","root":"/r"})",
         R"({"root":"/r","settingsDirectory":"/s","audio":{"store":"l","root":"/r"},"cloudProvidersEnabled":true,)"
         R"("delegatedTargets":[]})"},
        {wiretest::writtenInOrder<BriefJobsRespondRequest>, R"({"requestId":"q","root":"/r"})",
         R"({"root":"/r","requestId":"q"})"},
        {wiretest::writtenInOrder<BriefJobsRespondRequest>,
         R"({"error":"e","result":null,"requestId":"q","root":"/r"})",
         R"({"root":"/r","requestId":"q","result":null,"error":"e"})"},
        {wiretest::writtenInOrder<BriefJobsMainRequest>,
         R"({"params":{},"method":"customAI.settings","requestId":"q","root":"/r"})",
         R"({"root":"/r","requestId":"q","method":"customAI.settings","params":{}})"},
    };
    for (const Case& c : cases) {
        // The whole text is compared, so a stray space, an added null or a number in another
        // format fails as surely as a wrong order. The rows carry no label; the input is printed
        // to identify the one that failed.
        EXPECT_EQ(c.written(c.input), c.expected) << c.input;
    }
}

// Looks inside decoded records to check that the three states of a key survive: left out, given as
// null, and given a value. Fields that may be left out answer through isAbsent, isPresent and
// value; nullable fields are optionals in which nullopt means null; free JSON fields hold a JSON
// value that may itself be null.
TEST(MeetingRecords, DecodedFieldsKeepAbsentNullAndValueApart) {
    auto choice = MeetingReadChoiceRequest::decode(wiretest::json(R"({"meetingId":"m1"})"));
    EXPECT_TRUE(choice.summaryId.isAbsent());

    // The end time of 10.5 is accepted, while the refusal table rejects a textStart of 1.5: times
    // may have a fraction, but offsets into the text must be whole numbers. The start lies after
    // the end as well, and decoding does not object, so it makes no promise about their order.
    auto line = MeetingReadingLine::decode(wiretest::json(
        R"({"source":"system-audio","segmentId":"s","textStart":3,"startMs":1500,"endMs":10.5,"text":"t","unclear":"overlap"})"));
    // The wire text "system-audio" maps to the enumerator systemAudio. Sending the enumerator's
    // own name is refused, as the tables here show.
    EXPECT_EQ(line.source, MeetingReadingSource::systemAudio);
    EXPECT_EQ(line.textStart, 3);
    EXPECT_EQ(line.startMs, 1500.0);
    EXPECT_TRUE(line.speaker.isAbsent());
    // Presence is asserted, not merely expected, because the next line calls value(), which only
    // has something to return when the key was there.
    ASSERT_TRUE(line.unclear.isPresent());
    EXPECT_EQ(line.unclear.value(), MeetingReadingLineUnclear::overlap);

    auto waiting =
        MeetingReadingBrief::decode(wiretest::json(R"({"state":"waiting","jobId":"j","providerId":"claude-cli"})"));
    // The state does not bring its companions along by itself: providerId was in the text and is
    // present, while progress was not and reads as absent, although both belong to the same
    // record.
    ASSERT_TRUE(waiting.providerId.isPresent());
    EXPECT_EQ(waiting.providerId.value(), MeetingGenerationProviderId::claudeCli);
    EXPECT_TRUE(waiting.progress.isAbsent());
    auto failed = MeetingReadingBrief::decode(wiretest::json(R"({"state":"failed","checkSettings":false})"));
    // The flag is present and false. Code that tested only for truth would confuse this with a
    // brief that never mentioned checkSettings, so presence and value are checked separately.
    ASSERT_TRUE(failed.checkSettings.isPresent());
    EXPECT_FALSE(failed.checkSettings.value());

    auto answer = MeetingSpeakerNamesAnswer::decode(wiretest::json(R"({"names":null})"));
    EXPECT_EQ(answer.names, std::nullopt);
    // A default-built answer still writes its key. Because names is nullable and not optional,
    // leaving it out would produce text that the decoder refuses with keyNotFound.
    EXPECT_EQ(MeetingSpeakerNamesAnswer().ordered().compact(), R"({"names":null})");

    auto correct = MeetingSpeakerCorrectRequest::decode(wiretest::json(
        R"({"meetingId":"m","transcriptSha256":"ab","attemptId":"a","expectedLabelVersion":0,"passages":[],"speakerId":null,"reset":true})"));
    // A null speakerId is a legitimate value here, but the key itself is required: the refusal
    // table has the same request without it and expects keyNotFound.
    EXPECT_EQ(correct.speakerId, std::nullopt);
    EXPECT_TRUE(correct.reset);
    // The input already had its keys in declared order, so the written text must equal it
    // character for character, with the null speaker and the version 0 both kept.
    EXPECT_EQ(correct.ordered().compact(),
              R"({"meetingId":"m","transcriptSha256":"ab","attemptId":"a","expectedLabelVersion":0,"passages":[],)"
              R"("speakerId":null,"reset":true})");

    auto change = MeetingTopicChangeRequest::decode(wiretest::json(
        R"({"meetingId":"m","transcriptSha256":"ab","attemptId":"a","topicId":"t","expectedOverrideVersion":2,"label":"Budget"})"));
    // The counterpart of the null labels used elsewhere: with a text given, the optional holds
    // that text.
    EXPECT_EQ(change.label, std::optional<std::string>("Budget"));

    auto job = MeetingAnalysisJob::decode(wiretest::json(analysisJob()));
    // The schema version is a number on the wire, so its enumerator has no text to take a name
    // from and is called value0. The 0 is not the version, which is 1 in this job.
    EXPECT_EQ(job.schemaVersion, MeetingAnalysisJobSchemaVersion::value0);
    // The helper leaves out the job's optional keys. They must read as absent at the top level
    // and, on the next line, inside a nested task as well.
    EXPECT_TRUE(job.transcriptSha256.isAbsent());
    EXPECT_TRUE(job.tasks.topics.startedAt.isAbsent());
    EXPECT_EQ(job.tasks.chapters.analysisVersion, MeetingAnalysisTaskAnalysisVersion::meetingChaptersV2);
    // This state is spelled with underscores on the wire, unlike the hyphenated versions beside
    // it; the refusal table rejects "waiting-for-audio". The task also uses version 1 of the
    // speaker analysis, which has to remain decodable next to the version 2 used by the job
    // helper.
    auto task = MeetingAnalysisTask::decode(wiretest::json(
        R"({"kind":"speakers","analysisVersion":"meeting-speakers-v1","state":"waiting_for_audio","updatedAt":"2024-05-01T10:00:00Z"})"));
    EXPECT_EQ(task.state, MeetingAnalysisTaskState::waitingForAudio);
    EXPECT_EQ(task.analysisVersion, MeetingAnalysisTaskAnalysisVersion::meetingSpeakersV1);
    auto run = MeetingAnalysisRunRequest::decode(wiretest::json(R"({"meetingId":"m","kinds":[]})"));
    // An empty list of kinds is a valid value and must decode as an empty list; it is not treated
    // as a missing key or as an error.
    EXPECT_TRUE(run.kinds.empty());
    EXPECT_TRUE(run.transcriptRevisionId.isAbsent());

    auto start = AnalysisServiceStartRequest::decode(
        wiretest::json(R"({"root":"/r","attemptId":"a","request":{},"analysisVersion":"meeting-chapters-v2"})"));
    // The version travels beside the free-form request, which is empty here, so the decoder must
    // take it from the outer object and not look for it inside the request.
    ASSERT_TRUE(start.analysisVersion.isPresent());
    EXPECT_EQ(start.analysisVersion.value(), AnalysisServiceStartRequestAnalysisVersion::meetingChaptersV2);
    auto update = AnalysisRecordUpdateRequest::decode(
        wiretest::json(R"({"root":"/r","meetingId":"m","expectedVersion":3,"record":null})"));
    EXPECT_EQ(update.expectedVersion, 3.0);
    // The record key is required but its content is free JSON, so null is an acceptable value.
    // Leaving the key out is a different matter and is refused with keyNotFound.
    EXPECT_TRUE(update.record.isNull());

    // Optional JSON keys keep a present null apart from an absent key.
    auto jobsNull = AnalysisJobsRequest::decode(wiretest::json(R"({"root":"/r","request":null})"));
    ASSERT_TRUE(jobsNull.request.isPresent());
    // value() returns a JSON value that is itself null. Presence and nullness are thus two
    // separate questions, and the first must be asked before the second.
    EXPECT_TRUE(jobsNull.request.value().isNull());
    auto jobsAbsent = AnalysisJobsRequest::decode(wiretest::json(R"({"root":"/r"})"));
    EXPECT_TRUE(jobsAbsent.request.isAbsent());
    // The difference has to reach equality too; otherwise a comparison would hide whether the
    // caller sent a null or nothing.
    EXPECT_NE(jobsNull, jobsAbsent);
    auto generation = GenerationRequest::decode(wiretest::json(R"({"requestId":"q","prepared":{},"config":null})"));
    ASSERT_TRUE(generation.config.isPresent());
    EXPECT_TRUE(generation.config.value().isNull());
    // A null result counts as an answer that was given, since the result is free JSON. The error
    // is a text that may only be left out, and a null there is refused, so the two keys of one
    // request follow different rules.
    auto respond = BriefJobsRespondRequest::decode(wiretest::json(R"({"root":"/r","requestId":"q","result":null})"));
    ASSERT_TRUE(respond.result.isPresent());
    EXPECT_TRUE(respond.result.value().isNull());
    EXPECT_TRUE(respond.error.isAbsent());
    auto endpoint = CustomAiModelsRequest::decode(wiretest::json(R"({"endpoint":null})"));
    // The endpoint accepts null and keeps it, while the missing apiKey stays absent. The two keys
    // therefore end in different states although neither carries a text.
    EXPECT_TRUE(endpoint.endpoint.isNull());
    EXPECT_TRUE(endpoint.apiKey.isAbsent());

    auto artifact = AnalysisJobsArtifactRequestArtifactTranscript::decode(
        wiretest::json(R"({"status":"completed","segmentCount":12})"));
    EXPECT_EQ(artifact.segmentCount, 12.0);
    auto briefArtifact = BriefJobsArtifactRequest::decode(
        wiretest::json(R"({"root":"/r","artifact":{"id":"m","transcript":{"status":"completed","segmentCount":12}}})"));
    // The transcript of this artifact may be left out, so its presence has to be established
    // before its fields are read. When it is there, it is decoded as a full nested record.
    ASSERT_TRUE(briefArtifact.artifact.transcript.isPresent());
    EXPECT_EQ(briefArtifact.artifact.transcript.value().segmentCount, 12.0);

    auto reason =
        AppleIntelligenceStatus::decode(wiretest::json(R"({"available":false,"reason":"new_code","message":"m"})"));
    // The reason is kept as plain text and not matched against a fixed set, so a code that this
    // side has never heard of passes through unchanged instead of making the whole status
    // undecodable.
    EXPECT_EQ(reason.reason.value(), "new_code");

    auto open = BriefJobsOpenRequest::decode(wiretest::json(
        R"({"root":"/r","settingsDirectory":"/s","audio":{"store":"l","root":"/r"},"cloudProvidersEnabled":false,)"
        R"("delegatedTargets":["codex-cli","codex-cli"]})"));
    ASSERT_TRUE(open.delegatedTargets.isPresent());
    // Repeated entries are kept: two times codex-cli in the text gives two items. The decoded list
    // is not a set, so code that needs distinct targets has to remove duplicates itself.
    EXPECT_EQ(open.delegatedTargets.value(), (std::vector<BriefJobsOpenRequestDelegatedTargetsItem>{
                                                 BriefJobsOpenRequestDelegatedTargetsItem::codexCli,
                                                 BriefJobsOpenRequestDelegatedTargetsItem::codexCli}));
    EXPECT_TRUE(open.delegatedSettings.isAbsent());

    // The wire keys are codex-cli and claude-cli, the fields codexCli and claudeCli. The two get
    // different values so that swapping them would be noticed. Using the field names as keys is
    // refused in the table above.
    auto preferences = BriefPreferences::decode(wiretest::json(
        R"({"schemaVersion":4,"automaticTargetId":null,"processingAuthorizations":{"codex-cli":true,"claude-cli":false}})"));
    EXPECT_EQ(preferences.automaticTargetId, std::nullopt);
    EXPECT_TRUE(preferences.processingAuthorizations.codexCli);
    EXPECT_FALSE(preferences.processingAuthorizations.claudeCli);
    EXPECT_EQ(BriefTarget().ordered().compact(), R"({"targetId":null})");
    // Built without arguments, the record writes all three of its nullable keys as null, in
    // declared order, instead of an empty object.
    EXPECT_EQ(CustomAiCheck().ordered().compact(), R"({"issue":null,"endpoint":null,"outputBudget":null})");
}

// A union is decoded by finding the alternative whose keys and status fit. valueN() gives a
// pointer to the alternative when it is the one held and nullptr otherwise, so callers must test
// before dereferencing. An input that fits neither, such as a queued suggestion without an
// attempt, is refused with the no-variant message.
TEST(MeetingRecords, UnionsHoldTheAlternativeTheirKeysAdmit) {
    auto queued = MeetingTitleSuggestion::decode(wiretest::json(R"({"status":"queued","attemptId":"a1"})"));
    ASSERT_NE(queued.value0(), nullptr);
    EXPECT_EQ(queued.value0()->attemptId, "a1");
    auto inProgress = MeetingTitleSuggestion::decode(wiretest::json(R"({"status":"in-progress","attemptId":"a1"})"));
    // "in-progress" belongs to the same alternative as "queued", since both come with an attempt;
    // the status enumeration of that alternative then tells them apart.
    ASSERT_NE(inProgress.value0(), nullptr);
    EXPECT_EQ(inProgress.value0()->status, MeetingTitleSuggestionValue0Status::inProgress);
    auto unavailable = MeetingTitleSuggestion::decode(wiretest::json(R"({"status":"unavailable"})"));
    // With no attemptId and the status "unavailable", only the second alternative fits.
    ASSERT_NE(unavailable.value1(), nullptr);
    EXPECT_EQ(unavailable.value1()->status, MeetingTitleSuggestionValue1Status::unavailable);
    // Both are of the same union type but hold different alternatives, so they can never be equal.
    EXPECT_NE(queued, unavailable);
}

TEST(MeetingRecords, ValueSetsListTheirCasesInDeclaredOrder) {
    using Texts = std::vector<std::string>;
    // The two lists hold the same four texts in different orders: the provider set starts with
    // local-openai-compatible, the target sets with codex-cli. They must stay separate constants,
    // because merging or sorting them would break the comparisons below.
    const Texts providers{"local-openai-compatible", "codex-cli", "claude-cli", "apple-foundation-models"};
    const Texts targets{"codex-cli", "claude-cli", "local-openai-compatible", "apple-foundation-models"};
    EXPECT_EQ(wiretest::rawTexts(meetingGenerationProviderIdAllCases), providers);
    // The target sets of the open request and the skipped request are separate types generated
    // from separate places, so each is checked for the same order.
    EXPECT_EQ(wiretest::rawTexts(briefJobsOpenRequestDelegatedTargetsItemAllCases), targets);
    EXPECT_EQ(wiretest::rawTexts(briefJobsSkippedRequestTargetIdAllCases), targets);
    EXPECT_EQ(wiretest::rawTexts(meetingReadingSourceAllCases), (Texts{"microphone", "system-audio"}));
    EXPECT_EQ(wiretest::rawTexts(meetingTitleSuggestionFinishedStatusAllCases),
              (Texts{"applied", "preserved", "abstained", "unavailable", "failed", "skipped"}));
    // The order follows the definition and is compared exactly. Two states contain underscores, so
    // code must not assume that wire texts use hyphens throughout.
    EXPECT_EQ(wiretest::rawTexts(meetingAnalysisTaskStateAllCases),
              (Texts{"recording", "queued", "starting", "waiting_for_audio", "preparing_audio", "processing",
                     "completed", "incomplete", "unavailable", "failed", "cancelled", "interrupted", "skipped"}));
    EXPECT_EQ(wiretest::rawTexts(meetingAnalysisTaskAnalysisVersionAllCases),
              (Texts{"meeting-categories-v1", "meeting-topics-v1", "meeting-chapters-v2", "meeting-speakers-v1",
                     "meeting-speakers-v2"}));
    EXPECT_EQ(wiretest::rawTexts(briefJobsMainRequestMethodAllCases),
              (Texts{"customAI.settings", "customAI.connection", "provider.status", "provider.generate",
                     "provider.stopWork"}));
    EXPECT_EQ(wiretest::rawTexts(meetingReadingBriefStateAllCases),
              (Texts{"none", "waiting", "generating", "failed", "saved", "unavailable"}));
    EXPECT_EQ(wiretest::rawTexts(assistantConnectionReasonAllCases),
              (Texts{"not-installed", "incompatible", "unavailable", "sign-in-required", "ready"}));
    EXPECT_EQ(wiretest::rawTexts(meetingListEntryTitleOriginAllCases),
              (Texts{"user", "placeholder", "detected", "generated", "unknown", "imported"}));

    // Case names are for code; the wire takes the raw texts only.
    EXPECT_EQ(BriefJobsMainRequestMethod::customAISettings,
              briefJobsMainRequestMethodFromRawValue("customAI.settings"));
    EXPECT_EQ(BriefJobsMainRequestMethod::providerStopWork,
              briefJobsMainRequestMethodFromRawValue("provider.stopWork"));
    // The lookup is case-sensitive, so one capital letter is enough to miss. A miss comes back as
    // nullopt and does not throw; the caller decides what to do with it.
    EXPECT_EQ(briefJobsMainRequestMethodFromRawValue("CustomAI.settings"), std::nullopt);
    // This and the next lines try spellings that resemble the enumerator or change the letter
    // case. None may resolve, or text written with such a name would be taken for valid wire
    // input.
    EXPECT_EQ(meetingAnalysisTaskStateFromRawValue("waitingForAudio"), std::nullopt);
    EXPECT_EQ(meetingReadingSourceFromRawValue("systemAudio"), std::nullopt);
    EXPECT_EQ(meetingTitleSuggestionValue0StatusFromRawValue("inProgress"), std::nullopt);
    EXPECT_EQ(customAiThinkingModeFromRawValue("QWEN-NON-THINKING"), std::nullopt);
    // value0 stands for 1 here and for 4 on the next line, so the enumerator's name says nothing
    // about the number sent. Code must go through rawValue and never rely on the name or position.
    EXPECT_EQ(rawValue(MeetingAnalysisJobSchemaVersion::value0), 1);
    EXPECT_EQ(rawValue(BriefPreferencesSchemaVersion::value0), 4);
    // Version 3 is not admitted, even though it is close to the accepted 4; there is no rounding
    // up to the current version.
    EXPECT_EQ(briefPreferencesSchemaVersionFromRawValue(3), std::nullopt);
}

// Definitions are looked up by plain text names, which the compiler cannot check against the
// generated types. Renaming or dropping one of them in the schema would otherwise surface only
// when something asks for it.
TEST(MeetingRecords, HandlersFindTheirDefinitionsByName) {
    JSONValue schema = JSONValue::parse(protocolResourceText("core.schema", "json"));
    const JSONValue* defs = schema["$defs"];
    // The loop below dereferences this pointer for each name, so the test stops here if the schema
    // has no definitions.
    ASSERT_NE(defs, nullptr);
    const char* const names[] = {
        "MeetingTopicsRequest",
        "MeetingTopicChangeRequest",
        "MeetingTopicsStopRequest",
        "AnalysisRecordRequest",
        "AnalysisRecordUpdateRequest",
        "AnalysisRecordOverrideRequest",
        "AnalysisServiceRequest",
        "AnalysisServiceStartRequest",
        "AnalysisServiceCloseRequest",
        "AnalysisJobsOpenRequest",
        "AnalysisJobsRootRequest",
        "AnalysisJobsPreferencesRequest",
        "AnalysisJobsRequest",
        "AnalysisJobsMeetingRequest",
        "AnalysisJobsRecordingChoiceRequest",
        "AnalysisJobsArtifactRequest",
        "CustomAiModelsRequest",
        "CustomAiGenerateRequest",
        "GenerationStatusRequest",
        "GenerationRequest",
        "CodexGenerateRequest",
        "GenerationCancelRequest",
        "CodexAuthorizationFailedRequest",
        "NotesDescriptionRequest",
        "NotesSummaryRequest",
        "NotesReadMeetingRequest",
        "NotesMeetingRequest",
        "ExportSnapshotRequest",
        "ExportSaveRequest",
        "ImportMeetingRequest",
        "AssistantPreferencesSaveRequest",
        "BriefJobsOpenRequest",
        "BriefJobsRootRequest",
        "BriefJobsRespondRequest",
        "BriefJobsPreferencesRequest",
        "BriefJobsRequest",
        "BriefJobsTargetRequest",
        "BriefJobsJobRequest",
        "BriefJobsRecordingChoiceRequest",
        "BriefJobsEnrollRequest",
        "BriefJobsSkippedRequest",
        "BriefJobsArtifactRequest",
        "BriefJobsMeetingRequest",
    };
    // The loop can only check names that are listed, so the count guards the list itself: deleting
    // an entry fails here, and adding one means raising the number.
    EXPECT_EQ(std::size(names), 43u);
    for (const char* name : names) {
        EXPECT_NE((*defs)[name], nullptr) << name;
    }
    // A near miss, BriefJob without its s, must not be found. It shows that the loop's lookups
    // succeed because of the exact names and not because any name would do.
    EXPECT_EQ((*defs)["BriefJobRespondRequest"], nullptr);

    // Definitions check nested records as strictly as the decoders.
    WireSchemaValidator validator;
    // The closing brace is left off on purpose so that a case can add a key before closing.
    // Appending }}} then closes the source, the briefSource and the request in turn.
    const std::string source = R"({"id":"S1","source":"microphone","segmentId":"s","startMs":0,"endMs":1,"text":"t")";
    EXPECT_TRUE(validator.accepts(
        wiretest::json(R"({"root":"/r","meetingId":"m","briefSource":{"transcriptSha256":"ab","source":)" + source +
                       "}}}"),
        "LibraryGetRequest"));
    // The same request with one unknown key two levels down. The outer object is untouched, so the
    // refusal proves that the schema's strictness reaches nested records.
    EXPECT_FALSE(
        validator.accepts(wiretest::json(R"({"root":"/r","meetingId":"m","briefSource":{"transcriptSha256":"ab",)"
                                         R"("source":)" +
                                         source + R"(,"x":1}}})"),
                          "LibraryGetRequest"));
    // The value is the accepted one from above, and only the definition name is wrong. An unknown
    // name must give false; accepting whatever has no definition would turn a misspelled name into
    // a check that always passes.
    EXPECT_FALSE(
        validator.accepts(wiretest::json(R"({"root":"/r","meetingId":"m","briefSource":{"transcriptSha256":"ab",)"
                                         R"("source":)" +
                                         source + R"(}}})"),
                          "LibraryGetRequestX"));
}

// Error texts may end up in logs or on screen, so they must describe a failure without repeating
// the input. The marker text is planted as a value, inside a list and even as a key name.
TEST(MeetingRecords, DecodingFailuresNeverQuoteTheValue) {
    // The required keys shared by the inputs, without the surrounding braces and without
    // thinkingMode, so that each input can complete the object with its own fault.
    const std::string draft =
        R"("endpoint":"e","model":"m","contextWindowTokens":1,"maxOutputTokens":1,"outputBudgetMode":"manual")";
    // Four different failures: an unlisted thinking mode, a number where the key text belongs, an
    // unknown key named after the marker, and a list in place of a text. The third explains why an
    // unknown key is reported by a fixed message and the path of its parent object: naming the key
    // would repeat what was sent.
    const std::string inputs[] = {
        "{" + draft + R"(,"thinkingMode":"sk-secret"})",
        "{" + draft + R"(,"thinkingMode":"server-default","apiKey":5})",
        "{" + draft + R"(,"thinkingMode":"server-default","apiKey":"sk-secret","sk-secret":1})",
        "{" + draft + R"(,"thinkingMode":"server-default","apiKey":["sk-secret"]})",
    };
    for (const std::string& input : inputs) {
        auto error = wiretest::decodeError<CustomAiSave>(input);
        // All four inputs must fail. If one were accepted there would be no error to inspect, so
        // the test stops before dereferencing it.
        ASSERT_TRUE(error.has_value()) << input;
        EXPECT_EQ(std::string(error->what()).find("sk-secret"), std::string::npos) << error->what();
        // The second input sends the number 5, which must not be quoted either. The check runs for
        // each input and looks for the digit anywhere, so a message that contained a 5 for some
        // other reason, such as a position or a count, would fail as well.
        EXPECT_EQ(std::string(error->what()).find('5'), std::string::npos) << error->what();
    }
}

}  // namespace
}  // namespace orvane
