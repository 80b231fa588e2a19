/*
 * Pairs the fixed, user-facing texts of the appearance area with an RPC code in a single error
 * type. The texts are plain constants and carry no code, so the place that throws picks both, and
 * the code is -32000 unless another is passed. Many texts promise what happened to the saved file,
 * which makes the choice of constant depend on how far an operation got before it failed.
 */
#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// Every failure of the appearance area: -32602 for a malformed request,
// -32000 for everything else. The messages tell the user what survived.
struct AppearanceStoreError : CoreRPCFailure {
    // A malformed request must pass -32602 explicitly; leaving the argument out reports it as
    // -32000.
    AppearanceStoreError(std::string message, int rpcCode = -32000) : CoreRPCFailure(std::move(message), rpcCode) {}

    // Text and code both count: invalidRequest with -32602 differs from invalidRequest with
    // -32000.
    friend bool operator==(const AppearanceStoreError& a, const AppearanceStoreError& b) noexcept {
        return a.message() == b.message() && a.rpcCode() == b.rpcCode();
    }

    // Requests and documents.
    static constexpr const char* invalidRequest = "The appearance request is invalid.";
    static constexpr const char* unsupportedFields = "The appearance request contains unsupported fields.";
    static constexpr const char* reloadBeforeSaving = "Reload appearance settings before saving changes.";
    static constexpr const char* unsupportedValue = "The appearance settings contain an unsupported value.";
    static constexpr const char* duplicateDecoration = "Decoration IDs must be unique.";
    static constexpr const char* tooManyPoints = "The drawing contains too many points.";

    // The store.
    static constexpr const char* directoryNotAbsolute = "The appearance settings directory must be absolute.";
    // Covers a folder or file of the wrong type, and promises that nothing was changed there.
    static constexpr const char* notRegular =
        "The appearance settings location is not a regular file or folder. Defaults are shown; the existing location "
        "has not been changed. Check the application settings folder, then reload appearance.";
    static constexpr const char* notAccessible =
        "Appearance settings could not be accessed. Defaults are shown without changing the saved file. Check storage "
        "permissions and free space, then reload appearance.";
    // Points the user to a reset, so it fits only a state that a reset accepts; see
    // onlyDamagedResets.
    static constexpr const char* damaged =
        "Saved appearance settings could not be read. Defaults are shown without changing the saved file. Reset "
        "appearance to preserve a backup and save defaults.";
    // The lock file's name is spelled out here and in lockNotReleased, so renaming that file means
    // changing both texts.
    static constexpr const char* lockHeld =
        "Another Orvane instance is saving appearance, or a previous save was interrupted. Your changes were not "
        "saved. Wait for that save to finish, then try Save appearance again. If this continues, save other work and "
        "quit all Orvane instances before asking for help recovering .appearance-write.lock in the application "
        "settings folder.";
    // Says the previous settings are unchanged, which holds only until the new file is in place. A
    // later failure needs notVerified, changedWhileSaving or lockNotReleased, which make no such
    // promise.
    static constexpr const char* couldNotSave =
        "Appearance changes could not be saved. The previous settings are unchanged. Check storage permissions and "
        "free space, then try again.";
    static constexpr const char* lockNotReleased =
        "Appearance may already be saved, but its save lock could not be released. Keep your changes and reload "
        "appearance to check the saved state. If saving stays blocked, quit all Orvane instances before recovering "
        ".appearance-write.lock in the application settings folder.";
    static constexpr const char* tooLarge = "Appearance settings are too large to save.";
    static constexpr const char* changedSinceLoaded =
        "Appearance settings changed since they were loaded. Your changes were not saved. Reload appearance before "
        "trying again.";
    static constexpr const char* notWritable =
        "Appearance settings are not writable. Reload appearance or explicitly reset the saved settings before saving "
        "changes.";
    // For a document already written whose check failed; the user is told to reload first because
    // either content may be on disk.
    static constexpr const char* notVerified =
        "Appearance was written but could not be verified. Keep your changes and reload appearance before saving "
        "again.";
    static constexpr const char* changedWhileSaving =
        "Appearance settings changed again while saving. Keep your changes and reload appearance before trying again.";
    static constexpr const char* onlyDamagedResets =
        "Only a damaged regular appearance file can be reset. The existing location was not changed. Reload "
        "appearance and check its reported issue.";
    // Speaks of "any completed backup" because the failure may come before or after the backup is
    // made; the two texts below state that the backup exists.
    static constexpr const char* resetFailed =
        "Appearance could not be reset. The original settings and any completed backup were preserved. Check storage "
        "permissions and free space, then reload appearance.";
    static constexpr const char* resetNotVerified =
        "Appearance reset could not be verified. The original backup was preserved. Reload appearance before making "
        "more changes.";
    static constexpr const char* changedDuringReset =
        "Appearance settings changed again during reset. The original backup was preserved. Reload appearance before "
        "making more changes.";
};

}  // namespace orvane
