#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CoreDomain/ProfileMigration/PublicDesktopProcess.hpp"

namespace orvane {

// The facts about the running system that the migration needs.
class DesktopProfileMigrationHost {
public:
    virtual ~DesktopProfileMigrationHost() = default;

    virtual std::int64_t processID() const = 0;
    // The desktop shell that started the preparation.
    virtual std::int64_t parentProcessID() const = 0;
    // As browser-engine singleton locks record it; "" when unknown.
    virtual std::string hostName() const = 0;
    // Whether processes() can be used here.
    virtual bool listsProcesses() const = 0;
    // False only when no process has the id; any doubt is true.
    virtual bool isAlive(std::int64_t pid) const = 0;
    // Every running process of the user; throws when the list is incomplete.
    virtual std::vector<PublicDesktopProcess> processes() const = 0;
    // A new lower-case UUID text.
    virtual std::string makeToken() const = 0;
};

}  // namespace orvane
