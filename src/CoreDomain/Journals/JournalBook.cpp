/*
 * Scans the journals in creation order for the one that follows a given series.
 */
#include "CoreDomain/Journals/JournalBook.hpp"

namespace orvane {

std::optional<std::size_t> JournalBook::following(const JournalSeries& series) const {
    for (std::size_t index = 0; index < journals.size(); ++index) {
        if (journals[index].series == series) return index;
    }
    return std::nullopt;
}

}  // namespace orvane
