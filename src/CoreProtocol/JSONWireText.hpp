#pragma once

#include <string>
#include <string_view>

#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

// The compact text the wire value writes, also straight from an ordered
// value: members in the wire value's key order, never the value's own.
struct JSONWireText {
    // A JSON string of `text`; "/" as `slash` says.
    static void string(std::string& out, std::string_view text, JSONValue::Slash slash);
    // A JSON number; integral values below 1e21 without fraction or
    // exponent. Throws JSONDecodeError for a non-finite number.
    static void number(std::string& out, double value);
    // Exactly what JSONValue::from(value).serialize(out, slash) writes,
    // without building the wire value first.
    static void write(std::string& out, const JSValue& value, JSONValue::Slash slash = JSONValue::Slash::Raw);
};

}  // namespace orvane
