#pragma once

#include <optional>
#include <string>

#include "CoreDomain/Speakers/InstalledAssetFingerprint.hpp"

namespace orvane {

class JSValue;

// What the default runtime's manifest names: the helper executable and the
// model folder with their recorded fingerprints.
struct FluidAudioAssets {
    std::string version;
    std::optional<std::string> outputPolicy;
    InstalledAssetFingerprint executable;
    std::string modelId;
    std::string modelRevision;
    InstalledAssetFingerprint model;

    friend bool operator==(const FluidAudioAssets&, const FluidAudioAssets&) = default;
};

// The default diarization runtime. Only its manifest parser is here so far;
// the profile migration shares it.
class FluidAudioRuntime {
public:
    // The assets of a valid speaker-runtime manifest, else nothing. Never throws.
    static std::optional<FluidAudioAssets> parseAssets(const JSValue& manifest) noexcept;
};

} // namespace orvane
