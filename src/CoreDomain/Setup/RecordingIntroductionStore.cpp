/*
 * Remembers a single dismissal as a small fixed JSON file and answers whether it is there.
 * dismissed() and dismiss() both take the lock and go through read(), which checks the folder,
 * then the file's metadata, then its content, and throws when one of them does not fit. The two
 * callers treat that throw differently: dismissed() turns it into true, while dismiss() reports an
 * OnboardingError.
 */
#include "CoreDomain/Setup/RecordingIntroductionStore.hpp"

#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreStoreFolder.hpp"
#include "CoreDomain/Setup/OnboardingError.hpp"
#include "CoreDomain/Setup/SettingsFiles.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

RecordingIntroductionStore::RecordingIntroductionStore(std::string directory,
                                                       std::shared_ptr<const CoreFileSystem> fileSystem)
    : directory_(std::move(directory)),
      path_(SettingsFiles::joined(directory_, "recording-setup-introduction.json")),
      fs_(std::move(fileSystem)) {}

bool RecordingIntroductionStore::checkDirectory() const {
    // A missing folder is normal before the first dismissal and gives false; something that is not
    // a directory, or belongs to another user, throws.
    const std::optional<CoreFileMetadata> metadata = CoreStoreFolder::look(*fs_, directory_);
    if (!metadata) return false;
    if (!metadata->isDirectory() || metadata->owner != fs_->userID()) throw CoreFileError(CoreFileError::unavailable);
    return true;
}

bool RecordingIntroductionStore::read() const {
    if (!checkDirectory()) return false;
    CoreFileMetadata metadata;
    try {
        metadata = fs_->metadata(path_);
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::notFound) return false;
        throw;
    }
    if (!metadata.isRegular() || metadata.links != 1 || metadata.size > maximumBytes || metadata.owner != fs_->userID())
        throw CoreFileError(CoreFileError::unavailable);
    const std::int32_t descriptor = fs_->openRead(path_);
    try {
        // Asks for one byte beyond the limit so that growth shows. If the metadata said 512 bytes
        // and the file now has 600, 513 bytes come back, which differs from 512, and the file is
        // refused.
        const std::vector<std::uint8_t> bytes = fs_->read(descriptor, maximumBytes + 1);
        if (static_cast<std::int64_t>(bytes.size()) != metadata.size) throw CoreFileError(CoreFileError::unavailable);
        JSValue value;
        try {
            value = JSValue::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        } catch (...) {
            throw CoreFileError(CoreFileError::unavailable);
        }
        const JSObject* object = value.object();
        const JSValue* version = value["schemaVersion"];
        const JSValue* dismissed = value["introductionDismissed"];
        // A count of two with both names present leaves no room for an extra member.
        if (!object || object->count() != 2 || !version || version->number() != 1.0 || !dismissed ||
            dismissed->boolean() != true)
            throw CoreFileError(CoreFileError::unavailable);
    } catch (...) {
        closeQuietly(*fs_, descriptor);
        throw;
    }
    closeQuietly(*fs_, descriptor);
    return true;
}

bool RecordingIntroductionStore::dismissed() {
    MutexLock guard(lock_);
    try {
        return read();
    } catch (...) {
        return true;
    }
}

void RecordingIntroductionStore::dismiss() {
    MutexLock guard(lock_);
    try {
        // A valid file makes a repeated call succeed without writing; an unacceptable one throws
        // here and is left as it is.
        if (read()) return;
        fs_->makeDirectory(directory_);
        // Looks again because the folder may be new: it must exist, be a directory and belong to
        // this user before the file is written.
        if (!checkDirectory()) throw CoreFileError(CoreFileError::unavailable);
        // Linked into place, never replacing: of two dismissals one fails.
        CoreDurableFile::Options options;
        options.placement = CoreDurableFile::Placement::onlyIfAbsent;
        CoreDurableFile::write(*fs_, directory_, "recording-setup-introduction.json", content, options);
    } catch (...) {
        throw OnboardingError(OnboardingError::introductionNotRemembered, -32000);
    }
}

}  // namespace orvane
