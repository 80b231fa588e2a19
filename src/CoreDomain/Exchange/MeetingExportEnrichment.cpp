/*
 * Adds published speaker names and chapters to an export's content, and only where they still fit
 * the transcript being exported. applyPublishedEnrichment runs one verifier for each section. A
 * verifier builds its whole result in local values and throws on the first mismatch; the caller
 * then adds a warning and does not set that section. The speaker verifier pairs segments with
 * annotations by a key of source and id, then passes label lookups as callbacks to speakerForm and
 * conversation, which build the JSON. A callback that throws is how an unfit speaker stops them
 * midway.
 */
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>

#include "CoreDomain/Analysis/MeetingChapterPlanner.hpp"
#include "CoreDomain/Exchange/MeetingExportValues.hpp"
#include "CoreDomain/Exchange/MeetingExport.hpp"
#include "CoreDomain/Exchange/MeetingExportError.hpp"
#include "CoreDomain/SpeakerNaming/SpeakerNameTurns.hpp"
#include "CoreDomain/TranscriptConversation/TranscriptConversation.hpp"
#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreJS/JSMember.hpp"

namespace orvane {

namespace {

using namespace MeetingExportValues;

// The enrichment lists its issues as plain strings, while read issues are objects that name a
// `capability`; a match in either list is enough. Entries of another shape are passed over.
bool unavailable(const JSValue& enrichment, const JSValue::Array& readIssues, std::string_view capability) {
    for (const JSValue& issue : JSValue::arrayOrEmpty(enrichment["issues"])) {
        if (issue.string() && *issue.string() == capability) return true;
    }
    for (const JSValue& issue : readIssues) {
        if (issue.object() && JSValue::stringViewOf(issue["capability"]) == capability) return true;
    }
    return false;
}

// Provisional unless a person confirmed it (edited) or it introduced itself.
bool provisionalSpeaker(const JSValue* speaker) {
    // A speaker that was not found counts as not provisional, so callers may pass the null of a
    // failed lookup.
    if (!speaker || !speaker->object()) return false;
    return MeetingExport::truthy((*speaker)["provisional"]) && !MeetingExport::truthy((*speaker)["edited"]) &&
           !MeetingExport::truthy((*speaker)["introduction"]);
}

// Carries no reason, because applyPublishedEnrichment answers whatever a verifier throws with that
// section's one warning.
struct SectionFailed : std::exception {};

JSValue textRange(std::int64_t start, std::int64_t end) {
    return JSMember::object({{"start", JSValue(start)}, {"end", JSValue(end)}});
}

// `segments` stays empty when verifiedSpeakers was asked for none. It must then not be put into
// the content, where it would replace the real segments with an empty list.
struct SpeakerForm {
    JSValue::Array segments;
    JSValue conversation;
};

// The segments of the detail's transcript in their speaker form, and the
// conversation; throws SectionFailed when the section does not prove itself.
SpeakerForm verifiedSpeakers(const JSValue& detail, const JSValue& state, bool speakerIds, bool withSegments) {
    const JSValue* transcript = detail["transcript"];
    if (!transcript || !transcript->object()) throw SectionFailed();
    // The meeting id, transcript revision and hash are checked before any label is read, since
    // annotations only make sense for the text they were made on. A missing id is compared as
    // empty text.
    if (!MeetingSpeakerAttribution::stateMatches(&state, detail.stringMemberCopy("id").value_or(""),
                                                 JSValue::stringViewOf(detail["transcriptRevisionId"]),
                                                 JSValue::stringViewOf(detail["transcriptSha256"]))) {
        throw SectionFailed();
    }
    // Holds one passage for each segment in the same order; the loop below relies on this when it
    // uses one position for both lists.
    std::vector<SpeakerSegment> passages;
    for (const JSValue& segment : JSValue::arrayOrEmpty((*transcript)["segments"]))
        passages.push_back(SpeakerSegment::parse(segment));
    std::vector<SpeakerAnnotation> annotations;
    for (const JSValue& annotation : JSValue::arrayOrEmpty(state["annotations"])) {
        annotations.push_back(SpeakerAnnotation::parse(annotation));
    }
    const std::unordered_map<std::string, SpeakerAnnotation> index =
        MeetingSpeakerAttribution::index(passages, annotations);

    // The map points into `state`, so it must not outlive it. If an id occurs twice the later
    // speaker wins, and a speaker without a text id cannot be found at all.
    std::unordered_map<std::string, const JSValue*> speakers;
    for (const JSValue& speaker : JSValue::arrayOrEmpty(state["speakers"])) {
        const JSValue* id = speaker["id"];
        if (id && id->string()) speakers[*id->string()] = &speaker;
    }
    auto speakerOf = [&](const std::string& id) -> const JSValue* {
        const auto found = speakers.find(id);
        return found == speakers.end() ? nullptr : found->second;
    };
    const MeetingExport::ProvisionalOf provisional = [&](const std::string& id) {
        return provisionalSpeaker(speakerOf(id));
    };

    JSValue::Array segments;
    const JSValue::Array& saved = JSValue::arrayOrEmpty((*transcript)["segments"]);
    std::string key;
    for (std::size_t position = 0; position < saved.size(); ++position) {
        const JSValue& segment = saved[position];
        // The passage of this segment holds its source and id as checked text.
        key.assign(passages[position].source).append(":").append(passages[position].id);
        const auto annotation = index.find(key);
        // One segment without an annotation fails the whole section, so an export never mixes
        // checked names with segments that were not covered.
        if (annotation == index.end()) throw SectionFailed();
        const JSValue* source = segment["source"];
        // Vets a speaker at the moment its label is needed: it must exist, not be stale, have the
        // segment's source and carry a label text. It is made anew for each segment because it
        // captures that segment's `source`.
        const MeetingExport::LabelOf label = [&](const std::string& id) {
            const JSValue* speaker = speakerOf(id);
            if (!speaker || MeetingExport::truthy((*speaker)["stale"]) ||
                !JSValue::bothAbsentOrEqual((*speaker)["source"], source)) {
                throw SectionFailed();
            }
            const std::string* text = speaker->stringMember("label");
            if (!text) throw SectionFailed();
            return *text;
        };
        if (withSegments) {
            segments.push_back(MeetingExport::speakerParts(segment, annotation->second, label, provisional));
        } else {
            // Called only for what it may throw. An unfit label has to fail the section even when
            // the export takes just the conversation and no segments.
            MeetingExport::speakerForm(segment, annotation->second, label, nullptr);
        }
    }

    const JSValue* suggestion = state["suggestion"];
    // Without a suggestion or its results an empty list is handed over, which is not a failure.
    const std::vector<ConversationInterval> intervals = SpeakerNameSuggestions::acousticIntervals(
        JSValue::arrayOrEmpty(suggestion ? (*suggestion)["results"] : nullptr));
    JSValue rows = MeetingExport::conversation(
        passages, &index, intervals,
        [&](const std::string& id) -> std::pair<std::optional<std::string>, bool> {
            // Looser than the label lookup above: an unknown id still fails the section, but a
            // speaker without a label text only goes without a name.
            const JSValue* speaker = speakerOf(id);
            if (!speaker) throw SectionFailed();
            const std::string* text = speaker->stringMember("label");
            return {text ? std::optional<std::string>(*text) : std::nullopt, provisionalSpeaker(speaker)};
        },
        speakerIds);

    return SpeakerForm{std::move(segments), std::move(rows)};
}

// Starts from the effective chapters and demands that each one traces back to a chapter of the
// suggestion. Suggested chapters missing from the effective list are no failure, and an empty
// effective list gives an empty result that the caller still sets.
JSValue::Array verifiedChapters(const JSValue& detail, const JSValue& state) {
    const JSValue* transcript = detail["transcript"];
    if (!transcript || !transcript->object()) throw SectionFailed();
    if (!JSValue::bothAbsentOrEqual(state["meetingId"], detail["id"])) throw SectionFailed();
    if (MeetingExport::truthy(state["stale"])) throw SectionFailed();
    // Dereferenced without a check of its own: the caller must have found `suggestion` truthy
    // first, as applyPublishedEnrichment does.
    const JSValue& suggestion = *state["suggestion"];
    if (!JSValue::bothAbsentOrEqual(suggestion["transcriptSha256"], detail["transcriptSha256"]) ||
        !JSValue::bothAbsentOrEqual(suggestion["transcriptRevisionId"], detail["transcriptRevisionId"])) {
        throw SectionFailed();
    }
    const std::optional<std::string_view> version = JSValue::stringViewOf(suggestion["analysisVersion"]);
    // The plan is worked out again from the transcript at hand, with the analysis version the
    // suggestion names, if any, so that its coverage is compared with a plan of that same version.
    const JSValue plan = MeetingChapterPlanner::plan(*transcript, std::nullopt,
                                                     version ? std::optional<std::string>(*version) : std::nullopt);
    if (!MeetingChapterPlanner::sourceCoverageMatches(suggestion, plan)) throw SectionFailed();

    const JSValue::Array& suggested = JSValue::arrayOrEmpty(suggestion["chapters"]);
    JSValue::Array chapters;
    for (const JSValue& item : JSValue::arrayOrEmpty(state["effectiveChapters"])) {
        if (MeetingExport::truthy(item["stale"]) || !JSValue::bothAbsentOrEqual(item["attemptId"], suggestion["id"]))
            throw SectionFailed();
        const JSValue* match = nullptr;
        for (const JSValue& chapter : suggested) {
            if (JSValue::bothAbsentOrEqual(chapter["id"], item["id"])) {
                match = &chapter;
                break;
            }
        }
        if (!match) throw SectionFailed();
        // Times and evidence must agree with the suggested chapter, but the heading is not
        // compared. An effective heading that differs from the suggested one is therefore exported
        // as it stands.
        if (!JSValue::bothAbsentOrEqual((*match)["startMs"], item["startMs"]) ||
            !JSValue::bothAbsentOrEqual((*match)["endMs"], item["endMs"]))
            throw SectionFailed();
        // Evidence compares as written, so a key-order change fails.
        const JSValue* matchEvidence = (*match)["evidence"];
        const JSValue* itemEvidence = item["evidence"];
        // Missing evidence is compared as the text "null". Two chapters that both lack it pass
        // here and are stopped by the next check, which needs at least one entry.
        if ((matchEvidence ? matchEvidence->compact() : "null") != (itemEvidence ? itemEvidence->compact() : "null")) {
            throw SectionFailed();
        }
        const JSValue::Array* evidence = item.arrayMember("evidence");
        if (!evidence || evidence->empty()) throw SectionFailed();
        // The chapter is anchored at its first evidence entry; later entries take part in the
        // comparison above but are not exported.
        const JSValue& first = evidence->front();
        chapters.push_back(JSObject{{"heading", JSValue::copyOf(item["heading"])},
                                    {"source", JSValue::copyOf(first["source"])},
                                    {"segmentId", JSValue::copyOf(first["segmentId"])},
                                    {"textStart", JSValue::copyOf(first["textStart"])}});
    }
    return chapters;
}

}  // namespace

// The two sections are independent: a failure in one costs a warning and leaves the other to be
// tried. Only an enrichment that is not an object makes the whole call throw.
void MeetingExport::applyPublishedEnrichment(const JSValue& detail, const JSValue& enrichment, JSObject& content,
                                             JSValue::Array& warnings, bool speakerIds, bool speakerSegments) {
    if (!enrichment.object()) throw MeetingExportError::failed();
    const JSValue* document = detail["transcriptDocument"];
    const JSValue::Array& readIssues = JSValue::arrayOrEmpty(document ? (*document)["readIssues"] : nullptr);
    // Being listed as unavailable only adds the warning; the section is still tried below if it
    // has a suggestion.
    if (unavailable(enrichment, readIssues, "speakers")) warnings.emplace_back(speakerWarning);
    if (unavailable(enrichment, readIssues, "chapters")) warnings.emplace_back(chapterWarning);

    const JSValue* speakers = enrichment["speakers"];
    if (speakers && truthy((*speakers)["suggestion"])) {
        // Nothing is set before the whole section proved itself, so a failure
        // leaves every segment as it was.
        try {
            SpeakerForm form = verifiedSpeakers(detail, *speakers, speakerIds, speakerSegments);
            if (speakerSegments) content.set("segments", JSValue(std::move(form.segments)));
            content.set("conversation", std::move(form.conversation));
        } catch (...) {
            // Reached for every exception and not only SectionFailed, so that speaker data which
            // cannot be parsed costs the export its names and not the export itself.
            warnings.emplace_back(speakerWarning);
        }
    }
    const JSValue* chapters = enrichment["chapters"];
    if (chapters && truthy((*chapters)["suggestion"])) {
        try {
            JSValue::Array verified = verifiedChapters(detail, *chapters);
            content.set("chapters", JSValue(std::move(verified)));
        } catch (...) {
            warnings.emplace_back(chapterWarning);
        }
    }
}

JSValue MeetingExport::speakerParts(const JSValue& segment, const SpeakerAnnotation& annotation, const LabelOf& label,
                                    const ProvisionalOf& provisional) {
    return speakerForm(segment, annotation, label, &provisional);
}

// Gives one of three results: `speakerParts` when unedited spans divide the segment, a single
// `speaker` when the annotation names one or an overlap, or the segment unchanged. The checking
// run returns an empty value instead, which callers must not use as a segment.
JSValue MeetingExport::speakerForm(const JSValue& segment, const SpeakerAnnotation& annotation, const LabelOf& label,
                                   const ProvisionalOf* provisional) {
    if (!segment.object()) throw MeetingExportError::changed();
    // Without `provisional` only the checks run: every label is still looked up.
    const bool build = provisional != nullptr;
    // An edited annotation skips its spans, so its one speaker applies to the whole segment.
    if (annotation.spans && !annotation.spans->empty() && !annotation.edited) {
        const SpeakerSegment passage = SpeakerSegment::parse(segment);
        JSValue::Array parts;
        for (const MeetingSpeakerAttribution::PassagePart& part :
             MeetingSpeakerAttribution::passageParts(passage, annotation)) {
            // Kept for a part that is neither an overlap nor a known speaker with an id. A whole
            // segment in that state gets no such text and is returned as it was.
            std::string speaker = "Speaker unclear";
            bool isProvisional = false;
            if (part.status == SpeakerStatus::overlap) {
                speaker = "Overlapping speakers";
            } else if (part.status == SpeakerStatus::known && part.speakerId && !part.speakerId->empty()) {
                speaker = label(*part.speakerId);
                // `build` is tested first because `provisional` is null in the checking run.
                isProvisional = build && (*provisional)(*part.speakerId);
            }
            // Must come after the label lookup, whose exceptions are the purpose of the checking
            // run.
            if (!build) continue;
            parts.push_back(JSObject{{"textRange", textRange(part.start, part.end)},
                                     {"startMs", JSValue(part.startMs)},
                                     {"endMs", JSValue(part.endMs)},
                                     {"speaker", JSValue(std::move(speaker))},
                                     {"provisional", isProvisional ? std::optional<JSValue>(true) : std::nullopt}});
        }
        if (!build) return JSValue();
        JSObject result = *segment.object();
        result.set("speakerParts", JSValue(std::move(parts)));
        return result;
    }
    std::string name;
    bool isProvisional = false;
    if (annotation.status == SpeakerStatus::overlap) {
        name = "Overlapping speakers";
    } else if (annotation.status == SpeakerStatus::known && annotation.speakerId && !annotation.speakerId->empty()) {
        name = label(*annotation.speakerId);
        isProvisional = build && (*provisional)(*annotation.speakerId);
    } else {
        return build ? segment : JSValue();
    }
    if (!build) return JSValue();
    // An empty label names nobody, so the segment goes out without a `speaker` set here.
    if (name.empty()) return segment;
    JSObject result = *segment.object();
    result.set("speaker", JSValue(std::move(name)));
    result.set("speakerProvisional", isProvisional ? std::optional<JSValue>(true) : std::nullopt);
    return result;
}

JSValue MeetingExport::conversation(const std::vector<SpeakerSegment>& passages,
                                    const std::unordered_map<std::string, SpeakerAnnotation>* annotations,
                                    const std::vector<ConversationInterval>& intervals,
                                    const ConversationLabelOf& label, bool speakerIds) {
    const std::vector<ConversationPartRef> parts = TranscriptConversation::parts(passages, annotations, nullptr);
    const TranscriptConversation::Result assembled = TranscriptConversation::assemble(parts, intervals);
    // "speaker", "provisional" and "speakerId" of one speaker id, in that
    // order; absent ones are left out.
    struct SpeakerMembers {
        std::optional<JSValue> speaker;
        std::optional<JSValue> provisional;
        std::optional<JSValue> speakerId;
    };
    // A meeting has few speakers and many parts: each id's members are made
    // once, and the parts take copies.
    std::unordered_map<std::string, SpeakerMembers> madeFor;
    auto speakerMembers = [&](const std::string* id) {
        if (!id) return SpeakerMembers{};
        // Returned as a copy because callers move the members out; moving from the stored entry
        // would leave nothing for the next part of that speaker.
        if (const auto made = madeFor.find(*id); made != madeFor.end()) return made->second;
        SpeakerMembers members;
        const auto [name, provisional] = label(*id);
        if (name) members.speaker = JSValue(*name);
        if (provisional) members.provisional = JSValue(true);
        if (speakerIds) members.speakerId = JSValue(*id);
        madeFor.emplace(*id, members);
        return members;
    };
    // Each row and part is one literal of its present members, so its
    // member list is allocated once.
    JSValue::Array rows;
    rows.reserve(assembled.turns.size());
    for (const ConversationTurnRef& turn : assembled.turns) {
        const bool aside = turn->asideOf && !turn->asideOf->empty();
        SpeakerMembers rowSpeaker =
            speakerMembers(turn->speakerId && !turn->speakerId->empty() ? &*turn->speakerId : nullptr);
        JSValue::Array rowParts;
        rowParts.reserve(turn->parts.size());
        for (const ConversationPartRef& part : turn->parts) {
            // A part needs the known status as well as an id, whereas a row needs only an id. An
            // overlapping part with an id thus keeps its status but goes out without speaker
            // members.
            const bool known =
                part->speakerStatus == SpeakerStatus::known && part->speakerId && !part->speakerId->empty();
            SpeakerMembers partSpeaker = speakerMembers(known ? &*part->speakerId : nullptr);
            rowParts.push_back(JSMember::object(
                {{"source", JSValue(part->source)},
                 {"segmentId", JSValue(part->segmentId)},
                 {"textRange", textRange(part->start, part->end)},
                 {"startMs", JSValue(part->startMs)},
                 {"endMs", JSValue(part->endMs)},
                 {"status", part->speakerStatus ? std::optional<JSValue>(std::string(rawValue(*part->speakerStatus)))
                                                : std::nullopt},
                 {"speaker", std::move(partSpeaker.speaker)},
                 {"provisional", std::move(partSpeaker.provisional)},
                 {"speakerId", std::move(partSpeaker.speakerId)}}));
        }
        rows.push_back(JSMember::object({{"id", JSValue(turn->id)},
                                         {"role", JSValue(turn->role)},
                                         {"asideOf", aside ? std::optional<JSValue>(*turn->asideOf) : std::nullopt},
                                         {"speaker", std::move(rowSpeaker.speaker)},
                                         {"provisional", std::move(rowSpeaker.provisional)},
                                         {"speakerId", std::move(rowSpeaker.speakerId)},
                                         {"parts", JSValue(std::move(rowParts))}}));
    }
    return JSValue::obj({{"groupingVersion", "conversation-v1"}, {"rows", JSValue(std::move(rows))}});
}

}  // namespace orvane
