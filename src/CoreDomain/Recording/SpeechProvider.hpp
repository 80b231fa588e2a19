#pragma once

#include <string>
#include <vector>

namespace orvane {

// The speech engine behind on-device transcription and what it adds to every
// run of the speech companion.
struct SpeechProvider {
    std::string id;
    // Placed after the locale on the companion's command line.
    std::vector<std::string> arguments;
    std::string unsupportedMessage;
    std::string missingMessage;

    // The only provider the core uses.
    static const SpeechProvider& apple();

    friend bool operator==(const SpeechProvider&, const SpeechProvider&) = default;
};

}  // namespace orvane
