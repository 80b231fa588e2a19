#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/Assistant/MeetingAssistancePolicy.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingAutomationAttempt.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingOccurrenceIdentity.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The meeting assistant's published state.
struct MeetingAssistantSnapshot {
    std::int64_t revision = 0;
    MeetingAssistantPreferences preferences;
    // "off", "paused", "locked", "unavailable", "watching" or "recording".
    std::string status = "off";
    // "off", "unavailable", "permission-required" or "ready".
    std::string calendarStatus = "off";
    std::string recordingPhase = "idle";
    std::optional<std::string> activeCallId;
    std::optional<MeetingAssistancePolicy::StartSuggestion> startSuggestion;
    std::optional<MeetingAssistancePolicy::PendingStop> stopCountdown;
    std::optional<std::string> error;
    std::vector<MeetingAutomationAttempt> attempts;
    std::optional<MeetingOccurrenceIdentity> activeOccurrence;

    // The eleven keys in field order; absent values as null.
    JSValue json() const;
    // Equal apart from the revision.
    bool sameContent(const MeetingAssistantSnapshot& other) const;

    friend bool operator==(const MeetingAssistantSnapshot&, const MeetingAssistantSnapshot&) = default;
};

}  // namespace orvane
