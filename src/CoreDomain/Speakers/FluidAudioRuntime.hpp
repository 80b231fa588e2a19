#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "CoreDomain/Speakers/InstalledAssetFingerprint.hpp"
#include "CoreDomain/Speakers/SpeakerRuntime.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

class CoreMediaFileSystem;
class JSValue;
class ProcessRunning;

// Where the default runtime finds its manifest and scratch folder, how long
// its helper may run and whether this computer can run it at all.
struct FluidAudioConfiguration {
    std::string manifestPath;
    std::string scratchDirectory;
    double timeoutMs = 900'000;
    bool supported = true;
};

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

// The default diarization runtime: a user-installed helper and model folder,
// named and fingerprinted by the speaker-runtime manifest, verified before and
// after every run. One diarize at a time.
class FluidAudioRuntime final : public SpeakerRuntime {
public:
    FluidAudioRuntime(FluidAudioConfiguration configuration, const CoreMediaFileSystem& fileSystem,
                      const ProcessRunning& runner, std::function<std::string()> makeID);

    std::string providerId() const override { return "fluidaudio"; }
    SpeakerAvailability availability() override;
    std::string configurationSha256() override;
    JSValue diarize(const std::string& id, const JSValue& input, SpeakerCancellation& cancellation,
                    const std::function<void(const std::string&)>& onPhase,
                    const SpeakerAudioWriter& writeAudio) override;

    // The assets of a valid speaker-runtime manifest, else nothing. Never throws.
    static std::optional<FluidAudioAssets> parseAssets(const JSValue& manifest) noexcept;
    // Over the version, policy, fingerprints and time-out; never the paths.
    static std::string configurationSha256(const FluidAudioAssets& assets, double timeoutMs);

private:
    std::optional<FluidAudioAssets> readAssets() const;
    void verify(const FluidAudioAssets& assets) const;

    const FluidAudioConfiguration configuration_;
    const CoreMediaFileSystem& fileSystem_;
    const ProcessRunning& runner_;
    const std::function<std::string()> makeID_;
    Mutex lock_;
    // Under lock_, unannotated: SpeakerHelperRun::Ownership reads and writes it with lock_ held through a
    // reference, out of the analysis's sight.
    bool running_ = false;
};

}  // namespace orvane
