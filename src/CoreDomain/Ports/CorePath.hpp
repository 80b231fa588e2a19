#pragma once

#include <string>

namespace orvane {

// Conversion between native paths and the paths the core stores and sends.
// On Linux both forms are the same text.
class CorePath {
public:
    CorePath() = delete;

    static std::string fromNative(std::string path) { return path; }
    static std::string toNative(std::string path) { return fromNative(std::move(path)); }
};

}  // namespace orvane
