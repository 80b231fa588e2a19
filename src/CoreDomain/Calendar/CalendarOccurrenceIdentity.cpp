#include "CoreDomain/Calendar/CalendarOccurrenceIdentity.hpp"

#include <cmath>
#include <string_view>

#include "CoreJS/JSText.hpp"

namespace orvane {

namespace calendar_identity_detail {

constexpr double largestSafeInteger = 9'007'199'254'740'991.0;
constexpr double largestDateMs = 8'640'000'000'000'000.0;

std::optional<std::string> identifier(const JSValue* value) {
    const std::string* text = value ? value->string() : nullptr;
    if (!text) return std::nullopt;
    auto length = JSText::length(*text);
    if (length < 1 || length > 512 || JSText::hasControlOrFormat(*text)) return std::nullopt;
    return *text;
}

std::optional<std::int64_t> dateMs(const JSValue* value) {
    auto number = value ? value->number() : std::nullopt;
    if (!number || !std::isfinite(*number) || std::floor(*number) != *number) return std::nullopt;
    if (*number < 0 || *number > largestSafeInteger || *number > largestDateMs) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

}  // namespace calendar_identity_detail

std::optional<CalendarOccurrenceIdentity> CalendarOccurrenceIdentity::parsing(const JSValue* value) {
    using namespace calendar_identity_detail;
    const JSObject* object = value ? value->object() : nullptr;
    if (!object || object->count() != 5) return std::nullopt;
    auto calendarId = identifier(object->get("calendarId"));
    auto seriesId = identifier(object->get("seriesId"));
    auto occurrenceStart = dateMs(object->get("occurrenceStartMs"));
    auto start = dateMs(object->get("startMs"));
    auto end = dateMs(object->get("endMs"));
    // Five members that include all five keys have no other key.
    if (!calendarId || !seriesId || !occurrenceStart || !start || !end || *start >= *end) return std::nullopt;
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
