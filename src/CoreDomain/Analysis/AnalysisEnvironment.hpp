#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "CoreDomain/Analysis/AnalysisPlatform.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Ports/ProcessRunning.hpp"

namespace orvane {

// What the on-device analysis providers need of the host, built at start-up.
struct AnalysisEnvironment {
    std::string categoriesExecutable;
    std::string topicsExecutable;
    std::string chaptersExecutable;
    std::string titlesExecutable;
    AnalysisPlatform platform;
    // The features ("categories", "topics", "chapters", "titles") whose
    // companion a test fixture replaces.
    std::set<std::string, std::less<>> standIns;
    std::shared_ptr<const ProcessRunning> runner;
    // Handed whole to every companion.
    std::map<std::string, std::string> processEnvironment;
    std::function<std::int64_t()> nowMs;
    std::function<std::string()> makeID;
    // Where the companions' entries are looked at before they are started.
    std::shared_ptr<const CoreProcessFileSystem> fileSystem;

    // The stand-in platform for a replaced feature, else the machine's.
    AnalysisPlatform platformFor(std::string_view feature) const {
        return standIns.contains(feature) ? AnalysisPlatform::standIn : platform;
    }
};

}  // namespace orvane
