#pragma once

#include <optional>

#include "CoreJS/JSValue.hpp"

namespace orvane {

namespace TranscriptSegments {

// The longest a segment may last: seven days.
inline constexpr double maximumEndMs = 604'800'000;

// Checks one segment with its words and text runs and returns it normalized;
// throws TranscriptDataError.
JSValue validate(const JSValue& segment);
// The same checks; nothing when the segment is already normalized (keep it),
// else the rebuilt segment.
std::optional<JSValue> check(const JSValue& segment);

}  // namespace TranscriptSegments
}  // namespace orvane
