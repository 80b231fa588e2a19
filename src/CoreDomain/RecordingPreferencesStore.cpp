/*
 * Keeps the recording preferences of one user in a small JSON file, and refuses any file or folder
 * whose type, owner or content it does not accept. Both setters validate the request first, then
 * hold lock_ while they read() the current state, build the next one from it and write() it.
 * read() returns the preferences with the metadata of the file they came from, and write()
 * replaces the file only if it still matches that metadata. This catches changes from outside the
 * store, which lock_ cannot prevent. A missing folder or file counts as defaults(), while an
 * unreadable or invalid one is an error.
 */
#include "CoreDomain/RecordingPreferencesStore.hpp"

#include <unicode/uchar.h>

#include <utility>
#include <vector>

#include "CoreDomain/CoreFileClosing.hpp"
#include "CoreDomain/CoreFileError.hpp"
#include "CoreDomain/CoreIdentifier.hpp"
#include "CoreDomain/RecordingPreferencesError.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace recording_preferences_detail {

// The default code serves file and folder faults; callers pass -32602 when the request is at
// fault. Being noreturn, it can end a function such as parse() that has no value to return.
[[noreturn]] void fail(const char* message, int code = -32000) { throw RecordingPreferencesError(message, code); }

// Looks at whole scalars, not bytes, and steps by the decoded length. validDirectory() checks the
// UTF-8 first, so only well-formed text is decoded for a directory.
bool hasControl(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = decodeScalar(text, at);
        if (u_charType(static_cast<UChar32>(decoded.scalar)) == U_CONTROL_CHAR) return true;
        at += decoded.length;
    }
    return false;
}

// The path must be absolute and at most 4,096 UTF-16 units long, which is not its size in bytes.
bool validDirectory(const std::string& directory) {
    return !directory.empty() && directory.front() == '/' && isValidUTF8(directory) && utf16Length(directory) <= 4096 &&
           !hasControl(directory);
}

}  // namespace recording_preferences_detail

RecordingPreferencesStore::RecordingPreferencesStore(std::string directory,
                                                     std::shared_ptr<const CoreFileSystem> fileSystem)
    : directory_(std::move(directory)),
      path_(directory_ + (directory_.ends_with('/') ? "" : "/") + "recording-preferences.json"),
      fs_(std::move(fileSystem)),
      user_(fs_->userID()) {
    if (!recording_preferences_detail::validDirectory(directory_))
        recording_preferences_detail::fail(RecordingPreferencesError::directoryMessage);
}

RecordingPreferences RecordingPreferencesStore::defaults() {
    return RecordingPreferences(RecordingPreferencesSchemaVersion::value0, RecordingPreferencesCaptureMode::allSystem,
                                WirePresence<std::string>(), std::nullopt);
}

// True for text that shows something on screen and has no control character: " A" passes, while an
// empty string, blanks alone and "A" with a line feed do not.
bool RecordingPreferencesStore::visible(std::string_view text) {
    if (text.empty()) return false;
    bool shown = false;
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = decodeScalar(text, at);
        auto type = u_charType(static_cast<UChar32>(decoded.scalar));
        if (type == U_CONTROL_CHAR) return false;
        // U+FEFF, U+2028 and U+2029 are named because Unicode does not class them as space
        // separators, though they show nothing either.
        if (type != U_SPACE_SEPARATOR && decoded.scalar != 0xFEFF && decoded.scalar != 0x2028 && decoded.scalar != 0x2029)
            shown = true;
        at += decoded.length;
    }
    return shown;
}

std::string RecordingPreferencesStore::encoded(const RecordingPreferences& preferences) {
    // JSONValue objects keep their keys sorted.
    std::string bytes = preferences.encoded().serialized(JSONValue::Slash::Raw);
    bytes.push_back('\n');
    return bytes;
}

// Empty means that the folder does not exist, which read() takes as nothing saved and write() as a
// failure. Any other trouble throws.
std::optional<CoreFileMetadata> RecordingPreferencesStore::checkDirectory() const {
    CoreFileMetadata metadata;
    try {
        metadata = fs_->metadata(directory_);
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::notFound) return std::nullopt;
        recording_preferences_detail::fail(RecordingPreferencesError::readOrSaveMessage);
    } catch (...) {
        recording_preferences_detail::fail(RecordingPreferencesError::readOrSaveMessage);
    }
    if (!metadata.isDirectory() || metadata.owner != user_)
        recording_preferences_detail::fail(RecordingPreferencesError::readOrSaveMessage);
    return metadata;
}

// Mode 0600 passes, as 0600 & 0077 is 0; mode 0644 leaves 0044 and is refused. A single link means
// that no second name leads to the same content.
bool RecordingPreferencesStore::acceptable(const CoreFileMetadata& metadata) const {
    return metadata.isRegular() && metadata.links == 1 && (metadata.mode & 0077u) == 0 && metadata.owner == user_;
}

// Device and inode reveal a file replaced by another, size and times one changed in place. Both
// sides must also be acceptable, so a change of mode or owner counts as a difference.
bool RecordingPreferencesStore::same(const CoreFileMetadata& a, const CoreFileMetadata& b) const {
    return acceptable(a) && acceptable(b) && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modifiedMs == b.modifiedMs && a.changedMs == b.changedMs;
}

// Checks the metadata by path, then on the open descriptor, and both again after reading, so that
// the bytes and the returned metadata belong to one unchanged file.
std::optional<RecordingPreferencesStore::Snapshot> RecordingPreferencesStore::read() const {
    using recording_preferences_detail::fail;
    if (!checkDirectory()) return std::nullopt;
    CoreFileMetadata before;
    try {
        before = fs_->metadata(path_);
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::notFound) return std::nullopt;
        fail(RecordingPreferencesError::readOrSaveMessage);
    } catch (...) {
        fail(RecordingPreferencesError::readOrSaveMessage);
    }
    // Refused before opening. Here the file itself is invalid, while a change noticed during the
    // read is reported as a read failure.
    if (!acceptable(before) || before.size > maximumBytes) fail(RecordingPreferencesError::invalidFileMessage);

    std::vector<std::uint8_t> bytes;
    try {
        auto descriptor = fs_->openRead(path_);
        try {
            if (!same(before, fs_->metadata(descriptor))) fail(RecordingPreferencesError::readOrSaveMessage);
            // One byte more than allowed is requested, so that a file grown past the limit yields
            // a size that cannot equal before.size.
            bytes = fs_->read(descriptor, maximumBytes + 1);
            if (static_cast<std::int64_t>(bytes.size()) != before.size)
                fail(RecordingPreferencesError::readOrSaveMessage);
            if (!same(before, fs_->metadata(descriptor)) || !same(before, fs_->metadata(path_)))
                fail(RecordingPreferencesError::readOrSaveMessage);
        } catch (...) {
            closeQuietly(*fs_, descriptor);
            throw;
        }
        closeQuietly(*fs_, descriptor);
    } catch (const RecordingPreferencesError&) {
        throw;
    } catch (...) {
        fail(RecordingPreferencesError::readOrSaveMessage);
    }

    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!isValidUTF8(text)) fail(RecordingPreferencesError::invalidFileMessage);
    JSONValue value;
    try {
        value = JSONValue::parse(text);
    } catch (...) {
        fail(RecordingPreferencesError::invalidFileMessage);
    }
    // The metadata travels with the preferences because write() needs it as the basis of its
    // comparison.
    return Snapshot{parse(value), before};
}

// Any fault gives an empty result rather than an exception, which leaves the choice of message to
// the caller.
std::optional<RememberedRecordingApplication> RecordingPreferencesStore::application(const JSONValue& value) const {
    if (!schema_.accepts(value, "RememberedRecordingApplication") || !RememberedRecordingApplication::admits(value))
        return std::nullopt;
    auto decoded = RememberedRecordingApplication::decode(value);
    if (!visible(decoded.name)) return std::nullopt;
    return decoded;
}

// Tries the current form first, then the legacy one. A value of the current form with an invisible
// name or microphone fails at once and is not tried as legacy.
RecordingPreferences RecordingPreferencesStore::parse(const JSONValue& value) const {
    using recording_preferences_detail::fail;
    if (schema_.accepts(value, "RecordingPreferences") && RecordingPreferences::admits(value)) {
        auto preferences = RecordingPreferences::decode(value);
        if (preferences.preferredMicrophoneId.isPresent() && !visible(preferences.preferredMicrophoneId.value()))
            fail(RecordingPreferencesError::invalidFileMessage);
        if (preferences.lastApplication && !visible(preferences.lastApplication->name))
            fail(RecordingPreferencesError::invalidFileMessage);
        return preferences;
    }
    std::optional<LegacyRecordingPreferences> legacy;
    if (schema_.accepts(value, "LegacyRecordingPreferences")) {
        try {
            legacy = LegacyRecordingPreferences::decode(value);
        } catch (...) {
        }
    }
    if (legacy) {
        if (legacy->lastApplication && !visible(legacy->lastApplication->name))
            fail(RecordingPreferencesError::invalidFileMessage);
        // Legacy content becomes selectedApp with no preferred microphone. Only the returned value
        // is converted; the file keeps its old form until a setter writes.
        return RecordingPreferences(RecordingPreferencesSchemaVersion::value0, RecordingPreferencesCaptureMode::selectedApp,
                                    WirePresence<std::string>(), std::move(legacy->lastApplication));
    }
    fail(RecordingPreferencesError::invalidFileMessage);
}

// Reads the file on every call, so changes from outside are seen, and never creates it: without a
// file the defaults are returned but not saved.
RecordingPreferences RecordingPreferencesStore::get() {
    std::lock_guard guard(lock_);
    auto snapshot = read();
    return snapshot ? snapshot->preferences : defaults();
}

RecordingPreferences RecordingPreferencesStore::rememberSelection(const JSONValue& params) {
    using recording_preferences_detail::fail;
    const JSONValue::Object* object = params.object();
    if (!object) fail(RecordingPreferencesError::modeMessage, -32602);
    // Unknown keys are refused before the values are looked at, with the same message as a
    // missing, non-string or unknown mode.
    for (const auto& [key, value] : *object) {
        if (key != "captureMode" && key != "application") fail(RecordingPreferencesError::modeMessage, -32602);
    }
    const JSONValue* mode = params["captureMode"];
    auto captureMode = mode && mode->string() ? recordingPreferencesCaptureModeFromRawValue(*mode->string()) : std::nullopt;
    if (!captureMode) fail(RecordingPreferencesError::modeMessage, -32602);
    std::optional<RememberedRecordingApplication> chosen;
    // An application that is given must be valid in either mode, even though only selectedApp
    // stores it.
    if (const JSONValue* given = params["application"]) {
        chosen = application(*given);
        if (!chosen) fail(RecordingPreferencesError::applicationMessage, -32602);
    }
    if (!schema_.accepts(params, "RememberRecordingSelectionRequest") ||
        (*captureMode == RecordingPreferencesCaptureMode::selectedApp && !chosen))
        fail(RecordingPreferencesError::applicationMessage, -32602);

    std::lock_guard guard(lock_);
    auto snapshot = read();
    auto current = snapshot ? snapshot->preferences : defaults();
    // The microphone is carried over. With A stored, a request for allSystem that names B keeps A
    // as the last application; a request for selectedApp with B replaces it.
    RecordingPreferences next(RecordingPreferencesSchemaVersion::value0, *captureMode, current.preferredMicrophoneId,
                              *captureMode == RecordingPreferencesCaptureMode::selectedApp ? chosen
                                                                                           : current.lastApplication);
    write(next, snapshot);
    return next;
}

RecordingPreferences RecordingPreferencesStore::setPreferredMicrophone(const JSONValue& params) {
    using recording_preferences_detail::fail;
    const JSONValue* given = params["preferredMicrophoneId"];
    // The key must be there even to clear the choice: null clears it, while a missing key is an
    // error.
    if (!schema_.accepts(params, "SetPreferredMicrophoneRequest") || !params.object() || !given)
        fail(RecordingPreferencesError::microphoneMessage, -32602);
    WirePresence<std::string> microphone;
    if (!given->isNull()) {
        const std::string* text = given->string();
        // The same visible() test runs in parse(), so an id that failed it would make the saved
        // file unreadable.
        if (!text || !isValidUTF8(*text) || utf16Length(*text) < 1 || utf16Length(*text) > longestMicrophoneId ||
            !visible(*text))
            fail(RecordingPreferencesError::microphoneMessage, -32602);
        microphone = *text;
    }

    std::lock_guard guard(lock_);
    auto snapshot = read();
    auto current = snapshot ? snapshot->preferences : defaults();
    RecordingPreferences next(RecordingPreferencesSchemaVersion::value0, current.captureMode, std::move(microphone),
                              current.lastApplication);
    write(next, snapshot);
    return next;
}

// Prepares the new content in a temporary file and renames it over the old one as the last step,
// so a failure before that leaves the saved preferences as they were.
void RecordingPreferencesStore::write(const RecordingPreferences& preferences,
                                      const std::optional<Snapshot>& basis) const {
    using recording_preferences_detail::fail;
    std::string bytes;
    try {
        bytes = encoded(preferences);
    } catch (...) {
        fail(RecordingPreferencesError::readOrSaveMessage);
    }
    // Checked before the disk is touched, and with the final newline counted, since read() refuses
    // a larger file.
    if (static_cast<std::int64_t>(bytes.size()) > maximumBytes) fail(RecordingPreferencesError::tooLongMessage, -32602);

    std::optional<CoreFileMetadata> folder;
    try {
        fs_->makeDirectory(directory_);
    } catch (...) {
        fail(RecordingPreferencesError::readOrSaveMessage);
    }
    // Kept for comparison just before the rename.
    folder = checkDirectory();
    if (!folder) fail(RecordingPreferencesError::readOrSaveMessage);

    // In the same folder as the target, so the rename stays within one file system. The UUID keeps
    // attempts from sharing a name.
    const std::string temporary = directory_ + "/.recording-preferences." + makeUUID() + ".tmp";
    bool created = false;
    try {
        auto descriptor = fs_->createExclusive(temporary);
        // Set only after the exclusive creation succeeded, so the cleanup does not remove a file
        // that this call did not create.
        created = true;
        try {
            fs_->write(descriptor, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
            // Synced before the rename, so the final name is not given to content that has yet to
            // reach the disk.
            fs_->sync(descriptor);
        } catch (...) {
            closeQuietly(*fs_, descriptor);
            throw;
        }
        // Not closed quietly here: an error on close counts as a failed write, and the temporary
        // file is removed.
        fs_->close(descriptor);
    } catch (...) {
        try {
            if (created) fs_->remove(temporary);
        } catch (...) {
        }
        fail(RecordingPreferencesError::readOrSaveMessage);
    }

    auto discard = [&] {
        try {
            fs_->remove(temporary);
        } catch (...) {
        }
    };
    try {
        // Someone else may have changed the file since it was read.
        std::optional<CoreFileMetadata> now;
        try {
            now = fs_->metadata(path_);
        } catch (const CoreFileError& error) {
            if (error.code() != CoreFileError::notFound) throw;
        }
        // With a basis the file must still be the one that was read; without one it must still be
        // absent, so a file created meanwhile is not overwritten.
        bool unchanged = basis ? (now && same(basis->metadata, *now)) : !now;
        if (!unchanged) fail(RecordingPreferencesError::readOrSaveMessage);
        auto again = checkDirectory();
        // Only device and inode are compared, because creating the temporary file changes the
        // folder's own times.
        if (!again || again->device != folder->device || again->inode != folder->inode)
            fail(RecordingPreferencesError::readOrSaveMessage);
        fs_->rename(temporary, path_);
    } catch (...) {
        // Errors from the removal are swallowed, so that the caller gets the save failure.
        discard();
        fail(RecordingPreferencesError::readOrSaveMessage);
    }
}

}  // namespace orvane
