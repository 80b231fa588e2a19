#pragma once

#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

// Member reading shared by the export steps: a member of the wrong type
// counts as absent, and absent equals only absent.
namespace orvane::MeetingExportValues {

inline const JSValue::Array& arrayOf(const JSValue* value) {
    static const JSValue::Array empty;
    const JSValue::Array* array = value ? value->array() : nullptr;
    return array ? *array : empty;
}

inline std::string stringOr(const JSValue* value) {
    const std::string* text = value ? value->string() : nullptr;
    return text ? *text : std::string();
}

inline bool same(const JSValue* a, const JSValue* b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

inline std::optional<JSValue> copied(const JSValue* value) {
    return value ? std::optional<JSValue>(*value) : std::nullopt;
}

}  // namespace orvane::MeetingExportValues
