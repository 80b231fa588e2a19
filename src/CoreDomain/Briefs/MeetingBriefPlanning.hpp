#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// Turns one saved transcript into the requests a brief sends. Pure functions
// of their arguments; every failure is a GenerationProviderError.
namespace MeetingBriefPlanning {

// The four fact sections of an extraction, in walking order.
inline constexpr std::array<std::string_view, 4> sections{"summary", "decisions", "actionItems", "openQuestions"};

// The validated references {"id","segmentId","source","startMs","endMs"}, in
// input order; any fault in the list refuses the whole list.
JSValue::Array validateSourceReferences(const JSValue* value);

// "S1" to "S50000", without leading zeros.
bool isSourceId(std::string_view text);

// The passage key: the compact text of [source, segmentId], absent as null.
// Equal keys are the same passage (compared byte for byte, no normalization).
std::string segmentKey(const JSValue* source, const JSValue* segmentId);

// An integral number of magnitude at most 2^53 - 1.
std::optional<std::int64_t> integer(const JSValue* value);

}  // namespace MeetingBriefPlanning
}  // namespace orvane
