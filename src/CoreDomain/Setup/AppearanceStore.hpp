#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreJS/RecursiveMutex.hpp"
#include "CoreProtocol/Generated/Appearance.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

// Keeps "appearance.json" in one settings folder that other processes and
// people may change too: every operation reads the file afresh, writes are
// checked against the revision the caller saw, go through a temporary file
// put in place in one step and are read back, and a lock file keeps two
// processes from writing at once. A file that cannot be used is never
// overwritten silently; only a reset replaces a damaged one, after keeping
// it under a backup name.
class AppearanceStore {
public:
    static constexpr std::int64_t maximumBytes = 2'097'152;

    enum class Kind { missing, valid, damaged, unsafe, unavailable };

    struct State {
        Kind kind;
        AppearanceSnapshot snapshot;
        // "appearance.json" as first examined; absent when not obtained.
        std::optional<CoreFileMetadata> metadata;
    };

    // Throws AppearanceStoreError for a folder that is not absolute or holds
    // a NUL, the schema validator's error and that of the default document.
    // Touches no file.
    AppearanceStore(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem);

    // The snapshot; creates the default document when there is none. Never fails.
    AppearanceSnapshot get();
    // Params {"appearance", "expectedRevision"}; the saved document's snapshot.
    AppearanceSnapshot save(const JSONValue& params);
    // Params {"expectedRevision"}; resets a damaged document to the defaults,
    // keeping the old file as "appearance.backup-<uuid>.json".
    AppearanceSnapshot recover(const JSONValue& params);
    // Returns once no other thread of the process works on this folder.
    void settled();

    // What the file holds now.
    State read() const;

    const std::string& directory() const noexcept { return directory_; }
    const std::string& path() const noexcept { return path_; }
    const Appearance& defaults() const noexcept { return defaults_; }

    // The bytes of the file: pretty-printed, keys sorted, "/" raw, one LF.
    static std::string encoded(const Appearance& document);
    // "device:inode:mode:size:modifiedMs:changedMs".
    static std::string identity(const CoreFileMetadata& metadata);

private:
    static std::string revision(std::string_view identity, std::string_view bytes);
    static std::string revision(std::string_view word);
    State state(Kind kind, std::string revision, std::optional<CoreFileMetadata> metadata, const char* issue) const;
    void withWriteGuard(const std::function<void()>& body) const;
    void write(const Appearance& document, const State& expected) const;
    bool sameFolder(const CoreFileMetadata& earlier) const;

    const std::string directory_;
    const std::string path_;
    const std::shared_ptr<const CoreFileSystem> fs_;
    const Appearance defaults_;
    const std::shared_ptr<RecursiveMutex> lock_;
};

}  // namespace orvane
