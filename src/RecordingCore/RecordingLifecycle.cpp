/*
 * Moves a recording's manifest from recording through finalizing to completed or interrupted, and
 * carries its transcription state along. A transition tests its preconditions, calls
 * advanceRevision and then writes the fields; nothing is stored here, so saving the record is up
 * to the caller. Calling beginFinalizing before finalize is optional, since finalize accepts both
 * active statuses. finalize queues a pending transcript when the audio is playable,
 * queueTranscription starts a later attempt, and the two recover functions settle records left
 * active or with unfinished background work.
 */
#include "RecordingCore/RecordingLifecycle.hpp"

#include "RecordingCore/RecordingError.hpp"
#include "RecordingCore/RecordingValidation.hpp"

namespace orvane {

// Both values must lie in 1..maximumSafeInteger, so 5000 bytes with a duration of 0 ms is not
// playable.
bool OrvaneVerifiedAudio::isPlayable() const {
    using OrvaneRecordingValidation::maximumSafeInteger;
    return bytes >= 1 && bytes <= maximumSafeInteger && durationMs >= 1 && durationMs <= maximumSafeInteger;
}

namespace OrvaneRecordingLifecycle {
namespace {

using RS = OrvaneRecordingStatus;
using TS = OrvaneTranscriptionStatus;
using CS = OrvaneBackgroundContinuationStatus;

constexpr const char* audioFileName = "audio.m4a";
constexpr const char* noPlayableAudioMessage = "Orvane could not verify playable audio after recording stopped.";
constexpr const char* interruptedMessage =
    "The recording stopped after an interruption. Start the transcript again when ready.";
constexpr const char* recoveredMessage =
    "Orvane recovered the recording after an interruption. Start transcription again when ready.";
constexpr const char* recoveredWithoutAudioMessage =
    "Orvane recovered the interrupted meeting, but no playable audio was verified.";
constexpr const char* stoppedBeforeBackgroundMessage =
    "Transcription stopped before background work could continue. Try again when you are ready. The recording is "
    "safe.";

// Ready-made states that are copied whole into a record, which also replaces an old reason. Only
// refused carries a reason.
const OrvaneBackgroundContinuationState submitting{CS::submitting};
const OrvaneBackgroundContinuationState submitted{CS::submitted};
const OrvaneBackgroundContinuationState finished{CS::completed};
const OrvaneBackgroundContinuationState refused{CS::unavailable, OrvaneBackgroundContinuationReason::unavailable};

bool isActive(RS status) { return status == RS::recording || status == RS::finalizing; }

// Gives null both for absent audio and for audio that fails isPlayable(). The pointer refers into
// the caller's optional, so it is valid only as long as that is.
const OrvaneVerifiedAudio* playable(const std::optional<OrvaneVerifiedAudio>& audio) {
    return audio && audio->isPlayable() ? &*audio : nullptr;
}

// Writes the three audio fields together so that they agree: either all describe the verified
// file, or the duration is 0 and name and size are absent.
void setAudio(OrvanePersistedRecording& recording, const OrvaneVerifiedAudio* audio) {
    if (audio) {
        recording.setDurationMs(audio->durationMs);
        recording.setAudioFile(std::string(audioFileName));
        recording.setAudioBytes(audio->bytes);
    } else {
        recording.setDurationMs(0);
        recording.setAudioFile(std::nullopt);
        recording.setAudioBytes(std::nullopt);
    }
}

}  // namespace

void beginFinalizing(OrvanePersistedRecording& recording) {
    // A second call throws, because the status is finalizing by then.
    if (recording.recordingStatus() != RS::recording) throw OrvaneRecordingError::noActiveRecording();
    // Comes before the other writes, so if it throws, the status is still unchanged.
    OrvaneRecordingValidation::advanceRevision(recording);
    recording.setRecordingStatus(RS::finalizing);
}

void finalize(OrvanePersistedRecording& recording, OrvaneRecordingStatus status, const std::string& endedAt,
              const std::optional<OrvaneVerifiedAudio>& verifiedAudio, const std::string& attemptId) {
    // The record must still be active, and the requested end must be one of the two final
    // statuses; asking for finalizing throws.
    if (!isActive(recording.recordingStatus()) || (status != RS::completed && status != RS::interrupted)) {
        throw OrvaneRecordingError::noActiveRecording();
    }
    OrvaneRecordingValidation::advanceRevision(recording);
    recording.setEndedAt(endedAt);
    auto& transcription = recording.transcription();
    // Only a pending transcript is moved by finalize. Any other state, such as unavailable, is
    // kept while the recording itself is closed.
    const bool pending = transcription.status() == TS::pending;
    const OrvaneVerifiedAudio* audio = playable(verifiedAudio);
    if (!audio) {
        // Without playable audio the requested status is overridden: completed with a duration of
        // 0 ms is stored as interrupted, with no audio file.
        recording.setRecordingStatus(RS::interrupted);
        setAudio(recording, nullptr);
        if (pending) {
            transcription.setStatus(TS::failed);
            transcription.setMessage(std::string(noPlayableAudioMessage));
            transcription.setBackgroundContinuation(std::nullopt);
        }
        return;
    }
    recording.setRecordingStatus(status);
    setAudio(recording, audio);
    if (!pending) return;
    if (status == RS::completed) {
        transcription.setStatus(TS::queued);
        // The attempt id is stored only when a transcript is really queued; on the other paths the
        // argument goes unused.
        recording.setTranscriptionAttemptId(attemptId);
        transcription.setBackgroundContinuation(submitting);
    } else {
        transcription.setStatus(TS::failed);
        transcription.setMessage(std::string(interruptedMessage));
        transcription.setBackgroundContinuation(std::nullopt);
    }
}

// Accepts a transcription in any status, so a failed or completed one can be run again. What the
// last attempt left behind (message, progress, segment count) is cleared, and the new attempt id
// replaces the old one.
void queueTranscription(OrvanePersistedRecording& recording, const std::string& attemptId) {
    const RS status = recording.recordingStatus();
    if (status != RS::completed && status != RS::interrupted) throw OrvaneRecordingError::noActiveRecording();
    // finalize and recoverInterrupted leave the file absent when no playable audio was verified,
    // so such a recording cannot be queued.
    if (!recording.audioFile()) throw OrvaneRecordingError::recordingFileMissing();
    OrvaneRecordingValidation::advanceRevision(recording);
    auto& transcription = recording.transcription();
    transcription.setStatus(TS::queued);
    transcription.setMessage(std::nullopt);
    transcription.setProgress(std::nullopt);
    transcription.setSegmentCount(std::nullopt);
    recording.setTranscriptionAttemptId(attemptId);
    transcription.setBackgroundContinuation(submitting);
}

void recoverInterrupted(OrvanePersistedRecording& recording, const std::string& endedAt,
                        const std::optional<OrvaneVerifiedAudio>& verifiedAudio) {
    if (!isActive(recording.recordingStatus())) throw OrvaneRecordingError::noActiveRecording();
    OrvaneRecordingValidation::advanceRevision(recording);
    recording.setEndedAt(endedAt);
    recording.setRecordingStatus(RS::interrupted);
    // Playable audio is kept although the recording ends as interrupted, which lets
    // queueTranscription accept it later.
    const OrvaneVerifiedAudio* audio = playable(verifiedAudio);
    setAudio(recording, audio);
    auto& transcription = recording.transcription();
    const TS status = transcription.status();
    // A completed, failed or unavailable transcript stays as it is; by now the recording's own
    // status, end and audio have been updated.
    if (status != TS::pending && status != TS::queued && status != TS::processing) return;
    transcription.setStatus(TS::failed);
    transcription.setMessage(std::string(audio ? recoveredMessage : recoveredWithoutAudioMessage));
    transcription.setProgress(std::nullopt);
    transcription.setSegmentCount(std::nullopt);
    // The new continuation is derived from the stored one, so it is read here before being
    // replaced.
    transcription.setBackgroundContinuation(
        OrvaneRecordingValidation::terminalBackgroundContinuation(transcription.backgroundContinuation()));
}

bool recoverTranscription(OrvanePersistedRecording& recording, bool hasPendingTask) {
    // With no attempt id there is nothing to recover; the revision stays the same.
    if (!recording.transcriptionAttemptId()) return false;
    auto& transcription = recording.transcription();
    const TS status = transcription.status();
    // With a pending task the transcript goes back to queued, even from processing, and its
    // partial progress is dropped. It is then still queued, so a further call changes the record
    // and raises the revision again.
    if (status == TS::queued || status == TS::processing) {
        OrvaneRecordingValidation::advanceRevision(recording);
        transcription.setProgress(std::nullopt);
        transcription.setSegmentCount(std::nullopt);
        if (hasPendingTask) {
            transcription.setStatus(TS::queued);
            transcription.setMessage(std::nullopt);
            transcription.setBackgroundContinuation(submitted);
        } else {
            transcription.setStatus(TS::failed);
            transcription.setMessage(std::string(stoppedBeforeBackgroundMessage));
            transcription.setBackgroundContinuation(refused);
        }
        return true;
    }
    const auto& continuation = transcription.backgroundContinuation();
    // The transcript is already settled and only its continuation is still at submitting. Just
    // that is closed, leaving status and message alone; a repeated call then finds nothing to do
    // and returns false.
    if ((status == TS::completed || status == TS::failed) && continuation && continuation->status() == CS::submitting) {
        OrvaneRecordingValidation::advanceRevision(recording);
        transcription.setBackgroundContinuation(hasPendingTask ? finished : refused);
        return true;
    }
    return false;
}

}  // namespace OrvaneRecordingLifecycle
}  // namespace orvane
