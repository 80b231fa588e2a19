#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/Assistant/MeetingOccurrenceIdentity.hpp"
#include "CoreDomain/Calendar/Assistant/ValidatedMeetingDetection.hpp"
#include "CoreDomain/Calendar/CalendarOccurrence.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// What the meeting assistant will do with one listed meeting and why: the
// rules for it and its series, and one line that explains whether it will
// be recorded automatically.
struct CalendarPlanRule {
    struct Attempt {
        MeetingOccurrenceIdentity identity;
        std::string state;
        friend bool operator==(const Attempt&, const Attempt&) = default;
    };

    // What the meeting assistant reports right now.
    struct Runtime {
        std::optional<std::string> status;
        std::optional<std::string> calendarStatus;
        std::optional<std::string> recordingPhase;
        std::optional<std::string> error;
        std::vector<Attempt> attempts;

        Runtime() = default;
        // From the assistant's snapshot object; whatever is missing or of
        // another shape is left out.
        explicit Runtime(const JSValue* snapshot);
        friend bool operator==(const Runtime&, const Runtime&) = default;
    };

    struct Context {
        MeetingAssistantPreferences preferences;
        // The calendar permission's text.
        std::string calendarAccess;
        Runtime runtime;
        ValidatedMeetingDetection detection;
        bool setupReady = false;
        bool setupPending = false;
        std::int64_t nowMs = 0;
    };

    // The eleven members, in order.
    static JSValue plan(const CalendarOccurrence& occurrence, const Context& context);

    // A meeting key with a fingerprint, not canceled, not declined.
    static bool canTakeRule(const CalendarOccurrence& occurrence);
    // "paused", "available" or "unavailable".
    static std::string automatic(const Context& context);
    static JSValue recording(const CalendarOccurrence& occurrence, const Context& context);
    static JSValue seriesRecording(const CalendarOccurrence& occurrence,
                                   const MeetingAssistantPreferences& preferences);
    static JSValue reminder(const CalendarOccurrence& occurrence, const MeetingAssistantPreferences& preferences);
    static JSValue brief(const CalendarOccurrence& occurrence, const MeetingAssistantPreferences& preferences);
    static std::string line(const CalendarOccurrence& occurrence, const Context& context);
    // Which validation the meeting's service lacks in this build, if any.
    static std::optional<std::string> detectionLine(const CalendarOccurrence& occurrence,
                                                    const ValidatedMeetingDetection& detection);
    // The preferences with only the series-scoped reminder and processing rules.
    static MeetingAssistantPreferences seriesRules(const MeetingAssistantPreferences& preferences);
};

}  // namespace orvane
