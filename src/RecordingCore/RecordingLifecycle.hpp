#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "RecordingCore/RecordingModels.hpp"

namespace orvane {

// What the caller verified about the recorded audio file.
struct OrvaneVerifiedAudio {
    std::int64_t bytes = 0;
    std::int64_t durationMs = 0;

    bool isPlayable() const;
    friend bool operator==(const OrvaneVerifiedAudio&, const OrvaneVerifiedAudio&) = default;
};

// State transitions of one manifest. Each checks every precondition before it
// changes anything, raises the revision by one when it changes the record,
// and throws OrvaneRecordingError on failure with the record untouched.
namespace OrvaneRecordingLifecycle {

void beginFinalizing(OrvanePersistedRecording& recording);
void finalize(OrvanePersistedRecording& recording, OrvaneRecordingStatus status, const std::string& endedAt,
              const std::optional<OrvaneVerifiedAudio>& verifiedAudio, const std::string& attemptId);
void queueTranscription(OrvanePersistedRecording& recording, const std::string& attemptId);
void recoverInterrupted(OrvanePersistedRecording& recording, const std::string& endedAt,
                        const std::optional<OrvaneVerifiedAudio>& verifiedAudio);
// True when the record changed.
bool recoverTranscription(OrvanePersistedRecording& recording, bool hasPendingTask);

}  // namespace OrvaneRecordingLifecycle
}  // namespace orvane
