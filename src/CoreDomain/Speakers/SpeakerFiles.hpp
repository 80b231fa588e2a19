#pragma once

#include <cstdint>
#include <string>

namespace orvane {

class CoreMediaFileSystem;

namespace SpeakerFiles {

// Removes the folder and everything in it; links are removed, never
// followed. False at the first failure. Never throws.
bool removeTree(const std::string& path, const CoreMediaFileSystem& fileSystem) noexcept;

// For a long file written front to back: once the bytes between
// `writtenBack` and `end` reach 8 MiB, starts their writeback and moves
// `writtenBack` to `end`, so the sync that closes the file has little left.
void writeBack(const CoreMediaFileSystem& fileSystem, std::int32_t descriptor, std::int64_t& writtenBack,
               std::int64_t end) noexcept;

}  // namespace SpeakerFiles
}  // namespace orvane
