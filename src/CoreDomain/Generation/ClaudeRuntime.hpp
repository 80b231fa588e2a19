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

// The locked-down form of one Claude operation: the verified executable and
// its version, a fresh private work folder, the allow-listed environment and
// the fixed settings. Verified before every child run, disposed at the end.
class ClaudeRuntime {
public:
    struct Folder {
        std::string path;
        CoreFileMetadata metadata;
    };

    ClaudeRuntime(std::string executable, std::string directory, std::map<std::string, std::string> environment,
                  std::string selected, CoreFileMetadata binary, Folder folder, CoreFileMetadata work,
                  const CoreProcessFileSystem& fileSystem, std::shared_ptr<GenerationCancellation> cancellation);

    // The compact settings text that switches off hooks, connectors, memory,
    // artifacts and automatic continuation.
    static const std::string& settings();

    const std::string executable;
    // Under no lock, unannotated: empty until the version probe succeeded; the preparer sets it before it
    // hands the runtime out.
    std::string version;
    const std::string directory;
    const std::map<std::string, std::string> environment;
    const std::vector<std::string> baseArguments;
    const std::string selected;
    const CoreFileMetadata binary;
    const Folder folder;
    const CoreFileMetadata work;

    // Throws ClaudeRuntimeError when disposed, cancelled, or when the
    // executable or a folder changed; file errors pass unchanged.
    void verify() const;
    // Removes the work folder once.
    void dispose();

private:
    bool isDisposed() const ORVANE_EXCLUDES(lock_);

    const CoreProcessFileSystem& fileSystem_;
    // Under its own lock, unannotated: a cancellation is set and read on any thread, and it locks itself.
    const std::shared_ptr<GenerationCancellation> cancellation_;
    mutable Mutex lock_;
    bool disposed_ ORVANE_GUARDED_BY(lock_) = false;
};

}  // namespace orvane
