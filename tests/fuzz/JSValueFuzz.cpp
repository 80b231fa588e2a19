// The ordered JSON parser on arbitrary bytes: whatever parses prints (compact
// and pretty) and parses back to an equal value, and printing is stable.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "CoreJS/JSValue.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "fuzz/FuzzCheck.hpp"
#include "fuzz/LongInput.hpp"

using orvane::JSObject;
using orvane::JSONParseError;
using orvane::JSValue;
using orvane::fuzz::require;

namespace {

// What JSON.stringify keeps of a parsed value: an infinity (a literal beyond
// a double) is printed as null.
JSValue printable(const JSValue& value) {
    switch (value.kind()) {
        case JSValue::Kind::Number:
            // For example, [1e999,2] parses to an infinity and 2, and becomes [null,2] here, which
            // is what the printed text reads back to.
            return std::isfinite(*value.number()) ? value : JSValue(nullptr);
        case JSValue::Kind::Array: {
            JSValue::Array elements;
            for (const JSValue& element : *value.array()) elements.push_back(printable(element));
            return JSValue(std::move(elements));
        }
        case JSValue::Kind::Object: {
            JSObject members;
            for (auto [key, member] : value.object()->entries()) members.set(key, printable(member));
            return JSValue(std::move(members));
        }
        default:
            return value;
    }
}

// True when no number at any depth is infinite; strings, booleans, null and empty containers pass.
// It recurses once per nesting level, as printable does.
bool finite(const JSValue& value) {
    switch (value.kind()) {
        case JSValue::Kind::Number:
            return std::isfinite(*value.number());
        case JSValue::Kind::Array:
            for (const JSValue& element : *value.array())
                if (!finite(element)) return false;
            return true;
        case JSValue::Kind::Object:
            for (auto [key, member] : value.object()->entries())
                if (!finite(member)) return false;
            return true;
        default:
            return true;
    }
}

void checkText(std::string_view bytes) {
    JSValue value;
    try {
        value = JSValue::parse(bytes);
    } catch (const JSONParseError&) {
        // Input that is not JSON ends the check quietly. Any other exception type escapes and
        // stops the run.
        return;
    }
    // Later parses are compared with this copy and not with value, because an infinity in value
    // would never equal the null it was printed as.
    const JSValue expected = printable(value);

    const std::string compact = value.compact();
    JSValue again;
    try {
        again = JSValue::parse(compact);
    } catch (const JSONParseError&) {
        // require aborts on false, so the checks below never see an unassigned value.
        require(false, "compact text parses", compact);
    }
    require(again == expected, "compact text parses back to an equal value", compact);
    require(again.compact() == compact, "printing a reparsed value gives the same text", compact);
    std::string released;
    // This gives up the contents of again, so it has to follow the two checks that read it. The
    // pieces are joined in order and must add up to the compact text.
    for (const std::string& piece : JSValue::compactReleasing(std::move(again))) released += piece;
    require(released == compact, "the print that releases the value gives the same text", compact);

    const std::string pretty = value.pretty();
    try {
        require(JSValue::parse(pretty) == expected, "pretty text parses back to an equal value", pretty);
    } catch (const JSONParseError&) {
        require(false, "pretty text parses", pretty);
    }

    // The wire view of the same tree survives the wire writer and reader.
    if (finite(value)) {
        // Only finite trees get here: the wire writer can throw on a number it cannot write, and
        // the serialized call below stands outside the try.
        const orvane::JSONValue wire = orvane::JSONValue::from(value);
        const std::string text = wire.serialized();
        try {
            require(orvane::JSONValue::parse(text) == wire, "wire text parses back to an equal value", text);
        } catch (const orvane::JSONDecodeError&) {
            require(false, "wire text of a parsed value parses", text);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    checkText(bytes);
    // A grown text holds the input as repeated elements or members, so it gets past the first
    // parse only if the input is itself valid JSON there.
    if (const auto grown = orvane::fuzz::grownInput(bytes)) checkText(*grown);
    return 0;
}
