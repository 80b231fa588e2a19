#pragma once

#include <functional>
#include <optional>
#include <string>

#include "CoreDomain/Recording/RecordingControllerEvent.hpp"
#include "CoreProtocol/Generated/Recording.hpp"

namespace orvane {

// The capture engine as a recording session drives it: one capture started,
// stopped or interrupted synchronously, and its events reported to one
// observer (set under the engine's own lock, called outside it).
class RecordingSessionRecorder {
public:
    using Observer = std::function<void(const RecordingControllerEvent&)>;

    virtual ~RecordingSessionRecorder() = default;

    virtual RecordingSession startNow(RecordingStartRequest request) = 0;
    virtual RecordingArtifact stopNow(const std::string& sessionId) = 0;
    // Without an id, every waiting start and the current capture.
    virtual bool interruptNow(std::optional<std::string> sessionId) = 0;
    virtual void setObserver(Observer observer) = 0;
};

}  // namespace orvane
