#pragma once

#include <string>
#include <string_view>

#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/UnicodeText.hpp"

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

// Whether JavaScript trim leaves nothing: stops at the first other scalar.
inline bool isBlank(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = decodeScalar(text, at);
        if (!JSText::isWhitespace(decoded.scalar)) return false;
        at += decoded.length;
    }
    return true;
}

}  // namespace orvane::BriefValues
