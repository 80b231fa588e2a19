// The schema validator with the real "core.schema" on arbitrary values. An
// input is a definition name, a newline and a JSON text; an unknown name picks
// a definition by its bytes. The validator never throws, answers the same
// twice, and agrees with the generated decoder: a value the schema accepts
// decodes, and what the decoder writes back is accepted and decodes to itself.
// Where a union can reach the definition, its admission check answers exactly
// as the decoder does.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "CoreProtocol/Generated/WireRoundTrips.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "fuzz/FuzzCheck.hpp"

using orvane::JSONDecodeError;
using orvane::JSONValue;
using orvane::WireDecodingError;
using orvane::WireSchemaValidator;
using orvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const WireSchemaValidator validator;
    static const auto& roundTrips = orvane::wireRoundTrips();
    static const auto& admissions = orvane::wireRoundTripsAdmissions();

    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) return 0;
    const std::string_view name = bytes.substr(0, newline);
    auto entry = roundTrips.find(name);
    if (entry == roundTrips.end()) {
        auto pick = std::hash<std::string_view>{}(name) % roundTrips.size();
        entry = std::next(roundTrips.begin(), static_cast<std::ptrdiff_t>(pick));
    }
    const std::string& definition = entry->first;

    JSONValue value;
    try {
        value = JSONValue::parse(bytes.substr(newline + 1));
    } catch (const JSONDecodeError&) {
        return 0;
    }
    const std::string text = definition + " " + value.serialized();

    const bool accepted = validator.accepts(value, definition);
    require(validator.accepts(value, definition) == accepted, "the validator answers the same twice", text);
    require(validator.accepts(JSONValue::parse(value.serialized()), definition) == accepted,
            "the validator answers the same for the written and reread value", text);
    if (auto admits = admissions.find(definition); admits != admissions.end()) {
        bool decodes = true;
        try {
            entry->second(value);
        } catch (const WireDecodingError&) {
            decodes = false;
        }
        require(admits->second(value) == decodes, "the admission check answers as the decoder", text);
    }
    if (!accepted) return 0;

    JSONValue encoded;
    try {
        encoded = entry->second(value);
    } catch (const WireDecodingError& error) {
        require(false, "a value the schema accepts decodes", text + " -- " + error.what());
    }
    const std::string encodedText = definition + " " + encoded.serialized();
    require(validator.accepts(encoded, definition), "the schema accepts what the decoder writes", encodedText);
    try {
        require(entry->second(encoded) == encoded, "what the decoder writes decodes to itself", encodedText);
    } catch (const WireDecodingError& error) {
        require(false, "what the decoder writes decodes", encodedText + " -- " + error.what());
    }
    return 0;
}
