#pragma once

#include <map>
#include <memory>
#include <string>

#include "CoreDomain/Analysis/AnalysisPlatform.hpp"
#include "CoreDomain/Ports/ChildProcessLaunching.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Generation/ClaudeHost.hpp"
#include "CoreDomain/Generation/CodexHost.hpp"
#include "CoreDomain/Ports/HTTPTransport.hpp"
#include "CoreDomain/Ports/ProcessRunning.hpp"

namespace orvane {

// What the generation providers are built from at start-up.
struct GenerationEnvironment {
    // Where the provider settings lie (the profile folder).
    std::string settingsDirectory;
    std::shared_ptr<const CoreProcessFileSystem> fileSystem;
    std::shared_ptr<const ChildProcessLaunching> launcher;
    std::shared_ptr<HTTPTransport> http;
    CodexHost codexHost;
    ClaudeHost claudeHost;
    // The brief companion "orvane-meeting-briefs" and the platform it sees.
    std::string briefsExecutable;
    AnalysisPlatform briefsPlatform;
    std::shared_ptr<const ProcessRunning> runner;
    std::map<std::string, std::string> processEnvironment;
};

}  // namespace orvane
