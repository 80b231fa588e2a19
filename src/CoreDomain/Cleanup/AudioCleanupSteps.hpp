#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "CoreDomain/Cleanup/AudioCleanupBlock.hpp"
#include "CoreDomain/Cleanup/ContinuousAudioCleanup.hpp"

namespace orvane {

// The canceller's side of a cleaning run, one 10 ms step after another: step
// k reads the microphone block at frame k x 480 of the track and cleans it,
// and the steps past the track's end clean silence until the engine's
// latency is flushed. The job asks for read(k), then process(k), in order.
class AudioCleanupSteps {
public:
    virtual ~AudioCleanupSteps() = default;

    // Makes the canceller; throws what making it throws.
    virtual void start() = 0;
    // Reads the input of a step within the track; throws the reader's failure.
    virtual void read(std::int64_t step) = 0;
    // The canceller's 480 samples for a step; throws the checks' or the canceller's failure.
    virtual std::vector<float> process(std::int64_t step) = 0;
    // Releases the canceller; repeatable.
    virtual void close() noexcept = 0;

    // Which cleaned samples are the track's: the engine's latency is dropped
    // from the front and nothing past the track's `frames` is kept.
    struct Alignment {
        std::int64_t skip = 0;
        std::int64_t frames = 0;
        std::int64_t written = 0;
        struct Kept {
            std::int64_t from = 0;
            std::int64_t count = 0;
        };
        // Of `n` more cleaned samples.
        Kept take(std::int64_t n) {
            const std::int64_t dropped = std::min(n, skip);
            skip -= dropped;
            const std::int64_t kept = std::min(frames - written, n - dropped);
            written += kept;
            return {dropped, kept};
        }
    };

    // The checks on a block read for position `position` of the track before
    // it goes through the processor; `real` frames of it are the track's.
    static std::vector<float> cleanBlock(ContinuousAudioCleanup& processor, const AudioCleanupBlock& input,
                                         std::int64_t position, std::int64_t firstFrame, int channels,
                                         std::int64_t real);
    // A block of silence after the track's end.
    static std::vector<float> cleanSilence(ContinuousAudioCleanup& processor, std::int64_t position,
                                           std::int64_t firstFrame, int channels);
};

}  // namespace orvane
