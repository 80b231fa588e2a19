#pragma once

#include <optional>
#include <string>

namespace orvane {

// The recording session as the meeting assistant sees it.
struct AssistantRecordingState {
    // "idle", "preparing", "recording", "stopping" or "error".
    std::string phase = "idle";
    std::optional<std::string> sessionId;
    // "all-system" or "selected-app".
    std::optional<std::string> captureMode;
    // The application captured in "selected-app" mode.
    std::optional<std::string> captureTargetId;

    friend bool operator==(const AssistantRecordingState&, const AssistantRecordingState&) = default;
};

}  // namespace orvane
