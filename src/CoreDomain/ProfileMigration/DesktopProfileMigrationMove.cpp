// Moving the older profile into the profile folder under the journal. Every
// step after the rename is idempotent, so a run cut short anywhere is
// finished by the next one.
#include <map>

#include "CoreDomain/ProfileMigration/DesktopProfileMigration.hpp"
#include "CoreDomain/ProfileMigration/MigrationDetail.hpp"
#include "CoreDomain/ProfileMigration/NodePath.hpp"

namespace orvane {

using namespace migration_detail;

namespace move_detail {

// Compared verbatim with the "path" values in the journal, which are relative to the profile
// folder. The entry that matches is read through readSpeakerManifest rather than readBytes, both
// here and in rewriteFiles.
const std::string speakerManifestEntry = "speaker-runtime/manifest.json";

// Checks only that the key is present. Callers dereference string(), number() or array() on the
// result at once, so the journal must have passed validateJournal before this is used.
const JSValue& member(const JSObject& object, std::string_view key) {
    const JSValue* value = object.get(key);
    if (value == nullptr) fail();
    return *value;
}

// Folder identity recorded before anything moved.
bool matchesQueue(const JSObject& journal, const CoreFileMetadata& metadata, const std::string& from) {
    // A rename keeps device and inode, so the same record identifies a queue folder under its old
    // and its new name. A journal without the record, or without either number, counts as no
    // match.
    const JSValue* inodes = journal.get("queueInodes");
    const JSValue* identity = inodes ? (*inodes)[from] : nullptr;
    const auto device = identity ? identity->numberMember("device") : std::nullopt;
    const auto inode = identity ? identity->numberMember("inode") : std::nullopt;
    return device && inode && *device == static_cast<double>(metadata.device) &&
           *inode == static_cast<double>(metadata.inode);
}

}  // namespace move_detail

// Returns the destination on each successful path. What a run does is decided by what is on disk:
// a journal is resumed or found complete, no journal and no source means there is nothing to move,
// and a source without a journal starts a new move.
std::string DesktopProfileMigration::move(const std::string& source, const std::string& destination,
                                          const std::string& appData, const std::string& journalPath) const {
    using namespace move_detail;
    const std::uint32_t user = fileSystem.userID();
    std::optional<JSObject> journal;

    if (optionalStat(journalPath)) {
        journal = object(readBytes(journalPath, 33'554'432));
        validateJournal(*journal, source, destination);
        // The last two steps of a move run after "complete" is written, so a run may have stopped
        // between them. They are therefore repeated here. A source folder that exists again at
        // this point is refused rather than merged.
        if (*member(*journal, "phase").string() == "complete") {
            directory(destination);
            if (optionalStat(source)) fail();
            repairMovedSpeakerRuntime(source, destination, appData);
            removeEmptyLegacyParent(source);
            return destination;
        }
    } else if (!optionalStat(source)) {
        // Nothing to migrate: the destination is created if missing, then goes through the same
        // directory check as one that was already there.
        if (!optionalStat(destination)) fileSystem.createDirectory(destination);
        directory(destination);
        repairMovedSpeakerRuntime(source, destination, appData);
        return destination;
    } else {
        // The journal is already written when this returns, so from here on a new move and a
        // resumed one follow the same path.
        journal = preparedJournal(source, destination, appData, journalPath);
    }

    // Resume from the journal.
    const double sourceDevice = *member(*journal, "sourceDevice").number();
    const double sourceInode = *member(*journal, "sourceInode").number();
    // Holds for the source before the rename and for the destination after it. Both sides are
    // compared as doubles because the journal stores them as JSON numbers, so any rounding is the
    // same on both.
    const auto isRecordedSource = [&](const CoreFileMetadata& metadata) {
        return static_cast<double>(metadata.device) == sourceDevice &&
               static_cast<double>(metadata.inode) == sourceInode;
    };
    // A source that still exists means the rename has not happened. It must then be the recorded
    // folder with the phase still "prepared"; a folder that turns up at the old path after the
    // phase became "moved" stops the run.
    if (optionalStat(source)) {
        if (optionalStat(destination)) fail();
        directory(NodePath::dirname(source));
        if (!isRecordedSource(directory(source)) || *member(*journal, "phase").string() != "prepared") fail();
        assertInactive(source, appData);
        // The plan in the journal was built from this snapshot, perhaps in an earlier run. If the
        // content has changed since, the recorded originals and replacements may no longer fit, so
        // nothing is moved.
        if (snapshot(source) != *member(*journal, "snapshot").string()) busy();
        fileSystem.rename(source, destination);
        // Both folders are synced before the journal advances. If the run stops between the rename
        // and the "moved" record, the phase is still "prepared" but the source is gone, so the
        // next run skips this block and continues at the destination check.
        syncDirectory(NodePath::dirname(source));
        syncDirectory(appData);
        fire(DesktopProfileMigrationStage::moved);
    }

    // Reached both right after the rename and when an earlier run did it. Only the folder with the
    // recorded identity is accepted, so an unrelated folder at the destination is never rewritten.
    const auto destinationMetadata = optionalStat(destination);
    if (!destinationMetadata || !ownedFolder(*destinationMetadata, user) || !isRecordedSource(*destinationMetadata))
        fail();
    // Copied out of the journal, so speakerEntry and the references taken below stay valid when
    // the journal is changed by set().
    const JSValue::Array files = *member(*journal, "files").array();
    const JSValue::Array directories = *member(*journal, "directories").array();

    // Where each queue folder is right now: under its old or its new name.
    std::map<std::string, std::string> location;
    for (const JSValue& entry : directories) {
        const std::string& from = *entry["from"]->string();
        const std::string& to = *entry["to"]->string();
        const auto atFrom = optionalStat(NodePath::join({destination, from}));
        const auto atTo = optionalStat(NodePath::join({destination, to}));
        // Exactly one of the two names must exist; both or neither stops the move. If an earlier
        // run renamed the first of two folders, the first is found at its "to" name and the second
        // at "from", and location records each as found.
        if (atFrom.has_value() == atTo.has_value()) fail();
        const CoreFileMetadata& found = atFrom ? *atFrom : *atTo;
        if (!ownedFolder(found, user) || !matchesQueue(*journal, found, from)) fail();
        location[from] = atFrom ? from : to;
    }

    assertInactive(destination, appData);

    const JSValue* speakerEntry = nullptr;
    for (const JSValue& entry : files) {
        if (*entry["path"]->string() == speakerManifestEntry) speakerEntry = &entry;
    }
    if (speakerEntry) {
        const Bytes old = decode((*speakerEntry)["original"]);
        const Bytes replacement = decode((*speakerEntry)["replacement"]);
        const Bytes current = readSpeakerManifest(NodePath::join({destination, speakerManifestEntry}));
        // The replacement is accepted as well as the original because an earlier run may already
        // have rewritten the manifest. This check comes before any file in the profile is changed.
        if (current != old && current != replacement) fail();
        speakers.verifyRelocated(old, source, destination);
    }

    journal->set("phase", JSValue("moved"));
    appendJournal(journalPath, *journal);

    const std::string backupFolder = NodePath::join({destination, ".profile-migration-backup"});
    // Must exist before the two calls below, since both the lock and the rewritten files are
    // backed up into it. The directory check covers a folder left by an earlier run as well as a
    // new one.
    if (!optionalStat(backupFolder)) fileSystem.createDirectory(backupFolder);
    directory(backupFolder);

    std::optional<JSObject> expectedLock;
    if (const JSValue* lock = journal->get("appearanceLock")) expectedLock = *lock->object();
    // An empty expectedLock means no lock was recorded when the move was prepared, and a lock
    // found now then stops the move.
    retireAppearanceLock(destination, expectedLock);

    // Files are rewritten before the queue folders are renamed, because location describes where
    // the folders were when it was filled. Swapping the two calls would send rewrites to old names
    // that no longer exist.
    rewriteFiles(files, directories, location, destination, backupFolder);
    moveQueueFolders(*journal, directories, destination, user);

    if (speakerEntry) speakers.verifyRelocated(decode((*speakerEntry)["original"]), source, destination);

    // Written only after all rewrites and renames are done, since a later run that reads
    // "complete" no longer looks at the files or directories lists.
    journal->set("phase", JSValue("complete"));
    appendJournal(journalPath, *journal);
    repairMovedSpeakerRuntime(source, destination, appData);
    removeEmptyLegacyParent(source);
    return destination;
}

// The journal of a move not yet begun: the source's and queue folders'
// identities, its snapshot and the planned rewrites, written before anything
// moves.
JSObject DesktopProfileMigration::preparedJournal(const std::string& source, const std::string& destination,
                                                  const std::string& appData, const std::string& journalPath) const {
    if (optionalStat(destination)) fail();
    directory(NodePath::dirname(source));
    const CoreFileMetadata sourceMetadata = directory(source);
    const std::optional<JSObject> appearanceLock = assertInactive(source, appData);
    const std::string before = snapshot(source);
    const Plan planned = plan(source, destination);
    // Equal snapshots before and after planning show that the originals held in the plan belong to
    // the recorded snapshot. A difference means something wrote to the profile meanwhile.
    if (snapshot(source) != before) busy();
    JSObject queueInodes;
    JSValue::Array directories;
    for (const auto& [from, to] : planned.directories) {
        const CoreFileMetadata queue = directory(NodePath::join({source, from}));
        // Keyed by the old name, which is how matchesQueue looks it up even after the folder has
        // been renamed.
        queueInodes.set(from, JSValue(JSObject{{"device", JSValue(static_cast<double>(queue.device))},
                                               {"inode", JSValue(static_cast<double>(queue.inode))}}));
        directories.emplace_back(JSObject{{"from", JSValue(from)}, {"to", JSValue(to)}});
    }
    JSValue::Array files(planned.files.begin(), planned.files.end());
    JSObject journal{{"schemaVersion", JSValue(1)},
                     {"source", JSValue(source)},
                     {"destination", JSValue(destination)},
                     {"sourceDevice", JSValue(static_cast<double>(sourceMetadata.device))},
                     {"sourceInode", JSValue(static_cast<double>(sourceMetadata.inode))},
                     {"queueInodes", JSValue(std::move(queueInodes))},
                     {"snapshot", JSValue(before)},
                     {"phase", JSValue("prepared")},
                     {"files", JSValue(std::move(files))},
                     {"directories", JSValue(std::move(directories))}};
    if (appearanceLock) journal.set("appearanceLock", JSValue(*appearanceLock));
    // A new journal passes the same validation as one read back from disk, before it is written.
    validateJournal(journal, source, destination);
    appendJournal(journalPath, journal);
    fire(DesktopProfileMigrationStage::prepared);
    return journal;
}

// Each planned file gets its original backed up once, then its replacement,
// unless it already has it; a file that is neither stops the move.
void DesktopProfileMigration::rewriteFiles(const JSValue::Array& files, const JSValue::Array& directories,
                                           const std::map<std::string, std::string>& location,
                                           const std::string& destination, const std::string& backupFolder) const {
    using namespace move_detail;
    for (const JSValue& entry : files) {
        const std::string& path = *entry["path"]->string();
        std::string relative = path;
        for (const JSValue& move : directories) {
            const std::string& from = *move["from"]->string();
            // Journal paths use the old folder names, so a file in a queue folder is looked up
            // where that folder is now. With from "q/a" already renamed to "q/b", the path
            // "q/a/list.json" becomes "q/b/list.json". A path under no queue folder is used
            // unchanged.
            if (liesUnder(path, from)) {
                relative = NodePath::join({location.at(from), NodePath::relative(from, path)});
                break;
            }
        }
        const std::string file = NodePath::join({destination, relative});
        const Bytes old = decode(entry["original"]);
        const Bytes replacement = decode(entry["replacement"]);
        // Named after the journal path, not the current location, so a later run finds the same
        // backup whether or not the folder has been renamed in between.
        const std::string backup = NodePath::join({backupFolder, sha256(path) + ".original"});
        if (!optionalStat(backup)) {
            publishNew(backup, old);
        } else if (readBytes(backup, 8'388'608) != old) {
            fail();
        }
        const Bytes current = path == speakerManifestEntry ? readSpeakerManifest(file) : readBytes(file, 8'388'608);
        // Already replaced by an earlier run. Testing this before comparing with the original is
        // what lets a half-finished list be run again from the start.
        if (current == replacement) continue;
        if (current != old) fail();
        atomicWrite(file, replacement);
        fire(DesktopProfileMigrationStage::fileWritten);
    }
}

// Each queue folder still under its old name takes its new one.
void DesktopProfileMigration::moveQueueFolders(const JSObject& journal, const JSValue::Array& directories,
                                               const std::string& destination, std::uint32_t user) const {
    using namespace move_detail;
    for (const JSValue& entry : directories) {
        const std::string& from = *entry["from"]->string();
        const std::string& to = *entry["to"]->string();
        const std::string fromPath = NodePath::join({destination, from});
        const std::string toPath = NodePath::join({destination, to});
        const auto atFrom = optionalStat(fromPath);
        const auto atTo = optionalStat(toPath);
        // The state is read from disk again rather than taken from location, under the same rule
        // of exactly one name. A folder already at its new name passes the identity check and is
        // left alone.
        if (atFrom.has_value() == atTo.has_value()) fail();
        const CoreFileMetadata& found = atFrom ? *atFrom : *atTo;
        if (!ownedFolder(found, user) || !matchesQueue(journal, found, from)) fail();
        if (atFrom) {
            fileSystem.rename(fromPath, toPath);
            syncDirectory(NodePath::dirname(toPath));
            fire(DesktopProfileMigrationStage::directoryMoved);
        }
    }
}

// Backs up the recorded lock file, then removes it. That order gives each state on disk one
// meaning: lock present means work remains, lock gone with a backup means an earlier run finished,
// and lock gone without a backup is a failure.
void DesktopProfileMigration::retireAppearanceLock(const std::string& profile,
                                                   const std::optional<JSObject>& expected) const {
    const std::string lock = NodePath::join({profile, ".appearance-write.lock"});
    const bool present = optionalStat(lock).has_value();
    if (!expected) {
        if (present) fail();
        return;
    }
    const Bytes recorded = decode(expected->get("original"));
    const std::string backup =
        NodePath::join({profile, ".profile-migration-backup", sha256(".appearance-write.lock") + ".original"});
    const bool backedUp = optionalStat(backup).has_value();
    if (backedUp && readBytes(backup, 512) != recorded) fail();
    if (!present) {
        if (backedUp) return;
        fail();
    }
    const std::int64_t owner = appearanceLockOwner(recorded);
    const auto device = expected->numberMember("device");
    const auto inode = expected->numberMember("inode");
    // The lock must still be the same file with the same bytes, and its owner must not be alive.
    // The inode comparison catches a lock that was deleted and created again with identical
    // content. A record lacking device or inode counts as changed.
    const auto unchanged = [&] {
        const CoreFileMetadata now = fileSystem.metadata(lock);
        if (!device || !inode || static_cast<double>(now.device) != *device ||
            static_cast<double>(now.inode) != *inode || readBytes(lock, 512) != recorded || host.isAlive(owner))
            busy();
    };
    unchanged();
    if (!backedUp) {
        publishNew(backup, recorded);
        fire(DesktopProfileMigrationStage::appearanceLockBackedUp);
    }
    // Checked a second time because the lock may have been replaced or taken while the backup was
    // being written.
    unchanged();
    fileSystem.remove(lock);
    syncDirectory(profile);
    fire(DesktopProfileMigrationStage::appearanceLockRemoved);
}

// Runs after the move is recorded as complete, so any exception here is swallowed instead of
// turning a finished move into a failure. A parent that still has entries, or is not the user's
// own folder, stays.
void DesktopProfileMigration::removeEmptyLegacyParent(const std::string& source) const noexcept {
    try {
        const std::string parent = NodePath::dirname(source);
        const CoreFileMetadata metadata = fileSystem.metadata(parent);
        if (ownedFolder(metadata, fileSystem.userID()) && fileSystem.entries(parent).empty())
            fileSystem.removeDirectory(parent);
    } catch (...) {
    }
}

}  // namespace orvane
