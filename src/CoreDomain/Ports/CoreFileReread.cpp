#include "CoreDomain/Ports/CoreFileReread.hpp"

#include <algorithm>
#include <vector>

#include "CoreDomain/Ports/CoreFileClosing.hpp"

namespace orvane {

bool CoreFileReread::sameBytes(const CoreFileSystem& fileSystem, const std::function<std::int32_t()>& open,
                               const CoreFileMetadata& seen, std::span<const std::uint8_t> bytes) {
    if (static_cast<std::int64_t>(bytes.size()) != seen.size) return false;
    const std::int32_t descriptor = open();
    bool same = false;
    try {
        const CoreFileMetadata opened = fileSystem.metadata(descriptor);
        if (opened.sameButTimes(seen)) {
            // One byte more than seen proves the end, as the first read did.
            const std::vector<std::uint8_t> again = fileSystem.readExpecting(descriptor, seen.size + 1, seen.size);
            same = std::ranges::equal(again, bytes) && fileSystem.metadata(descriptor).sameButTimes(seen);
        }
    } catch (...) {
        closeQuietly(fileSystem, descriptor);
        throw;
    }
    closeQuietly(fileSystem, descriptor);
    return same;
}

}  // namespace orvane
