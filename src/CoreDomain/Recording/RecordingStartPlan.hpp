#pragma once

#include <optional>
#include <string>

#include "CoreDomain/Recording/SystemAudioCapture.hpp"
#include "CoreProtocol/Generated/Recording.hpp"

namespace orvane {

// A "recording.start" request once checked: what the controller records.
struct RecordingStartPlan {
    static constexpr std::size_t maximumTitleCharacters = 200;
    static constexpr std::int64_t maximumLocaleUnits = 64;

    // Throws RecordingError (-32602) with the first rule the request breaks.
    explicit RecordingStartPlan(const RecordingStartRequest& request);

    std::string title;  // trimmed
    RecordingArtifactTitleOrigin titleOrigin = RecordingArtifactTitleOrigin::unknown;
    RecordingArtifactCaptureMode captureMode = RecordingArtifactCaptureMode::allSystem;
    std::optional<RememberedRecordingApplication> captureTarget;
    SystemAudioCapture::Selection selection;
    std::optional<std::string> microphoneID;
    std::optional<std::string> transcriptionLocale;  // canonical
    std::string libraryDirectory;

    // Begins with "/", holds no NUL and no "." or ".." piece.
    static bool isAbsoluteDirectory(const std::string& path);
};

}  // namespace orvane
