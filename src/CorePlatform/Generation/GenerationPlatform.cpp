/*
 * Fills one GenerationEnvironment with the concrete launcher, runner and HTTP transport, and with
 * two hosts resolved from one platform value and one snapshot of the process variables. The brief
 * executable starts as the one in the executable folder and gives way to the fixture's only when
 * that one passes the helper check.
 */
#include "CorePlatform/Generation/GenerationPlatform.hpp"

#include "CoreDomain/Analysis/NativeAnalysisHelper.hpp"
#include "CorePlatform/Analysis/AnalysisPlatformEnvironment.hpp"
#include "CorePlatform/Http/CurlHTTPTransport.hpp"
#include "CorePlatform/Processes/PosixChildProcessLauncher.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "CorePlatform/Recording/RecordingPlatform.hpp"

namespace orvane {

GenerationEnvironment GenerationPlatform::environment(std::shared_ptr<const PosixCoreFileSystem> fileSystem,
                                                      const std::string& settingsDirectory,
                                                      const std::string& executableDirectory,
                                                      const std::optional<std::string>& fixture,
                                                      const std::string& homeDirectory) {
    const AnalysisPlatform platform = AnalysisPlatformEnvironment::platform();
    const std::map<std::string, std::string> variables = RecordingPlatform::processEnvironment();
    GenerationEnvironment environment;
    environment.settingsDirectory = settingsDirectory;
    environment.launcher = std::make_shared<PosixChildProcessLauncher>();
    environment.http = std::make_shared<CurlHTTPTransport>();
    environment.codexHost = CodexHost::standard(platform, variables, homeDirectory);
    environment.claudeHost = ClaudeHost::standard(platform, variables, homeDirectory);
    environment.briefsExecutable = executableDirectory + "/" + briefsName;
    environment.briefsPlatform = platform;
    // Path and platform change together or not at all. With a fixture of "/tmp/f" the candidate is
    // "/tmp/f/orvane-meeting-briefs"; if isHelper turns it down, both keep the values set above.
    if (fixture) {
        const std::string standIn = *fixture + "/" + briefsName;
        if (NativeAnalysisHelper::isHelper(fileSystem.get(), standIn)) {
            environment.briefsExecutable = standIn;
            environment.briefsPlatform = AnalysisPlatform::standIn;
        }
    }
    environment.runner = std::make_shared<PosixProcessRunner>();
    environment.processEnvironment = variables;
    // Moved last, because the isHelper call above still reads through this pointer, which is null
    // after the move.
    environment.fileSystem = std::move(fileSystem);
    return environment;
}

}  // namespace orvane
