#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/SpeakerSpan.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerStatus.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The speaker attribution of one passage.
struct SpeakerAnnotation {
    std::string source;
    std::string segmentId;
    double startMs = 0;
    double endMs = 0;
    SpeakerStatus status = SpeakerStatus::unknown;
    std::optional<std::string> speakerId;           // when known
    std::optional<std::vector<SpeakerSpan>> spans;  // when measured spans were made
    bool edited = false;                            // set by a user correction

    // {"source", "segmentId", "startMs", "endMs", "status", "speakerId",
    // "spans", "edited"}: "speakerId" always (null when absent), "spans" only
    // when present, "edited" only when true.
    JSValue json() const;
    // Shapes only (whether it fits its passage is the index's business);
    // throws SpeakerAnnotationsInvalid. "speakerId" is required, also when
    // null; "edited" that is not a boolean reads false; extra keys are ignored.
    static SpeakerAnnotation parse(const JSValue& value);

    // source + ":" + segmentId.
    std::string key() const;

    bool operator==(const SpeakerAnnotation&) const = default;
};

}  // namespace orvane
