#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CoreDomain/Calendar/CalendarEventActions.hpp"
#include "CoreDomain/Calendar/CalendarOccurrence.hpp"
#include "CoreDomain/Calendar/CalendarReminderNoticeView.hpp"
#include "CoreDomain/Calendar/CalendarReminderPresenter.hpp"
#include "CoreDomain/Calendar/CalendarReminderWorker.hpp"
#include "CoreDomain/Calendar/CalendarSession.hpp"
#include "CoreDomain/Calendar/LocalCalendarReading.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/RecursiveMutex.hpp"

namespace orvane {

// The reminder engine: shortly before meetings of the selected calendars
// start, it queues one notice per start time, shows only the first, keeps it
// confirmed against the calendar while it stays up, withdraws everything
// while the session is locked, a recording runs or a hold is active, and
// carries out the user's join, record, dismiss and test actions.
//
// Lock order: the engine's lock, then the session's; the event actions' lock
// only after the engine's is left. Calendar reads, confirmations and
// presentations run on the worker, outside the engine's lock.
class CalendarReminders final {
public:
    static constexpr std::int64_t leadMs = 300'000;
    static constexpr std::int64_t startGraceMs = 60'000;
    static constexpr std::int64_t refreshIntervalMs = 15'000;
    static constexpr std::size_t maximumOccurrencesPerNotice = 32;
    static constexpr std::size_t maximumQueuedNotices = 16;
    static constexpr std::size_t maximumRemembered = 4'096;
    // Lease ids come from the shell; at most this many are held at once.
    static constexpr std::size_t maximumHolds = 256;
    static constexpr std::int64_t testLeadMs = 60'000;
    static constexpr std::int64_t latestUsableClockMs = 8'639'999'999'700'000;
    static constexpr const char* unavailableMessage = "This meeting is no longer available.";
    static constexpr const char* joinFailedMessage = "Couldn\u2019t open this meeting. Try again.";
    static constexpr const char* recordFailedMessage = "Couldn\u2019t open recording setup. Try again.";
    static constexpr const char* testJoinMessage = "Test only. No meeting was opened.";
    static constexpr const char* testRecordMessage = "Test only. No recording was started.";

    // One notice and the events it lists; compared by identity only.
    struct Cohort {
        Cohort(CalendarReminderNoticeView notice, std::vector<std::pair<std::string, CalendarOccurrence>> events,
               bool validated)
            : notice(std::move(notice)), events(std::move(events)), validated(validated) {}
        Cohort(const Cohort&) = delete;
        Cohort& operator=(const Cohort&) = delete;

        CalendarReminderNoticeView notice;
        std::vector<std::pair<std::string, CalendarOccurrence>> events;
        bool visible = false;
        bool validated = false;
    };

    CalendarReminders(std::function<MeetingAssistantPreferences()> preferences,
                      std::shared_ptr<CalendarSession> session, std::shared_ptr<LocalCalendarReading> calendar,
                      std::shared_ptr<CalendarEventActions> actions,
                      std::shared_ptr<CalendarReminderPresenter> presenter,
                      std::shared_ptr<CalendarReminderWorker> worker, std::function<std::int64_t()> now,
                      std::function<std::string()> makeID, std::function<void(const JSValue&)> log);

    // calendarId, seriesId, occurrenceStartMs and startMs joined by U+0000.
    static std::string key(const CalendarOccurrence& occurrence);

    void start();
    void poll();
    void tick();
    void refresh();
    void setContext(bool sessionLocked, bool recordingIdle);
    // False, and nothing held, for a lease id longer than RememberedKeys
    // allows or when maximumHolds other leases are held.
    bool hold(const std::string& leaseId);
    void release(const std::string& leaseId);
    void invalidate();
    void dismiss(const std::string& noticeId);
    // "shown", "locked", "busy" or "failed".
    std::string test();
    void act(const std::string& noticeId, const std::string& occurrenceId, bool join);
    // The delivery of one group of meetings sharing a start.
    bool show(const std::vector<CalendarOccurrence>& occurrences);
    void dispose();

    // The queue's notices, head first.
    std::vector<CalendarReminderNoticeView> notices() const;
    // Delivered meetings by reminder key, the oldest forgotten past 4,096.
    void remember(const std::string& key);
    bool remembers(const std::string& key) const;

private:
    using CohortPointer = std::shared_ptr<Cohort>;

    MeetingAssistantPreferences readPreferences() const;
    void post(void (CalendarReminders::*job)());
    void pollJob();
    void refreshJob();

    void withdraw();
    bool ready();
    bool live(const Cohort& cohort);
    bool eligible(const CalendarOccurrence& occurrence, const MeetingAssistantPreferences& preferences);
    bool eligible(const CalendarOccurrence& occurrence);
    bool current(const CohortPointer& cohort, std::uint64_t revision);
    bool serviceReady(const MeetingAssistantPreferences& preferences);
    bool hasCalendarAccess();
    void report(const std::string& state, std::optional<std::size_t> upcoming = std::nullopt,
                std::optional<std::size_t> eligibleCount = std::nullopt);
    void checkOnce();
    bool resolve(const CohortPointer& cohort);
    bool presentHead();
    bool tickStep();
    bool isHead(const CohortPointer& cohort) const ORVANE_REQUIRES(lock_);
    void removeHead() ORVANE_REQUIRES(lock_);

    // Presenter calls that must not leave the engine.
    bool presentSafely(const CalendarReminderNoticeView& notice);
    void updateSafely(const CalendarReminderNoticeView& notice);
    void hideSafely();

    const std::function<MeetingAssistantPreferences()> preferences_;
    const std::shared_ptr<CalendarSession> session_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every LocalCalendarReading locks
    // itself.
    const std::shared_ptr<LocalCalendarReading> calendar_;
    const std::shared_ptr<CalendarEventActions> actions_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every CalendarReminderPresenter
    // locks itself.
    const std::shared_ptr<CalendarReminderPresenter> presenter_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every CalendarReminderWorker locks
    // itself.
    const std::shared_ptr<CalendarReminderWorker> worker_;
    const std::function<std::int64_t()> now_;
    const std::function<std::string()> makeID_;
    const std::function<void(const JSValue&)> log_;

    mutable RecursiveMutex lock_;
    std::deque<CohortPointer> cohorts_ ORVANE_GUARDED_BY(lock_);
    std::uint64_t revision_ ORVANE_GUARDED_BY(lock_) = 0;
    std::set<std::string> holds_ ORVANE_GUARDED_BY(lock_);
    std::int64_t lastRefreshMs_ ORVANE_GUARDED_BY(lock_) = 0;
    bool disposed_ ORVANE_GUARDED_BY(lock_) = false;
    bool started_ ORVANE_GUARDED_BY(lock_) = false;
    std::deque<std::string> reminded_ ORVANE_GUARDED_BY(lock_);
    std::unordered_set<std::string> remindedSet_ ORVANE_GUARDED_BY(lock_);
    std::string lastDiagnostic_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
