#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "CoreDomain/Speakers/InstalledAssetFingerprint.hpp"
#include "CoreDomain/Speakers/SpeakerRuntime.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

class CoreMediaFileSystem;
class ProcessRunning;

// The alternative runtime's paths and settings; the helper and its runtime
// library come from the environment built at start-up, never from a setting.
struct Community1Configuration {
    std::string manifestPath;
    std::string scratchDirectory;
    std::string helper;
    std::string runtimeLibrary;
    double timeoutMs = 3'600'000;
    bool supported = true;
    std::map<std::string, std::string> environment;
};

// What the alternative runtime's manifest names: its models, which lie in
// the folder "community1" beside the manifest.
struct Community1Assets {
    std::string version;
    std::string modelId;
    std::string modelRevision;
    std::string modelSha256;

    friend bool operator==(const Community1Assets&, const Community1Assets&) = default;
};

// The alternative diarization runtime: a CPU helper whose own fingerprints are
// taken at run time and whose "probe" answer is kept per helper identity.
class Community1Runtime final : public SpeakerRuntime {
public:
    struct Helper {
        InstalledAssetFingerprint executable;
        InstalledAssetFingerprint runtime;

        friend bool operator==(const Helper&, const Helper&) = default;
    };

    Community1Runtime(Community1Configuration configuration, const CoreMediaFileSystem& fileSystem,
                      const ProcessRunning& runner, std::function<std::string()> makeID);

    std::string providerId() const override { return "community1"; }
    SpeakerAvailability availability() override;
    std::string configurationSha256() override;
    JSValue diarize(const std::string& id, const JSValue& input, SpeakerCancellation& cancellation,
                    const std::function<void(const std::string&)>& onPhase,
                    const SpeakerAudioWriter& writeAudio) override;

    static std::optional<Community1Assets> parseAssets(const JSValue& manifest) noexcept;
    static std::optional<SpeakerAvailability> parseProbe(std::string_view output) noexcept;
    static std::string configurationSha256(const Community1Assets& assets, const Helper& helper, double timeoutMs);

private:
    Helper hashHelper() const;
    SpeakerAvailability probe(const Helper& helper);
    void verify(const Helper& helper, const Community1Assets& assets) const;
    std::string modelDirectory() const;
    std::optional<Community1Assets> readAssets() const;

    const Community1Configuration configuration_;
    const CoreMediaFileSystem& fileSystem_;
    const ProcessRunning& runner_;
    const std::function<std::string()> makeID_;
    Mutex lock_;
    // Under lock_, unannotated: SpeakerHelperRun::Ownership reads and writes it with lock_ held through a
    // reference, out of the analysis's sight.
    bool running_ = false;
    std::optional<std::pair<Helper, SpeakerAvailability>> probed_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
