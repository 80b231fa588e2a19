#pragma once

#include <cstddef>
#include <vector>

#include "CoreDomain/Calendar/CalendarOccurrence.hpp"

namespace orvane {

// The order in which calendar views list occurrences: by start, end,
// calendar, series and identity start, texts by Unicode scalar values of
// their NFC forms; equal occurrences keep their given order.
struct CalendarOccurrenceOrder {
    // Positions into `occurrences`, in that order.
    static std::vector<std::size_t> sorted(const std::vector<const CalendarOccurrence*>& occurrences);
};

}  // namespace orvane
