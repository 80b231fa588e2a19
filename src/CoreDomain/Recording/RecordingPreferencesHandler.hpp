#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Recording/RecordingPreferencesStore.hpp"

namespace orvane {

// Domain "recording_preferences": three immediate methods over the store.
class RecordingPreferencesHandler : public CoreDomainHandler {
public:
    // Throws what the store's construction throws.
    RecordingPreferencesHandler(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem);

    std::string domain() const override { return "recording_preferences"; }
    // "recording.preferences.get", ".rememberSelection", ".setPreferredMicrophone".
    std::vector<CoreMethod> methods() override;

    RecordingPreferencesStore& store() noexcept { return *store_; }

private:
    std::shared_ptr<RecordingPreferencesStore> store_;
};

}  // namespace orvane
