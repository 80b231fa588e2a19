#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace orvane {

// The durable steps after which the stage observer is called (guardReclaim:
// just before a stale lock is taken over).
enum class DesktopProfileMigrationStage {
    prepared,
    moved,
    fileWritten,
    directoryMoved,
    appearanceLockBackedUp,
    appearanceLockRemoved,
    speakerManifestBackedUp,
    speakerManifestWritten,
    guardReclaim,
};

namespace DesktopProfileMigrationStages {

inline constexpr std::array<DesktopProfileMigrationStage, 9> all = {
    DesktopProfileMigrationStage::prepared,
    DesktopProfileMigrationStage::moved,
    DesktopProfileMigrationStage::fileWritten,
    DesktopProfileMigrationStage::directoryMoved,
    DesktopProfileMigrationStage::appearanceLockBackedUp,
    DesktopProfileMigrationStage::appearanceLockRemoved,
    DesktopProfileMigrationStage::speakerManifestBackedUp,
    DesktopProfileMigrationStage::speakerManifestWritten,
    DesktopProfileMigrationStage::guardReclaim,
};

std::string_view rawValue(DesktopProfileMigrationStage stage) noexcept;
std::optional<DesktopProfileMigrationStage> fromRaw(std::string_view raw) noexcept;

}  // namespace DesktopProfileMigrationStages
}  // namespace orvane
