#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CoreDomain/Recording/HelperLauncher.hpp"
#include "CoreDomain/Recording/SpeechProvider.hpp"
#include "CoreDomain/AudioFormats/OpusDecoding.hpp"

namespace orvane {

// The ports of transcription, built by the platform layer at start-up.
struct TranscriptionEnvironment {
    std::shared_ptr<const HelperLauncher> launcher;
    std::string speechExecutable;
    bool speechSupported = false;  // the readiness service's "supported" flag
    SpeechProvider speechProvider;
    std::shared_ptr<const OpusDecoding> opus;  // may be empty
    std::function<std::int64_t()> nowMs;       // epoch milliseconds
    std::function<std::string()> makeID;       // a new lower-case UUID
};

}  // namespace orvane
