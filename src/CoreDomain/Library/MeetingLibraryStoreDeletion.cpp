// Deletion tickets: the desktop side removes the folder, the core only proves
// that it is still the meeting the user confirmed.

#include <algorithm>

#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Library/MeetingLibraryStoreDetail.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

using namespace library_store_detail;

namespace library_deletion_detail {

bool sameFolder(const MeetingLibraryStore::DirectorySnapshot& a, const MeetingLibraryStore::DirectorySnapshot& b) {
    return a.canonical == b.canonical && a.metadata.device == b.metadata.device && a.metadata.inode == b.metadata.inode;
}

}  // namespace library_deletion_detail

MeetingLibraryStore::DirectorySnapshot MeetingLibraryStore::deletionDirectory(const std::string& path) const {
    const CoreFileMetadata first = fileSystem_.metadata(path);
    if (!first.isDirectory()) fail("The meeting library and meeting folder must be regular local directories.");
    std::string canonical = fileSystem_.canonicalPath(path);
    const CoreFileMetadata second = fileSystem_.metadata(path);
    if (!second.isDirectory() || second.device != first.device || second.inode != first.inode) fail(kDeletionChanged);
    return DirectorySnapshot{path, std::move(canonical), second};
}

void MeetingLibraryStore::validateDeletion(const Deletion& deletion) const {
    using library_deletion_detail::sameFolder;
    const auto check = [](bool holds) {
        if (!holds) fail(kDeletionChanged);
    };
    const DirectorySnapshot root = deletionDirectory(rootDirectory_);
    const DirectorySnapshot meeting = deletionDirectory(deletion.meeting.path);
    check(sameFolder(root, deletion.root) && sameFolder(meeting, deletion.meeting));
    check(join({root.canonical, deletion.manifest.id}) == meeting.canonical);
    const std::string manifestPath = join({meeting.path, "manifest.json"});
    const FileSnapshot manifest = readJSON(manifestPath, maximumManifestBytes);
    const std::string canonicalManifest = fileSystem_.canonicalPath(manifestPath);
    // The manifest confirmed is the one read now when its bytes are: its
    // times and number may move on a disk while nothing changes it.
    const auto sameManifest = [&](const FileSnapshot& now) {
        return now.metadata.isRegular() && now.metadata.sameKindAndSize(deletion.manifest.file.metadata) &&
               now.raw == deletion.manifest.file.raw;
    };
    check(sameManifest(manifest));
    check(canonicalManifest == join({meeting.canonical, "manifest.json"}));
    check(sameFolder(deletionDirectory(rootDirectory_), deletion.root) &&
          sameFolder(deletionDirectory(deletion.meeting.path), deletion.meeting));
    // Still the file read, as a steady disk tells by its look alone; where
    // the look moved, as its bytes read again tell.
    const CoreFileMetadata last = fileSystem_.metadata(manifestPath);
    check(last.isRegular() &&
          (last.sameFile(manifest.metadata) || sameManifest(readJSON(manifestPath, maximumManifestBytes))));
}

JSValue MeetingLibraryStore::prepareDeletion(std::string_view meetingId) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        if (!JSText::isUUID(meetingId)) fail(kInvalidMeeting);
        DirectorySnapshot root = deletionDirectory(rootDirectory_);
        DirectorySnapshot meeting = deletionDirectory(join({rootDirectory_, meetingId}));
        if (join({root.canonical, meetingId}) != meeting.canonical) fail(kOutsideLibrary);
        ManifestSnapshot manifest = readManifest(meetingId, true);
        // A recording left open that cannot be settled is no recording under
        // way: the user may delete what is left of it.
        if (JSValue::isText(manifest.entry.get("recordingStatus"), "recording") && !stillFailed(std::string(meetingId)))
            fail("Stop the recording before deleting this meeting.");
        Deletion deletion{std::move(root), std::move(meeting), std::move(manifest)};
        validateDeletion(deletion);
        std::string ticket = makeID_();
        JSValue result(JSObject{{"ticket", JSValue(ticket)},
                                {"title", *deletion.manifest.entry.get("title")},
                                {"path", JSValue(deletion.meeting.canonical)}});
        if (deletions_.size() >= maximumTickets) deletions_.erase(deletions_.begin());
        deletions_.emplace_back(std::move(ticket), std::move(deletion));
        return result;
    });
}

void MeetingLibraryStore::checkDeletion(std::string_view ticket) {
    guarded([&]() ORVANE_REQUIRES(lock_) {
        const auto found = std::find_if(deletions_.begin(), deletions_.end(),
                                        [&](const auto& pending) { return pending.first == ticket; });
        if (found == deletions_.end()) fail(kDeletionChanged);
        validateDeletion(found->second);
    });
}

void MeetingLibraryStore::endDeletion(std::string_view ticket) noexcept {
    MutexLock hold(lock_);
    std::erase_if(deletions_, [&](const auto& pending) { return pending.first == ticket; });
}

}  // namespace orvane
