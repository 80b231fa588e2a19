#pragma once

#include <string>

namespace orvane {

class CoreMediaFileSystem;

namespace SpeakerFiles {

// Removes the folder and everything in it; links are removed, never
// followed. False at the first failure. Never throws.
bool removeTree(const std::string& path, const CoreMediaFileSystem& fileSystem) noexcept;

} // namespace SpeakerFiles
} // namespace orvane
