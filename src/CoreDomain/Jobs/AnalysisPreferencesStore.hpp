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

// Whether recorded meetings are analysed automatically:
// "meeting-analysis-preferences.json" in the settings folder. The folder must
// belong to the user and not be writable by others; the file must be private
// to the user. A missing file is the default; a file that cannot be trusted is
// a failure, never the default. A save refuses to overwrite a file another
// writer changed after it was read.
class AnalysisPreferencesStore {
public:
    static constexpr const char* fileName = "meeting-analysis-preferences.json";
    static constexpr std::int64_t maximumBytes = 4'096;
    static constexpr const char* failureMessage =
        "Could not read or save meeting analysis settings. Check storage permissions and free space, then try again. "
        "Existing settings were kept.";
    static constexpr const char* directoryMessage = "The meeting analysis settings directory must be absolute.";
    static constexpr const char* invalidChoiceMessage =
        "Choose valid meeting analysis settings. Settings were not changed.";

    struct Snapshot {
        JSValue preferences;
        CheckedSettingsFile::Contents file;  // as read: a replace must find it unchanged
    };

    // Throws AnalysisJobError for a relative directory; touches nothing.
    AnalysisPreferencesStore(std::string directory, const CoreMediaFileSystem& fileSystem,
                             std::function<std::string()> makeID);

    const std::string& directory() const noexcept { return file_.directory(); }
    const std::string& path() const noexcept { return file_.path(); }

    // Throw AnalysisJobError.
    JSValue get() const ORVANE_EXCLUDES(lock);
    JSValue save(const JSValue& value) ORVANE_EXCLUDES(lock);

    // Callers hold `lock`. Nothing when the folder or the file is missing.
    std::optional<Snapshot> read() const ORVANE_REQUIRES(lock);
    // The folder's metadata, nothing when it is missing.
    std::optional<CoreFileMetadata> safeDirectory() const;
    bool sameFile(const CoreFileMetadata& expected, const CoreFileMetadata& observed) const;

    mutable Mutex lock;

private:
    const CoreMediaFileSystem& fs_;
    const CheckedSettingsFile file_;
    const std::function<std::string()> makeID_;
};

}  // namespace orvane
