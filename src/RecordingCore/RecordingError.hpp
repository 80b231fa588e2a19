/*
 * Pairs an error case with the sentence shown for it, so callers can branch on the case and
 * display the message. Throwing code obtains an error from a static factory named after the case;
 * both parts are then read through accessors. Neither has a setter, though assigning a whole error
 * replaces both.
 */
#pragma once

#include <exception>
#include <string>

namespace orvane {

// The one error set of the recording model; what() is the user-facing sentence.
class OrvaneRecordingError : public std::exception {
public:
    // A new payload-free case also needs a factory below and a sentence in the constructor's
    // lookup.
    enum class Case {
        backgroundSubmissionFailed,
        transcriptionNotReady,
        activeRecordingExists,
        builtInMicrophoneUnavailable,
        invalidIdentifier,
        microphonePermissionRequired,
        noActiveRecording,
        playbackInProgress,
        playbackUnavailable,
        recordingDataInvalid,
        recordingDidNotStart,
        recordingFileMissing,
        recordingNotFound,
        transcriptionInProgress,
    };

    // The text becomes the message as given, so it should already be fit to show to a user.
    static OrvaneRecordingError backgroundSubmissionFailed(std::string text);
    static OrvaneRecordingError transcriptionNotReady(std::string text);
    static OrvaneRecordingError activeRecordingExists() { return OrvaneRecordingError(Case::activeRecordingExists); }
    static OrvaneRecordingError builtInMicrophoneUnavailable() {
        return OrvaneRecordingError(Case::builtInMicrophoneUnavailable);
    }
    static OrvaneRecordingError invalidIdentifier() { return OrvaneRecordingError(Case::invalidIdentifier); }
    static OrvaneRecordingError microphonePermissionRequired() {
        return OrvaneRecordingError(Case::microphonePermissionRequired);
    }
    static OrvaneRecordingError noActiveRecording() { return OrvaneRecordingError(Case::noActiveRecording); }
    static OrvaneRecordingError playbackInProgress() { return OrvaneRecordingError(Case::playbackInProgress); }
    static OrvaneRecordingError playbackUnavailable() { return OrvaneRecordingError(Case::playbackUnavailable); }
    static OrvaneRecordingError recordingDataInvalid() { return OrvaneRecordingError(Case::recordingDataInvalid); }
    static OrvaneRecordingError recordingDidNotStart() { return OrvaneRecordingError(Case::recordingDidNotStart); }
    static OrvaneRecordingError recordingFileMissing() { return OrvaneRecordingError(Case::recordingFileMissing); }
    static OrvaneRecordingError recordingNotFound() { return OrvaneRecordingError(Case::recordingNotFound); }
    static OrvaneRecordingError transcriptionInProgress() {
        return OrvaneRecordingError(Case::transcriptionInProgress);
    }

    // A payload-free case; the two text cases take their text through their factories.
    explicit OrvaneRecordingError(Case errorCase);

    Case errorCase() const noexcept { return case_; }
    const std::string& message() const noexcept { return message_; }
    // The pointer refers to this object's string: it is valid only while the error lives and is
    // not assigned to, so copy the text to keep it longer.
    const char* what() const noexcept override { return message_.c_str(); }

    // The text counts too: two backgroundSubmissionFailed errors with different texts are unequal.
    // To test only the kind of failure, compare errorCase().
    friend bool operator==(const OrvaneRecordingError& a, const OrvaneRecordingError& b) noexcept {
        return a.case_ == b.case_ && a.message_ == b.message_;
    }

private:
    // Private so that outside code cannot attach its own text to a case with a fixed sentence.
    OrvaneRecordingError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {}

    Case case_;
    // Held as a finished string so that what() can hand out a pointer without building anything.
    std::string message_;
};

}  // namespace orvane
