#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/Speakers/MeetingSpeakersService.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// What the speaker methods need of transcript composition: the meeting's
// current transcript detail, its republication after a speaker change, and
// the projection of speakers onto an echo-reconciled revision.
class SpeakersCompositionPort {
public:
    virtual ~SpeakersCompositionPort() = default;
    // The detail of "get" with "preferCurrent"; nothing when no transcript is
    // published. Storage failures throw.
    virtual std::optional<JSValue> currentDetail(const std::string& root, const std::string& meetingId) = 0;
    // True when the published transcript changed; storage failures throw.
    virtual bool refreshCurrentTranscript(const std::string& root, const std::string& meetingId,
                                          const std::string& transcriptSha256,
                                          const std::optional<std::string>& transcriptRevisionId) = 0;
    // The completed attempt of the base revision shown on an echo-reconciled
    // revision, or nothing.
    virtual std::optional<JSValue> echoProjection(const std::string& root, const JSValue& detail,
                                                  const JSValue::Array& attempts,
                                                  const MeetingSpeakersService::Inspect& inspect,
                                                  const MeetingSpeakersService::MatchesAudio& matchesAudio) = 0;

    // A port with no composition behind it: nothing is published, refreshed
    // or projected.
    static std::shared_ptr<SpeakersCompositionPort> unconnected();
};

}  // namespace orvane
