#pragma once

#include <memory>

#include "CoreDomain/AudioFormats/OpusPacketDecoder.hpp"

namespace orvane {

// Makes one packet decoder per track. Shared freely between threads.
class OpusDecoding {
public:
    virtual ~OpusDecoding() = default;

    // Throws SavedAudioDecodeError when no decoder can be made for the count.
    virtual std::unique_ptr<OpusPacketDecoder> makeDecoder(int channels) const = 0;
};

}  // namespace orvane
