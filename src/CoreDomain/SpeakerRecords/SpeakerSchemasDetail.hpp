#pragma once

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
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

// A finite number in [lower, upper]; above `lower` only when `lowerExcluded`.
inline bool isNumberIn(const JSValue* value, double lower, double upper, bool lowerExcluded = false) {
    const auto number = JSValue::numberOf(value);
    return number && std::isfinite(*number) && (lowerExcluded ? *number > lower : *number >= lower) && *number <= upper;
}

inline bool isFingerprint(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    return text != nullptr && JSText::isSHA256(*text);
}

inline bool isSource(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    return text != nullptr && (*text == "microphone" || *text == "system-audio");
}

inline bool isOneOf(const JSValue* value, std::initializer_list<std::string_view> names) {
    const std::string* text = JSValue::stringOf(value);
    if (text == nullptr) return false;
    for (std::string_view name : names) {
        if (*text == name) return true;
    }
    return false;
}

inline bool isTimestamp(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    return text != nullptr && epochMs(*text).has_value();
}

// In place: the object's members in `order`, absent ones left out (the key
// checks have refused any other member). A file this core wrote is already
// in order and stays untouched; otherwise the members move into a new
// object, so views into the object's own strings do not survive this call.
inline void putInOrder(JSValue& value, std::initializer_list<std::string_view> order) {
    JSObject& source = *value.object();
    const std::vector<std::string>& keys = source.keys();
    std::size_t position = 0;
    bool ordered = true;
    for (std::string_view key : order) {
        // The next key as it stands needs no lookup.
        if (position < keys.size() && keys[position] == key) {
            ++position;
            continue;
        }
        if (!source.has(key)) continue;
        ordered = false;
        break;
    }
    if (ordered && position == keys.size()) return;
    JSObject reordered;
    for (std::string_view key : order) {
        if (JSValue* member = source.get(key)) reordered.set(key, std::move(*member));
    }
    value = JSValue(std::move(reordered));
}

// The member of an object already checked to have it.
inline JSValue& memberOf(JSValue& value, std::string_view key) { return *value.object()->get(key); }

inline const JSValue::Array& arrayOf(const JSValue* value, std::size_t maximum, std::size_t minimum = 0) {
    const JSValue::Array* items = JSValue::arrayOf(value);
    require(items != nullptr && items->size() >= minimum && items->size() <= maximum);
    return *items;
}

inline JSValue::Array& arrayOf(JSValue& value, std::size_t maximum, std::size_t minimum = 0) {
    JSValue::Array* items = value.array();
    require(items != nullptr && items->size() >= minimum && items->size() <= maximum);
    return *items;
}

// In place: the checked, ordered form of a value of the record; each public
// validator is its copy-returning wrapper.
void normaliseInput(JSValue& value);
void normaliseProvider(JSValue& value);
void normaliseResult(JSValue& value);
void normaliseRecovery(JSValue& value);
void normaliseAttempt(JSValue& value);
void normaliseLabel(JSValue& value);
void normaliseCorrection(JSValue& value);
void normaliseRecord(JSValue& value);

// The public form: absent fails; the value is copied once, then checked.
template <void (*normalise)(JSValue&)>
JSValue checkedCopy(const JSValue* value) {
    require(value != nullptr);
    JSValue copy = *value;
    normalise(copy);
    return copy;
}

}  // namespace orvane::SpeakerSchemas::detail
