#pragma once

#include <vector>

namespace orvane {

// The echo-canceller port: one 10 ms frame of reference ("render") and
// microphone ("capture") samples in, the cleaned microphone samples out.
class AudioEchoCanceller {
public:
    virtual ~AudioEchoCanceller() = default;

    // Throws AudioCleanupError.
    virtual std::vector<float> process(const std::vector<float>& render, const std::vector<float>& capture) = 0;

    // Releases the engine; harmless when repeated.
    virtual void close() = 0;
};

}  // namespace orvane
