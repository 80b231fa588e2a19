/*
 * Keeps the preferences in one JSON file and guards it against lost updates. Both get() and save()
 * take the lock and go through read(), which pairs the parsed preferences with the file contents
 * they came from. The metadata of those contents becomes the revision a caller hands back to
 * save(), and the contents themselves become the basis of the replace, so a change is looked for
 * at both steps.
 */
#include "CoreDomain/Calendar/MeetingAssistantSettingsStore.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <utility>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreJS/JSNumber.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace assistant_settings_detail {

std::string checkedDirectory(std::string directory) {
    if (directory.empty() || directory.front() != '/')
        throw CalendarError(MeetingAssistantSettingsStore::directoryMessage, -32000);
    return directory;
}

[[noreturn]] void settingsFailure(const char* message) { throw CalendarError(message, -32000); }

}  // namespace assistant_settings_detail

using assistant_settings_detail::settingsFailure;

// fs_ is declared before file_, so it is already set when file_ is built from it. The directory
// check runs inside the initializer, so a relative path throws before file_ exists.
MeetingAssistantSettingsStore::MeetingAssistantSettingsStore(std::string directory,
                                                             std::shared_ptr<const CoreFileSystem> fileSystem)
    : fs_(std::move(fileSystem)),
      file_(*fs_, assistant_settings_detail::checkedDirectory(std::move(directory)), fileName, maximumBytes) {}

std::string MeetingAssistantSettingsStore::revision(const CoreFileMetadata& metadata) {
    return std::to_string(metadata.device) + ":" + std::to_string(metadata.inode) + ":" +
           std::to_string(metadata.size) + ":" + JSNumber::string(metadata.modifiedMs) + ":" +
           JSNumber::string(metadata.changedMs);
}

std::optional<MeetingAssistantSettingsStore::Snapshot> MeetingAssistantSettingsStore::read() const {
    std::optional<CheckedSettingsFile::Contents> contents;
    try {
        contents = file_.read();
    } catch (...) {
        settingsFailure(readMessage);
    }
    // A missing file is no failure: get() answers with defaults and save() starts without a basis.
    if (!contents) return std::nullopt;
    // A file that is not a valid document is unreadable, not invalid input.
    try {
        if (!isValidUTF8(contents->text())) settingsFailure(readMessage);
        return Snapshot{MeetingAssistantPreferences::parsing(JSValue::parse(contents->text())), *contents};
    } catch (...) {
        settingsFailure(readMessage);
    }
}

MeetingAssistantSettingsStore::Saved MeetingAssistantSettingsStore::get() {
    MutexLock guard(lock_);
    auto snapshot = read();
    if (!snapshot) return Saved{MeetingAssistantPreferences(), ""};
    return Saved{std::move(snapshot->preferences), revision(snapshot->file.metadata)};
}

MeetingAssistantSettingsStore::Saved MeetingAssistantSettingsStore::save(
    const JSValue& value, const std::optional<std::string>& expectedRevision) {
    // Parsed before the lock and outside the try blocks, so bad input fails with the parser's own
    // error and leaves the file alone.
    MeetingAssistantPreferences preferences = MeetingAssistantPreferences::parsing(value);
    MutexLock guard(lock_);
    auto before = read();
    // A missing file counts as "", so an expected "" passes only while there is still no file.
    if (expectedRevision && *expectedRevision != (before ? revision(before->file.metadata) : std::string()))
        settingsFailure(saveMessage);
    std::string bytes;
    try {
        bytes = preferences.json().compact();
    } catch (...) {
        settingsFailure(saveMessage);
    }
    bytes.push_back('\n');
    // The newline counts: 131,071 bytes of JSON just fit, 131,072 do not.
    if (static_cast<std::int64_t>(bytes.size()) > maximumBytes) settingsFailure(sizeMessage);

    std::optional<CheckedSettingsFile::Contents> basis;
    if (before) basis = before->file;
    CoreFileMetadata written;
    try {
        file_.replace(bytes, basis, CoreTemporaryFile::name(".meeting-assistant-", makeUUID()));
        written = fs_->metadata(file_.path());
    } catch (...) {
        settingsFailure(saveMessage);
    }
    return Saved{std::move(preferences), revision(written)};
}

}  // namespace orvane
