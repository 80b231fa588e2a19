// The speaker-runtime manifest of a moved profile: reading it and repairing
// paths that still point into the older profile.
#include "CoreDomain/ProfileMigration/DesktopProfileMigration.hpp"
#include "CoreDomain/ProfileMigration/MigrationDetail.hpp"
#include "CoreDomain/ProfileMigration/NodePath.hpp"

namespace orvane {

using namespace migration_detail;

// Refuses the manifest before reading it unless it has a single link, no permission bits for group
// or others, and a path that is already canonical. Mode 0600 passes; 0640 leaves 0040 after the
// mask and ends in fail().
DesktopProfileMigration::Bytes DesktopProfileMigration::readSpeakerManifest(const std::string& path) const {
    const CoreFileMetadata metadata = fileSystem.metadata(path);
    if (metadata.links != 1 || (metadata.mode & 0077u) != 0 || fileSystem.canonicalPath(path) != path) fail();
    return readBytes(path, 65'536);
}

// A manifest that is missing or can't be read gives the same empty result as one without old
// paths, so the caller has nothing to repair and returns quietly.
std::optional<DesktopProfileMigration::Bytes> DesktopProfileMigration::legacySpeakerManifestBytes(
    const std::string& path, const std::string& source) const {
    Bytes bytes;
    try {
        fileSystem.metadata(path);
        bytes = readBytes(path, 65'536);
    } catch (...) {
        return std::nullopt;
    }
    if (!SpeakerRuntimeProfileMigration::hasLegacyPaths(bytes, source)) return std::nullopt;
    return bytes;
}

void DesktopProfileMigration::repairMovedSpeakerRuntime(const std::string& source, const std::string& destination,
                                                        const std::string& appData) const {
    const std::string manifest = NodePath::join({destination, "speaker-runtime/manifest.json"});
    if (!legacySpeakerManifestBytes(manifest, source)) return;
    const CoreFileMetadata original = fileSystem.metadata(manifest);
    const std::string backupFolder = NodePath::join({destination, ".profile-migration-backup"});
    // The name comes from the fixed relative path, so a later run looks for the same backup file.
    const std::string backup = NodePath::join({backupFolder, sha256("speaker-runtime/manifest.json") + ".original"});

    Bytes old;
    std::optional<Bytes> rebasedBytes;
    try {
        old = readSpeakerManifest(manifest);
        rebasedBytes = SpeakerRuntimeProfileMigration::rebased(old, source, destination);
        speakers.verifyRelocated(old, source, destination);
    } catch (...) {
        // Before the backup exists nothing was started: leave it as it is.
        if (optionalStat(backup)) fail();
        return;
    }
    if (!rebasedBytes) return;

    assertInactive(destination, appData);
    if (!optionalStat(backupFolder)) fileSystem.createDirectory(backupFolder);
    directory(backupFolder);

    // Compares identity, both times and the bytes with what was taken at the start, so a manifest
    // replaced or edited since then stops the repair instead of being overwritten.
    const auto assertOriginal = [&] {
        const CoreFileMetadata now = fileSystem.metadata(manifest);
        if (!sameIdentity(now, original) || now.modifiedMs != original.modifiedMs ||
            now.changedMs != original.changedMs || readSpeakerManifest(manifest) != old)
            fail();
    };
    assertOriginal();
    if (!optionalStat(backup)) {
        publishNew(backup, old);
    } else if (readSpeakerManifest(backup) != old) {
        // A backup left by an earlier run is kept, and accepted only if it equals the current
        // manifest.
        fail();
    }
    fire(DesktopProfileMigrationStage::speakerManifestBackedUp);
    // The stage observer has just run, so the manifest and the moved assets are both checked again
    // right before the write.
    assertOriginal();
    speakers.verifyRelocated(old, source, destination);
    atomicWrite(manifest, *rebasedBytes);
    fire(DesktopProfileMigrationStage::speakerManifestWritten);
    // Reads the file back under the same strict rules, so the repair ends normally only if the new
    // bytes are in place.
    if (readSpeakerManifest(manifest) != *rebasedBytes) fail();
    speakers.verifyRelocated(old, source, destination);
}

}  // namespace orvane
