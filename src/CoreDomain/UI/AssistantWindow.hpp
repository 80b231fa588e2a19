#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Calendar/Assistant/ValidatedMeetingDetection.hpp"
#include "CoreDomain/Calendar/CalendarOccurrence.hpp"
#include "CoreDomain/Calendar/CalendarOccurrenceIdentity.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreDomain/Calls/CoreLocalCalling.hpp"
#include "CoreDomain/Calls/CoreMainRequests.hpp"
#include "CoreDomain/Threads/SerialWorkerThread.hpp"
#include "CoreDomain/UI/BackgroundCheck.hpp"
#include "CoreDomain/UI/Mutation.hpp"
#include "CoreDomain/UI/PendingAnswer.hpp"
#include "CoreDomain/UI/UIGatewayError.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The renderer's meeting-assistant window. It owns no file: every snapshot is
// read from other handlers and the desktop shell when it is built. Snapshot
// builds and changes run one at a time on the window's worker thread; the
// recording-setup and AI-processing readings are kept by background checks
// and announce a new snapshot when they change. Displays that only read run
// on the caller's thread.
class AssistantWindow : public std::enable_shared_from_this<AssistantWindow> {
public:
    using Send = std::function<void(const JSValue& snapshot)>;
    using OpenRoot = std::function<std::optional<std::string>()>;
    using MakeID = std::function<std::string()>;
    using Now = std::function<std::int64_t()>;
    using Timing = std::function<void(std::string_view step, double ms)>;
    using Answer = PendingAnswer<JSValue>;

    static constexpr const char* workerName = "orvane.ui.assistant";
    static constexpr const char* untrusted = "Untrusted meeting assistance request.";
    static constexpr const char* settingsUnreadable =
        "Calendar settings could not be read. Assistance is paused. Check the application settings folder, then try "
        "again.";
    static constexpr const char* readFailure = "Orvane could not read local calendar events. Try again.";
    static constexpr const char* rangeMessage = "Choose a calendar range of at most 31 days.";
    static constexpr const char* selectionChanged = "Selected calendars changed. Refresh Calendar.";
    static constexpr const char* invalidAction =
        "The Calendar action is invalid. Refresh Calendar and review the event again.";
    static constexpr const char* eventChanged =
        "The event changed or is unavailable. Refresh Calendar and review it again.";
    static constexpr const char* openFailed = "The meeting could not be opened. Refresh Calendar and try Join again.";
    static constexpr const char* saveFailed =
        "Calendar settings could not be saved. The previous settings remain active. Check storage permissions and free "
        "space, then try again.";
    static constexpr const char* loginItemUnavailable = "Launch at login is available in the installed Mac app.";
    static constexpr const char* unfinished = "Orvane could not finish that. Try again.";
    static constexpr const char* processingUnavailable = "Processing settings are unavailable.";
    static constexpr const char* calendarUnavailable =
        "This calendar is unavailable. Refresh Calendar and choose it again.";
    static constexpr const char* notLinked = "The recording could not be linked to this call.";
    static constexpr const char* keepThreadName = "orvane.ui.assistant.keep";
    // The only keys a settings patch may hold, in this order.
    static constexpr std::array<std::string_view, 7> settingKeys{
        "calendarEnabled",        "selectedCalendarIds", "calendarRemindersEnabled",
        "calendarReminderPolicy", "assistanceEnabled",   "automaticRecordingEnabled",
        "launchAtLogin"};
    // Stored when a rule needs a fingerprint and none is known.
    static constexpr std::string_view placeholderFingerprint =
        "0000000000000000000000000000000000000000000000000000000000000000";
    static constexpr std::int64_t dayMs = 86'400'000;
    static constexpr std::int64_t listingAheadMs = 2'592'000'000;
    static constexpr std::int64_t longestRangeMs = 2'678'400'000;
    static constexpr std::size_t mostPlans = 100;
    static constexpr std::int64_t reminderTestSpacingMs = 2'000;

    // One snapshot build; its answer serves every request that joined it.
    // Its fields change under the window's lock_.
    struct Build {
        std::int64_t ticket = 0;
        bool announce = false;
        bool started = false;
        std::int64_t revision = 0;
        std::shared_ptr<Answer> result = std::make_shared<Answer>();
        // When the build was queued, for the "queue wait" timing.
        std::chrono::steady_clock::time_point created;
    };

    struct Preferences {
        MeetingAssistantPreferences preferences;
        std::string revision;
    };
    struct Calendars {
        std::string access;
        JSValue calendars;
    };
    struct LoginItem {
        bool available = false;
        bool active = false;
    };

    // `timing` only when calendar timing is on; `shellTimeout` in seconds.
    static std::shared_ptr<AssistantWindow> make(std::shared_ptr<CoreLocalCalling> calls,
                                                 std::shared_ptr<CoreMainRequests> shell, Send send, OpenRoot openRoot,
                                                 MakeID makeID, Now now, Timing timing = {}, double shellTimeout = 2.0);

    // The request of the params {} or {"request": value}; nothing for {}.
    // Throws "Untrusted meeting assistance request." for any other params.
    static std::optional<JSValue> argument(const JSValue* params);

    // The current snapshot; {"request": {"waitForRecordingSetup": true}}
    // first waits for a fresh recording-setup reading.
    JSValue get(const JSValue* params) ORVANE_EXCLUDES(lock_);
    // The assistant runtime changed: a new announced snapshot.
    void runtimeChanged() ORVANE_EXCLUDES(lock_);
    // A background check read a new value.
    void checkChanged() ORVANE_EXCLUDES(lock_);
    // The shell's answer to one of the window's shell requests.
    void respond(std::string_view requestId, const JSValue* result, const JSValue* error);
    // After this, checks and runtime changes announce nothing, no meeting is
    // opened and test reminders fail; reads and jobs still run.
    void close() ORVANE_EXCLUDES(lock_);
    // Returns once the jobs queued so far and the check threads running have
    // ended, so none of them uses the window's ports after its owner has shut
    // down. Called after close(), never on a thread of the window.
    void finish();

    // Calendar and reminder operations.
    JSValue requestCalendarAccess(const JSValue* params);
    JSValue listOccurrences(const JSValue* params);
    JSValue nextMeeting(const JSValue* params);
    JSValue calendarPlanner(const JSValue* params);
    JSValue calendarPlan(const JSValue* params);
    JSValue calendarChoices(const JSValue* params);
    JSValue resolveReminder(const JSValue* params);
    JSValue joinOccurrence(const JSValue* params);
    JSValue testReminder(const JSValue* params);

    // Settings saves and Calendar changes: each runs on the worker thread
    // inside a calendar hold lease (the joined-call changes without one),
    // then publishes the snapshot it answers.
    JSValue save(const JSValue* params);
    JSValue mutate(const JSValue* params);

    // The patch laid over the document: an existing key keeps its place, a
    // new one is appended; nothing is merged recursively.
    static JSValue overlay(const JSValue& document, const JSObject& patch);
    // The patch laid over the preferences and parsed again.
    static MeetingAssistantPreferences merged(const MeetingAssistantPreferences& preferences, const JSObject& patch);

    // Readers, shared by the operations.
    JSValue snapshot();
    Preferences readPreferences();
    Calendars readCalendars();
    std::string access();
    std::vector<std::string> calendarIds();
    LoginItem loginItem();
    static ValidatedMeetingDetection detection(const JSValue* value);
    std::vector<CalendarOccurrence> occurrences(const std::vector<std::string>& calendarIds, std::int64_t startMs,
                                                std::int64_t endMs);
    std::optional<CalendarOccurrence> current(const CalendarOccurrenceIdentity& identity);

    // The error a failed call is reported with: a UIGatewayError as it is, a
    // domain failure's own -32000 text, else `fallback`.
    static UIGatewayError failure(const std::exception_ptr& error, const std::string& fallback);

    // Both checks, for callers that read or refresh them.
    BackgroundCheck& setup() { return *setup_; }
    BackgroundCheck& processing() { return *processing_; }
    std::int64_t revision() ORVANE_EXCLUDES(lock_);
    // Jobs and builds queued so far.
    std::int64_t ticket() ORVANE_EXCLUDES(lock_);

    // Private by convention: use make(), which also sets up the checks.
    AssistantWindow(std::shared_ptr<CoreLocalCalling> calls, std::shared_ptr<CoreMainRequests> shell, Send send,
                    OpenRoot openRoot, MakeID makeID, Now now, Timing timing, double shellTimeout);

private:
    // With the lock held: the build that will answer this request.
    std::shared_ptr<Answer> build(bool announce) ORVANE_REQUIRES(lock_);
    void runBuild(const std::shared_ptr<Build>& build) ORVANE_EXCLUDES(lock_);
    // Runs `body` on the worker thread after everything queued before it.
    JSValue queued(std::function<JSValue()> body) ORVANE_EXCLUDES(lock_);
    // Runs `body` inside a calendar hold lease.
    JSValue held(const std::function<JSValue()>& body);
    // The last steps of a successful change job, on the worker thread.
    JSValue publish() ORVANE_EXCLUDES(lock_);
    std::optional<JSValue> recordingSetup();
    using Transform = std::function<MeetingAssistantPreferences(MeetingAssistantPreferences)>;
    void savePatch(const JSObject& patch);
    MeetingAssistantPreferences update(const Transform& transform);
    void adopt();
    void setLoginItem(bool open);
    void validateBriefTarget(const std::string& targetId);
    // update() then adopt(): the shared edit of the Calendar changes.
    void edit(const Transform& transform);
    void apply(const Mutation& mutation);
    void calendarSelection(const Mutation::CalendarSelection& change);
    void applyRule(const Mutation::RecordingRule& change);
    void applyReminder(const Mutation::ReminderRule& change);
    void applyProcessing(const Mutation::ProcessingRule& change);
    // The event check of a rule change; the occurrence as the calendar shows it.
    enum class RuleKind { recording, reminder, processing };
    CalendarOccurrence checkedEvent(RuleKind kind, Mutation::Scope scope, const CalendarOccurrenceIdentity& occurrence,
                                    const std::optional<std::string>& fingerprint);
    std::optional<JSValue> calendarProcessing();
    JSValue call(std::string_view method, JSValue params, double timeout);
    static JSValue noParams() { return JSValue(JSObject()); }
    template <typename F>
    auto timed(std::string_view step, F&& body) -> decltype(body());
    bool isClosed() ORVANE_EXCLUDES(lock_);
    // Never throws: a failing reporter is logged.
    void reportTiming(std::string_view step, double ms);

    // Under its implementation's lock, unannotated: the pointer never changes, and every CoreLocalCalling locks itself.
    const std::shared_ptr<CoreLocalCalling> calls_;
    const std::shared_ptr<CoreMainRequests> shell_;
    const Send send_;
    const OpenRoot openRoot_;
    const MakeID makeID_;
    const Now now_;
    const Timing timing_;
    const double shellTimeout_;
    // Under its own lock, unannotated: a SerialWorkerThread locks itself.
    SerialWorkerThread queue_{workerName};
    Mutex lock_;
    std::int64_t revision_ ORVANE_GUARDED_BY(lock_) = 0;
    std::int64_t ticket_ ORVANE_GUARDED_BY(lock_) = 0;
    std::shared_ptr<Build> latest_ ORVANE_GUARDED_BY(lock_);
    bool reminderTestPending_ ORVANE_GUARDED_BY(lock_) = false;
    std::optional<std::int64_t> lastReminderTestAt_ ORVANE_GUARDED_BY(lock_);
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;
    // Under no lock, unannotated: set while it is made, before another thread can reach it, and only read after.
    std::shared_ptr<BackgroundCheck> setup_;
    // Under no lock, unannotated: as setup_.
    std::shared_ptr<BackgroundCheck> processing_;
};

// Reports the step's duration when timing is on, also when the body throws.
template <typename F>
inline auto AssistantWindow::timed(std::string_view step, F&& body) -> decltype(body()) {
    if (!timing_) return body();
    const auto start = std::chrono::steady_clock::now();
    auto report = [&] {
        const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
        reportTiming(step, spent.count());
    };
    try {
        auto value = body();
        report();
        return value;
    } catch (...) {
        report();
        throw;
    }
}

}  // namespace orvane
