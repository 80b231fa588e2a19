/*
 * Keeps one boolean in a small JSON file and refuses contents that do not have exactly the
 * expected shape. Both public calls hold lock_ and begin with read(): the getter turns a missing
 * file into true, and the setter passes the contents it just read to the replacement as its basis.
 * A malformed existing file therefore makes a save fail too, and is not overwritten.
 */
#include "CoreDomain/Cleanup/AudioCleanupSettingsStore.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <string_view>
#include <utility>

#include "CoreDomain/Cleanup/AudioCleanupError.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace audio_cleanup_settings_detail {

// Runs inside the initializer list, so a bad path throws before file_ is built. Emptiness is
// tested first because front() on an empty string is undefined.
std::string checkedCleanupDirectory(std::string directory) {
    if (directory.empty() || directory.front() != '/')
        throw AudioCleanupError(AudioCleanupSettingsStore::failureMessage);
    return directory;
}

}  // namespace audio_cleanup_settings_detail

AudioCleanupSettingsStore::AudioCleanupSettingsStore(std::string directory, const CoreMediaFileSystem& fileSystem,
                                                     std::function<std::string()> makeID)
    : file_(fileSystem, audio_cleanup_settings_detail::checkedCleanupDirectory(std::move(directory)),
            "audio-cleanup-settings.json", maximumBytes, true),
      makeID_(std::move(makeID)) {}

JSValue AudioCleanupSettingsStore::json(bool enabled) {
    return JSValue::obj({{"schemaVersion", JSValue(1)}, {"enabled", JSValue(enabled)}});
}

std::optional<AudioCleanupSettingsStore::Snapshot> AudioCleanupSettingsStore::read() const {
    try {
        const auto contents = file_.read();
        if (!contents) return std::nullopt;
        if (!isValidUTF8(contents->text())) throw AudioCleanupError(failureMessage);
        const JSValue value = JSValue::parse(contents->text());
        const JSValue* version = value["schemaVersion"];
        const JSValue* enabled = value["enabled"];
        // Finding both names and a count of two rules out extra keys:
        // {"schemaVersion":1,"enabled":true,"x":0} has three members and fails.
        if (!value.object() || value.object()->count() != 2 || !version || version->number() != 1.0 || !enabled ||
            !enabled->boolean()) {
            throw AudioCleanupError(failureMessage);
        }
        return Snapshot{*enabled->boolean(), *contents};
    } catch (...) {
        CoreBoundaryLog::caught("cleanup_settings_failed", "reading the audio cleanup setting");
        throw AudioCleanupError(failureMessage);
    }
}

bool AudioCleanupSettingsStore::enabled() const {
    MutexLock guard(lock_);
    const auto snapshot = read();
    return snapshot ? snapshot->enabled : true;
}

void AudioCleanupSettingsStore::setEnabled(bool enabled) {
    MutexLock guard(lock_);
    // Outside the try below, because read() already logs and converts its own failures; inside,
    // one would be logged twice.
    const std::optional<Snapshot> before = read();
    std::string text = json(enabled).compact();
    text.push_back('\n');
    std::optional<CheckedSettingsFile::Contents> basis;
    if (before) basis = before->file;
    try {
        file_.replace(text, basis, CoreTemporaryFile::name(".audio-cleanup-", makeID_()));
    } catch (...) {
        CoreBoundaryLog::caught("cleanup_settings_failed", "saving the audio cleanup setting");
        throw AudioCleanupError(failureMessage);
    }
}

}  // namespace orvane
