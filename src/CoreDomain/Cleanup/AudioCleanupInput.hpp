#pragma once

#include <cstdint>
#include <string>

namespace orvane {

class JSValue;

// One saved source track as a cleanup run decoded it: its file identity and
// where it lies on the 48 kHz recording timeline.
struct AudioCleanupInput {
    std::string source;  // "microphone" or "system-audio"
    std::string sha256;  // of the saved track file
    std::int64_t bytes = 0;
    std::int64_t offsetFrames = 0;
    std::int64_t frames = 0;
    int channels = 1;
    std::string timing;  // "recording-timeline" or "approximate"

    JSValue json() const;
    // Throws SpeakerDataError for a wrong key set, AudioCleanupDataError for a bad value.
    static AudioCleanupInput parse(const JSValue* value);

    friend bool operator==(const AudioCleanupInput&, const AudioCleanupInput&) = default;
};

}  // namespace orvane
