/*
 * Converts automation attempt states to and from their text names and writes an attempt as a JSON
 * object, with the lookup by name reusing the same switch so both directions agree.
 */
#include "CoreDomain/Assistant/MeetingAutomationAttempt.hpp"

namespace orvane {

std::string_view MeetingAutomationAttempt::text(State state) noexcept {
    switch (state) {
        case State::claimed: return "claimed";
        case State::recording: return "recording";
        case State::saved: return "saved";
        case State::manualStop: return "manual-stop";
        case State::failed: return "failed";
        case State::interrupted: return "interrupted";
    }
    // Reached only by a value that matches no case, which then reads as failed.
    return "failed";
}

// Matching is exact and case-sensitive: "manual-stop" gives manualStop, while "Manual-Stop" or an
// empty text gives nullopt.
std::optional<MeetingAutomationAttempt::State> MeetingAutomationAttempt::stateNamed(std::string_view text) noexcept {
    for (auto candidate : allStates)
        if (MeetingAutomationAttempt::text(candidate) == text) return candidate;
    return std::nullopt;
}

JSValue MeetingAutomationAttempt::json() const {
    return JSValue::obj({{"calendarId", JSValue(identity.calendarId)},
                         {"seriesId", JSValue(identity.seriesId)},
                         {"occurrenceStartMs", JSValue(identity.occurrenceStartMs)},
                         {"state", JSValue(text(state))},
                         {"updatedAtMs", JSValue(updatedAtMs)}});
}

}  // namespace orvane
