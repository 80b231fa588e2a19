#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CoreDomain/Ports/CheckedSettingsFile.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// "meeting-assistant-preferences.json" in the settings folder. Every `get`
// reads the file again; a save names the revision it started from and fails
// instead of overwriting a file that changed since. A revision is the file's
// "<device>:<inode>:<size>:<modifiedMs>:<changedMs>", "" for no file.
class MeetingAssistantSettingsStore {
public:
    static constexpr const char* fileName = "meeting-assistant-preferences.json";
    static constexpr std::int64_t maximumBytes = 131'072;
    static constexpr const char* directoryMessage = "Meeting assistance settings need an absolute directory.";
    static constexpr const char* readMessage =
        "Calendar settings could not be read. Assistance is paused. Check the application settings folder, then try "
        "again.";
    static constexpr const char* sizeMessage =
        "Calendar rules exceed the local settings limit. Remove unused rules and try again. Nothing was saved.";
    static constexpr const char* saveMessage =
        "Calendar settings could not be saved. The previous settings remain active. Check storage permissions and "
        "free space, then try again.";

    struct Saved {
        MeetingAssistantPreferences preferences;
        std::string revision;
        friend bool operator==(const Saved&, const Saved&) = default;
    };

    // Throws CalendarError (directoryMessage) for a relative folder; touches no file.
    MeetingAssistantSettingsStore(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem);

    // The stored document, or the default one with revision "". Throws
    // CalendarError (readMessage).
    Saved get() ORVANE_EXCLUDES(lock_);
    // Parses `value` as a document and writes it when the file is still at
    // `expectedRevision` (no comparison without one). Throws CalendarError.
    Saved save(const JSValue& value, const std::optional<std::string>& expectedRevision) ORVANE_EXCLUDES(lock_);

    const std::string& path() const noexcept { return file_.path(); }
    static std::string revision(const CoreFileMetadata& metadata);

private:
    struct Snapshot {
        MeetingAssistantPreferences preferences;
        CheckedSettingsFile::Contents file;  // as read: a replace must find it unchanged
    };
    std::optional<Snapshot> read() const ORVANE_REQUIRES(lock_);

    const std::shared_ptr<const CoreFileSystem> fs_;
    const CheckedSettingsFile file_;
    Mutex lock_;
};

}  // namespace orvane
