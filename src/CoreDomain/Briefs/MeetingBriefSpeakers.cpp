/*
 * Turns saved speaker attribution into the context object a brief sends with its transcript. The
 * context functions first decide whether the saved state belongs to this transcript at all, and
 * return nothing if it does not. Otherwise a Builder indexes segments, annotations and speakers,
 * then writes one passage per finalized, non-blank segment, resolving each speaker through the
 * shared index. Contradictions found while building throw instead of yielding a partial context.
 */
#include "CoreDomain/Briefs/MeetingBriefSpeakers.hpp"

#include "CoreDomain/Briefs/BriefValues.hpp"
#include <map>
#include <set>
#include <unordered_map>

#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotationsInvalid.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerProvisionalNames.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::MeetingBriefSpeakers {

namespace {

using BriefValues::contextMismatch;

bool truthy(const JSValue* value) { return SpeakerProvisionalNames::isTruthy(value); }

// Lives for one context call. It keeps a view of the hash, a reference to the check and pointers
// into the state's speakers, so all three arguments must outlive it.
class Builder {
public:
    Builder(const JSValue& transcript, std::string_view sha, const std::optional<std::string>& revisionId,
            const JSValue& state, const ProvisionalCheck& check)
        : sha_(sha), check_(check) {
        for (const JSValue& element : JSValue::arrayOrEmpty(transcript["segments"]))
            segments_.push_back(SpeakerSegment::parse(element));
        for (const JSValue& element : JSValue::arrayOrEmpty(state["annotations"]))
            annotations_.push_back(SpeakerAnnotation::parse(element));
        // Both vectors must be filled before this, since the index is made from them and passage
        // looks annotations up in it.
        index_ = MeetingSpeakerAttribution::index(segments_, annotations_);
        for (const JSValue& element : JSValue::arrayOrEmpty(state["speakers"])) {
            const JSValue* id = element["id"];
            // Only entries with a string id are kept, which is why speaker can dereference
            // entry["id"] without a test. If an id occurs twice, the later entry wins.
            if (element.object() && id && id->string()) speakers_.insert_or_assign(*id->string(), &element);
        }
        const JSValue* attempt = (*state["suggestion"])["id"];
        // The check receives an empty attempt id when the suggestion has none or it is not a
        // string.
        if (attempt && attempt->string()) attemptId_ = *attempt->string();
        // An empty revision id is treated like an absent one.
        if (revisionId && !revisionId->empty()) revision_ = revisionId;
    }

    JSValue build(const JSValue& state) {
        JSValue::Array passages;
        for (const SpeakerSegment& segment : segments_) {
            // Skipped segments leave no placeholder, so passages can be shorter than the
            // transcript, or empty.
            if (!segment.isFinal || JSText::trimView(segment.text).empty()) continue;
            passages.push_back(passage(segment));
        }
        JSObject result{{"schemaVersion", JSValue(1)}};
        const JSValue* attempt = (*state["suggestion"])["id"];
        // The id is copied as it stands, whatever its type, while attemptId_ holds strings only.
        if (attempt) result.set("attemptId", *attempt);
        if (const JSValue* labelVersion = state["labelVersion"]) result.set("labelVersion", *labelVersion);
        result.set("passages", JSValue(std::move(passages)));
        return JSValue(std::move(result));
    }

private:
    // Returns null for an absent, empty or unlisted id. The caller decides whether that matters:
    // requireKnown throws on null, while other statuses simply get no speaker member.
    const JSValue* speakerEntry(const std::optional<std::string>& speakerId) const {
        if (!speakerId || speakerId->empty()) return nullptr;
        auto found = speakers_.find(*speakerId);
        return found == speakers_.end() ? nullptr : found->second;
    }

    // A known passage or span needs a current speaker of the passage's source.
    static void requireKnown(const JSValue* entry, const std::string& source) {
        // A stale speaker is refused like a missing one, because a known status would otherwise
        // present an outdated attribution as current.
        if (!entry || truthy((*entry)["stale"])) throw GenerationProviderError(contextMismatch);
        const JSValue* speakerSource = (*entry)["source"];
        if (!speakerSource || !speakerSource->string() || *speakerSource->string() != source)
            throw GenerationProviderError(contextMismatch);
    }

    JSValue passage(const SpeakerSegment& segment) {
        // at throws std::out_of_range if the index has no annotation under the segment's key.
        const SpeakerAnnotation& annotation = index_.at(segment.key());
        const JSValue* entry = speakerEntry(annotation.speakerId);
        if (annotation.status == SpeakerStatus::known) requireKnown(entry, segment.source);
        JSObject object{{"source", JSValue(segment.source)},
                        {"segmentId", JSValue(segment.id)},
                        {"startMs", JSValue(segment.startMs)},
                        {"endMs", JSValue(segment.endMs)},
                        {"status", JSValue(rawValue(annotation.status))},
                        {"corrected", JSValue(annotation.edited)}};
        if (entry) object.set("speaker", speaker(*entry));
        // Spans are written only where the passage as a whole is undecided. A known or user-edited
        // passage already has one attribution, and spans beside it could contradict that.
        if (annotation.status != SpeakerStatus::known && !annotation.edited && annotation.spans &&
            !annotation.spans->empty()) {
            JSValue::Array spans;
            for (const MeetingSpeakerAttribution::PassagePart& part :
                 MeetingSpeakerAttribution::passageParts(segment, annotation)) {
                const JSValue* partEntry = speakerEntry(part.speakerId);
                // Each part is held to the same rule as a whole passage, so a known part needs a
                // current speaker from the passage's own source.
                if (part.status == SpeakerStatus::known) requireKnown(partEntry, segment.source);
                JSObject span{{"textRange", JSValue::obj({{"start", JSValue(part.start)}, {"end", JSValue(part.end)}})},
                              {"startMs", JSValue(part.startMs)},
                              {"endMs", JSValue(part.endMs)},
                              {"status", JSValue(rawValue(part.status))}};
                if (partEntry) span.set("speaker", speaker(*partEntry));
                spans.emplace_back(std::move(span));
            }
            object.set("spans", JSValue(std::move(spans)));
        }
        return JSValue(std::move(object));
    }

    JSValue speaker(const JSValue& entry) {
        const bool edited = truthy(entry["edited"]);
        const bool introduction = truthy(entry["introduction"]);
        const JSValue* provisional = entry["provisional"];
        // A name set by the user or taken from an introduction outranks a provisional one. An
        // entry with both edited and provisional gets origin "user", its provisional data is left
        // out and the check is not run.
        const bool usesProvisional = !edited && !introduction && truthy(provisional);
        if (usesProvisional) {
            const std::string* id = entry["id"]->string();
            const std::string key = id ? *id : std::string();
            // The check runs once per speaker, however many passages or spans name them. The id is
            // remembered only after passing; a failure throws and ends the whole context.
            if (!verified_.contains(key)) {
                if (!check_(segments_, annotations_, entry, attemptId_, revision_, sha_))
                    throw GenerationProviderError(
                        "Provisional speaker context does not match the selected transcript.");
                verified_.insert(key);
            }
        }
        JSObject object;
        object.set("id", *entry["id"]);
        if (const JSValue* label = entry["label"]) object.set("label", *label);
        object.set("origin", JSValue(edited            ? "user"
                                     : introduction    ? "introduction"
                                     : usesProvisional ? "provisional"
                                                       : "anonymous"));
        if (usesProvisional) {
            JSObject copied;
            // Only these four members are passed on, each if present; anything else in the
            // provisional record stays out of the context.
            for (std::string_view key : {"policyVersion", "supportCount", "conflictCount", "uncertainty"}) {
                if (const JSValue* member = (*provisional)[key]) copied.set(key, *member);
            }
            object.set("provisional", JSValue(std::move(copied)));
        }
        return JSValue(std::move(object));
    }

    std::string_view sha_;
    const ProvisionalCheck& check_;
    std::vector<SpeakerSegment> segments_;
    std::vector<SpeakerAnnotation> annotations_;
    std::unordered_map<std::string, SpeakerAnnotation> index_;
    std::unordered_map<std::string, const JSValue*> speakers_;
    std::string attemptId_;
    std::optional<std::string> revision_;
    std::set<std::string> verified_;
};

}  // namespace

// Uses SpeakerProvisionalNames::matches as the check; the other overload lets a caller supply its
// own.
std::optional<JSValue> context(const JSValue& transcript, std::string_view transcriptSha256,
                               const std::optional<std::string>& transcriptRevisionId, const JSValue* state) {
    return context(transcript, transcriptSha256, transcriptRevisionId, state, SpeakerProvisionalNames::matches);
}

std::optional<JSValue> context(const JSValue& transcript, std::string_view transcriptSha256,
                               const std::optional<std::string>& transcriptRevisionId, const JSValue* state,
                               const ProvisionalCheck& provisionalCheck) {
    const JSValue* sessionId = transcript["sessionId"];
    const std::string meetingId = sessionId && sessionId->string() ? *sessionId->string() : std::string();
    std::optional<std::string_view> revision;
    if (transcriptRevisionId) revision = *transcriptRevisionId;
    // A state for another meeting, revision or hash is not an error here: the result is empty and
    // no context is built. A sessionId that is not a string is compared as an empty meeting id.
    if (!MeetingSpeakerAttribution::stateMatches(state, meetingId, revision, transcriptSha256)) return std::nullopt;
    // Builder dereferences state["suggestion"] without a test, so this check has to come before it
    // is constructed.
    if (!state || !state->object() || !truthy((*state)["suggestion"])) return std::nullopt;
    // Parsing starts in the constructor, so construction belongs inside the try along with build.
    // Transcript errors keep their message, while invalid annotations get a fixed one.
    try {
        Builder builder(transcript, transcriptSha256, transcriptRevisionId, *state, provisionalCheck);
        return builder.build(*state);
    } catch (const TranscriptDataError& error) {
        throw GenerationProviderError(error.message());
    } catch (const SpeakerAnnotationsInvalid&) {
        throw GenerationProviderError("The speaker annotations do not match this transcript and audio analysis.");
    }
}

}  // namespace orvane::MeetingBriefSpeakers
