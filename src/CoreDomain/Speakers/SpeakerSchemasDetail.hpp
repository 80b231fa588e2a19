#pragma once

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Speakers/SpeakerSchemas.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

// Small pieces shared by the speaker record validators.
namespace orvane::SpeakerSchemas::detail {

inline constexpr double longestRecordingMs = 604'800'000;  // seven days
inline constexpr double largestSafeInteger = 9'007'199'254'740'991.0;

[[noreturn]] inline void refuse() { throw SpeakerDataError(); }
inline void require(bool holds) {
    if (!holds) refuse();
}

inline const std::string* textOf(const JSValue* value) { return value ? value->string() : nullptr; }

// A finite number in [lower, upper]; above `lower` only when `lowerExcluded`.
inline bool isNumberIn(const JSValue* value, double lower, double upper, bool lowerExcluded = false) {
    const auto number = value ? value->number() : std::nullopt;
    return number && std::isfinite(*number) && (lowerExcluded ? *number > lower : *number >= lower) && *number <= upper;
}

inline bool isFingerprint(const JSValue* value) {
    const std::string* text = textOf(value);
    return text != nullptr && JSText::isSHA256(*text);
}

inline bool isSource(const JSValue* value) {
    const std::string* text = textOf(value);
    return text != nullptr && (*text == "microphone" || *text == "system-audio");
}

inline bool isOneOf(const JSValue* value, std::initializer_list<std::string_view> names) {
    const std::string* text = textOf(value);
    if (text == nullptr) return false;
    for (std::string_view name : names) {
        if (*text == name) return true;
    }
    return false;
}

inline bool isTimestamp(const JSValue* value) {
    const std::string* text = textOf(value);
    return text != nullptr && epochMs(*text).has_value();
}

// Equal members, or absent from both.
inline bool sameMember(const JSValue* a, const JSValue* b) { return a == nullptr ? b == nullptr : b != nullptr && *a == *b; }

// The source's members in `order`, absent ones left out. Already in that order
// (the common case of a file this core wrote), the copy shares its key list.
inline JSObject inOrder(const JSObject& source, std::initializer_list<std::string_view> order) {
    const std::vector<std::string>& keys = source.keys();
    std::size_t position = 0;
    bool ordered = true;
    for (std::string_view key : order) {
        if (!source.has(key)) continue;
        if (position >= keys.size() || keys[position] != key) {
            ordered = false;
            break;
        }
        ++position;
    }
    if (ordered && position == keys.size()) return source;
    std::vector<JSObject::Pair> pairs;
    pairs.reserve(order.size());
    for (std::string_view key : order) {
        if (const JSValue* member = source.get(key)) pairs.emplace_back(std::string(key), *member);
    }
    return JSObject(pairs);
}

// Puts a normalised nested value in place of the member it came from.
// inOrder for a caller that replaces the `replaced` members with checked
// copies of its own: they are left null here rather than copied, so a large
// member is not copied twice.
inline JSObject inOrder(const JSObject& source, std::initializer_list<std::string_view> order,
                        std::initializer_list<std::string_view> replaced) {
    std::vector<JSObject::Pair> pairs;
    pairs.reserve(order.size());
    for (std::string_view key : order) {
        const JSValue* member = source.get(key);
        if (member == nullptr) continue;
        const bool placeholder = std::find(replaced.begin(), replaced.end(), key) != replaced.end();
        pairs.emplace_back(std::string(key), placeholder ? JSValue() : *member);
    }
    return JSObject(pairs);
}

inline void replaceMember(JSObject& object, std::string_view key, JSValue value) { *object.get(key) = std::move(value); }

inline const JSValue::Array& arrayOf(const JSValue* value, std::size_t maximum, std::size_t minimum = 0) {
    const JSValue::Array* items = value ? value->array() : nullptr;
    require(items != nullptr && items->size() >= minimum && items->size() <= maximum);
    return *items;
}

}  // namespace orvane::SpeakerSchemas::detail
