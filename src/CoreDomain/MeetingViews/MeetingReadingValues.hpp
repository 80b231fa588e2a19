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
inline bool isText(const JSValue* value, std::string_view text) {
    return value && value->string() && *value->string() == text;
}
// Two absent members are equal; an absent member never equals a present one.
inline bool equal(const JSValue* a, const JSValue* b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}
inline std::optional<JSValue> copy(const JSValue* value) {
    return value ? std::optional<JSValue>(*value) : std::nullopt;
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
    const std::string* text = value.stringMember(key);
    return text && contains(list, *text);
}

}  // namespace orvane::MeetingReadingValues
