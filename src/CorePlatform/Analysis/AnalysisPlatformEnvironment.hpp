#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Analysis/AnalysisEnvironment.hpp"
#include "CoreDomain/Jobs/AnalysisJobProcesses.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Recording/RecordingPlatform.hpp"

namespace orvane {

// Builds the environment of the on-device analysis providers at start-up:
// the four companions beside the core or from a fixture folder, and the
// platform facts of this machine.
struct AnalysisPlatformEnvironment {
    // The four companions in the order of RecordingPlatform::analysisNames,
    // each resolved by the companion rule.
    static std::vector<RecordingCompanion> helpers(const CoreProcessFileSystem& fileSystem,
                                                   const std::string& executableDirectory,
                                                   const std::optional<std::string>& fixture);
    static AnalysisEnvironment environment(std::shared_ptr<const PosixCoreFileSystem> fileSystem,
                                           const std::string& executableDirectory,
                                           const std::optional<std::string>& fixture);
    // Not macOS, so no Darwin version; arm64 when uname's machine is "aarch64".
    static AnalysisPlatform platform();
    // The core's own process id, and a test that a process id still runs
    // (a process of another user counts as running).
    static AnalysisJobProcesses processes();
    // "recording_fixture_<kind>_stand_in" or "..._real" for each companion.
    static std::vector<std::string> fixtureEvents(const CoreProcessFileSystem& fileSystem,
                                                  const std::string& executableDirectory,
                                                  const std::optional<std::string>& fixture);
};

}  // namespace orvane
