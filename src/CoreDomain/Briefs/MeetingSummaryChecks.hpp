#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "CoreDomain/Briefs/MeetingNotesError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

// Small readers shared by the saved-summary rules.
namespace orvane::summary_checks {

inline constexpr const char* invalidRequest = "Invalid meeting notes request.";
inline constexpr const char* invalidSummary = "The saved summary is invalid.";
inline constexpr const char* invalidPipeline = "The saved summary pipeline is invalid or incomplete.";
inline constexpr double maximumSafeInteger = 9007199254740991.0;

[[noreturn]] inline void refuse(const char* message) { throw MeetingNotesError(message); }

inline bool isStatus(const JSValue* value, std::initializer_list<std::string_view> allowed) {
    const std::string* t = JSValue::stringOf(value);
    return t && std::find(allowed.begin(), allowed.end(), std::string_view(*t)) != allowed.end();
}

inline void copy(JSObject& to, const JSObject& from, std::string_view key) {
    if (const JSValue* value = from.get(key)) to.set(key, *value);
}

// A value of a record the check owns (handed over by the caller) is moved
// out; any other is copied.
// Two returns, not a conditional: the conditional's common type is const,
// which some compilers copy from.
inline JSValue taken(const JSValue& value, bool owned) {
    if (owned) return std::move(const_cast<JSValue&>(value));
    return value;
}

inline void carry(JSObject& to, const JSObject& from, std::string_view key, bool owned) {
    if (const JSValue* value = from.get(key)) to.set(key, taken(*value, owned));
}

}  // namespace orvane::summary_checks
