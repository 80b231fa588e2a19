/*
 * Turns an ordered JSValue into compact JSON text, appending to a caller's buffer. The recursive
 * writer dispatches on the kind of value, hands text and numbers to the two leaf writers, and
 * calls itself for array elements and object members. Member names go through the same string
 * writer as string values, so one slash setting holds for the whole tree. Text already appended
 * stays in the buffer when a non-finite number deep inside throws.
 */
#include "CoreProtocol/JSONWireText.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "CoreJS/JSONQuoting.hpp"

namespace orvane {

void JSONWireText::string(std::string& out, std::string_view text, JSONValue::Slash slash) {
    // Plain runs go out whole: base64 chunks of transfers are megabytes of them.
    JSONQuoting::append(out, text, {.slash = slash == JSONValue::Slash::Escaped});
}

void JSONWireText::number(std::string& out, double value) {
    if (!std::isfinite(value)) throw JSONDecodeError("a non-finite number cannot be written as JSON");
    // Both forms fit with room to spare: a whole number below 1e21 needs at most 21 digits and a
    // sign, and the shortest form of a double is about as long. So the result's error code needs
    // no check.
    char buffer[400];
    std::to_chars_result result;
    // Negative zero takes this branch and compares equal to 0, so it is written as "0" and not
    // "-0". 5.0 gives "5", while 1e21 and 0.5 go to the shortest form below.
    if (value == std::trunc(value) && std::fabs(value) < 1e21) {
        // Integral values are written without a fraction or exponent.
        result = std::to_chars(buffer, buffer + sizeof buffer, value == 0 ? 0.0 : value, std::chars_format::fixed);
    } else {
        result = std::to_chars(buffer, buffer + sizeof buffer, value);
    }
    out.append(buffer, result.ptr);
}

void JSONWireText::write(std::string& out, const JSValue& value, JSONValue::Slash slash) {
    switch (value.kind()) {
        case JSValue::Kind::Null:
            out.append("null");
            break;
        case JSValue::Kind::Bool:
            out.append(*value.boolean() ? "true" : "false");
            break;
        case JSValue::Kind::Number:
            number(out, *value.number());
            break;
        case JSValue::Kind::String:
            string(out, *value.string(), slash);
            break;
        case JSValue::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const JSValue& element : *value.array()) {
                if (!first) out.push_back(',');
                first = false;
                write(out, element, slash);
            }
            out.push_back(']');
            break;
        }
        case JSValue::Kind::Object: {
            // The wire value's map orders members by key bytes; an ordered
            // object's keys are already distinct as bytes.
            const JSObject& object = *value.object();
            const std::vector<std::string>& keys = object.keys();
            const std::span<const JSValue> members = object.values();
            const std::size_t count = keys.size();
            // Up to 16 members are ordered on the stack; the vector allocates just for larger
            // objects.
            std::array<std::uint32_t, 16> small;
            std::vector<std::uint32_t> large;
            std::uint32_t* order = small.data();
            if (count > small.size()) {
                large.resize(count);
                order = large.data();
            }
            bool sorted = true;
            for (std::size_t i = 0; i < count; ++i) {
                // Indices are sorted instead of the members, so nothing in the value moves. Keys
                // b, a give the order 1, 0, which picks both the key and its member below.
                order[i] = static_cast<std::uint32_t>(i);
                if (i && !(keys[i - 1] < keys[i])) sorted = false;
            }
            if (!sorted)
                std::sort(order, order + count, [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
            out.push_back('{');
            for (std::size_t i = 0; i < count; ++i) {
                if (i) out.push_back(',');
                string(out, keys[order[i]], slash);
                out.push_back(':');
                write(out, members[order[i]], slash);
            }
            out.push_back('}');
            break;
        }
    }
}

}  // namespace orvane
