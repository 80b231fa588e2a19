/*
 * Runs EventKitCalendar against a double of the helper executable, started as a real process. A
 * test writes a JSON scenario with the data and faults the double should act out, makes calls on
 * the client, then may read the double's log to see which commands reached it. The scenario path
 * travels in an environment variable, so one client can serve several scenarios in turn. Between
 * them the tests fix which failures are thrown as EventKitCalendarError and which are turned into
 * an unavailable access value.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/EventKitCalendar.hpp"
#include "CoreDomain/Calendar/EventKitCalendarError.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace eventkit_calendar_tests {

namespace fs = std::filesystem;

constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr std::int64_t kHour = 3'600'000;

// Builds one event as JSON. The occurrence start equals the start, and index goes only into the
// series id, so the events of a long list differ in nothing else.
std::string event(const std::string& calendarId, std::int64_t startMs, std::int64_t endMs, int index = 0) {
    return R"({"calendarId":")" + calendarId + R"(","seriesId":"s)" + std::to_string(index) +
           R"(","occurrenceStartMs":)" + std::to_string(startMs) + R"(,"startMs":)" + std::to_string(startMs) +
           R"(,"endMs":)" + std::to_string(endMs) +
           R"(,"title":"Sync","isRecurring":false,"meetingKey":"zoom:123456","joinUrl":"https://zoom.us/j/123456"})";
}

std::string list(std::size_t count, const std::function<std::string(std::size_t)>& make) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + make(i);
    return text + "]";
}

std::string calendars(std::size_t count) {
    return list(count, [](std::size_t i) { return R"({"id":"cal)" + std::to_string(i) + R"(","title":"Work"})"; });
}

std::string events(std::size_t count) {
    return list(count, [](std::size_t i) { return event("work", kStart, kStart + kHour, static_cast<int>(i)); });
}

class EventKitCalendarTest : public ::testing::Test {
protected:
    // temp comes first because the two paths below are built from it, and members are initialised
    // in declaration order.
    test::TempFolder temp{"orvane-eventkit"};
    fs::path scenarioPath = temp / "scenario.json";
    fs::path logPath = temp / "calendar.log";
    std::shared_ptr<PosixProcessRunner> runner = std::make_shared<PosixProcessRunner>();

    EventKitCalendar client(const std::string& executable = test::builtPath(ORVANE_CALENDAR_DOUBLE)) {
        return EventKitCalendar(executable, runner, {{"ORVANE_CALENDAR_SCENARIO", scenarioPath.string()}});
    }

    // The scenario's members besides the log ("k":v,... without braces).
    void scenario(const std::string& members) {
        // Without removing the old log, commands() would also count runs from the previous
        // scenario. The stream is a temporary, so the file is closed and complete before a client
        // starts the double.
        fs::remove(logPath);
        std::ofstream(scenarioPath, std::ios::trunc)
            << R"({"log":")" << logPath.string() << "\"" << (members.empty() ? "" : "," + members) << "}";
    }

    // Returns the JSON of each logged command in order, cutting off the eight characters of
    // "command ". With no log file the stream fails to open and the list is empty, which is how a
    // call that started no run shows up.
    std::vector<std::string> commands() {
        std::vector<std::string> found;
        std::ifstream in(logPath);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("command ")) found.push_back(line.substr(8));
        return found;
    }
};

// The reason of the call's failure, or "ok" when it succeeded.
std::string reasonOf(const std::function<void()>& call) {
    // Only EventKitCalendarError is caught; another exception passes through and fails the test. A
    // reason may be the empty string, so success needs a word of its own.
    try {
        call();
    } catch (const EventKitCalendarError& error) {
        EXPECT_EQ(error.rpcCode(), -32000);
        EXPECT_EQ(error.message(), EventKitCalendarError::messageFor(error.reason()));
        return error.reason();
    }
    return "ok";
}

TEST_F(EventKitCalendarTest, OccurrenceQueriesAgainstTheDouble) {
    const std::vector<std::string> work{"work"};
    // Thirty-three distinct ids, so that the count and not a repetition is what gets refused.
    std::vector<std::string> many(33);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = "cal" + std::to_string(i);
    std::vector<std::string> long32(32);
    // Adding 100 keeps the number at three digits (100 to 131), so each id has 512 characters. The
    // 32 ids alone come to 16,384 bytes, and the quotes and keys take the command past 16 KiB.
    for (std::size_t i = 0; i < long32.size(); ++i) long32[i] = std::string(509, 'x') + std::to_string(100 + i);

    struct Case {
        std::string label;
        std::string scenario;
        std::vector<std::string> ids;
        std::int64_t startMs;
        std::int64_t endMs;
        std::string reason;
        // How often the double must have been run. 0 means the request was refused, or answered,
        // before a process was started.
        std::size_t runs;
        // Occurrences returned. A failed call leaves the vector empty, so failing cases keep the
        // default 0.
        std::size_t answered = 0;
    };
    const std::int64_t end = kStart + 2 * kHour;
    const std::string one = R"("events":[)" + event("work", kStart, kStart + kHour) + "]";
    // The longest range is 31 x 86,400,000 = 2,678,400,000 ms, inclusive. An event ending exactly
    // at the range's start is outside it: the query from kStart + kHour gets none, and when
    // allEvents makes the double send such an event, the whole reply is refused instead of being
    // filtered. An extra reply key is tolerated. An error reason is passed on even when empty, but
    // 65 units are too many. The composed and decomposed ids count as the same id.
    const std::vector<Case> cases{
        {"no calendars", one, {}, kStart, end, "ok", 0},
        {"33 calendars", one, many, kStart, end, "invalid-request", 0},
        {"repeated id", one, {"work", "work"}, kStart, end, "invalid-request", 0},
        {"composed and decomposed id", one, {"caf\xC3\xA9", "cafe\xCC\x81"}, kStart, end, "invalid-request", 0},
        {"empty id", one, {""}, kStart, end, "invalid-request", 0},
        {"negative start", one, work, -1, end, "invalid-request", 0},
        {"empty range", one, work, kStart, kStart, "invalid-request", 0},
        {"31 days and 1 ms", one, work, kStart, kStart + 2'678'400'001, "invalid-request", 0},
        {"command over 16 KiB", one, long32, kStart, end, "invalid-request", 0},
        {"one event", one, work, kStart, end, "ok", 1, 1},
        {"31 days", one, work, kStart, kStart + 2'678'400'000, "ok", 1, 1},
        {"outside the range", one, work, kStart + kHour, end, "ok", 1, 0},
        {"schema version 2", one + R"(,"faults":{"list-occurrences":{"members":{"schemaVersion":2}}})", work, kStart,
         end, "invalid-response", 1},
        {"schema version text", one + R"(,"faults":{"list-occurrences":{"members":{"schemaVersion":"1"}}})", work,
         kStart, end, "invalid-response", 1},
        {"extra reply key", one + R"(,"faults":{"list-occurrences":{"members":{"note":"x"}}})", work, kStart, end, "ok",
         1, 1},
        {"status other", one + R"(,"faults":{"list-occurrences":{"members":{"status":"OK"}}})", work, kStart, end,
         "invalid-response", 1},
        {"not JSON", one + R"(,"faults":{"list-occurrences":{"raw":"{"}})", work, kStart, end, "invalid-response", 1},
        {"not an object", one + R"(,"faults":{"list-occurrences":{"raw":"[]"}})", work, kStart, end, "invalid-response",
         1},
        {"no occurrences member", one + R"(,"faults":{"list-occurrences":{"members":{"occurrences":null}}})", work,
         kStart, end, "invalid-response", 1},
        {"permission required", one + R"(,"faults":{"list-occurrences":{"error":"permission-required"}})", work, kStart,
         end, "permission-required", 1},
        {"empty reason passed through", one + R"(,"faults":{"list-occurrences":{"error":""}})", work, kStart, end, "",
         1},
        {"65-unit reason", one + R"(,"faults":{"list-occurrences":{"error":")" + std::string(65, 'r') + "\"}}", work,
         kStart, end, "invalid-response", 1},
        {"event of a calendar not asked for",
         R"("events":[)" + event("home", kStart, kStart + kHour) +
             R"(],"faults":{"list-occurrences":{"allEvents":true}})",
         work, kStart, end, "invalid-response", 1},
        {"event ending at the start",
         R"("events":[)" + event("work", kStart - kHour, kStart) +
             R"(],"faults":{"list-occurrences":{"allEvents":true}})",
         work, kStart, end, "invalid-response", 1},
        {"key without link", one + R"(,"faults":{"list-occurrences":{"keyWithoutLink":true}})", work, kStart, end,
         "invalid-response", 1},
        {"2,048 occurrences", R"("events":)" + events(2048), work, kStart, end, "ok", 1, 2048},
        {"2,049 occurrences", R"("events":)" + events(2049), work, kStart, end, "invalid-response", 1},
        {"over 8 MiB", one + R"(,"faults":{"list-occurrences":{"oversize":true}})", work, kStart, end, "result-limit",
         1},
        {"exit status 1", one + R"(,"faults":{"list-occurrences":{"exit":1}})", work, kStart, end, "helper-unavailable",
         1},
        {"killed by a signal", one + R"(,"faults":{"list-occurrences":{"signal":9}})", work, kStart, end,
         "helper-unavailable", 1},
    };
    for (const auto& c : cases) {
        scenario(c.scenario);
        std::vector<CalendarOccurrence> answered;
        auto calendar = client();
        EXPECT_EQ(reasonOf([&] { answered = calendar.occurrences(c.ids, c.startMs, c.endMs); }), c.reason) << c.label;
        EXPECT_EQ(commands().size(), c.runs) << c.label;
        EXPECT_EQ(answered.size(), c.answered) << c.label;
    }

    // The command text is compared as a whole, so key order counts as well. The end is
    // 1700000000000 + 7,200,000.
    scenario(one);
    auto calendar = client();
    auto answered = calendar.occurrences(work, kStart, end);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].meetingKey, "zoom:123456");
    EXPECT_EQ(commands(), (std::vector<std::string>{R"({"command":"list-occurrences","calendarIds":["work"],)"
                                                    R"("startMs":1700000000000,"endMs":1700007200000})"}));
}

TEST_F(EventKitCalendarTest, FailedRunsReadAsUnavailable) {
    // The double takes 3 seconds while the call allows 0.2, so the run is given up before a reply
    // exists.
    scenario(R"("faults":{"list-occurrences":{"delayMs":3000}})");
    auto calendar = client();
    EXPECT_EQ(reasonOf([&] { calendar.occurrences({"work"}, kStart, kStart + kHour, 0.2); }), "timeout");
    EXPECT_EQ(EventKitCalendarError("timeout").message(), "Orvane could not read local calendar events. Try again.");

    // Nothing creates this file, so the process cannot be started. occurrences(), calendars() and
    // requestFullAccess() throw, whereas access() and accessAndCalendars() report unavailable and
    // let the caller go on.
    auto missing = client((temp / "orvane-calendar").string());
    EXPECT_EQ(reasonOf([&] { missing.occurrences({"work"}, kStart, kStart + kHour); }), "helper-unavailable");
    EXPECT_EQ(reasonOf([&] { missing.calendars(); }), "helper-unavailable");
    EXPECT_EQ(reasonOf([&] { missing.requestFullAccess(); }), "helper-unavailable");
    EXPECT_EQ(missing.access(), CalendarAccess::unavailable);
    EXPECT_EQ(missing.accessAndCalendars(),
              (LocalCalendarReading::AccessAndCalendars{CalendarAccess::unavailable, {}}));
}

TEST_F(EventKitCalendarTest, AccessAndCalendars) {
    // Two calendars are set up to show that denied access still yields an empty list.
    scenario(R"("access":"denied","calendars":)" + calendars(2));
    auto calendar = client();
    EXPECT_EQ(calendar.access(), CalendarAccess::denied);
    EXPECT_EQ(calendar.requestFullAccess(), CalendarAccess::denied);
    EXPECT_EQ(calendar.accessAndCalendars(), (LocalCalendarReading::AccessAndCalendars{CalendarAccess::denied, {}}));

    scenario(R"("calendars":)" + calendars(128));
    // 128 calendars are the most a reply may hold. calendars() runs its command without asking for
    // access first, and the combined call needs one run for both answers.
    EXPECT_EQ(calendar.calendars().size(), 128u);
    auto both = calendar.accessAndCalendars();
    EXPECT_EQ(both.access, CalendarAccess::fullAccess);
    EXPECT_EQ(both.calendars.size(), 128u);
    EXPECT_EQ(commands(),
              (std::vector<std::string>{R"({"command":"list-calendars"})", R"({"command":"access-and-calendars"})"}));

    // One calendar too many spoils the whole reply: calendars() throws, and the combined call
    // gives up the access value too and reports unavailable.
    scenario(R"("calendars":)" + calendars(129));
    EXPECT_EQ(reasonOf([&] { calendar.calendars(); }), "invalid-response");
    EXPECT_EQ(calendar.accessAndCalendars(),
              (LocalCalendarReading::AccessAndCalendars{CalendarAccess::unavailable, {}}));

    // An access word that is not recognised becomes unavailable in access() but an
    // invalid-response failure in requestFullAccess().
    scenario(R"("access":"full","faults":{"get-access":{"members":{"access":"Full-access"}}})");
    EXPECT_EQ(calendar.access(), CalendarAccess::unavailable);
    EXPECT_EQ(reasonOf([&] { calendar.requestFullAccess(); }), "invalid-response");

    // A companion without the combined command: access, then calendars.
    scenario(R"("calendars":)" + calendars(1) + R"(,"faults":{"access-and-calendars":{"error":"invalid-request"}})");
    both = calendar.accessAndCalendars();
    EXPECT_EQ(both, (LocalCalendarReading::AccessAndCalendars{CalendarAccess::fullAccess, {{"cal0", "Work"}}}));
    EXPECT_EQ(commands(), (std::vector<std::string>{R"({"command":"access-and-calendars"})",
                                                    R"({"command":"get-access"})", R"({"command":"list-calendars"})"}));
}

TEST_F(EventKitCalendarTest, AccessWaitsAtMostFiveSeconds) {
    // The companion answers after a minute, the caller would wait half of one: the upper bound sits far above
    // the five seconds and far below both.
    scenario(R"("faults":{"get-access":{"delayMs":60000}})");
    auto calendar = client();
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(calendar.access(30), CalendarAccess::unavailable);
    auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // access() also returns unavailable when a run fails at once, so the lower bound shows that it
    // did wait. 4.5 leaves some room below the five seconds.
    EXPECT_GE(waited, 4.5);
    EXPECT_LT(waited, 20.0);
}

}  // namespace eventkit_calendar_tests
}  // namespace orvane
