#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CoreDomain/SpeakerAttribution/NameExchange.hpp"
#include "CoreDomain/SpeakerAttribution/NamePassage.hpp"
#include "CoreDomain/SpeakerAttribution/NameSuggestion.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotation.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSegment.hpp"

namespace orvane::SpeakerNameSuggestions {

// The passages and annotations of a transcript by passage key, in list
// order, built once so that every check of many references stays linear.
class PassageIndex {
public:
    PassageIndex(const std::vector<SpeakerSegment>& segments, const std::vector<SpeakerAnnotation>& annotations);

    // Every segment (annotation) with this source and id, in list order.
    const std::vector<const SpeakerSegment*>& segments(std::string_view source, std::string_view segmentId) const;
    const std::vector<const SpeakerAnnotation*>& annotations(std::string_view source, std::string_view segmentId) const;

private:
    std::unordered_map<std::string, std::vector<const SpeakerSegment*>> segments_;
    std::unordered_map<std::string, std::vector<const SpeakerAnnotation*>> annotations_;
};

// Whether a passage reference is still true of the one final segment it
// names: the whole passage unchanged, or the measured stretch with the same
// text and the same timed runs.
bool passageMatches(const std::vector<SpeakerSegment>& segments, const NamePassage& passage);
bool passageMatches(const PassageIndex& index, const NamePassage& passage);

// Whether an exchange's passages, contexts and doubts still hold. Never
// throws: any failure inside is a mismatch.
bool exchangeMatches(const std::vector<SpeakerSegment>& segments, const std::vector<SpeakerAnnotation>& annotations,
                     const NameExchange& exchange);
bool exchangeMatches(const PassageIndex& index, const NameExchange& exchange);

// Whether a suggestion is well formed and still true of the passages and
// annotations. Never throws: any failure inside is a mismatch.
bool matchesEvidence(const std::vector<SpeakerSegment>& segments, const std::vector<SpeakerAnnotation>& annotations,
                     const NameSuggestion& suggestion);
bool matchesEvidence(const PassageIndex& index, const NameSuggestion& suggestion);

// The inner checks, open for tests. They let SpeakerAnnotationsInvalid and
// the passage-part failures through.
namespace detail {
// A whole passage (known false) or a known part (known true) as recorded.
bool matchesPassage(const PassageIndex& index, const NamePassage& passage, bool known);
// A turn's passages: 1 to 12 of the anchor's source, in time order with gaps
// of at most 2.5 s, holding the anchor, over at most 60 s and 4,000 units.
bool contextMatches(const PassageIndex& index, const std::vector<NamePassage>& context, const NamePassage& anchor);
// The addressing turn rebuilt from its passages still addresses `name` in
// the recorded passage, and the answer still fits its turn.
bool contextualSemanticsMatch(const PassageIndex& index, const NameExchange& exchange, std::string_view name,
                              bool isSelf);
}  // namespace detail

}  // namespace orvane::SpeakerNameSuggestions
