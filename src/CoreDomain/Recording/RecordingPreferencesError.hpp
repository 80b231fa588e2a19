/*
 * Collects the failures of the recording preferences in one error type, pairing a fixed
 * user-facing text with an RPC code chosen where the error is thrown. The texts contain no paths,
 * file contents or system errors.
 */
#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// A failure of the recording preferences: -32602 for the caller's bad input
// and a too-long result, -32000 for everything else.
struct RecordingPreferencesError : CoreRPCFailure {
    RecordingPreferencesError(std::string message, int rpcCode) : CoreRPCFailure(std::move(message), rpcCode) {}

    static constexpr const char* directoryMessage = "The recording preferences directory must be an absolute path.";
    // The promise that nothing was changed holds because the file is read and checked before a
    // save writes anything.
    static constexpr const char* invalidFileMessage =
        "Saved recording preferences are invalid. They were not loaded or changed. Choose your sources in Record "
        "meeting.";
    static constexpr const char* readOrSaveMessage =
        "Could not read or save recording preferences. Choose your sources in Record meeting. Check storage "
        "permissions and free space before trying again.";
    // Thrown with -32602, since it is the caller's microphone or app that pushes the file over its
    // size limit.
    static constexpr const char* tooLongMessage =
        "These recording preferences are too long to save. Choose a different microphone or app.";
    static constexpr const char* modeMessage = "The recording mode could not be remembered.";
    static constexpr const char* applicationMessage =
        "The recorded app could not be remembered. Choose an app for the next recording.";
    static constexpr const char* microphoneMessage = "The microphone preference is invalid.";
};

}  // namespace orvane
