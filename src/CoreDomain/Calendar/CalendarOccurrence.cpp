/*
 * Turns a JSON value into a CalendarOccurrence and back. parsing() checks the set of member names
 * first, then each value, and fills the occurrence only after the last check has passed, so
 * callers get a complete occurrence or nothing. The helpers for values that may be missing or null
 * return a nested optional: an empty outer one refuses the whole occurrence, an empty inner one
 * accepts it without that value. json() writes the same twelve names.
 */
#include "CoreDomain/Calendar/CalendarOccurrence.hpp"

#include <array>
#include <string_view>

#include "CoreDomain/Calendar/CalendarLink.hpp"
#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace calendar_occurrence_detail {

// Absent stays absent; a present value must be a string equal to one of the
// texts. The outer optional is the verdict.
template <std::size_t N>
std::optional<std::optional<std::string>> oneOf(const JSObject& object, std::string_view key,
                                                const std::array<std::string_view, N>& texts) {
    const JSValue* value = object.get(key);
    // The inner optional is spelled out because a plain std::nullopt here would set the outer one
    // and mean refusal.
    if (!value) return std::optional<std::string>();
    const std::string* text = value->string();
    if (!text) return std::nullopt;
    for (auto candidate : texts)
        if (candidate == *text) return std::optional<std::string>(*text);
    return std::nullopt;
}

// The identifier rule; no form check and no normalization here.
std::optional<std::optional<std::string>> parsedMeetingKey(const JSValue* value) {
    // The pointer is used without a check, so the key must stay among the names that parsing()
    // requires. Null is accepted here as "no key", unlike in the three statuses, where a present
    // value must be a string.
    if (value->isNull()) return std::optional<std::string>();
    auto text = CalendarValues::identifier(value);
    if (!text) return std::nullopt;
    return std::optional<std::string>(std::move(*text));
}

std::optional<std::optional<std::string>> parsedJoinUrl(const JSValue* value) {
    if (value->isNull()) return std::optional<std::string>();
    // The byte limit of 8192 is a cheap first test: a UTF-8 character takes at most four bytes, so
    // longer text holds more than 2048 characters and need not be counted.
    const std::string* text = value->string();
    // The length is settled before the text is parsed as a link.
    if (!text || text->size() > 4 * 2048 || JSText::length(*text) > 2048) return std::nullopt;
    // The parse serves only as a test, and the text is stored as it came. Schemes other than https
    // pass here; CalendarMeetingLinks applies the https rule later.
    if (!CalendarLink::parse(*text)) return std::nullopt;
    return std::optional<std::string>(*text);
}

JSValue optionalText(const std::optional<std::string>& text) { return text ? JSValue(*text) : JSValue(nullptr); }

}  // namespace calendar_occurrence_detail

std::optional<CalendarOccurrence> CalendarOccurrence::parsing(const JSValue* value) {
    using namespace calendar_occurrence_detail;
    // The first list names the members that must be there, the second those that may be left out.
    // Code below dereferences isRecurring, meetingKey and joinUrl without a null check, so moving
    // one of them to the second list needs a check there too.
    const JSObject* object = CalendarValues::fields(value,
                                                    {"calendarId", "seriesId", "occurrenceStartMs", "startMs", "endMs",
                                                     "title", "isRecurring", "meetingKey", "joinUrl"},
                                                    {"status", "identityStatus", "responseStatus"});
    if (!object) return std::nullopt;
    CalendarOccurrence occurrence;
    auto calendarId = CalendarValues::identifier(object->get("calendarId"));
    auto seriesId = CalendarValues::identifier(object->get("seriesId"));
    auto occurrenceStart = CalendarValues::epochMs(object->get("occurrenceStartMs"));
    auto start = CalendarValues::epochMs(object->get("startMs"));
    auto end = CalendarValues::epochMs(object->get("endMs"));
    // The presence tests come first, so the times are dereferenced only when they exist. Equal
    // times are refused: 1000 to 1000 is no occurrence. occurrenceStartMs is not compared with the
    // other two and may lie outside their span.
    if (!calendarId || !seriesId || !occurrenceStart || !start || !end || *start >= *end) return std::nullopt;
    auto title = CalendarValues::title(object->get("title"));
    auto recurring = object->get("isRecurring")->boolean();
    // This tests whether a boolean was given, not its value, so false is accepted.
    if (!title || !recurring) return std::nullopt;
    auto status =
        oneOf(*object, "status", std::array<std::string_view, 4>{"confirmed", "tentative", "canceled", "unknown"});
    auto identityStatus =
        oneOf(*object, "identityStatus", std::array<std::string_view, 2>{"stable", "review-required"});
    auto responseStatus = oneOf(*object, "responseStatus",
                                std::array<std::string_view, 4>{"accepted", "tentative", "declined", "unknown"});
    // Only the outer optionals are tested; a status that was left out passes with an empty inner
    // one.
    if (!status || !identityStatus || !responseStatus) return std::nullopt;
    auto key = parsedMeetingKey(object->get("meetingKey"));
    if (!key) return std::nullopt;
    auto link = parsedJoinUrl(object->get("joinUrl"));
    if (!link) return std::nullopt;
    // From here nothing can be refused, so the parsed values can be moved out.
    occurrence.calendarId = std::move(*calendarId);
    occurrence.seriesId = std::move(*seriesId);
    occurrence.occurrenceStartMs = *occurrenceStart;
    occurrence.startMs = *start;
    occurrence.endMs = *end;
    occurrence.title = std::move(*title);
    occurrence.isRecurring = *recurring;
    occurrence.status = std::move(*status);
    occurrence.identityStatus = std::move(*identityStatus);
    occurrence.responseStatus = std::move(*responseStatus);
    occurrence.meetingKey = std::move(*key);
    occurrence.joinUrl = std::move(*link);
    return occurrence;
}

JSValue CalendarOccurrence::json() const {
    using calendar_occurrence_detail::optionalText;
    // An empty result leaves the key out of the object, whereas optionalText writes null. The
    // difference matters for reading the output back: parsing() refuses a null status but needs
    // meetingKey and joinUrl to be there.
    auto present = [](const std::optional<std::string>& text) -> std::optional<JSValue> {
        return text ? std::optional<JSValue>(JSValue(*text)) : std::nullopt;
    };
    return JSValue(JSObject({{"calendarId", JSValue(calendarId)},
                             {"seriesId", JSValue(seriesId)},
                             {"occurrenceStartMs", JSValue(occurrenceStartMs)},
                             {"startMs", JSValue(startMs)},
                             {"endMs", JSValue(endMs)},
                             {"title", JSValue(title)},
                             {"isRecurring", JSValue(isRecurring)},
                             {"status", present(status)},
                             {"identityStatus", present(identityStatus)},
                             {"responseStatus", present(responseStatus)},
                             {"meetingKey", optionalText(meetingKey)},
                             {"joinUrl", optionalText(joinUrl)}}));
}

}  // namespace orvane
