/*
 * Loads, checks and saves the recording preferences as one small JSON file. Both setters check
 * their parameters first, then under one lock read the file, build new preferences from the old
 * ones and replace the file, naming the contents they read as the basis. Reading accepts the
 * current format and an older one, which it converts in memory. Each failure of a check, a read or
 * a write leaves as a RecordingPreferencesError with a fixed text.
 */
#include "CoreDomain/Recording/RecordingPreferencesStore.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <unicode/uchar.h>

#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Recording/RecordingPreferencesError.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace recording_preferences_detail {

// The default code suits trouble with storage; checks of the caller's parameters pass -32602
// instead.
[[noreturn]] void fail(const char* message, int code = -32000) { throw RecordingPreferencesError(message, code); }

// Walks whole scalars rather than bytes, so controls encoded in two bytes, such as U+0085, are
// found as well as tab or newline.
bool hasControl(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = decodeScalar(text, at);
        if (u_charType(static_cast<UChar32>(decoded.scalar)) == U_CONTROL_CHAR) return true;
        at += decoded.length;
    }
    return false;
}

// The order of the tests matters: front() needs a non-empty string, and the length and control
// checks decode text already known to be valid UTF-8.
bool validDirectory(const std::string& directory) {
    return !directory.empty() && directory.front() == '/' && isValidUTF8(directory) && utf16Length(directory) <= 4096 &&
           !hasControl(directory);
}

std::string checkedDirectory(std::string directory) {
    if (!validDirectory(directory)) fail(RecordingPreferencesError::directoryMessage);
    return directory;
}

}  // namespace recording_preferences_detail

// The file object is given a reference to the file system that fs_ owns, so fs_ must stay declared
// before file_. The directory is checked inside the initializer, so a bad one throws before the
// file object exists.
RecordingPreferencesStore::RecordingPreferencesStore(std::string directory,
                                                     std::shared_ptr<const CoreFileSystem> fileSystem)
    : fs_(std::move(fileSystem)),
      file_(*fs_, recording_preferences_detail::checkedDirectory(std::move(directory)), "recording-preferences.json",
            maximumBytes, true) {}

RecordingPreferences RecordingPreferencesStore::defaults() {
    return RecordingPreferences(RecordingPreferencesSchemaVersion::value0, RecordingPreferencesCaptureMode::allSystem,
                                WirePresence<std::string>(), std::nullopt);
}

// One visible scalar is enough, but a control character anywhere refuses the whole text: " a"
// passes, while "a\n" and a lone U+00A0 do not.
bool RecordingPreferencesStore::visible(std::string_view text) {
    if (text.empty()) return false;
    bool shown = false;
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = decodeScalar(text, at);
        auto type = u_charType(static_cast<UChar32>(decoded.scalar));
        if (type == U_CONTROL_CHAR) return false;
        // These three are not in the space separator category, so the category test alone would
        // count them as visible.
        if (type != U_SPACE_SEPARATOR && decoded.scalar != 0xFEFF && decoded.scalar != 0x2028 &&
            decoded.scalar != 0x2029)
            shown = true;
        at += decoded.length;
    }
    return shown;
}

std::string RecordingPreferencesStore::encoded(const RecordingPreferences& preferences) {
    // JSONValue objects keep their keys sorted.
    std::string bytes = preferences.encoded().serialized(JSONValue::Slash::Raw);
    // The newline counts towards maximumBytes, which leaves at most 4,095 bytes for the JSON
    // itself.
    bytes.push_back('\n');
    return bytes;
}

// Returns nullopt only when there is no file. A file that exists but cannot be read or understood
// throws, so a setter never replaces it with defaults.
std::optional<RecordingPreferencesStore::Snapshot> RecordingPreferencesStore::read() const {
    using recording_preferences_detail::fail;
    std::optional<CheckedSettingsFile::Contents> contents;
    try {
        contents = file_.read();
    } catch (const CheckedSettingsFile::Failure& failure) {
        // Separates a file that was refused for what it is from trouble in reaching it, because
        // the user is told different things to do.
        fail(failure.unacceptableFile ? RecordingPreferencesError::invalidFileMessage
                                      : RecordingPreferencesError::readOrSaveMessage);
    }
    if (!contents) return std::nullopt;
    std::string_view text = contents->text();
    if (!isValidUTF8(text)) fail(RecordingPreferencesError::invalidFileMessage);
    JSONValue value;
    try {
        value = JSONValue::parse(text);
    } catch (...) {
        fail(RecordingPreferencesError::invalidFileMessage);
    }
    return Snapshot{parse(value), *contents};
}

// Answers nullopt for an application that fails a check and leaves the choice of error to the
// caller.
std::optional<RememberedRecordingApplication> RecordingPreferencesStore::application(const JSONValue& value) const {
    if (!schema_.accepts(value, "RememberedRecordingApplication") || !RememberedRecordingApplication::admits(value))
        return std::nullopt;
    auto decoded = RememberedRecordingApplication::decode(value);
    if (!visible(decoded.name)) return std::nullopt;
    return decoded;
}

// Tries the current format first and the legacy one second. A file of the current format with an
// invisible name or microphone id fails at once and is not tried as legacy.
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
            // A legacy decoding failure only leaves the optional empty, so it ends in the same
            // invalid-file error below.
            legacy = LegacyRecordingPreferences::decode(value);
        } catch (...) {
        }
    }
    if (legacy) {
        if (legacy->lastApplication && !visible(legacy->lastApplication->name))
            fail(RecordingPreferencesError::invalidFileMessage);
        // Legacy contents become selectedApp without a microphone. The file itself stays as it is
        // until the next setter saves it in the current format.
        return RecordingPreferences(RecordingPreferencesSchemaVersion::value0,
                                    RecordingPreferencesCaptureMode::selectedApp, WirePresence<std::string>(),
                                    std::move(legacy->lastApplication));
    }
    fail(RecordingPreferencesError::invalidFileMessage);
}

// Without a file the defaults are returned but not written.
RecordingPreferences RecordingPreferencesStore::get() {
    MutexLock guard(lock_);
    auto snapshot = read();
    return snapshot ? snapshot->preferences : defaults();
}

// The parameters are checked by hand before the schema sees them, so that a wrong mode or unknown
// key gives the mode message and a bad application gives the application message. All of this
// precedes the lock, so bad input never touches the file.
RecordingPreferences RecordingPreferencesStore::rememberSelection(const JSONValue& params) {
    using recording_preferences_detail::fail;
    const JSONValue::Object* object = params.object();
    if (!object) fail(RecordingPreferencesError::modeMessage, -32602);
    for (const auto& [key, value] : *object) {
        if (key != "captureMode" && key != "application") fail(RecordingPreferencesError::modeMessage, -32602);
    }
    const JSONValue* mode = params["captureMode"];
    auto captureMode =
        mode && mode->string() ? recordingPreferencesCaptureModeFromRawValue(*mode->string()) : std::nullopt;
    if (!captureMode) fail(RecordingPreferencesError::modeMessage, -32602);
    std::optional<RememberedRecordingApplication> chosen;
    if (const JSONValue* given = params["application"]) {
        chosen = application(*given);
        if (!chosen) fail(RecordingPreferencesError::applicationMessage, -32602);
    }
    // Here the mode is known to be good, so what remains is blamed on the application, including
    // selectedApp sent without one.
    if (!schema_.accepts(params, "RememberRecordingSelectionRequest") ||
        (*captureMode == RecordingPreferencesCaptureMode::selectedApp && !chosen))
        fail(RecordingPreferencesError::applicationMessage, -32602);

    // The lock covers reading and writing together; otherwise two setters could start from the
    // same contents and one would lose its change.
    MutexLock guard(lock_);
    auto snapshot = read();
    auto current = snapshot ? snapshot->preferences : defaults();
    // The application is replaced only for selectedApp. Choosing allSystem keeps the app
    // remembered earlier, even when the request names another one.
    RecordingPreferences next(
        RecordingPreferencesSchemaVersion::value0, *captureMode, current.preferredMicrophoneId,
        *captureMode == RecordingPreferencesCaptureMode::selectedApp ? chosen : current.lastApplication);
    write(next, snapshot);
    return next;
}

RecordingPreferences RecordingPreferencesStore::setPreferredMicrophone(const JSONValue& params) {
    using recording_preferences_detail::fail;
    if (!schema_.accepts(params, "SetPreferredMicrophoneRequest"))
        fail(RecordingPreferencesError::microphoneMessage, -32602);
    auto request = SetPreferredMicrophoneRequest::decode(params);
    // Stays absent when the request holds null, which clears the saved microphone.
    WirePresence<std::string> microphone;
    if (std::optional<std::string>& text = request.preferredMicrophoneId) {
        // The limit counts UTF-16 units, so 1,024 letters fit but only 512 emoji that need a
        // surrogate pair.
        if (!isValidUTF8(*text) || utf16Length(*text) < 1 || utf16Length(*text) > longestMicrophoneId ||
            !visible(*text))
            fail(RecordingPreferencesError::microphoneMessage, -32602);
        microphone = std::move(*text);
    }

    MutexLock guard(lock_);
    auto snapshot = read();
    auto current = snapshot ? snapshot->preferences : defaults();
    RecordingPreferences next(RecordingPreferencesSchemaVersion::value0, current.captureMode, std::move(microphone),
                              current.lastApplication);
    write(next, snapshot);
    return next;
}

// The basis must be the snapshot the new preferences were built from, read under the same lock, so
// that a change by another process in between is noticed.
void RecordingPreferencesStore::write(const RecordingPreferences& preferences,
                                      const std::optional<Snapshot>& basis) const {
    using recording_preferences_detail::fail;
    std::string bytes;
    try {
        bytes = encoded(preferences);
    } catch (...) {
        fail(RecordingPreferencesError::readOrSaveMessage);
    }
    // Checked before the file is touched, so preferences that are too long leave the saved ones in
    // place.
    if (static_cast<std::int64_t>(bytes.size()) > maximumBytes) fail(RecordingPreferencesError::tooLongMessage, -32602);

    std::optional<CheckedSettingsFile::Contents> before;
    if (basis) before = basis->file;
    try {
        // A fresh UUID in the name keeps temporary files of separate writes apart.
        file_.replace(bytes, before, CoreTemporaryFile::name(".recording-preferences.", makeUUID()));
    } catch (...) {
        fail(RecordingPreferencesError::readOrSaveMessage);
    }
}

}  // namespace orvane
