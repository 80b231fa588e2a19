#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// What a meeting listing keeps of a saved transcript that
// SavedTranscript::parse accepts.
struct SavedTranscriptSummary {
    std::string sessionId;
    // "status" is "incomplete".
    bool incomplete = false;
    // Every segment final (none at all counts as all).
    bool allFinal = true;
    // SavedTranscript::spokenSegmentCount.
    std::size_t spokenSegments = 0;

    // Of a transcript SavedTranscript::parse returned.
    static SavedTranscriptSummary of(const JSValue& transcript);

    // Straight from the bytes of a "transcript.json" without building its
    // value. Present only when JSValue::parse and SavedTranscript::parse both
    // accept the bytes, and then equal to of() of what they return. Absent for
    // every refused file and for what this reader does not follow (escaped or
    // non-ASCII member names and ids, repeated or unknown members, word and
    // text-run alignments): the caller then takes the full path, which decides.
    static std::optional<SavedTranscriptSummary> scan(std::string_view bytes);
};

}  // namespace orvane
