#pragma once

#include "CoreDomain/ProfileMigration/DesktopProfileMigrationHost.hpp"

namespace orvane {

// Host facts for the profile migration on Linux. The process list comes from
// /proc: the basename of each process's executable link (its short name when
// the link cannot be read), so a running copy is seen by its real file name
// rather than by a task name cut to 15 bytes.
class PosixProfileMigrationHost final : public DesktopProfileMigrationHost {
public:
    std::int64_t processID() const override;
    std::int64_t parentProcessID() const override;
    std::string hostName() const override;
    bool listsProcesses() const override { return true; }
    bool isAlive(std::int64_t pid) const override;
    // Processes of the core's real user; `unavailable` (CoreFileError) when
    // /proc cannot be listed or the core itself is missing from it.
    std::vector<PublicDesktopProcess> processes() const override;
    std::string makeToken() const override;
};

}  // namespace orvane
