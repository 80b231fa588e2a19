#pragma once

#include <string>
#include <string_view>

#include "CoreJS/JSValue.hpp"

// Lenient readers of planning inputs, shared by the brief planning sources.
namespace orvane::BriefValues {

inline const char* const contextMismatch = "Speaker context does not match the selected transcript.";

// The array, or an empty one for anything else.
inline const JSValue::Array& arrayOr(const JSValue* value) {
    static const JSValue::Array empty;
    const JSValue::Array* list = value ? value->array() : nullptr;
    return list ? *list : empty;
}

// The string, or empty text for anything else.
inline std::string_view textOr(const JSValue* value) {
    const std::string* text = value ? value->string() : nullptr;
    return text ? std::string_view(*text) : std::string_view();
}

}  // namespace orvane::BriefValues
