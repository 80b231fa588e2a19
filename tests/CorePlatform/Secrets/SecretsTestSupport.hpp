#pragma once

#include "CoreDomain/Secrets/CoreStorageKeySource.hpp"

#include <string>
#include <vector>

namespace orvane {

// A folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder();
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

std::string hexOf(const CoreStorageKey& key);

// Starts `count` real storage key makers with these arguments, releases them
// all at once and returns what each printed (a key in hex, or the failure).
// They get this process's environment, or `environment` ("NAME=value").
std::vector<std::string> raceKeyMakers(int count, const std::vector<std::string>& arguments);
std::vector<std::string> raceKeyMakers(int count, const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment);

}  // namespace orvane
