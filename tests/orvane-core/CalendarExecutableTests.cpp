#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "support/CoreShell.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace calendar_executable_tests {

using testing::CoreShell;
namespace fs = std::filesystem;

std::string calendarCore() { return (fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string(); }

// The reply to `id`, skipping notifications.
std::string reply(CoreShell& core, int id, std::string_view method, const std::optional<std::string>& params = {}) {
    core.request(JSONValue(static_cast<double>(id)), method,
                 params ? std::optional<JSONValue>(JSONValue::parse(*params)) : std::nullopt);
    while (true) {
        const auto text = core.frameText();
        if (!text) return "no reply";
        if (text->find(R"("id":)" + std::to_string(id) + ",") != std::string::npos) return *text;
    }
}

std::string result(int id, const std::string& body) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + body + "}";
}

std::string error(int id, int code, const std::string& message) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" + std::to_string(code) +
           R"(,"message":")" + message + R"("}})";
}

// Linux ships no calendar companion: calendars are unavailable, everything
// else of the calendar area works.
TEST(CalendarExecutable, WithoutACompanionCalendarsAreUnavailable) {
    test::TempFolder profile("orvane-calendar-entry");
    auto core = CoreShell::process(calendarCore(), {"--profile", profile.path().string(), "--identity", "production"});
    ASSERT_TRUE(core->frameText());  // hello
    const std::string readFailure = "Orvane could not read local calendar events. Try again.";
    const std::string range = R"({"startMs":1700000000000,"endMs":1700086400000})";

    EXPECT_EQ(reply(*core, 1, "calendar.access"), result(1, R"({"access":"unavailable"})"));
    EXPECT_EQ(reply(*core, 2, "calendar.calendars"), result(2, R"({"access":"unavailable","calendars":[]})"));
    EXPECT_EQ(reply(*core, 3, "calendar.requestAccess"), error(3, -32000, readFailure));
    EXPECT_EQ(reply(*core, 4, "calendar.occurrences",
                    R"({"selectedCalendarIds":["work"],"startMs":1700000000000,"endMs":1700086400000})"),
              error(4, -32000, readFailure));
    EXPECT_EQ(reply(*core, 5, "calendar.occurrences",
                    R"({"selectedCalendarIds":[],"startMs":1700000000000,"endMs":1700086400000})"),
              result(5, R"({"occurrences":[]})"));
    EXPECT_NE(reply(*core, 6, "calendar.next").find(R"("result":{"state":"choose-calendars","calendarAccess":"unavailable")"),
              std::string::npos);
    EXPECT_NE(reply(*core, 7, "calendar.planner", range)
                  .find(R"("result":{"state":"choose-calendars","calendarAccess":"unavailable")"),
              std::string::npos);
    for (const char* params : {R"({"x":1})", "[]"})
        EXPECT_EQ(reply(*core, 8, "calendar.access", std::string(params)), error(8, -32602, "Invalid params."));
    EXPECT_EQ(reply(*core, 9, "calendar.requestAccess", std::string(R"({"x":1})")), error(9, -32602, "Invalid params."));

    MeetingAssistantPreferences preferences;
    preferences.calendarEnabled = true;
    preferences.selectedCalendarIds = {"work"};
    preferences.calendarRemindersEnabled = true;
    const std::string saved = reply(*core, 10, "assistant.preferences.save",
                                    R"({"preferences":)" + preferences.json().compact() + "}");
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

    EXPECT_EQ(reply(*core, 13, "calendar.reminders.context", std::string(R"({"sessionLocked":false,"recordingIdle":true})")),
              result(13, "{}"));
    EXPECT_EQ(reply(*core, 14, "calendar.reminders.start"), result(14, "{}"));
    EXPECT_EQ(reply(*core, 15, "calendar.resolveReminder", R"({"request":{"occurrences":[)" + identity + "]}}"),
              error(15, -32000, "The event changed or is unavailable. Refresh Calendar and review it again."));
    const auto logged = core->waitForLog("calendar_reminders");
    ASSERT_TRUE(logged);
    const JSONValue* state = (*logged)["state"];
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(*state->string(), "calendar-unavailable");
    EXPECT_EQ(*(*logged)["level"]->string(), "info");

    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
}

}  // namespace calendar_executable_tests
}  // namespace orvane

namespace orvane {
namespace calendar_executable_tests {

constexpr std::int64_t kMeetingStart = 1'700'000'300'000;

// The development core over a fixture folder with the calendar double, its
// scenario and a calendar clock four minutes before the meeting.
class FixtureCalendar {
public:
    test::TempFolder profile{"orvane-calendar-profile"};
    test::TempFolder fixture{"orvane-calendar-fixture"};
    std::unique_ptr<CoreShell> core;

    FixtureCalendar() {
        fs::copy_file(ORVANE_CALENDAR_DOUBLE, fixture / "orvane-calendar");
        std::ofstream(fixture / "orvane-calendar.json")
            << R"({"calendars":[{"id":"work","title":"Work"}],"events":[{"calendarId":"work","seriesId":"s1",)"
            << R"("occurrenceStartMs":)" << kMeetingStart << R"(,"startMs":)" << kMeetingStart << R"(,"endMs":)"
            << kMeetingStart + 3'600'000
            << R"(,"title":"Weekly sync","isRecurring":false,"meetingKey":"zoom:123456","joinUrl":"https://zoom.us/j/123456"}]})";
        std::ofstream(fixture / "calendar-clock.json") << R"({"nowMs":)" << kMeetingStart - 240'000 << "}";
        core = CoreShell::process(calendarCore(), {"--profile", profile.path().string(), "--identity", "development",
                                                   "--recording-fixture", fixture.path().string()});
        core->frameText();  // hello
    }

    void savePreferences() {
        MeetingAssistantPreferences preferences;
        preferences.calendarEnabled = true;
        preferences.selectedCalendarIds = {"work"};
        preferences.calendarRemindersEnabled = true;
        preferences.calendarReminderPolicy = "all-supported";
        reply(*core, 900, "assistant.preferences.save", R"({"preferences":)" + preferences.json().compact() + "}");
    }

    // The next "calendar.request" or "calendar.reminderHide" frame.
    JSONValue shellFrame(std::string_view method) {
        while (true) {
            JSONValue frame = core->frame();
            const JSONValue* name = frame["method"];
            if (name && name->string() && *name->string() == method) return frame;
        }
    }

    void respond(const std::string& requestId, const std::string& result) {
        core->send(R"({"jsonrpc":"2.0","id":"r-)" + requestId + R"(","method":"calendar.respond","params":{"requestId":")" +
                   requestId + R"(","result":)" + result + "}}");
    }
};

TEST(CalendarExecutable, PlannerRangesAndParams) {
    FixtureCalendar calendar;
    auto& core = *calendar.core;
    calendar.savePreferences();
    const auto planner = [&](int id, std::int64_t start, std::int64_t end) {
        return reply(core, id, "calendar.planner",
                     R"({"startMs":)" + std::to_string(start) + R"(,"endMs":)" + std::to_string(end) + "}");
    };
    const std::int64_t start = kMeetingStart - 86'400'000;
    const std::string ready = planner(1, start, start + 2'678'400'000);
    EXPECT_NE(ready.find(R"("result":{"state":"ready","calendarAccess":"full-access")"), std::string::npos) << ready;
    EXPECT_NE(ready.find("Weekly sync"), std::string::npos);
    const std::string range = "Choose a calendar range of at most 31 days.";
    EXPECT_EQ(planner(2, start, start + 2'678'400'001), error(2, -32000, range));
    EXPECT_EQ(planner(3, start, start), error(3, -32000, range));
    EXPECT_EQ(planner(4, start, start - 1), error(4, -32000, range));
    EXPECT_EQ(reply(core, 5, "calendar.occurrences",
                    R"({"selectedCalendarIds":["work"],"startMs":)" + std::to_string(start) + R"(,"endMs":)" +
                        std::to_string(start + 2'678'400'001) + "}"),
              error(5, -32000, "Orvane could not read local calendar events. Try again."));
    for (const char* params : {R"({"x":1})", "[]", "null"}) {
        EXPECT_EQ(reply(core, 6, "calendar.reminders.start", std::string(params)), error(6, -32602, "Invalid params."))
            << params;
    }
    EXPECT_EQ(reply(core, 7, "calendar.release", std::string(R"({"leaseId":"unknown"})")), result(7, "{}"));
    core.closeInput();
    EXPECT_EQ(core.wait(), 0);
}

TEST(CalendarExecutable, TheRoadOfOneReminder) {
    FixtureCalendar calendar;
    auto& core = *calendar.core;
    calendar.savePreferences();
    reply(core, 1, "calendar.reminders.context", std::string(R"({"sessionLocked":false,"recordingIdle":true})"));
    core.request(JSONValue(2.0), "calendar.reminders.start");

    const JSONValue present = calendar.shellFrame("calendar.request");
    const JSONValue& params = *present["params"];
    ASSERT_EQ(*params["method"]->string(), "present");
    const std::string requestId = *params["requestId"]->string();
    const JSONValue& notice = *(*params["params"])["notice"];
    EXPECT_EQ(static_cast<std::int64_t>(*notice["startMs"]->number()), kMeetingStart);
    const std::string noticeId = *notice["id"]->string();
    const std::string itemId = *(*notice["occurrences"]->array())[0]["id"]->string();
    calendar.respond(requestId, "true");

    core.send(R"({"jsonrpc":"2.0","id":3,"method":"calendar.reminders.act","params":{"noticeId":")" + noticeId +
              R"(","occurrenceId":")" + itemId + R"(","action":"join"}})");
    const JSONValue open = calendar.shellFrame("calendar.request");
    ASSERT_EQ(*(*open["params"])["method"]->string(), "open");
    EXPECT_EQ(*(*(*open["params"])["params"])["url"]->string(), "https://zoom.us/j/123456");
    calendar.respond(*(*open["params"])["requestId"]->string(), "{}");
    calendar.shellFrame("calendar.reminderHide");

    core.request(JSONValue(4.0), "calendar.reminders.test");
    const JSONValue test = calendar.shellFrame("calendar.request");
    EXPECT_EQ(*(*test["params"])["method"]->string(), "present");
    calendar.respond(*(*test["params"])["requestId"]->string(), "true");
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

}  // namespace calendar_executable_tests
}  // namespace orvane
