#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Analysis/AnalysisPlatform.hpp"

namespace orvane {

// The host facts the Claude connection needs, gathered once at start-up.
struct ClaudeHost {
    bool isMacOS = false;
    // The desktop platform this build supports; Claude operations are
    // refused elsewhere.
    bool supportedDesktop = false;
    std::map<std::string, std::string> environment;
    // Tried after the search path, in order.
    std::vector<std::string> fixedExecutables;

    // The home folder is HOME when present and not empty, else homeDirectory.
    static ClaudeHost standard(const AnalysisPlatform& platform, std::map<std::string, std::string> environment,
                               std::string_view homeDirectory);
};

}  // namespace orvane
