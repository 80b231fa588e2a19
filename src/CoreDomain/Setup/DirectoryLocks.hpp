#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CoreJS/Mutex.hpp"
#include "CoreJS/RecursiveMutex.hpp"

namespace orvane {

// One recursive lock per settings folder for the whole process, so that two
// stores of one folder never work at the same time. The key is the folder
// text exactly as given; entries live as long as the process.
class DirectoryLocks {
public:
    static DirectoryLocks& shared();

    // The lock of the folder, made on first request.
    std::shared_ptr<RecursiveMutex> lock(const std::string& directory);

private:
    DirectoryLocks() = default;

    Mutex guardLock_;
    std::map<std::string, std::shared_ptr<RecursiveMutex>, std::less<>> locks_ ORVANE_GUARDED_BY(guardLock_);
};

}  // namespace orvane
