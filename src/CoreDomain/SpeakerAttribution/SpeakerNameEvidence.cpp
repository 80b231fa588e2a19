/*
 * Rechecks a stored name suggestion against the transcript as it stands now. The tests run from
 * the suggestion's own fields to its exchanges, then to the passages they cite, and then to the
 * cue read again from the rebuilt addressing turn; one failed test rejects the whole suggestion.
 * Segments and annotations are looked up through a PassageIndex, which holds pointers into the
 * caller's lists, so those lists must outlive it and stay unmoved. The public exchange and
 * suggestion checks turn exceptions into false, while the inner checks let them escape.
 */
#include "CoreDomain/SpeakerAttribution/SpeakerNameEvidence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotationsInvalid.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerNameTurn.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSUnicode.hpp"

namespace orvane::SpeakerNameSuggestions {
namespace evidence_detail {

std::string keyOf(std::string_view source, std::string_view segmentId) {
    std::string key(source);
    key.push_back(':');
    key.append(segmentId);
    return key;
}

bool isCueKind(std::string_view kind) { return std::find(cueKinds.begin(), cueKinds.end(), kind) != cueKinds.end(); }

// Exactly one space goes between passages. Cue offsets count in this joined text, and
// contextMatches counts the same spaces towards its length limit, so a different separator would
// have to change there too.
std::string joinedTexts(const std::vector<NamePassage>& passages) {
    std::string text;
    for (std::size_t i = 0; i < passages.size(); ++i) {
        if (i > 0) text.push_back(' ');
        text.append(passages[i].text);
    }
    return text;
}

// The segment and annotation a context passage names; rebuilding a turn
// without them is a misfit, not a mismatch.
std::pair<const SpeakerSegment*, const SpeakerAnnotation*> firstPair(const PassageIndex& index, const NamePassage& p) {
    const auto& segments = index.segments(p.source, p.segmentId);
    const auto& annotations = index.annotations(p.source, p.segmentId);
    if (segments.empty() || annotations.empty()) throw SpeakerAnnotationsInvalid();
    return {segments.front(), annotations.front()};
}

// Distinct members of the uncertainty kinds, at most five.
bool uncertaintyWellFormed(const std::vector<std::string>& uncertainty) {
    // There are five kinds in all, so a longer list must hold a repeat or an unknown word.
    if (uncertainty.size() > 5) return false;
    const auto& kinds = uncertainKinds();
    for (std::size_t i = 0; i < uncertainty.size(); ++i) {
        if (!kinds.contains(uncertainty[i])) return false;
        // Searches only the entries before i, so the first use of a kind passes and a second use
        // fails.
        if (std::find(uncertainty.begin(), uncertainty.begin() + static_cast<std::ptrdiff_t>(i), uncertainty[i]) !=
            uncertainty.begin() + static_cast<std::ptrdiff_t>(i)) {
            return false;
        }
    }
    return true;
}

// Steps without the catch of the public check.
bool exchangeHolds(const PassageIndex& index, const NameExchange& x) {
    // The address is checked as a whole passage (known false) and the response as one known
    // speaker's part (known true).
    return isCueKind(x.kind) && detail::matchesPassage(index, x.address, false) &&
           detail::matchesPassage(index, x.response, true) &&
           detail::contextMatches(index, x.contextAddress, x.address) &&
           detail::contextMatches(index, x.contextResponse, x.response) && uncertaintyWellFormed(x.uncertainty);
}

// Addressings at least 10 s apart, in different turn texts.
bool independentPair(const NameExchange& a, const NameExchange& b) {
    // Either exchange may come first. Starts of 4,000 and 13,999 ms are 9,999 apart and fail;
    // 4,000 and 14,000 pass. The text test keeps one repeated line from counting as two pieces of
    // support.
    return std::fabs(a.address.startMs - b.address.startMs) >= 10'000 &&
           JSText::trim(joinedTexts(a.contextAddress)) != JSText::trim(joinedTexts(b.contextAddress));
}

// Checks the fields first, then the exchanges against the transcript, then whether the kind agrees
// with how the conflict differs from the suggestion, and last the costlier cue reading.
bool conflictHolds(const PassageIndex& index, const NameSuggestion& s, const NameSuggestion::Conflict& q) {
    const bool savedName = q.kind == "saved-name";
    const bool knownKind = std::find(conflictKinds.begin(), conflictKinds.end(), q.kind) != conflictKinds.end();
    if (!knownKind || !validName(q.name) || q.speakerId.empty() || q.exchanges.size() > 3) return false;
    // A saved-name conflict must come without exchanges, and each other kind needs at least one.
    if (savedName != q.exchanges.empty()) return false;
    for (const NameExchange& x : q.exchanges) {
        if (x.response.speakerId != q.speakerId || !exchangeHolds(index, x)) return false;
    }
    const bool sameName = q.name == s.name;
    const bool sameSpeaker = q.speakerId == s.speakerId;
    // Each kind fixes which of name and speaker may differ from the suggestion: different-name
    // keeps the speaker and changes the name, self-address keeps both, and different-speaker and
    // saved-name keep the name and change the speaker.
    if (q.kind == "different-name" && (sameName || !sameSpeaker)) return false;
    if (q.kind == "self-address" && (!sameName || !sameSpeaker)) return false;
    if ((q.kind == "different-speaker" || savedName) && (!sameName || sameSpeaker)) return false;
    for (const NameExchange& x : q.exchanges) {
        if (!detail::contextualSemanticsMatch(index, x, q.name, q.kind == "self-address")) return false;
    }
    return true;
}

bool evidenceHolds(const PassageIndex& index, const NameSuggestion& s) {
    if (s.policyVersion != policyVersion || !validName(s.name) || s.speakerId.empty()) return false;
    if (s.exchanges.size() < 2 || s.exchanges.size() > 3) return false;
    for (const NameExchange& x : s.exchanges) {
        if (x.response.speakerId != s.speakerId || !exchangeHolds(index, x)) return false;
    }
    // The count may exceed the exchanges held here, of which there are at most three, but it may
    // not fall below them.
    if (s.supportCount < static_cast<std::int64_t>(s.exchanges.size())) return false;
    for (const NameExchange& x : s.exchanges) {
        if (!detail::contextualSemanticsMatch(index, x, s.name, false)) return false;
    }
    // Compares every pair and not just neighbours, since the exchanges need not be in time order.
    for (std::size_t i = 0; i < s.exchanges.size(); ++i) {
        for (std::size_t j = i + 1; j < s.exchanges.size(); ++j) {
            if (!independentPair(s.exchanges[i], s.exchanges[j])) return false;
        }
    }
    if (s.conflicts.size() > 8) return false;
    return std::all_of(s.conflicts.begin(), s.conflicts.end(),
                       [&](const NameSuggestion::Conflict& q) { return conflictHolds(index, s, q); });
}

}  // namespace evidence_detail

using namespace evidence_detail;

// Entries that share a key are all kept, so that later checks can tell a unique segment or
// annotation from a duplicated one.
PassageIndex::PassageIndex(const std::vector<SpeakerSegment>& segments,
                           const std::vector<SpeakerAnnotation>& annotations) {
    for (const SpeakerSegment& segment : segments) segments_[keyOf(segment.source, segment.id)].push_back(&segment);
    for (const SpeakerAnnotation& annotation : annotations) {
        annotations_[keyOf(annotation.source, annotation.segmentId)].push_back(&annotation);
    }
}

const std::vector<const SpeakerSegment*>& PassageIndex::segments(std::string_view source,
                                                                 std::string_view segmentId) const {
    // A reference is returned, so a miss needs an empty list that outlives the call.
    static const std::vector<const SpeakerSegment*> none;
    const auto found = segments_.find(keyOf(source, segmentId));
    return found == segments_.end() ? none : found->second;
}

const std::vector<const SpeakerAnnotation*>& PassageIndex::annotations(std::string_view source,
                                                                       std::string_view segmentId) const {
    static const std::vector<const SpeakerAnnotation*> none;
    const auto found = annotations_.find(keyOf(source, segmentId));
    return found == annotations_.end() ? none : found->second;
}

bool passageMatches(const std::vector<SpeakerSegment>& segments, const NamePassage& passage) {
    // The annotations stay empty because this check reads segments only. The temporary index lives
    // until the call returns.
    return passageMatches(PassageIndex(segments, {}), passage);
}

bool passageMatches(const PassageIndex& index, const NamePassage& p) {
    const auto& matching = index.segments(p.source, p.segmentId);
    // A missing, duplicated or not yet final segment cannot vouch for a passage.
    if (matching.size() != 1 || !matching.front()->isFinal) return false;
    const SpeakerSegment& segment = *matching.front();
    // Without a range, the text and both times must equal the segment's exactly, with no
    // tolerance.
    if (!p.textRange) return segment.startMs == p.startMs && segment.endMs == p.endMs && segment.text == p.text;

    const std::int64_t s = p.textRange->start;
    const std::int64_t e = p.textRange->end;
    // The range is half-open and counts text units. It is checked before the slice, so an empty,
    // reversed or overlong range is a mismatch.
    if (s < 0 || s >= e || e > static_cast<std::int64_t>(segment.units.size())) return false;
    if (JSText::slice(segment.units, s, e) != p.text) return false;
    // The passage's times are worked out again from the runs inside the range. For the range 0 to
    // 5, runs 0 to 2 at 100–300 ms and 2 to 5 at 300–900 ms give 100 and 900, which must equal the
    // recorded times.
    double smallestStart = std::numeric_limits<double>::infinity();
    double largestEnd = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (const SpeakerSegment::Run& run : segment.textRuns.value_or(std::vector<SpeakerSegment::Run>{})) {
        if (!(run.start < e && s < run.end && run.start < run.end)) continue;
        // A run without content has no say, even where it crosses the edge of the range.
        if (!JSUnicode::hasContent(JSText::slice(segment.units, run.start, run.end))) continue;
        // A run that is only partly inside has no time of its own for that share, so the range
        // must cover whole runs: a run 4 to 8 fails the range 0 to 5.
        if (run.start < s || run.end > e) return false;
        any = true;
        smallestStart = std::min(smallestStart, run.startMs);
        largestEnd = std::max(largestEnd, run.endMs);
    }
    // With no timed run in the range there is nothing to confirm the times, and the infinities
    // must not be compared as if they were times.
    return any && smallestStart == p.startMs && largestEnd == p.endMs;
}

bool exchangeMatches(const std::vector<SpeakerSegment>& segments, const std::vector<SpeakerAnnotation>& annotations,
                     const NameExchange& exchange) {
    // Building the index is inside the try as well, so a failure there also counts as a mismatch.
    try {
        return exchangeMatches(PassageIndex(segments, annotations), exchange);
    } catch (...) {
        return false;
    }
}

bool exchangeMatches(const PassageIndex& index, const NameExchange& exchange) {
    try {
        return exchangeHolds(index, exchange);
    } catch (...) {
        return false;
    }
}

bool matchesEvidence(const std::vector<SpeakerSegment>& segments, const std::vector<SpeakerAnnotation>& annotations,
                     const NameSuggestion& suggestion) {
    try {
        return matchesEvidence(PassageIndex(segments, annotations), suggestion);
    } catch (...) {
        return false;
    }
}

bool matchesEvidence(const PassageIndex& index, const NameSuggestion& suggestion) {
    try {
        return evidenceHolds(index, suggestion);
    } catch (...) {
        return false;
    }
}

namespace detail {

bool matchesPassage(const PassageIndex& index, const NamePassage& p, bool known) {
    if (!passageMatches(index, p)) return false;
    // passageMatches has just shown that exactly one segment has this key, so front() exists.
    const SpeakerSegment& segment = *index.segments(p.source, p.segmentId).front();
    const auto& annotations = index.annotations(p.source, p.segmentId);
    if (annotations.size() != 1) return false;
    const SpeakerAnnotation& annotation = *annotations.front();
    // Runs before the branch on known, so a failure to split the passage also surfaces for whole
    // passages.
    const auto parts = MeetingSpeakerAttribution::passageParts(segment, annotation);
    if (!known) return !p.textRange && annotation.speakerId == p.speakerId;
    if (!p.speakerId) return false;
    return std::any_of(parts.begin(), parts.end(), [&](const MeetingSpeakerAttribution::PassagePart& part) {
        if (part.status != SpeakerStatus::known || part.speakerId != p.speakerId || part.startMs != p.startMs ||
            part.endMs != p.endMs || JSText::slice(segment.units, part.start, part.end) != p.text) {
            return false;
        }
        // Mirrors what piece() records: a part without a range stands for the entire passage and
        // must be its only part, while a part with a range must be measured and have the same two
        // ends.
        if (!p.textRange) return parts.size() == 1;
        return part.measured && part.start == p.textRange->start && part.end == p.textRange->end;
    });
}

bool contextMatches(const PassageIndex& index, const std::vector<NamePassage>& context, const NamePassage& anchor) {
    if (context.empty() || context.size() > 12) return false;
    std::unordered_set<std::string> seen;
    for (const NamePassage& p : context) {
        // Source and id are written as a two-element array, which keeps the border between them in
        // the key. A segment listed twice fails the context.
        if (!seen.insert(JSValue(JSValue::Array{JSValue(p.source), JSValue(p.segmentId)}).compact()).second)
            return false;
    }
    for (std::size_t i = 0; i < context.size(); ++i) {
        const NamePassage& p = context[i];
        if (p.source != anchor.source || !matchesPassage(index, p, false)) return false;
        // Passages may overlap, which makes the gap negative, but may not start before the one
        // ahead. After an end at 8,000 ms, a start at 10,500 passes and one at 10,501 fails.
        if (i > 0 && (p.startMs < context[i - 1].startMs || p.startMs - context[i - 1].endMs > 2'500)) return false;
    }
    const bool holdsAnchor = std::any_of(context.begin(), context.end(), [&](const NamePassage& p) {
        return p.source == anchor.source && p.segmentId == anchor.segmentId;
    });
    if (!holdsAnchor || context.back().endMs - context.front().startMs > 60'000) return false;
    // Starts from the spaces joinedTexts adds. Three passages of 1,332 units make 3,996 + 2 =
    // 3,998 and pass; three of 1,333 make 4,001 and fail.
    std::int64_t length = static_cast<std::int64_t>(context.size()) - 1;
    for (const NamePassage& p : context) length += JSText::length(p.text);
    return length <= 4'000;
}

bool contextualSemanticsMatch(const PassageIndex& index, const NameExchange& x, std::string_view name, bool isSelf) {
    const std::vector<Cue> found = cues(joinedTexts(x.contextAddress));
    // cues() returns its list sorted by offset and empty when the names differ, so the first cue
    // settles the name for the whole turn. Its kind must be the recorded one too.
    if (found.empty() || found.front().name != name || found.front().kind != x.kind) return false;
    const Cue& cue = found.front();

    std::vector<Piece> pieces;
    for (const NamePassage& p : x.contextAddress) {
        const auto [segment, annotation] = firstPair(index, p);
        pieces.push_back(piece(*segment, *annotation));
    }
    const Turn turn(std::move(pieces));
    // The cue must still fall in the passage recorded as the address, not merely somewhere in the
    // same turn.
    if (anchorAt(turn, cue.offset).segmentId != x.address.segmentId) return false;

    std::vector<std::string> doubts;
    for (const Piece& p : turn.pieces()) doubts.insert(doubts.end(), p.uncertainty.begin(), p.uncertainty.end());
    for (const NamePassage& p : x.contextResponse) {
        const auto [segment, annotation] = firstPair(index, p);
        for (const auto& part : MeetingSpeakerAttribution::passageParts(*segment, *annotation)) {
            // One known part by someone else anywhere in the answering turn defeats the exchange,
            // whereas unknown or overlapping speech only adds a doubt.
            if (part.status == SpeakerStatus::known && part.speakerId != x.response.speakerId) return false;
            if (part.status == SpeakerStatus::unknown) doubts.emplace_back("unassigned-speech");
            if (part.status == SpeakerStatus::overlap) doubts.emplace_back("overlapping-speech");
        }
    }
    // Works one way: each doubt found now must have been recorded, but recorded doubts that are
    // not found again are accepted.
    for (const std::string& doubt : doubts) {
        if (std::find(x.uncertainty.begin(), x.uncertainty.end(), doubt) == x.uncertainty.end()) return false;
    }

    // For a self-address, the passage holding the spoken name is itself the response, so both
    // contexts must be the same turn and the answer timing below does not apply.
    if (isSelf) {
        const auto said = knownAddressAnchor(turn, cue);
        return said && said->segmentId == x.response.segmentId && said->startMs == x.response.startMs &&
               said->endMs == x.response.endMs && said->speakerId == x.response.speakerId &&
               x.contextAddress == x.contextResponse;
    }
    // The empty test must come before front() is read below.
    if (turn.speakerId() == x.response.speakerId || x.contextResponse.empty()) return false;
    const double answerStart = x.contextResponse.front().startMs;
    const double addressEnd = turn.endMs();
    // If the turn ends at 20,000 ms, an answer from 24,000 (gap 4,000), a response part at 30,000
    // (6,000 into the answer) and an address that ended at 8,000 (12,000 before the turn's end)
    // all fit.
    return answerStart >= addressEnd && answerStart - addressEnd <= 5'000 &&
           x.response.startMs - answerStart <= 8'000 && addressEnd - x.address.endMs <= 15'000;
}

}  // namespace detail
}  // namespace orvane::SpeakerNameSuggestions
