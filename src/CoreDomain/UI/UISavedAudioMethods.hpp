#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreDomain/Playback/MeetingAudioCleanupChoice.hpp"
#include "CoreDomain/Recovery/RecordingRecovery.hpp"
#include "CoreDomain/UI/SessionAudio.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 6: playback, audio cleanup, reprocessing and meeting speakers.
class UISavedAudioMethods {
public:
    static constexpr const char* playbackFailed =
        "The saved meeting audio could not be opened. Original recording files have not been changed.";
    // A recovered meeting that its library cannot save yet is played once it is saved.
    static constexpr const char* waitingPlayback(RecordingRecovery::Waiting waiting) {
        switch (waiting) {
            case RecordingRecovery::Waiting::fullDisk:
                return "This recovered recording can be played once Orvane has saved it. It cannot be saved yet "
                       "because its disk is full.";
            case RecordingRecovery::Waiting::diskFault:
                return "This recovered recording can be played once Orvane has saved it. It cannot be saved yet "
                       "because its disk reported an error.";
            case RecordingRecovery::Waiting::fileInTheWay:
                break;
        }
        return "This recovered recording can be played once Orvane has saved it. It cannot be saved yet because "
               "another file is in the way at transcript.json in the meeting's folder.";
    }
    static constexpr const char* cleanupFailed =
        "Audio cleanup could not finish. Your original recording is unchanged.";
    static constexpr const char* storesClosed =
        "The meeting audio store is not open. Reopen the library with its audio stores and try again.";
    static constexpr const char* reconcileClosed =
        "Transcript reconciliation is already running or the library is closing. Wait and try again.";
    static constexpr const char* reconcileFailed =
        "Transcript reconciliation could not finish. Your original audio and transcript are unchanged. Reload the "
        "meeting and try again.";
    static constexpr std::size_t mostEnded = 32;

    enum class JobKind { reprocessing, speakers };
    using Body = std::function<JSValue(const std::string& root, const SessionAudio& audio)>;

    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);
    // Relays an outgoing notification of this family's areas; true when it
    // dealt with it. Runs on the sending thread and must not block.
    static bool heard(UIGatewayHandler& gateway, const std::string& method, const JSObject& params);

    // The saved-audio road: open library and audio, a generation lease, the
    // library checked again, then `body`. A refused lease fails with `busy`,
    // or with the lease's own message when none is given.
    static JSValue savedAudio(UIGatewayHandler& gateway, const std::string& closed,
                              const std::optional<std::string>& busy, const Body& body);
    // Records a started job unless it has already ended; true when the window
    // still has `root` open.
    static bool recordJob(UIGatewayHandler& gateway, JobKind kind, const std::string& jobId, const std::string& root);
    // The job left both sets and is among the last ended ids.
    static void endJob(UIGatewayHandler& gateway, const std::string& jobId);
    // Entries 7 to 19: reprocessing, speakers and speaker names.
    static std::vector<CoreMethod> jobEntries(UIGatewayHandler& gateway);
    // {"warning"?, "completed"?: {"id", "bytes", "selected"}}.
    static JSValue choiceJSON(const MeetingAudioCleanupChoice& choice);
};

}  // namespace orvane
