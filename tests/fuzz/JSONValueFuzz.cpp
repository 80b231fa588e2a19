// The frame reader of the wire value on arbitrary bytes: whatever it reads
// writes out (with "/" raw or escaped) and reads back to an equal value, and
// writing is stable.

#include <cstdint>
#include <string>
#include <string_view>

#include "CoreProtocol/JSONValue.hpp"
#include "fuzz/FuzzCheck.hpp"
#include "fuzz/LongInput.hpp"

using orvane::JSONDecodeError;
using orvane::JSONValue;
using orvane::fuzz::require;

namespace {

JSONValue reread(const std::string& text) {
    try {
        return JSONValue::parse(text);
    } catch (const JSONDecodeError& error) {
        require(false, "written text reads back", text + " -- " + error.what());
    }
    return JSONValue();
}

void checkText(std::string_view bytes) {
    JSONValue value;
    try {
        value = JSONValue::parse(bytes);
    } catch (const JSONDecodeError&) {
        return;
    }
    // The reader refuses numbers beyond a double, so everything it read can be written.
    std::string raw;
    try {
        raw = value.serialized();
    } catch (const JSONDecodeError&) {
        require(false, "a value that was read can be written");
    }
    const JSONValue again = reread(raw);
    require(again == value, "raw text reads back to an equal value", raw);
    require(again.serialized() == raw, "writing a reread value gives the same text", raw);

    const std::string escaped = value.serialized(JSONValue::Slash::Escaped);
    require(reread(escaped) == value, "escaped text reads back to an equal value", escaped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    checkText(bytes);
    if (const auto grown = orvane::fuzz::grownInput(bytes)) checkText(*grown);
    return 0;
}
