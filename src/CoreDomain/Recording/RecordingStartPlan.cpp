/*
 * Turns a recording start request into checked fields in one pass, where each step tests a part of
 * the request before storing it. Text rules come from RecordingText, source ids from
 * CaptureSources and language tags from TranscriptLocale, while isAbsoluteDirectory judges the
 * library path last. A throw leaves no plan behind, so members may be assigned before the later
 * checks have run.
 */
#include "CoreDomain/Recording/RecordingStartPlan.hpp"

#include "CoreDomain/Recording/CaptureSources.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/Recording/RecordingText.hpp"
#include "CoreDomain/Transcripts/TranscriptLocale.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

RecordingStartPlan::RecordingStartPlan(const RecordingStartRequest& request) {
    title = JSText::trim(request.title);
    if (!RecordingText::visible(title) || RecordingText::characters(title) > maximumTitleCharacters) {
        throw RecordingError::invalid("Recording title must be between 1 and 200 characters.");
    }
    if (request.titleOrigin.isPresent()) {
        // The request's enum and the artifact's enum are joined by their raw text. The result is
        // dereferenced directly, so each request value needs an artifact value with the same text.
        titleOrigin = *recordingArtifactTitleOriginFromRawValue(rawValue(request.titleOrigin.value()));
    }
    captureMode = *recordingArtifactCaptureModeFromRawValue(rawValue(request.captureMode));
    const char* mismatch = "The recording mode and capture target do not match.";
    // The target must be present exactly when one application is recorded. A stray target in the
    // other mode is refused too, not ignored.
    if (captureMode == RecordingArtifactCaptureMode::selectedApp) {
        if (!request.captureTarget.isPresent()) throw RecordingError::invalid(mismatch);
        const RememberedRecordingApplication& target = request.captureTarget.value();
        // The id reaches the companion's command line, so it must be a source id.
        if (!RecordingText::visible(target.name) || !CaptureSources::isSourceId(target.id)) {
            throw RecordingError::invalid("Invalid recording capture target.");
        }
        captureTarget = target;
        selection = SystemAudioCapture::Selection::application(target.id);
    } else {
        if (request.captureTarget.isPresent()) throw RecordingError::invalid(mismatch);
        selection = SystemAudioCapture::Selection::allSystem();
    }
    if (request.microphoneId.isPresent()) {
        if (!RecordingText::visible(request.microphoneId.value())) throw RecordingError::invalid("Invalid microphone.");
        microphoneID = request.microphoneId.value();
    }
    if (request.transcriptionLocale.isPresent()) {
        const std::string& locale = request.transcriptionLocale.value();
        std::optional<std::string> canonical;
        // The length is tested first, so canonical never sees more than 64 units. A tag that is
        // too long leaves the optional empty and ends in the same error as an unknown one.
        if (JSText::length(locale) <= maximumLocaleUnits) canonical = TranscriptLocale::canonical(locale);
        if (!canonical) throw RecordingError::invalid("Choose a valid transcription language.");
        transcriptionLocale = std::move(canonical);
    }
    if (!isAbsoluteDirectory(request.libraryDirectory)) {
        throw RecordingError::invalid("The library directory must be an absolute path.");
    }
    libraryDirectory = request.libraryDirectory;
}

bool RecordingStartPlan::isAbsoluteDirectory(const std::string& path) {
    // POSIX never expands "~", so only "/" makes a path absolute here.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    // The bound includes size() so that the piece after the last slash is tested: "/a/.." yields
    // "", "a" and "..", and fails on the third. Empty pieces pass, so "/a/" and "//a" are
    // accepted.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view piece(path.data() + start, end - start);
        if (piece == "." || piece == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace orvane
