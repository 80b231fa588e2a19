#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "CoreJS/JSValue.hpp"

// Small readers shared by the transcript validators.
namespace orvane::transcript_detail {

inline std::optional<double> finiteNumber(const JSValue* value) {
    if (!value) return std::nullopt;
    auto number = value->number();
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

inline bool isWhole(double value) { return std::isfinite(value) && std::trunc(value) == value; }

inline bool isString(const JSValue* value, std::string_view expected) {
    const std::string* text = value ? value->string() : nullptr;
    return text && *text == expected;
}

inline bool isTrue(const JSValue* value) {
    auto flag = value ? value->boolean() : std::nullopt;
    return flag && *flag;
}

// A JSON value holding a number; -0 kept as given.
inline JSValue number(double value) { return JSValue(value); }

}  // namespace orvane::transcript_detail
