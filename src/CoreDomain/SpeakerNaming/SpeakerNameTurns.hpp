#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "CoreDomain/SpeakerNaming/SpeakerNameSuggestionsInput.hpp"
#include "CoreDomain/TranscriptConversation/ConversationInterval.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerNameTurn.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane::SpeakerNameSuggestions {

// The acoustic intervals of an attempt's completed per-source results, with
// provider speaker ids turned into speaker ids (absent when none matches).
// Throws what SpeakerIdentity::identities throws.
std::vector<ConversationInterval> acousticIntervals(const std::vector<JSValue>& results);

// The pieces grouped into naming turns along the conversation turns of the
// input's passages: cut where a turn would grow too long, too late or too
// wordy or where an unattributed address starts, repeats dropped, sorted by
// time, and a short unattributed lead-in folded into the attributed turn
// after it. Throws what the conversation parts and assembly throw.
std::vector<TurnRef> buildTurns(const std::vector<Piece>& pieces, const Input& input,
                                const std::unordered_map<std::string, SpeakerAnnotation>& annotationsByKey);

}  // namespace orvane::SpeakerNameSuggestions
