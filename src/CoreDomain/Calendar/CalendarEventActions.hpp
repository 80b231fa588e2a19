#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/CalendarOccurrence.hpp"
#include "CoreDomain/Calendar/CalendarOccurrenceIdentity.hpp"
#include "CoreDomain/Calendar/LocalCalendarReading.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// Re-reads the events a reminder or a join names at the moment of the action
// and gives them back only while they are unchanged, selected, not over, not
// canceled or declined. Every step runs within one 4,000 ms budget and every
// doubt ends in the one stale message, so the user is told to refresh rather
// than act on an old copy.
class CalendarEventActions final {
public:
    static constexpr std::int64_t budgetMs = 4'000;
    static constexpr std::size_t maximumIdentities = 32;
    static constexpr std::int64_t longestReadMs = 2'678'400'000;
    static constexpr const char* invalidMessage =
        "The Calendar action is invalid. Refresh Calendar and review the event again.";
    static constexpr const char* staleMessage =
        "The event changed or is unavailable. Refresh Calendar and review it again.";

    struct JoinRequest {
        CalendarOccurrenceIdentity occurrence;
        std::string fingerprint;
    };

    // May throw; the stored document, or the default one when none exists.
    using Settings = std::function<MeetingAssistantPreferences()>;

    CalendarEventActions(Settings settings, std::shared_ptr<LocalCalendarReading> calendar,
                         std::function<bool()> isSessionLocked, std::function<std::int64_t()> now);

    // Throw CalendarError(invalidMessage, -32602).
    static std::vector<CalendarOccurrenceIdentity> reminderRequest(const JSValue* value);
    static JoinRequest joinRequest(const JSValue* value);

    // Throw CalendarError(staleMessage, -32000) for every failure.
    std::vector<CalendarOccurrence> resolveReminder(const std::vector<CalendarOccurrenceIdentity>& identities);
    CalendarOccurrence joinTarget(const CalendarOccurrenceIdentity& identity, const std::string& expectedFingerprint);

    // Written by the reminders engine: a lease taken makes every action stale
    // until it is released, and either makes actions already running stale.
    void leaseTaken() ORVANE_EXCLUDES(lock_);
    void leaseReleased() ORVANE_EXCLUDES(lock_);
    void dispose() ORVANE_EXCLUDES(lock_);

private:
    struct ReadContext {
        std::int64_t startMs = 0;
        std::uint64_t revision = 0;
    };

    ReadContext context() ORVANE_EXCLUDES(lock_);
    void assertFresh(const ReadContext& context) ORVANE_EXCLUDES(lock_);
    void fullAccess(const ReadContext& context);
    double secondsLeft(const ReadContext& context) const;
    std::vector<CalendarOccurrence> readOccurrences(const ReadContext& context,
                                                    const std::vector<CalendarOccurrenceIdentity>& identities,
                                                    bool requireReminders);

    const Settings settings_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every LocalCalendarReading locks
    // itself.
    const std::shared_ptr<LocalCalendarReading> calendar_;
    const std::function<bool()> isSessionLocked_;
    const std::function<std::int64_t()> now_;

    Mutex lock_;
    std::uint64_t revision_ ORVANE_GUARDED_BY(lock_) = 0;
    std::int64_t pendingMutations_ ORVANE_GUARDED_BY(lock_) = 0;
    bool disposed_ ORVANE_GUARDED_BY(lock_) = false;
};

}  // namespace orvane
