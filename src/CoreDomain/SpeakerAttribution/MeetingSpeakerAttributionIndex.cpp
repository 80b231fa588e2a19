// The annotation index, passage parts and the speaker-state match.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotationsInvalid.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSUnicode.hpp"

namespace orvane::MeetingSpeakerAttribution {
namespace annotation_index_detail {

// The limit is inclusive: checkFits accepts 32,768 spans and throws on 32,769, before it builds
// the run set or looks for boundaries.
constexpr std::size_t kMostSpans = 32'768;
// The longest a merged part may span, from its start to the end of the span
// merged into it.
constexpr double kLongestMergedPartMs = 30'000;

// A run or span by start, end, startMs and endMs.
using RunKey = std::tuple<std::int64_t, std::int64_t, double, double>;
struct RunKeyHash {
    std::size_t operator()(const RunKey& key) const noexcept {
        std::size_t hash = std::hash<std::int64_t>()(std::get<0>(key));
        // The hash so far feeds into each step, so the order of the fields counts and swapping
        // start and end usually gives another hash.
        const auto mix = [&](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
        mix(std::hash<std::int64_t>()(std::get<1>(key)));
        mix(std::hash<double>()(std::get<2>(key)));
        mix(std::hash<double>()(std::get<3>(key)));
        return hash;
    }
};

// A speaker id of nothing but blanks counts as no speaker.
bool namesSpeaker(const std::optional<std::string>& speakerId) {
    return speakerId && !JSText::trimView(*speakerId).empty();
}

// A known status with a speaker, or another status without one.
bool wellFormed(SpeakerStatus status, const std::optional<std::string>& speakerId) {
    // The two cases are not mirror images: a known status needs an id with visible text, while any
    // other status refuses even an empty string, because the optional itself must be absent.
    return status == SpeakerStatus::known ? namesSpeaker(speakerId) : !speakerId;
}

// The times and spans of an annotation against its passage.
void checkFits(const SpeakerSegment& passage, const SpeakerAnnotation& annotation) {
    // The times are compared exactly, with no tolerance, so an annotation must carry its passage's
    // doubles unchanged.
    if (annotation.startMs != passage.startMs || annotation.endMs != passage.endMs) throw SpeakerAnnotationsInvalid();
    // Absent spans are valid and end the check here; a list that is present but empty is refused
    // below. passageParts relies on this to have at least one span to work with.
    if (!annotation.spans) return;
    const std::vector<SpeakerSpan>& spans = *annotation.spans;
    if (spans.empty() || spans.size() > kMostSpans) throw SpeakerAnnotationsInvalid();
    // A span must equal one text run in all four values. Without text runs the set stays empty, so
    // any span is refused.
    std::unordered_set<RunKey, RunKeyHash> runs;
    if (passage.textRuns) {
        runs.reserve(passage.textRuns->size());
        for (const SpeakerSegment::Run& run : *passage.textRuns)
            runs.emplace(run.start, run.end, run.startMs, run.endMs);
    }
    // The offsets must be ascending for the binary search below. JSIntl::Unavailable can leave
    // from here, so callers may see more than SpeakerAnnotationsInvalid.
    const std::vector<std::int64_t> boundaries = attributionBoundaries(passage.units);
    const auto isBoundary = [&](std::int64_t offset) {
        return std::binary_search(boundaries.begin(), boundaries.end(), offset);
    };
    std::int64_t previousEnd = 0;
    for (const SpeakerSpan& span : spans) {
        // Spans must follow text order without overlap, though gaps are allowed: after [0, 5) a
        // span may start at 5 or 7 but not at 4. Only known spans have to start and end on
        // boundaries.
        if (span.start < previousEnd || !runs.contains(RunKey{span.start, span.end, span.startMs, span.endMs}) ||
            !wellFormed(span.status, span.speakerId) ||
            (span.status == SpeakerStatus::known && !(isBoundary(span.start) && isBoundary(span.end)))) {
            throw SpeakerAnnotationsInvalid();
        }
        previousEnd = span.end;
    }
}

bool equalText(const std::string* text, std::string_view expected) { return text && *text == expected; }

// Whether both pairs have the same passage key, source + ":" + id, without
// writing either key.
bool sameKey(std::string_view sourceA, std::string_view idA, std::string_view sourceB, std::string_view idB) {
    if (sourceA.size() + idA.size() != sourceB.size() + idB.size()) return false;
    // Equally long sources put the colon at the same place, so the parts can be compared directly.
    if (sourceA.size() == sourceB.size()) return sourceA == sourceB && idA == idB;
    // The character at place k of the joined key. Comparing joined keys matters when an id or
    // source holds a colon: "a" with "b:c" and "a:b" with "c" both give "a:b:c" and count as the
    // same key.
    const auto at = [](std::string_view source, std::string_view id, std::size_t k) {
        return k < source.size() ? source[k] : k == source.size() ? ':' : id[k - source.size() - 1];
    };
    const std::size_t length = sourceA.size() + idA.size() + 1;
    for (std::size_t k = 0; k < length; ++k) {
        if (at(sourceA, idA, k) != at(sourceB, idB, k)) return false;
    }
    return true;
}

}  // namespace annotation_index_detail

std::unordered_map<std::string, SpeakerAnnotation> index(const std::vector<SpeakerSegment>& passages,
                                                         const std::vector<SpeakerAnnotation>& annotations) {
    using namespace annotation_index_detail;
    std::unordered_map<std::string, SpeakerAnnotation> byKey;
    byKey.reserve(annotations.size());
    for (const SpeakerAnnotation& annotation : annotations) {
        if (!wellFormed(annotation.status, annotation.speakerId)) throw SpeakerAnnotationsInvalid();
        // A second annotation with the same key is refused, not merged or overwritten.
        if (!byKey.emplace(annotation.key(), annotation).second) throw SpeakerAnnotationsInvalid();
    }
    if (byKey.size() != passages.size()) throw SpeakerAnnotationsInvalid();
    // As many passages as annotations: each passage must find one of its own.
    std::vector<const SpeakerAnnotation*> found;
    found.reserve(passages.size());
    std::string key;
    for (const SpeakerSegment& passage : passages) {
        // One buffer serves all passages; its spelling must agree with annotation.key(), or the
        // lookup fails.
        key.assign(passage.source).append(":").append(passage.id);
        const auto annotation = byKey.find(key);
        if (annotation == byKey.end()) throw SpeakerAnnotationsInvalid();
        checkFits(passage, annotation->second);
        // The pointers stay valid because nothing is inserted into the map after this loop starts.
        found.push_back(&annotation->second);
    }
    std::sort(found.begin(), found.end());
    // Equal counts and successful lookups do not rule out repeated passages. With annotations a:1
    // and a:2 and two passages a:1, both sizes are 2 and both lookups succeed, but the same entry
    // is found twice.
    if (std::adjacent_find(found.begin(), found.end()) != found.end()) throw SpeakerAnnotationsInvalid();
    return byKey;
}

std::vector<PassagePart> passageParts(const SpeakerSegment& passage, const SpeakerAnnotation& annotation) {
    using namespace annotation_index_detail;
    if (!wellFormed(annotation.status, annotation.speakerId) ||
        !sameKey(annotation.source, annotation.segmentId, passage.source, passage.id)) {
        throw SpeakerAnnotationsInvalid();
    }
    // This runs before the early return below, so bad spans throw even when the result would not
    // use them.
    checkFits(passage, annotation);

    const auto length = static_cast<std::int64_t>(passage.units.size());
    const PassagePart whole{
        0, length, passage.startMs, passage.endMs, annotation.status, annotation.speakerId, annotation.edited, false};
    // An edited annotation or a known speaker for the whole passage takes precedence over its
    // spans.
    if (annotation.edited || annotation.status == SpeakerStatus::known || !annotation.spans) return {whole};

    // A gap has no measured times of its own, so it carries those of the whole passage.
    const auto unknownGap = [&](std::int64_t start, std::int64_t end) {
        return PassagePart{start, end,  passage.startMs, passage.endMs, SpeakerStatus::unknown, std::nullopt,
                           false, false};
    };
    std::vector<PassagePart> parts;
    // All text before the cursor already belongs to a part, except leading blanks, which the first
    // part picks up through start.
    std::int64_t cursor = 0;
    for (const SpeakerSpan& span : *annotation.spans) {
        std::int64_t start = span.start;
        if (cursor < span.start) {
            if (JSUnicode::hasContent(JSText::slice(passage.units, cursor, span.start))) {
                parts.push_back(unknownGap(cursor, span.start));
            } else if (!parts.empty()) {
                // Stretching the previous part over the blanks also makes it touch this span, so
                // the two can still merge below.
                parts.back().end = span.start;
            } else {
                start = cursor;  // the first part takes the leading blank text
            }
        }
        PassagePart* last = parts.empty() ? nullptr : &parts.back();
        // Merging needs the same situation, touching text and no pause. A part starting at 0 ms
        // takes in a span ending at 30,000 ms, but one ending at 30,001 ms opens a new part.
        if (last && last->status == span.status && last->speakerId == span.speakerId && last->end == span.start &&
            !(span.startMs > last->endMs) && span.endMs - last->startMs <= kLongestMergedPartMs) {
            last->end = span.end;
            // Spans are ordered by text, not time, so a later one may end earlier: 0–900 ms joined
            // with 400–700 ms keeps 900.
            last->endMs = std::max(last->endMs, span.endMs);
        } else {
            parts.push_back(
                PassagePart{start, span.end, span.startMs, span.endMs, span.status, span.speakerId, false, true});
        }
        cursor = span.end;
    }
    if (cursor < length) {
        if (JSUnicode::hasContent(JSText::slice(passage.units, cursor, length))) {
            parts.push_back(unknownGap(cursor, length));
        } else {
            // There is a last part here, since checkFits refused an empty list and the first span
            // always adds one.
            parts.back().end = length;
        }
    }
    return parts;
}

bool stateMatches(const JSValue* state, std::string_view meetingId,
                  std::optional<std::string_view> transcriptRevisionId,
                  std::optional<std::string_view> transcriptSha256) {
    using namespace annotation_index_detail;
    if (!state || !state->object()) return false;
    // Only a stale flag that is true rules the state out; an absent one does not.
    if (const JSValue* stale = (*state)["stale"]; stale && stale->boolean().value_or(false)) return false;
    if (!equalText(state->stringMember("meetingId"), meetingId)) return false;
    const JSValue* suggestion = (*state)["suggestion"];
    if (!suggestion || !suggestion->object() || !transcriptSha256 || transcriptSha256->empty()) return false;

    const std::string* suggestedRevision = suggestion->stringMember("transcriptRevisionId");
    // The revisions agree when both are equal or both are absent; one without the other is a
    // mismatch.
    const bool sameRevision =
        suggestedRevision ? transcriptRevisionId && *suggestedRevision == *transcriptRevisionId : !transcriptRevisionId;
    if (sameRevision && equalText(suggestion->stringMember("transcriptSha256"), *transcriptSha256)) return true;

    // The shown attempt carried onto an echo-corrected revision.
    const JSValue* projection = (*state)["projection"];
    const JSValue* reusedFrom = projection ? (*projection)["reusedFrom"] : nullptr;
    if (!reusedFrom || !reusedFrom->object()) return false;
    if (!equalText(suggestion->stringMember("status"), "completed")) return false;
    // Unlike the direct match, this path requires a revision id. The projection must name the
    // shown transcript, and reusedFrom must name the one the suggestion was made for.
    if (!transcriptRevisionId || transcriptRevisionId->empty() ||
        !equalText(projection->stringMember("transcriptRevisionId"), *transcriptRevisionId) ||
        !equalText(projection->stringMember("transcriptSha256"), *transcriptSha256)) {
        return false;
    }
    const std::string* reusedRevision = reusedFrom->stringMember("transcriptRevisionId");
    if (reusedRevision ? !suggestedRevision || *reusedRevision != *suggestedRevision : suggestedRevision != nullptr) {
        return false;
    }
    const JSValue* reusedSha = (*reusedFrom)["transcriptSha256"];
    const JSValue* suggestedSha = (*suggestion)["transcriptSha256"];
    // Two absent hashes count as equal here, as two absent revisions do above.
    return reusedSha && suggestedSha ? *reusedSha == *suggestedSha : !reusedSha && !suggestedSha;
}

}  // namespace orvane::MeetingSpeakerAttribution
