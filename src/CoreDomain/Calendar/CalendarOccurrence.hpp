#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// One occurrence of a local calendar event, as the companion reports it and
// as requests carry it back. Both go through the one strict parser.
struct CalendarOccurrence {
    std::string calendarId;
    std::string seriesId;
    // The start that names this occurrence within its series.
    std::int64_t occurrenceStartMs = 0;
    std::int64_t startMs = 0;
    // Always after startMs.
    std::int64_t endMs = 0;
    // Trimmed.
    std::string title;
    bool isRecurring = false;
    // "confirmed", "tentative", "canceled" or "unknown".
    std::optional<std::string> status;
    // "stable" or "review-required".
    std::optional<std::string> identityStatus;
    // "accepted", "tentative", "declined" or "unknown".
    std::optional<std::string> responseStatus;
    // As the source gave it, not normalized.
    std::optional<std::string> meetingKey;
    // As the source gave it; a URI with a scheme.
    std::optional<std::string> joinUrl;

    // Nothing for any value outside the rules; never says why.
    static std::optional<CalendarOccurrence> parsing(const JSValue* value);
    // Keys in field order; the three statuses only when present, the key and
    // the link always (null when absent).
    JSValue json() const;

    friend bool operator==(const CalendarOccurrence&, const CalendarOccurrence&) = default;
};

}  // namespace orvane
