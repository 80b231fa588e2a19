#pragma once

#include <string>

namespace orvane {

// The eight sentences a record store of one analysis kind answers with.
struct MeetingAnalysisMessages {
    std::string root;
    std::string storage;
    std::string invalid;
    std::string changed;
    std::string invalidManifest;
    std::string linkedFolder;
    std::string unboundedFile;
    std::string limit;
};

}  // namespace orvane
