#pragma once

#include <stdexcept>
#include <string>

namespace orvane {

// A refused installed asset; the reason is a whole sentence.
struct InstalledAssetError : std::runtime_error {
    explicit InstalledAssetError(const std::string& reason) : std::runtime_error(reason) {}
    std::string reason() const { return what(); }
    friend bool operator==(const InstalledAssetError& a, const InstalledAssetError& b) {
        return std::string_view(a.what()) == b.what();
    }
};

}  // namespace orvane
