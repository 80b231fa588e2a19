#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/Assistant/MeetingAutomationAttempt.hpp"

namespace orvane {

// The history of automatic-recording attempts and manual reservations, one
// entry per occurrence, as the assistant service uses it. Every operation
// may throw CalendarError.
class MeetingAutomationAttempts {
public:
    virtual ~MeetingAutomationAttempts() = default;

    virtual std::vector<MeetingAutomationAttempt> list() = 0;
    // True when a new claimed entry was added; false when the occurrence has
    // any entry already.
    virtual bool claim(const MeetingOccurrenceIdentity& identity, std::int64_t nowMs) = 0;
    // Replaces the occurrence's entry (dropping any reservation) or appends one.
    virtual void update(const MeetingOccurrenceIdentity& identity, MeetingAutomationAttempt::State state,
                        std::int64_t nowMs) = 0;
    // A new reservation token, or nothing when the occurrence has an entry.
    virtual std::optional<std::string> reserveManual(const MeetingOccurrenceIdentity& identity, std::int64_t nowMs) = 0;
    // Removes the claimed entry that holds exactly this token.
    virtual bool releaseManualReservation(const MeetingOccurrenceIdentity& identity, const std::string& token) = 0;
};

}  // namespace orvane
