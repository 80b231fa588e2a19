/*
 * Turns whatever a library operation threw into the one error type its callers see, with a text
 * chosen by cause. storage() rethrows the captured exception and sorts it by catch clause and file
 * error code. Causes the user can act on get their own instructions; the rest fall back to
 * generic(), which names no cause.
 */
#include "CoreDomain/Library/MeetingLibraryError.hpp"

#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"

namespace orvane {

MeetingLibraryError MeetingLibraryError::generic() {
    return MeetingLibraryError(
        "Could not read or update the local meeting library. Check storage permissions and free space, then try "
        "again.");
}

MeetingLibraryError MeetingLibraryError::invalidRequest() {
    return MeetingLibraryError("Invalid meeting library request.");
}

// The order of the clauses matters: MeetingLibraryError derives from CoreRPCFailure, so behind
// that clause its own text would be replaced by the generic one. `error` must hold an exception,
// since rethrowing a null pointer is undefined.
MeetingLibraryError MeetingLibraryError::storage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MeetingLibraryError& known) {
        return known;
    } catch (const CoreFileError& file) {
        switch (file.code()) {
            case CoreFileError::denied:
                return MeetingLibraryError(
                    "Orvane could not access the recordings folder. Open Settings > Meeting storage, then use Choose "
                    "recordings folder to select it again. Allow access if your operating system asks.");
            case CoreFileError::noSpace:
                return MeetingLibraryError(
                    "The recordings drive has no free space. Free up space on that drive, then try again.");
            case CoreFileError::quotaExceeded:
                return MeetingLibraryError(
                    "The storage limit for the recordings folder has been reached. Free up space or increase its "
                    "storage "
                    "allowance, then try again.");
            case CoreFileError::readOnly:
                return MeetingLibraryError(
                    "The recordings folder is on read-only storage. Open Settings > Meeting storage and use Choose "
                    "recordings "
                    "folder to select a writable folder. Existing recordings will not be moved.");
            default:
                // Codes without a text of their own are logged here, because the generic text that
                // goes out no longer tells them apart.
                CoreBoundaryLog::caught("library_storage_failed", "reading or updating the meeting library");
                return generic();
        }
    } catch (const CoreRPCFailure&) {
        // Another store's own error: its boundary has logged it.
        return generic();
    } catch (...) {
        CoreBoundaryLog::caught("library_storage_failed", "reading or updating the meeting library");
        return generic();
    }
}

}  // namespace orvane
