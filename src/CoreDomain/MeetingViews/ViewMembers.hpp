#pragma once

#include <string>
#include <string_view>

#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreDomain/MeetingViews/MeetingReadingValues.hpp"

// How the panels read optional members: a member of the wrong type counts as
// absent.
namespace orvane::view_members {

// The page's readers, shared: one definition whichever namespace a view reads through.
using MeetingReadingValues::hasMembers;

// A string of 1 to 1,000 UTF-16 units.
inline const std::string* boundedId(const JSValue* value) {
    const auto* text = JSValue::stringOf(value);
    if (!text || text->empty() || JSText::length(*text) > 1000) return nullptr;
    return text;
}

// A string that is not blank after trimming; the untrimmed text.
inline const std::string* nonBlank(const JSValue* value) {
    const auto* text = JSValue::stringOf(value);
    if (!text || JSText::trimView(*text).empty()) return nullptr;
    return text;
}

}  // namespace orvane::view_members
