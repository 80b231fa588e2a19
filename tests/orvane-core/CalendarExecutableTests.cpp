/*
 * Runs the built core as a separate process and checks its calendar replies, reminders and
 * recordings over JSON-RPC frames. The first test starts it without a calendar companion; the
 * later ones go through a fixture that lays out doubles, a scenario and a clock in temporary
 * folders before the core starts. A test sends a request, then either waits for its reply or plays
 * the shell: it reads the core's own request and answers it by request id. Both ways of reading
 * throw away frames they are not looking for, so the order of reads matters. Tests end by closing
 * the input and expecting exit status 0.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreDomain/Recording/FixtureWave.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "support/CoreShell.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"
#include "support/BoundedWaits.hpp"
#include "support/WaitUntil.hpp"

namespace orvane {
namespace calendar_executable_tests {

using testing::CoreShell;
namespace fs = std::filesystem;

// The core is looked up beside the running test binary, through the Linux link to the current
// executable, so the working directory does not matter but both programs must be built into one
// folder.
std::string calendarCore() { return (fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string(); }

// The reply to `id`, skipping notifications.
std::string reply(CoreShell& core, int id, std::string_view method, const std::optional<std::string>& params = {}) {
    // Params left out and params of JSON null are different requests: an empty optional sends
    // none, while the text "null" is parsed and passed on as a value.
    core.request(JSONValue(static_cast<double>(id)), method,
                 params ? std::optional<JSONValue>(JSONValue::parse(*params)) : std::nullopt);
    // Frames passed over here are gone for good. A test that also needs a notification or a core
    // request which may come before the reply has to send with core.request and read the frames
    // itself.
    while (true) {
        const auto text = core.frameText();
        // The text matches no expected frame, so a comparison fails with a readable value instead
        // of looping on.
        if (!text) return "no reply";
        // The comma closes the number: a search for id 1 does not stop at "id":10. It also relies
        // on the id being followed by another member, as it is in the frames built below.
        if (text->find(R"("id":)" + std::to_string(id) + ",") != std::string::npos) return *text;
    }
}

// Builds the whole frame for a byte-for-byte comparison, so the member order and the spacing of
// `body` must be just what the core writes.
std::string result(int id, const std::string& body) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + body + "}";
}

// The message is pasted in without escaping, so it must hold no quotes or backslashes.
std::string error(int id, int code, const std::string& message) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" + std::to_string(code) +
           R"(,"message":")" + message + R"("}})";
}

// Linux ships no calendar companion: calendars are unavailable, everything
// else of the calendar area works.
TEST(CalendarExecutable, WithoutACompanionCalendarsAreUnavailable) {
    // The folder starts empty, so the core finds no saved preferences and calendar use is not yet
    // on.
    test::TempFolder profile("orvane-calendar-entry");
    auto core = CoreShell::process(calendarCore(), {"--profile", profile.path().string(), "--identity", "production"});
    ASSERT_TRUE(core->frameText());  // hello
    const std::string readFailure = "Orvane could not read local calendar events. Try again.";
    // The range spans 86'400'000 ms, one day.
    const std::string range = R"({"startMs":1700000000000,"endMs":1700086400000})";

    EXPECT_EQ(reply(*core, 1, "calendar.access"), result(1, R"({"access":"unavailable"})"));
    EXPECT_EQ(reply(*core, 2, "calendar.calendars"), result(2, R"({"access":"unavailable","calendars":[]})"));
    EXPECT_EQ(reply(*core, 3, "calendar.requestAccess"), error(3, -32000, readFailure));
    // With a calendar selected the events have to be read, and that fails. The next request
    // selects none, so there is nothing to read and the answer is an empty list rather than an
    // error.
    EXPECT_EQ(reply(*core, 4, "calendar.occurrences",
                    R"({"selectedCalendarIds":["work"],"startMs":1700000000000,"endMs":1700086400000})"),
              error(4, -32000, readFailure));
    EXPECT_EQ(reply(*core, 5, "calendar.occurrences",
                    R"({"selectedCalendarIds":[],"startMs":1700000000000,"endMs":1700086400000})"),
              result(5, R"({"occurrences":[]})"));
    EXPECT_NE(
        reply(*core, 6, "calendar.next").find(R"("result":{"state":"choose-calendars","calendarAccess":"unavailable")"),
        std::string::npos);
    EXPECT_NE(reply(*core, 7, "calendar.planner", range)
                  .find(R"("result":{"state":"choose-calendars","calendarAccess":"unavailable")"),
              std::string::npos);
    // An unknown member and a wrong container are both refused. Id 8 can serve twice because the
    // first reply is read before the second request goes out.
    for (const char* params : {R"({"x":1})", "[]"})
        EXPECT_EQ(reply(*core, 8, "calendar.access", std::string(params)), error(8, -32602, "Invalid params."));
    EXPECT_EQ(reply(*core, 9, "calendar.requestAccess", std::string(R"({"x":1})")),
              error(9, -32602, "Invalid params."));

    // Turns on calendar use and reminders with one calendar chosen, so the checks that follow can
    // no longer pass merely because the feature is off.
    MeetingAssistantPreferences preferences;
    preferences.calendarEnabled = true;
    preferences.selectedCalendarIds = {"work"};
    preferences.calendarRemindersEnabled = true;
    const std::string saved =
        reply(*core, 10, "assistant.preferences.save", R"({"preferences":)" + preferences.json().compact() + "}");
    // Stops the test here when the save is refused, since the later checks would then run against
    // the old preferences.
    ASSERT_NE(saved.find(R"("result":{"preferences":)"), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"("revision":")"), std::string::npos);
    // Still unavailable with calendar use on.
    EXPECT_NE(reply(*core, 11, "calendar.planner", range)
                  .find(R"("result":{"state":"choose-calendars","calendarAccess":"unavailable")"),
              std::string::npos);
    // Event actions are stale: the session is locked and there is no calendar.
    const std::string identity =
        R"({"calendarId":"work","seriesId":"s","occurrenceStartMs":1700000300000,"startMs":1700000300000,"endMs":1700003900000})";
    EXPECT_EQ(reply(*core, 12, "calendar.resolveReminder", R"({"request":{"occurrences":[)" + identity + "]}}"),
              error(12, -32000, "The event changed or is unavailable. Refresh Calendar and review it again."));

    // Unlocks the session, which removes one of the two reasons for the stale answer above. The
    // same request below still fails, now because of the calendar alone.
    EXPECT_EQ(
        reply(*core, 13, "calendar.reminders.context", std::string(R"({"sessionLocked":false,"recordingIdle":true})")),
        result(13, "{}"));
    EXPECT_EQ(reply(*core, 14, "calendar.reminders.start"), result(14, "{}"));
    EXPECT_EQ(reply(*core, 15, "calendar.resolveReminder", R"({"request":{"occurrences":[)" + identity + "]}}"),
              error(15, -32000, "The event changed or is unavailable. Refresh Calendar and review it again."));
    // Starting reminders answers with an empty result even without a calendar; the reason they
    // stay silent shows up in the log, at level info rather than as an error.
    const auto logged = core->waitForLog("calendar_reminders");
    ASSERT_TRUE(logged);
    const JSONValue* state = (*logged)["state"];
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(*state->string(), "calendar-unavailable");
    EXPECT_EQ(*(*logged)["level"]->string(), "info");

    // End of input is the core's signal to finish; the exit status shows that it left in good
    // order.
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
}

}  // namespace calendar_executable_tests
}  // namespace orvane

namespace orvane {
namespace calendar_executable_tests {

// In milliseconds, like the times on the wire. The scenario, the clock and the planner ranges are
// all worked out from this one value, so moving it moves them together.
constexpr std::int64_t kMeetingStart = 1'700'000'300'000;

// The development core over a fixture folder with the calendar double, its
// scenario and a calendar clock four minutes before the meeting.
class FixtureCalendar {
public:
    test::TempFolder profile{"orvane-calendar-profile"};
    test::TempFolder fixture{"orvane-calendar-fixture"};
    // Declared after the folders because members are destroyed in reverse order: the shell goes
    // before the folders its process was given.
    std::unique_ptr<CoreShell> core;

    // `extra` is added to the double's scenario (faults, more events);
    // `beforeStart` prepares the profile before the core reads it.
    // `moreEvents` (",{...},{...}") follows the one meeting in the double's list.
    // `recording` adds the capture and speech doubles and the fixture microphone.
    explicit FixtureCalendar(const std::string& extra = "",
                             const std::function<void(const fs::path&)>& beforeStart = {},
                             const std::string& moreEvents = "", bool recording = false) {
        // Everything the core takes from the fixture folder has to be in place before the process
        // starts at the end of this constructor. The double is stored under the plain name
        // orvane-calendar.
        fs::copy_file(test::builtPath(ORVANE_CALENDAR_DOUBLE), fixture / "orvane-calendar");
        if (recording) {
            fs::copy_file(test::builtPath(ORVANE_CAPTURE_DOUBLE), fixture / "orvane-capture");
            fs::copy_file(test::builtPath(ORVANE_SPEECH_DOUBLE), fixture / "orvane-speech");
            // The stream is a temporary, so the file is flushed and closed at the end of the
            // statement. A named stream would hold its last bytes back until the constructor ends,
            // after the core has started.
            std::ofstream(fixture / "orvane-capture.json")
                << R"({"record": {"steps": [{"started": {}}, {"stream": {"realtime": true, "chunkFrames": 4800}}, {"stopped": {}}]}})";
            // One final microphone segment from 100 to 700 ms; a recording has to last longer than
            // that to cover it.
            std::ofstream(fixture / "orvane-speech.json")
                << R"({"run": {"steps": [{"ready": {}}, {"serve": {"segments": [
                {"id": "m1", "source": "microphone", "startMs": 100, "endMs": 700, "text": "Good morning", "isFinal": true}]}}]}})";
            test::writeFixtureWave(fixture / "microphone.wav", 48'000);
        }
        // `moreEvents` and `extra` are pasted in raw, one inside the events array and one after
        // it, so each must be empty or begin with a comma. The single fixed meeting lasts
        // 3'600'000 ms, one hour, and is the one identityOf describes.
        std::ofstream(fixture / "orvane-calendar.json")
            << R"({"log":")" << log().string()
            << R"(","calendars":[{"id":"work","title":"Work"},{"id":"home","title":"Home"}],)"
            << R"("events":[{"calendarId":"work","seriesId":"s1",)"
            << R"("occurrenceStartMs":)" << kMeetingStart << R"(,"startMs":)" << kMeetingStart << R"(,"endMs":)"
            << kMeetingStart + 3'600'000
            << R"(,"title":"Weekly sync","isRecurring":false,"meetingKey":"zoom:123456","joinUrl":"https://zoom.us/j/123456"})"
            << moreEvents << "]" << extra << "}";
        // The clock reads 1'700'000'060'000, so "soon" and a due reminder do not depend on the day
        // the test runs.
        std::ofstream(fixture / "calendar-clock.json") << R"({"nowMs":)" << kMeetingStart - 240'000 << "}";
        // A default std::function is empty and tests false, so tests without preparation skip the
        // call.
        if (beforeStart) beforeStart(profile.path());
        core = CoreShell::process(calendarCore(), {"--profile", profile.path().string(), "--identity", "development",
                                                   "--recording-fixture", fixture.path().string()});
        // Takes the greeting out of the way, so a test that reads frames directly does not mistake
        // it for an answer.
        core->frameText();  // hello
    }

    // The same path is written into the scenario, which is how the double knows where to log and
    // runs() knows where to look.
    fs::path log() const { return fixture / "calendar.log"; }

    // The double's runs of one command so far.
    std::size_t runs(std::string_view command) const {
        // Reads the log afresh on each call. If the double has not run yet there is no file, the
        // loop body is skipped and the count is 0.
        std::size_t count = 0;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) {
            // The name is matched anywhere in the line, so a command whose name contains another's
            // would be counted for both.
            if (line.starts_with("command ") && line.find(command) != std::string::npos) ++count;
        }
        return count;
    }

    // Static because savePreferences uses it as a default argument, where no object is at hand.
    static MeetingAssistantPreferences remindersOn(std::vector<std::string> calendars = {"work"}) {
        MeetingAssistantPreferences preferences;
        preferences.calendarEnabled = true;
        preferences.selectedCalendarIds = std::move(calendars);
        preferences.calendarRemindersEnabled = true;
        preferences.calendarReminderPolicy = "all-supported";
        return preferences;
    }

    // The default id of 900 keeps clear of the small ids the tests number themselves. The raw
    // reply is returned so that callers can check it or leave it.
    std::string savePreferences(const MeetingAssistantPreferences& preferences = remindersOn(), int id = 900) {
        return reply(*core, id, "assistant.preferences.save",
                     R"({"preferences":)" + preferences.json().compact() + "}");
    }

    // The next "calendar.request" or "calendar.reminderHide" frame.
    JSONValue shellFrame(std::string_view method) {
        // Replies carry no "method" and are dropped here too. A reply wanted later must therefore
        // not arrive before the frame waited for.
        while (true) {
            JSONValue frame = core->frame();
            const JSONValue* name = frame["method"];
            if (name && name->string() && *name->string() == method) return frame;
        }
    }

    // `result` is raw JSON, such as true for a shown notice or {} for a finished action. The
    // frame's own id is a string starting with "r-", so reply(), which looks for a bare number,
    // cannot take an answer to it for its own. Nothing is read here.
    void respond(const std::string& requestId, const std::string& result) {
        core->send(R"({"jsonrpc":"2.0","id":"r-)" + requestId +
                   R"(","method":"calendar.respond","params":{"requestId":")" + requestId + R"(","result":)" + result +
                   "}}");
    }
};

// Checks the edges of the planner's range, which may be as long as 31 days but not empty or
// reversed, and the refusal of unwanted params.
TEST(CalendarExecutable, PlannerRangesAndParams) {
    FixtureCalendar calendar;
    auto& core = *calendar.core;
    calendar.savePreferences();
    const auto planner = [&](int id, std::int64_t start, std::int64_t end) {
        return reply(core, id, "calendar.planner",
                     R"({"startMs":)" + std::to_string(start) + R"(,"endMs":)" + std::to_string(end) + "}");
    };
    // Starts one day before the meeting. 31 days are 31 x 86'400'000 = 2'678'400'000 ms, so the
    // first request sits exactly on the limit and the second is one millisecond over it.
    const std::int64_t start = kMeetingStart - 86'400'000;
    const std::string ready = planner(1, start, start + 2'678'400'000);
    EXPECT_NE(ready.find(R"("result":{"state":"ready","calendarAccess":"full-access")"), std::string::npos) << ready;
    EXPECT_NE(ready.find("Weekly sync"), std::string::npos);
    const std::string range = "Choose a calendar range of at most 31 days.";
    EXPECT_EQ(planner(2, start, start + 2'678'400'001), error(2, -32000, range));
    EXPECT_EQ(planner(3, start, start), error(3, -32000, range));
    EXPECT_EQ(planner(4, start, start - 1), error(4, -32000, range));
    // The same excess of one millisecond is refused here as well, but with the general read
    // failure instead of the range message.
    EXPECT_EQ(reply(core, 5, "calendar.occurrences",
                    R"({"selectedCalendarIds":["work"],"startMs":)" + std::to_string(start) + R"(,"endMs":)" +
                        std::to_string(start + 2'678'400'001) + "}"),
              error(5, -32000, "Orvane could not read local calendar events. Try again."));
    // Starting reminders takes no params at all, and an explicit null counts as params.
    for (const char* params : {R"({"x":1})", "[]", "null"}) {
        EXPECT_EQ(reply(core, 6, "calendar.reminders.start", std::string(params)), error(6, -32602, "Invalid params."))
            << params;
    }
    // Releasing a lease nobody holds is not an error, so a caller may release without knowing
    // whether its hold went through.
    EXPECT_EQ(reply(core, 7, "calendar.release", std::string(R"({"leaseId":"unknown"})")), result(7, "{}"));
    core.closeInput();
    EXPECT_EQ(core.wait(), 0);
}

// Follows one notice from its presentation through "join" to its hiding, then a test notice. The
// core waits on the shell at several points, so each of its requests must be answered before the
// next step.
TEST(CalendarExecutable, TheRoadOfOneReminder) {
    FixtureCalendar calendar;
    auto& core = *calendar.core;
    calendar.savePreferences();
    // Has to come before the start: until the shell reports an unlocked session it counts as
    // locked.
    reply(core, 1, "calendar.reminders.context", std::string(R"({"sessionLocked":false,"recordingIdle":true})"));
    // Sent without waiting for the reply, because reply() would throw away a presentation request
    // that came first.
    core.request(JSONValue(2.0), "calendar.reminders.start");

    const JSONValue present = calendar.shellFrame("calendar.request");
    // The references here and below point into `present`, which must stay alive as long as they
    // are used.
    const JSONValue& params = *present["params"];
    ASSERT_EQ(*params["method"]->string(), "present");
    const std::string requestId = *params["requestId"]->string();
    const JSONValue& notice = *(*params["params"])["notice"];
    // JSON numbers are held as doubles. A time of about 1.7 x 10^12 is far below 2^53, so the cast
    // back gives the exact millisecond.
    EXPECT_EQ(static_cast<std::int64_t>(*notice["startMs"]->number()), kMeetingStart);
    const std::string noticeId = *notice["id"]->string();
    const std::string itemId = *(*notice["occurrences"]->array())[0]["id"]->string();
    calendar.respond(requestId, "true");

    // The act request names both the notice and one occurrence inside it; both ids come from the
    // presented notice and cannot be made up beforehand. Its reply is not checked, and the reads
    // below pass over it.
    core.send(R"({"jsonrpc":"2.0","id":3,"method":"calendar.reminders.act","params":{"noticeId":")" + noticeId +
              R"(","occurrenceId":")" + itemId + R"(","action":"join"}})");
    const JSONValue open = calendar.shellFrame("calendar.request");
    ASSERT_EQ(*(*open["params"])["method"]->string(), "open");
    EXPECT_EQ(*(*(*open["params"])["params"])["url"]->string(), "https://zoom.us/j/123456");
    calendar.respond(*(*open["params"])["requestId"]->string(), "{}");
    // The notice is taken down once the shell has reported the link opened.
    calendar.shellFrame("calendar.reminderHide");

    core.request(JSONValue(4.0), "calendar.reminders.test");
    const JSONValue test = calendar.shellFrame("calendar.request");
    EXPECT_EQ(*(*test["params"])["method"]->string(), "present");
    calendar.respond(*(*test["params"])["requestId"]->string(), "true");
    // The request went out earlier, so reply() cannot be used and its answer is picked out by
    // hand. "shown" comes from the true just sent for the presentation.
    while (true) {
        const auto text = core.frameText();
        ASSERT_TRUE(text);
        if (text->find(R"("id":4,)") != std::string::npos) {
            EXPECT_EQ(*text, result(4, R"({"status":"shown"})"));
            break;
        }
    }
    core.closeInput();
    EXPECT_EQ(core.wait(), 0);
}

const std::string kStale = "The event changed or is unavailable. Refresh Calendar and review it again.";

// Only the start varies. The occurrence start and the end stay those of the fixture's meeting, so
// another value describes the same occurrence as if it had been moved.
std::string identityOf(std::int64_t startMs) {
    return R"({"calendarId":"work","seriesId":"s1","occurrenceStartMs":)" + std::to_string(kMeetingStart) +
           R"(,"startMs":)" + std::to_string(startMs) + R"(,"endMs":)" + std::to_string(kMeetingStart + 3'600'000) +
           "}";
}

std::string reminderParams(std::int64_t startMs = kMeetingStart) {
    return R"({"request":{"occurrences":[)" + identityOf(startMs) + "]}}";
}

// The result member of a reply, parsed; null when the reply is an error.
JSONValue resultOf(const std::string& text) {
    // The result is copied out because the parsed reply ends with this function. Two error replies
    // both give null and would compare equal, so check that one of them holds a result before
    // comparing.
    const JSONValue reply = JSONValue::parse(text);
    const JSONValue* result = reply["result"];
    return result ? *result : JSONValue(nullptr);
}

// The same request before and after calendar use is turned on, with the double's log showing when
// events are read.
TEST(CalendarExecutable, NextMeetingWithCalendarUseOffAndOnMatchesItsRecord) {
    FixtureCalendar calendar;
    auto& core = *calendar.core;
    const WireSchemaValidator schemas;
    const JSONValue off = resultOf(reply(core, 1, "calendar.next"));
    EXPECT_EQ(*off["state"]->string(), "choose-calendars");
    EXPECT_EQ(*off["calendarAccess"]->string(), "full-access");
    EXPECT_TRUE(schemas.accepts(off, "CalendarNextMeeting")) << off.serialized();
    // Access is reported even with calendar use off, but the events themselves must not have been
    // listed.
    EXPECT_EQ(calendar.runs("list-occurrences"), 0u);

    calendar.savePreferences();
    const JSONValue on = resultOf(reply(core, 2, "calendar.next"));
    EXPECT_EQ(*on["state"]->string(), "soon") << on.serialized();  // four minutes before it starts
    EXPECT_NE(on.serialized().find("Weekly sync"), std::string::npos);
    EXPECT_TRUE(schemas.accepts(on, "CalendarNextMeeting")) << on.serialized();
    // Exactly one run: neither saving the preferences nor the answer itself may cause a further
    // listing.
    EXPECT_EQ(calendar.runs("list-occurrences"), 1u);
    core.closeInput();
    EXPECT_EQ(core.wait(), 0);
}

// The planner remembers the selection it began with. If that differs once the events arrive, the
// answer is refused rather than given for calendars no longer chosen.
TEST(CalendarExecutable, ASelectionChangedDuringADelayedReadRefusesThePlanner) {
    FixtureCalendar calendar(R"(,"faults":{"list-occurrences":{"delayMs":1500}})");
    auto& core = *calendar.core;
    const std::string range = R"({"startMs":)" + std::to_string(kMeetingStart - 86'400'000) + R"(,"endMs":)" +
                              std::to_string(kMeetingStart + 86'400'000) + "}";
    struct Case {
        const char* name;
        std::vector<std::string> before;
        std::vector<std::string> during;
    };
    // The second case holds the same two ids before and during, so it passes only if order counts
    // as part of the selection.
    const Case cases[] = {
        {"another calendar", {"work"}, {"home"}},
        {"the same calendars reordered", {"work", "home"}, {"home", "work"}},
    };
    // Ids run on across the cases, 2 to 4 for the first and 5 to 7 for the second, so no late
    // frame of one case can answer the other.
    int id = 1;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        calendar.savePreferences(FixtureCalendar::remindersOn(row.before), ++id);
        // The log is kept between cases, so the second one waits for a change in the count, not
        // for the first run.
        const std::size_t runsBefore = calendar.runs("list-occurrences");
        const int plannerId = ++id;
        // Must not wait for the reply, since the new selection has to be saved while this read is
        // still sleeping.
        core.request(JSONValue(static_cast<double>(plannerId)), "calendar.planner", JSONValue::parse(range));
        // The double logs its command before it sleeps.
        ASSERT_TRUE(testing::cameWithin([&] { return calendar.runs("list-occurrences") != runsBefore; },
                                        "the planner's calendar run"));
        // This relies on the 1500 ms delay: the save must be answered before the planner, because
        // reply() would drop a planner answer that came first and the loop below would miss it.
        const std::string saved = calendar.savePreferences(FixtureCalendar::remindersOn(row.during), ++id);
        ASSERT_NE(saved.find(R"("result":{"preferences":)"), std::string::npos) << saved;
        std::string answer;
        while (answer.empty()) {
            const auto text = core.frameText();
            ASSERT_TRUE(text);
            if (text->find(R"("id":)" + std::to_string(plannerId) + ",") != std::string::npos) answer = *text;
        }
        EXPECT_EQ(answer, error(plannerId, -32000, "Selected calendars changed. Refresh Calendar."));
    }
    core.closeInput();
    EXPECT_EQ(core.wait(), 0);
}

// A reminder can be acted on while the session is unlocked, the event is unchanged and no lease is
// held. Each condition is broken in turn and gives the same stale error.
TEST(CalendarExecutable, ReminderActionsFollowTheContextAndTheHolds) {
    FixtureCalendar calendar;
    auto& core = *calendar.core;
    calendar.savePreferences();
    // The session counts as locked until the shell says otherwise.
    EXPECT_EQ(reply(core, 1, "calendar.resolveReminder", reminderParams()), error(1, -32000, kStale));
    EXPECT_EQ(
        reply(core, 2, "calendar.reminders.context", std::string(R"({"sessionLocked":false,"recordingIdle":true})")),
        result(2, "{}"));
    const std::string resolved = reply(core, 3, "calendar.resolveReminder", reminderParams());
    // Also makes the later comparisons with `resolved` meaningful, as two errors would compare
    // equal.
    ASSERT_NE(resolved.find(R"("result":{"occurrences":[)"), std::string::npos) << resolved;
    EXPECT_NE(resolved.find("Weekly sync"), std::string::npos);
    // A reminder of a meeting that moved by a minute is stale.
    EXPECT_EQ(reply(core, 4, "calendar.resolveReminder", reminderParams(kMeetingStart + 60'000)),
              error(4, -32000, kStale));

    // One lease held twice is one change: one release ends it.
    EXPECT_EQ(reply(core, 5, "calendar.hold", std::string(R"({"leaseId":"edit-1"})")), result(5, "{}"));
    EXPECT_EQ(reply(core, 6, "calendar.hold", std::string(R"({"leaseId":"edit-1"})")), result(6, "{}"));
    EXPECT_EQ(reply(core, 7, "calendar.resolveReminder", reminderParams()), error(7, -32000, kStale));
    // Releasing another id succeeds but leaves "edit-1" in force, as the next request shows.
    EXPECT_EQ(reply(core, 8, "calendar.release", std::string(R"({"leaseId":"unknown"})")), result(8, "{}"));
    EXPECT_EQ(reply(core, 9, "calendar.resolveReminder", reminderParams()), error(9, -32000, kStale));
    EXPECT_EQ(reply(core, 10, "calendar.release", std::string(R"({"leaseId":"edit-1"})")), result(10, "{}"));
    // Results are compared instead of whole replies, because the ids of the two replies differ.
    EXPECT_EQ(resultOf(reply(core, 11, "calendar.resolveReminder", reminderParams())), resultOf(resolved));
    // A lease id of 1 MiB is refused and holds nothing; releasing it changes nothing.
    const std::string huge(1 << 20, 'l');
    EXPECT_EQ(reply(core, 12, "calendar.hold", R"({"leaseId":")" + huge + "\"}"), error(12, -32602, "Invalid params."));
    EXPECT_EQ(resultOf(reply(core, 13, "calendar.resolveReminder", reminderParams())), resultOf(resolved));
    EXPECT_EQ(reply(core, 14, "calendar.release", R"({"leaseId":")" + huge + "\"}"), result(14, "{}"));
    core.closeInput();
    EXPECT_EQ(core.wait(), 0);
}

// "record" does not start a recording in the core; it asks the shell to, and hands over the
// occurrence it was chosen for. The messages are also checked against the wire schemas.
TEST(CalendarExecutable, RecordActionAsksTheShellWithTheOccurrence) {
    FixtureCalendar calendar;
    auto& core = *calendar.core;
    const WireSchemaValidator schemas;
    calendar.savePreferences();
    reply(core, 1, "calendar.reminders.context", std::string(R"({"sessionLocked":false,"recordingIdle":true})"));
    core.request(JSONValue(2.0), "calendar.reminders.start");
    const JSONValue present = calendar.shellFrame("calendar.request");
    const JSONValue& params = *present["params"];
    EXPECT_TRUE(schemas.accepts(params, "CalendarMainRequest")) << params.serialized();
    const JSONValue& notice = *(*params["params"])["notice"];
    EXPECT_TRUE(schemas.accepts(notice, "CalendarReminderNotice")) << notice.serialized();
    const std::string noticeId = *notice["id"]->string();
    const std::string itemId = *(*notice["occurrences"]->array())[0]["id"]->string();
    calendar.respond(*params["requestId"]->string(), "true");

    core.send(R"({"jsonrpc":"2.0","id":3,"method":"calendar.reminders.act","params":{"noticeId":")" + noticeId +
              R"(","occurrenceId":")" + itemId + R"(","action":"record"}})");
    const JSONValue record = calendar.shellFrame("calendar.request");
    const JSONValue& asked = *record["params"];
    EXPECT_TRUE(schemas.accepts(asked, "CalendarMainRequest")) << asked.serialized();
    EXPECT_EQ(*asked["method"]->string(), "record");
    // Compares the parsed value as a whole, so a missing or an additional member would fail,
    // whereas the order in the text does not matter.
    EXPECT_EQ(*asked["params"], JSONValue::parse(R"({"occurrence":)" + identityOf(kMeetingStart) + "}"));
    calendar.respond(*asked["requestId"]->string(), "{}");
    calendar.shellFrame("calendar.reminderHide");
    core.closeInput();
    EXPECT_EQ(core.wait(), 0);
}

// Preferences that cannot be read count as off, and reminders recover without a restart once the
// file is back.
TEST(CalendarExecutable, PreferencesSavedWithoutARevisionAndAFileThatCannotBeRead) {
    // A folder where the preferences file belongs cannot be read, even by root.
    FixtureCalendar calendar(
        "", [](const fs::path& profile) { fs::create_directory(profile / "meeting-assistant-preferences.json"); });
    auto& core = *calendar.core;
    reply(core, 1, "calendar.reminders.context", std::string(R"({"sessionLocked":false,"recordingIdle":true})"));
    EXPECT_EQ(reply(core, 2, "calendar.reminders.start"), result(2, "{}"));
    const auto off = core.waitForLog("calendar_reminders");
    ASSERT_TRUE(off);
    EXPECT_EQ(*(*off)["state"]->string(), "off");

    // Readable again: the next poll reads it and delivers.
    fs::remove(calendar.profile / "meeting-assistant-preferences.json");
    // Written straight to disk instead of through a save request, so the core can learn of it only
    // by reading the file again. The folder has to be removed first, as it occupies the file's
    // name.
    std::ofstream(calendar.profile / "meeting-assistant-preferences.json")
        << FixtureCalendar::remindersOn().json().compact() << "\n";
    // The poll leads to a presentation, so it is sent without waiting, like a start.
    core.request(JSONValue(3.0), "calendar.reminders.poll");
    const JSONValue present = calendar.shellFrame("calendar.request");
    EXPECT_EQ(*(*present["params"])["method"]->string(), "present");
    calendar.respond(*(*present["params"])["requestId"]->string(), "true");

    // Saves without "expectedRevision" go through, each with a new revision.
    const JSONValue first = resultOf(calendar.savePreferences(FixtureCalendar::remindersOn({"work", "home"}), 4));
    const JSONValue second = resultOf(calendar.savePreferences(FixtureCalendar::remindersOn({"home"}), 5));
    ASSERT_NE(first["revision"], nullptr);
    ASSERT_NE(second["revision"], nullptr);
    EXPECT_NE(*first["revision"]->string(), *second["revision"]->string());
    EXPECT_EQ(*(*(*second["preferences"])["selectedCalendarIds"]->array())[0].string(), "home");
    core.closeInput();
    EXPECT_EQ(core.wait(), 0);
}

// Leaves a presentation unanswered on purpose. Closing the input must withdraw it by its request
// id and still let the core exit, instead of waiting for a shell that can no longer reply.
TEST(CalendarExecutable, EndOfInputWhileAPresentationWaitsCancelsIt) {
    FixtureCalendar calendar;
    auto& core = *calendar.core;
    calendar.savePreferences();
    reply(core, 1, "calendar.reminders.context", std::string(R"({"sessionLocked":false,"recordingIdle":true})"));
    core.request(JSONValue(2.0), "calendar.reminders.start");
    const JSONValue present = calendar.shellFrame("calendar.request");
    const std::string requestId = *(*present["params"])["requestId"]->string();
    core.closeInput();
    // Closing the input ends one direction only; frames the core writes on its way out can still
    // be read.
    const JSONValue cancelled = calendar.shellFrame("calendar.requestCancelled");
    EXPECT_EQ(*(*cancelled["params"])["requestId"]->string(), requestId);
    EXPECT_EQ(core.wait(), 0);
}

// A result too large for one frame is announced with a transfer id and a byte count, then fetched
// in pieces and put together before it is parsed.
TEST(CalendarExecutable, APlannerOf2048MeetingsComesBackAsATransfer) {
    // Long ids, titles and links make the result larger than one frame.
    std::string events;
    // Starts at 1 because the fixture brings one meeting of its own: 2047 here make 2048. An index
    // of 0 would also fall on that meeting's start.
    for (int i = 1; i < 2048; ++i) {
        const std::string series = std::to_string(100000 + i);
        // Spreads the starts over 29 days in steps of ten minutes. For example, i = 30 gives day
        // 1, slot 1. The last starts stay below 29 days after the first meeting, well inside the
        // 31-day range asked for below.
        const std::int64_t start = kMeetingStart + (i % 29) * 86'400'000LL + (i / 29) * 600'000LL;
        // The series id is padded to 512 characters and ends in its own six digits, so ids stay
        // distinct. The link has a 32-character head and 2013 more, 2045 in all. With a title of
        // 200, ids, titles and links alone come to 2047 x 2757, over 5.6 million characters.
        events += R"(,{"calendarId":"work","seriesId":")" + std::string(512 - series.size(), 's') + series +
                  R"(","occurrenceStartMs":)" + std::to_string(start) + R"(,"startMs":)" + std::to_string(start) +
                  R"(,"endMs":)" + std::to_string(start + 1'800'000) + R"(,"title":")" + std::string(200, 't') +
                  R"(","isRecurring":true,"meetingKey":"zoom:123456789","joinUrl":"https://zoom.us/j/123456789?pwd=)" +
                  std::string(2048 - 35, 'p') + R"("})";
    }
    FixtureCalendar calendar("", {}, events);
    auto& core = *calendar.core;
    calendar.savePreferences();
    const std::int64_t start = kMeetingStart - 86'400'000;
    core.request(JSONValue(1.0), "calendar.planner",
                 JSONValue::parse(R"({"startMs":)" + std::to_string(start) + R"(,"endMs":)" +
                                  std::to_string(start + 2'678'400'000) + "}"));
    // Reads the very next frame as the answer, which works because the greeting and the reply to
    // the save have already been taken.
    const JSONValue answer = core.frame();
    const JSONValue* announced = answer["result"];
    // Failure messages are cut to 300 characters, since the frame could be megabytes long.
    ASSERT_NE(announced, nullptr) << answer.serialized().substr(0, 300);
    ASSERT_NE((*announced)["$transfer"], nullptr) << answer.serialized().substr(0, 300);
    const auto total = static_cast<std::size_t>(*(*announced)["bytes"]->number());
    EXPECT_GT(total, 4'194'304u);
    std::string text;
    // The limit of eight reads ends the loop even if the pieces were to come back empty; the size
    // check after it then fails the test.
    for (int chunk = 0; text.size() < total && chunk < 8; ++chunk) {
        JSONValue::Object params;
        params["transferId"] = *(*announced)["$transfer"];
        // The offset is the number of bytes received so far, so the core decides how large a piece
        // is and the next read carries on where it ended.
        params["offset"] = JSONValue(static_cast<double>(text.size()));
        core.request(JSONValue(static_cast<double>(10 + chunk)), "core.transfer.read", JSONValue(params));
        const JSONValue read = core.frame();
        ASSERT_NE(read["result"], nullptr) << read.serialized().substr(0, 300);
        const auto bytes = wireBase64Decoded(*(*read["result"])["bytes"]->string());
        ASSERT_TRUE(bytes);
        text.append(bytes->begin(), bytes->end());
        if (*(*read["result"])["done"]->boolean()) break;
    }
    // Catches both a "done" that came too early and pieces that overlap or run past the announced
    // size.
    ASSERT_EQ(text.size(), total);
    // Parsed only now, because a piece may end in the middle of a value.
    const JSONValue planner = JSONValue::parse(text);
    EXPECT_EQ(*planner["state"]->string(), "ready");
    EXPECT_EQ(planner["meetings"]->array()->size(), 2048u);
    EXPECT_TRUE(WireSchemaValidator().accepts(planner, "CalendarPlanner"));
    core.closeInput();
    EXPECT_EQ(core.wait(), 0);
}

// The road of one calendar recording: with the assistant running and the
// meeting's calendar selected, a recording started for the occurrence takes the
// event's title and is noted as the occurrence's attempt, its stop is noted as
// a manual stop, the planner marks the meeting recorded and the journals link it.
TEST(CalendarExecutable, TheRoadOfOneCalendarRecording) {
    // The last argument adds the capture and speech doubles and the microphone file; without it
    // the fixture covers calendars alone.
    FixtureCalendar calendar("", {}, "", true);
    auto& core = *calendar.core;
    test::TempFolder library("orvane-calendar-library");
    const std::string root = library.path().string();
    ASSERT_NE(calendar.savePreferences().find(R"("result":)"), std::string::npos);
    // The snapshot has to show the saved selection, since the recording below is matched against
    // the assistant's calendars.
    const std::string assistant = reply(core, 1, "assistant.start");
    ASSERT_NE(assistant.find(R"("result":{"snapshot":)"), std::string::npos) << assistant;
    EXPECT_NE(assistant.find(R"("calendarEnabled":true,"selectedCalendarIds":["work"])"), std::string::npos);
    EXPECT_EQ(reply(core, 2, "recording.session.open",
                    R"({"root":")" + root + R"(","audio":{"store":"calendar","root":")" + root + R"("}})"),
              result(2, "{}"));

    // The occurrence must be the fixture's meeting exactly, start and end included. The title is
    // not sent; the core has to look it up in the calendar.
    const JSONValue started =
        resultOf(reply(core, 3, "recording.session.start",
                       R"({"request":{"captureMode":"all-system","transcription":{"locale":"en-US"},)"
                       R"("calendarOccurrence":)" +
                           identityOf(kMeetingStart) + R"(,"useCalendarTitle":true}})"));
    ASSERT_NE(started["session"], nullptr) << started.serialized();
    const std::string id = *(*started["session"])["id"]->string();

    // The occurrence's attempt as the settings folder holds it, waiting up to
    // five seconds for `state` (the stop is noted after the stop's answer).
    const auto attempt = [&](const std::string& state) {
        // Returns the last text read even when the wait runs out, so the caller's own check fails
        // and can print what was there. A file that does not exist yet reads as empty and is tried
        // again.
        std::string text;
        for (int tries = 0; tries < 50; ++tries) {
            std::ifstream in(calendar.profile.path() / "meeting-automation-attempts.json");
            text.assign(std::istreambuf_iterator<char>(in), {});
            if (text.find(R"("state":")" + state + "\"") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return text;
    };
    EXPECT_NE(attempt("recording")
                  .find(R"({"calendarId":"work","seriesId":"s1","occurrenceStartMs":)" + std::to_string(kMeetingStart) +
                        R"(,"state":"recording")"),
              std::string::npos);

    // The stream runs in real time, so the recording is given longer than the 700 ms at which the
    // scripted segment ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const JSONValue stopped = resultOf(reply(core, 4, "recording.session.stop"));
    ASSERT_NE(stopped["artifact"], nullptr) << stopped.serialized();
    // The stopped recording keeps the id of its session, and the journals use that id below.
    EXPECT_EQ(*(*stopped["artifact"])["id"]->string(), id);
    EXPECT_EQ(*(*stopped["artifact"])["title"]->string(), "Weekly sync");
    // The title came from the event and was not typed in, which its origin records.
    EXPECT_EQ(*(*stopped["artifact"])["titleOrigin"]->string(), "detected");
    // Waits for the new state before the planner is asked, so the checks below run after the stop
    // has been noted.
    const std::string stoppedAttempt = attempt("manual-stop");
    EXPECT_NE(stoppedAttempt.find(R"("state":"manual-stop")"), std::string::npos) << stoppedAttempt;

    const std::int64_t day = 86'400'000;
    // One day on either side of the meeting, well within the range limit.
    const std::string planner = reply(core, 5, "calendar.planner",
                                      R"({"startMs":)" + std::to_string(kMeetingStart - day) + R"(,"endMs":)" +
                                          std::to_string(kMeetingStart + day) + "}");
    EXPECT_NE(planner.find(R"("calendarTitle":"Work","reminder":true,"recorded":true)"), std::string::npos) << planner;
    // The journals link the recording to its occurrence.
    EXPECT_NE(reply(core, 6, "journals.get")
                  .find(R"("calendarLinks":[{"meetingId":")" + id +
                        R"(","calendarId":"work","seriesId":"s1",)"
                        R"("occurrenceStartMs":)" +
                        std::to_string(kMeetingStart) + R"(,"recurring":false,)"),
              std::string::npos);
    core.closeInput();
    EXPECT_EQ(core.wait(), 0);
}

}  // namespace calendar_executable_tests
}  // namespace orvane
