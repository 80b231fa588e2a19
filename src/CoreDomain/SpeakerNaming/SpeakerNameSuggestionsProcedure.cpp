/*
 * Suggests names for speakers from exchanges in which one turn addresses somebody by name and
 * another turn answers. Usable passages are ordered and built into turns, each turn's first cue is
 * turned into evidence, and the evidence is grouped by answering speaker and name. A group needs
 * at least two independent exchanges to become a suggestion. Evidence that a speaker used the name
 * in their own turn never supports it and is reported as a conflict instead.
 */
#include "CoreDomain/SpeakerNaming/SpeakerNameSuggestionsProcedure.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "CoreDomain/SpeakerNaming/SpeakerNameTurns.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerNameEvidence.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::SpeakerNameSuggestions {
namespace procedure_detail {

void addOnce(std::vector<std::string>& list, const std::string& kind) {
    if (std::find(list.begin(), list.end(), kind) == list.end()) list.push_back(kind);
}

std::vector<NamePassage> passagesOf(const Turn& turn) {
    std::vector<NamePassage> out;
    out.reserve(turn.pieces().size());
    for (const Piece& piece : turn.pieces()) out.push_back(piece.passage);
    return out;
}

// Printing the members as a JSON array keeps their borders, so the pair "a", "b" and the single
// member "a,b" give different keys.
std::string compactKey(std::initializer_list<std::string_view> members) {
    JSValue::Array array;
    for (std::string_view member : members) array.emplace_back(std::string(member));
    return JSValue(std::move(array)).compact();
}

std::string trimmedContext(const NameExchange& exchange) {
    std::string text;
    for (std::size_t i = 0; i < exchange.contextAddress.size(); ++i) {
        if (i > 0) text.push_back(' ');
        text.append(exchange.contextAddress[i].text);
    }
    return JSText::trim(text);
}

// Passages of up to 60,000 ms and 4,000 UTF-16 units pass, both limits included. The length is
// read from `units`, so segments must be parsed with their units; an empty `units` passes whatever
// the length of the text.
bool usable(const SpeakerSegment& segment, const std::unordered_map<std::string, SpeakerAnnotation>& annotations) {
    return segment.isFinal && !JSText::trimView(segment.text).empty() && annotations.contains(segment.key()) &&
           segment.startMs < segment.endMs && segment.endMs - segment.startMs <= 60'000 &&
           segment.units.size() <= 4'000;
}

// Step e of the search: whether R answers H's address.
std::optional<NamePassage> answerOf(const Turn& h, const Turn& r, const std::vector<const Turn*>& candidates) {
    if (!r.speakerId() || r.speakerId()->empty()) return std::nullopt;
    if (h.speakerId() == r.speakerId()) return std::nullopt;
    // A turn that matches the prompt pattern or holds a cue of its own is not taken as an answer.
    if (cuePatterns().promptPattern.test(r.text()) || !cues(r.text()).empty()) return std::nullopt;
    std::optional<NamePassage> anchor = responseAnchor(r);
    if (!anchor) return std::nullopt;
    for (const Turn* other : candidates) {
        if (other == &r || !other->speakerId() || other->speakerId()->empty()) continue;
        // Another identified speaker who starts before the anchor leaves it open who answered.
        // With the anchor at 12,000 ms, such a turn at 11,500 refuses the answer and one at 12,000
        // does not. Turns without a speaker are ignored.
        if (*other->speakerId() != *r.speakerId() && other->startMs() < anchor->startMs) return std::nullopt;
    }
    return anchor;
}

// Collects conflicts in the order they are first met. `order` holds each key of `byKey` once, so
// the two must be changed together.
struct ConflictList {
    std::vector<std::string> order;
    std::unordered_map<std::string, NameSuggestion::Conflict> byKey;

    void add(const std::string& kind, const Evidence& x) {
        const std::string key = compactKey({kind, x.name, x.speakerId});
        const auto found = byKey.find(key);
        if (found == byKey.end()) {
            order.push_back(key);
            byKey.emplace(key, NameSuggestion::Conflict{kind, x.name, x.speakerId, {x.exchange}});
        } else if (found->second.exchanges.size() < 3) {
            // Further exchanges join the conflict already listed under the key; from the fourth on
            // they are dropped.
            found->second.exchanges.push_back(x.exchange);
        }
    }
    // The key leaves out the name, so a later entry for the same speaker replaces the earlier one
    // but keeps its place in the order.
    void setSavedName(const ExistingName& entry) {
        const std::string key = compactKey({"saved-name", entry.id});
        if (!byKey.contains(key)) order.push_back(key);
        byKey.insert_or_assign(key, NameSuggestion::Conflict{"saved-name", entry.name, entry.id, {}});
    }
    std::vector<NameSuggestion::Conflict> first(std::size_t count) const {
        std::vector<NameSuggestion::Conflict> out;
        for (std::size_t i = 0; i < order.size() && i < count; ++i) out.push_back(byKey.at(order[i]));
        return out;
    }
};

}  // namespace procedure_detail

using namespace procedure_detail;

namespace detail {

// Builds the evidence for one cue, or nothing when no anchor with a speaker is found. Passing the
// same turn twice asks for self-address, and the anchor then comes from the addressing turn at the
// cue instead of from a response.
std::optional<NameExchange> exchange(const TurnRef& addressing, const TurnRef& answering, const Cue& cue,
                                     const Input& input) {
    const Turn& h = *addressing;
    const Turn& r = *answering;
    const bool self = addressing.get() == answering.get();
    const std::optional<NamePassage> k = self ? knownAddressAnchor(h, cue) : responseAnchor(r);
    if (!k || !k->speakerId || k->speakerId->empty()) return std::nullopt;
    // The anchor may start at most 8,000 ms into the answering turn: in a turn starting at 10,000,
    // an anchor at 18,000 passes and one at 18,001 does not.
    if (!self && k->startMs - r.startMs() > 8'000) return std::nullopt;

    std::vector<std::string> uncertainty;
    for (const Turn* turn : {&h, &r}) {
        for (const Piece& piece : turn->pieces()) {
            for (const std::string& kind : piece.uncertainty) addOnce(uncertainty, kind);
        }
    }
    // An anchor later than the start of its turn is still accepted, but the exchange is marked as
    // uncertain.
    if (k->startMs > r.startMs()) addOnce(uncertainty, "unassigned-speech");

    bool boundary = false;
    bool overlapping = false;
    bool intervening = false;
    for (const ConversationInterval& interval : input.acousticIntervals) {
        // Only intervals that end after `h` and start before the anchor's end matter. With `h`
        // ending at 5,000, `r` starting at 6,000 and the anchor at 6,000 to 7,000, an interval of
        // 4,500 to 5,200 sets `boundary`, 5,200 to 5,800 sets `intervening` and 6,500 to 8,000
        // sets `overlapping`. A long interval can set more than one.
        if (!(h.endMs() < interval.endMs && interval.startMs < k->endMs)) continue;
        // The answering speaker's own speech on the same source is no disturbance.
        if (interval.source == k->source && interval.speakerId == k->speakerId) continue;
        boundary = boundary || (interval.startMs < h.endMs() && h.endMs() < interval.endMs);
        overlapping = overlapping || (interval.startMs < k->endMs && k->startMs < interval.endMs);
        intervening = intervening || (interval.startMs >= h.endMs() && interval.endMs <= r.startMs());
    }
    if (boundary) addOnce(uncertainty, "acoustic-boundary");
    if (overlapping) addOnce(uncertainty, "overlapping-speech");
    if (intervening) addOnce(uncertainty, "intervening-speech");

    return NameExchange{anchorAt(h, cue.offset), *k, cue.kind, passagesOf(h), passagesOf(r), std::move(uncertainty)};
}

// Goes through the exchanges by address time and keeps one only if it is at least 10,000 ms from
// each kept exchange and its context text differs from all of theirs. Dropped ones are not
// compared against: with different texts, addresses at 0, 6,000 and 12,000 keep 0 and 12,000.
std::vector<Evidence> independent(const std::vector<Evidence>& evidence) {
    std::vector<const Evidence*> sorted;
    for (const Evidence& e : evidence) sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Evidence* a, const Evidence* b) {
        return a->exchange.address.startMs < b->exchange.address.startMs;
    });
    std::vector<Evidence> kept;
    std::vector<std::string> keptTexts;
    for (const Evidence* e : sorted) {
        const std::string text = trimmedContext(e->exchange);
        bool apart = true;
        for (std::size_t i = 0; i < kept.size() && apart; ++i) {
            apart = std::fabs(kept[i].exchange.address.startMs - e->exchange.address.startMs) >= 10'000 &&
                    keptTexts[i] != text;
        }
        if (!apart) continue;
        kept.push_back(*e);
        keptTexts.push_back(text);
    }
    return kept;
}

}  // namespace detail

std::vector<NameSuggestion> suggestOrThrow(const Input& input) {
    std::unordered_map<std::string, SpeakerAnnotation> annotations;
    for (const SpeakerAnnotation& annotation : input.annotations)
        annotations.insert_or_assign(annotation.key(), annotation);
    // Annotations sharing a key fall into one map entry, so a smaller map reveals a duplicate.
    // Which one applies would be unclear, so there are no suggestions at all; repeated segment
    // keys below end the same way.
    if (annotations.size() < input.annotations.size()) return {};
    std::unordered_set<std::string> passageKeys;
    for (const SpeakerSegment& segment : input.segments) {
        if (!passageKeys.insert(segment.key()).second) return {};
    }

    std::vector<const SpeakerSegment*> ordered;
    for (const SpeakerSegment& segment : input.segments) ordered.push_back(&segment);
    // The sort is stable, so passages with equal start and end times keep their input order.
    std::stable_sort(ordered.begin(), ordered.end(), [](const SpeakerSegment* a, const SpeakerSegment* b) {
        if (a->startMs != b->startMs) return a->startMs < b->startMs;
        return a->endMs < b->endMs;
    });
    std::vector<Piece> pieces;
    for (const SpeakerSegment* segment : ordered) {
        // `usable` has already found the key, so at() cannot throw here.
        if (usable(*segment, annotations)) pieces.push_back(piece(*segment, annotations.at(segment->key())));
    }
    const std::vector<TurnRef> turns = buildTurns(pieces, input, annotations);

    // Candidate answers are searched over every turn: after lead-ins are
    // folded the list is not sorted by start time.
    std::vector<Evidence> evidence;
    for (const TurnRef& addressing : turns) {
        const Turn& h = *addressing;
        const std::vector<Cue> found = cues(h.text());
        if (found.empty()) continue;
        // Only the first cue of a turn is used; later ones give no evidence.
        const Cue& cue = found.front();
        if (h.speakerId()) {
            // This runs before the tests on the answer, so self-address is recorded even when
            // nobody replies.
            if (auto self = detail::exchange(addressing, addressing, cue, input)) {
                evidence.push_back({cue.name, *h.speakerId(), std::move(*self), true});
            }
        }
        // No answer is looked for when the turn runs on for more than 15,000 ms after the cue's
        // anchor ends.
        if (h.endMs() - anchorAt(h, cue.offset).endMs > 15'000) continue;
        std::vector<const Turn*> candidates;
        const TurnRef* first = nullptr;
        for (const TurnRef& t : turns) {
            // An answer may start from the end of `h` up to 5,000 ms later, both limits included:
            // after an end at 20,000, starts from 20,000 to 25,000 qualify.
            if (t.get() == &h || t->startMs() < h.endMs() || t->startMs() - h.endMs() > 5'000) continue;
            // This is the first match in list order and need not start earliest, which is why
            // answerOf also looks at the other candidates.
            if (!first) first = &t;
            candidates.push_back(t.get());
        }
        if (!first || !answerOf(h, **first, candidates)) continue;
        if (auto answered = detail::exchange(addressing, *first, cue, input)) {
            // answerOf has returned an anchor only for a turn with a speaker that is not empty, so
            // the dereference holds.
            evidence.push_back({cue.name, *(*first)->speakerId(), std::move(*answered), false});
        }
    }

    std::vector<std::string> groupOrder;
    std::unordered_map<std::string, std::vector<Evidence>> groups;
    for (const Evidence& e : evidence) {
        if (e.isSelf) continue;
        const std::string key = compactKey({e.speakerId, e.name});
        auto [at, added] = groups.try_emplace(key);
        // The map has no fixed order; this list makes the suggestions follow the order in which
        // their first evidence was found.
        if (added) groupOrder.push_back(key);
        at->second.push_back(e);
    }

    // The index covers all input segments, including those left out as not usable above.
    const PassageIndex index(input.segments, input.annotations);
    std::vector<NameSuggestion> kept;
    for (const std::string& key : groupOrder) {
        const std::vector<Evidence>& group = groups.at(key);
        const std::string& speaker = group.front().speakerId;
        const std::string& name = group.front().name;
        const std::vector<Evidence> support = detail::independent(group);
        if (support.size() < 2) continue;
        // A speaker who already has a name gets no suggestion, even when the name is the same.
        if (std::any_of(input.existingNames.begin(), input.existingNames.end(),
                        [&](const ExistingName& entry) { return entry.id == speaker; })) {
            continue;
        }
        ConflictList conflicts;
        // Conflicts are drawn from all evidence, not only from the independent part. Saved names
        // are added last, so they are the first to fall away when the list is cut to eight.
        for (const Evidence& x : evidence) {
            if (!x.isSelf && x.speakerId == speaker && x.name != name) conflicts.add("different-name", x);
            if (!x.isSelf && x.speakerId != speaker && x.name == name) conflicts.add("different-speaker", x);
            if (x.isSelf && x.name == name && x.speakerId == speaker) conflicts.add("self-address", x);
        }
        for (const ExistingName& entry : input.existingNames) {
            if (entry.id != speaker && entry.name == name) conflicts.setSavedName(entry);
        }
        NameSuggestion suggestion;
        suggestion.policyVersion = std::string(policyVersion);
        suggestion.attemptId = input.attemptId;
        suggestion.transcriptSha256 = input.transcriptSha256;
        suggestion.transcriptRevisionId = input.transcriptRevisionId;
        suggestion.speakerId = speaker;
        suggestion.name = name;
        suggestion.supportCount = static_cast<std::int64_t>(support.size());
        // At most three exchanges are attached while the count covers all support: five
        // independent exchanges give a count of 5 and the earliest three.
        for (std::size_t i = 0; i < support.size() && i < 3; ++i) suggestion.exchanges.push_back(support[i].exchange);
        suggestion.conflicts = conflicts.first(8);
        // The finished suggestion must also pass the evidence check against the index; one that
        // does not is dropped without an error.
        if (matchesEvidence(index, suggestion)) kept.push_back(std::move(suggestion));
    }
    return kept;
}

}  // namespace orvane::SpeakerNameSuggestions
