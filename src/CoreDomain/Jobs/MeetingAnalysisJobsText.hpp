#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "CoreJS/JSValue.hpp"

namespace orvane::analysis_jobs_text {

// The member as text, the empty text when it is missing or not a string.
inline std::string memberText(const JSValue* value) {
    const std::string* text = value ? value->string() : nullptr;
    return text ? *text : std::string();
}

// The same without a copy; valid while the value lives.
inline std::string_view memberView(const JSValue* value) {
    const std::string* text = value ? value->string() : nullptr;
    return text ? std::string_view(*text) : std::string_view();
}

inline bool isString(const JSValue* value, std::string_view text) {
    return value && value->string() && *value->string() == text;
}

inline bool isTrue(const JSValue* value) { return value && value->boolean() == std::optional<bool>(true); }

// Both absent, or both present and equal.
inline bool sameMember(const JSValue* a, const JSValue* b) { return (!a && !b) || (a && b && *a == *b); }

// The job's task of the kind when it is an object.
inline const JSObject* taskOf(const JSValue& job, std::string_view kind) {
    const JSValue* tasks = job["tasks"];
    return tasks ? tasks->objectMember(kind) : nullptr;
}

}  // namespace orvane::analysis_jobs_text
