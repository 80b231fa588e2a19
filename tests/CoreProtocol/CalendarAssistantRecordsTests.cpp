// Calendar, meeting assistant and journal schedule records: what their
// examples cannot show. The order keys are written in, which alternative a
// union holds, the presence state of a decoded field, the error and path a
// failure reports, the order of value sets, and equality.

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreProtocol/Generated/Assistant.hpp"
#include "CoreProtocol/Generated/AssistantWindow.hpp"
#include "CoreProtocol/Generated/Calendar.hpp"
#include "CoreProtocol/Generated/CalendarChanges.hpp"
#include "CoreProtocol/Generated/CalendarRules.hpp"
#include "CoreProtocol/Generated/JournalSchedule.hpp"
#include "CoreProtocol/Generated/NotesExchange.hpp"
#include "CoreProtocol/ProtocolResources.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "CoreProtocol/WireRecordTesting.hpp"

namespace orvane {
namespace {

// The five keys that identify one occurrence, in declared order. Rule changes and record requests
// splice this text into both input and expected output. Its end time of 2000 is checked again
// after decoding, so the number has to change in both places.
const std::string occurrenceIdentity =
    R"({"calendarId":"cal-1","seriesId":"series-1","occurrenceStartMs":1000,"startMs":1000,"endMs":2000})";
// A complete notice without its optional error and message. Tests add those with withMember, which
// needs the text to end with the object's own closing brace.
const std::string notice =
    R"({"id":"n1","test":false,"startMs":1000,"leadMs":300000,"occurrences":[{"id":"o1","title":"T"}],"pending":false})";
// An occurrence whose required but nullable keys, meetingKey and joinUrl, are null, and whose
// optional status and responseStatus are left out. It is the expected output of an order row, so
// the keys must remain in declared order.
const std::string localOccurrence =
    R"({"calendarId":"cal-1","seriesId":"series-1","occurrenceStartMs":1000,"startMs":1000,"endMs":2000,"title":"T",)"
    R"("isRecurring":true,"meetingKey":null,"joinUrl":null})";
// The smallest valid assistant snapshot. Keys without a value are written as null because they
// can't be omitted: the refusal table drops activeCallId and expects a missing key. The same text
// is expected output in several order rows.
const std::string emptySnapshot =
    R"({"revision":3,"preferences":{},"status":"watching","calendarStatus":"ready","recordingPhase":"idle",)"
    R"("activeCallId":null,"startSuggestion":null,"stopCountdown":null,"error":null,"attempts":[],"activeOccurrence":null})";
// Preferences with only their required keys. The text must end with the empty seriesRules list:
// one refusal row cuts the last three characters, the two brackets and the brace, and puts a
// filled list in their place. Adding a key after seriesRules would make that row produce broken
// JSON.
const std::string minimalPreferences =
    R"({"schemaVersion":1,"assistanceEnabled":true,"launchAtLogin":false,"calendarEnabled":true,)"
    R"("selectedCalendarIds":[],"automaticRecordingEnabled":false,"seriesRules":[]})";
// The five surface lists are all required, even when there is nothing in them; the refusal table
// leaves out idleSurfaces and expects a missing key.
const std::string emptyDetection =
    R"({"joinedSurfaces":[],"endedSurfaces":[],"idleSurfaces":[],"identitySurfaces":[],"installedSurfaces":[]})";

// Adds one member to the end of a JSON object by working on its text. It drops the last character,
// which must be the closing brace, then adds a comma, the member and a new brace: {"a":1} with
// "b":2 becomes {"a":1,"b":2}. The object needs at least one member already, as {} would end up
// with a leading comma. Keys are not compared, so a member that is already there would appear
// twice.
std::string withMember(const std::string& object, std::string_view member) {
    return object.substr(0, object.size() - 1) + "," + std::string(member) + "}";
}

// Builds a rule for any of the three rule kinds. The default middle part suits reminder and
// recording rules; processing rules pass a briefTarget instead of enabled. The tail holds the key
// that goes with the scope: rule("series", "fromOccurrenceStartMs":1) ends in
// "scope":"series","fromOccurrenceStartMs":1}. Both parts are placed between fixed commas, so
// neither may be empty.
std::string rule(std::string_view scope, std::string_view tail,
                 std::string_view middle = R"("enabled":true,"meetingKeyFingerprint":"fp")") {
    return R"({"id":"r1","calendarId":"cal-1","seriesId":"s1",)" + std::string(middle) + R"(,"scope":")" +
           std::string(scope) + R"(",)" + std::string(tail) + "}";
}

// Builds a window snapshot whose last keys are chosen by the caller. This lets one test leave out
// a required login key, another swap the two, and others add runtime or recordingSetupPending. The
// fixed part ends with a comma, so the caller must pass at least one member.
std::string windowSnapshot(std::string_view loginKeys) {
    return R"({"preferences":)" + minimalPreferences +
           R"(,"calendarAccess":"full-access","calendars":[],"joinedValidatedSurfaces":[],"endedValidatedSurfaces":[],)"
           R"("idleValidatedSurfaces":[],"identityValidatedSurfaces":[],"installedValidatedSurfaces":[],)" +
           std::string(loginKeys) + "}";
}

// Each row pairs a malformed text with the error kind, message text and path it must give. Many
// rows differ from a valid text in one detail, so that only the rule in question can cause the
// refusal. Rows through a union expect the no-variant text, since a union does not pass on why its
// alternatives refused.
TEST(CalendarAssistantRecords, StrictDecodingReportsTheFailureAndItsPath) {
    using Kind = WireDecodingError::Kind;
    using Case = wiretest::Refusal;
    const std::string unsupported(wireUnsupportedFields);
    // Expected where a union is the outermost thing that fails. The path then stops at the union,
    // even if the cause lies deeper: a record request whose occurrence lacks its end is reported
    // for the request, not for the occurrence.
    const std::string noVariant(wireNoUnionVariant);
    // The url key is the only fault in this item; id and title alone are valid in the notice
    // above.
    const std::string badItem = R"("occurrences":[{"id":"o1","title":"T","url":"u"}])";
    // Used twice, alone and inside an update. The reported path grows from occurrences[0] to
    // notice.occurrences[0], which shows that each enclosing record puts its own key in front of
    // the path it receives.
    const std::string noticeWithBadItem =
        R"({"id":"n1","test":false,"startMs":1000,"leadMs":300000,)" + badItem + R"(,"pending":false})";
    // Two similar rows show how lists behave. An extra key in a series rule gives unsupported
    // fields at seriesRules[0], because that item is a plain record; the same fault in a reminder
    // rule gives no variant at calendarReminderRules[0], because that item is a union. Null
    // follows the same split: a null runtime is a missing value, but a null effect is a union
    // without a match. Positions count from zero, so the fault in the second attempt is at
    // attempts[1]. A number in place of a boolean is a type mismatch, even 0.
    const Case cases[] = {
        // Calendar requests and notices.
        {"a lease with one more key", wiretest::decodeError<CalendarLeaseRequest>, R"({"leaseId":"l","ttl":1})",
         Kind::dataCorrupted, unsupported, ""},
        {"an empty lease", wiretest::decodeError<CalendarLeaseRequest>, "{}", Kind::keyNotFound, "", ""},
        {"an action in capitals", wiretest::decodeError<CalendarReminderActRequest>,
         R"({"noticeId":"n","occurrenceId":"o","action":"Join"})", Kind::dataCorrupted, "", "action"},
        {"a null notice error", wiretest::decodeError<CalendarReminderNotice>, withMember(notice, R"("error":null)"),
         Kind::valueNotFound, "", "error"},
        {"a fractional notice start", wiretest::decodeError<CalendarReminderNotice>,
         R"({"id":"n1","test":false,"startMs":1.5,"leadMs":1,"occurrences":[],"pending":false})", Kind::dataCorrupted,
         "", "startMs"},
        {"an extra key in an occurrence item", wiretest::decodeError<CalendarReminderNotice>, noticeWithBadItem,
         Kind::dataCorrupted, unsupported, "occurrences[0]"},
        {"the same item inside an update", wiretest::decodeError<CalendarReminderUpdate>,
         R"({"notice":)" + noticeWithBadItem + "}", Kind::dataCorrupted, unsupported, "notice.occurrences[0]"},
        {"an update without its notice", wiretest::decodeError<CalendarReminderUpdate>, "{}", Kind::keyNotFound, "",
         ""},
        // Core-to-shell requests.
        {"open with a notice for params", wiretest::decodeError<CalendarMainRequest>,
         R"({"requestId":"q","method":"open","params":{"notice":)" + notice + "}}", Kind::dataCorrupted, noVariant, ""},
        {"present with one more key", wiretest::decodeError<CalendarMainRequest>,
         R"({"requestId":"q","method":"present","params":{"notice":)" + notice + R"(},"x":1})", Kind::dataCorrupted,
         noVariant, ""},
        {"a method in capitals", wiretest::decodeError<CalendarMainRequest>,
         R"({"requestId":"q","method":"Present","params":{"notice":)" + notice + "}}", Kind::dataCorrupted, noVariant,
         ""},
        {"a record request whose occurrence lacks its end", wiretest::decodeError<CalendarMainRequest>,
         R"({"requestId":"q","method":"record","params":{"occurrence":{"calendarId":"c","seriesId":"s",)"
         R"("occurrenceStartMs":1,"startMs":1}}})",
         Kind::dataCorrupted, noVariant, ""},
        {"a null calendar answer error", wiretest::decodeError<CalendarRespondRequest>,
         R"({"requestId":"q","error":null})", Kind::valueNotFound, "", "error"},
        {"an assistant request for another method", wiretest::decodeError<AssistantMainRequest>,
         R"({"requestId":"q","method":"present","params":{}})", Kind::dataCorrupted, noVariant, ""},
        {"an assistant request with one more key", wiretest::decodeError<AssistantMainRequest>,
         R"({"requestId":"q","method":"access","params":{},"x":1})", Kind::dataCorrupted, noVariant, ""},
        {"a null assistant answer error", wiretest::decodeError<AssistantRespondRequest>,
         R"({"requestId":"q","error":null})", Kind::valueNotFound, "", "error"},
        // Calendar views.
        {"a null meeting", wiretest::decodeError<CalendarNextMeeting>,
         R"({"state":"none","calendarAccess":"denied","nowMs":1,"meeting":null})", Kind::valueNotFound, "", "meeting"},
        {"an extra key inside the meeting", wiretest::decodeError<CalendarNextMeeting>,
         R"({"state":"soon","calendarAccess":"full-access","nowMs":1,"meeting":{"calendarId":"c","seriesId":"s",)"
         R"("occurrenceStartMs":1,"startMs":1,"endMs":2,"title":"T","x":1}})",
         Kind::dataCorrupted, unsupported, "meeting"},
        {"a state by its case name", wiretest::decodeError<CalendarNextMeeting>,
         R"({"state":"laterToday","calendarAccess":"denied","nowMs":1})", Kind::dataCorrupted, "", "state"},
        {"an occurrence without its meeting key", wiretest::decodeError<LocalCalendarOccurrence>,
         R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":1,"startMs":1,"endMs":2,"title":"T","isRecurring":false,)"
         R"("joinUrl":null})",
         Kind::keyNotFound, "", ""},
        {"cancelled with two l", wiretest::decodeError<LocalCalendarOccurrence>,
         withMember(localOccurrence, R"("status":"cancelled")"), Kind::dataCorrupted, "", "status"},
        {"a numeric recurrence flag", wiretest::decodeError<LocalCalendarOccurrence>,
         R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":1,"startMs":1,"endMs":2,"title":"T","isRecurring":0,)"
         R"("meetingKey":null,"joinUrl":null})",
         Kind::typeMismatch, "", "isRecurring"},
        {"an occurrence with an extra key inside the planner", wiretest::decodeError<CalendarPlanner>,
         R"({"state":"ready","calendarAccess":"full-access","nowMs":1,"meetings":[{"occurrence":)" +
             withMember(localOccurrence, R"("x":1)") + R"(,"reminder":true,"recorded":false}]})",
         Kind::dataCorrupted, unsupported, "meetings[0].occurrence"},
        {"a null join fingerprint", wiretest::decodeError<CalendarPlannerMeeting>,
         R"({"occurrence":)" + localOccurrence + R"(,"reminder":true,"recorded":false,"joinFingerprint":null})",
         Kind::valueNotFound, "", "joinFingerprint"},
        // Plans.
        {"a brief target outside the union", wiretest::decodeError<CalendarPlanBrief>,
         R"({"source":"inherit","briefTarget":"claude","readiness":"ready"})", Kind::dataCorrupted, noVariant,
         "briefTarget"},
        {"a reminder source by its case name", wiretest::decodeError<CalendarPlanReminder>,
         R"({"source":"allSupported","enabled":true,"readiness":"ready"})", Kind::dataCorrupted, "", "source"},
        // Assistant requests, snapshot and state.
        {"a null session", wiretest::decodeError<AssistantAssociateRequest>, R"({"callId":"c","sessionId":null})",
         Kind::valueNotFound, "", "sessionId"},
        {"an extra key inside the recording context", wiretest::decodeError<AssistantContextRequest>,
         R"({"sessionLocked":false,"recording":{"phase":"idle","x":1}})", Kind::dataCorrupted, unsupported,
         "recording"},
        {"a capture mode outside its set", wiretest::decodeError<AssistantContextRequest>,
         R"({"sessionLocked":false,"recording":{"phase":"idle","captureMode":"allSystem"}})", Kind::dataCorrupted, "",
         "recording.captureMode"},
        {"a manual preparation without its occurrence", wiretest::decodeError<AssistantManualPrepareRequest>, "{}",
         Kind::keyNotFound, "", ""},
        {"dispatched as text", wiretest::decodeError<AssistantManualFailedRequest>,
         R"({"associationId":"a","dispatched":"true"})", Kind::typeMismatch, "", "dispatched"},
        {"a setup without its microphone key", wiretest::decodeError<AssistantRecordingSetup>,
         R"({"captureMode":"all-system","ready":true})", Kind::keyNotFound, "", ""},
        {"a snapshot without its active call", wiretest::decodeError<AssistantSnapshot>,
         R"({"revision":3,"preferences":{},"status":"watching","calendarStatus":"ready","recordingPhase":"idle",)"
         R"("startSuggestion":null,"stopCountdown":null,"error":null,"attempts":[],"activeOccurrence":null})",
         Kind::keyNotFound, "", ""},
        {"null attempts", wiretest::decodeError<AssistantSnapshot>,
         R"({"revision":3,"preferences":{},"status":"watching","calendarStatus":"ready","recordingPhase":"idle",)"
         R"("activeCallId":null,"startSuggestion":null,"stopCountdown":null,"error":null,"attempts":null,)"
         R"("activeOccurrence":null})",
         Kind::valueNotFound, "", "attempts"},
        {"an extra key in one attempt", wiretest::decodeError<AssistantSnapshot>,
         R"({"revision":3,"preferences":{},"status":"watching","calendarStatus":"ready","recordingPhase":"idle",)"
         R"("activeCallId":null,"startSuggestion":null,"stopCountdown":null,"error":null,"attempts":[)"
         R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":1,"state":"saved","updatedAtMs":2},)"
         R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":1,"state":"saved","updatedAtMs":2,"x":1}],)"
         R"("activeOccurrence":null})",
         Kind::dataCorrupted, unsupported, "attempts[1]"},
        {"a null effect", wiretest::decodeError<AssistantState>,
         R"({"snapshot":)" + emptySnapshot + R"(,"effect":null})", Kind::dataCorrupted, noVariant, "effect"},
        {"stop-and-save with a deadline", wiretest::decodeError<AssistantState>,
         R"({"snapshot":)" + emptySnapshot + R"(,"effect":{"type":"stop-and-save","callId":"c","deadlineMs":1}})",
         Kind::dataCorrupted, noVariant, "effect"},
        {"a start without its rule", wiretest::decodeError<AssistantStateEffect>,
         R"({"type":"start-automatically","callId":"c","surface":"zoom-desktop","applicationId":"a","calendarId":"c",)"
         R"("seriesId":"s","occurrenceStartMs":1})",
         Kind::dataCorrupted, noVariant, ""},
        {"a start result with a null snapshot", wiretest::decodeError<AssistantStartResult>,
         R"({"snapshot":null,"validatedDetection":)" + emptyDetection + "}", Kind::valueNotFound, "", "snapshot"},
        {"a detection without idle surfaces", wiretest::decodeError<AssistantValidatedDetection>,
         R"({"joinedSurfaces":[],"endedSurfaces":[],"identitySurfaces":[],"installedSurfaces":[]})", Kind::keyNotFound,
         "", ""},
        {"a surface that is not a surface", wiretest::decodeError<AssistantValidatedDetection>,
         R"({"joinedSurfaces":["meet-chrome","zoom"],"endedSurfaces":[],"idleSurfaces":[],"identitySurfaces":[],)"
         R"("installedSurfaces":[]})",
         Kind::dataCorrupted, "", "joinedSurfaces[1]"},
        // Window snapshot.
        {"a window without the login availability", wiretest::decodeError<AssistantWindowSnapshot>,
         windowSnapshot(R"("launchAtLoginActive":false)"), Kind::keyNotFound, "", ""},
        {"a null runtime", wiretest::decodeError<AssistantWindowSnapshot>,
         windowSnapshot(R"("launchAtLoginActive":false,"launchAtLoginAvailable":false,"runtime":null)"),
         Kind::valueNotFound, "", "runtime"},
        {"an extra key inside the runtime", wiretest::decodeError<AssistantWindowSnapshot>,
         windowSnapshot(R"("launchAtLoginActive":false,"launchAtLoginAvailable":false,"runtime":)" +
                        withMember(emptySnapshot, R"("x":1)")),
         Kind::dataCorrupted, unsupported, "runtime"},
        // Rules and preferences.
        {"an empty brief target", wiretest::decodeError<CalendarBriefTarget>, R"("")", Kind::dataCorrupted, noVariant,
         ""},
        {"a numeric brief target", wiretest::decodeError<CalendarBriefTarget>, "7", Kind::dataCorrupted, noVariant, ""},
        {"a series rule with an occurrence start", wiretest::decodeError<CalendarReminderRule>,
         rule("series", R"("occurrenceStartMs":1)"), Kind::dataCorrupted, noVariant, ""},
        {"a rule with both starts", wiretest::decodeError<CalendarRecordingRule>,
         rule("series", R"("occurrenceStartMs":1,"fromOccurrenceStartMs":1)"), Kind::dataCorrupted, noVariant, ""},
        {"a processing rule without its fingerprint", wiretest::decodeError<CalendarProcessingRuleValue0>,
         R"({"id":"r","calendarId":"c","seriesId":"s","briefTarget":"off","scope":"occurrence","occurrenceStartMs":1})",
         Kind::keyNotFound, "", ""},
        {"a processing rule with enabled", wiretest::decodeError<CalendarProcessingRuleValue0>,
         rule("occurrence", R"("occurrenceStartMs":1,"enabled":true)",
              R"("meetingKeyFingerprint":null,"briefTarget":"off")"),
         Kind::dataCorrupted, unsupported, ""},
        {"a reminder rule with a null fingerprint", wiretest::decodeError<CalendarReminderRuleValue0>,
         rule("occurrence", R"("occurrenceStartMs":1)", R"("enabled":true,"meetingKeyFingerprint":null)"),
         Kind::valueNotFound, "", "meetingKeyFingerprint"},
        {"a series rule item with an extra key", wiretest::decodeError<CalendarAssistantPreferences>,
         minimalPreferences.substr(0, minimalPreferences.size() - 3) +
             R"([{"id":"r","calendarId":"c","seriesId":"s","meetingKey":"k","enabled":true,"x":1}]})",
         Kind::dataCorrupted, unsupported, "seriesRules[0]"},
        {"a reminder rule item with an extra key", wiretest::decodeError<CalendarAssistantPreferences>,
         withMember(minimalPreferences,
                    R"("calendarReminderRules":[)" + rule("occurrence", R"("occurrenceStartMs":1,"x":1)") + "]"),
         Kind::dataCorrupted, noVariant, "calendarReminderRules[0]"},
        {"a pause that lasts forever", wiretest::decodeError<CalendarAssistantPreferences>,
         withMember(minimalPreferences, R"("pausedUntilMs":"forever")"), Kind::dataCorrupted, noVariant,
         "pausedUntilMs"},
        {"a revision inside the preferences", wiretest::decodeError<CalendarAssistantPreferences>,
         withMember(minimalPreferences, R"("revision":"r1")"), Kind::dataCorrupted, unsupported, ""},
        {"a second schema version", wiretest::decodeError<CalendarAssistantPreferences>,
         R"({"schemaVersion":2,"assistanceEnabled":true,"launchAtLogin":false,"calendarEnabled":true,)"
         R"("selectedCalendarIds":[],"automaticRecordingEnabled":false,"seriesRules":[]})",
         Kind::dataCorrupted, "", "schemaVersion"},
        // Changes.
        {"a reminder change without its fingerprint", wiretest::decodeError<CalendarReminderRuleChange>,
         R"({"type":"reminder-rule","scope":"series","action":"skip","occurrence":)" + occurrenceIdentity + "}",
         Kind::keyNotFound, "", ""},
        {"record in a reminder change", wiretest::decodeError<CalendarReminderRuleChange>,
         R"({"type":"reminder-rule","scope":"series","action":"record","occurrence":)" + occurrenceIdentity +
             R"(,"expectedMeetingKeyFingerprint":null})",
         Kind::dataCorrupted, "", "action"},
        {"remind in a recording change", wiretest::decodeError<CalendarRecordingRuleChange>,
         R"({"type":"rule","scope":"series","action":"remind","occurrence":)" + occurrenceIdentity +
             R"(,"consentConfirmed":true,"expectedMeetingKeyFingerprint":null})",
         Kind::dataCorrupted, "", "action"},
        {"an inherit change without its target", wiretest::decodeError<CalendarProcessingRuleChange>,
         R"({"type":"processing-rule","scope":"series","action":"inherit","occurrence":)" + occurrenceIdentity +
             R"(,"expectedMeetingKeyFingerprint":null})",
         Kind::keyNotFound, "", ""},
        {"an occurrence without its end", wiretest::decodeError<CalendarRecordingRuleChange>,
         R"({"type":"rule","scope":"series","action":"record","occurrence":{"calendarId":"c","seriesId":"s",)"
         R"("occurrenceStartMs":1,"startMs":1},"consentConfirmed":true,"expectedMeetingKeyFingerprint":null})",
         Kind::keyNotFound, "", "occurrence"},
        {"a null patch member", wiretest::decodeError<CalendarReminderSettingsChange>,
         R"({"type":"settings","patch":{"calendarRemindersEnabled":null}})", Kind::valueNotFound, "",
         "patch.calendarRemindersEnabled"},
        // Journal schedule.
        {"a fractional weekday", wiretest::decodeError<JournalMeets>,
         R"({"weekdays":[1,1.5],"startMs":1,"everyOtherWeek":false})", Kind::dataCorrupted, "", "weekdays[1]"},
        {"a series with a title", wiretest::decodeError<JournalSummarySeries>,
         R"({"calendarId":"c","seriesId":"s","title":"T"})", Kind::dataCorrupted, unsupported, ""},
        {"a state of today", wiretest::decodeError<JournalNextMeeting>,
         R"({"state":"today","meeting":{"calendarId":"c","seriesId":"s","occurrenceStartMs":1,"startMs":1,"endMs":2,)"
         R"("title":"T"}})",
         Kind::dataCorrupted, "", "state"},
    };
    // The shared checker takes the whole table, so both record test files judge a refusal by the
    // same rules.
    wiretest::expectRefusals(cases);
}

// Compares written text exactly, because key order is invisible once JSON is parsed. Most inputs
// have their keys rearranged; the others are minimal texts that show that nothing is added for
// optional keys that were not read.
TEST(CalendarAssistantRecords, KeysAreWrittenInDeclaredOrder) {
    struct Case {
        // One pointer type for all instantiations of writtenInOrder, which lets records, unions
        // and plain values share a single table.
        std::string (*written)(std::string_view);
        // A std::string rather than a C string, because many rows are put together at run time
        // from the shared texts above.
        std::string input;
        std::string expected;
    };
    // Order applies to keys only. The row with repeated surfaces expects the list back as it came,
    // duplicate included, so lists are neither sorted nor reduced. An empty calendarRules list is
    // written as [] and not treated as absent. Unions of plain values, such as a pause time or a
    // brief target, are written as the bare number or text with no object around them. The
    // CalendarPlan row reverses keys at two levels, so its inner records must be ordered as well.
    const Case cases[] = {
        {wiretest::writtenInOrder<AssistantPreferencesSaveRequest>, R"({"preferences":{}})", R"({"preferences":{}})"},
        {wiretest::writtenInOrder<CalendarReminderNotice>,
         R"({"pending":false,"occurrences":[],"leadMs":60000,"startMs":1,"test":true,"id":"n"})",
         R"({"id":"n","test":true,"startMs":1,"leadMs":60000,"occurrences":[],"pending":false})"},
        {wiretest::writtenInOrder<CalendarReminderNotice>,
         R"({"message":"","pending":false,"occurrences":[],"leadMs":1,"startMs":1,"test":true,"id":"n"})",
         R"({"id":"n","test":true,"startMs":1,"leadMs":1,"occurrences":[],"pending":false,"message":""})"},
        {wiretest::writtenInOrder<CalendarRespondRequest>, R"({"result":null,"requestId":"q"})",
         R"({"requestId":"q","result":null})"},
        {wiretest::writtenInOrder<CalendarRespondRequest>, R"({"requestId":"q"})", R"({"requestId":"q"})"},
        {wiretest::writtenInOrder<AssistantRespondRequest>, R"({"error":"e","result":null,"requestId":"q"})",
         R"({"requestId":"q","result":null,"error":"e"})"},
        {wiretest::writtenInOrder<CalendarMainRequest>, R"({"params":{"url":"u"},"method":"open","requestId":"q"})",
         R"({"requestId":"q","method":"open","params":{"url":"u"}})"},
        {wiretest::writtenInOrder<CalendarNextMeeting>, R"({"nowMs":5,"calendarAccess":"denied","state":"none"})",
         R"({"state":"none","calendarAccess":"denied","nowMs":5})"},
        {wiretest::writtenInOrder<CalendarNextMeetingEvent>,
         R"({"calendarTitle":"Work","title":"T","endMs":2,"startMs":1,"occurrenceStartMs":1,"seriesId":"s","calendarId":"c"})",
         R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":1,"startMs":1,"endMs":2,"title":"T","calendarTitle":"Work"})"},
        {wiretest::writtenInOrder<LocalCalendarOccurrence>,
         R"({"joinUrl":null,"meetingKey":null,"isRecurring":true,"title":"T","endMs":2000,"startMs":1000,)"
         R"("occurrenceStartMs":1000,"seriesId":"series-1","calendarId":"cal-1"})",
         localOccurrence},
        {wiretest::writtenInOrder<CalendarPlannerMeeting>,
         R"({"recorded":false,"reminder":true,"occurrence":)" + localOccurrence + "}",
         R"({"occurrence":)" + localOccurrence + R"(,"reminder":true,"recorded":false})"},
        {wiretest::writtenInOrder<CalendarAssistantPreferences>,
         R"({"seriesRules":[],"automaticRecordingEnabled":false,"selectedCalendarIds":[],"calendarEnabled":true,)"
         R"("launchAtLogin":false,"assistanceEnabled":true,"schemaVersion":1})",
         minimalPreferences},
        {wiretest::writtenInOrder<CalendarAssistantPreferences>,
         withMember(minimalPreferences, R"("calendarRules":[])"),
         R"({"schemaVersion":1,"assistanceEnabled":true,"launchAtLogin":false,"calendarEnabled":true,)"
         R"("selectedCalendarIds":[],"automaticRecordingEnabled":false,"seriesRules":[],"calendarRules":[]})"},
        {wiretest::writtenInOrder<CalendarBriefTargets>, R"({"briefTargets":[],"defaultBriefTarget":null})",
         R"({"defaultBriefTarget":null,"briefTargets":[]})"},
        {wiretest::writtenInOrder<CalendarBriefTargetChoice>, R"({"available":true,"label":"Codex","id":"codex-cli"})",
         R"({"id":"codex-cli","label":"Codex","available":true})"},
        {wiretest::writtenInOrder<CalendarAssistantPreferencesPausedUntilMsValue>, "1714557600000", "1714557600000"},
        {wiretest::writtenInOrder<CalendarAssistantPreferencesPausedUntilMsValue>, R"("until-resumed")",
         R"("until-resumed")"},
        {wiretest::writtenInOrder<CalendarBriefTarget>, R"("inherit")", R"("inherit")"},
        {wiretest::writtenInOrder<CalendarBriefTarget>, R"("claude-cli")", R"("claude-cli")"},
        {wiretest::writtenInOrder<AssistantAssociateRequest>, R"({"callId":"c"})", R"({"callId":"c"})"},
        {wiretest::writtenInOrder<AssistantRecordingContext>, R"({"phase":"idle"})", R"({"phase":"idle"})"},
        {wiretest::writtenInOrder<AssistantSnapshot>,
         R"({"activeOccurrence":null,"attempts":[],"error":null,"stopCountdown":null,"startSuggestion":null,)"
         R"("activeCallId":null,"recordingPhase":"idle","calendarStatus":"ready","status":"watching","preferences":{},)"
         R"("revision":3})",
         emptySnapshot},
        {wiretest::writtenInOrder<AssistantState>,
         R"({"effect":{"callId":"c","type":"stop-and-save"},"snapshot":)" + emptySnapshot + "}",
         R"({"snapshot":)" + emptySnapshot + R"(,"effect":{"type":"stop-and-save","callId":"c"}})"},
        {wiretest::writtenInOrder<AssistantState>, R"({"snapshot":)" + emptySnapshot + "}",
         R"({"snapshot":)" + emptySnapshot + "}"},
        {wiretest::writtenInOrder<AssistantCurrentResult>,
         R"({"validatedDetection":)" + emptyDetection + R"(,"snapshot":null})",
         R"({"snapshot":null,"validatedDetection":)" + emptyDetection + "}"},
        {wiretest::writtenInOrder<AssistantValidatedDetection>,
         R"({"joinedSurfaces":["teams-desktop","meet-chrome","teams-desktop"],"endedSurfaces":[],"idleSurfaces":[],)"
         R"("identitySurfaces":[],"installedSurfaces":[]})",
         R"({"joinedSurfaces":["teams-desktop","meet-chrome","teams-desktop"],"endedSurfaces":[],"idleSurfaces":[],)"
         R"("identitySurfaces":[],"installedSurfaces":[]})"},
        // The window writes Available before Active; the record writes its own order.
        {wiretest::writtenInOrder<AssistantWindowSnapshot>,
         windowSnapshot(R"("launchAtLoginAvailable":true,"launchAtLoginActive":false)"),
         windowSnapshot(R"("launchAtLoginActive":false,"launchAtLoginAvailable":true)")},
        {wiretest::writtenInOrder<AssistantWindowSnapshot>,
         windowSnapshot(R"("launchAtLoginActive":false,"launchAtLoginAvailable":true,"recordingSetupPending":false)"),
         windowSnapshot(R"("launchAtLoginActive":false,"launchAtLoginAvailable":true,"recordingSetupPending":false)")},
        {wiretest::writtenInOrder<CalendarRecordingRuleChange>,
         R"({"expectedMeetingKeyFingerprint":"fp","consentConfirmed":true,"occurrence":)" + occurrenceIdentity +
             R"(,"action":"record","scope":"series","type":"rule"})",
         R"({"type":"rule","scope":"series","action":"record","occurrence":)" + occurrenceIdentity +
             R"(,"consentConfirmed":true,"expectedMeetingKeyFingerprint":"fp"})"},
        {wiretest::writtenInOrder<CalendarReminderSettingsChange>, R"({"patch":{},"type":"settings"})",
         R"({"type":"settings","patch":{}})"},
        {wiretest::writtenInOrder<CalendarPlan>,
         R"({"laterOverrides":0,"seriesOverrides":0,"seriesBrief":{"readiness":"off","briefTarget":"off","source":"inherit"},)"
         R"("brief":{"readiness":"ready","briefTarget":"codex-cli","source":"series"},)"
         R"("seriesReminder":{"readiness":"off","enabled":false,"source":"off"},)"
         R"("reminder":{"readiness":"ready","enabled":true,"source":"all-supported"},)"
         R"("seriesRecording":{"readiness":"off","enabled":false},)"
         R"("recording":{"line":"L","label":"B","readiness":"off","enabled":false,"source":"off"},)"
         R"("automatic":"paused","meetingKeyFingerprint":null,"canTakeRule":false})",
         R"({"canTakeRule":false,"meetingKeyFingerprint":null,"automatic":"paused",)"
         R"("recording":{"source":"off","enabled":false,"readiness":"off","label":"B","line":"L"},)"
         R"("seriesRecording":{"enabled":false,"readiness":"off"},)"
         R"("reminder":{"source":"all-supported","enabled":true,"readiness":"ready"},)"
         R"("seriesReminder":{"source":"off","enabled":false,"readiness":"off"},)"
         R"("brief":{"source":"series","briefTarget":"codex-cli","readiness":"ready"},)"
         R"("seriesBrief":{"source":"inherit","briefTarget":"off","readiness":"off"},"seriesOverrides":0,"laterOverrides":0})"},
    };
    for (const Case& c : cases) {
        // The input is the only thing that identifies a row, so it is printed with a mismatch; the
        // other rows still run.
        EXPECT_EQ(c.written(c.input), c.expected) << c.input;
    }
}

// Follows each kind of missing value through decoding. A key that may be left out has isAbsent and
// isPresent; a key that may be null holds an optional; the pause needs both, one inside the other.
// Mixing them up would make a stored null vanish or an absent key appear.
TEST(CalendarAssistantRecords, DecodedFieldsKeepAbsentNullAndValueApart) {
    // The pause keeps four states: absent, null, a time and until-resumed.
    auto paused = [](std::string_view member) {
        // Without a member the preferences are used as they are; passing nothing on to withMember
        // would leave a comma before the closing brace.
        return CalendarAssistantPreferences::decode(
            wiretest::json(member.empty() ? minimalPreferences : withMember(minimalPreferences, member)));
    };
    // These four differ in the pause key alone, so the comparisons below can only be decided by
    // its state.
    auto absent = paused("");
    auto none = paused(R"("pausedUntilMs":null)");
    auto until = paused(R"("pausedUntilMs":1714557600000)");
    auto resumed = paused(R"("pausedUntilMs":"until-resumed")");
    EXPECT_TRUE(absent.pausedUntilMs.isAbsent());
    ASSERT_TRUE(none.pausedUntilMs.isPresent());
    // Present with an empty optional inside: the key was there and said null. This is not the same
    // as the absent state checked before it.
    EXPECT_EQ(none.pausedUntilMs.value(), std::nullopt);
    // Two layers have to be checked before the union can be reached: that the key was present, and
    // that it was not null. The condition stops at the first one that fails, so value is not read
    // from an absent field.
    ASSERT_TRUE(until.pausedUntilMs.isPresent() && until.pausedUntilMs.value().has_value());
    ASSERT_NE(until.pausedUntilMs.value()->value0(), nullptr);
    // The time is a millisecond value beyond 32 bits and must come back without rounding.
    EXPECT_EQ(*until.pausedUntilMs.value()->value0(), 1714557600000);
    ASSERT_TRUE(resumed.pausedUntilMs.isPresent() && resumed.pausedUntilMs.value().has_value());
    // The text alternative is the second one, so until-resumed can't be confused with a time. The
    // refusal table sends another word, forever, and expects no variant.
    EXPECT_NE(resumed.pausedUntilMs.value()->value1(), nullptr);
    const CalendarAssistantPreferences states[] = {absent, none, until, resumed};
    for (std::size_t i = 0; i < std::size(states); ++i) {
        for (std::size_t j = 0; j < std::size(states); ++j) {
            // Compares all sixteen pairs, of which only the four on the diagonal may be equal.
            // Absent against null is the pair most easily lost, since neither holds a time.
            EXPECT_EQ(states[i] == states[j], i == j) << i << " " << j;
        }
        // Encoding and decoding again must keep the state. If the writer dropped null, the second
        // object would come back as absent and differ from the first.
        EXPECT_EQ(CalendarAssistantPreferences::decode(states[i].encoded()), states[i]);
    }
    // The null is written, and it comes after seriesRules. withMember appends at the end, so this
    // expectation also fixes the key's place behind the required ones.
    EXPECT_EQ(none.ordered().compact(), withMember(minimalPreferences, R"("pausedUntilMs":null)"));

    auto action = CalendarActionRequest::decode(wiretest::json(R"({"request":null})"));
    // The request member takes any JSON, and null is kept as a JSON null instead of being read as
    // a missing value.
    EXPECT_TRUE(action.request.isNull());
    auto respond = CalendarRespondRequest::decode(wiretest::json(R"({"requestId":"q","result":null})"));
    ASSERT_TRUE(respond.result.isPresent());
    // Result is optional and may hold any JSON, so it has an absent state and a null of its own. A
    // null error, by contrast, is refused in the table above.
    EXPECT_TRUE(respond.result.value().isNull());
    EXPECT_TRUE(respond.error.isAbsent());
    auto bare = AssistantRespondRequest::decode(wiretest::json(R"({"requestId":"q"})"));
    // The assistant's answer follows the same rule as the calendar's: the request id alone is
    // enough.
    EXPECT_TRUE(bare.result.isAbsent());
    EXPECT_TRUE(bare.error.isAbsent());

    auto current = AssistantCurrentResult::decode(
        wiretest::json(R"({"snapshot":null,"validatedDetection":)" + emptyDetection + "}"));
    // The current result allows a null snapshot. The start result does not, as its refusal row
    // shows, so the two records can't be swapped although both carry a snapshot and a detection.
    EXPECT_EQ(current.snapshot, std::nullopt);
    auto snapshot = AssistantSnapshot::decode(wiretest::json(emptySnapshot));
    // The keys were there with null, so these are empty optionals and not absent fields; the empty
    // list of attempts is simply an empty vector.
    EXPECT_EQ(snapshot.activeCallId, std::nullopt);
    EXPECT_EQ(snapshot.startSuggestion, std::nullopt);
    EXPECT_TRUE(snapshot.attempts.empty());
    auto state = AssistantState::decode(wiretest::json(R"({"snapshot":)" + emptySnapshot + "}"));
    // A state without an effect omits the key. Sending null instead is refused, so a sender must
    // leave it out.
    EXPECT_TRUE(state.effect.isAbsent());

    auto setup = AssistantRecordingSetup::decode(
        wiretest::json(R"({"captureMode":"all-system","microphoneLabel":null,"ready":false})"));
    // The label may be null but its key is required, which the refusal table checks by leaving it
    // out.
    EXPECT_EQ(setup.microphoneLabel, std::nullopt);
    // Goes the other way, from a constructed record to text: the empty label is written as null,
    // and selectedApp gets its hyphenated wire text.
    EXPECT_EQ(AssistantRecordingSetup(AssistantRecordingSetupCaptureMode::selectedApp, std::nullopt, true)
                  .ordered()
                  .compact(),
              R"({"captureMode":"selected-app","microphoneLabel":null,"ready":true})");

    auto occurrence = LocalCalendarOccurrence::decode(wiretest::json(localOccurrence));
    // Two kinds of nothing in one record: status was not sent and is absent, while meetingKey was
    // sent as null and is an empty optional.
    EXPECT_TRUE(occurrence.status.isAbsent());
    EXPECT_EQ(occurrence.meetingKey, std::nullopt);
    auto tentative = LocalCalendarOccurrence::decode(
        wiretest::json(withMember(localOccurrence, R"("status":"tentative","responseStatus":"tentative")")));
    // Status and responseStatus share the word tentative but are separate enumerations, so each is
    // compared with its own type.
    EXPECT_EQ(tentative.status.value(), LocalCalendarOccurrenceStatus::tentative);
    EXPECT_EQ(tentative.responseStatus.value(), LocalCalendarOccurrenceResponseStatus::tentative);

    auto window = AssistantWindowSnapshot::decode(wiretest::json(
        windowSnapshot(R"("launchAtLoginAvailable":true,"launchAtLoginActive":false,"recordingSetupPending":false)")));
    // The two login flags get opposite values and arrive in the opposite of the declared order. If
    // decoding went by position or mixed up the two names, both checks would fail.
    EXPECT_TRUE(window.launchAtLoginAvailable);
    EXPECT_FALSE(window.launchAtLoginActive);
    // A flag sent as false has to be told apart from one that was not sent; only after this check
    // does reading its value make sense.
    ASSERT_TRUE(window.recordingSetupPending.isPresent());
    EXPECT_FALSE(window.recordingSetupPending.value());
    EXPECT_TRUE(window.runtime.isAbsent());
    EXPECT_TRUE(window.revision.isAbsent());

    auto recording = CalendarRecordingRuleChange::decode(
        wiretest::json(R"({"type":"rule","scope":"occurrence","action":"skip","occurrence":)" + occurrenceIdentity +
                       R"(,"consentConfirmed":false,"expectedMeetingKeyFingerprint":null,)"
                       R"("expectedRecordingSetup":{"captureMode":"all-system","microphoneLabel":null}})"));
    // The change may carry the setup it expects. Its label follows the nullable rule even though
    // the setup as a whole is optional, so an outer presence check comes before the inner one.
    ASSERT_TRUE(recording.expectedRecordingSetup.isPresent());
    EXPECT_EQ(recording.expectedRecordingSetup.value().microphoneLabel, std::nullopt);
    // The 2000 comes from occurrenceIdentity and confirms that the nested occurrence was decoded
    // and not merely accepted.
    EXPECT_EQ(recording.occurrence.endMs, 2000);

    auto meets = JournalMeets::decode(wiretest::json(R"({"weekdays":[],"startMs":5,"everyOtherWeek":true})"));
    // An empty list of weekdays is valid at this level; code that needs at least one day has to
    // check for it.
    EXPECT_TRUE(meets.weekdays.empty());
}

// Each check decodes a valid text and asks for one alternative by position. The accessors give
// null for an alternative that is not held, so a comparison with null shows which one was chosen.
// Values read further are kept in variables and guarded with ASSERT first.
TEST(CalendarAssistantRecords, UnionsHoldTheAlternativeTheirValuesAdmit) {
    // The words inherit and off belong to the first alternative, while provider ids belong to the
    // second. No word may fit both, or the result would depend on the order in which the
    // alternatives are tried.
    EXPECT_NE(CalendarBriefTarget::decode(wiretest::json(R"("inherit")")).value0(), nullptr);
    EXPECT_NE(CalendarBriefTarget::decode(wiretest::json(R"("off")")).value0(), nullptr);
    auto provider = CalendarBriefTarget::decode(wiretest::json(R"("claude-cli")"));
    ASSERT_NE(provider.value1(), nullptr);
    EXPECT_EQ(*provider.value1(), MeetingGenerationProviderId::claudeCli);

    // Scope and start key go together: occurrence with occurrenceStartMs gives the first
    // alternative, series with fromOccurrenceStartMs the second. The refusal table crosses them,
    // and also sends both start keys at once, and expects no match.
    EXPECT_NE(CalendarReminderRule::decode(wiretest::json(rule("occurrence", R"("occurrenceStartMs":1)"))).value0(),
              nullptr);
    EXPECT_NE(CalendarReminderRule::decode(wiretest::json(rule("series", R"("fromOccurrenceStartMs":1)"))).value1(),
              nullptr);
    EXPECT_NE(CalendarRecordingRule::decode(wiretest::json(rule("series", R"("fromOccurrenceStartMs":1)"))).value1(),
              nullptr);
    auto processing = CalendarProcessingRule::decode(wiretest::json(
        rule("occurrence", R"("occurrenceStartMs":1)", R"("meetingKeyFingerprint":null,"briefTarget":"inherit")")));
    ASSERT_NE(processing.value0(), nullptr);
    // Processing rules accept a null fingerprint, unlike reminder rules, where the refusal table
    // expects a missing value at the same key. A shared definition for both would break one of the
    // two.
    EXPECT_EQ(processing.value0()->meetingKeyFingerprint, std::nullopt);

    // An unfinished object that stops right after the method key. Each use adds the quoted method,
    // the params and the closing braces; the request needs one brace more than its params.
    std::string requestId = R"({"requestId":"q","method":)";
    EXPECT_NE(
        CalendarMainRequest::decode(wiretest::json(requestId + R"("present","params":{"notice":)" + notice + "}}"))
            .value0(),
        nullptr);
    // The record request is the third alternative. Its params hold an occurrence identity, and one
    // without an end time is turned down by the whole union.
    EXPECT_NE(CalendarMainRequest::decode(
                  wiretest::json(requestId + R"("record","params":{"occurrence":)" + occurrenceIdentity + "}}"))
                  .value2(),
              nullptr);
    auto access = AssistantMainRequest::decode(wiretest::json(requestId + R"("access","params":null})"));
    ASSERT_NE(access.value0(), nullptr);
    // An access request needs its params key but accepts any content, and null stays a JSON null.
    EXPECT_TRUE(access.value0()->params.isNull());

    auto stop = AssistantStateEffect::decode(wiretest::json(R"({"type":"stop-and-save","callId":"c"})"));
    ASSERT_NE(stop.value3(), nullptr);
    auto cancel = AssistantStateEffect::decode(wiretest::json(R"({"type":"cancel-stop-countdown","callId":"c"})"));
    ASSERT_NE(cancel.value3(), nullptr);
    // Both effects use the fourth alternative and carry only a call id, so the type field alone
    // separates them. Code that checks only which alternative is held would treat cancelling the
    // countdown like stopping and saving.
    EXPECT_NE(stop, cancel);
    // The countdown effect has a deadline and therefore its own alternative. Adding a deadline to
    // stop-and-save is refused, since its record does not know the key.
    EXPECT_NE(
        AssistantStateEffect::decode(wiretest::json(R"({"type":"show-stop-countdown","callId":"c","deadlineMs":9})"))
            .value2(),
        nullptr);
}

// Compares complete lists of wire texts, so an added, removed, renamed or moved case fails.
// Several generated enumerations repeat the same words as separate types, and checking each one
// shows when one drifts away from the others.
TEST(CalendarAssistantRecords, ValueSetsListTheirCasesInDeclaredOrder) {
    using Texts = std::vector<std::string>;
    // Shared by the recording, series recording and reminder readiness checks below, which must
    // stay the same in content and order.
    const Texts readiness{"off",      "ready",    "calendar-deselected", "no-supported-link",
                          "canceled", "declined", "review-required",     "ambiguous-rules"};
    // The expected surfaces for the suggestion, the installed list and the identity list. The
    // three are different C++ types, so a surface added to one schema entry only would fail the
    // others here.
    const Texts surfaces{"meet-chrome", "meet-safari", "zoom-desktop", "teams-desktop"};
    // Brief readiness is not a cut-down copy of the other lists: it has four cases and begins with
    // ready, where the longer lists begin with off. Code that relies on positions can't use one
    // for the other.
    EXPECT_EQ(wiretest::rawTexts(calendarPlanBriefReadinessAllCases),
              (Texts{"ready", "off", "review-required", "ambiguous-rules"}));
    EXPECT_EQ(wiretest::rawTexts(calendarPlanRecordingReadinessAllCases), readiness);
    EXPECT_EQ(wiretest::rawTexts(calendarPlanSeriesRecordingReadinessAllCases), readiness);
    EXPECT_EQ(wiretest::rawTexts(calendarPlanReminderReadinessAllCases), readiness);
    EXPECT_EQ(wiretest::rawTexts(calendarPlanReminderSourceAllCases),
              (Texts{"occurrence", "series", "all-supported", "off"}));
    EXPECT_EQ(wiretest::rawTexts(calendarAccessStatusAllCases),
              (Texts{"not-determined", "full-access", "denied", "restricted", "write-only", "unavailable"}));
    EXPECT_EQ(wiretest::rawTexts(calendarNextMeetingStateAllCases),
              (Texts{"choose-calendars", "none", "later-today", "soon", "started", "another-day"}));
    // The wire spelling is canceled with one l; the refusal table sends the other spelling and
    // expects a failure at status.
    EXPECT_EQ(wiretest::rawTexts(localCalendarOccurrenceStatusAllCases),
              (Texts{"confirmed", "tentative", "canceled", "unknown"}));
    EXPECT_EQ(wiretest::rawTexts(assistantSnapshotAttemptsItemStateAllCases),
              (Texts{"claimed", "recording", "saved", "manual-stop", "failed", "interrupted"}));
    EXPECT_EQ(wiretest::rawTexts(assistantSnapshotStartSuggestionValueSurfaceAllCases), surfaces);
    EXPECT_EQ(wiretest::rawTexts(assistantValidatedDetectionInstalledSurfacesItemAllCases), surfaces);
    EXPECT_EQ(wiretest::rawTexts(assistantWindowSnapshotIdentityValidatedSurfacesItemAllCases), surfaces);
    // These two texts share one alternative of the effect union, which is why the type has to be
    // read after the alternative is known.
    EXPECT_EQ(wiretest::rawTexts(assistantStateEffectValue3TypeAllCases),
              (Texts{"cancel-stop-countdown", "stop-and-save"}));
    EXPECT_EQ(wiretest::rawTexts(calendarRuleRemovalTypeAllCases), (Texts{"remove-rule", "remove-reminder-rule"}));
    EXPECT_EQ(wiretest::rawTexts(calendarReminderTestResultStatusAllCases),
              (Texts{"shown", "unsupported", "failed", "busy", "locked"}));
    EXPECT_EQ(wiretest::rawTexts(journalNextMeetingStateAllCases), (Texts{"later", "soon", "started"}));

    EXPECT_EQ(rawValue(CalendarAssistantPreferencesPausedUntilMsValueValue1::untilResumed), "until-resumed");
    // value0 is the name of the first case, while the number on the wire is 1; the refusal table
    // sends version 2 and expects it to fail.
    EXPECT_EQ(rawValue(CalendarAssistantPreferencesSchemaVersion::value0), 1);
    // The case name untilResumed is not a wire text. The lookup answers with an empty optional,
    // and the hyphenated form on the next line finds the case.
    EXPECT_EQ(assistantPauseRequestModeFromRawValue("untilResumed"), std::nullopt);
    EXPECT_EQ(assistantPauseRequestModeFromRawValue("until-resumed"), AssistantPauseRequestMode::untilResumed);
    EXPECT_EQ(calendarNextMeetingStateFromRawValue("laterToday"), std::nullopt);
    EXPECT_EQ(localCalendarOccurrenceIdentityStatusFromRawValue("reviewRequired"), std::nullopt);
}

// Checks that the schema resource defines the calendar and assistant requests under exactly these
// names.
TEST(CalendarAssistantRecords, HandlersFindTheirDefinitionsByName) {
    JSONValue schema = JSONValue::parse(protocolResourceText("core.schema", "json"));
    // Points into the parsed schema, which must stay alive for as long as the definitions are
    // used.
    const JSONValue* defs = schema["$defs"];
    // ASSERT, because each lookup below goes through this pointer.
    ASSERT_NE(defs, nullptr);
    const char* const names[] = {
        "CalendarOccurrencesRequest",
        "CalendarActionRequest",
        "CalendarLeaseRequest",
        "CalendarRemindersContextRequest",
        "CalendarReminderDismissRequest",
        "CalendarReminderActRequest",
        "CalendarPlannerRequest",
        "CalendarRespondRequest",
        "AssistantContextRequest",
        "AssistantCallRequest",
        "AssistantAssociateRequest",
        "AssistantPauseRequest",
        "AssistantManualPrepareRequest",
        "AssistantManualRequest",
        "AssistantManualStartedRequest",
        "AssistantManualFailedRequest",
        "AssistantAdmissionRequest",
        "AssistantRespondRequest",
        "AssistantPreferencesSaveRequest",
    };
    // A name dropped from the list would make the loop shorter but still pass; the count makes
    // that visible.
    EXPECT_EQ(std::size(names), 19u);
    for (const char* name : names) {
        // Each missing name is reported by itself, and the loop goes on, so one run shows all the
        // definitions that are gone.
        EXPECT_NE((*defs)[name], nullptr) << name;
    }
    // A plural that is not defined must give null, which shows that the lookup matches whole names
    // and that the loop above is able to fail.
    EXPECT_EQ((*defs)["CalendarLeasesRequest"], nullptr);
}

}  // namespace
}  // namespace orvane
