#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CoreDomain/SpeakerAttribution/SpeakerStatus.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The attribution of one text run of a passage: UTF-16 offsets [start, end)
// and the run's meeting times.
struct SpeakerSpan {
    std::int64_t start = 0;
    std::int64_t end = 0;
    double startMs = 0;
    double endMs = 0;
    SpeakerStatus status = SpeakerStatus::unknown;
    std::optional<std::string> speakerId;  // only when known

    // {"textRange": {"start", "end"}, "startMs", "endMs", "status", "speakerId"};
    // "speakerId" is null when absent.
    JSValue json() const;
    // Shapes only; throws SpeakerAnnotationsInvalid. Offsets are truncated
    // toward zero; one that is not finite or leaves the signed 64-bit range
    // is refused.
    static SpeakerSpan parse(const JSValue& value);

    bool operator==(const SpeakerSpan&) const = default;
};

}  // namespace orvane
