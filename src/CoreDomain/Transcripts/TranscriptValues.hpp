#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "CoreJS/JSValue.hpp"

// Small readers shared by the transcript validators.
namespace orvane::transcript_detail {

inline bool isWhole(double value) { return std::isfinite(value) && std::trunc(value) == value; }

// A JSON value holding a number; -0 kept as given.
inline JSValue number(double value) { return JSValue(value); }

}  // namespace orvane::transcript_detail
