#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/Speakers/Community1Helper.hpp"

namespace orvane {

class OpusDecoding;
class ProcessRunning;

// What speaker analysis gets from the platform at start-up.
struct SpeakersEnvironment {
    std::string manifestPath;
    std::string scratchDirectory;
    bool supported = false;
    // The audio converter; without it only mono 16 kHz sources can be analysed.
    std::optional<std::string> converter;
    std::shared_ptr<const OpusDecoding> opus;
    std::shared_ptr<const ProcessRunning> runner;
    std::optional<Community1Helper> community1;
    std::function<std::int64_t()> nowMs;
    std::function<std::string()> makeID;
};

}  // namespace orvane
