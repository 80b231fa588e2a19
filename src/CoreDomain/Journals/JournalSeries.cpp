/*
 * Reads a pair of calendar and series id from JSON, prints it back and hashes it for unordered
 * sets.
 */
#include "CoreDomain/Journals/JournalSeries.hpp"

#include <functional>

#include "CoreDomain/Calendar/CalendarValues.hpp"

namespace orvane {

std::optional<JournalSeries> JournalSeries::parsing(const JSValue* value) {
    const JSObject* object = JSValue::objectOf(value);
    // The count refuses an object with other members beside the two ids.
    if (!object || object->count() != 2) return std::nullopt;
    auto calendarId = CalendarValues::identifier(object->get("calendarId"));
    auto seriesId = CalendarValues::identifier(object->get("seriesId"));
    if (!calendarId || !seriesId) return std::nullopt;
    return JournalSeries{std::move(*calendarId), std::move(*seriesId)};
}

JSValue JournalSeries::json() const {
    return JSValue::obj({{"calendarId", JSValue(calendarId)}, {"seriesId", JSValue(seriesId)}});
}

std::size_t JournalSeries::Hash::operator()(const JournalSeries& series) const noexcept {
    const std::hash<std::string> text;
    const std::size_t first = text(series.calendarId);
    // Shifting the first hash in makes swapped ids generally hash apart; equal pairs still hash
    // alike, as unordered sets require.
    return first ^ (text(series.seriesId) + 0x9E3779B97F4A7C15u + (first << 6) + (first >> 2));
}

}  // namespace orvane
