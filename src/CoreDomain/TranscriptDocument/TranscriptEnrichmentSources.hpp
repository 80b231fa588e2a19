#pragma once

#include <functional>
#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// Where the enrichment reader gets a meeting's records; it never opens a file
// itself. Each closure may throw, which ends the reading of the kind that
// called it.
struct TranscriptEnrichmentSources {
    // The meeting's speaker record.
    std::function<JSValue(const std::string& meetingId)> speakers;
    // Whether every record `speakers` answers has passed SpeakerSchemas::record
    // as a whole (the speaker store's reads do), so that its attempts and
    // labels are read without checking them again.
    bool speakersChecked = false;
    // The meeting's chapter record.
    std::function<JSValue(const std::string& meetingId)> chapters;
    // The meeting's topic record.
    std::function<JSValue(const std::string& meetingId)> topics;
    // One stored transcript revision record.
    std::function<JSValue(const std::string& meetingId, const std::string& revisionId)> revision;
    // The meeting detail of one revision (none: the original transcript).
    std::function<JSObject(const std::string& meetingId, const std::optional<std::string>& revisionId)> detail;
    // The inspection of the meeting's saved audio.
    std::function<JSValue(const std::string& meetingId)> inspectAudio;
};

}  // namespace orvane
