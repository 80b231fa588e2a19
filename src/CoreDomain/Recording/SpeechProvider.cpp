/*
 * Builds the one speech provider on first use and returns the same object from then on; its empty
 * argument list adds nothing to the companion's command line.
 */
#include "CoreDomain/Recording/SpeechProvider.hpp"

namespace orvane {

const SpeechProvider& SpeechProvider::apple() {
    static const SpeechProvider provider{
        "apple-speech",
        {},
        "Apple on-device transcription is available on supported Macs. More providers are planned; audio recording "
        "does "
        "not require transcription.",
        "The Apple speech helper is missing. Rebuild Orvane to enable local transcription.",
    };
    return provider;
}

}  // namespace orvane
