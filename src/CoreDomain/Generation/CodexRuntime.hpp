#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The prepared, locked-down form of one Codex operation: the verified CLI,
// its version, the app-server command line, the private scratch folder and
// the whole child environment. Used by the one thread of its operation.
class CodexRuntime {
public:
    struct Profile {
        std::string path;
        CoreFileMetadata metadata;
    };
    struct Scratch {
        std::string path;
        // The canonical temporary folder.
        std::string parent;
        CoreFileMetadata metadata;
    };

    CodexRuntime(std::string executable, std::string version, std::vector<std::string> arguments, std::string directory,
                 std::map<std::string, std::string> environment, std::string selected, CoreFileMetadata binary,
                 Profile profile, Scratch scratch, const CoreProcessFileSystem& fileSystem,
                 std::shared_ptr<GenerationCancellation> cancellation);

    const std::string executable;
    const std::string version;
    const std::vector<std::string> arguments;
    const std::string directory;
    const std::map<std::string, std::string> environment;
    const std::string selected;
    const CoreFileMetadata binary;
    const Profile profile;
    const Scratch scratch;

    // Throws the folder-changed failure when the runtime was disposed, the
    // token fired, or the executable, profile or scratch folder changed.
    void verifyBeforeTurn() const;
    // Removes the scratch folder once; later calls do nothing. A failure
    // leaves the runtime undisposed.
    void dispose();
    bool disposed() const ORVANE_EXCLUDES(lock_);

private:
    const CoreProcessFileSystem& fileSystem_;
    // Under its own lock, unannotated: a cancellation is set and read on any thread, and it locks itself.
    const std::shared_ptr<GenerationCancellation> cancellation_;
    mutable Mutex lock_;
    bool disposed_ ORVANE_GUARDED_BY(lock_) = false;
};

}  // namespace orvane
