#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "CoreDomain/TranscriptConversation/ConversationBlock.hpp"
#include "CoreDomain/TranscriptConversation/ConversationInterval.hpp"
#include "CoreDomain/TranscriptConversation/ConversationPart.hpp"
#include "CoreDomain/TranscriptConversation/ConversationTurn.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotation.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSegment.hpp"

namespace orvane {

// The conversation model of a transcript: the attributed parts of its
// passages, grouped into turns and reading blocks. Pure functions of their
// arguments; they may run on several threads at once.
namespace TranscriptConversation {

// The name of the grouping, also the first element of every turn id.
inline constexpr std::string_view version = "conversation-v1";

struct Result {
    std::vector<ConversationTurnRef> turns;    // by the input position of their first part
    std::vector<ConversationBlockRef> blocks;  // likewise
};

// One part per attributed piece of each passage (one unknown part for a
// passage without annotation, none for an annotation without pieces), the
// passages stably ordered by start then end time. Annotations and chapter
// starts are keyed by source + ":" + passage id; null means none. Throws
// what MeetingSpeakerAttribution::passageParts throws.
std::vector<ConversationPartRef> parts(const std::vector<SpeakerSegment>& passages,
                                       const std::unordered_map<std::string, SpeakerAnnotation>* annotations = nullptr,
                                       const std::unordered_set<std::string>* chapterStarts = nullptr);

// Groups parts (as `parts` gave them) into turns and reading blocks, with the
// diarization's acoustic intervals as evidence. Throws JSIntl::Unavailable
// when a word count is needed and word segmentation cannot be had.
Result assemble(const std::vector<ConversationPartRef>& parts, const std::vector<ConversationInterval>& intervals);

// Final, finite ordered times from 0, a non-empty in-bounds range whose text
// is not only white space.
bool readable(const ConversationPart& part);
// Measured times, or the whole passage (whose own times then apply).
bool exactTiming(const ConversationPart& part);
// The compact JSON text of [source, trackId or null]: one audio track.
std::string lane(const ConversationPart& part);
// The speaker id, untrimmed, of a known part whose id is not blank.
std::optional<std::string> known(const ConversationPart* part);
// The same id where the part holds it, or nullptr: no copy.
const std::string* knownId(const ConversationPart* part);

// How many word-like segments the text holds. Throws JSIntl::Unavailable.
std::int64_t words(std::string_view text);
// Whether the parts together are only a listener's short reaction ("mhm",
// "uh huh", "(laughs)", ...). Throws what `words` throws.
bool reaction(const std::vector<ConversationPartRef>& parts);
// Whether the part's text ends with a sentence mark, closing quotes,
// brackets and white space aside.
bool sentenceEnd(const ConversationPart& part);

// The 16 reaction texts, lower case; built once.
const std::unordered_set<std::string>& reactions();

namespace detail {
// The part by itself may be in a reaction: readable, measured, not an overlap
// and not corrected (the span and the words aside).
bool reactionCandidate(const ConversationPart& part);
// The joined texts of a reaction's parts, once normalised, are one of the
// reaction texts.
bool reactionText(std::string_view joined);
}  // namespace detail

}  // namespace TranscriptConversation
}  // namespace orvane
