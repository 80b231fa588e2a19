/*
 * Picks the provisional names to show for speakers and later tests whether a stored one still
 * holds. select filters suggestions through eligible, drops those with an equal or stronger rival
 * or a strong conflict, builds an object with provisionalObject and lets parse have the last word.
 * matches goes the other way: it parses the stored object first, compares it with the speaker and
 * the current attempt, and then checks its anchors against the passages through exchangeHolds.
 * Both work on a PassageIndex built from the given segments and annotations, and both turn a
 * failure into an empty map or false instead of an exception.
 */
#include <algorithm>
#include <cmath>

#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerNameEvidence.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerNameSuggestions.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerProvisionalNames.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {
namespace provisional_selection_detail {

using SpeakerNameSuggestions::PassageIndex;

// Has to equal the version that parse accepts, or select would choose nobody. It is not the
// version of the suggestions, which eligible checks separately.
constexpr std::string_view provisionalPolicy = "corroborated-turns-v1";

JSValue exchangeAnchors(const NameExchange& exchange) {
    return JSObject{{"address", SpeakerProvisionalNames::anchor(exchange.address)},
                    {"response", SpeakerProvisionalNames::anchor(exchange.response)}};
}

void addDistinct(JSValue::Array& kinds, const std::vector<std::string>& more) {
    for (const std::string& kind : more) {
        // parse refuses a repeated kind, so two exchanges that are uncertain for the same reason
        // add it once. The dereference holds because this list receives only strings.
        const bool seen =
            std::any_of(kinds.begin(), kinds.end(), [&](const JSValue& k) { return *k.string() == kind; });
        if (!seen) kinds.emplace_back(kind);
    }
}

// The object of one suggestion, before `parse` checks it.
JSValue provisionalObject(const NameSuggestion& s, std::string_view attemptId,
                          const std::optional<std::string>& transcriptRevisionId, std::string_view transcriptSha256) {
    std::int64_t conflictCount = 0;
    JSValue::Array uncertainty;
    JSValue::Array evidence;
    for (const NameExchange& exchange : s.exchanges) {
        addDistinct(uncertainty, exchange.uncertainty);
        evidence.push_back(exchangeAnchors(exchange));
    }
    JSValue::Array conflicts;
    for (const NameSuggestion::Conflict& conflict : s.conflicts) {
        // The weighing is the one parse repeats: a saved name counts 1, other conflicts count
        // their exchanges. If the two rules differ, the object is refused.
        conflictCount += conflict.kind == "saved-name" ? 1 : static_cast<std::int64_t>(conflict.exchanges.size());
        JSValue::Array shown;
        for (const NameExchange& exchange : conflict.exchanges) {
            addDistinct(uncertainty, exchange.uncertainty);
            shown.push_back(exchangeAnchors(exchange));
        }
        conflicts.push_back(JSObject{{"kind", JSValue(conflict.kind)},
                                     {"name", JSValue(conflict.name)},
                                     {"speakerId", JSValue(conflict.speakerId)},
                                     {"evidence", JSValue(std::move(shown))}});
    }
    JSObject object{{"policyVersion", JSValue(std::string(provisionalPolicy))},
                    {"attemptId", JSValue(std::string(attemptId))}};
    if (transcriptRevisionId) object.set("transcriptRevisionId", JSValue(*transcriptRevisionId));
    object.set("transcriptSha256", JSValue(std::string(transcriptSha256)));
    object.set("name", JSValue(s.name));
    object.set("supportCount", JSValue(s.supportCount));
    object.set("conflictCount", JSValue(conflictCount));
    object.set("uncertainty", JSValue(std::move(uncertainty)));
    object.set("evidence", JSValue(std::move(evidence)));
    object.set("conflicts", JSValue(std::move(conflicts)));
    return JSValue(std::move(object));
}

bool eligible(const PassageIndex& index, const NameSuggestion& s,
              const std::vector<SpeakerProvisionalNames::Speaker>& speakers, std::string_view attemptId,
              const std::optional<std::string>& revisionId, std::string_view sha256) {
    const auto speaker =
        std::find_if(speakers.begin(), speakers.end(),
                     [&](const SpeakerProvisionalNames::Speaker& entry) { return entry.id == s.speakerId; });
    if (speaker == speakers.end()) return false;
    if (speaker->edited || speaker->stale || speaker->hasIntroduction || speaker->attemptId != attemptId) return false;
    if (s.policyVersion != SpeakerNameSuggestions::policyVersion || s.attemptId != attemptId) return false;
    // An absent revision matches only an absent one, so a suggestion made without a revision is
    // not used once the caller names one.
    if (s.transcriptRevisionId != revisionId || s.transcriptSha256 != sha256) return false;
    if (!SpeakerNameSuggestions::matchesEvidence(index, s)) return false;
    return std::all_of(s.exchanges.begin(), s.exchanges.end(),
                       [&](const NameExchange& exchange) { return exchange.response.source == speaker->source; });
}

// One stored anchor against the passages, with the speaker the part must
// still be attributed to (none for an addressing passage).
bool anchorHolds(const PassageIndex& index, const JSValue& anchor, const std::string* speakerId) {
    const std::string& source = *anchor["source"]->string();
    const std::string& segmentId = *anchor["segmentId"]->string();
    const auto& segments = index.segments(source, segmentId);
    const auto& annotations = index.annotations(source, segmentId);
    // An id that finds no segment, or more than one, cannot say which passage is meant. The
    // front() calls below also need this test.
    if (segments.size() != 1 || annotations.size() != 1) return false;
    const SpeakerSegment& segment = *segments.front();

    NamePassage passage{
        source,       segmentId,   std::nullopt, *anchor["startMs"]->number(), *anchor["endMs"]->number(),
        segment.text, std::nullopt};
    if (speakerId) passage.speakerId = *speakerId;
    if (const JSValue* range = anchor["textRange"]) {
        passage.textRange = NamePassage::TextRange{static_cast<std::int64_t>(*(*range)["start"]->number()),
                                                   static_cast<std::int64_t>(*(*range)["end"]->number())};
        passage.text = JSText::slice(segment.units, passage.textRange->start, passage.textRange->end);
    }
    if (!SpeakerNameSuggestions::passageMatches(index, passage)) return false;
    const auto parts = MeetingSpeakerAttribution::passageParts(segment, *annotations.front());
    // For an addressing passage the match above is enough; a response must also still belong to
    // its speaker.
    if (!speakerId) return true;
    return std::any_of(parts.begin(), parts.end(), [&](const MeetingSpeakerAttribution::PassagePart& part) {
        // The times are compared exactly, so a part that has moved by even a fraction of a
        // millisecond no longer supports the name.
        if (part.status != SpeakerStatus::known || part.speakerId != *speakerId || part.startMs != passage.startMs ||
            part.endMs != passage.endMs) {
            return false;
        }
        // An anchor without a range stands for the whole segment, so it holds only while the
        // segment has a single part. With a range, a measured part must have exactly the same
        // ends.
        if (!passage.textRange) return parts.size() == 1;
        return part.measured && part.start == passage.textRange->start && part.end == passage.textRange->end;
    });
}

bool exchangeHolds(const PassageIndex& index, const JSValue& exchange, const std::string& speakerId) {
    return anchorHolds(index, *exchange["address"], nullptr) && anchorHolds(index, *exchange["response"], &speakerId);
}

bool matchesOrThrow(const PassageIndex& index, const JSValue& speaker, std::string_view attemptId,
                    const std::optional<std::string>& revisionId, std::string_view sha256) {
    // A missing or malformed provisional member throws here, and matches turns that into false.
    // From here on the members of p that parse requires can be dereferenced without a test, while
    // those of speaker are tested one by one.
    const JSValue p = SpeakerProvisionalNames::parse(speaker["provisional"]);
    for (const char* flag : {"edited", "introduction", "stale"}) {
        if (SpeakerProvisionalNames::isTruthy(speaker[flag])) return false;
    }
    const JSValue* speakerAttempt = speaker["attemptId"];
    if (!speakerAttempt || !speakerAttempt->string() || *speakerAttempt->string() != attemptId) return false;
    const JSValue* label = speaker["label"];
    // The stored name counts only while it is also the speaker's label.
    if (!label || !(*label == *p["name"])) return false;
    if (*p["attemptId"]->string() != attemptId || *p["transcriptSha256"]->string() != sha256) return false;
    const JSValue* revision = p["transcriptRevisionId"];
    if (revision ? (!revisionId || *revision->string() != *revisionId) : revisionId.has_value()) return false;
    const JSValue* id = speaker["id"];
    if (!id || !id->string()) return false;
    const std::string& speakerId = *id->string();

    const JSValue* source = speaker["source"];
    const JSValue::Array& evidence = *p["evidence"]->array();
    for (const JSValue& exchange : evidence) {
        const JSValue* responseSource = (*exchange["response"])["source"];
        if (!source || !(*source == *responseSource)) return false;
        if (!exchangeHolds(index, exchange, speakerId)) return false;
    }
    for (std::size_t i = 0; i < evidence.size(); ++i) {
        for (std::size_t j = i + 1; j < evidence.size(); ++j) {
            const double a = *(*evidence[i]["address"])["startMs"]->number();
            const double b = *(*evidence[j]["address"])["startMs"]->number();
            // Supporting addresses must start at least 10 s apart, whatever their order: 12,000
            // and 21,000 fail, 12,000 and 22,000 pass.
            if (std::fabs(a - b) < 10'000) return false;
        }
    }
    const std::string& name = *p["name"]->string();
    for (const JSValue& conflict : *p["conflicts"]->array()) {
        const std::string& kind = *conflict["kind"]->string();
        const bool sameName = *conflict["name"]->string() == name;
        const std::string& conflictSpeaker = *conflict["speakerId"]->string();
        const bool sameSpeaker = conflictSpeaker == speakerId;
        // Each kind fixes how a conflict relates to this speaker: different-name is another name
        // for the same speaker, self-address the same name and speaker, and the other two the same
        // name for another speaker.
        if (kind == "different-name" && (sameName || !sameSpeaker)) return false;
        if (kind == "self-address" && (!sameName || !sameSpeaker)) return false;
        if ((kind == "different-speaker" || kind == "saved-name") && (!sameName || sameSpeaker)) return false;
        for (const JSValue& exchange : *conflict["evidence"]->array()) {
            // The response is checked against the speaker of the conflict, who may be someone
            // else. A saved-name conflict has no exchanges, so the loop does nothing for it.
            if (!exchangeHolds(index, exchange, conflictSpeaker)) return false;
        }
    }
    return true;
}

}  // namespace provisional_selection_detail

using namespace provisional_selection_detail;

JSValue SpeakerProvisionalNames::anchor(const NamePassage& passage) {
    JSObject object{{"source", JSValue(passage.source)},
                    {"segmentId", JSValue(passage.segmentId)},
                    {"startMs", JSValue(passage.startMs)},
                    {"endMs", JSValue(passage.endMs)}};
    // The key is left out when there is no range, because evidenceAnchor demands an object
    // wherever it finds textRange.
    if (passage.textRange) {
        object.set("textRange", JSValue(JSObject{{"start", JSValue(passage.textRange->start)},
                                                 {"end", JSValue(passage.textRange->end)}}));
    }
    return JSValue(std::move(object));
}

std::map<std::string, JSValue> SpeakerProvisionalNames::select(
    const std::vector<SpeakerSegment>& segments, const std::vector<SpeakerAnnotation>& annotations,
    const std::vector<Speaker>& speakers, const std::vector<NameSuggestion>& suggestions, std::string_view attemptId,
    const std::optional<std::string>& transcriptRevisionId, std::string_view transcriptSha256) {
    std::map<std::string, JSValue> chosen;
    try {
        const PassageIndex index(segments, annotations);
        std::vector<const NameSuggestion*> candidates;
        for (const NameSuggestion& s : suggestions) {
            if (eligible(index, s, speakers, attemptId, transcriptRevisionId, transcriptSha256))
                candidates.push_back(&s);
        }
        for (const NameSuggestion* s : candidates) {
            if (s->supportCount < 2) continue;
            // A tie removes both: 3 against 3 names neither, 3 against 2 keeps the first. Two
            // survivors therefore never share a speaker or a name. All candidates are compared, so
            // a winner dropped below for a conflict does not bring its rival back.
            const bool rivalled = std::any_of(candidates.begin(), candidates.end(), [&](const NameSuggestion* other) {
                return other != s && (other->speakerId == s->speakerId || other->name == s->name) &&
                       other->supportCount >= s->supportCount;
            });
            if (rivalled) continue;
            const bool contested =
                std::any_of(s->conflicts.begin(), s->conflicts.end(), [&](const NameSuggestion::Conflict& c) {
                    // A saved-name conflict is enough by itself. The others are weighed one at a
                    // time and not added up: support of 3 outlives two conflicts of two exchanges
                    // each.
                    return c.kind == "saved-name" || static_cast<std::int64_t>(c.exchanges.size()) >= s->supportCount;
                });
            if (contested) continue;
            const JSValue object = provisionalObject(*s, attemptId, transcriptRevisionId, transcriptSha256);
            // The inner catch drops one suggestion that parse refuses and keeps going; another
            // exception reaches the outer catch and discards the names already chosen.
            try {
                chosen.insert_or_assign(s->speakerId, parse(&object));
            } catch (const Invalid&) {
                // Left out without a report, like every other refusal here.
            }
        }
    } catch (...) {
        // Selection never fails its caller: whatever went wrong names nobody.
        return {};
    }
    return chosen;
}

bool SpeakerProvisionalNames::matches(const std::vector<SpeakerSegment>& segments,
                                      const std::vector<SpeakerAnnotation>& annotations, const JSValue& speaker,
                                      std::string_view attemptId,
                                      const std::optional<std::string>& transcriptRevisionId,
                                      std::string_view transcriptSha256) {
    try {
        // The index is a temporary that lives until the call returns, so references into it stay
        // good. It is built inside the try, so a failure there also gives false.
        return matchesOrThrow(PassageIndex(segments, annotations), speaker, attemptId, transcriptRevisionId,
                              transcriptSha256);
    } catch (...) {
        return false;
    }
}

}  // namespace orvane
