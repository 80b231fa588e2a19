/*
 * Splits one annotated segment into parts and sorts them for naming: known parts become passages
 * of their own, and the rest survive only as doubts. The speaker is set only when the kept parts
 * agree on one.
 */
#include "CoreDomain/SpeakerAttribution/SpeakerNamePiece.hpp"

#include <algorithm>

#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::SpeakerNameSuggestions {

Piece piece(const SpeakerSegment& segment, const SpeakerAnnotation& annotation) {
    const std::vector<MeetingSpeakerAttribution::PassagePart> parts =
        MeetingSpeakerAttribution::passageParts(segment, annotation);
    Piece made;
    made.passage = NamePassage{segment.source, segment.id,   annotation.speakerId, segment.startMs,
                               segment.endMs,  segment.text, std::nullopt};
    bool unknown = false;
    bool overlap = false;
    std::vector<std::string> speakers;
    for (const auto& part : parts) {
        unknown = unknown || part.status == SpeakerStatus::unknown;
        overlap = overlap || part.status == SpeakerStatus::overlap;
        if (part.status != SpeakerStatus::known || !part.speakerId || part.speakerId->empty()) continue;
        // Among several parts, only a measured one has ends of its own that a later check can
        // confirm.
        if (parts.size() != 1 && !part.measured) continue;
        std::optional<NamePassage::TextRange> range;
        // A sole part that was not measured keeps no range, the form matchesPassage accepts only
        // for a passage with one part.
        if (part.measured) range = NamePassage::TextRange{part.start, part.end};
        made.known.push_back(NamePassage{segment.source, segment.id, part.speakerId, part.startMs, part.endMs,
                                         JSText::slice(segment.units, part.start, part.end), range});
        if (std::find(speakers.begin(), speakers.end(), *part.speakerId) == speakers.end()) {
            speakers.push_back(*part.speakerId);
        }
    }
    if (unknown) made.uncertainty.emplace_back("unassigned-speech");
    if (overlap) made.uncertainty.emplace_back("overlapping-speech");
    // Parts by A, B and A give two distinct speakers, hence a doubt and no speakerId.
    if (speakers.size() >= 2) {
        made.uncertainty.emplace_back("multiple-possible-speakers");
    } else if (speakers.size() == 1) {
        made.speakerId = speakers.front();
    }
    return made;
}

}  // namespace orvane::SpeakerNameSuggestions
