#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/Generation/GenerationEnvironment.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"

namespace orvane {

// Builds the environment of the generation providers at start-up.
struct GenerationPlatform {
    static constexpr const char* briefsName = "orvane-meeting-briefs";

    // The brief companion lies beside the core, unless a development fixture
    // folder holds an executable of that name: then the fixture's companion
    // runs and sees the platform facts of a stand-in.
    static GenerationEnvironment environment(std::shared_ptr<const PosixCoreFileSystem> fileSystem,
                                             const std::string& settingsDirectory,
                                             const std::string& executableDirectory,
                                             const std::optional<std::string>& fixture,
                                             const std::string& homeDirectory);
};

}  // namespace orvane
