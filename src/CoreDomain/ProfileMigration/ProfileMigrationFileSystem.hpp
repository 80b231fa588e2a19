#pragma once

#include <cstdint>
#include <string>

#include "CoreDomain/Ports/CoreFileSystem.hpp"

namespace orvane {

// The file system the profile migration works through: the process port plus
// the target text of a symbolic link and an advisory lock.
class ProfileMigrationFileSystem : public virtual CoreProcessFileSystem {
public:
    ~ProfileMigrationFileSystem() override = default;

    // The text stored in the link at `path`, not resolved.
    virtual std::string linkTarget(const std::string& path) const = 0;
    // Takes the exclusive advisory lock of the open file or folder without
    // waiting: false while another open description holds it. The lock goes
    // with the descriptor's close, also when the process dies.
    virtual bool tryLockExclusive(std::int32_t descriptor) const = 0;
};

}  // namespace orvane
