#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/SpeakerAttribution/SpeakerAnnotation.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSegment.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The speaker context of a brief: who spoke each finalized passage, made only
// from a speaker state that belongs to exactly this transcript revision. A
// deterministic function of its inputs, so its digest tells whether a saved
// brief's speaker information is still current.
namespace MeetingBriefSpeakers {

// The re-check of a stored provisional name (SpeakerProvisionalNames::matches).
using ProvisionalCheck =
    std::function<bool(const std::vector<SpeakerSegment>& segments, const std::vector<SpeakerAnnotation>& annotations,
                       const JSValue& speaker, std::string_view attemptId,
                       const std::optional<std::string>& transcriptRevisionId, std::string_view transcriptSha256)>;

// {"schemaVersion","attemptId","labelVersion","passages"}, or nothing when the
// state does not apply. Throws GenerationProviderError; other errors pass.
std::optional<JSValue> context(const JSValue& transcript, std::string_view transcriptSha256,
                               const std::optional<std::string>& transcriptRevisionId, const JSValue* state);

// The same with another provisional-name check, for counting its calls.
std::optional<JSValue> context(const JSValue& transcript, std::string_view transcriptSha256,
                               const std::optional<std::string>& transcriptRevisionId, const JSValue* state,
                               const ProvisionalCheck& provisionalCheck);

}  // namespace MeetingBriefSpeakers
}  // namespace orvane
