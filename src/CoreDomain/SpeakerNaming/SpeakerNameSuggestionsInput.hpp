#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/TranscriptConversation/ConversationInterval.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotation.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSegment.hpp"

namespace orvane::SpeakerNameSuggestions {

// A name a speaker already has: introduced or saved as a label.
struct ExistingName {
    std::string id;  // the speaker
    std::string name;

    bool operator==(const ExistingName&) const = default;
};

// Everything the suggestion procedure reads.
struct Input {
    std::vector<SpeakerSegment> segments;
    std::vector<SpeakerAnnotation> annotations;           // after user corrections
    std::vector<ConversationInterval> acousticIntervals;  // of the shown attempt
    std::string attemptId;                                // empty without a shown attempt
    std::optional<std::string> transcriptRevisionId;
    std::string transcriptSha256;             // empty when the transcript has none
    std::vector<ExistingName> existingNames;  // one per speaker id
};

}  // namespace orvane::SpeakerNameSuggestions
