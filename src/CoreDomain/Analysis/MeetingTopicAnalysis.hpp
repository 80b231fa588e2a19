#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Analysis/AnalysisInvalid.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Both ends of the exchange with the topics companion: the request before it
// is sent, the result against its request, and the passages a result cites.
// Every refusal is AnalysisInvalid with one fixed message and no code.
namespace MeetingTopicAnalysis {

inline constexpr std::string_view invalidMessage = "Invalid meeting topic data. No topic changes were accepted.";
inline constexpr std::size_t maximumRequestBytes = 4000;

// {"schemaVersion": 1, "locale": "en-US", "segments": [{"reference", "text"}]}.
JSValue validateRequest(const JSValue& request);

// A failed or unavailable result is returned, not refused.
JSValue parseResult(const JSValue& result, const JSValue& request);

// The chunk's source passages of the given references, in their order, each
// with "text" set to its request segment's text.
std::vector<JSValue> resolvePassages(const JSValue& chunk, const std::vector<JSValue>& references);

// 1 to 64 ASCII letters, digits, "_" and "-".
bool isReference(std::string_view text);

// The value's members when it is an object holding exactly these keys.
const JSObject& record(const JSValue& value, std::initializer_list<std::string_view> keys);

}  // namespace MeetingTopicAnalysis
}  // namespace orvane
