#pragma once

#include <string>

namespace orvane {

// Where an installed file or folder is and the fingerprint its installer recorded.
struct InstalledAssetFingerprint {
    std::string path;
    std::string sha256;

    friend bool operator==(const InstalledAssetFingerprint&, const InstalledAssetFingerprint&) = default;
};

}  // namespace orvane
