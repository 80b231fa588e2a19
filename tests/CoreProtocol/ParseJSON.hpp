#pragma once

#include <string_view>

#include "CoreProtocol/JSONValue.hpp"

namespace orvane::testing {

// The wire value of a JSON text, for the tables of cases of the protocol tests.
inline JSONValue json(std::string_view text) { return JSONValue::parse(text); }

}  // namespace orvane::testing
