#pragma once

#include <functional>
#include <string>
#include <utility>

#include "CoreDomain/Playback/MeetingAudioCleanupChoice.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// What reconciliation borrows from transcript composition and audio cleanup:
// the meeting detail, the current-transcript pin, publication of a revision
// as the current transcript, and the meeting's microphone audio choice. An
// operation left empty fails when it is used.
struct ReconciliationSteps {
    // (root, {"meetingId", "transcriptRevisionId"?}) -> the meeting detail.
    std::function<JSValue(const std::string& root, const JSValue& target)> detail;
    std::function<void(const std::string& root, const std::string& meetingId)> ensureCurrentTranscript;
    // (root, meeting id, revision id) -> (the new detail, whether it was published).
    std::function<std::pair<JSValue, bool>(const std::string& root, const std::string& meetingId,
                                           const std::string& revisionId)>
        publish;
    std::function<MeetingAudioCleanupChoice(const std::string& root, const std::string& meetingId)> cleanup;
};

}  // namespace orvane
