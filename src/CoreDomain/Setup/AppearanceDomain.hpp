#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "CoreProtocol/Generated/Appearance.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"
#include "CoreDomain/Setup/AppearanceStoreError.hpp"

namespace orvane {

// The rules of the appearance document: the upgrade of version 1, the checks
// every document passes (from the file or from a request) and the checks of
// save and reset requests. Failures are AppearanceStoreError unless said.
namespace AppearanceDomain {

inline constexpr std::size_t maximumPoints = 20'000;

// The schema validator, built on first use and kept for the process with the
// error of its construction, if any; throws that error.
const WireSchemaValidator& validator();
// Throws the validator's construction error; nothing once it exists.
void prepare();

// A version-2 document from a value of either version. A strict decoding
// failure is passed on as the decoder's own error.
Appearance parse(JSONValue value);

struct SaveRequest {
    Appearance appearance;
    std::string expectedRevision;
};
// The params of "appearance.save"; any document failure becomes the
// unsupported-value message.
SaveRequest saveRequest(const JSONValue& params);
// The params of "appearance.recover": the expected revision.
std::string recoveryRevision(const JSONValue& params);

// The members of params when its names are exactly `keys`.
const JSONValue::Object& record(const JSONValue& params, std::initializer_list<std::string_view> keys);
// 64 lower-case hexadecimal digits, or the reload message.
std::string revision(const JSONValue* value);

}  // namespace AppearanceDomain
}  // namespace orvane
