#pragma once

#include <map>
#include <string>

namespace orvane {

// The alternative runtime's helper as the platform describes it at start-up.
struct Community1Helper {
    std::string executable;
    std::string runtimeLibrary;
    std::map<std::string, std::string> environment;

    friend bool operator==(const Community1Helper&, const Community1Helper&) = default;
};

}  // namespace orvane
