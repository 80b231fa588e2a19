#pragma once

#include <functional>
#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// What the cleanup-then-re-transcription flow borrows from transcription,
// transcript composition and the saved-audio hand-off.
struct SavedAudioSteps {
    struct Transcribed {
        JSValue snapshot;  // the job's final snapshot ("phase", "revisionId")
        bool finalText = false;
    };
    // Runs one re-transcription and blocks until it ends.
    std::function<Transcribed(const JSObject& request, const std::function<bool()>& cancelled)> transcribe;
    // The meeting detail for {"meetingId"} or {"meetingId", "preferCurrent": true}.
    std::function<JSObject(const std::string& root, const JSObject& request)> detail;
    std::function<void(const std::string& root, const std::string& meetingId)> ensureCurrentTranscript;
    // Publishes the current transcript preferring the revision and prepares
    // analysis; a message for the user, or none.
    std::function<std::optional<std::string>(const std::string& root, const std::string& meetingId,
                                             const std::string& transcriptRevisionId)>
        handoff;
};

}  // namespace orvane
