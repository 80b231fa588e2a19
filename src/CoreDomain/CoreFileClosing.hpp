#pragma once

#include "CoreDomain/CoreFileSystem.hpp"

#include <cstdint>

namespace orvane {

// Closes where an error is already on its way or the outcome can no longer
// matter: a failure to close is ignored.
inline void closeQuietly(const CoreFileSystem& fileSystem, std::int32_t descriptor) noexcept {
    try {
        fileSystem.close(descriptor);
    } catch (...) {
    }
}

} // namespace orvane
