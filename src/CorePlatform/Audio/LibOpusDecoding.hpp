#pragma once

#include <memory>

#include "CoreDomain/AudioFormats/OpusDecoding.hpp"

namespace orvane {

// The Opus decoding port over libopus.
class LibOpusDecoding final : public OpusDecoding {
public:
    std::unique_ptr<OpusPacketDecoder> makeDecoder(int channels) const override;
};

}  // namespace orvane
