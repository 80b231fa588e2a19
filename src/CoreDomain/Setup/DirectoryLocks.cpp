#include "CoreDomain/Setup/DirectoryLocks.hpp"

namespace orvane {

DirectoryLocks& DirectoryLocks::shared() {
    static DirectoryLocks* instance = new DirectoryLocks();  // never destroyed: stores may outlive static teardown
    return *instance;
}

std::shared_ptr<std::recursive_mutex> DirectoryLocks::lock(const std::string& directory) {
    std::lock_guard guard(guardLock_);
    auto& entry = locks_[directory];
    if (!entry) entry = std::make_shared<std::recursive_mutex>();
    return entry;
}

}  // namespace orvane
