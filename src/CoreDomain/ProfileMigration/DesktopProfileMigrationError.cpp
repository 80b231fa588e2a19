/*
 * Builds the three messages a migration can end with. Errors are compared by their text alone, so
 * the three wordings must stay different from each other.
 */
#include "CoreDomain/ProfileMigration/DesktopProfileMigrationError.hpp"

namespace orvane {

DesktopProfileMigrationError DesktopProfileMigrationError::failure() {
    return DesktopProfileMigrationError(
        "Orvane could not move its existing data safely. Your recordings were kept. Quit all older Orvane and Orvane "
        "Dev copies, then reopen Orvane. If this continues, keep both data folders and ask for help; do not replace or "
        "delete either folder.");
}

DesktopProfileMigrationError DesktopProfileMigrationError::busy() {
    return DesktopProfileMigrationError(
        "Orvane needs to move its existing data before opening. Quit all older Orvane and Orvane Dev copies, then "
        "reopen Orvane. Your recordings have not been changed.");
}

// Used when the process list cannot be obtained or holds an impossible pid; a copy that was really
// found is reported as busy instead.
DesktopProfileMigrationError DesktopProfileMigrationError::processCheck() {
    return DesktopProfileMigrationError(
        "Orvane could not verify that older copies are closed. Quit all Orvane and Orvane Dev copies, then reopen "
        "Orvane. Your recordings were kept. If this continues, ask for help before changing either data folder.");
}

}  // namespace orvane
