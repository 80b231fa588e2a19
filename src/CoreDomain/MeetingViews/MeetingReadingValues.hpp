/*
 * Small tests on JSON values, kept inline or as templates so that several sources can include
 * them.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "CoreJS/JSValue.hpp"

namespace orvane::MeetingReadingValues {

inline bool hasMembers(const JSValue& value) {
    const JSObject* object = value.object();
    return object && !object->empty();
}
template <typename List>
bool contains(const List& list, std::string_view text) {
    for (std::string_view item : list) {
        if (item == text) return true;
    }
    return false;
}
// A string member that is one of `list`.
template <typename List>
bool among(const JSValue& value, std::string_view key, const List& list) {
    // A null here means there is no such string, and the answer is false without a search of the
    // list.
    const std::string* text = value.stringMember(key);
    return text && contains(list, *text);
}

}  // namespace orvane::MeetingReadingValues
