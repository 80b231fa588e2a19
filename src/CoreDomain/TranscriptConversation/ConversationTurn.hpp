#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/TranscriptConversation/ConversationPart.hpp"

namespace orvane {

// One speaker's uninterrupted contribution within one lane. Assembly appends
// to a turn after making it and settles its speaker and role afterwards;
// callers treat it as read-only.
struct ConversationTurn {
    // ["conversation-v1", source, trackId or null, segmentId, start, startMs]
    // of the first part, as compact JSON text.
    std::string id;
    std::string source;  // of the first part
    std::optional<std::string> speakerId;
    std::vector<ConversationPartRef> parts;
    std::vector<ConversationPartRef> uncertainParts;  // the parts whose status is unknown
    std::string role = "contribution";                // or "aside"
    std::optional<std::string> asideOf;               // the host turn's id, for an aside
    // "start", "attribution", "timing-or-source", "interruption",
    // "conflicting-gap-evidence" or "listener-reaction".
    std::string boundaryReason;
};

using ConversationTurnRef = std::shared_ptr<ConversationTurn>;

}  // namespace orvane
