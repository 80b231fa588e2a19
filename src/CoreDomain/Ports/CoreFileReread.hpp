#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"

namespace orvane {

// The one "same file" rule where two looks at a file do not agree in full.
// Looks that agree in full (CoreFileMetadata::sameFile) never come here, so a
// disk with steady looks reads once. Otherwise a disk may have moved the
// file's times or numbered it anew while nothing changed it (rclone does
// both), so its device, inode and times prove nothing: the file is opened
// anew and read again, and it stands as the file read only when it is a
// file of the same kind and size whose bytes are the bytes read. A file
// replaced or rewritten in place between the two reads is thus refused, or,
// where the second read finds the very bytes of the first, read as the new
// file; never a mix of two.
class CoreFileReread {
public:
    // `open` opens the file the way the first read did; the descriptor is
    // closed before returning. Failures to open or read pass unchanged.
    static bool sameBytes(const CoreFileSystem& fileSystem, const std::function<std::int32_t()>& open,
                          const CoreFileMetadata& seen, std::span<const std::uint8_t> bytes);

    // For a file too big to read twice (an audio track): the same kind and
    // size, and `start` its first bytes, where `start` holds all that the
    // caller parsed of it (a track's header, which says how long its audio
    // is and how to play it). What lies beyond is read once, as it is used.
    static bool sameStart(const CoreFileSystem& fileSystem, const std::function<std::int32_t()>& open,
                          const CoreFileMetadata& seen, std::span<const std::uint8_t> start);
};

}  // namespace orvane
