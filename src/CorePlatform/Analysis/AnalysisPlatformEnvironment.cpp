#include "CorePlatform/Analysis/AnalysisPlatformEnvironment.hpp"

#include <sys/utsname.h>

#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Recording/RecordingEnvironment.hpp"
#include "CorePlatform/Processes/PlatformProcess.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"

namespace orvane {

std::vector<RecordingCompanion> AnalysisPlatformEnvironment::helpers(const CoreProcessFileSystem& fileSystem,
                                                                     const std::string& executableDirectory,
                                                                     const std::optional<std::string>& fixture) {
    std::vector<RecordingCompanion> companions;
    for (std::string_view name : RecordingPlatform::analysisNames)
        companions.push_back(RecordingPlatform::companion(fileSystem, executableDirectory, fixture, name));
    return companions;
}

AnalysisEnvironment AnalysisPlatformEnvironment::environment(std::shared_ptr<const PosixCoreFileSystem> fileSystem,
                                                             const std::string& executableDirectory,
                                                             const std::optional<std::string>& fixture) {
    const std::vector<RecordingCompanion> companions = helpers(*fileSystem, executableDirectory, fixture);
    AnalysisEnvironment environment;
    environment.categoriesExecutable = companions[0].path;
    environment.topicsExecutable = companions[1].path;
    environment.chaptersExecutable = companions[2].path;
    environment.titlesExecutable = companions[3].path;
    for (std::size_t index = 0; index < companions.size(); ++index)
        if (companions[index].standIn) environment.standIns.emplace(RecordingPlatform::analysisKinds[index]);
    environment.platform = platform();
    environment.runner = std::make_shared<PosixProcessRunner>();
    environment.processEnvironment = RecordingPlatform::processEnvironment();
    environment.nowMs = &RecordingEnvironment::wallClockMs;
    environment.makeID = &makeUUID;
    environment.fileSystem = std::move(fileSystem);
    return environment;
}

AnalysisJobProcesses AnalysisPlatformEnvironment::processes() {
    return AnalysisJobProcesses{static_cast<std::int32_t>(PlatformProcess::currentID()),
                                [](std::int32_t pid) { return PlatformProcess::isRunning(pid); }};
}

AnalysisPlatform AnalysisPlatformEnvironment::platform() {
    utsname names{};
    const bool arm64 = ::uname(&names) == 0 && std::string_view(names.machine) == "aarch64";
    return AnalysisPlatform{false, std::nullopt, arm64};
}

std::vector<std::string> AnalysisPlatformEnvironment::fixtureEvents(const CoreProcessFileSystem& fileSystem,
                                                                    const std::string& executableDirectory,
                                                                    const std::optional<std::string>& fixture) {
    const std::vector<RecordingCompanion> companions = helpers(fileSystem, executableDirectory, fixture);
    std::vector<std::string> events;
    for (std::size_t index = 0; index < companions.size(); ++index)
        events.push_back("recording_fixture_" + std::string(RecordingPlatform::analysisKinds[index]) +
                         (companions[index].standIn ? "_stand_in" : "_real"));
    return events;
}

}  // namespace orvane
