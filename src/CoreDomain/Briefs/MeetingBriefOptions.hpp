#pragma once

#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/TranscriptConversation/ConversationInterval.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotation.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// What one brief attempt asks of planning; the caller sets every field.
struct MeetingBriefOptions {
    // Conversation grouping input.
    struct Conversation {
        // By source + ":" + segment id; absent without speaker analysis.
        std::optional<std::unordered_map<std::string, SpeakerAnnotation>> annotations;
        std::vector<ConversationInterval> intervals;
    };

    int templateVersion;   // 2 or 3; 3 also asks for a suggested title
    bool transcriptLines;  // one passage per line instead of the JSON prompt
    std::optional<JSValue> speakerContext;
    std::optional<Conversation> conversation;
};

}  // namespace orvane
