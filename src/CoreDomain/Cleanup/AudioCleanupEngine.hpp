#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

class JSValue;

// The identity of an echo-cancellation engine, as every audio version records it.
struct AudioCleanupEngine {
    std::string id;
    std::string buildSha256;
    std::string configurationSha256;
    std::string qualificationSha256;
    std::optional<std::string> admission;  // "quality-verified" or "owner-approved-beta"
    std::int64_t latencyFrames = 0;        // engine delay in 48 kHz samples

    // {"id", "buildSha256", "configurationSha256", "qualificationSha256",
    // "admission" (left out when none), "latencyFrames"}.
    JSValue json() const;
    // Throws SpeakerDataError for a wrong key set, AudioCleanupDataError for a bad value.
    static AudioCleanupEngine parse(const JSValue* value);
    // 1 to 100 bytes: a digit or lower-case ASCII letter, then those, "-" or ".".
    static bool isEngineId(std::string_view id);

    friend bool operator==(const AudioCleanupEngine&, const AudioCleanupEngine&) = default;
};

}  // namespace orvane
