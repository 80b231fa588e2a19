/*
 * Converts migration stages to fixed text names and back. The switch in rawValue is the only name
 * table; fromRaw walks `all` and compares through rawValue, so both directions agree. A new stage
 * needs a case here and an entry in `all`, otherwise its name can't be turned back into a stage.
 */
#include "CoreDomain/ProfileMigration/DesktopProfileMigrationStage.hpp"

namespace orvane::DesktopProfileMigrationStages {

std::string_view rawValue(DesktopProfileMigrationStage stage) noexcept {
    switch (stage) {
        case DesktopProfileMigrationStage::prepared:
            return "prepared";
        case DesktopProfileMigrationStage::moved:
            return "moved";
        case DesktopProfileMigrationStage::fileWritten:
            return "file-written";
        case DesktopProfileMigrationStage::directoryMoved:
            return "directory-moved";
        case DesktopProfileMigrationStage::appearanceLockBackedUp:
            return "appearance-lock-backed-up";
        case DesktopProfileMigrationStage::appearanceLockRemoved:
            return "appearance-lock-removed";
        case DesktopProfileMigrationStage::speakerManifestBackedUp:
            return "speaker-manifest-backed-up";
        case DesktopProfileMigrationStage::speakerManifestWritten:
            return "speaker-manifest-written";
        case DesktopProfileMigrationStage::guardReclaim:
            return "guard-reclaim";
    }
    // Reached only for a value that is none of the enumerators, such as a cast integer.
    return "";
}

// The match is exact: "file-written" gives fileWritten, while "fileWritten" gives nothing.
std::optional<DesktopProfileMigrationStage> fromRaw(std::string_view raw) noexcept {
    for (DesktopProfileMigrationStage stage : all) {
        if (rawValue(stage) == raw) return stage;
    }
    return std::nullopt;
}

}  // namespace orvane::DesktopProfileMigrationStages
