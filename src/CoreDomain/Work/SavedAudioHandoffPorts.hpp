#pragma once

#include <optional>
#include <string>

#include "CoreJS/JSObject.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// What the saved-audio hand-off needs of transcript composition: publication
// of a meeting's current transcript.
class TranscriptPublishing {
public:
    struct Publication {
        // The meeting's detail object.
        JSObject detail;
        // True when this call published a transcript.
        bool published = false;
    };

    virtual ~TranscriptPublishing() = default;
    // Publishes the meeting's current transcript in the library, preferring
    // the given revision. Throws the library's error; nothing is published then.
    virtual Publication publishCurrentTranscript(const std::string& root, const std::string& meetingId,
                                                 const std::optional<std::string>& preferredRevisionId) = 0;
};

// What the saved-audio hand-off needs of the automatic analysis jobs.
class TranscriptAnalysisJobs {
public:
    virtual ~TranscriptAnalysisJobs() = default;
    // Records that the meeting's transcript is ready for its analysis jobs
    // and wakes their dispatcher. Throws when the queue cannot record it.
    virtual void prepareTranscript(const std::string& root, const std::string& meetingId,
                                   const std::optional<std::string>& transcriptRevisionId) = 0;
};

}  // namespace orvane
