/*
 * Carries the texts and codes with which the update methods and their stores fail. There is no
 * separate kind: equality compares message and code, so two failures that share both cannot be
 * told apart.
 */
#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// Every failure of the update methods and their stores.
struct UpdatePreferencesError : CoreRPCFailure {
    // Store failures keep the default code; the handler passes -32602 for refused params.
    UpdatePreferencesError(std::string message, int rpcCode = -32000) : CoreRPCFailure(std::move(message), rpcCode) {}

    friend bool operator==(const UpdatePreferencesError& a, const UpdatePreferencesError& b) noexcept {
        return a.message() == b.message() && a.rpcCode() == b.rpcCode();
    }

    static constexpr const char* directoryNotAbsolute = "The update settings directory must be absolute.";
    static constexpr const char* invalidFile =
        "The saved update settings are invalid. They were not loaded or changed.";
    // Also replaces errors of other types caught in UpdateSettingsFile, so their cause does not
    // reach the caller.
    static constexpr const char* readOrSave =
        "Could not read or save update settings. Check storage permissions and free space, then try again. Existing "
        "settings were kept.";
    static constexpr const char* invalidPreferences = "Choose valid update settings. Settings were not changed.";
    static constexpr const char* invalidChannel = "Choose Daily or Stable. The update channel was not changed.";
};

}  // namespace orvane
