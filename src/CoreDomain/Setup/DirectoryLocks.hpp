#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orvane {

// One recursive lock per settings folder for the whole process, so that two
// stores of one folder never work at the same time. The key is the folder
// text exactly as given; entries live as long as the process.
class DirectoryLocks {
public:
    static DirectoryLocks& shared();

    // The lock of the folder, made on first request.
    std::shared_ptr<std::recursive_mutex> lock(const std::string& directory);

private:
    DirectoryLocks() = default;

    std::mutex guardLock_;
    std::map<std::string, std::shared_ptr<std::recursive_mutex>, std::less<>> locks_;
};

}  // namespace orvane
