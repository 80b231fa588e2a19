#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreJS/JSObject.hpp"
#include "CoreDomain/Work/SavedAudioHandoffPorts.hpp"

namespace orvane {

// The action that runs after a new transcript of a saved recording was
// written: publishes it, announces the publication and hands a complete
// transcript to the automatic analysis jobs.
namespace SavedAudioHandoff {

inline constexpr const char* analysisWarning =
    "Transcript saved. Speaker and chapter processing could not start; retry transcript analysis.";

// (root, meeting id, preferred transcript revision id) -> a warning or none.
// Throws the composition's failure unchanged.
using Action = std::function<std::optional<std::string>(const std::string& root, const std::string& meetingId,
                                                        const std::string& preferredRevisionId)>;

Action make(std::shared_ptr<TranscriptPublishing> composition, std::shared_ptr<TranscriptAnalysisJobs> analysisJobs,
            CoreOutput& output);

// True when the saved transcript of the detail object can go to analysis.
bool usable(const JSObject& detail);

// Sends "library.transcriptPublished" {root, meetingId}; a failed send is ignored.
void published(CoreOutput& output, const std::string& root, const std::string& meetingId);

}  // namespace SavedAudioHandoff

}  // namespace orvane
