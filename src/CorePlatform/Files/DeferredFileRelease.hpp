#pragma once

#include <cstddef>

namespace orvane {

// Closes descriptors on a thread of its own ("orvane.files.release"), for
// files whose last name is already gone: that close frees their storage,
// which for a large file takes a noticeable time. The thread runs while
// descriptors wait and ends when none is left. When the queue is full or the
// thread cannot start, the descriptor is closed at once.
class DeferredFileRelease {
public:
    static constexpr std::size_t maximumWaiting = 64;

    static void close(int descriptor) noexcept;
    // How many descriptors wait or are being closed; for tests.
    static std::size_t pending() noexcept;
};

}  // namespace orvane
