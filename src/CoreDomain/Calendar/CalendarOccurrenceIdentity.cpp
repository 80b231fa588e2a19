/*
 * Reads the five-member object by which a request names an occurrence, and writes it back.
 * parsing() checks the member count, then each identifier and time, and builds the identity only
 * when all of them hold; json() produces the same five keys.
 */
#include "CoreDomain/Calendar/CalendarOccurrenceIdentity.hpp"

#include "CoreDomain/Calendar/CalendarValues.hpp"

namespace orvane {

namespace calendar_identity_detail {

// The largest JavaScript date value.
constexpr std::int64_t largestDateMs = 8'640'000'000'000'000;

// Adds an upper limit to the epochMs rule; the limit itself is still accepted.
std::optional<std::int64_t> dateMs(const JSValue* value) {
    auto ms = CalendarValues::epochMs(value);
    if (!ms || *ms > largestDateMs) return std::nullopt;
    return ms;
}

}  // namespace calendar_identity_detail

std::optional<CalendarOccurrenceIdentity> CalendarOccurrenceIdentity::parsing(const JSValue* value) {
    using namespace calendar_identity_detail;
    const JSObject* object = JSValue::objectOf(value);
    // Extra members are refused by the count alone, whatever their names.
    if (!object || object->count() != 5) return std::nullopt;
    auto calendarId = CalendarValues::identifier(object->get("calendarId"));
    auto seriesId = CalendarValues::identifier(object->get("seriesId"));
    auto occurrenceStart = dateMs(object->get("occurrenceStartMs"));
    auto start = dateMs(object->get("startMs"));
    auto end = dateMs(object->get("endMs"));
    // Five members that include all five keys have no other key.
    if (!calendarId || !seriesId || !occurrenceStart || !start || !end || *start >= *end) return std::nullopt;
    // The values follow the declaration order of the struct. The three times share one type, so
    // swapping two would still compile.
    return CalendarOccurrenceIdentity{std::move(*calendarId), std::move(*seriesId), *occurrenceStart, *start, *end};
}

JSValue CalendarOccurrenceIdentity::json() const {
    return JSValue::obj({{"calendarId", JSValue(calendarId)},
                         {"seriesId", JSValue(seriesId)},
                         {"occurrenceStartMs", JSValue(occurrenceStartMs)},
                         {"startMs", JSValue(startMs)},
                         {"endMs", JSValue(endMs)}});
}

}  // namespace orvane
