#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// One calendar occurrence as a request names it: its place in the series and
// the start and end shown when the request was made.
struct CalendarOccurrenceIdentity {
    std::string calendarId;
    std::string seriesId;
    std::int64_t occurrenceStartMs = 0;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;

    // Exactly the five keys; identifiers of 1 to 512 UTF-16 units without
    // control or format characters; whole times from 0 to the largest
    // JavaScript date; startMs before endMs. Anything else gives nothing.
    static std::optional<CalendarOccurrenceIdentity> parsing(const JSValue* value);

    // The five keys in declaration order.
    JSValue json() const;

    friend bool operator==(const CalendarOccurrenceIdentity&, const CalendarOccurrenceIdentity&) = default;
};

}  // namespace orvane
