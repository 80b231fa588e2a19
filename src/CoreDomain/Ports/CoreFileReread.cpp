#include "CoreDomain/Ports/CoreFileReread.hpp"

#include <algorithm>
#include <vector>

#include "CoreDomain/Ports/CoreFileClosing.hpp"

namespace orvane {

namespace {

// Reads through a new descriptor what `read` takes of it, and tells whether
// it is `expected` of a file of the kind and size seen before and after.
template <typename Read>
bool rereadAgrees(const CoreFileSystem& fileSystem, const std::function<std::int32_t()>& open,
                  const CoreFileMetadata& seen, std::span<const std::uint8_t> expected, Read read) {
    const std::int32_t descriptor = open();
    bool same = false;
    try {
        if (fileSystem.metadata(descriptor).sameKindAndSize(seen)) {
            const std::vector<std::uint8_t> again = read(descriptor);
            same = std::ranges::equal(again, expected) && fileSystem.metadata(descriptor).sameKindAndSize(seen);
        }
    } catch (...) {
        closeQuietly(fileSystem, descriptor);
        throw;
    }
    closeQuietly(fileSystem, descriptor);
    return same;
}

}  // namespace

bool CoreFileReread::sameBytes(const CoreFileSystem& fileSystem, const std::function<std::int32_t()>& open,
                               const CoreFileMetadata& seen, std::span<const std::uint8_t> bytes) {
    if (static_cast<std::int64_t>(bytes.size()) != seen.size) return false;
    return rereadAgrees(fileSystem, open, seen, bytes, [&](std::int32_t descriptor) {
        // One byte more than seen proves the end, as the first read did.
        return fileSystem.readExpecting(descriptor, seen.size + 1, seen.size);
    });
}

bool CoreFileReread::sameStart(const CoreFileSystem& fileSystem, const std::function<std::int32_t()>& open,
                               const CoreFileMetadata& seen, std::span<const std::uint8_t> start) {
    if (static_cast<std::int64_t>(start.size()) > seen.size) return false;
    return rereadAgrees(fileSystem, open, seen, start, [&](std::int32_t descriptor) {
        // A new descriptor reads from the file's start.
        if (start.empty()) return std::vector<std::uint8_t>();
        return fileSystem.read(descriptor, static_cast<std::int64_t>(start.size()));
    });
}

}  // namespace orvane
