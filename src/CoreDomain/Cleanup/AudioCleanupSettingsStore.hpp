#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "CoreDomain/Ports/CheckedSettingsFile.hpp"
#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

class JSValue;

// The user's one switch for audio cleanup, "audio-cleanup-settings.json" in
// the profile folder. A missing file means enabled. Nothing is cached, so a
// value saved by another process is seen at the next read; a save fails
// instead of overwriting a file another writer changed meanwhile. Every
// failure is the one settings message.
class AudioCleanupSettingsStore {
public:
    static constexpr const char* failureMessage =
        "Audio cleanup settings could not be read or saved. The previous setting is unchanged.";
    static constexpr std::int64_t maximumBytes = 4'096;

    // Throws AudioCleanupError with the settings message for a relative directory.
    AudioCleanupSettingsStore(std::string directory, const CoreMediaFileSystem& fileSystem,
                              std::function<std::string()> makeID);

    // Throws AudioCleanupError with the settings message.
    bool enabled() const;
    void setEnabled(bool enabled);

    // {"schemaVersion":1,"enabled":...}
    static JSValue json(bool enabled);

private:
    struct Snapshot {
        bool enabled = true;
        CheckedSettingsFile::Contents file;  // as read: a replace must find it unchanged
    };

    std::optional<Snapshot> read() const ORVANE_REQUIRES(lock_);

    // Its reads and replacements are one at a time.
    CheckedSettingsFile file_ ORVANE_GUARDED_BY(lock_);
    const std::function<std::string()> makeID_;
    mutable Mutex lock_;
};

}  // namespace orvane
