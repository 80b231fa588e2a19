#pragma once

#include <optional>

#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptSnapshotError.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Transcript snapshots. This part reduces the enrichment of a revision to
// what a frozen snapshot needs to reproduce its document: the selected
// attempts, the attempts they depend on, and the overrides, labels and
// corrections that still apply to them. Pure functions; every failure is a
// TranscriptSnapshotError.
class TranscriptSnapshotStore {
public:
    // {"speakers"?, "chapters"?, "topics"?, "issues"?} of the enrichment,
    // each state compacted, the issues reduced to the three kind names.
    static JSValue compact(const JSValue& enrichment);
    static JSValue compactSpeakers(const JSValue& state);
    static JSValue compactChapters(const JSValue& state);
    static JSValue compactTopics(const JSValue& state);
    // The kept attempt a suggestion names; null without a suggestion.
    static JSValue selectedAttempt(const JSValue::Array& attempts, const JSValue* suggestion);
    // Both truthy and made for the same transcript revision and digest.
    static bool sameSource(const JSValue* a, const JSValue* b);

    // The enrichment with its compact speaker state's annotations and speaker
    // entries rebuilt from the stored document's speaker section, so that a
    // projection reproduces what the document shows.
    static JSValue frozenSpeakerProjection(const JSObject& detail, const JSValue& document,
                                           const std::optional<JSValue>& enrichment);
    // The attribution policy and producer the stored document was made with.
    static TranscriptDocumentBuilder::Policy savedSpeakerPolicy(const JSValue& document);
};

}  // namespace orvane
