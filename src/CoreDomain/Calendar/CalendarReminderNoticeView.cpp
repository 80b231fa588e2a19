/*
 * Builds the JSON form of a reminder notice, with its meetings as an array of id and title
 * objects.
 */
#include "CoreDomain/Calendar/CalendarReminderNoticeView.hpp"

namespace orvane {

JSValue CalendarReminderNoticeView::json() const {
    JSValue::Array items;
    items.reserve(occurrences.size());
    for (const auto& item : occurrences)
        items.push_back(JSValue::obj({{"id", JSValue(item.id)}, {"title", JSValue(item.title)}}));
    // Collected as a list of pairs first, because the two optional keys are appended afterwards;
    // an absent one leaves no key at all instead of a null.
    std::vector<JSObject::Pair> pairs{{"id", JSValue(id)},
                                      {"test", JSValue(test)},
                                      {"startMs", JSValue(startMs)},
                                      {"leadMs", JSValue(leadMs)},
                                      {"occurrences", JSValue(std::move(items))},
                                      {"pending", JSValue(pending)}};
    if (error) pairs.emplace_back("error", JSValue(*error));
    if (message) pairs.emplace_back("message", JSValue(*message));
    return JSValue(JSObject(pairs));
}

}  // namespace orvane
