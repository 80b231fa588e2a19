/*
 * Loads and saves one small settings file, with parsePreferences checking both what is read and
 * what is about to be written. read() returns the preferences together with the file contents they
 * came from, and save() passes those contents to the replace as its basis. current() and save()
 * take the lock that read() expects to be held.
 */
#include "CoreDomain/Briefs/BriefPreferencesStore.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <utility>

#include "CoreDomain/Briefs/BriefJobDomain.hpp"
#include "CoreDomain/Briefs/BriefJobsError.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace {

const std::string& absoluteDirectory(const std::string& directory) {
    if (!directory.starts_with('/')) throw BriefJobsError(BriefPreferencesStore::directoryMessage);
    return directory;
}

}  // namespace

BriefPreferencesStore::BriefPreferencesStore(std::string directory, const CoreMediaFileSystem& fileSystem,
                                             std::function<std::string()> makeID)
    : file_(fileSystem, absoluteDirectory(directory), fileName, maximumBytes), makeID_(std::move(makeID)) {}

std::optional<BriefPreferencesStore::Snapshot> BriefPreferencesStore::read() const {
    std::optional<CheckedSettingsFile::Contents> contents;
    try {
        contents = file_.read();
    } catch (const CheckedSettingsFile::Failure& failure) {
        // Separates a file that is itself unacceptable from trouble in reaching it, so the user
        // sees the fitting message.
        throw BriefJobsError(failure.unacceptableFile ? invalidMessage : storageMessage);
    } catch (...) {
        CoreBoundaryLog::caught("brief_preferences_failed", "reading the brief preferences");
        throw BriefJobsError(storageMessage);
    }
    if (!contents) return std::nullopt;
    try {
        // This throw is caught just below and becomes the same message as a parse failure.
        if (!isValidUTF8(contents->text())) throw BriefJobsError(invalidMessage);
        return Snapshot{BriefJobDomain::parsePreferences(JSValue::parse(contents->text())), *contents};
    } catch (...) {
        throw BriefJobsError(invalidMessage);
    }
}

JSValue BriefPreferencesStore::current() {
    MutexLock guard(lock);
    auto snapshot = read();
    // The defaults are returned without being written, so reading never creates the file.
    return snapshot ? std::move(snapshot->preferences) : BriefJobDomain::defaultPreferences(false, false);
}

JSValue BriefPreferencesStore::save(const JSValue& value) {
    JSValue normalized;
    try {
        normalized = BriefJobDomain::parsePreferences(value);
    } catch (const BriefJobsError&) {
        throw BriefJobsError(invalidChoiceMessage);
    }
    MutexLock guard(lock);
    // Kept outside the try below, so a damaged file stops the save with its own message instead of
    // the general storage one.
    const std::optional<Snapshot> before = read();
    std::string text = normalized.compact();
    text.push_back('\n');
    std::optional<CheckedSettingsFile::Contents> basis;
    // Without an earlier file the basis stays empty.
    if (before) basis = before->file;
    try {
        file_.replace(text, basis, CoreTemporaryFile::name(".brief-preferences.", makeID_()));
    } catch (...) {
        CoreBoundaryLog::caught("brief_preferences_failed", "saving the brief preferences");
        throw BriefJobsError(storageMessage);
    }
    return normalized;
}

}  // namespace orvane
