/*
 * Turns microphone health values into their words and back, the way back searching with the
 * forward function so that the two cannot disagree.
 */
#include "CoreDomain/Recording/MicrophoneSink.hpp"

namespace orvane {

std::string_view microphoneHealthText(MicrophoneHealth health) noexcept {
    switch (health) {
        case MicrophoneHealth::healthy:
            return "healthy";
        case MicrophoneHealth::recovering:
            return "recovering";
        case MicrophoneHealth::unavailable:
            return "unavailable";
    }
    return "unavailable";
}

std::optional<MicrophoneHealth> microphoneHealthFromText(std::string_view text) noexcept {
    // A health value missing from this list would have a word but could not be read back.
    for (auto health : {MicrophoneHealth::healthy, MicrophoneHealth::recovering, MicrophoneHealth::unavailable}) {
        if (microphoneHealthText(health) == text) return health;
    }
    return std::nullopt;
}

}  // namespace orvane
