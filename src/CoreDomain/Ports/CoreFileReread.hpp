#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"

namespace orvane {

// The one further read that tells a file whose looks around a read differ only
// in their times from a file that changed: the file is opened anew and read
// once more, and it stands as the file read only when the new read's looks
// agree with `seen` on all but times and its bytes are `bytes`. Looks that
// agree in full never come here, so a disk with steady times reads once.
class CoreFileReread {
public:
    // `open` opens the file the way the first read did; the descriptor is
    // closed before returning. Failures to open or read pass unchanged.
    static bool sameBytes(const CoreFileSystem& fileSystem, const std::function<std::int32_t()>& open,
                          const CoreFileMetadata& seen, std::span<const std::uint8_t> bytes);
};

}  // namespace orvane
