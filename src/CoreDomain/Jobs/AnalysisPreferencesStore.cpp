/*
 * Loads and saves the automatic-analysis preferences as one line of JSON, turning what goes wrong
 * on disk into an AnalysisJobError with a fixed message. Both get() and save() take the lock and
 * go through read(), which checks the folder first, then the file, then the parsed values. save()
 * settles whether the new value is valid before it looks at the disk, and hands the contents it
 * has just read to the replace as the state the file must still be in.
 */
#include "CoreDomain/Jobs/AnalysisPreferencesStore.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <utility>

#include "CoreDomain/Jobs/AnalysisJobDomain.hpp"
#include "CoreDomain/Jobs/AnalysisJobError.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace {

// Called from the initializer list, so a relative path is refused before file_ is built from it.
const std::string& absoluteSettingsDirectory(const std::string& directory) {
    if (!directory.starts_with('/')) throw AnalysisJobError(AnalysisPreferencesStore::directoryMessage);
    return directory;
}

}  // namespace

AnalysisPreferencesStore::AnalysisPreferencesStore(std::string directory, const CoreMediaFileSystem& fileSystem,
                                                   std::function<std::string()> makeID)
    : fs_(fileSystem),
      file_(fileSystem, absoluteSettingsDirectory(directory), fileName, maximumBytes, true),
      makeID_(std::move(makeID)) {}

std::optional<CoreFileMetadata> AnalysisPreferencesStore::safeDirectory() const {
    CoreFileMetadata metadata;
    try {
        metadata = fs_.metadata(file_.directory());
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::notFound) return std::nullopt;
        throw AnalysisJobError(failureMessage);
    } catch (...) {
        CoreBoundaryLog::caught("analysis_preferences_failed", "checking the analysis preferences folder");
        throw AnalysisJobError(failureMessage);
    }
    // 0022 covers the write bits of group and others: mode 0755 leaves 0 and passes, 0775 leaves
    // 0020 and is refused.
    if (!metadata.isDirectory() || (metadata.mode & 0022u) != 0 || metadata.owner != fs_.userID())
        throw AnalysisJobError(failureMessage);
    return metadata;
}

// Beyond an unchanged state, the observed file must still be private: mode 0600 passes, while 0640
// leaves 0040 under the mask and fails, as does a second hard link.
bool AnalysisPreferencesStore::sameFile(const CoreFileMetadata& expected, const CoreFileMetadata& observed) const {
    return observed.isRegular() && (observed.mode & 0077u) == 0 && observed.links == 1 &&
           observed.owner == fs_.userID() && CheckedSettingsFile::sameState(expected, observed);
}

std::optional<AnalysisPreferencesStore::Snapshot> AnalysisPreferencesStore::read() const {
    if (!safeDirectory()) return std::nullopt;
    try {
        const auto contents = file_.read();
        if (!contents) return std::nullopt;
        // Thrown inside the try, so it is logged and raised again below with the same message as a
        // failed read.
        if (!isValidUTF8(contents->text())) throw AnalysisJobError(failureMessage);
        return Snapshot{AnalysisJobDomain::parsePreferences(JSValue::parse(contents->text())), *contents};
    } catch (...) {
        CoreBoundaryLog::caught("analysis_preferences_failed", "reading the analysis preferences");
        throw AnalysisJobError(failureMessage);
    }
}

JSValue AnalysisPreferencesStore::get() const {
    MutexLock guard(lock);
    auto snapshot = read();
    // The default stands in only for a missing folder or file; an unreadable or invalid file has
    // already thrown in read().
    return snapshot ? std::move(snapshot->preferences) : AnalysisJobDomain::defaultPreferences();
}

JSValue AnalysisPreferencesStore::save(const JSValue& value) {
    JSValue normalized;
    try {
        // Checked before the lock is taken, so an invalid choice gets its own message and leaves
        // the file untouched.
        normalized = AnalysisJobDomain::parsePreferences(value);
    } catch (const AnalysisJobError&) {
        throw AnalysisJobError(invalidChoiceMessage);
    }
    MutexLock guard(lock);
    // A stored file that cannot be read or parsed stops the save here, so it is not overwritten.
    const std::optional<Snapshot> before = read();
    std::string text = normalized.compact();
    text.push_back('\n');
    // Stays empty when there was no file, which tells the replace that none was seen.
    std::optional<CheckedSettingsFile::Contents> basis;
    if (before) basis = before->file;
    try {
        file_.replace(text, basis, CoreTemporaryFile::name(".meeting-analysis-preferences.", makeID_()));
    } catch (...) {
        CoreBoundaryLog::caught("analysis_preferences_failed", "saving the analysis preferences");
        throw AnalysisJobError(failureMessage);
    }
    return normalized;
}

}  // namespace orvane
