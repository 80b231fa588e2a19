#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/Assistant/AssistantDependencies.hpp"
#include "CoreDomain/Calendar/Assistant/AssistantRuntime.hpp"
#include "CoreDomain/Calendar/CalendarEnvironment.hpp"
#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Calls/CoreLocalCalling.hpp"
#include "CoreDomain/Calls/CoreMainRequests.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Server/CoreReply.hpp"
#include "CoreDomain/Threads/SerialWorkerThread.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// Only declared here: the entry's headers also see the generated wire records,
// some of which share names with the calendar's own types.
class CalendarEventActions;
class CalendarPreferencesCache;
class CalendarReminderWorker;
class CalendarReminders;
class CalendarSession;
class CalendarTimer;
class LocalDays;
class MeetingAssistantSettingsStore;
struct MeetingAssistantPreferences;
struct NextMeeting;

// The "calendar" domain: calendar access, calendars, occurrences, the next
// meeting card, the planner, reminder and join actions, reminder control, the
// shell's answers, the assistant preferences, and the assistant runtime's
// methods after its own. It owns everything the calendar area runs on.
class CalendarHandler final : public CoreDomainHandler {
public:
    static constexpr const char* readFailure = "Orvane could not read local calendar events. Try again.";
    static constexpr const char* invalidParams = "Invalid params.";
    static constexpr const char* rangeMessage = "Choose a calendar range of at most 31 days.";
    static constexpr const char* selectionChanged = "Selected calendars changed. Refresh Calendar.";
    static constexpr std::int64_t longestRangeMs = 2'678'400'000;
    static constexpr std::size_t requestAccessStackBytes = 1024 * 1024;

    // What tests choose; production values by default.
    struct Options {
        // Without timers, tests drive tick() and poll() themselves.
        bool timers = true;
        std::chrono::milliseconds timerPeriod{1'000};
        // None: the "orvane.calendar.reminders" thread.
        std::shared_ptr<CalendarReminderWorker> worker;
        // None: the environment's clock.
        std::function<std::int64_t()> now;
        // None: random lower-case UUIDs.
        std::function<std::string()> makeID;
        double requestTimeoutSeconds = 15;
        AssistantDependencies assistant;
        // None: the system's time zone.
        std::shared_ptr<const LocalDays> days;
    };

    // Both throw what the part that failed throws (the settings folder, the
    // schema, the attempts store).
    CalendarHandler(CalendarEnvironment environment, std::shared_ptr<const CoreFileSystem> fileSystem,
                    CoreOutput& output);
    CalendarHandler(CalendarEnvironment environment, std::shared_ptr<const CoreFileSystem> fileSystem,
                    CoreOutput& output, Options options);
    ~CalendarHandler() override;

    std::string domain() const override { return "calendar"; }
    std::vector<CoreMethod> methods() override;
    void shutdown() override;

    // The in-process caller the assistant's recordings go through.
    void connect(std::shared_ptr<CoreLocalCalling> calls);

    NextMeeting nextMeeting();
    // The planner's JSON: its type is not named here (see above).
    JSValue planner(std::int64_t startMs, std::int64_t endMs);

    CalendarReminders& reminders() { return *reminders_; }
    CalendarEventActions& actions() { return *actions_; }

private:
    using Body = std::function<JSValue(const JSObject& params)>;

    JSObject checked(const JSValue& params, const char* definition) const;
    CoreMethod on(SerialWorkerThread& thread, const char* name, const char* definition, Body body);
    CoreMethod now(const char* name, const char* definition, std::function<void(const JSObject&)> body);
    static void fail(const std::shared_ptr<CoreReply>& reply, std::exception_ptr error);
    void requestAccess(const JSValue& params, const std::shared_ptr<CoreReply>& reply);
    JSValue occurrences(const JSObject& params);
    void saved(const MeetingAssistantPreferences& preferences);

    SerialWorkerThread settingsThread_{"orvane.calendar.settings"};
    SerialWorkerThread readsThread_{"orvane.calendar.reads"};
    SerialWorkerThread reminderThread_{"orvane.calendar.reminders"};
    std::shared_ptr<MeetingAssistantSettingsStore> store_;
    std::shared_ptr<LocalCalendarReading> calendar_;
    std::function<std::int64_t()> clock_;
    std::shared_ptr<const LocalDays> days_;
    WireSchemaValidator schemas_;
    std::shared_ptr<CoreMainRequests> requests_;
    std::shared_ptr<CalendarPreferencesCache> cache_;
    std::shared_ptr<CalendarSession> session_;
    std::shared_ptr<CalendarEventActions> actions_;
    std::shared_ptr<CalendarReminders> reminders_;
    std::shared_ptr<AssistantRuntime> assistant_;
    std::unique_ptr<CalendarTimer> timer_;
};

}  // namespace orvane
