#pragma once

#include <optional>
#include <string>

#include "CoreDomain/Playback/MeetingAudioCleanupChoice.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// A checked request to re-transcribe one saved meeting.
struct TranscriptReprocessingRequest {
    std::string meetingId;
    std::string locale;                     // canonical tag
    std::optional<JSValue> audioVersionId;  // "original" or a version id, passed on to the audio store
    std::optional<MeetingAudioCleanupChoice> cleanup;
};

}  // namespace orvane
