#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "CoreDomain/Speakers/SpeakerAvailability.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class SpeakerCancellation;

// Takes one block of mono 16 kHz PCM16 bytes; may throw.
using SpeakerChunkSink = std::function<void(std::span<const std::uint8_t>)>;
// Pushes one track's samples into the sink and returns the frames it delivered.
using SpeakerAudioWriter = std::function<std::int64_t(const SpeakerChunkSink&)>;

// An exchangeable diarization engine: an outside helper with its models.
// Every failure of `configurationSha256` and `diarize` is a SpeakerRuntimeError.
class SpeakerRuntime {
public:
    virtual ~SpeakerRuntime() = default;

    virtual std::string providerId() const = 0;
    // Re-examines the installation on every call; never throws.
    virtual SpeakerAvailability availability() = 0;
    // 64 lower-case hexadecimal digits over the engine, its models and settings.
    virtual std::string configurationSha256() = 0;
    // The per-source result object of one track; phases "loading",
    // "processing" and "finalizing" in that order.
    virtual JSValue diarize(const std::string& id, const JSValue& input, SpeakerCancellation& cancellation,
                            const std::function<void(const std::string&)>& onPhase,
                            const SpeakerAudioWriter& writeAudio) = 0;
};

}  // namespace orvane
