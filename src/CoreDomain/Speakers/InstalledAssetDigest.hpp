#pragma once

#include <cstdint>
#include <string>

namespace orvane {

// What hashing an installed file or folder found.
struct InstalledAssetDigest {
    std::string sha256;
    std::int64_t bytes = 0;
    std::int64_t files = 0;

    friend bool operator==(const InstalledAssetDigest&, const InstalledAssetDigest&) = default;
};

}  // namespace orvane
