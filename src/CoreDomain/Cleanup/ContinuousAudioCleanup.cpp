/*
 * Guards the canceller on both sides: a block is checked before it goes in, and the result is
 * checked before it comes out. The frame counter moves on only after a good result, and an
 * exception on the way closes the canceller before it reaches the caller. From then on process
 * refuses every call.
 */
#include "CoreDomain/Cleanup/ContinuousAudioCleanup.hpp"

#include <algorithm>
#include <cmath>

#include "CoreDomain/Cleanup/AudioCleanupError.hpp"

namespace orvane {

namespace continuous_cleanup_detail {

bool inRange(const std::vector<float>& samples) {
    return std::all_of(samples.begin(), samples.end(),
                       [](float sample) { return std::isfinite(sample) && std::fabs(sample) <= 1.0f; });
}

}  // namespace continuous_cleanup_detail

void ContinuousAudioCleanup::close() noexcept {
    if (closed_) return;
    // Set before the call, so a canceller that throws from close is not closed a second time.
    closed_ = true;
    if (canceller_) {
        try {
            canceller_->close();
        } catch (...) {
        }
    }
}

std::vector<float> ContinuousAudioCleanup::process(const AudioCleanupBlock& block) {
    using continuous_cleanup_detail::inRange;
    if (closed_) throw AudioCleanupError("Audio cleanup is closed.");
    try {
        // With nextFrame_ at 960 only a block at 960 is taken; one at 480 or 1440 is refused and
        // closes the cleanup. The channel count is tested before the reference size that depends
        // on it.
        const bool paired = block.frame == nextFrame_ && block.frame + blockFrames <= lastFrameEnd &&
                            static_cast<std::int64_t>(block.microphone.size()) == blockFrames &&
                            (block.channels == 1 || block.channels == 2) &&
                            static_cast<std::int64_t>(block.reference.size()) == blockFrames * block.channels &&
                            inRange(block.microphone) && inRange(block.reference);
        if (!paired) throw AudioCleanupError("Audio cleanup needs continuous paired 10 ms frames.");
        const std::vector<float>* reference = &block.reference;
        if (block.channels == 2) {
            mono_.resize(blockFrames);
            for (std::size_t i = 0; i < mono_.size(); ++i) {
                // Averaging keeps two samples from [-1, 1] inside that range: 0.5 and -0.25 give
                // 0.125.
                mono_[i] = static_cast<float>(
                    (static_cast<double>(block.reference[2 * i]) + static_cast<double>(block.reference[2 * i + 1])) *
                    0.5);
            }
            reference = &mono_;
        }
        std::vector<float> cleaned = canceller_->process(*reference, block.microphone);
        if (static_cast<std::int64_t>(cleaned.size()) != blockFrames || !inRange(cleaned)) {
            throw AudioCleanupError("Audio cleanup returned incomplete frames.");
        }
        nextFrame_ += blockFrames;
        return cleaned;
    } catch (...) {
        close();
        throw;
    }
}

}  // namespace orvane
