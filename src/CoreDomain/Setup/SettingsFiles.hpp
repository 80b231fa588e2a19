#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"

// File steps shared by the settings stores of the profile folder.
namespace orvane::SettingsFiles {

// `name` inside `directory`.
inline std::string joined(const std::string& directory, std::string_view name) {
    std::string path = directory;
    if (!path.ends_with('/')) path.push_back('/');
    path.append(name);
    return path;
}

// Removes a file where a failure can no longer matter.
inline void removeQuietly(const CoreFileSystem& fileSystem, const std::string& path) noexcept {
    try {
        fileSystem.remove(path);
    } catch (...) {
    }
}

// Writes all bytes, flushes them to storage and closes the descriptor. A
// failed write or flush closes it quietly before the failure goes on.
inline void writeSyncedAndClose(const CoreFileSystem& fileSystem, std::int32_t descriptor, std::string_view bytes) {
    try {
        fileSystem.write(descriptor, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        fileSystem.sync(descriptor);
    } catch (...) {
        closeQuietly(fileSystem, descriptor);
        throw;
    }
    fileSystem.close(descriptor);
}

}  // namespace orvane::SettingsFiles
