#pragma once

#include <string>
#include <vector>

#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 8: recording and transcription. The recording window follows and
// drives the one recording session, reads and changes the recording
// preferences, lists what can be recorded, and checks or prepares speech
// recognition for a language.
class UIRecordingMethods {
public:
    static constexpr const char* recorderUnavailable =
        "The recorder is unavailable. Restart Orvane, then start the recording again.";
    static constexpr const char* recorderStopped =
        "The recorder stopped unexpectedly. Partial audio may be available in the library.";
    static constexpr const char* recordingNotSaved =
        "The recording could not be saved completely. Partial audio has been kept.";
    static constexpr const char* invalidKeep = "Invalid recording safeguard action.";
    static constexpr const char* preferencesUnavailable =
        "Recording preferences are unavailable. Restart Orvane, then choose your sources in Record meeting.";
    static constexpr const char* invalidMicrophone = "Invalid microphone preference request.";
    static constexpr const char* sourcesUnavailable =
        "Unable to list application audio sources. Orvane's local services did not answer.";
    static constexpr const char* microphonesUnavailable = "Microphones could not be listed.";
    static constexpr const char* invalidApplication = "Select an application to check its meeting title.";
    static constexpr const char* invalidLanguage = "Choose a valid transcription language.";
    static constexpr const char* speechUnfinished =
        "The speech readiness check could not finish. Try again after Orvane restarts its local services.";

    // Time-outs of the session calls, in seconds: a start may wait for the
    // whole manual start allowance of the coordinator.
    static constexpr double sessionSeconds = 330;
    static double startSeconds();
    static constexpr double prepareSeconds = 43'200;

    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);
    // Relays an outgoing notification of this family's areas; true when it
    // dealt with it. Runs on the sending thread and must not block.
    static bool heard(UIGatewayHandler& gateway, const std::string& method, const JSObject& params);

    // The canonical locale of a transcription request ({"request": tag of at
    // most 64 UTF-16 units}); otherwise "Choose a valid transcription language.".
    static std::string transcriptionLocale(const UIGatewayHandler& gateway, const JSValue& params);
};

}  // namespace orvane
