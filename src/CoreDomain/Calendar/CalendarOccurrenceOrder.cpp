/*
 * Computes the order of occurrences as positions in the caller's list, leaving the list itself
 * untouched. It builds one key per occurrence, sorts the keys and reads the positions back out.
 */
#include "CoreDomain/Calendar/CalendarOccurrenceOrder.hpp"

#include <algorithm>
#include <string_view>
#include <tuple>

#include "CoreDomain/Calendar/CanonicalTexts.hpp"

namespace orvane {

std::vector<std::size_t> CalendarOccurrenceOrder::sorted(const std::vector<const CalendarOccurrence*>& occurrences) {
    // The two texts are views that own nothing, so the canonical forms and the occurrences must
    // live until the sort is done.
    struct Key {
        std::int64_t startMs;
        std::int64_t endMs;
        std::string_view calendarId;
        std::string_view seriesId;
        std::int64_t occurrenceStartMs;
        std::size_t position;
    };
    // The NFC forms once per occurrence, never in the comparison. UTF-8
    // bytes compared as unsigned order texts by scalar value.
    CanonicalTexts forms;
    std::vector<Key> keys;
    keys.reserve(occurrences.size());
    for (std::size_t position = 0; position < occurrences.size(); ++position) {
        // Each pointer in the list must be non-null.
        const auto& occurrence = *occurrences[position];
        keys.push_back({occurrence.startMs, occurrence.endMs, forms.of(occurrence.calendarId),
                        forms.of(occurrence.seriesId), occurrence.occurrenceStartMs, position});
    }
    // The position is not compared; occurrences equal in all five fields keep their input order
    // through the stable sort. Starts of 20, 10 and 10, otherwise equal, give 1, 2, 0.
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return std::tie(a.startMs, a.endMs, a.calendarId, a.seriesId, a.occurrenceStartMs) <
               std::tie(b.startMs, b.endMs, b.calendarId, b.seriesId, b.occurrenceStartMs);
    });
    std::vector<std::size_t> order;
    order.reserve(keys.size());
    for (const auto& key : keys) order.push_back(key.position);
    return order;
}

}  // namespace orvane
