#pragma once

#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// What the recording controller tells its observer, each right after the
// wire notification of the same name: "recording.levels",
// "recording.microphoneHealth", "recording.transcription", "recording.ended".
struct RecordingControllerEvent {
    enum class Kind { levels, microphoneHealth, transcription, ended };

    Kind kind = Kind::levels;
    std::string sessionId;
    double microphone = 0;              // levels
    double systemAudio = 0;             // levels
    std::string status;                 // microphoneHealth
    JSValue event;                      // transcription
    std::optional<std::string> source;  // ended: "microphone" or "system-audio"
    std::string message;                // ended
};

}  // namespace orvane
