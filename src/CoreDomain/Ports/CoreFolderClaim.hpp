#pragma once

#include "CoreDomain/Ports/CoreFileSystem.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

// A claim on a folder that the kernel gives back when the process ends, however
// it ends: the folder's advisory lock, held through a descriptor of its own.
// Any other claim on the folder, in another process or in this one, sees it
// as taken. Not a pid, which is reused, nor a marker file, which a crash
// leaves behind. A lock is not seen across machines, so a caller that may
// share the folder with one also looks at how recently it changed.
class CoreFolderClaim {
public:
    // Nothing when another claim holds the folder. Throws the port's error,
    // `unavailable` for a path that is no folder.
    static std::optional<CoreFolderClaim> take(const CoreFileSystem& fileSystem, const std::string& folder);

    CoreFolderClaim(CoreFolderClaim&& other) noexcept;
    CoreFolderClaim& operator=(CoreFolderClaim&& other) noexcept;
    CoreFolderClaim(const CoreFolderClaim&) = delete;
    CoreFolderClaim& operator=(const CoreFolderClaim&) = delete;
    ~CoreFolderClaim();

    // Gives the folder back; again is nothing.
    void release() noexcept;
    // The claimed folder, open read-only while the claim holds; -1 once given
    // back. The caller neither closes it nor unlocks it.
    std::int32_t descriptor() const noexcept { return descriptor_; }

    // Whether every process that can write the folder would have seen a
    // claim held on it: then a claim taken proves no writer holds one.
    bool bindsEveryWriter() const noexcept { return bindsEveryWriter_; }

private:
    CoreFolderClaim(const CoreFileSystem& fileSystem, std::int32_t descriptor, bool bindsEveryWriter)
        : fileSystem_(&fileSystem), descriptor_(descriptor), bindsEveryWriter_(bindsEveryWriter) {}

    const CoreFileSystem* fileSystem_;
    std::int32_t descriptor_;
    bool bindsEveryWriter_ = false;
};

}  // namespace orvane
