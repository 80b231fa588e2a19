#include "CoreDomain/Cleanup/AudioCleanupSettingsStore.hpp"

#include <string_view>
#include <utility>

#include "CoreDomain/Cleanup/AudioCleanupError.hpp"
#include "CoreDomain/CoreFileClosing.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace audio_cleanup_settings_detail {

// Any failure of a step: reported as the one settings message.
struct SettingsFailure {};

bool sameFileState(const CoreFileMetadata& a, const CoreFileMetadata& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifiedMs == b.modifiedMs &&
           a.changedMs == b.changedMs;
}

}  // namespace audio_cleanup_settings_detail

using namespace audio_cleanup_settings_detail;

AudioCleanupSettingsStore::AudioCleanupSettingsStore(std::string directory, const CoreMediaFileSystem& fileSystem,
                                                     std::function<std::string()> makeID)
    : directory_(std::move(directory)), fileSystem_(fileSystem), makeID_(std::move(makeID)) {
    if (directory_.empty() || directory_.front() != '/') throw AudioCleanupError(failureMessage);
    path_ = directory_ + "/audio-cleanup-settings.json";
}

JSValue AudioCleanupSettingsStore::json(bool enabled) {
    return JSValue::obj({{"schemaVersion", JSValue(1)}, {"enabled", JSValue(enabled)}});
}

CoreFileMetadata AudioCleanupSettingsStore::safeDirectory() const {
    const CoreFileMetadata metadata = fileSystem_.metadata(directory_);
    if (!metadata.isDirectory() || metadata.owner != fileSystem_.userID()) throw SettingsFailure();
    return metadata;
}

std::optional<AudioCleanupSettingsStore::Snapshot> AudioCleanupSettingsStore::read() const {
    try {
        safeDirectory();
        const CoreFileMetadata checked = fileSystem_.metadata(path_);
        if (!checked.isRegular() || checked.links != 1 || checked.size > maximumBytes || (checked.mode & 077) != 0 ||
            checked.owner != fileSystem_.userID()) {
            throw SettingsFailure();
        }
        const std::int32_t descriptor = fileSystem_.openRead(path_);
        std::vector<std::uint8_t> bytes;
        try {
            if (!sameFileState(fileSystem_.metadata(descriptor), checked)) throw SettingsFailure();
            bytes = fileSystem_.read(descriptor, maximumBytes + 1, 0);
            if (static_cast<std::int64_t>(bytes.size()) != checked.size ||
                !sameFileState(fileSystem_.metadata(descriptor), checked) ||
                !sameFileState(fileSystem_.metadata(path_), checked)) {
                throw SettingsFailure();
            }
        } catch (...) {
            closeQuietly(fileSystem_, descriptor);
            throw;
        }
        closeQuietly(fileSystem_, descriptor);
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!isValidUTF8(text)) throw SettingsFailure();
        const JSValue value = JSValue::parse(text);
        const JSValue* version = value["schemaVersion"];
        const JSValue* enabled = value["enabled"];
        if (!value.object() || value.object()->count() != 2 || !version || version->number() != 1.0 || !enabled ||
            !enabled->boolean()) {
            throw SettingsFailure();
        }
        return Snapshot{*enabled->boolean(), checked};
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::notFound) return std::nullopt;
        throw AudioCleanupError(failureMessage);
    } catch (...) {
        throw AudioCleanupError(failureMessage);
    }
}

bool AudioCleanupSettingsStore::enabled() const {
    std::lock_guard guard(lock_);
    const auto snapshot = read();
    return snapshot ? snapshot->enabled : true;
}

void AudioCleanupSettingsStore::setEnabled(bool enabled) {
    std::lock_guard guard(lock_);
    try {
        save(enabled);
    } catch (...) {
        throw AudioCleanupError(failureMessage);
    }
}

void AudioCleanupSettingsStore::save(bool enabled) {
    const std::optional<Snapshot> before = read();
    fileSystem_.makeDirectory(directory_);
    const CoreFileMetadata folder = safeDirectory();
    const std::string temporary = directory_ + "/.audio-cleanup-" + makeID_() + ".tmp";
    const std::int32_t descriptor = fileSystem_.createExclusive(temporary);
    bool open = true;
    try {
        std::string text = json(enabled).compact();
        text.push_back('\n');
        fileSystem_.write(descriptor, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        fileSystem_.sync(descriptor);
        open = false;
        closeQuietly(fileSystem_, descriptor);
        const std::optional<Snapshot> after = read();
        const bool same = (!before && !after) || (before && after && sameFileState(before->metadata, after->metadata));
        if (!same) throw SettingsFailure();
        const CoreFileMetadata again = safeDirectory();
        if (again.device != folder.device || again.inode != folder.inode) throw SettingsFailure();
        fileSystem_.rename(temporary, path_);
    } catch (...) {
        if (open) closeQuietly(fileSystem_, descriptor);
        try {
            fileSystem_.remove(temporary);
        } catch (...) {
        }
        throw;
    }
}

}  // namespace orvane
