#pragma once

#include <optional>
#include <vector>

#include "CoreDomain/SpeakerNaming/SpeakerNameSuggestionsInput.hpp"
#include "CoreDomain/SpeakerAttribution/NameExchange.hpp"
#include "CoreDomain/SpeakerAttribution/NameSuggestion.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerNameSuggestions.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerNameTurn.hpp"

namespace orvane::SpeakerNameSuggestions {

// Names for speakers from exchanges: a name addressed in one turn and
// answered within seconds by another known speaker supports the name for
// the one who answered; two independent exchanges make a suggestion, each
// checked against the passages before it is returned. Repeated annotation
// keys or passages give no suggestions. Throws SpeakerAnnotationsInvalid when
// a usable passage and its annotation do not fit, and what the conversation
// assembly throws.
std::vector<NameSuggestion> suggestOrThrow(const Input& input);

// The inner steps, open for tests.
namespace detail {
// The exchange of the cue addressed in `addressing` and answered by
// `answering` (the same turn for a self-exchange), or nothing.
std::optional<NameExchange> exchange(const TurnRef& addressing, const TurnRef& answering, const Cue& cue,
                                     const Input& input);
// The evidence, earliest addressing first, whose addressings are pairwise at
// least 10 s apart and in different turn texts.
std::vector<Evidence> independent(const std::vector<Evidence>& evidence);
}  // namespace detail

}  // namespace orvane::SpeakerNameSuggestions
