#include "CoreDomain/Playback/MeetingAudioError.hpp"

namespace orvane {

MeetingAudioError MeetingAudioError::generic() {
    return MeetingAudioError(
        "Could not read this meeting's saved audio. Check its local recording files and storage permissions.");
}

}  // namespace orvane
