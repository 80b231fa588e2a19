#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/TranscriptConversation/ConversationPart.hpp"
#include "CoreDomain/TranscriptConversation/ConversationTurn.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerStatus.hpp"

namespace orvane {

// One reading block: a paragraph-sized slice of one turn.
struct ConversationBlock {
    struct ReadingTurn {
        std::string id;                  // the turn's id
        std::string speakerId;           // the turn's speaker
        bool continuesPrevious = false;  // the previous non-aside block is of the same turn
        bool hasUncertainParts = false;  // the whole turn, not only this block

        bool operator==(const ReadingTurn&) const = default;
    };

    std::vector<ConversationPartRef> parts;  // all from `turn`, in order
    std::string source;                      // the turn's
    double startMs = 0;                      // of the first part
    double endMs = 0;                        // of the last part
    std::optional<std::string> speakerId;    // the first known speaker among the parts
    std::optional<SpeakerStatus> speakerStatus;
    std::vector<ConversationPartRef> uncertainParts;  // empty when the turn has no speaker
    std::optional<ReadingTurn> readingTurn;           // exactly when the turn has a speaker
    std::string role;
    std::optional<std::string> asideOf;
    ConversationTurnRef turn;
};

using ConversationBlockRef = std::shared_ptr<ConversationBlock>;

}  // namespace orvane
