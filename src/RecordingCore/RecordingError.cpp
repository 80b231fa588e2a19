/*
 * Supplies the message stored in each recording error. Payload-free cases go through the public
 * constructor, which looks their sentence up by case; the two cases with caller-supplied text go
 * through their factories, which skip the lookup.
 */
#include "RecordingCore/RecordingError.hpp"

namespace orvane {
namespace {

const char* fixedMessage(OrvaneRecordingError::Case errorCase) {
    using Case = OrvaneRecordingError::Case;
    // There is no default label, so a compiler that checks switches over enums can point out a
    // case added to the enum but not here.
    switch (errorCase) {
        case Case::activeRecordingExists:
            return "Stop the current recording before starting another.";
        case Case::builtInMicrophoneUnavailable:
            return "The built-in iPhone microphone is unavailable. Check connected audio devices and try again.";
        case Case::invalidIdentifier:
            return "Orvane could not identify that recording.";
        case Case::microphonePermissionRequired:
            return "Allow microphone access before recording a meeting.";
        case Case::noActiveRecording:
            return "That recording is no longer active.";
        case Case::playbackInProgress:
            return "Wait for the current playback request to finish.";
        case Case::playbackUnavailable:
            return "Orvane could not play that recording. The original file is unchanged.";
        case Case::recordingDataInvalid:
            return "Orvane could not read that recording\u2019s saved state. The original files are unchanged.";
        case Case::recordingDidNotStart:
            return "Orvane could not start recording.";
        case Case::recordingFileMissing:
            return "The original recording file is unavailable.";
        case Case::recordingNotFound:
            return "Orvane could not find that recording.";
        case Case::transcriptionInProgress:
            return "Wait for the current transcript to finish before starting another recording.";
        // These two have no fixed sentence; their text comes from the factory's caller.
        case Case::backgroundSubmissionFailed:
        case Case::transcriptionNotReady:
            break;
    }
    return "";
}

}  // namespace

// Copies the literal into the error's own string. A text case passed here would lose its
// explanation, so use its factory instead.
OrvaneRecordingError::OrvaneRecordingError(Case errorCase) : case_(errorCase), message_(fixedMessage(errorCase)) {}

OrvaneRecordingError OrvaneRecordingError::backgroundSubmissionFailed(std::string text) {
    // The two-argument constructor is private, and the text is moved into the error unchanged.
    return OrvaneRecordingError(Case::backgroundSubmissionFailed, std::move(text));
}

OrvaneRecordingError OrvaneRecordingError::transcriptionNotReady(std::string text) {
    return OrvaneRecordingError(Case::transcriptionNotReady, std::move(text));
}

}  // namespace orvane
