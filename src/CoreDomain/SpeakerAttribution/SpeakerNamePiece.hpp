#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/NamePassage.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotation.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSegment.hpp"

namespace orvane::SpeakerNameSuggestions {

// One usable passage as naming sees it: the whole passage, the parts a single
// known speaker said, and why it is in doubt.
struct Piece {
    NamePassage passage;             // the whole passage, without a text range
    std::vector<NamePassage> known;  // one per known part, in part order
    // The one speaker of the known parts; absent with none or with several.
    std::optional<std::string> speakerId;
    // "unassigned-speech", "overlapping-speech", "multiple-possible-speakers",
    // in that order, each at most once.
    std::vector<std::string> uncertainty;
};

// A known part counts when it is the passage's only part or comes from a
// measured span. Throws SpeakerAnnotationsInvalid when the annotation does
// not fit the passage.
Piece piece(const SpeakerSegment& segment, const SpeakerAnnotation& annotation);

}  // namespace orvane::SpeakerNameSuggestions
