/*
 * Turns the transcript's final, non-blank text segments into reading blocks and returns the
 * finished, parsed and reference-checked document. Control starts in document(), which makes one
 * address key per segment, matches speaker assignments to segments through those keys, then walks
 * the segments in order. A segment becomes either one block for its whole text or several blocks
 * cut at measured speaker spans. The chosen assignments, attributions and text reference are
 * pointers into the assembled document, so it must stay intact until the blocks and the optional
 * conversation have been made.
 */
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CoreDomain/TranscriptDocument/DocumentSchema.hpp"
#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilderDetail.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferences.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferencesDetail.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentSchema.hpp"
#include "CoreJS/JSMember.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::TranscriptDocumentBuilder {

using namespace transcript_builder_detail;

namespace {

// Built on the first call and then returned by reference to the same static value, so
// attributionOfAssignment can hand out its address without any lifetime concern.
const JSValue& notAttributed() {
    static const JSValue value = JSObject{{"status", JSValue("unknown")}, {"reasonCode", JSValue("not-attributed")}};
    return value;
}

// Only the two texts "assigned" and "overlap" are told apart. A missing attribution, a missing
// status or another text counts as unknown instead of failing the build.
SpeakerStatus statusOf(const JSValue* attribution) {
    const JSValue* status = JSValue::memberOf(attribution, "status");
    if (JSValue::isText(status, "assigned")) return SpeakerStatus::known;
    if (JSValue::isText(status, "overlap")) return SpeakerStatus::overlap;
    return SpeakerStatus::unknown;
}

// The speaker id of an assigned attribution (the compact text of its speaker
// reference), remembered in `speakers`.
std::optional<std::string> speakerIdOf(const JSValue* attribution, std::unordered_map<std::string, JSValue>& speakers) {
    const JSValue* speaker = JSValue::memberOf(attribution, "speaker");
    // Both the assigned status and a speaker are needed for an id. An assigned attribution without
    // a speaker still has the status known in statusOf, so callers must accept a known status with
    // no id.
    if (!JSValue::isText(JSValue::memberOf(attribution, "status"), "assigned") || !speaker) return std::nullopt;
    std::string id = speaker->compact();
    // The map leads back from the id to the full reference, which appendMeasuredBlocks needs when
    // it writes the speaker into a block. A repeated speaker has the same compact text and so
    // replaces its own entry.
    speakers.insert_or_assign(id, *speaker);
    return id;
}

// A block's id: the conversation copies it into the block's span and into its
// turn's and paragraph's lists, so there the copies share one text.
JSValue blockId(std::string id, bool conversation) {
    return conversation ? JSValue::sharedText(std::move(id)) : JSValue(std::move(id));
}

// `text`: a selection equal, byte for byte, to the one the block would make,
// which the block then shares.
JSValue block(const JSValue& textRef, const JSValue& segment, std::int64_t start, std::int64_t end,
              std::optional<JSValue> meetingRange, JSValue id, const JSValue* text = nullptr) {
    JSObject made;
    // Room for the kind and the speaker or attribution its caller adds.
    made.reserve(meetingRange ? 5 : 4);
    made.set("id", std::move(id));
    // When no selection is handed in, the segment must have both trackId and id, as they are
    // dereferenced here. A selection from wholeSegmentSelection comes only after both were found
    // to be strings.
    made.set("text",
             text ? *text : onePassage(textRef, *segment["trackId"], *segment["id"], JSValue(start), JSValue(end)));
    // Without a range this member is left out, which is why the room above is five with it (id,
    // text, meetingRange and two more) and four without.
    made.set("meetingRange", std::move(meetingRange));
    return made;
}

// The segment's assignment selects the whole segment, as its block would:
// same revision (the very reference), track, segment and range, each member
// in the block's order. The block and its spans then share that selection
// instead of holding one more copy per segment.
const JSValue* wholeSegmentSelection(const JSValue* assignment, const JSValue& textRef, const JSValue& segment,
                                     std::int64_t length) {
    const JSValue* text = assignment ? (*assignment)["text"] : nullptr;
    const JSObject* selection = JSValue::objectOf(text);
    // keysAre settles the names and their order, and this is what allows values() to be read by
    // position below. Another order would also give different compact text, so such a selection is
    // not shared.
    if (!selection || !selection->keysAre({"revision", "passages"})) return nullptr;
    const JSObject* revision = selection->values()[0].object();
    const JSObject* ref = textRef.object();
    // Equal data pointers mean both objects use the same stored values, so nothing has to be
    // compared by content. Empty objects are ruled out first because their pointers prove nothing.
    // An equal reference stored separately is turned down too, which costs only a fresh selection
    // in block().
    if (!revision || !ref || revision->empty() || revision->values().data() != ref->values().data() ||
        revision->keys() != ref->keys()) {
        return nullptr;
    }
    const JSValue::Array* passages = selection->values()[1].array();
    if (!passages || passages->size() != 1) return nullptr;
    const JSObject* passage = passages->front().object();
    if (!passage || !passage->keysAre({"trackId", "segmentId", "textRange"})) return nullptr;
    const std::string* trackId = passage->values()[0].string();
    const std::string* segmentId = passage->values()[1].string();
    const JSValue* segmentTrack = segment["trackId"];
    const JSValue* segmentKey = segment["id"];
    if (!trackId || !segmentId || !segmentTrack || !segmentKey || !segmentTrack->string() || !segmentKey->string() ||
        *trackId != *segmentTrack->string() || *segmentId != *segmentKey->string()) {
        return nullptr;
    }
    const JSObject* range = passage->values()[2].object();
    // A bound that is not a number compares unequal and is turned down as well. For a text of
    // length 12 only start 0 and end 12 pass; 0 to 11 makes the block build its own selection.
    if (!range || !range->keysAre({"start", "end"}) || range->values()[0].number() != 0.0 ||
        range->values()[1].number() != static_cast<double>(length)) {
        return nullptr;
    }
    return text;
}

// The source of a text segment: its legacy identity's, else its track's.
std::optional<std::string> segmentSource(const JSValue& segment, const JSValue::Array& tracks) {
    const JSValue* legacy = segment["legacyIdentity"];
    // Once the legacy identity has a source member, that member decides: if it is not a string the
    // result is empty and the tracks are not consulted.
    if (legacy && !legacy->isNull() && (*legacy)["source"]) {
        const JSValue* source = (*legacy)["source"];
        return source->string() ? std::optional<std::string>(*source->string()) : std::nullopt;
    }
    for (const JSValue& track : tracks) {
        // The first track with the segment's trackId decides, even when its source is missing or
        // not a string; later tracks with the same id are not tried.
        if (JSValue::bothAbsentOrEqual(track["id"], segment["trackId"])) {
            const JSValue* source = track["source"];
            return source && source->string() ? std::optional<std::string>(*source->string()) : std::nullopt;
        }
    }
    return std::nullopt;
}

// Each segment's assignment: the last one of the text's revision that
// selects the whole segment. A key names the first segment that has it and
// every segment with that key takes its assignment. The lookup goes with
// this step: the conversation is made while the blocks are still held.
std::vector<const JSValue*> wholeSegmentAssignments(const JSValue& assembled, const JSValue& textRef,
                                                    const JSValue::Array& segments,
                                                    const std::vector<std::string_view>& keys) {
    std::unordered_map<std::string_view, std::size_t> byAddress;
    byAddress.reserve(segments.size());
    std::vector<std::size_t> firstWithKey;
    firstWithKey.reserve(segments.size());
    for (std::size_t position = 0; position < segments.size(); ++position) {
        // emplace keeps an entry that is already there, so it yields the first position of a
        // repeated key. Keys A, B, A give 0, 1, 0. This needs keys to hold one entry per segment,
        // in the same order.
        firstWithKey.push_back(byAddress.emplace(keys[position], position).first->second);
    }

    std::vector<const JSValue*> assignmentAt(segments.size(), nullptr);
    std::string passageKey;
    for (const JSValue& assignment :
         JSValue::arrayOrEmpty(JSValue::memberOf(JSValue::memberOf(assembled["speakers"], "value"), "assignments"))) {
        if (!assignment.object()) continue;
        const JSValue* selection = assignment["text"];
        const JSValue* assigned = JSValue::memberOf(selection, "revision");
        // Here the revision is compared by its three values, not by storage. Offsets of an
        // assignment for another revision would count in a different text, so the whole assignment
        // is passed over.
        if (!assigned || !JSValue::bothAbsentOrEqual(JSValue::memberOf(assigned, "kind"), textRef["kind"]) ||
            !JSValue::bothAbsentOrEqual(JSValue::memberOf(assigned, "id"), textRef["id"]) ||
            !JSValue::bothAbsentOrEqual(JSValue::memberOf(assigned, "sha256"), textRef["sha256"])) {
            continue;
        }
        for (const JSValue& passage : JSValue::arrayOrEmpty(JSValue::memberOf(selection, "passages"))) {
            // The buffer is reused for each passage and appendAddressKey adds to its end, so
            // without the clear a key would still begin with the previous one and find nothing.
            passageKey.clear();
            TranscriptDocumentSchema::appendAddressKey(passageKey, passage);
            const auto found = byAddress.find(passageKey);
            if (found == byAddress.end()) continue;
            const JSValue* range = passage["textRange"];
            const JSValue* start = JSValue::memberOf(range, "start");
            const JSValue* end = JSValue::memberOf(range, "end");
            const JSValue* segmentText = segments[found->second]["text"];
            if (!segmentText || !segmentText->string()) invalid();
            // Only a passage over the full text counts. With a text of length 8, the range 0 to 8
            // is taken and 0 to 5 is skipped. For a repeated key the length is that of the first
            // segment with it.
            if (!start || start->number() != 0.0 || !end ||
                end->number() != static_cast<double>(JSText::length(*segmentText->string()))) {
                continue;
            }
            // A later assignment overwrites an earlier one, which makes the last one win. Only the
            // slot of the key's first segment is filled here; the loop below passes it on to the
            // others.
            assignmentAt[found->second] = &assignment;
        }
    }
    // The first segment of a key names itself, so one pass in order suffices.
    for (std::size_t position = 0; position < segments.size(); ++position) {
        assignmentAt[position] = assignmentAt[firstWithKey[position]];
    }
    // The entries point into the assembled document, and null marks a segment that no assignment
    // covers as a whole.
    return assignmentAt;
}

// The attribution a segment's block shows: the user's correction, else what
// was detected, else none.
const JSValue* attributionOfAssignment(const JSValue* assignment) {
    // The result is never null, so callers may dereference it without a check; a missing
    // assignment falls back to the shared not-attributed value.
    if (!assignment) return &notAttributed();
    const JSValue* correction = (*assignment)["correction"];
    // A correction counts here only through its value. One without a value falls through to what
    // was detected, while one with a value wins whatever status that value states.
    const JSValue* corrected = correction && !correction->isNull() ? (*correction)["value"] : nullptr;
    if (corrected) return corrected;
    if (const JSValue* detected = (*assignment)["detected"]) return detected;
    return &notAttributed();
}

// One block for the whole segment: a speaker turn when it is assigned.
JSValue wholeSegmentBlock(const JSValue& textRef, const JSValue& segment, const JSValue& segmentText,
                          std::string_view key, const JSValue* assignment, const JSValue& attribution,
                          bool conversation) {
    const bool assigned = JSValue::isText(JSValue::memberOf(&attribution, "status"), "assigned");
    const JSValue* range = segment["meetingRange"];
    const std::int64_t length = JSText::length(*segmentText.string());
    // The assignment of the whole segment mostly holds the same id: the block shares its text.
    const JSValue* assignedId = assignment ? (*assignment)["id"] : nullptr;
    JSValue id = assignedId && assignedId->string() && *assignedId->string() == key
                     ? *assignedId
                     : blockId(std::string(key), conversation);
    JSValue made = block(textRef, segment, 0, length, range ? std::optional<JSValue>(*range) : std::nullopt,
                         std::move(id), wholeSegmentSelection(assignment, textRef, segment, length));
    // The kind and the member set next follow from the same test and must stay in step: a speaker
    // turn carries the bare speaker reference, a dialogue block the whole attribution with its
    // status and reason.
    made.object()->set("kind", JSValue(assigned ? "speaker-turn" : "dialogue-block"));
    if (assigned) {
        const JSValue* speaker = JSValue::memberOf(&attribution, "speaker");
        made.object()->set("speaker", speaker ? std::optional<JSValue>(*speaker) : std::nullopt);
    } else {
        made.object()->set("attribution", attribution);
    }
    return made;
}

// Gives one entry per span in input order and adds each assigned speaker to the caller's map as a
// side effect. Both times must be numbers, else the build fails rather than dropping the span.
std::vector<SpeakerSpan> measuredSpans(const JSValue::Array& spans,
                                       std::unordered_map<std::string, JSValue>& speakers) {
    std::vector<SpeakerSpan> mapped;
    mapped.reserve(spans.size());
    for (const JSValue& span : spans) {
        const JSValue* textRange = span["textRange"];
        const JSValue* meetingRange = span["meetingRange"];
        const JSValue* startMs = JSValue::memberOf(meetingRange, "startMs");
        const JSValue* endMs = JSValue::memberOf(meetingRange, "endMs");
        if (!startMs || !startMs->number() || !endMs || !endMs->number()) invalid();
        SpeakerSpan made;
        made.start = wholeNumber(JSValue::memberOf(textRange, "start"));
        made.end = wholeNumber(JSValue::memberOf(textRange, "end"));
        made.startMs = *startMs->number();
        made.endMs = *endMs->number();
        made.status = statusOf(span["detected"]);
        made.speakerId = speakerIdOf(span["detected"], speakers);
        mapped.push_back(std::move(made));
    }
    return mapped;
}

// One block per part of the segment its measured spans cut it into; each
// part's span key remembers where its timing comes from.
void appendMeasuredBlocks(JSValue::Array& blocks, std::unordered_map<std::string, std::string>& timingOrigins,
                          const JSValue& textRef, const JSValue& segment, const JSValue& segmentText,
                          const JSValue::Array& tracks, const JSValue::Array& spans, const JSValue& attribution,
                          bool conversation) {
    // Shared by the spans and the segment's own attribution, and filled by both before the parts
    // are walked; a part brings back only an id, which is looked up here.
    std::unordered_map<std::string, JSValue> speakers;
    const std::optional<std::string> source = segmentSource(segment, tracks);
    if (!source) invalid("Measured speaker spans require an identified source track.");
    const JSValue* range = segment["meetingRange"];
    const JSValue* id = segment["id"];
    const JSValue* trackId = segment["trackId"];
    if (!JSValue::memberOf(range, "startMs") || !JSValue::memberOf(range, "endMs") || !id || !trackId) invalid();
    const JSValue* runs = segment["textRuns"];
    // passageParts works on a SpeakerSegment, so the document's segment is restated in that form.
    // isFinal can be fixed to true because document() skips segments that are not final before it
    // gets here.
    const SpeakerSegment passage =
        SpeakerSegment::parse(JSObject{{"id", *id},
                                       {"source", JSValue(*source)},
                                       {"text", segmentText},
                                       {"isFinal", JSValue(true)},
                                       {"startMs", *JSValue::memberOf(range, "startMs")},
                                       {"endMs", *JSValue::memberOf(range, "endMs")},
                                       {"textRuns", runs ? std::optional<JSValue>(*runs) : std::nullopt}});
    std::vector<SpeakerSpan> mapped = measuredSpans(spans, speakers);
    SpeakerAnnotation annotation;
    annotation.source = *source;
    annotation.segmentId = passage.id;
    annotation.startMs = passage.startMs;
    annotation.endMs = passage.endMs;
    annotation.status = statusOf(&attribution);
    annotation.speakerId = speakerIdOf(&attribution, speakers);
    annotation.spans = std::move(mapped);
    // This holds because document() sends a segment down this path only when its assignment has no
    // truthy correction.
    annotation.edited = false;
    for (const MeetingSpeakerAttribution::PassagePart& part :
         MeetingSpeakerAttribution::passageParts(passage, annotation)) {
        // The range makes the key differ between parts of one segment: track "t", segment "s" and
        // part 0 to 5 give ["t","s",0,5]. The same text becomes the block's id.
        std::string spanKey = JSValue(JSValue::Array{*trackId, *id, JSValue(part.start), JSValue(part.end)}).compact();
        // The entry has to be written before spanKey is moved into the block below. Whole-segment
        // blocks get no entry in this map.
        timingOrigins[spanKey] = part.measured ? "measured" : "passage";
        JSValue made = block(textRef, segment, part.start, part.end,
                             JSValue(JSObject{{"startMs", JSValue(part.startMs)}, {"endMs", JSValue(part.endMs)}}),
                             blockId(std::move(spanKey), conversation));
        switch (part.status) {
            case SpeakerStatus::known: {
                made.object()->set("kind", JSValue("speaker-turn"));
                const auto speaker = part.speakerId ? speakers.find(*part.speakerId) : speakers.end();
                // A part known to be spoken by someone but without an id found in the map still
                // becomes a speaker turn, only with no speaker member.
                made.object()->set("speaker",
                                   speaker == speakers.end() ? std::nullopt : std::optional<JSValue>(speaker->second));
                break;
            }
            case SpeakerStatus::overlap:
                made.object()->set("kind", JSValue("dialogue-block"));
                // The speakers list is left empty: a part carries at most one speaker id, and none
                // is written for an overlap.
                made.object()->set("attribution",
                                   JSObject{{"status", JSValue("overlap")}, {"speakers", JSValue(JSValue::Array{})}});
                break;
            case SpeakerStatus::unknown:
                made.object()->set("kind", JSValue("dialogue-block"));
                // An unknown part shows the shared not-attributed value, not the reason its span
                // or segment stated; a whole-segment block keeps the attribution it was given.
                made.object()->set("attribution", notAttributed());
                break;
        }
        blocks.push_back(std::move(made));
    }
}

}  // namespace

JSValue document(JSValue assembled, bool conversation, const std::vector<ConversationInterval>& intervals,
                 const DocumentSchema::Accepted* known) {
    if (!assembled.object()) invalid();
    const JSValue* text = assembled["text"];
    const JSValue* textRef = JSValue::memberOf(text, "ref");
    const JSValue* revision = JSValue::memberOf(text, "value");
    const JSValue* segmentsValue = JSValue::memberOf(revision, "segments");
    // The text reference and the segment list are required, while missing tracks read as an empty
    // list. Here tracks serve only to find the source of a segment with measured spans.
    if (!textRef || !segmentsValue || !segmentsValue->array()) invalid();
    const JSValue::Array& segments = *segmentsValue->array();
    const JSValue::Array& tracks = JSValue::arrayOrEmpty(JSValue::memberOf(revision, "tracks"));

    // All segments are checked before the first one is used, since the key and assignment steps
    // below already read members from them.
    for (const JSValue& segment : segments) {
        if (!segment.object()) invalid();
    }
    // Each segment's address key is made once, for this step and the conversation.
    std::string keyText;
    // The keys are views into keyText, so that string must stay alive and unchanged until the
    // conversation has been made.
    const std::vector<std::string_view> keys = TranscriptDocumentSchema::addressKeys(segments, keyText);
    const std::vector<const JSValue*> assignmentAt = wholeSegmentAssignments(assembled, *textRef, segments, keys);

    JSValue::Array blocks;
    blocks.reserve(segments.size());
    std::unordered_map<std::string, std::string> timingOrigins;
    bool measured = false;
    for (std::size_t position = 0; position < segments.size(); ++position) {
        const JSValue& segment = segments[position];
        const JSValue* segmentText = segment["text"];
        // This comes before the finality test, so a segment without text fails the build even if
        // it would have been skipped as not final.
        if (!segmentText || !segmentText->string()) invalid();
        // Skipped segments leave no block, and measured ones may leave several, so a block's index
        // is not its segment's position. Keys and assignments must be looked up by position.
        if (!JSValue::isText(segment["finality"], "final") || JSText::trimView(*segmentText->string()).empty())
            continue;
        const JSValue* assignment = assignmentAt[position];
        const JSValue* attribution = attributionOfAssignment(assignment);
        const JSValue* spans = assignment ? (*assignment)["spans"] : nullptr;
        // Spans are used only if nobody corrected the assignment and the segment as a whole is not
        // assigned. Detected "overlap" with two spans is cut up; detected "assigned" with the same
        // spans stays one block. An object as correction is truthy even without a value, so it
        // also keeps the segment whole.
        const bool measuredPath = assignment && spans && spans->array() && !spans->array()->empty() &&
                                  !truthy((*assignment)["correction"]) &&
                                  !JSValue::isText(JSValue::memberOf(attribution, "status"), "assigned");
        if (!measuredPath) {
            blocks.push_back(wholeSegmentBlock(*textRef, segment, *segmentText, keys[position], assignment,
                                               *attribution, conversation));
            continue;
        }
        appendMeasuredBlocks(blocks, timingOrigins, *textRef, segment, *segmentText, tracks, *spans->array(),
                             *attribution, conversation);
        // One segment on this path is enough to change groupingVersion for the whole document:
        // nine whole segments and one cut by spans give "measured-spans-v3".
        measured = true;
    }

    std::optional<JSValue> grouped;
    // The conversation is read from the finished blocks and the intact document, so this must run
    // before either is moved into the result.
    if (conversation) grouped = projection(assembled, blocks, timingOrigins, intervals, &keys);
    // The document is taken apart only now: the steps above point into it.
    JSObject result = std::move(*assembled.object());
    if (grouped) result.set("conversation", std::move(*grouped));
    result.set("reading",
               JSMember::object({{"groupingVersion", JSValue(measured ? "measured-spans-v3" : "source-segments-v1")},
                                 {"blocks", JSValue(std::move(blocks))}}));
    const DocumentSchema::Ptr& schema = TranscriptDocumentSchema::document();
    JSValue parsed =
        known ? schema->parse(JSValue(std::move(result)), *known) : schema->parse(JSValue(std::move(result)));
    // The check runs on the value the schema returned, which is also the one handed back, so the
    // references checked are those the caller receives, including the ones in the new blocks.
    TranscriptDocumentReferences::check(parsed);
    return parsed;
}

}  // namespace orvane::TranscriptDocumentBuilder
