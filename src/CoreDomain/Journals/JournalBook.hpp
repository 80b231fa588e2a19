#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "CoreDomain/Journals/CalendarRecordingLink.hpp"
#include "CoreDomain/Journals/Journal.hpp"
#include "CoreDomain/Journals/JournalSeries.hpp"

namespace orvane {

// The whole state of the journals area, as "journals.json" holds it.
// At most 500 journals of at most 5,000 members, 20,000 links and 500
// stopped series; ids, member ids within a journal, followed series, link
// meeting ids and stopped series are unique; every name is valid.
struct JournalBook {
    static constexpr std::size_t maximumJournals = 500;
    static constexpr std::size_t maximumMembers = 5'000;
    static constexpr std::size_t maximumLinks = 20'000;
    static constexpr std::size_t maximumStopped = 500;

    // In creation order.
    std::vector<Journal> journals;
    // Oldest first.
    std::vector<CalendarRecordingLink> links;
    // Series whose journal the user removed, oldest first; their recordings
    // no longer join or create a journal.
    std::vector<JournalSeries> stopped;

    // The index of the first journal that follows the series.
    std::optional<std::size_t> following(const JournalSeries& series) const;

    friend bool operator==(const JournalBook&, const JournalBook&) = default;
};

}  // namespace orvane
