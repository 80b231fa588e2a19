/*
 * Builds a calendar record from a JSON object, giving none when the key set, the identifier or the
 * title is not accepted, so no half-filled record gets out.
 */
#include "CoreDomain/Calendar/LocalCalendar.hpp"

#include "CoreDomain/Calendar/CalendarValues.hpp"

namespace orvane {

std::optional<LocalCalendar> LocalCalendar::parsing(const JSValue& value) {
    const JSObject* object = CalendarValues::fields(&value, {"id", "title"}, {});
    if (!object) return std::nullopt;
    auto id = CalendarValues::identifier(object->get("id"));
    auto title = CalendarValues::title(object->get("title"));
    if (!id || !title) return std::nullopt;
    return LocalCalendar{std::move(*id), std::move(*title)};
}

}  // namespace orvane
