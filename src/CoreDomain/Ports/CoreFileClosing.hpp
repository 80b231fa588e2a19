#pragma once

#include "CoreDomain/Ports/CoreFileSystem.hpp"

#include <cstdint>
#include <string>

namespace orvane {

// Closes where an error is already on its way or the outcome can no longer
// matter: a failure to close is ignored.
inline void closeQuietly(const CoreFileSystem& fileSystem, std::int32_t descriptor) noexcept {
    try {
        fileSystem.close(descriptor);
    } catch (...) {
    }
}

// Makes a folder's entries durable: opens it for reading and syncs it; the
// close after the sync cannot fail the call.
inline void syncFolder(const CoreFileSystem& fileSystem, const std::string& path) {
    const std::int32_t descriptor = fileSystem.openRead(path);
    try {
        fileSystem.sync(descriptor);
    } catch (...) {
        closeQuietly(fileSystem, descriptor);
        throw;
    }
    closeQuietly(fileSystem, descriptor);
}

}  // namespace orvane
