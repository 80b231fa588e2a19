#pragma once

#include "CoreJS/JSValue.hpp"

namespace orvane {

namespace TranscriptSegments {

// The longest a segment may last: seven days.
inline constexpr double maximumEndMs = 604'800'000;

// Checks one segment with its words and text runs and returns it normalized;
// throws TranscriptDataError.
JSValue validate(const JSValue& segment);

}  // namespace TranscriptSegments
}  // namespace orvane
