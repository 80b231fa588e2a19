#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "CoreDomain/Cleanup/AudioCleanupEngine.hpp"
#include "CoreDomain/Cleanup/AudioCleanupInput.hpp"

namespace orvane {

class JSValue;

// "result.json" of one audio version: the tracks it was made from and how the
// run ended. Every record a writer hands on has passed `parse`.
struct AudioCleanupResult {
    static constexpr std::int64_t maximumFrames = 1'382'400'000;  // 8 hours at 48 kHz

    struct Completed {
        AudioCleanupEngine engine;
        std::string sha256;  // of the cleaned "microphone.wav"
        std::int64_t frames = 0;
        friend bool operator==(const Completed&, const Completed&) = default;
    };
    struct Fallback {
        std::string reason;
        friend bool operator==(const Fallback&, const Fallback&) = default;
    };
    struct NotNeeded {
        friend bool operator==(const NotNeeded&, const NotNeeded&) = default;
    };
    using Outcome = std::variant<Completed, Fallback, NotNeeded>;

    std::string id;
    std::string meetingId;
    std::string createdAt;  // JSText::iso text: versions are ordered by it
    std::vector<AudioCleanupInput> inputs;
    Outcome outcome = Fallback{"engine-unavailable"};

    const Completed* completed() const noexcept { return std::get_if<Completed>(&outcome); }
    const Fallback* fallback() const noexcept { return std::get_if<Fallback>(&outcome); }

    // The record in its fixed key order.
    JSValue json() const;
    // Throws SpeakerDataError for a wrong key set or inputs not a list of one
    // or two, AudioCleanupDataError for any other broken rule.
    static AudioCleanupResult parse(const JSValue* value);
    // The same record with another outcome; throws what `parse` of its JSON throws.
    AudioCleanupResult with(Outcome newOutcome) const;
    // The size of the cleaned WAV of `frames` samples: the 44-byte header and 16-bit mono data.
    static std::int64_t wavBytes(std::int64_t frames) { return frames * 2 + 44; }

    friend bool operator==(const AudioCleanupResult&, const AudioCleanupResult&) = default;
};

}  // namespace orvane
