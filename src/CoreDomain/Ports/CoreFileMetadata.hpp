#pragma once

#include <cstdint>

namespace orvane {

// What one status look at a path or an open file saw. Callers compare whole
// values to notice that a file changed between two looks.
struct CoreFileMetadata {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::int64_t size = 0;
    double modifiedMs = 0;
    double changedMs = 0;
    std::uint64_t links = 0;
    std::uint32_t owner = 0;

    bool isRegular() const noexcept { return (mode & 0xF000u) == 0x8000u; }
    bool isDirectory() const noexcept { return (mode & 0xF000u) == 0x4000u; }

    friend bool operator==(const CoreFileMetadata&, const CoreFileMetadata&) = default;
};

}  // namespace orvane
