/*
 * Tests the gateway at three depths: called directly, through the frames of an in-process server,
 * and through the built executable. In the server tests a request goes out as a frame, the gateway
 * calls the core through a wrapper that can hold, fail, answer or log each call, and the reply is
 * found by its id. Questions to the shell appear as "shell.request" notifications, which the test
 * answers with "shell.respond" calls while the first call still waits. Many checks count frames or
 * rely on their order, so an extra notification on a path can break a test that seems unrelated to
 * it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Threads/CoreForeground.hpp"
#include "CoreDomain/Threads/CoreThreadName.hpp"
#include "CoreDomain/UI/UIAccountMethods.hpp"
#include "CoreDomain/UI/UIAnalysisServiceMethods.hpp"
#include "CoreDomain/UI/UIAssistantMethods.hpp"
#include "CoreDomain/UI/UIExportMethods.hpp"
#include "CoreDomain/UI/UIGatewayRig.hpp"
#include "CoreDomain/UI/UIGenerationMethods.hpp"
#include "CoreDomain/UI/UIJournalsMethods.hpp"
#include "CoreDomain/UI/UILibrarySession.hpp"
#include "CoreDomain/UI/UIMeetingAnalysisMethods.hpp"
#include "CoreDomain/UI/UIMeetingsMethods.hpp"
#include "CoreDomain/UI/UIRecordingMethods.hpp"
#include "CoreDomain/UI/UISavedAudioMethods.hpp"
#include "CoreDomain/UI/UISetupMethods.hpp"
#include "CoreDomain/UI/UIStorageMethods.hpp"
#include "CoreDomain/UI/UITopicsPanelMethods.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/MutexLock.hpp"
#include "support/ThreadTraits.hpp"
#include "support/TestHandlers.hpp"
#include "support/BuildPaths.hpp"

namespace orvane::ui_gateway_test {
namespace {

using testing::CoreShell;
using ui_test::Async;
using ui_test::refusal;

// Both identifiers are well-formed UUIDs, because the gateway refuses or drops other ones before
// the behaviour under test is reached.
constexpr const char* kMeeting = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kAttempt = "9f8e7d6c-5b4a-4c3d-8e2f-1a0b9c8d7e6f";
// The single wording for a failed account call; the tests below make the core fail with other
// texts and expect this one.
constexpr const char* kAccountFailed = "The account action could not be completed. Try again.";

// Keeps the table's order, so comparing two results checks the order as well as the members.
std::vector<std::string> names(const std::vector<CoreMethod>& table) {
    std::vector<std::string> found;
    for (const auto& entry : table) found.push_back(entry.name);
    return found;
}

// --- the method table ---

TEST(GatewayTableTest, IsTheFamiliesInTheirFixedOrderTheSameOnEveryRead) {
    GatewayRig rig;
    UIGatewayHandler& gateway = *rig.gateway;
    // The table is read twice and compared, since a caller may read it at any time and must find
    // the same order.
    const auto first = names(gateway.methods());
    EXPECT_EQ(first, names(gateway.methods()));
    // A set drops repeated names, so equal sizes prove that each name occurs once.
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), first.size()) << "a name appears twice";

    std::vector<std::string> expected;
    // Builds the expected table from the families' own entries; the order of the calls below is
    // the order under test.
    const auto append = [&](const std::vector<CoreMethod>& family) {
        for (const auto& name : names(family)) expected.push_back(name);
    };
    append(UILibrarySession::entries(gateway));
    append(UIAnalysisServiceMethods::entries(gateway));
    append(UITopicsPanelMethods::entries(gateway));
    append(UIMeetingsMethods::entries(gateway));
    append(UIGenerationMethods::entries(gateway));
    append(UIMeetingAnalysisMethods::entries(gateway));
    append(UISavedAudioMethods::entries(gateway));
    append(UIAssistantMethods::entries(gateway));
    append(UIRecordingMethods::entries(gateway));
    append(UIAccountMethods::entries(gateway));
    append(UISetupMethods::entries(gateway));
    append(UIExportMethods::entries(gateway));
    append(UIStorageMethods::entries(gateway));
    append(UIJournalsMethods::entries(gateway));
    EXPECT_EQ(first, expected);

    // Some families are also written out by name, because the comparison above would still hold if
    // a family lost a method or renamed one.
    EXPECT_EQ(names(UILibrarySession::entries(gateway)),
              (std::vector<std::string>{"library.session.open", "library.session.close"}));
    EXPECT_EQ(
        names(UIAssistantMethods::entries(gateway)),
        (std::vector<std::string>{"ui.meetingAssistant.get", "ui.meetingAssistant.save", "ui.meetingAssistant.mutate",
                                  "ui.meetingAssistant.requestCalendarAccess", "ui.meetingAssistant.listOccurrences",
                                  "ui.meetingAssistant.resolveReminder", "ui.meetingAssistant.joinOccurrence",
                                  "ui.meetingAssistant.testReminder", "ui.calendar.next", "ui.calendar.calendars",
                                  "ui.calendar.planner", "ui.calendar.plan", "shell.respond"}));
    EXPECT_EQ(names(UIAccountMethods::entries(gateway)),
              (std::vector<std::string>{"ui.account.get", "ui.account.start", "ui.account.cancel", "ui.account.signOut",
                                        "ui.account.revalidate"}));
    // An Ordered body takes its params as a JSValue and answers through a CoreReply; an entry with
    // another kind of body would fail here under its own name.
    for (const auto& entry : gateway.methods())
        EXPECT_TRUE(std::holds_alternative<CoreMethod::Ordered>(entry.body)) << entry.name;
}

// The whole table in literal form: adding, moving, renaming or removing a method means changing
// this list and the count below it.
TEST(GatewayTableTest, HoldsEveryRendererMethodOnceInTheIndexOrder) {
    GatewayRig rig;
    const std::vector<std::string> expected{
        "library.session.open",
        "library.session.close",
        "ui.meetingCategories.readiness",
        "ui.meetingCategories.get",
        "ui.meetingCategories.start",
        "ui.meetingCategories.cancel",
        "ui.meetingCategories.update",
        "ui.meetingTopics.readiness",
        "ui.meetingTopics.get",
        "ui.meetingTopics.start",
        "ui.meetingTopics.cancel",
        "ui.meetingTopics.update",
        "ui.meetingChapters.readiness",
        "ui.meetingChapters.get",
        "ui.meetingChapters.start",
        "ui.meetingChapters.cancel",
        "ui.meetingChapters.update",
        "ui.meetingTopics.topics",
        "ui.meetingTopics.change",
        "ui.meetingTopics.analyze",
        "ui.meetingTopics.stop",
        "ui.meetings.list",
        "ui.meetings.get",
        "ui.meetings.read",
        "ui.meetings.readBrief",
        "ui.meetings.describe",
        "ui.meetings.search",
        "ui.meetings.rename",
        "ui.meetings.correctTranscript",
        "ui.meetings.segment",
        "ui.meetings.suggestTitle",
        "ui.generation.getCapabilities",
        "ui.generation.getBriefPreferences",
        "ui.generation.saveBriefPreferences",
        "ui.generation.getSettings",
        "ui.generation.saveSettings",
        "ui.generation.removeSettings",
        "ui.generation.testConnection",
        "ui.generation.listMeetings",
        "ui.generation.listSummaries",
        "ui.generation.saveSummary",
        "ui.generation.retryTitle",
        "ui.generation.listJobs",
        "ui.generation.enqueue",
        "ui.generation.retryJob",
        "ui.generation.cancelJob",
        "ui.generation.getAppleStatus",
        "ui.generation.getCodexStatus",
        "ui.generation.getClaudeStatus",
        "ui.generation.getCustomStatus",
        "ui.generation.connectCodex",
        "ui.generation.connectClaude",
        "ui.generation.checkSettings",
        "ui.generation.briefTarget",
        "ui.generation.cancelCodexConnection",
        "ui.generation.cancelClaudeConnection",
        "ui.generation.generate",
        "ui.generation.cancel",
        "ui.meetingAnalysis.getPreferences",
        "ui.meetingAnalysis.savePreferences",
        "ui.meetingAnalysis.list",
        "ui.meetingAnalysis.enqueue",
        "ui.meetingAnalysis.retry",
        "ui.meetingAnalysis.run",
        "ui.meetingAnalysis.cancel",
        "ui.playback.get",
        "ui.audioCleanup.getSettings",
        "ui.audioCleanup.setEnabled",
        "ui.audioCleanup.get",
        "ui.audioCleanup.run",
        "ui.audioCleanup.cancel",
        "ui.reprocessing.begin",
        "ui.reprocessing.observe",
        "ui.reprocessing.cancel",
        "ui.meetingSpeakers.readiness",
        "ui.meetingSpeakers.get",
        "ui.meetingSpeakers.start",
        "ui.meetingSpeakers.finish",
        "ui.meetingSpeakers.cancel",
        "ui.meetingSpeakers.update",
        "ui.meetingSpeakers.assign",
        "ui.meetingSpeakers.names",
        "ui.meetingSpeakers.rename",
        "ui.meetingSpeakers.correct",
        "ui.meetings.reconcileTranscript",
        "ui.meetingAssistant.get",
        "ui.meetingAssistant.save",
        "ui.meetingAssistant.mutate",
        "ui.meetingAssistant.requestCalendarAccess",
        "ui.meetingAssistant.listOccurrences",
        "ui.meetingAssistant.resolveReminder",
        "ui.meetingAssistant.joinOccurrence",
        "ui.meetingAssistant.testReminder",
        "ui.calendar.next",
        "ui.calendar.calendars",
        "ui.calendar.planner",
        "ui.calendar.plan",
        "shell.respond",
        "ui.recording.getHostedState",
        "ui.recording.startHosted",
        "ui.recording.stopHosted",
        "ui.recording.keepHosted",
        "ui.recording.getPreferences",
        "ui.recording.setPreferredMicrophone",
        "ui.recording.getCaptureSources",
        "ui.recording.listMicrophones",
        "ui.recording.getMeetingTitle",
        "ui.transcription.getAvailability",
        "ui.transcription.prepare",
        "ui.account.get",
        "ui.account.start",
        "ui.account.cancel",
        "ui.account.signOut",
        "ui.account.revalidate",
        "ui.onboarding.get",
        "ui.onboarding.skip",
        "ui.onboarding.complete",
        "ui.onboarding.restart",
        "ui.onboarding.selectPage",
        "ui.rendererHealth.report",
        "ui.appearance.get",
        "ui.appearance.save",
        "ui.appearance.recover",
        "ui.recordingSetup.get",
        "ui.recordingSetup.requestMicrophone",
        "ui.recordingSetup.openSettings",
        "ui.recordingSetup.dismissIntroduction",
        "ui.meetingExport.copy",
        "ui.meetingExport.save",
        "ui.storage.get",
        "ui.storage.chooseDirectory",
        "ui.storage.importMeeting",
        "ui.journals.list",
        "ui.journals.read",
        "ui.journals.memberships",
        "ui.journals.create",
        "ui.journals.rename",
        "ui.journals.setTheme",
        "ui.journals.remove",
        "ui.journals.addMeetings",
        "ui.journals.removeMeeting",
    };
    // The count stops the test first, so a line lost while editing the list is reported as such
    // and not as a long difference between two lists.
    ASSERT_EQ(expected.size(), 141u);
    EXPECT_EQ(names(rig.gateway->methods()), expected);
}

// --- failure wording ---

TEST(GatewayWordingTest, CutsAtWholeUserPerceivedCharacters) {
    // Man, woman and girl joined by two zero-width joiners: five code points in 18 bytes that a
    // reader sees as one character.
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one cluster
    // Three code points in five bytes, again seen as one character.
    const std::string marked = "e\xCC\x81\xCC\x82";  // e with two combining marks: one cluster
    struct Case {
        const char* name;
        std::string text;
        std::size_t count;
        std::string expected;
    };
    // The count is in seen characters, not bytes. 999 letters and the family make 1,000, so "tail"
    // goes and the result is 1,017 bytes long; with 1,000 letters before it, the family goes as a
    // whole. In the same way 511 letters and the marked letter fill a limit of 512.
    const std::vector<Case> cases = {
        {"long text to 1,000", std::string(1200, 'a'), 1000, std::string(1000, 'a')},
        {"long text to 512", std::string(1200, 'a'), 512, std::string(512, 'a')},
        {"short text unchanged", "Disk full.", 512, "Disk full."},
        {"family kept whole as the last character", std::string(999, 'a') + family + "tail", 1000,
         std::string(999, 'a') + family},
        {"family dropped whole past the cut", std::string(1000, 'a') + family, 1000, std::string(1000, 'a')},
        {"marked letter kept whole", std::string(511, 'a') + marked + "b", 512, std::string(511, 'a') + marked},
        {"marked letter dropped whole", std::string(512, 'a') + marked, 512, std::string(512, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(UIGatewayHandler::cut(c.text, c.count), c.expected) << c.name;
}

TEST(GatewayWordingTest, PassesOnlyUserFailuresAndShellTexts) {
    // The value keeps its own type inside the pointer, which matters because both functions under
    // test tell failures apart by type.
    const auto error = [](auto value) { return std::make_exception_ptr(value); };
    struct Case {
        const char* name;
        std::exception_ptr error;
        // Makes the function also refuse texts that are empty or hold a line break.
        bool checked;
        std::string expected;
    };
    // Only texts that come with -32000 reach the user; -32602 and errors without a code become the
    // generic text. The line separator case writes its text in two pieces because a hex escape
    // would otherwise take in the "b" that follows as one more digit.
    const std::vector<Case> passing = {
        {"-32000 passes", error(CoreRPCFailure("Disk full.", -32000)), false, "Disk full."},
        {"-32000 cut", error(CoreRPCFailure(std::string(1200, 'b'), -32000)), false, std::string(1000, 'b')},
        {"another code", error(CoreRPCFailure("Invalid params.", -32602)), false, "Generic."},
        {"no code, a time-out", error(std::runtime_error("timed out")), false, "Generic."},
        {"empty passes unchecked", error(CoreRPCFailure("", -32000)), false, ""},
        {"empty refused when checked", error(CoreRPCFailure("", -32000)), true, "Generic."},
        {"line break refused when checked", error(CoreRPCFailure("a\nb", -32000)), true, "Generic."},
        {"line separator refused when checked",
         error(CoreRPCFailure("a\xE2\x80\xA8"
                              "b",
                              -32000)),
         true, "Generic."},
        {"clean passes when checked", error(CoreRPCFailure("Busy.", -32000)), true, "Busy."},
    };
    for (const auto& c : passing) {
        // With a limit of 1,000, the text of 1,200 letters above comes back as its first 1,000.
        const UIGatewayError result = UIGatewayHandler::passed(c.error, 1000, "Generic.", c.checked);
        EXPECT_EQ(result, UIGatewayError(c.expected)) << c.name;
    }
    // Here the type decides and not the code: a CoreRPCFailure with -32000 still turns generic.
    // The text of an unanswered request is a CalendarError too, yet it is replaced, since it did
    // not come from the shell. The checked flag plays no part in these cases.
    const std::vector<Case> shell = {
        {"shell text passes", error(CalendarError("Access denied.", -32000)), false, "Access denied."},
        {"shell text cut", error(CalendarError(std::string(600, 'c'), -32000)), false, std::string(512, 'c')},
        {"unanswered is generic", error(CalendarError("Orvane did not answer. Try again.", -32000)), false, "Generic."},
        {"empty is generic", error(CalendarError("", -32000)), false, "Generic."},
        {"not a shell failure", error(CoreRPCFailure("Other.", -32000)), false, "Generic."},
    };
    for (const auto& c : shell)
        EXPECT_EQ(UIGatewayHandler::shellFailed(c.error, 512, "Generic."), UIGatewayError(c.expected)) << c.name;
}

TEST(GatewayHelpersTest, CheckRequestsAndMeetings) {
    GatewayRig rig;
    const auto gateway = rig.gateway;
    // Absent params and an object without keys both count as no params.
    for (const JSValue& empty : {JSValue(), JSValue(JSObject())}) EXPECT_TRUE(UIGatewayHandler::isEmpty(empty));
    // A key is enough to make an object non-empty, whatever it holds. The empty array, empty text,
    // zero and false are values of their own and do not pass for missing params.
    for (const JSValue& other :
         {JSValue::obj({{"request", JSValue()}}), JSValue(JSValue::Array{}), JSValue(""), JSValue(0), JSValue(false)})
        EXPECT_FALSE(UIGatewayHandler::isEmpty(other)) << other.compact();
    // emptyParams refuses with the wording its caller gives, noArguments with a fixed one; both
    // use the code -32000.
    EXPECT_EQ(refusal([] { UIGatewayHandler::emptyParams(JSValue(1), "Bad."); }),
              std::make_pair(std::string("Bad."), -32000));
    EXPECT_EQ(refusal([] {
                  UIGatewayHandler::noArguments(JSValue::obj({{"a", JSValue(1)}}));
              }),
              std::make_pair(std::string("Invalid meeting library request."), -32000));

    // The object under "request" is what comes back, so its one key is counted and not the
    // wrapper's.
    EXPECT_EQ(
        gateway->requestObject(JSValue::obj({{"request", JSValue::obj({{"meetingId", JSValue(kMeeting)}})}})).count(),
        1u);
    // Three ways to break the wrapper: a request that is no object, no request at all, and a
    // second key beside a good one.
    for (const JSValue& bad : {JSValue::obj({{"request", JSValue(3)}}), JSValue(JSObject()),
                               JSValue::obj({{"request", JSValue(JSObject())}, {"extra", JSValue(1)}})})
        EXPECT_EQ(refusal([&] { gateway->requestObject(bad); }),
                  std::make_pair(std::string("Invalid meeting library request."), -32000))
            << bad.compact();

    // Upper case is accepted and returned as it came, so a caller must not expect the identifier
    // in lower case.
    EXPECT_EQ(UIGatewayHandler::meetingId(JSObject{{"meetingId", JSValue("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D")}}),
              "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    // The same digits without hyphens are refused, and so is a number.
    for (const JSValue& bad : {JSValue("0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d"), JSValue(3)})
        EXPECT_EQ(refusal([&] {
                      UIGatewayHandler::meetingId(JSObject{{"meetingId", bad}});
                  }),
                  std::make_pair(std::string("Invalid meeting identifier."), -32000));

    // Has one key that the window's form leaves out and one, "x", that the gateway does not know.
    const JSValue meeting = JSValue::parse(
        R"({"id":"m","title":"t","startedAt":"s","transcriptDocument":{},"recordingStatus":"complete","x":1})");
    EXPECT_TRUE(UIGatewayHandler::isMeeting(meeting));
    // Refused because startedAt must be text; a number there means the value is not a meeting.
    EXPECT_FALSE(
        UIGatewayHandler::isMeeting(JSValue::parse(R"({"id":"m","title":"t","startedAt":1,"recordingStatus":"c"})")));
    // The transcript document is dropped while the unknown key and the order of the rest stay, so
    // new fields reach the window without a change here.
    EXPECT_EQ(UIGatewayHandler::windowMeeting(meeting).compact(),
              R"({"id":"m","title":"t","startedAt":"s","recordingStatus":"complete","x":1})");
    // A value that is not an object passes through as it is.
    EXPECT_EQ(UIGatewayHandler::windowMeeting(JSValue(3)).compact(), "3");

    // Exactly 64 hexadecimal digits in lower case: the same length in upper case and one digit
    // fewer are both refused.
    EXPECT_TRUE(UIGatewayHandler::isSha256(std::string(64, 'a')));
    EXPECT_FALSE(UIGatewayHandler::isSha256(std::string(64, 'A')));
    EXPECT_FALSE(UIGatewayHandler::isSha256(std::string(63, 'a')));
}

TEST(GatewayHelpersTest, LeasesCheckTheRootAgainAndAlwaysRelease) {
    GatewayRig rig;
    test::TempFolder library{"orvane-gw-lease"};
    const std::string root = library.path().string();
    // No library is open yet, so even a body that could succeed is refused.
    EXPECT_EQ(refusal([&] { rig.gateway->leased(root, [] { return JSValue(1); }); }),
              std::make_pair(std::string(UIGatewayHandler::libraryGone), -32000));
    {
        // The root is shared with the gateway's own threads, so the test takes the same lock to
        // set it.
        MutexLock guard(rig.gateway->lock);
        rig.gateway->root = root;
    }
    EXPECT_EQ(rig.gateway->leased(root, [] { return JSValue(1); }).compact(), "1");
    // With a slash at the end the path names the same folder, but it is another text and counts as
    // another library.
    EXPECT_EQ(refusal([&] { rig.gateway->leased(root + "/", [] { return JSValue(1); }); }).first,
              UIGatewayHandler::libraryGone)
        << "roots compare byte for byte";
    // A failure from the body comes out with its own wording and is not turned into the message
    // about a missing library.
    EXPECT_EQ(refusal([&] { rig.gateway->leased(root, []() -> JSValue { throw UIGatewayError("Body."); }); }).first,
              "Body.");
    // By now a lease was tried with no root, with the right root, with another root and with a
    // body that threw. One that stayed open on any of these ways would show here.
    EXPECT_FALSE(rig.core.work->busy()) << "every lease was released";

    // A change of the library holds the work for itself, so a lease asked for meanwhile is refused
    // at once, with its own message, and does not wait.
    const auto change = rig.core.work->acquire(AudioWork::Kind::library);
    EXPECT_EQ(refusal([&] { rig.gateway->leased(root, [] { return JSValue(1); }); }).first,
              std::string(AudioWork::libraryChanging));
    change.release();
}

TEST(GatewayHelpersTest, TranscriptLocaleFallsBackToEnglish) {
    GatewayRig rig;
    test::TempFolder library{"orvane-gw-locale"};
    const std::string root = library.path().string();
    {
        MutexLock guard(rig.gateway->lock);
        rig.gateway->root = root;
    }
    struct Case {
        const char* name;
        JSValue answer;
        std::string expected;
    };
    // The first case shows that a valid tag is also brought to its usual case, "DE-de" to "de-DE".
    // The others fall back without an error: no transcript, a number, a text of 65 letters and a
    // text that is no language tag.
    const std::vector<Case> cases = {
        {"canonical", JSValue::parse(R"({"detail":{"transcript":{"locale":"DE-de"}}})"), "de-DE"},
        {"missing", JSValue::parse(R"({"detail":{}})"), "en-US"},
        {"not text", JSValue::parse(R"({"detail":{"transcript":{"locale":4}}})"), "en-US"},
        {"too long",
         JSValue::obj(
             {{"detail", JSValue::obj({{"transcript", JSValue::obj({{"locale", JSValue(std::string(65, 'a'))}})}})}}),
         "en-US"},
        {"not a tag", JSValue::parse(R"({"detail":{"transcript":{"locale":"!!"}}})"), "en-US"},
    };
    for (const auto& c : cases) {
        // The answer replaces the core's library.get, so the meeting need not exist in the folder.
        rig.calls->answer("library.get", c.answer);
        EXPECT_EQ(rig.gateway->transcriptLocale(kMeeting), c.expected) << c.name;
    }
    // The locale is read from the current transcript of the open root. Comparing the compact text
    // also fixes the order of the keys.
    EXPECT_EQ(
        rig.calls->params("library.get").at(0).compact(),
        JSValue::obj({{"meetingId", JSValue(kMeeting)}, {"preferCurrent", JSValue(true)}, {"root", JSValue(root)}})
            .compact());
}

TEST(GatewayWithoutOutputTest, SendsNothingAndItsShellRequestsTimeOut) {
    CoreParts core;
    // Without an output there is no way to send a notification or to watch one, yet every other
    // part is wired as usual.
    core.build(nullptr, {.calendarTiming = false, .shellTimeout = 0.2, .connect = true});
    // Nothing was observed, so there is nothing to cancel later.
    EXPECT_FALSE(core.gateway->stopObserving);
    // Passes by returning: a send without an output has to be harmless.
    core.gateway->send("ui.journals.changed", JSValue(JSObject()));
    const auto started = std::chrono::steady_clock::now();
    // The request cannot reach a shell, so it ends by its own limit of 0.2 seconds, with the same
    // failure a silent shell would cause.
    EXPECT_EQ(refusal([&] { core.gateway->ask("recordingAccess", JSValue(JSObject()), 0.2); }),
              std::make_pair(std::string("Orvane did not answer. Try again."), -32000));
    // The lower bound proves that the call waited its full 200 ms and was not refused at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    // CoreParts does not stop itself on destruction; the rigs do that for it, so a test that uses
    // it alone has to.
    core.stop();
}

TEST(GatewayShutdownTest, ClosesTheShellChannelAndKeepsTheSession) {
    GatewayRig rig;
    {
        MutexLock guard(rig.gateway->lock);
        rig.gateway->root = "/library";
    }
    // The limit of an hour leaves the shutdown as the one thing that can end this wait during the
    // test.
    Async waiting([&] { return rig.gateway->ask("chooseMeetingFolder", JSValue(JSObject()), 3600); });
    // Without this the shutdown could come before the request is registered, and the test would no
    // longer show a waiting call being released.
    ASSERT_TRUE(ui_test::eventually([&] { return rig.gateway->shell->pending() == 1; }));
    rig.gateway->shutdown();
    // A closed channel and a time-out give the caller the same text.
    EXPECT_EQ(refusal([&] { waiting.value(); }).first, "Orvane did not answer. Try again.");
    // Shutdown ends the waiting calls but leaves the open library's root in place.
    EXPECT_EQ(rig.gateway->openRoot(), "/library");
}

// --- the request road, through an in-process server ---

std::string errorText(const std::string& message, int code = -32000) {
    // Gives the error member as the frames spell it, with the message escaped as JSON, so a test
    // can search for it without parsing the reply.
    return R"("error":{"code":)" + std::to_string(code) + R"(,"message":)" + JSONValue(message).serialized() + "}";
}

TEST(GatewayRoadTest, BeforeConnectACallAnswersThatTheCoreHasNoMethod) {
    // The server knows the gateway's methods, but the gateway was not given the calls it makes to
    // the other handlers.
    WireRig rig({.connect = false});
    test::TempFolder library{"orvane-gw-unconnected"};
    // Opening a session calls library.list, so the reply names that method and not the one the
    // test called.
    const std::string answer =
        rig.call("library.session.open", JSONValue(JSONValue::Object{{"root", library.path().string()}}));
    EXPECT_NE(answer.find(errorText("The core has no method library.list.")), std::string::npos) << answer;
}

TEST(GatewayRoadTest, CallsRunSideBySideOnRequestThreads) {
    WireRig rig;
    std::mutex lock;
    std::vector<std::string> labels;
    // Runs as part of the core call, on the thread that carries it, so the label read here belongs
    // to the gateway's thread. The mutex is needed because two such threads add to the list.
    rig.core.calls->onCall("account.get", [&] {
        std::lock_guard guard(lock);
        labels.push_back(WorkThread::currentLabel());
    });
    // Keeps each account.get inside the core call until it is released.
    const auto gate = rig.core.calls->hold("account.get");
    const int first = rig.request("ui.account.get");
    const int second = rig.request("ui.account.get");
    // Both calls are inside the core at the same moment, which could not happen if the second had
    // to wait for the first to finish.
    ASSERT_TRUE(gate->awaitWaiting(2)) << "the second call did not wait behind the first";
    rig.core.calls->fail("account.get", -32000, "The account is gone.");
    rig.core.calls->releaseAll();
    // The two replies may come in either order: the rig sets aside one that it meets while looking
    // for the other.
    EXPECT_NE(rig.reply(first).find(errorText(kAccountFailed)), std::string::npos);
    EXPECT_NE(rig.reply(second).find(errorText(kAccountFailed)), std::string::npos);
    // One label per call, both of the request threads, so neither call ran on the thread that
    // reads the frames.
    EXPECT_EQ(labels, std::vector<std::string>(2, "orvane.ui.request"));
}

// A renderer's call counts as one a user waits on while it runs, so that
// work nobody waits on stands aside; the session's open too, which the
// reading ahead of a library opened before would slow.
TEST(GatewayRoadTest, CallsAUserWaitsOnAreCountedWhileTheyRunTheSessionsOpenAmongThem) {
    WireRig rig;
    std::mutex lock;
    std::vector<bool> busy;
    // These are the core calls that the two methods below make, so the state is read in the middle
    // of each.
    for (const char* method : {"account.get", "library.list"}) {
        rig.core.calls->onCall(method, [&] {
            std::lock_guard guard(lock);
            busy.push_back(CoreForeground::busy());
        });
    }
    rig.call("ui.account.get");
    // The folder does not exist and the reply is not looked at; what counts is that the open gets
    // as far as library.list.
    rig.call("library.session.open", JSONValue(JSONValue::Object{{"root", std::string("/no/such/library")}}));
    EXPECT_EQ(busy, (std::vector<bool>{true, true}));
    // The replies were read just before, so the count is already back to nothing when an answer
    // reaches its reader.
    EXPECT_FALSE(CoreForeground::busy());
}

// A renderer's call stops counting before its reply is written: whoever
// reads the answer finds no call a user waits on still running for it.
TEST(GatewayRoadTest, ACallsCountDropsBeforeItsReplyIsWritten) {
    GatewayRig rig;
    std::optional<CoreMethod> get;
    // The entry is copied out of the table, so it can be used after the loop.
    for (const CoreMethod& method : rig.gateway->methods())
        if (method.name == "ui.account.get") get = method;
    ASSERT_TRUE(get);
    std::atomic<bool> ran{false};
    rig.calls->onCall("account.get", [&] { ran = CoreForeground::busy(); });
    // Behind a shared pointer because the reply's function must be copyable, which a promise is
    // not.
    auto written = std::make_shared<std::promise<bool>>();
    auto busyAsWritten = written->get_future();
    // The state is read inside the function that receives the outcome, at the moment an answer
    // would be written. Reading it after the reply would miss a count that drops slightly late.
    auto reply =
        std::make_shared<CoreReply>([written](CoreReply::Outcome) { written->set_value(CoreForeground::busy()); });
    std::get<CoreMethod::Ordered>(get->body).call(JSValue::obj({}), reply);
    // Drops the test's own hold, so the reply lives as long as the call needs it.
    reply.reset();
    // Stops the test after a minute without a reply; the get() further down would otherwise block
    // forever.
    ASSERT_EQ(busyAsWritten.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Without this check the test would also pass if the call had not been counted at all.
    EXPECT_TRUE(ran.load()) << "counted while it ran";
    EXPECT_FALSE(busyAsWritten.get());
}

// The threads of this process under the system name of the gateway's
// request threads.
std::size_t requestThreads() { return test::threadsNamed(CoreThreadName::system(UIGatewayHandler::requestThreadName)); }

// A renderer that calls faster than the shell answers: calls over the bound
// are refused at once, the threads stay within it, every call is answered
// once and the server keeps answering.
TEST(GatewayRoadTest, CallsOverTheBoundAreRefusedAtOnceAndEveryCallIsAnsweredOnce) {
    // The shell stays silent for most of the test, so its limit is set far beyond the time the
    // test takes and no call ends by a time-out.
    WireRig rig({.shellTimeout = 600});
    // 64 calls more than the bound, so exactly 64 have to be refused.
    const int total = static_cast<int>(UIGatewayHandler::maximumCalls) + 64;
    // The rig numbers its requests from 1, so the calls have the ids 1 to total and the ping takes
    // the next one.
    for (int call = 0; call < total; ++call) rig.request("ui.recordingSetup.get");
    const int ping = rig.request("health.ping");
    // The ids of the shell's answers, apart from the calls'.
    constexpr int kAnswers = 1'000'000;

    // Counts the replies for each id, so that a second answer to one call is noticed and does not
    // just replace the first.
    std::map<int, int> answers;
    std::map<int, std::string> replies;
    std::vector<std::string> asked;
    bool pinged = false;
    // Sorts one frame: the ping's reply sets its flag, replies to the shell's answers are dropped,
    // replies to calls are counted and kept, and the ids of recording access questions are
    // collected for answering later. Other notifications are passed over.
    const auto take = [&](const std::string& text) {
        const JSONValue frame = JSONValue::parse(text);
        if (const JSONValue* id = frame["id"]; id != nullptr && id->number()) {
            const int replyId = static_cast<int>(*id->number());
            if (replyId == ping) {
                // An error to the ping does not count as an answer, so the loop would go on
                // reading until the frames run out.
                pinged = frame["result"] != nullptr;
                return;
            }
            if (replyId >= kAnswers) return;
            ++answers[replyId];
            replies[replyId] = text;
            return;
        }
        const JSONValue* method = frame["method"];
        const JSONValue* params = frame["params"];
        if (method != nullptr && *method->string() == "shell.request" &&
            *(*params)["method"]->string() == "recordingAccess")
            asked.push_back(*(*params)["requestId"]->string());
    };
    // The ping went out last, so refusals given on the spot are written before its reply. Once the
    // loop ends they have all been read, which is why their number can be checked exactly below.
    while (!pinged || asked.size() < UIGatewayHandler::maximumCalls) {
        const auto frame = rig.shell->frameText();
        ASSERT_TRUE(frame) << "pinged " << pinged << ", shell requests " << asked.size();
        take(*frame);
    }
    // Counted while the accepted calls all wait for the shell, when the number of threads is at
    // its highest.
    const std::size_t threads = requestThreads();
    EXPECT_GT(threads, 0u);
    EXPECT_LE(threads, UIGatewayHandler::maximumCalls);
    // Every call within the bound waits for the shell; the rest are refused.
    EXPECT_EQ(asked.size(), UIGatewayHandler::maximumCalls);
    // The total less the bound is 64, the calls that were refused; none of the waiting ones may
    // have been answered yet.
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(total) - UIGatewayHandler::maximumCalls);
    for (const auto& [replyId, text] : replies)
        EXPECT_NE(text.find(errorText(UIGatewayHandler::coreBusy)), std::string::npos) << replyId << ": " << text;

    // These ids start at 1,000,000, far above those of the calls, so their replies can be told
    // apart by number alone.
    int answerId = kAnswers;
    // Each waiting call has its own question, so each needs an answer with its own request id.
    for (const auto& requestId : asked)
        rig.shell->request(JSONValue(answerId++), "shell.respond",
                           JSONValue(JSONValue::Object{{"requestId", requestId},
                                                       {"result", JSONValue::Object{{"microphone", "granted"}}}}));
    // Stops when every call's id has a reply; the refused ones are already in the map.
    while (answers.size() < static_cast<std::size_t>(total)) {
        const auto frame = rig.shell->frameText();
        ASSERT_TRUE(frame) << answers.size() << " of " << total << " calls answered";
        take(*frame);
    }
    pinged = false;
    // Shows that the server still answers after the rush, and gives a late duplicate time to
    // arrive.
    const int again = rig.request("health.ping");
    while (!pinged) {
        const auto frame = rig.shell->frameText();
        ASSERT_TRUE(frame) << "no second ping";
        // Parsed here and not in take(), which knows the first ping's id only; all other frames
        // still go there, so a duplicate reply is counted.
        const JSONValue parsed = JSONValue::parse(*frame);
        if (const JSONValue* id = parsed["id"]; id != nullptr && id->number() && *id->number() == again)
            pinged = parsed["result"] != nullptr;
        else
            take(*frame);
    }
    // Requests are read in the order they were sent, so the ids up to the bound are the accepted
    // ones. Each of those must carry the microphone value the shell gave, and every call must have
    // exactly one reply.
    for (int replyId = 1; replyId <= total; ++replyId) {
        EXPECT_EQ(answers[replyId], 1) << replyId;
        if (replyId <= static_cast<int>(UIGatewayHandler::maximumCalls)) {
            EXPECT_NE(replies[replyId].find(R"("microphone":"granted")"), std::string::npos) << replies[replyId];
        }
    }
}

TEST(GatewayRoadTest, ShellRespondIsAnsweredOnTheReaderThreadWhileARequestWaits) {
    WireRig rig;
    // Asked from a thread of its own with a limit of an hour, so an answer through the server is
    // the one thing that ends it.
    Async asking([&] { return rig.core.gateway->ask("chooseMeetingFolder", JSValue(JSObject()), 3600); });
    // The question has to be the next frame, and its request id is the key that leads an answer
    // back to the waiting call.
    const JSONValue request = rig.shell->frame();
    ASSERT_EQ(*request["method"]->string(), "shell.request");
    const std::string requestId = *(*request["params"])["requestId"]->string();
    EXPECT_EQ(*(*request["params"])["method"]->string(), "chooseMeetingFolder");

    // An answer to a question nobody asked is accepted with an empty result, so a shell that
    // answers late sees no error. The real question is still waiting after it.
    EXPECT_NE(rig.call("shell.respond", JSONValue(JSONValue::Object{{"requestId", "unknown"}})).find(R"("result":{})"),
              std::string::npos);
    // A request id that is not text is a fault of the message itself and gets the code for invalid
    // params.
    EXPECT_NE(rig.call("shell.respond", JSONValue(JSONValue::Object{{"requestId", 3}}))
                  .find(errorText("Invalid params.", -32602)),
              std::string::npos);
    // A second answer for the same request changes nothing: the waiting call
    // keeps the first, also when the second is sent right behind it, often
    // before the waiting call has woken. Forty rounds, so a second answer that
    // overwrote the first cannot pass by the caller winning every race.
    const auto answered = [&](int replyId) { return rig.reply(replyId).find(R"("result":{})") != std::string::npos; };
    // Sends both answers before it reads a reply, so the second follows the first as closely as
    // the server allows. Both are confirmed with an empty result, including the one that has no
    // effect.
    const auto answerTwice = [&](const std::string& id, const JSONValue& late) {
        const int first = rig.request(
            "shell.respond",
            JSONValue(JSONValue::Object{{"requestId", id}, {"result", JSONValue::Object{{"directory", "/chosen"}}}}));
        // Starts with the same request id and takes the rest from the late answer, which may be a
        // result or an error.
        JSONValue::Object second{{"requestId", id}};
        for (const auto& [key, value] : *late.object()) second.emplace(key, value);
        const int again = rig.request("shell.respond", JSONValue(std::move(second)));
        EXPECT_TRUE(answered(first));
        EXPECT_TRUE(answered(again));
    };
    // The late error must not turn a call that already has its folder into a failure.
    answerTwice(requestId, JSONValue(JSONValue::Object{{"error", "Late."}}));
    EXPECT_EQ(asking.value().compact(), R"({"directory":"/chosen"})");
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Async again([&] { return rig.core.gateway->ask("chooseMeetingFolder", JSValue(JSObject()), 3600); });
        const JSONValue asked = rig.shell->frame();
        // Odd rounds send a late error and even ones a late result with another folder, so neither
        // kind may replace the first answer.
        answerTwice(*(*asked["params"])["requestId"]->string(),
                    round % 2 ? JSONValue(JSONValue::Object{{"error", "Late."}})
                              : JSONValue(JSONValue::Object{{"result", JSONValue::Object{{"directory", "/late"}}}}));
        EXPECT_EQ(again.value().compact(), R"({"directory":"/chosen"})");
    }

    Async failing([&] { return rig.core.gateway->ask("chooseMeetingFolder", JSValue(JSObject()), 3600); });
    const JSONValue second = rig.shell->frame();
    const std::string secondId = *(*second["params"])["requestId"]->string();
    // An answer with both a result and an error counts as a failure, and the shell's own text
    // reaches the waiting call.
    rig.call("shell.respond",
             JSONValue(JSONValue::Object{{"requestId", secondId}, {"result", 1}, {"error", "No folder access."}}));
    EXPECT_EQ(refusal([&] { failing.value(); }), std::make_pair(std::string("No folder access."), -32000));
}

TEST(GatewayRoadTest, CalendarTimingIsLoggedOnlyForTheDevelopmentIdentity) {
    for (const bool timing : {true, false}) {
        // The timing option and the identity change together, as a development or a production
        // core would have them.
        WireRig rig({.calendarTiming = timing},
                    timing ? CoreHelloIdentity::development : CoreHelloIdentity::production);
        rig.call("ui.meetingAssistant.get", JSONValue(JSONValue::Object{}));
        // The checks that the first snapshot may have started run to their end here, so the second
        // one meets a settled window and the log holds the steps of both.
        rig.core.gateway->assistant->setup().refresh()->wait();
        rig.core.gateway->assistant->processing().refresh()->wait();
        rig.call("ui.meetingAssistant.get", JSONValue(JSONValue::Object{}));
        int lines = 0;
        // Reads until no line has come for 300 ms, which is also how the case without timing finds
        // that there is none.
        while (const auto line = rig.shell->logLine(std::chrono::milliseconds(300))) {
            const JSONValue* event = (*line)["event"];
            if (event == nullptr || *event->string() != "calendar_timing") continue;
            ++lines;
            // The step and its time may stand under "details" or on the line itself, so both
            // places are accepted.
            const JSONValue* details = (*line)["details"] != nullptr ? (*line)["details"] : &*line;
            ASSERT_NE((*details)["step"], nullptr) << testing::text(*line);
            EXPECT_NE((*details)["step"]->string(), nullptr);
            const auto ms = (*details)["ms"]->number();
            ASSERT_TRUE(ms);
            // Truncating changes nothing on a whole number, so a fraction of a millisecond fails
            // here.
            EXPECT_EQ(*ms, std::trunc(*ms)) << testing::text(*line);
        }
        if (timing)
            EXPECT_GT(lines, 0);
        else
            EXPECT_EQ(lines, 0);
    }
}

// --- the relay ---

// Notification frames carry their params in wire order, as every frame the
// output writes does.
TEST(GatewayRelayTest, ReEmitsLibraryNotificationsOfTheOpenRootBeforeTheirSource) {
    WireRig rig;
    test::TempFolder library{"orvane-gw-relay"};
    const std::string root = library.path().string();
    // Names both the library and the meeting; the relay uses the first to choose and passes on the
    // second alone.
    const JSONValue published(JSONValue::Object{{"root", root}, {"meetingId", kMeeting}});
    // No library open: nothing.
    EXPECT_EQ(rig.emit("library.transcriptPublished", published).size(), 2u);

    ASSERT_NE(rig.call("library.session.open", JSONValue(JSONValue::Object{{"root", root}})).find(R"("unpersisted":0)"),
              std::string::npos);
    auto frames = rig.emit("library.transcriptPublished", published);
    // The relayed frame comes first, then its source, then the reply.
    ASSERT_EQ(frames.size(), 3u);
    // The root is not passed on: the renderer learns which meeting changed and not where the
    // library lies.
    EXPECT_EQ(frames[0], R"({"jsonrpc":"2.0","method":"ui.meetings.transcriptChanged","params":{"meetingId":")" +
                             std::string(kMeeting) + R"("}})");
    EXPECT_NE(frames[1].find(R"("method":"library.transcriptPublished")"), std::string::npos);

    struct Case {
        const char* name;
        std::string method;
        JSONValue params;
        // Empty when nothing may be relayed; otherwise the exact text of the frame.
        std::optional<std::string> relayed;
    };
    // Library events need the open root byte for byte and identifiers that are UUIDs, and a title
    // that is still pending is held back. Journals need no more than an object, whose content is
    // dropped. An account snapshot is cut to its public view: "extra" goes, the missing error
    // becomes null, and a user without an id means no frame at all.
    const std::vector<Case> cases = {
        {"another root",
         "library.transcriptPublished",
         JSONValue::Object{{"root", root + "x"}, {"meetingId", kMeeting}},
         {}},
        {"root not text", "library.transcriptPublished", JSONValue::Object{{"root", 1}, {"meetingId", kMeeting}}, {}},
        {"meeting not a UUID",
         "library.transcriptPublished",
         JSONValue::Object{{"root", root}, {"meetingId", "m"}},
         {}},
        {"title applied", "analysisJobs.titleApplied", JSONValue::Object{{"root", root}, {"meetingId", kMeeting}},
         R"({"jsonrpc":"2.0","method":"ui.meetings.titleChanged","params":{"meetingId":")" + std::string(kMeeting) +
             R"("}})"},
        {"title pending",
         "analysisJobs.titleFinished",
         JSONValue::Object{{"root", root}, {"meetingId", kMeeting}, {"attemptId", kAttempt}, {"status", "pending"}},
         {}},
        {"title attempt not a UUID",
         "analysisJobs.titleFinished",
         JSONValue::Object{{"root", root}, {"meetingId", kMeeting}, {"attemptId", "a"}, {"status", "applied"}},
         {}},
        {"title applied finished", "analysisJobs.titleFinished",
         JSONValue::Object{{"status", "applied"}, {"root", root}, {"meetingId", kMeeting}, {"attemptId", kAttempt}},
         R"({"jsonrpc":"2.0","method":"ui.meetings.titleSuggestionFinished","params":{"attemptId":")" +
             std::string(kAttempt) + R"(","meetingId":")" + kMeeting + R"(","status":"applied"}})"},
        {"a ui. name is never relayed",
         "ui.meetings.titleChanged",
         JSONValue::Object{{"root", root}, {"meetingId", kMeeting}},
         {}},
        {"journals", "journals.changed", JSONValue::Object{{"anything", 1}},
         R"({"jsonrpc":"2.0","method":"ui.journals.changed","params":{}})"},
        {"journals without object params", "journals.changed", JSONValue(JSONValue::Array{}), {}},
        {"account without a snapshot", "account.changed", JSONValue::Object{{"status", "signedIn"}}, {}},
        {"account", "account.changed",
         JSONValue::Object{{"snapshot", JSONValue::Object{{"user", nullptr}, {"status", "signedOut"}, {"extra", 1}}}},
         R"({"jsonrpc":"2.0","method":"ui.account.changed","params":{"snapshot":{"error":null,"status":"signedOut","user":null}}})"},
        {"account snapshot without a view",
         "account.changed",
         JSONValue::Object{
             {"snapshot", JSONValue::Object{{"status", "signedIn"}, {"user", JSONValue::Object{{"name", "A"}}}}}},
         {}},
    };
    // All cases use one session, so their order does not matter as long as none of them opens or
    // closes a library.
    for (const auto& c : cases) {
        frames = rig.emit(c.method, c.params);
        if (c.relayed) {
            ASSERT_EQ(frames.size(), 3u) << c.name;
            EXPECT_EQ(frames[0], *c.relayed) << c.name;
        } else {
            // Just the source and the reply, as in the check made before a library was open.
            EXPECT_EQ(frames.size(), 2u) << c.name << ": " << frames[0];
        }
    }

    // After the close, the event that was relayed above has no open root to match.
    rig.call("library.session.close");
    EXPECT_EQ(rig.emit("library.transcriptPublished", published).size(), 2u) << "closed library";
    // A journal change still gives its third frame, so closing the library does not switch the
    // relay off as a whole.
    EXPECT_EQ(rig.emit("journals.changed", JSONValue::Object{}).size(), 3u) << "journals need no library";
}

// --- account ---

TEST(GatewayAccountTest, AnswersThePublicViewOrTheGenericFailure) {
    struct Case {
        const char* name;
        JSValue answer;
        std::string expected;
    };
    // The view has a fixed set of keys in a fixed order whatever order the core used, and a
    // missing error or name becomes null. A missing status, or a user without an id, gives no view
    // instead of a partly filled one.
    const std::vector<Case> cases = {
        {"extra keys dropped, order fixed",
         JSValue::parse(R"({"user":{"email":"a@b.c","id":"u1","x":1},"extra":true,"status":"signedIn"})"),
         R"({"status":"signedIn","error":null,"user":{"id":"u1","name":null,"email":"a@b.c"}})"},
        {"error text kept", JSValue::parse(R"({"status":"signedOut","error":"Expired.","user":null})"),
         R"({"status":"signedOut","error":"Expired.","user":null})"},
        {"name without id", JSValue::parse(R"({"status":"signedIn","user":{"name":"Ana"}})"), "failed"},
        {"no status", JSValue::parse(R"({"user":null})"), "failed"},
        {"empty", JSValue(JSObject()), "failed"},
        {"not an object", JSValue("signedIn"), "failed"},
    };
    for (const auto& c : cases) {
        const auto view = UIAccountMethods::publicAccount(c.answer);
        // The word "failed" marks an empty result, so both kinds of case can be compared as text.
        EXPECT_EQ(view ? view->compact() : "failed", c.expected) << c.name;
    }
}

TEST(GatewayAccountTest, RefusesParamsAndRetriesWhileTheAccountIsNotReady) {
    WireRig rig;
    // A request key counts as an argument even when it holds null.
    EXPECT_NE(rig.call("ui.account.get", JSONValue(JSONValue::Object{{"request", nullptr}}))
                  .find(errorText("The account request has an invalid argument count.")),
              std::string::npos);
    // The extra key must not reach the renderer, and the missing error has to appear as null.
    rig.core.calls->answer("account.signIn", JSValue::parse(R"({"status":"signingIn","user":null,"more":1})"));
    EXPECT_NE(rig.call("ui.account.start").find(R"("result":{"status":"signingIn","error":null,"user":null})"),
              std::string::npos);
    // The method under the renderer's name start calls account.signIn in the core, with an empty
    // object and not with absent params.
    EXPECT_EQ(rig.core.calls->params("account.signIn").at(0).compact(), "{}");

    // Each attempt moves the clock one second on: a 30 s budget gives about
    // thirty attempts, 0.1 s apart.
    std::vector<std::chrono::steady_clock::time_point> attempts;
    rig.core.calls->onCall("account.get", [&] {
        attempts.push_back(std::chrono::steady_clock::now());
        *rig.core.clock += 1000;
    });
    // This exact text is what makes the gateway try again; the failure further down has another
    // text and ends the call.
    rig.core.calls->fail("account.get", -32000, "The account is not ready. Try again.");
    EXPECT_NE(rig.call("ui.account.get").find(errorText(kAccountFailed)), std::string::npos);
    // The clock moves 1,000 ms per try, so 30 seconds are used up after about 30 tries. One more
    // or less is allowed for the try on the edge of the budget. In real time this takes some three
    // seconds.
    EXPECT_GE(attempts.size(), 29u);
    EXPECT_LE(attempts.size(), 31u);
    // The pauses run in real time although the budget follows the test's clock. The check asks for
    // 95 ms of the 100, to leave room for rounding.
    for (std::size_t k = 1; k < attempts.size(); ++k)
        EXPECT_GE(attempts[k] - attempts[k - 1], std::chrono::milliseconds(95));

    // Any other failure ends at once.
    rig.core.calls->onCall("account.cancel", [&] { attempts.push_back(std::chrono::steady_clock::now()); });
    // The list is used again for the next method, so the tries above have to go.
    attempts.clear();
    rig.core.calls->fail("account.cancel", -32000, "Cancelled already.");
    EXPECT_NE(rig.call("ui.account.cancel").find(errorText(kAccountFailed)), std::string::npos);
    // One try alone: the call was not repeated after a failure of another kind.
    EXPECT_EQ(attempts.size(), 1u);
}

// The pause between an account call's tries only waits: no call a user
// waits on is counted meanwhile, and work that stands aside for such calls
// goes on; the call counts again for each try.
TEST(GatewayAccountTest, APauseBetweenTriesIsNotCountedAsACallAUserWaitsOn) {
    WireRig rig;
    // Set by the watcher once it has seen a moment without counted calls, which also lets the
    // account call succeed.
    std::atomic<bool> idleSeen{false};
    std::atomic<bool> stopWatching{false};
    // Counts the tries made while no waiting user was noted; the test expects zero.
    std::atomic<int> uncountedTries{0};
    std::mutex lock;
    std::thread watcher;
    // The answer for the try that gets past the function below, which throws until the watcher has
    // seen a pause.
    rig.core.calls->answer("account.get", JSValue::parse(R"({"status":"signedIn","user":null})"));
    // Runs within each try. It checks that the try is counted, starts the watcher once and moves
    // the clock by 200 ms, so the budget lasts for 30,000 / 200 = 150 tries. With about 0.1 s
    // between them, that gives some 15 seconds of real time.
    rig.core.calls->onCall("account.get", [&] {
        if (!CoreForeground::busy()) ++uncountedTries;
        {
            // Started while the first try is counted: it waits for the calls to end.
            std::lock_guard guard(lock);
            if (!watcher.joinable())
                watcher =
                    std::thread([&] { idleSeen = CoreForeground::waitIdle([&] { return stopWatching.load(); }); });
        }
        // About 150 tries in the call's 30 s: the watcher is left seconds to see a pause.
        *rig.core.clock += 200;
        // Throwing here makes the core call fail with the text that asks for another try.
        if (!idleSeen) throw CoreRPCFailure("The account is not ready. Try again.", -32000);
    });
    const std::string answer = rig.call("ui.account.get");
    EXPECT_NE(answer.find(R"("result":{"status":"signedIn","error":null,"user":null})"), std::string::npos) << answer;
    // The watcher starts during the first try, while a call is counted, so a success takes at
    // least one pause and a second try.
    EXPECT_GE(rig.core.calls->count("account.get"), 2u);
    EXPECT_EQ(uncountedTries.load(), 0);
    // If no pause was seen, the watcher still waits. The flag tells it to stop and the ring wakes
    // it to read the flag; otherwise the join below would hang.
    stopWatching = true;
    CoreForeground::ring();
    std::lock_guard guard(lock);
    // A thread that is still joinable when it is destroyed ends the whole process. The checks
    // above therefore do not return early, so that this line is always reached.
    if (watcher.joinable()) watcher.join();
}

// --- assistant ---

TEST(GatewayAssistantTest, CalendarAccessTakesOnlyEmptyParams) {
    WireRig rig;
    // Null params are refused by the server itself, before any method.
    for (const JSONValue& params :
         {JSONValue(JSONValue::Object{{"request", JSONValue::Object{}}}),
          JSONValue(JSONValue::Object{{"request", nullptr}}), JSONValue(JSONValue::Array{})}) {
        // The frame is written by hand with the next id of the rig's own counter, so that reply()
        // can find the answer and later calls do not use the id again.
        rig.shell->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++rig.id) +
                        R"(,"method":"ui.meetingAssistant.requestCalendarAccess","params":)" + testing::text(params) +
                        "}");
        EXPECT_NE(rig.reply(rig.id).find(errorText("Untrusted meeting assistance request.")), std::string::npos)
            << testing::text(params);
    }
    const std::string proceeded = rig.call("ui.meetingAssistant.requestCalendarAccess", JSONValue(JSONValue::Object{}));
    // An empty object gets past the check. What the calendar then answers does not matter, so the
    // test looks only for the missing refusal.
    EXPECT_EQ(proceeded.find("Untrusted"), std::string::npos) << proceeded;
    // One call in all, so none of the three refused requests got as far as the core.
    EXPECT_EQ(rig.core.calls->count("calendar.requestAccess"), 1u);
}

}  // namespace
}  // namespace orvane::ui_gateway_test

namespace orvane::ui_gateway_test {
namespace {

// "ui.meetingAssistant.get" through a core, answering its shell questions:
// "loginItem" as an active login item, anything else with an error.
JSONValue assistantSnapshot(testing::CoreShell& core) {
    // The id 5 is fixed, so a test that uses this helper must not give it to another call on the
    // same core.
    core.request(JSONValue(5), "ui.meetingAssistant.get", JSONValue(JSONValue::Object{}));
    int next = 100;
    for (;;) {
        const auto text = core.frameText();
        // The core ended or sent nothing more; throwing here keeps the loop from running forever.
        if (!text) throw std::runtime_error("no reply to the snapshot");
        const JSONValue frame = JSONValue::parse(*text);
        const JSONValue* id = frame["id"];
        // Replies to the shell's answers carry ids from 101 on, so they do not match here, and
        // having no method they are skipped below.
        if (id != nullptr && id->number() == 5) {
            if (frame["result"] == nullptr) throw std::runtime_error("no snapshot: " + *text);
            return *frame["result"];
        }
        const JSONValue* method = frame["method"];
        if (method == nullptr || *method->string() != "shell.request") continue;
        const JSONValue& params = *frame["params"];
        // The request id is sent back unchanged, since the core finds the waiting question by it.
        JSONValue::Object answer{{"requestId", *params["requestId"]}};
        if (*params["method"]->string() == "loginItem") {
            answer.emplace("result", JSONValue::Object{{"available", true}, {"active", true}});
        } else {
            // A failure for the other questions shows that the snapshot can be built without their
            // answers.
            answer.emplace("error", "Not on this desktop.");
        }
        // The snapshot is waiting for this answer, so leaving a question unanswered would delay or
        // fail it.
        core.request(JSONValue(++next), "shell.respond", JSONValue(std::move(answer)));
    }
}

// The gateway as the core's entry builds it, through the real executable.
TEST(GatewayExecutableTest, OpensALibraryAndAnswersTheShell) {
    test::TempFolder profile{"orvane-gw-exe-profile"};
    test::TempFolder library{"orvane-gw-exe-library"};
    auto core = testing::CoreShell::process(test::builtPath(ORVANE_CORE),
                                            {"--profile", profile.path().string(), "--identity", "development"});
    // The greeting has to be read first, or each call below would get the frame that belongs to
    // the one before.
    core->frameText();  // hello
    // Takes the very next frame as the reply. That holds only for methods that send no
    // notification and ask the shell nothing before they answer.
    const auto call = [&](double id, std::string_view method, const JSONValue& params) {
        core->request(JSONValue(id), method, params);
        const auto text = core->frameText();
        return text.value_or("no frame");
    };
    EXPECT_EQ(call(1, "library.session.open", JSONValue(JSONValue::Object{{"root", library.path().string()}})),
              R"({"jsonrpc":"2.0","id":1,"result":{"unpersisted":0}})");
    // The entry's own wiring also accepts an answer to a question that nobody asked.
    EXPECT_EQ(call(2, "shell.respond", JSONValue(JSONValue::Object{{"requestId", "none"}})),
              R"({"jsonrpc":"2.0","id":2,"result":{}})");
    // Closing refuses any params with a key. The library stays open, and the next call closes it
    // with an empty object.
    EXPECT_EQ(call(3, "library.session.close", JSONValue(JSONValue::Object{{"request", JSONValue::Object{}}})),
              R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params."}})");
    EXPECT_EQ(call(4, "library.session.close", JSONValue(JSONValue::Object{})),
              R"({"jsonrpc":"2.0","id":4,"result":{}})");

    // The window's snapshot waits for the shell's "loginItem" answer, which
    // reaches it through "shell.respond" on the reader thread.
    const JSONValue snapshot = assistantSnapshot(*core);
    // The value can only be true if the answer to "loginItem" travelled back to the waiting call;
    // a failed question would not have given it.
    EXPECT_EQ(snapshot["launchAtLoginActive"]->boolean(), std::optional<bool>(true)) << testing::text(snapshot);
    // The end of its input tells the core to stop, and the exit code 0 shows that it left in good
    // order.
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
}

// Through the real executable, an audio store whose id is not a UUID is
// refused at the open with its member named, and no library is open after
// it; store ids in upper case are UUIDs.
TEST(GatewayExecutableTest, AnAudioStoreIdThatIsNotAUUIDIsRefusedAtTheOpen) {
    test::TempFolder profile{"orvane-gw-exe-stores"};
    test::TempFolder library{"orvane-gw-exe-stores-library"};
    auto core = testing::CoreShell::process(test::builtPath(ORVANE_CORE),
                                            {"--profile", profile.path().string(), "--identity", "development"});
    core->frameText();  // hello
    const auto call = [&](double id, std::string_view method, const JSONValue& params) {
        core->request(JSONValue(id), method, params);
        return core->frameText().value_or("no frame");
    };
    // Only the window's store id changes between the calls. The other two are valid, so a refusal
    // can come from that one member alone.
    const auto opening = [&](const std::string& window) {
        const auto store = [](const std::string& id) { return JSONValue(JSONValue::Object{{"store", id}}); };
        return JSONValue(JSONValue::Object{
            {"root", library.path().string()},
            {"audio", JSONValue(JSONValue::Object{{"window", store(window)},
                                                  {"background", store("5F0C3A4E-8B1D-4C2A-9E6F-1A2B3C4D5E02")},
                                                  {"reprocessing", store("5F0C3A4E-8B1D-4C2A-9E6F-1A2B3C4D5E03")}})}});
    };
    // The message gives the full path of the bad member, so whoever sent three ids knows which one
    // to correct.
    EXPECT_EQ(call(1, "library.session.open", opening("window-1")),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,)"
              R"("message":"The meeting audio store audio.window.store must be a UUID."}})");
    // Shows that the refused open left nothing behind: a root set before the ids were checked
    // would let this call succeed.
    EXPECT_EQ(call(2, "ui.meetings.list", JSONValue(JSONValue::Object{})),
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,)"
              R"("message":"The meeting library is no longer available. Reload the library and try again."}})");
    // The same request with a UUID in that place opens the library, so the refusal had no lasting
    // effect on the core.
    EXPECT_EQ(call(3, "library.session.open", opening("5F0C3A4E-8B1D-4C2A-9E6F-1A2B3C4D5E01")),
              R"({"jsonrpc":"2.0","id":3,"result":{"unpersisted":0}})");
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
}

// A folder dialog waits for the shell while the reader thread goes on: its
// answer through "shell.respond" completes the import's wait, and a closed
// library then has no folder to report.
TEST(GatewayExecutableTest, ShellRespondCompletesAnImportsDialogAndAClosedLibraryHasNoFolder) {
    test::TempFolder profile{"orvane-gw-exe-import"};
    test::TempFolder library{"orvane-gw-exe-import-library"};
    auto core = testing::CoreShell::process(test::builtPath(ORVANE_CORE),
                                            {"--profile", profile.path().string(), "--identity", "development"});
    core->frameText();  // hello
    // The reply to `id`; shell requests on the way are answered by `answer`
    // (method -> result) and listed in `asked`.
    std::vector<std::string> asked;
    // Sends one call and serves the shell's side until its reply arrives. Frames that are neither
    // the reply nor a question are passed over, among them the replies to the answers sent here.
    const auto reply = [&](double id, std::string_view method, const JSONValue& params,
                           const std::function<JSONValue(const std::string&)>& answer) {
        core->request(JSONValue(id), method, params);
        // Starts again at 1,000 for each call, so the answers have ids from 1,001 on and stay
        // clear of the test's own 1 to 5.
        int next = 1000;
        for (;;) {
            const auto text = core->frameText();
            if (!text) return std::string("no frame");
            const JSONValue frame = JSONValue::parse(*text);
            if (const JSONValue* got = frame["id"]; got && got->number() == id) return *text;
            const JSONValue* name = frame["method"];
            if (name == nullptr || *name->string() != "shell.request") continue;
            const JSONValue& request = *frame["params"];
            // Noted in the order of arrival, so a test can check the sequence of questions and not
            // just their number.
            asked.push_back(*request["method"]->string());
            core->request(JSONValue(++next), "shell.respond",
                          JSONValue(JSONValue::Object{{"requestId", *request["requestId"]},
                                                      {"result", answer(*request["method"]->string())}}));
        }
    };
    // Answers any question with an empty object, which for a folder dialog means that no folder
    // was chosen.
    const auto none = [](const std::string&) { return JSONValue(JSONValue::Object{}); };
    const JSONValue empty(JSONValue::Object{});
    EXPECT_EQ(reply(1, "library.session.open", JSONValue(JSONValue::Object{{"root", library.path().string()}}), none),
              R"({"jsonrpc":"2.0","id":1,"result":{"unpersisted":0}})");
    // While a library is open, its root is the directory reported.
    EXPECT_EQ(reply(2, "ui.storage.get", empty, none),
              R"({"jsonrpc":"2.0","id":2,"result":{"directory":")" + library.path().string() + R"("}})");
    // A dialog the user cancels: no "directory" in the shell's answer.
    EXPECT_EQ(reply(3, "ui.storage.importMeeting", empty, none), R"({"jsonrpc":"2.0","id":3,"result":null})");
    // Access to the folder is ended even though none was chosen, so each dialog is followed by its
    // end. The list also shows that the two calls before the import asked the shell nothing.
    EXPECT_EQ(asked, (std::vector<std::string>{"chooseMeetingFolder", "endFolderAccess"}));

    EXPECT_EQ(reply(4, "library.session.close", empty, none), R"({"jsonrpc":"2.0","id":4,"result":{}})");
    const std::string closed = reply(5, "ui.storage.get", empty, none);
    // With no library open the call fails; it does not answer with an empty or earlier directory.
    EXPECT_NE(closed.find(R"("error":{"code":-32000)"), std::string::npos) << closed;
    EXPECT_EQ(closed.find("directory"), std::string::npos) << closed;
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
}

// Only the development identity logs the window's "calendar_timing" steps,
// each with a whole number of milliseconds.
TEST(GatewayExecutableTest, CalendarTimingFollowsTheIdentity) {
    // Each identity gets a fresh profile and a process of its own, so nothing from the first run
    // can show in the second.
    for (const char* identity : {"development", "production"}) {
        test::TempFolder profile{"orvane-gw-exe-timing"};
        auto core = testing::CoreShell::process(test::builtPath(ORVANE_CORE),
                                                {"--profile", profile.path().string(), "--identity", identity});
        core->frameText();  // hello
        // The snapshot is what makes the window go through its timed steps; its content is not
        // needed here.
        assistantSnapshot(*core);
        // The process has ended before the log is read, so every line it wrote is there to be
        // counted.
        core->closeInput();
        EXPECT_EQ(core->wait(), 0);
        int lines = 0;
        // Ends at the first wait of two seconds without a line.
        while (const auto line = core->logLine(std::chrono::milliseconds(2000))) {
            const JSONValue* event = (*line)["event"];
            // Log lines of other kinds may have no event or one that is not text, so both are
            // checked before the names are compared.
            if (event == nullptr || event->string() == nullptr || *event->string() != "calendar_timing") continue;
            ++lines;
            const JSONValue* details = (*line)["details"] != nullptr ? (*line)["details"] : &*line;
            ASSERT_NE((*details)["step"], nullptr) << testing::text(*line);
            const auto ms = (*details)["ms"] != nullptr ? (*details)["ms"]->number() : std::nullopt;
            ASSERT_TRUE(ms) << testing::text(*line);
            EXPECT_EQ(*ms, std::trunc(*ms)) << testing::text(*line);
        }
        // The development run must log at least one step. Without that proof, the zero expected of
        // production could simply mean that the window logs nothing.
        if (std::string(identity) == "development") {
            EXPECT_GT(lines, 0);
        } else {
            EXPECT_EQ(lines, 0);
        }
    }
}

}  // namespace
}  // namespace orvane::ui_gateway_test
