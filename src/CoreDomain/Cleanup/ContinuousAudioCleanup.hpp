#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "CoreDomain/Cleanup/AudioCleanupBlock.hpp"
#include "CoreDomain/Cleanup/AudioEchoCanceller.hpp"

namespace orvane {

// Feeds a canceller an unbroken series of paired 10 ms blocks, one after
// another on the recording timeline. Any refused block or engine failure
// closes it for good. Confined to one thread.
class ContinuousAudioCleanup {
public:
    static constexpr std::int64_t blockFrames = 480;
    static constexpr std::int64_t lastFrameEnd = 1'382'404'800;  // 8 hours and 100 ms

    ContinuousAudioCleanup(std::unique_ptr<AudioEchoCanceller> canceller, std::int64_t firstFrame)
        : canceller_(std::move(canceller)), nextFrame_(firstFrame) {}
    ~ContinuousAudioCleanup() { close(); }
    ContinuousAudioCleanup(const ContinuousAudioCleanup&) = delete;
    ContinuousAudioCleanup& operator=(const ContinuousAudioCleanup&) = delete;

    // 480 cleaned samples. Throws AudioCleanupError.
    std::vector<float> process(const AudioCleanupBlock& block);
    // Releases the canceller; repeatable.
    void close() noexcept;
    bool closed() const noexcept { return closed_; }

private:
    std::unique_ptr<AudioEchoCanceller> canceller_;
    std::int64_t nextFrame_;
    bool closed_ = false;
    std::vector<float> mono_;
};

}  // namespace orvane
