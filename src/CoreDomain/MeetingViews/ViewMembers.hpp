#pragma once

#include <string>
#include <string_view>

#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreDomain/MeetingViews/MeetingReadingValues.hpp"

// How the panels read optional members: a member of the wrong type counts as
// absent.
namespace orvane::view_members {

// The member as an array; the empty array for any other value.
inline const JSValue::Array& arrayOf(const JSValue* value) {
    static const JSValue::Array none;
    if (value)
        if (const auto* array = value->array()) return *array;
    return none;
}

inline const std::string* stringOf(const JSValue* value) { return value ? value->string() : nullptr; }

// The page's readers, shared: one definition whichever namespace a view reads through.
using MeetingReadingValues::hasMembers;

inline bool isString(const JSValue* value, std::string_view expected) {
    return MeetingReadingValues::isText(value, expected);
}

// A string of 1 to 1,000 UTF-16 units.
inline const std::string* boundedId(const JSValue* value) {
    const auto* text = stringOf(value);
    if (!text || text->empty() || JSText::length(*text) > 1000) return nullptr;
    return text;
}

// A string that is not blank after trimming; the untrimmed text.
inline const std::string* nonBlank(const JSValue* value) {
    const auto* text = stringOf(value);
    if (!text || JSText::trimView(*text).empty()) return nullptr;
    return text;
}

// Both absent, or both present and equal.
inline bool agree(const JSValue* a, const JSValue* b) { return MeetingReadingValues::equal(a, b); }

}  // namespace orvane::view_members
