#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The saved transcript "transcript.json": the gate every reader passes and
// the two helpers writers use. A transcript stays an ordered JSON value; what
// callers rely on is the normalized shape parse() returns.
namespace SavedTranscript {

inline constexpr std::size_t maximumSegments = 50'000;
inline constexpr std::uint64_t maximumTextBytes = 4'194'304;
// Bytes of the file: what the library reads, the recovery settles and the
// import takes, no more.
inline constexpr std::int64_t maximumBytes = 16'777'216;

// Throws TranscriptDataError. Taken by value: a caller that hands its value
// over saves the copy of a whole transcript.
JSValue parse(JSValue value);

// Blank after JavaScript trim, without building the trimmed text.
bool isBlank(std::string_view text);

// Final segments with text that is not blank; 0 for anything else.
std::size_t spokenSegmentCount(const JSValue* value);

// The transcript without per-segment "textRuns".
JSValue omittingTextRuns(const JSValue& value);

}  // namespace SavedTranscript
}  // namespace orvane
