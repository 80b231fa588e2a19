/*
 * Hands out one shared recursive lock per folder text, creating it under a guard mutex on first
 * request.
 */
#include "CoreDomain/Setup/DirectoryLocks.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/RecursiveMutex.hpp"

namespace orvane {

DirectoryLocks& DirectoryLocks::shared() {
    static DirectoryLocks* instance = new DirectoryLocks();  // never destroyed: stores may outlive static teardown
    return *instance;
}

std::shared_ptr<RecursiveMutex> DirectoryLocks::lock(const std::string& directory) {
    MutexLock guard(guardLock_);
    // Indexing inserts an empty pointer for a new folder, which the next line fills.
    auto& entry = locks_[directory];
    if (!entry) entry = std::make_shared<RecursiveMutex>();
    return entry;
}

}  // namespace orvane
