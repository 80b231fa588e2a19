#pragma once

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Secrets/CoreStorageKeySource.hpp"
#include "CoreJS/Mutex.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace orvane {

// The storage key as the file "storage-key" in a folder of the profile: a
// regular file of exactly 32 raw bytes that only its owner may read, in a
// folder only its owner may enter. A new key is written to a temporary file,
// flushed, and published by hard link, so the file appears complete or not at
// all and a key that exists is never replaced: when two processes make a key
// at once, the first link wins and the other reads that key.
//
// A damaged or foreign key file is never overwritten; it fails every call as
// `unavailable` until it is removed. So does a file that is not owned by the
// running user or that others may read or write, as SSH does with keys.
class ProfileStorageKey final : public CoreStorageKeySource {
public:
    ProfileStorageKey(std::string directory, std::shared_ptr<const CoreProcessFileSystem> fileSystem);

    // Serialised within the process.
    std::optional<CoreStorageKey> key(bool create) override;

    const std::string& directory() const noexcept { return directory_; }
    const std::string& path() const noexcept { return path_; }

private:
    std::optional<CoreStorageKey> readKey() const;
    CoreStorageKey makeKey() const;

    const std::string directory_;
    const std::string path_;
    const std::shared_ptr<const CoreProcessFileSystem> fs_;
    Mutex lock_;
};

}  // namespace orvane
