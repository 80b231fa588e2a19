#pragma once

#include <chrono>
#include <cmath>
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

    // The same file as far as its looks tell: device, inode, size and both
    // times. Any change of the file's bytes or of its status moves its
    // change time.
    bool sameFile(const CoreFileMetadata& other) const noexcept {
        return device == other.device && inode == other.inode && size == other.size && modifiedMs == other.modifiedMs &&
               changedMs == other.changedMs;
    }

    // The same file but for its times: device, inode, kind, size and links.
    bool sameButTimes(const CoreFileMetadata& other) const noexcept {
        return device == other.device && inode == other.inode && (mode & 0xF000u) == (other.mode & 0xF000u) &&
               size == other.size && links == other.links;
    }

    // All that looks can tell of a file on every disk: its kind and size.
    // Some disks report times that move while nothing changes the file
    // (rclone's file cache moves them at each close), and some number a file
    // anew under an open descriptor (rclone again, after a rename onto its
    // name). Where two looks differ in more than this, the file changed;
    // where they agree on this alone, only its bytes can tell
    // (CoreFileReread).
    bool sameKindAndSize(const CoreFileMetadata& other) const noexcept {
        return (mode & 0xF000u) == (other.mode & 0xF000u) && size == other.size;
    }

    // Whether any change after this look, taken after `clockMs` was read from
    // realTimeMs(), gives the file another change time: it must lie further
    // back than one step of its file system's times plus the lag of the
    // kernel's clock for file times. Times with a fraction of a second come
    // from a file system that steps them in 10 ms or less (exFAT; the others
    // in nanoseconds); whole seconds may come from one that steps them in one
    // or two (ext3, FAT). Only a settled look may stand for the file's bytes
    // in a later call.
    bool settled(double clockMs) const noexcept {
        const bool fine = std::fmod(changedMs, 1000.0) != 0;
        return changedMs <= clockMs - (fine ? 100.0 : 3'000.0);
    }

    // The real time, in milliseconds since the epoch, that file times are
    // compared with.
    static double realTimeMs() noexcept {
        return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    friend bool operator==(const CoreFileMetadata&, const CoreFileMetadata&) = default;
};

}  // namespace orvane
