#pragma once

#include <vector>

#include "CoreDomain/Cleanup/AudioEchoCanceller.hpp"

struct OrvaneAEC3;

namespace orvane {

// Owns one AEC3 bridge instance. One owner drives it from one thread at a time.
class NativeEchoCanceller final : public AudioEchoCanceller {
public:
    // Throws AudioCleanupError "Audio cleanup could not start.".
    NativeEchoCanceller();
    ~NativeEchoCanceller() override;
    NativeEchoCanceller(const NativeEchoCanceller&) = delete;
    NativeEchoCanceller& operator=(const NativeEchoCanceller&) = delete;

    std::vector<float> process(const std::vector<float>& render, const std::vector<float>& capture) override;
    void close() override;

private:
    OrvaneAEC3* handle;
};

}  // namespace orvane
