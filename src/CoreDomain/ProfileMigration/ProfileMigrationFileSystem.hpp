#pragma once

#include <cstdint>
#include <string>

#include "CoreDomain/Ports/CoreFileSystem.hpp"

namespace orvane {

// The file system the profile migration works through: the process port
// (with its advisory lock, `tryLock`) plus the target text of a symbolic link.
class ProfileMigrationFileSystem : public virtual CoreProcessFileSystem {
public:
    ~ProfileMigrationFileSystem() override = default;

    // The text stored in the link at `path`, not resolved.
    virtual std::string linkTarget(const std::string& path) const = 0;
};

}  // namespace orvane
