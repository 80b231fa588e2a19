#pragma once

#include <cstdint>
#include <string>

#include "CoreDomain/Journals/JournalSeries.hpp"

namespace orvane {

// The calendar occurrence a recording was started for; fixed at creation.
struct CalendarRecordingLink {
    std::string meetingId;
    JournalSeries series;
    // 0 to 2^53 - 1.
    std::int64_t occurrenceStartMs = 0;
    bool recurring = false;
    std::int64_t linkedAtMs = 0;

    friend bool operator==(const CalendarRecordingLink&, const CalendarRecordingLink&) = default;
};

}  // namespace orvane
