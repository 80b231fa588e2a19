#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Ports/CheckedSettingsFile.hpp"
#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/Generated/RecordingPreferences.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// How the user last chose to record and which microphone they prefer, kept in
// "recording-preferences.json" in the settings folder. Nothing on disk is
// trusted: the file must be a small regular file of the user with one link
// and no group or other permission bits, is read through one descriptor
// checked before and after, and is replaced only by an atomic rename after
// making sure nobody else changed it meanwhile. Every operation reads the
// file again; nothing is cached.
class RecordingPreferencesStore {
public:
    static constexpr std::int64_t maximumBytes = 4096;
    static constexpr std::int64_t longestMicrophoneId = 1024;

    struct Snapshot {
        RecordingPreferences preferences;
        CheckedSettingsFile::Contents file;  // as read: a replace must find it unchanged
    };

    // Throws RecordingPreferencesError when the folder is not an absolute
    // path of at most 4,096 UTF-16 units without control characters.
    RecordingPreferencesStore(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem);

    // The saved preferences, or the defaults without a file.
    RecordingPreferences get();
    // Params {"captureMode", "application"?}.
    RecordingPreferences rememberSelection(const JSONValue& params);
    // Params {"preferredMicrophoneId": text or null}.
    RecordingPreferences setPreferredMicrophone(const JSONValue& params);

    const std::string& path() const noexcept { return file_.path(); }

    static RecordingPreferences defaults();
    // Not empty, no control character, and something other than spaces,
    // U+FEFF and line or paragraph separators.
    static bool visible(std::string_view text);
    // The bytes of the file: compact, sorted keys, raw slashes, one LF.
    static std::string encoded(const RecordingPreferences& preferences);

private:
    std::optional<Snapshot> read() const;
    RecordingPreferences parse(const JSONValue& value) const;
    std::optional<RememberedRecordingApplication> application(const JSONValue& value) const;
    void write(const RecordingPreferences& preferences, const std::optional<Snapshot>& basis) const;

    const std::shared_ptr<const CoreFileSystem> fs_;
    const CheckedSettingsFile file_;
    const WireSchemaValidator schema_;
    Mutex lock_;
};

}  // namespace orvane
