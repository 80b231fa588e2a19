#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "CoreDomain/Ports/CheckedSettingsFile.hpp"
#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The profile's brief preferences in <settings>/brief-preferences.json. No
// cross-process lease: every read checks it read one unchanged file, and a
// save replaces the file only when it and the folder are still what the save
// first read. A damaged file blocks reads and saves alike and is never
// replaced by defaults.
class BriefPreferencesStore {
public:
    static constexpr const char* fileName = "brief-preferences.json";
    static constexpr std::int64_t maximumBytes = 8192;
    static constexpr const char* directoryMessage = "The meeting notes settings directory must be absolute.";
    static constexpr const char* storageMessage =
        "Could not read or save meeting notes settings. Check storage permissions and free space, then try again. "
        "Existing settings were kept.";
    static constexpr const char* invalidMessage =
        "The saved meeting notes settings are invalid. They were not loaded or changed.";
    static constexpr const char* invalidChoiceMessage =
        "Choose valid meeting notes settings. Settings were not changed.";

    struct Snapshot {
        JSValue preferences;
        CheckedSettingsFile::Contents file;  // as read: a replace must find it unchanged
    };

    BriefPreferencesStore(std::string directory, const CoreMediaFileSystem& fileSystem,
                          std::function<std::string()> makeID);

    const std::string& path() const noexcept { return file_.path(); }

    // Readers hold `lock` around read(); save() takes it itself.
    Mutex lock;

    // Nothing when the folder or the file does not exist.
    std::optional<Snapshot> read() const ORVANE_REQUIRES(lock);
    // The stored preferences, or the defaults without a file; takes `lock`.
    JSValue current() ORVANE_EXCLUDES(lock);
    // Stores any accepted form in the current form and answers it.
    JSValue save(const JSValue& value) ORVANE_EXCLUDES(lock);

private:
    const CheckedSettingsFile file_;
    const std::function<std::string()> makeID_;
};

}  // namespace orvane
