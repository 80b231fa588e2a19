// UI envelope and notifications, shell requests and answers, library session,
// account, setup, appearance and journal records: what their examples cannot
// show. The order keys are written in, which alternative a union holds,
// absent against null, and the error and path a failure reports.

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "CoreProtocol/Generated/Account.hpp"
#include "CoreProtocol/Generated/Appearance.hpp"
#include "CoreProtocol/Generated/Journals.hpp"
#include "CoreProtocol/Generated/LibrarySession.hpp"
#include "CoreProtocol/Generated/Setup.hpp"
#include "CoreProtocol/Generated/Shell.hpp"
#include "CoreProtocol/Generated/Ui.hpp"
#include "CoreProtocol/ProtocolResources.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "CoreProtocol/WireRecordTesting.hpp"

namespace orvane {
namespace {

// Runs the strict decoder of T on one JSON value and turns the outcome into a bool. Taking T as a
// template parameter gives each record type a function with the same signature, so
// EveryShellFrameDecodesAsItsOwnAlternativeOnly can keep thirteen of them in one array of function
// pointers and try each on the same frame.
template <typename T>
bool settingsDecodes(const JSONValue& value) {
    try {
        // The decoded record is thrown away on purpose: only whether decode returns or throws
        // matters here.
        T::decode(value);
        return true;
    } catch (const WireDecodingError&) {
        // Only a wire decoding error counts as a refusal. An exception of another type passes
        // through and fails the test, so a crash inside a decoder can't be mistaken for a frame
        // that was properly turned down.
        return false;
    }
}

// A schema 1 appearance: it has no background and no font. The key order test uses this text both
// as input and as part of the expected output, so its keys must stay in declared order and without
// spaces. Its accent has to be one that the legacy record accepts, and the presence test expects
// forest.
const std::string legacyAppearance =
    R"({"schemaVersion":1,"mode":"dark","accent":"forest","flairVisible":true,"stickers":[],"strokes":[]})";
// A schema 2 appearance, which adds background and font to the legacy shape. Like the legacy text
// it is spliced into expected output, so changing the order of its keys or adding a space breaks
// the order test rather than only its input.
const std::string appearance =
    R"({"schemaVersion":2,"mode":"system","accent":"mulberry","background":"composition","font":"system",)"
    R"("flairVisible":true,"stickers":[],"strokes":[]})";
// The expected text of the JournalSummary row in the order test, and the input of the presence
// test. It leaves out the optional members series, meets, next and lastMeetingAt; adding one here
// would break the checks that they decode as absent.
const std::string journalSummary =
    R"({"id":"j1","name":"N","theme":"orbit","createdAt":"2024-05-01T10:00:00Z","meetingCount":0,"follows":false})";
// The audio member of a library session request with its three required stores. It appears
// unchanged on both sides of an order row, so that row tests where audio stands between root and
// message, while the stores themselves are already in order.
const std::string stores = R"({"window":{"store":"w"},"background":{"store":"b"},"reprocessing":{"store":"r"}})";

// Each row decodes one malformed text and names the failure it must cause. Direct rows show what a
// record reports; rows that go through a union show that the detail is lost there. An extra key in
// a login-item request, for example, gives the unsupported-fields text from
// ShellMainRequestValue0, but the no-variant text from ShellMainRequest, because the union only
// knows that none of its alternatives accepted the value.
TEST(AccountSettingsJournalRecords, StrictDecodingReportsTheFailureAndItsPath) {
    using Kind = WireDecodingError::Kind;
    using Case = wiretest::Refusal;
    // The expected texts are built from the protocol's own constants and not from copies, so
    // rewording a message leaves the rows valid, while reporting a different failure still breaks
    // them.
    const std::string unsupported(wireUnsupportedFields);
    const std::string noVariant(wireNoUnionVariant);
    // Used by the row dated 2024-02-30. That text has the right shape for a date and time, so it
    // is refused only if the decoder also checks that the day exists in its month.
    const std::string invalidDate(wireInvalidDateTime);
    // Each row holds a label, the decoder, the input, the error kind, a message text and the path.
    // A missing key is reported at the object that lacks it: a window store without its store
    // gives audio.window. A null or wrongly typed value is reported at its own key, such as tokens
    // or meetingId. List positions count from zero, so the second point of the first stroke is
    // strokes[0].points[1], and a map key becomes a path step, as in meetings.b1.theme. A number
    // with a fraction, 1.5 for a count, is corrupted data and not a type mismatch. The row with a
    // bad root and one more key expects the extra key to win, so unknown keys must be checked
    // before the fields are decoded.
    const Case cases[] = {
        // UI envelope and notifications.
        {"an envelope without its request", wiretest::decodeError<UiRequest>, "{}", Kind::keyNotFound, "", ""},
        {"an envelope with one more key", wiretest::decodeError<UiRequest>, R"({"request":1,"x":2})",
         Kind::dataCorrupted, unsupported, ""},
        {"a status in capitals", wiretest::decodeError<UiTitleSuggestionFinished>,
         R"({"meetingId":"m","attemptId":"a","status":"Applied"})", Kind::dataCorrupted, "", "status"},
        {"a numeric meeting id", wiretest::decodeError<UiMeetingChanged>, R"({"meetingId":5})", Kind::typeMismatch, "",
         "meetingId"},
        // Shell requests and answers.
        {"a login-item request without params", wiretest::decodeError<ShellMainRequest>,
         R"({"requestId":"r1","method":"loginItem"})", Kind::dataCorrupted, noVariant, ""},
        {"a login item set without its state", wiretest::decodeError<ShellMainRequest>,
         R"({"requestId":"r1","method":"setLoginItem","params":{}})", Kind::dataCorrupted, noVariant, ""},
        {"a login item state as text", wiretest::decodeError<ShellMainRequest>,
         R"({"requestId":"r1","method":"setLoginItem","params":{"openAtLogin":"true"}})", Kind::dataCorrupted,
         noVariant, ""},
        {"a method in another letter case", wiretest::decodeError<ShellMainRequest>,
         R"({"requestId":"r1","method":"LoginItem","params":{}})", Kind::dataCorrupted, noVariant, ""},
        {"a numeric request id", wiretest::decodeError<ShellMainRequest>,
         R"({"requestId":1,"method":"loginItem","params":{}})", Kind::dataCorrupted, noVariant, ""},
        {"one more key through the union", wiretest::decodeError<ShellMainRequest>,
         R"({"requestId":"r1","method":"loginItem","params":{},"x":1})", Kind::dataCorrupted, noVariant, ""},
        {"one more key on the record", wiretest::decodeError<ShellMainRequestValue0>,
         R"({"requestId":"r1","method":"loginItem","params":{},"x":1})", Kind::dataCorrupted, unsupported, ""},
        {"copy params with one more key through the union", wiretest::decodeError<ShellMainRequest>,
         R"({"requestId":"r1","method":"copyText","params":{"text":"t","x":1}})", Kind::dataCorrupted, noVariant, ""},
        {"copy params with one more key", wiretest::decodeError<ShellMainRequestValue6Params>, R"({"text":"t","x":1})",
         Kind::dataCorrupted, unsupported, ""},
        {"a settings target by its case name", wiretest::decodeError<ShellMainRequest>,
         R"({"requestId":"r1","method":"openSystemSettings","params":{"target":"computerAudio"}})", Kind::dataCorrupted,
         noVariant, ""},
        {"notes as export content", wiretest::decodeError<ShellMainRequest>,
         R"({"requestId":"r1","method":"saveExportFile","params":{"content":"notes","format":"text","fileName":""}})",
         Kind::dataCorrupted, noVariant, ""},
        {"a null answer error", wiretest::decodeError<ShellRespondRequest>, R"({"requestId":"r1","error":null})",
         Kind::valueNotFound, "", "error"},
        {"a login item without its active flag", wiretest::decodeError<ShellLoginItem>, R"({"available":true})",
         Kind::keyNotFound, "", ""},
        {"a microphone state outside the five", wiretest::decodeError<ShellRecordingAccess>,
         R"({"supported":true,"microphone":"authorized"})", Kind::dataCorrupted, "", "microphone"},
        {"a cancellation with a second key", wiretest::decodeError<ShellRequestCancelled>,
         R"({"requestId":"r1","method":"copyText"})", Kind::dataCorrupted, unsupported, ""},
        // Library session.
        {"stores without the reprocessing store", wiretest::decodeError<LibrarySessionOpenRequest>,
         R"({"root":"/r","audio":{"window":{"store":"w"},"background":{"store":"b"}}})", Kind::keyNotFound, "",
         "audio"},
        {"a window store without its store", wiretest::decodeError<LibrarySessionOpenRequest>,
         R"({"root":"/r","audio":{"window":{},"background":{"store":"b"},"reprocessing":{"store":"r"}}})",
         Kind::keyNotFound, "", "audio.window"},
        {"a null message", wiretest::decodeError<LibrarySessionOpenRequest>, R"({"root":"/r","message":null})",
         Kind::valueNotFound, "", "message"},
        {"a bad root and one more key", wiretest::decodeError<LibrarySessionOpenRequest>, R"({"root":5,"x":1})",
         Kind::dataCorrupted, unsupported, ""},
        {"a fractional count", wiretest::decodeError<LibrarySessionOpenResult>, R"({"unpersisted":1.5})",
         Kind::dataCorrupted, "", "unpersisted"},
        // Account.
        {"development without a workspace", wiretest::decodeError<AccountOpenRequest>, R"({"source":"development"})",
         Kind::dataCorrupted, noVariant, ""},
        {"production with a workspace", wiretest::decodeError<AccountOpenRequest>,
         R"({"source":"production","workspace":"/w"})", Kind::dataCorrupted, noVariant, ""},
        {"a stand-in source in camel case", wiretest::decodeError<AccountOpenRequest>,
         R"({"source":"standIn","config":{"issuer":"i","clientId":"c","scopes":[]}})", Kind::dataCorrupted, noVariant,
         ""},
        {"a stand-in method with a hyphen", wiretest::decodeError<AccountMainRequest>,
         R"({"requestId":"r","method":"stand-in","params":{"operation":"signIn","config":{"issuer":"i","clientId":"c",)"
         R"("scopes":[]}}})",
         Kind::dataCorrupted, noVariant, ""},
        {"a user without name and e-mail", wiretest::decodeError<AccountUserRecord>, R"({"id":"u"})", Kind::keyNotFound,
         "", ""},
        {"null tokens", wiretest::decodeError<AccountMainRequestValue1Params>,
         R"({"operation":"signIn","config":{"issuer":"i","clientId":"c","scopes":[]},"tokens":null})",
         Kind::valueNotFound, "", "tokens"},
        {"tokens without their refresh key", wiretest::decodeError<AccountMainRequestValue1ParamsTokens>,
         R"({"accessToken":"a","expiresAt":1})", Kind::keyNotFound, "", ""},
        {"a null account answer error", wiretest::decodeError<AccountRespondRequest>,
         R"({"requestId":"r","error":null})", Kind::valueNotFound, "", "error"},
        {"a cancellation with a reason", wiretest::decodeError<AccountRequestCancelled>,
         R"({"requestId":"r","reason":"late"})", Kind::dataCorrupted, unsupported, ""},
        {"a status in other letter case", wiretest::decodeError<AccountSnapshotRecord>,
         R"({"status":"Signed-In","user":null,"error":null})", Kind::dataCorrupted, "", "status"},
        // Setup.
        {"a snapshot without its error key", wiretest::decodeError<OnboardingSnapshotRecord>,
         R"({"version":1,"status":"active","page":"ai"})", Kind::keyNotFound, "", ""},
        {"a second onboarding version", wiretest::decodeError<OnboardingSnapshotRecord>,
         R"({"version":2,"status":"active","page":"ai","error":null})", Kind::dataCorrupted, "", "version"},
        {"an empty channel preference", wiretest::decodeError<UpdateChannelPreference>, "{}", Kind::keyNotFound, "",
         ""},
        {"a canary channel", wiretest::decodeError<UpdateChannelSaveRequest>, R"({"channel":"canary"})",
         Kind::dataCorrupted, "", "channel"},
        {"a canary preference", wiretest::decodeError<UpdateChannelPreference>, R"({"channel":"canary"})",
         Kind::dataCorrupted, "", "channel"},
        {"update preferences with one more key", wiretest::decodeError<UpdatePreferencesSaveRequest>,
         R"({"enabled":true,"x":1})", Kind::dataCorrupted, unsupported, ""},
        // Appearance.
        {"schema 2 without background and font", wiretest::decodeError<SaveAppearanceRequest>,
         R"({"appearance":{"schemaVersion":2,"mode":"dark","accent":"forest","flairVisible":true,"stickers":[],)"
         R"("strokes":[]},"expectedRevision":"r"})",
         Kind::dataCorrupted, noVariant, "appearance"},
        {"a legacy accent beyond the three", wiretest::decodeError<LegacyAppearance>,
         R"({"schemaVersion":1,"mode":"dark","accent":"cobalt","flairVisible":true,"stickers":[],"strokes":[]})",
         Kind::dataCorrupted, "", "accent"},
        {"a snapshot with a null issue", wiretest::decodeError<AppearanceSnapshot>,
         R"({"appearance":)" + appearance + R"(,"revision":"r","writable":true,"issue":null})", Kind::valueNotFound, "",
         "issue"},
        {"a point with one more key", wiretest::decodeError<AppearanceSnapshot>,
         R"({"appearance":{"schemaVersion":2,"mode":"system","accent":"mulberry","background":"composition",)"
         R"("font":"system","flairVisible":true,"stickers":[],"strokes":[{"id":"k","color":"ink","width":1,)"
         R"("points":[{"x":0,"y":0},{"x":0,"y":0,"z":0}]}]},"revision":"r","writable":true})",
         Kind::dataCorrupted, unsupported, "appearance.strokes[0].points[1]"},
        // Journals.
        {"null meeting ids", wiretest::decodeError<JournalCreateRequest>,
         R"({"name":"N","theme":"orbit","meetingIds":null})", Kind::valueNotFound, "", "meetingIds"},
        {"a journal request with a second key", wiretest::decodeError<JournalRequest>,
         R"({"journalId":"j","name":"n"})", Kind::dataCorrupted, unsupported, ""},
        {"a theme with an underscore", wiretest::decodeError<JournalThemeRequest>,
         R"({"journalId":"j","theme":"solid_ink"})", Kind::dataCorrupted, "", "theme"},
        {"a day that does not exist", wiretest::decodeError<JournalReading>,
         R"({"nowMs":1,"journal":{"id":"j1","name":"N","theme":"orbit","createdAt":"2024-02-30T10:00:00Z",)"
         R"("meetingCount":0,"follows":false},"meetings":[],"earlier":[],"withoutBrief":[]})",
         Kind::dataCorrupted, invalidDate, "journal.createdAt"},
        {"an entry without its segment count", wiretest::decodeError<JournalMeeting>,
         R"({"entry":{"id":"m","title":"T","startedAt":"2024-05-01T10:00:00Z","endedAt":null,"durationMs":null,)"
         R"("recordingStatus":"completed","transcriptStatus":"completed"},"joinedAt":"2024-05-01T11:00:00Z"})",
         Kind::keyNotFound, "", "entry"},
        {"a fractional occurrence start", wiretest::decodeError<JournalRecordingStartedRequest>,
         R"({"meetingId":"m","calendarId":"c","seriesId":"s","occurrenceStartMs":1.5,"recurring":true,"title":"T"})",
         Kind::dataCorrupted, "", "occurrenceStartMs"},
        {"recurring as text", wiretest::decodeError<JournalRecordingStartedRequest>,
         R"({"meetingId":"m","calendarId":"c","seriesId":"s","occurrenceStartMs":1,"recurring":"true","title":"T"})",
         Kind::typeMismatch, "", "recurring"},
        {"a membership with a bad theme", wiretest::decodeError<JournalMemberships>,
         R"({"meetings":{"a1":{"journalIds":[],"theme":"orbit"},"b1":{"journalIds":[],"theme":"Orbit"}}})",
         Kind::dataCorrupted, "", "meetings.b1.theme"},
    };
    // The table is only data up to this point; the shared checker goes through the rows, so a new
    // refusal needs a row and no code of its own.
    wiretest::expectRefusals(cases);
}

// Feeds each record its keys in another order, or a minimal form, and compares the written text
// character by character. The comparison is on text because two JSON objects with the same members
// would compare alike whatever their order. The rows also fix what is written for missing values:
// a null that was read comes back as null, as in {"directory":null}, and an optional key that was
// not read is not added.
TEST(AccountSettingsJournalRecords, KeysAreWrittenInDeclaredOrder) {
    struct Case {
        // A plain function pointer, so rows for unrelated record types fit in one array. Each row
        // names its own instantiation of writtenInOrder, which takes JSON text and returns the
        // text written from the decoded record.
        std::string (*written)(std::string_view);
        std::string input;
        std::string expected;
    };
    // Nested records are ordered too: in the first row percent, locale and remainingSeconds are
    // rearranged inside progress. Lists are not sorted, so the journal ids j2, j1 stay in that
    // order even in the row where the surrounding meetings move from b1, a1 to a1, b1.
    const Case cases[] = {
        {wiretest::writtenInOrder<UiTranscriptionPrepareProgress>,
         R"({"progress":{"remainingSeconds":null,"percent":5,"locale":"de-DE"}})",
         R"({"progress":{"locale":"de-DE","percent":5,"remainingSeconds":null}})"},
        {wiretest::writtenInOrder<ShellMainRequest>,
         R"({"params":{"fileName":"","format":"markdown","content":"brief"},"method":"saveExportFile","requestId":"r1"})",
         R"({"requestId":"r1","method":"saveExportFile","params":{"content":"brief","format":"markdown","fileName":""}})"},
        {wiretest::writtenInOrder<ShellChosenFolder>, R"({"directory":null})", R"({"directory":null})"},
        {wiretest::writtenInOrder<ShellChosenFolder>, R"({"bookmark":"b","directory":"/d"})",
         R"({"directory":"/d","bookmark":"b"})"},
        {wiretest::writtenInOrder<ShellSaveExportFile>, R"({"filePath":null})", R"({"filePath":null})"},
        {wiretest::writtenInOrder<ShellRespondRequest>, R"({"result":null,"requestId":"r1"})",
         R"({"requestId":"r1","result":null})"},
        {wiretest::writtenInOrder<LibrarySessionOpenRequest>, R"({"root":"/r"})", R"({"root":"/r"})"},
        {wiretest::writtenInOrder<LibrarySessionOpenRequest>,
         R"({"message":"m","audio":)" + stores + R"(,"root":"/r"})",
         R"({"root":"/r","audio":)" + stores + R"(,"message":"m"})"},
        {wiretest::writtenInOrder<LibrarySessionOpenRequestAudioWindow>, R"({"store":"w"})", R"({"store":"w"})"},
        {wiretest::writtenInOrder<LibrarySessionOpenResult>, R"({"unpersisted":0})", R"({"unpersisted":0})"},
        {wiretest::writtenInOrder<AccountOpenRequest>, R"({"source":"none"})", R"({"source":"none"})"},
        {wiretest::writtenInOrder<AccountOpenRequest>, R"({"source":"production"})", R"({"source":"production"})"},
        {wiretest::writtenInOrder<AccountUserRecord>, R"({"email":null,"name":null,"id":"u"})",
         R"({"id":"u","name":null,"email":null})"},
        {wiretest::writtenInOrder<AccountChanged>, R"({"snapshot":{"error":null,"user":null,"status":"signed-out"}})",
         R"({"snapshot":{"status":"signed-out","user":null,"error":null}})"},
        {wiretest::writtenInOrder<AccountMainRequestValue1Params>,
         R"({"config":{"scopes":["openid"],"clientId":"c","issuer":"i"},"operation":"signIn"})",
         R"({"operation":"signIn","config":{"issuer":"i","clientId":"c","scopes":["openid"]}})"},
        {wiretest::writtenInOrder<OnboardingSnapshotRecord>,
         R"({"error":null,"page":"ai","status":"active","version":1})",
         R"({"version":1,"status":"active","page":"ai","error":null})"},
        {wiretest::writtenInOrder<UpdateChannelPreference>, R"({"channel":null})", R"({"channel":null})"},
        {wiretest::writtenInOrder<UpdatePreferences>, R"({"enabled":true,"schemaVersion":1})",
         R"({"schemaVersion":1,"enabled":true})"},
        {wiretest::writtenInOrder<SaveAppearanceRequest>,
         R"({"expectedRevision":"r","appearance":)" + legacyAppearance + "}",
         R"({"appearance":)" + legacyAppearance + R"(,"expectedRevision":"r"})"},
        {wiretest::writtenInOrder<AppearanceSnapshot>,
         R"({"writable":true,"revision":"r","appearance":)" + appearance + "}",
         R"({"appearance":)" + appearance + R"(,"revision":"r","writable":true})"},
        {wiretest::writtenInOrder<JournalCreateRequest>, R"({"theme":"orbit","name":"N"})",
         R"({"name":"N","theme":"orbit"})"},
        {wiretest::writtenInOrder<JournalShelf>, R"({"journals":[],"nowMs":1})", R"({"nowMs":1,"journals":[]})"},
        {wiretest::writtenInOrder<JournalSummary>,
         R"({"follows":false,"meetingCount":0,"createdAt":"2024-05-01T10:00:00Z","theme":"orbit","name":"N","id":"j1"})",
         journalSummary},
        {wiretest::writtenInOrder<JournalBriefItem>, R"({"text":"t"})", R"({"text":"t"})"},
        {wiretest::writtenInOrder<JournalBriefItem>, R"({"startMs":1500,"detail":"Owner: Ana","text":"t"})",
         R"({"text":"t","detail":"Owner: Ana","startMs":1500})"},
        // Memberships are written by meeting id, whatever order they came in.
        {wiretest::writtenInOrder<JournalMemberships>,
         R"({"meetings":{"b1":{"theme":"orbit","journalIds":["j1"]},"a1":{"theme":"doodles","journalIds":["j2","j1"]}}})",
         R"({"meetings":{"a1":{"journalIds":["j2","j1"],"theme":"doodles"},"b1":{"journalIds":["j1"],"theme":"orbit"}}})"},
        {wiretest::writtenInOrder<JournalMemberships>, R"({"meetings":{}})", R"({"meetings":{}})"},
    };
    for (const Case& c : cases) {
        // The rows have no label, so the input is printed to tell which one failed. EXPECT lets
        // the remaining rows run after a mismatch.
        EXPECT_EQ(c.written(c.input), c.expected) << c.input;
    }
}

// Checks the shell union from two sides. Decoding through the union must choose the alternative at
// the frame's own position, and decoding the same frame with each alternative directly must
// succeed for that one alone. The second check matters because a union that takes the first match
// would hide two alternatives that both accept a frame.
TEST(AccountSettingsJournalRecords, EveryShellFrameDecodesAsItsOwnAlternativeOnly) {
    using Decodes = bool (*)(const JSONValue&);
    // Position j holds the decoder of ShellMainRequestValue j, which is also the index that the
    // union's variant reports. The frames below follow the same order, so a new alternative
    // belongs at the same position in both tables.
    const Decodes alternatives[] = {
        settingsDecodes<ShellMainRequestValue0>,  settingsDecodes<ShellMainRequestValue1>,
        settingsDecodes<ShellMainRequestValue2>,  settingsDecodes<ShellMainRequestValue3>,
        settingsDecodes<ShellMainRequestValue4>,  settingsDecodes<ShellMainRequestValue5>,
        settingsDecodes<ShellMainRequestValue6>,  settingsDecodes<ShellMainRequestValue7>,
        settingsDecodes<ShellMainRequestValue8>,  settingsDecodes<ShellMainRequestValue9>,
        settingsDecodes<ShellMainRequestValue10>, settingsDecodes<ShellMainRequestValue11>,
        settingsDecodes<ShellMainRequestValue12>,
    };
    // The params each sender passes, in the order of the alternatives.
    const std::pair<const char*, const char*> frames[] = {
        {"loginItem", "{}"},
        {"setLoginItem", R"({"openAtLogin":false})"},
        {"openMeeting", R"({"url":"https://meet.example.com/abc"})"},
        {"recordingAccess", "{}"},
        {"requestMicrophone", "{}"},
        {"openSystemSettings", R"({"target":"apple-intelligence"})"},
        {"copyText", R"({"text":"Weekly sync"})"},
        {"saveExportFile", R"({"content":"transcript","format":"text","fileName":"Weekly sync.txt"})"},
        {"chooseLibraryFolder", R"({"defaultPath":"/home/ana/Recordings"})"},
        {"chooseMeetingFolder", "{}"},
        {"switchLibrary", R"({"directory":"/home/ana/Other"})"},
        {"endFolderAccess", "{}"},
        {"reloadWindow", "{}"},
    };
    // Stops the build when a row is added to one table but not to the other, which would otherwise
    // let the loops read past the shorter one. It compares only the lengths; rows in the wrong
    // order are caught by the index check at run time.
    static_assert(std::size(frames) == std::size(alternatives));
    for (std::size_t i = 0; i < std::size(frames); ++i) {
        // Adds the method name to each failure inside this pass of the loop, including those from
        // the inner loop, which print only j.
        SCOPED_TRACE(frames[i].first);
        // Splices the method and its params into a complete frame. The method is wrapped in
        // std::string because two C strings can't be joined with a plus sign; the params can then
        // be appended as they are.
        JSONValue frame = wiretest::json(R"({"requestId":"0b6f3c1e-2a4d-4f6e-8b1a-9c3d5e7f9a1b","method":")" +
                                         std::string(frames[i].first) + R"(","params":)" + frames[i].second + "}");
        ShellMainRequest decoded = ShellMainRequest::decode(frame);
        EXPECT_EQ(decoded.value.index(), i);
        // A round trip through encoded must give an equal union, so both the chosen alternative
        // and its fields have to survive. Comparing whole values also covers the params, which the
        // index check doesn't look at.
        EXPECT_EQ(ShellMainRequest::decode(decoded.encoded()), decoded);
        for (std::size_t j = 0; j < std::size(alternatives); ++j) {
            // With thirteen frames and thirteen decoders this makes 169 checks, of which 13 expect
            // success. loginItem, recordingAccess and endFolderAccess, for instance, all carry
            // empty params and differ only in the method, so each record must check its method
            // text and not just the shape of the frame.
            EXPECT_EQ(alternatives[j](frame), i == j) << j;
        }
    }
    // The params of a login-item request must be there, as the refusal rows show, but their
    // content is not restricted: a list, a number and even null are accepted where an object is
    // usual. Tightening this would turn such frames into no-variant failures.
    for (const char* params : {"[]", "1", "null"}) {
        // value0 gives a pointer, null when the union holds another alternative. The decoded union
        // is a temporary, so the pointer is compared within the same expression and not kept.
        EXPECT_NE(ShellMainRequest::decode(
                      wiretest::json(R"({"requestId":"r1","method":"loginItem","params":)" + std::string(params) + "}"))
                      .value0(),
                  nullptr)
            << params;
    }
    // The wire spelling has a hyphen while the enumerator is computerAudio. The refusal table
    // sends the enumerator's spelling and expects no variant, so the two tests together fix which
    // one travels. The union is kept in a variable because the pointer into it is used again
    // below.
    auto target = ShellMainRequest::decode(
        wiretest::json(R"({"requestId":"r1","method":"openSystemSettings","params":{"target":"computer-audio"}})"));
    // ASSERT ends the test here if another alternative was chosen; the next line would otherwise
    // follow a null pointer.
    ASSERT_NE(target.value5(), nullptr);
    EXPECT_EQ(target.value5()->params.target, ShellMainRequestValue5ParamsTarget::computerAudio);
}

// Covers what decoded objects hold in memory, which written text alone does not show: the
// alternative a union chose, and whether a field is absent, null or set. Nullable but required
// fields use an optional that is empty for null, while fields that may be left out have isAbsent
// and isPresent.
TEST(AccountSettingsJournalRecords, UnionsAndPresenceKeepWhatWasRead) {
    // Each alternative of the recording update travels inside the UI notification.
    const char* updates[] = {
        R"({"revision":3,"kind":"state","state":{"revision":12,"phase":"idle"}})",
        R"({"revision":7,"kind":"levels","microphone":0.25,"systemAudio":0})",
        R"({"revision":8,"kind":"transcription","event":{"type":"status","status":"completed","sessionId":"s1"}})",
        R"({"revision":1,"kind":"capture-ended","source":"system-audio"})",
        R"({"revision":10,"kind":"capture-error","message":""})",
    };
    for (std::size_t i = 0; i < std::size(updates); ++i) {
        auto update = UiRecordingUpdate::decode(wiretest::json(R"({"update":)" + std::string(updates[i]) + "}"));
        // The position in the list above is the expected variant index: state is 0, levels 1,
        // transcription 2, capture-ended 3 and capture-error 4. Reordering the list or the union's
        // alternatives breaks this check even if each update still decodes.
        EXPECT_EQ(update.update.value.index(), i) << updates[i];
    }

    // The source text picks the alternative, and production is accepted without further keys. With
    // a workspace added, the same source is refused in the table above, so alternatives are told
    // apart by their whole key set and not by source alone.
    EXPECT_NE(AccountOpenRequest::decode(wiretest::json(R"({"source":"production"})")).value0(), nullptr);
    EXPECT_NE(AccountOpenRequest::decode(wiretest::json(R"({"source":"none"})")).value2(), nullptr);
    EXPECT_NE(AccountOpenRequest::decode(
                  wiretest::json(R"({"source":"stand-in","config":{"issuer":"i","clientId":"c","scopes":[]}})"))
                  .value3(),
              nullptr);
    // Name and email may be null but not missing: the refusal table rejects a user with only an
    // id. Null becomes an empty optional.
    auto user = AccountUserRecord::decode(wiretest::json(R"({"id":"u","name":null,"email":null})"));
    EXPECT_EQ(user.name, std::nullopt);
    // Built in C++ rather than decoded, to show the writing side: empty optionals for user and
    // error are written as null and not dropped. Without those keys the text could not be read
    // back.
    EXPECT_EQ(AccountSnapshotRecord(AccountSnapshotStatus::signedOut, std::nullopt, std::nullopt).ordered().compact(),
              R"({"status":"signed-out","user":null,"error":null})");
    // The refresh token follows the same rule: null is accepted here, while tokens without that
    // key are refused. The expiry time is far beyond the 32-bit range, so it must be read as a
    // wider number.
    auto tokens = AccountMainRequestValue1ParamsTokens::decode(
        wiretest::json(R"({"accessToken":"a","refreshToken":null,"expiresAt":1714557600000})"));
    EXPECT_EQ(tokens.refreshToken, std::nullopt);
    auto bare = AccountRespondRequest::decode(wiretest::json(R"({"requestId":"r"})"));
    // An answer with only a request id is valid; neither the result nor the error is required.
    EXPECT_TRUE(bare.result.isAbsent());
    EXPECT_TRUE(bare.error.isAbsent());
    auto nullResult = AccountRespondRequest::decode(wiretest::json(R"({"requestId":"r","result":null})"));
    // A result of null is a real answer and must stay different from no result at all. The
    // presence check comes first with ASSERT because value is read on the next line.
    ASSERT_TRUE(nullResult.result.isPresent());
    EXPECT_TRUE(nullResult.result.value().isNull());
    // Equality must see the difference between absent and null as well; otherwise a comparison or
    // a round trip could lose it unnoticed.
    EXPECT_NE(bare, nullResult);
    // The record does not make result and error exclude each other. Both are kept as they were
    // read, so code that handles an answer has to decide which one counts.
    auto both = ShellRespondRequest::decode(wiretest::json(R"({"requestId":"r1","result":true,"error":"Cancelled."})"));
    EXPECT_TRUE(both.result.isPresent());
    EXPECT_TRUE(both.error.isPresent());

    auto legacy = SaveAppearanceRequest::decode(
        wiretest::json(R"({"appearance":)" + legacyAppearance + R"(,"expectedRevision":"r"})"));
    // The schema 1 text lands in the second alternative and the schema 2 text in the first. They
    // can't be confused, because the version numbers differ and the refusal table shows that
    // schema 2 without background and font fits neither.
    ASSERT_NE(legacy.appearance.value1(), nullptr);
    EXPECT_EQ(legacy.appearance.value1()->accent, LegacyAppearanceAccent::forest);
    auto current =
        SaveAppearanceRequest::decode(wiretest::json(R"({"appearance":)" + appearance + R"(,"expectedRevision":"r"})"));
    EXPECT_NE(current.appearance.value0(), nullptr);

    auto session = LibrarySessionOpenRequest::decode(wiretest::json(R"({"root":"/r"})"));
    // Only root is needed to open a session. Audio and message may be left out but not set to
    // null, which the refusal table checks for message.
    EXPECT_TRUE(session.audio.isAbsent());
    EXPECT_TRUE(session.message.isAbsent());
    auto journal = JournalCreateRequest::decode(wiretest::json(R"({"name":"N","theme":"solid-ink"})"));
    EXPECT_TRUE(journal.meetingIds.isAbsent());
    // The hyphenated theme maps to solidInk; the refusal table sends the same words with an
    // underscore and expects a failure at theme.
    EXPECT_EQ(journal.theme, JournalTheme::solidInk);
    auto item = JournalBriefItem::decode(wiretest::json(R"({"text":"t","startMs":1500})"));
    // 1500 has an exact floating-point value, so comparing with EXPECT_EQ is sound here; a
    // fraction such as 0.1 would need more care.
    EXPECT_EQ(item.startMs.value(), 1500.0);
    EXPECT_TRUE(item.detail.isAbsent());
    auto summary = JournalSummary::decode(wiretest::json(journalSummary));
    EXPECT_FALSE(summary.follows);
    // The optional members that journalSummary leaves out must all decode as absent. They share
    // one check, with lastMeetingAt on its own line below.
    EXPECT_TRUE(summary.series.isAbsent() && summary.meets.isAbsent() && summary.next.isAbsent());
    EXPECT_TRUE(summary.lastMeetingAt.isAbsent());
}

// Fixes the wire texts of the enumerations and the order in which their cases are listed, and
// shows that a C++ case name and its wire text can differ.
TEST(AccountSettingsJournalRecords, ValueSetsListTheirCasesInDeclaredOrder) {
    std::vector<std::string> themes;
    for (JournalTheme theme : journalThemeAllCases) themes.emplace_back(rawValue(theme));
    // The whole list is compared, so adding, removing, renaming or moving a theme fails here and
    // has to be a deliberate change to the protocol.
    EXPECT_EQ(themes, (std::vector<std::string>{"composition", "terrazzo", "orbit", "doodles", "solid-ink",
                                                "solid-sage", "solid-clay", "solid-sky"}));
    // The same case name has two wire spellings: the source of an open request has a hyphen, the
    // method of a main request is in camel case. The refusal table swaps them and expects both to
    // fail, so the two enumerations can't share one conversion.
    EXPECT_EQ(rawValue(AccountOpenRequestValue3Source::standIn), "stand-in");
    EXPECT_EQ(rawValue(AccountMainRequestValue1Method::standIn), "standIn");
    EXPECT_EQ(rawValue(ShellMainRequestValue7Method::saveExportFile), "saveExportFile");
    EXPECT_EQ(rawValue(ShellMainRequestValue5ParamsTarget::appleIntelligence), "apple-intelligence");
    // value0 names the first case and says nothing about the number it stands for: it is 1 for the
    // legacy schema and 2 for the current one.
    EXPECT_EQ(rawValue(LegacyAppearanceSchemaVersion::value0), 1);
    EXPECT_EQ(rawValue(AppearanceSchemaVersion::value0), 2);
    // The refusal table's row with a fourth accent, cobalt, relies on this count; a legacy accent
    // added later would change both places.
    EXPECT_EQ(std::size(legacyAppearanceAccentAllCases), 3u);
    // The lookup is case-sensitive and answers an unknown text with an empty optional instead of
    // throwing. The decoder reports the same text, Applied, as corrupted data at status.
    EXPECT_EQ(uiTitleSuggestionFinishedStatusFromRawValue("Applied"), std::nullopt);
    EXPECT_EQ(accountSnapshotStatusFromRawValue("signed-in"), AccountSnapshotStatus::signedIn);
}

// Looks up definitions by name in the schema resource itself, so renaming a definition without its
// users shows up here and not at run time.
TEST(AccountSettingsJournalRecords, HandlersFindTheirDefinitionsByName) {
    JSONValue schema = JSONValue::parse(protocolResourceText("core.schema", "json"));
    // Indexing gives a pointer into schema, null when the name is missing. The parsed schema must
    // therefore outlive defs, which is why it is held in a variable of its own.
    const JSONValue* defs = schema["$defs"];
    // The definitions are dereferenced on each lookup below, so the test can't go on without them.
    ASSERT_NE(defs, nullptr);
    const char* const names[] = {
        "UiRequest",
        "ShellRespondRequest",
        "LibrarySessionOpenRequest",
        "AccountOpenRequest",
        "AccountRespondRequest",
        "OnboardingInitializeRequest",
        "OnboardingSelectPageRequest",
        "UpdatePreferencesSaveRequest",
        "UpdateChannelSaveRequest",
        "RendererHealthRecordRequest",
        "Appearance",
        "LegacyAppearance",
        "SaveAppearanceRequest",
        "RecoverAppearanceRequest",
        "JournalCreateRequest",
        "JournalRenameRequest",
        "JournalThemeRequest",
        "JournalRequest",
        "JournalMeetingsRequest",
        "JournalMeetingRequest",
        "JournalRecordingStartedRequest",
    };
    // Makes a change in the length of the list a conscious step: a name removed by accident fails
    // here, although the loop would pass with the rest.
    EXPECT_EQ(std::size(names), 21u);
    for (const char* name : names) {
        EXPECT_NE((*defs)[name], nullptr) << name;
    }
    // The generated records keep the definition names of the account and setup areas.
    for (const char* name : {"AccountUser", "AccountSnapshot", "OnboardingSnapshot"}) {
        EXPECT_NE((*defs)[name], nullptr) << name;
    }
    // The suffix Record belongs to the C++ type, such as AccountUserRecord; the schema calls the
    // same thing AccountUser. A lookup by the C++ name must find nothing.
    EXPECT_EQ((*defs)["AccountUserRecord"], nullptr);
    // A name that differs from JournalRequest by one letter gives null. This shows that the
    // lookups above can fail and don't accept near matches.
    EXPECT_EQ((*defs)["JournalsRequest"], nullptr);
}

// Decoding errors may end up in logs or answers, so their text must not repeat what was in the
// input. The first input has a readable access token beside an expiry time of the wrong type. The
// second also uses the token text as the name of an unknown key, so an unsupported-fields error
// must not quote key names either.
TEST(AccountSettingsJournalRecords, DecodingFailuresNeverQuoteTheValue) {
    const char* inputs[] = {
        R"({"accessToken":"sk-secret","refreshToken":null,"expiresAt":"soon"})",
        R"({"accessToken":"sk-secret","refreshToken":"soon","expiresAt":1.5,"sk-secret":1})",
    };
    for (const char* input : inputs) {
        auto error = wiretest::decodeError<AccountMainRequestValue1ParamsTokens>(input);
        // Without an error there would be no message to search, and the checks below would prove
        // nothing. ASSERT also guards the dereference that follows.
        ASSERT_TRUE(error.has_value()) << input;
        const std::string what = error->what();
        // Searching the complete message covers its path and its wording alike, and the message is
        // printed if the text is found.
        EXPECT_EQ(what.find("sk-secret"), std::string::npos) << what;
        EXPECT_EQ(what.find("soon"), std::string::npos) << what;
    }
}

}  // namespace
}  // namespace orvane
