/*
 * Feeds the canceller one 480-sample microphone block at a time, either a block that was read,
 * after checking it, or one of silence. Neither function keeps state of its own; the frame is
 * worked out from the position the caller passes.
 */
#include "CoreDomain/Cleanup/AudioCleanupSteps.hpp"

#include "CoreDomain/Cleanup/AudioCleanupError.hpp"

namespace orvane {

std::vector<float> AudioCleanupSteps::cleanBlock(ContinuousAudioCleanup& processor, const AudioCleanupBlock& input,
                                                 std::int64_t position, std::int64_t firstFrame, int channels,
                                                 std::int64_t real) {
    if (input.frame != firstFrame + position || input.channels != channels) {
        throw AudioCleanupError("Cleanup input coverage changed.");
    }
    // With `real` at 100, samples 100 to 479 must be exactly zero; with 480 there is no tail to
    // test.
    bool padded = input.microphone.size() == 480;
    for (std::size_t i = static_cast<std::size_t>(real); padded && i < input.microphone.size(); ++i) {
        padded = input.microphone[i] == 0.0f;
    }
    if (!padded) throw AudioCleanupError("Cleanup tail must use explicit zero padding.");
    return processor.process(input);
}

std::vector<float> AudioCleanupSteps::cleanSilence(ContinuousAudioCleanup& processor, std::int64_t position,
                                                   std::int64_t firstFrame, int channels) {
    AudioCleanupBlock silence;
    silence.frame = firstFrame + position;
    silence.microphone.assign(480, 0.0f);
    silence.channels = channels;
    // Holds 480 values per channel, so two channels take 960.
    silence.reference.assign(static_cast<std::size_t>(480 * channels), 0.0f);
    return processor.process(silence);
}

}  // namespace orvane
