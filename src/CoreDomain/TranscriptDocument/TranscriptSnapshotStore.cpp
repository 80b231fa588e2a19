/*
 * Cuts an enrichment down to the attempts, labels, corrections and overrides its selected
 * suggestions rest on, and separately rebuilds the speaker part from what a projected document
 * displays. Compaction first decides which entries still matter, then collects the attempt ids
 * they name, filters the attempts by those ids and re-reads the suggestion from the filtered list.
 * Freezing indexes the document and the meeting detail first, then maps document assignments and
 * labels back to stored segments and speaker records. The functions keep no state between calls
 * and work on copies of their input. Evidence that does not line up raises TranscriptSnapshotError
 * instead of giving a partial result.
 */
#include "CoreDomain/TranscriptDocument/TranscriptSnapshotStore.hpp"

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerProvisionalNames.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

// Callers dereference the pointer right after a true answer, so this relies on a null pointer
// counting as false.
bool truthy(const JSValue* value) { return SpeakerProvisionalNames::isTruthy(value); }

// Marked noreturn because the checks below have no else branch: the code after a failed check
// dereferences the very pointer that was tested.
[[noreturn]] void fail(const char* message) { throw TranscriptSnapshotError(message); }

// The kept attempts with their failure text dropped.
JSValue::Array keptAttempts(const JSValue::Array& attempts, const std::unordered_set<std::string>& needed) {
    JSValue::Array kept;
    for (const JSValue& attempt : attempts) {
        // An attempt without a string id is looked up as the empty string, so it is dropped unless
        // that was collected as a needed id. The stored order of the remaining attempts is
        // unchanged.
        if (!needed.count(attempt.stringMemberCopy("id").value_or(""))) continue;
        if (!attempt.object()) {
            kept.push_back(attempt);
            continue;
        }
        // The edit is made on a copy; the caller's state still holds the failure text afterwards.
        JSObject copy = *attempt.object();
        copy.set("message", std::nullopt);
        copy.set("failure", std::nullopt);
        kept.emplace_back(std::move(copy));
    }
    return kept;
}

// The first attempt whose "id" matches, or none.
const JSValue* attemptWithId(const JSValue::Array& attempts, const JSValue* id) {
    for (const JSValue& attempt : attempts) {
        if (JSValue::bothAbsentOrEqual(attempt["id"], id)) return &attempt;
    }
    return nullptr;
}

// Does for the entries of one attempt, under the member named by `list`, what attemptWithId does
// for attempts: the first match wins. The pointer leads into the attempt, so it is valid only as
// long as that attempt is.
const JSValue* entryWithId(const JSValue& attempt, std::string_view list, const JSValue* id) {
    for (const JSValue& entry : JSValue::arrayOrEmpty(attempt[list])) {
        if (JSValue::bothAbsentOrEqual(entry["id"], id)) return &entry;
    }
    return nullptr;
}

// Steps shared by chapters and topics once the overrides are chosen.
JSValue finish(JSObject result, const JSObject& state, const JSValue* suggestion, JSValue::Array overrides) {
    // An override may point at an attempt other than the suggestion's, and that attempt has to be
    // kept too, or the override would name an entry the snapshot no longer holds. With suggestion
    // A3 and overrides on A1 and A3, the needed ids are A1 and A3, and A2 is dropped.
    std::unordered_set<std::string> needed;
    if (const std::string* id = suggestion ? suggestion->stringMember("id") : nullptr) needed.insert(*id);
    for (const JSValue& override : overrides) {
        const JSValue* attemptId = override["attemptId"];
        if (override.object() && attemptId && attemptId->string()) needed.insert(*attemptId->string());
    }
    JSValue::Array kept = keptAttempts(JSValue::arrayOrEmpty(state.get("attempts")), needed);
    const JSValue* version = state.get("overrideVersion");
    result.set("version", version ? std::optional<JSValue>(*version) : std::nullopt);
    // Must run before `kept` is moved into the result on the next line. It searches the filtered
    // list and not the state, so the suggestion written out is the same stripped copy that stands
    // under "attempts".
    JSValue selected = TranscriptSnapshotStore::selectedAttempt(kept, suggestion);
    result.set("attempts", JSValue(std::move(kept)));
    result.set("overrides", JSValue(std::move(overrides)));
    result.set("suggestion", std::move(selected));
    // Processing attempts are not accepted as the selection, and a snapshot does not carry on any
    // work, so no attempt is marked active.
    result.set("activeAttemptId", JSValue(nullptr));
    return result;
}

}  // namespace

// Finds the suggestion by id among the given attempts and returns a copy of that attempt, not of
// the suggestion passed in. No suggestion gives a null value. A suggestion whose attempt is not in
// the list, or is still "processing", throws, because a snapshot may only rest on finished
// evidence.
JSValue TranscriptSnapshotStore::selectedAttempt(const JSValue::Array& attempts, const JSValue* suggestion) {
    if (!suggestion) return JSValue(nullptr);
    const JSValue* chosen = attemptWithId(attempts, (*suggestion)["id"]);
    const JSValue* status = chosen ? (*chosen)["status"] : nullptr;
    if (!chosen || (status && status->string() && *status->string() == "processing"))
        fail("Transcript snapshot is missing terminal selected evidence.");
    return *chosen;
}

// Two records have the same source when both the transcript digest and the revision id agree. A
// missing record on either side gives false, so without a suggestion no chapter or topic override
// survives compaction.
bool TranscriptSnapshotStore::sameSource(const JSValue* a, const JSValue* b) {
    if (!truthy(a) || !truthy(b)) return false;
    return JSValue::bothAbsentOrEqual((*a)["transcriptSha256"], (*b)["transcriptSha256"]) &&
           JSValue::bothAbsentOrEqual((*a)["transcriptRevisionId"], (*b)["transcriptRevisionId"]);
}

// Keeps the selected speaker attempt with its whole history, then the labels and corrections that
// still refer to something kept. Members not set here, such as the speakers and annotations, are
// carried over from the state as they are.
JSValue TranscriptSnapshotStore::compactSpeakers(const JSValue& state) {
    if (!state.object()) fail("Invalid speaker state.");
    JSObject result = *state.object();
    result.set("nameSuggestions", std::nullopt);
    const JSValue* suggestion = JSValue::presentOf(state["suggestion"]);
    const JSValue::Array& attempts = JSValue::arrayOrEmpty(state["attempts"]);
    // Points into the state's own attempts, which are not changed while the index is in use. When
    // an id occurs twice, the later attempt replaces the earlier one in the index.
    std::unordered_map<std::string, const JSValue*> index;
    for (const JSValue& attempt : attempts) {
        const JSValue* id = attempt["id"];
        if (attempt.object() && id && id->string()) index[*id->string()] = &attempt;
    }
    // The attempts the selection depends on, through retries and reused
    // sources; an id is marked before its sources so a cycle ends.
    std::unordered_set<std::string> needed;
    // Held in a std::function so that the lambda can call itself. If C is a retry of B, and B
    // reused sources of A, visiting C marks C, B and A, while an unrelated D is left out. Each
    // link must lead to a stored attempt that is no longer processing; one broken link fails the
    // whole compaction, since the selection could not be traced to its origin.
    std::function<void(const std::string&)> visit = [&](const std::string& id) {
        if (needed.count(id)) return;
        const auto found = index.find(id);
        const JSValue* status = found != index.end() ? (*found->second)["status"] : nullptr;
        if (found == index.end() || (status && status->string() && *status->string() == "processing"))
            fail("Speaker snapshot is missing terminal source history.");
        needed.insert(id);
        const JSValue* recovery = (*found->second)["recovery"];
        const JSValue* retryOf = JSValue::memberOf(recovery, "retryOf");
        if (retryOf && retryOf->string() && truthy(retryOf)) visit(*retryOf->string());
        for (const JSValue& reused : JSValue::arrayOrEmpty(JSValue::memberOf(recovery, "reusedSources")))
            visit(reused.stringMemberCopy("attemptId").value_or(""));
    };
    if (suggestion) visit(suggestion->stringMemberCopy("id").value_or(""));

    JSValue::Array kept = keptAttempts(attempts, needed);
    std::unordered_set<std::string> speakerIds;
    for (const JSValue& speaker : JSValue::arrayOrEmpty(state["speakers"])) {
        const JSValue* id = speaker["id"];
        if (speaker.object() && id && id->string()) speakerIds.insert(*id->string());
    }
    JSValue::Array labels;
    // A label needs both ends: the attempt it was made for must be among the needed ones, and its
    // speaker must be listed in the state. A label on a dropped attempt goes even when its speaker
    // stays.
    for (const JSValue& label : JSValue::arrayOrEmpty(state["labels"])) {
        if (needed.count(label.stringMemberCopy("attemptId").value_or("")) &&
            speakerIds.count(label.stringMemberCopy("speakerId").value_or("")))
            labels.push_back(label);
    }
    // The revision and digest a correction must carry come from the projection when there is one,
    // and from the suggestion otherwise. The attempt id is always compared with the suggestion, so
    // a correction made on a projected revision is kept although the attempt itself names another
    // revision.
    const JSValue* projection = JSValue::presentOf(state["projection"]) ? state["projection"] : suggestion;
    const JSValue::Array& annotations = JSValue::arrayOrEmpty(state["annotations"]);
    JSValue::Array corrections;
    for (const JSValue& correction : JSValue::arrayOrEmpty(state["corrections"])) {
        if (!JSValue::bothAbsentOrEqual(correction["attemptId"], JSValue::memberOf(suggestion, "id")) ||
            !JSValue::bothAbsentOrEqual(correction["transcriptRevisionId"],
                                        JSValue::memberOf(projection, "transcriptRevisionId")) ||
            !JSValue::bothAbsentOrEqual(correction["transcriptSha256"],
                                        JSValue::memberOf(projection, "transcriptSha256")))
            continue;
        // The correction must also fit a current annotation exactly: same source, segment, start
        // and end. One for 1000 to 2000 ms is dropped if the annotation now ends at 2100.
        for (const JSValue& annotation : annotations) {
            if (JSValue::bothAbsentOrEqual(annotation["source"], correction["source"]) &&
                JSValue::bothAbsentOrEqual(annotation["segmentId"], correction["segmentId"]) &&
                JSValue::bothAbsentOrEqual(annotation["startMs"], correction["startMs"]) &&
                JSValue::bothAbsentOrEqual(annotation["endMs"], correction["endMs"])) {
                corrections.push_back(correction);
                // Without this stop, a correction matched by two annotations would be written
                // twice.
                break;
            }
        }
    }
    const JSValue* version = state["labelVersion"];
    result.set("version", version ? std::optional<JSValue>(*version) : std::nullopt);
    // Taken from `kept` while it is still filled; the next line moves it away.
    JSValue selected = selectedAttempt(kept, suggestion);
    result.set("attempts", JSValue(std::move(kept)));
    result.set("labels", JSValue(std::move(labels)));
    // A state without a corrections member stays without one, while a state whose corrections were
    // all filtered out gets an empty list.
    if (state["corrections"]) result.set("corrections", JSValue(std::move(corrections)));
    result.set("suggestion", std::move(selected));
    result.set("activeAttemptId", JSValue(nullptr));
    return result;
}

// An override is kept when its chapter can be found in its attempt, that attempt has the
// suggestion's source, and the suggestion has a chapter with the same passage key. Matching by key
// lets an override made on an earlier attempt carry over to a new suggestion, whose chapter ids
// may differ.
JSValue TranscriptSnapshotStore::compactChapters(const JSValue& state) {
    if (!state.object()) fail("Invalid chapter state.");
    const JSValue* suggestion = JSValue::presentOf(state["suggestion"]);
    const JSValue::Array& attempts = JSValue::arrayOrEmpty(state["attempts"]);
    std::unordered_set<std::string> suggested;
    for (const JSValue& chapter : JSValue::arrayOrEmpty(JSValue::memberOf(suggestion, "chapters"))) {
        suggested.insert(TranscriptDocumentBuilder::chapterPassageKey(chapter));
    }
    // One entry per passage key, at its first override, holding its last.
    std::vector<std::string> order;
    std::unordered_map<std::string, JSValue> byKey;
    for (const JSValue& override : JSValue::arrayOrEmpty(state["overrides"])) {
        const JSValue* attempt = attemptWithId(attempts, override["attemptId"]);
        const JSValue* chapter = attempt ? entryWithId(*attempt, "chapters", override["chapterId"]) : nullptr;
        if (!chapter || !sameSource(attempt, suggestion)) continue;
        const std::string key = TranscriptDocumentBuilder::chapterPassageKey(*chapter);
        if (!suggested.count(key)) continue;
        // This test has to come before the insertion; afterwards the key would already be present
        // and `order` would stay empty. Overrides for passages P, Q, P give two entries: the third
        // override in P's place, then Q's.
        if (!byKey.count(key)) order.push_back(key);
        byKey.insert_or_assign(key, override);
    }
    JSValue::Array overrides;
    for (const std::string& key : order) overrides.push_back(byKey.at(key));
    return finish(*state.object(), *state.object(), suggestion, std::move(overrides));
}

// Unlike chapters, several overrides of one tag are all kept, in their stored order. An override
// on an attempt with the suggestion's source stays for one of three reasons: it was made on the
// suggestion itself, it is behind an edited and not stale effective tag, or one of its labels
// matches a suggested one.
JSValue TranscriptSnapshotStore::compactTopics(const JSValue& state) {
    if (!state.object()) fail("Invalid topic state.");
    const JSValue* suggestion = JSValue::presentOf(state["suggestion"]);
    const JSValue::Array& attempts = JSValue::arrayOrEmpty(state["attempts"]);
    std::unordered_set<std::string> suggested;
    for (const JSValue& tag : JSValue::arrayOrEmpty(JSValue::memberOf(suggestion, "tags")))
        suggested.insert(TranscriptDocumentBuilder::labelKey(tag["label"]));
    const JSValue::Array& effective = JSValue::arrayOrEmpty(state["effectiveTags"]);
    JSValue::Array overrides;
    for (const JSValue& override : JSValue::arrayOrEmpty(state["overrides"])) {
        const JSValue* attempt = attemptWithId(attempts, override["attemptId"]);
        const JSValue* tag = attempt ? entryWithId(*attempt, "tags", override["tagId"]) : nullptr;
        if (!tag || !sameSource(attempt, suggestion)) continue;
        bool keep = JSValue::bothAbsentOrEqual(override["attemptId"], JSValue::memberOf(suggestion, "id"));
        for (std::size_t i = 0; !keep && i < effective.size(); ++i) {
            const JSValue& shown = effective[i];
            keep = JSValue::bothAbsentOrEqual(shown["attemptId"], override["attemptId"]) &&
                   JSValue::bothAbsentOrEqual(shown["id"], override["tagId"]) && truthy(shown["edited"]) &&
                   !truthy(shown["stale"]);
        }
        // The tag's original label, the new label and the removed label are all tried, so an
        // override on an earlier attempt still counts when the suggestion brings back a label the
        // user had renamed or removed. Absent labels are skipped.
        for (const JSValue* label : {(*tag)["label"], override["label"], override["removedLabel"]}) {
            if (!keep && JSValue::presentOf(label))
                keep = suggested.count(TranscriptDocumentBuilder::labelKey(label)) > 0;
        }
        if (keep) overrides.push_back(override);
    }
    return finish(*state.object(), *state.object(), suggestion, std::move(overrides));
}

// Each kind is compacted only when it is there, and an error in one of them ends the whole call.
JSValue TranscriptSnapshotStore::compact(const JSValue& enrichment) {
    JSObject result;
    if (truthy(enrichment["speakers"])) result.set("speakers", compactSpeakers(*enrichment["speakers"]));
    if (truthy(enrichment["chapters"])) result.set("chapters", compactChapters(*enrichment["chapters"]));
    if (truthy(enrichment["topics"])) result.set("topics", compactTopics(*enrichment["topics"]));
    JSValue::Array issues;
    // Walking the known kinds on the outside fixes the order, removes repeats and drops other
    // entries: issues of "topics", "speakers", "topics" become "speakers", "topics".
    for (const char* kind : {"speakers", "chapters", "topics"}) {
        for (const JSValue& issue : JSValue::arrayOrEmpty(enrichment["issues"])) {
            if (issue.string() && *issue.string() == kind) {
                issues.emplace_back(kind);
                break;
            }
        }
    }
    if (!issues.empty()) result.set("issues", JSValue(std::move(issues)));
    return result;
}

// --- Frozen speakers ---

namespace {

// Joins two values into one map key by writing them as an array, which keeps the boundary between
// them. An absent value is written as null, so absent and null give the same key.
std::string pairKey(const JSValue* a, const JSValue* b) {
    return JSValue(JSValue::Array{a ? *a : JSValue(nullptr), b ? *b : JSValue(nullptr)}).compact();
}

// The document's segments and track sources and the detail's segments.
struct FrozenLookups {
    // The two segment maps point into the document and the detail, so both must outlive this
    // struct; the track sources are copies.
    std::unordered_map<std::string, const JSValue*> documentSegments;
    std::unordered_map<std::string, JSValue> trackSources;
    std::unordered_map<std::string, const JSValue*> detailSegments;

    // The source and detail segment a document passage stands for.
    std::pair<std::optional<JSValue>, const JSValue*> sourceSegment(const JSValue* passage) const {
        const JSValue* trackId = JSValue::memberOf(passage, "trackId");
        const JSValue* segmentId = JSValue::memberOf(passage, "segmentId");
        std::optional<JSValue> source;
        const auto found = documentSegments.find(pairKey(trackId, segmentId));
        // A source recorded in the segment's legacy identity takes precedence over its track's
        // source. If neither is there, the detail segment is looked up with a null source.
        const JSValue* legacy =
            found != documentSegments.end() ? JSValue::presentOf((*found->second)["legacyIdentity"]) : nullptr;
        if (legacy && (*legacy)["source"]) {
            source = *(*legacy)["source"];
        } else {
            const auto track = trackSources.find(JSValue::stringCopy(trackId).value_or(""));
            if (track != trackSources.end()) source = track->second;
        }
        const auto segment = detailSegments.find(pairKey(source ? &*source : nullptr, segmentId));
        return {std::move(source), segment != detailSegments.end() ? segment->second : nullptr};
    }
};

// Builds the id under which a speaker is stored in the enrichment's records. Annotations and
// labels both go through here, so an annotation's "speakerId" matches the record that
// frozenSpeaker finds.
std::string speakerKeyOf(const JSValue* speaker) {
    return SpeakerSchemas::meetingSpeakerId(
        JSValue::stringCopy(JSValue::memberOf(JSValue::memberOf(speaker, "diarization"), "id")).value_or(""),
        JSValue::stringCopy(JSValue::memberOf(speaker, "trackId")).value_or(""),
        JSValue::stringCopy(JSValue::memberOf(speaker, "localId")).value_or(""));
}

// "status" and "speakerId" of a stored attribution.
void setAttribution(JSObject& target, const JSValue* attribution) {
    const std::string status = JSValue::stringCopy(JSValue::memberOf(attribution, "status")).value_or("");
    if (status == "assigned") {
        target.set("status", JSValue("known"));
        target.set("speakerId", JSValue(speakerKeyOf(JSValue::memberOf(attribution, "speaker"))));
    } else {
        // Every status other than "assigned" or "overlap", including a missing one, becomes
        // "unknown", and no speaker is named.
        target.set("status", JSValue(status == "overlap" ? "overlap" : "unknown"));
        target.set("speakerId", JSValue(nullptr));
    }
}

// Turns one document assignment back into an annotation on a detail segment, with times and id
// taken from that segment and the speaker from the document.
JSValue frozenAnnotation(const JSValue& assignment, const FrozenLookups& lookups) {
    const JSValue::Array& passages = JSValue::arrayOrEmpty(JSValue::memberOf(assignment["text"], "passages"));
    const JSValue* first = passages.empty() ? nullptr : &passages.front();
    const auto [source, segment] = lookups.sourceSegment(first);
    const JSValue* start = JSValue::memberOf(JSValue::memberOf(first, "textRange"), "start");
    const JSValue* end = JSValue::memberOf(JSValue::memberOf(first, "textRange"), "end");
    const JSValue* granularity = assignment["granularity"];
    // An annotation stands for a whole segment, so the assignment must have a single passage
    // running from 0 to the end of the text. For a text of length 12 the range must be 0 to 12; 0
    // to 11, or a second passage, throws. The length is measured with JSText::length.
    const bool whole =
        source && truthy(&*source) && segment && granularity && granularity->string() &&
        *granularity->string() == "segment" && passages.size() == 1 && start && start->number() == 0.0 && end &&
        end->number() == static_cast<double>(JSText::length(segment->stringMemberCopy("text").value_or("")));
    if (!whole) fail("Transcript snapshot speaker source is inconsistent.");
    const JSValue* correction = JSValue::presentOf(assignment["correction"]);
    // The user's correction outranks the detected speaker. A correction without a value falls back
    // to the detected one, but the annotation is still marked edited below.
    const JSValue* attributed = correction && (*correction)["value"] ? (*correction)["value"] : assignment["detected"];
    JSObject annotation{{"source", *source}};
    for (const char* key : {"id", "startMs", "endMs"}) {
        if (const JSValue* value = (*segment)[key])
            annotation.set(std::string_view(key) == "id" ? "segmentId" : key, *value);
    }
    setAttribution(annotation, attributed);
    if (correction) {
        // Spans carry detected speakers, so a corrected passage is written without them.
        annotation.set("edited", JSValue(true));
    } else if (const JSValue::Array* spans = assignment.arrayMember("spans")) {
        JSValue::Array mapped;
        for (const JSValue& span : *spans) {
            JSObject range;
            if (const JSValue* s = JSValue::memberOf(span["textRange"], "start")) range.set("start", *s);
            if (const JSValue* e = JSValue::memberOf(span["textRange"], "end")) range.set("end", *e);
            JSObject made{{"textRange", JSValue(std::move(range))}};
            if (const JSValue* s = JSValue::memberOf(span["meetingRange"], "startMs")) made.set("startMs", *s);
            if (const JSValue* e = JSValue::memberOf(span["meetingRange"], "endMs")) made.set("endMs", *e);
            setAttribution(made, span["detected"]);
            mapped.emplace_back(std::move(made));
        }
        annotation.set("spans", JSValue(std::move(mapped)));
    }
    return annotation;
}

// Starts from the stored speaker record and replaces its displayed name and the grounds for it
// with what the document label says. A label without a matching record throws.
JSValue frozenSpeaker(const JSValue& label, const FrozenLookups& lookups,
                      const std::unordered_map<std::string, const JSValue*>& records) {
    const auto found = records.find(speakerKeyOf(label["speaker"]));
    if (found == records.end()) fail("Transcript snapshot speaker label is inconsistent.");
    // The records map is filled only with objects, which is why the result of object() is used
    // without a check.
    JSObject speaker = *found->second->object();
    speaker.set("introduction", std::nullopt);
    speaker.set("provisional", std::nullopt);
    const JSValue* userName = JSValue::presentOf(label["userName"]);
    const JSValue* introduction = JSValue::presentOf(label["introduction"]);
    const JSValue* provisional = label["provisional"];
    speaker.set("edited", JSValue(userName != nullptr));
    // The first name found wins: the user's, then the one from an introduction, then the
    // provisional one, then the anonymous label. With a suggested name "Sam" and an anonymous
    // label "Speaker 2", the label is "Sam".
    const JSValue* name = JSValue::memberOf(userName, "value");
    if (!name) name = JSValue::memberOf(introduction, "suggestedName");
    if (!name) name = JSValue::memberOf(provisional, "name");
    if (!name) name = label["anonymousLabel"];
    speaker.set("label", name ? std::optional<JSValue>(*name) : std::nullopt);
    // A name given by the user needs no evidence, so neither an introduction nor a provisional
    // name is written beside it.
    if (userName) return speaker;
    if (introduction) {
        const JSValue::Array& evidence = JSValue::arrayOrEmpty((*introduction)["evidence"]);
        const JSValue::Array& passages =
            evidence.empty() ? JSValue::arrayOrEmpty(nullptr) : JSValue::arrayOrEmpty(evidence.front()["passages"]);
        // The first passage of the first evidence entry is where the introduction is shown. It
        // must lead to a detail segment of the speaker's own source; otherwise the introduction
        // would point into another track.
        const auto [source, segment] = lookups.sourceSegment(passages.empty() ? nullptr : &passages.front());
        if (!segment || !JSValue::bothAbsentOrEqual(source ? &*source : nullptr, speaker.get("source")))
            fail("Transcript snapshot speaker introduction is inconsistent.");
        JSObject shown;
        if (const JSValue* id = (*segment)["id"]) shown.set("segmentId", *id);
        if (const JSValue* startMs = (*segment)["startMs"]) shown.set("startMs", *startMs);
        speaker.set("introduction", JSValue(std::move(shown)));
    } else if (provisional) {
        speaker.set("provisional", *provisional);
    }
    return speaker;
}

}  // namespace

// Replaces the annotations and speakers of the enrichment with ones derived from the document, and
// leaves its other members alone. Without speakers in both places, or without a transcript, there
// is nothing to derive and the enrichment is returned unchanged. One inconsistent assignment or
// label fails the whole call.
JSValue TranscriptSnapshotStore::frozenSpeakerProjection(const JSObject& detail, const JSValue& document,
                                                         const std::optional<JSValue>& enrichment) {
    if (!enrichment || !enrichment->object()) fail("Transcript snapshot enrichment is unavailable.");
    const JSValue* state = (*enrichment)["speakers"];
    if (!truthy(state) || !truthy(document["speakers"]) || !truthy(detail.get("transcript"))) return *enrichment;

    FrozenLookups lookups;
    const JSValue* text = JSValue::memberOf(document["text"], "value");
    for (const JSValue& segment : JSValue::arrayOrEmpty(JSValue::memberOf(text, "segments"))) {
        lookups.documentSegments.insert_or_assign(pairKey(segment["trackId"], segment["id"]), &segment);
    }
    for (const JSValue& track : JSValue::arrayOrEmpty(JSValue::memberOf(text, "tracks"))) {
        const JSValue* id = track["id"];
        if (!track.object() || !id || !id->string()) continue;
        if (const JSValue* source = track["source"]) {
            lookups.trackSources.insert_or_assign(*id->string(), *source);
        } else {
            // The last track with an id decides: if it has no source, one left by an earlier track
            // with the same id must not remain.
            lookups.trackSources.erase(*id->string());
        }
    }
    for (const JSValue& segment : JSValue::arrayOrEmpty(JSValue::memberOf(detail.get("transcript"), "segments"))) {
        lookups.detailSegments.insert_or_assign(pairKey(segment["source"], segment["id"]), &segment);
    }
    const JSValue* speakers = JSValue::memberOf(document["speakers"], "value");
    JSValue::Array annotations;
    for (const JSValue& assignment : JSValue::arrayOrEmpty(JSValue::memberOf(speakers, "assignments"))) {
        annotations.push_back(frozenAnnotation(assignment, lookups));
    }
    std::unordered_map<std::string, const JSValue*> records;
    for (const JSValue& record : JSValue::arrayOrEmpty(JSValue::memberOf(state, "speakers"))) {
        const JSValue* id = record["id"];
        if (record.object() && id && id->string()) records.insert_or_assign(*id->string(), &record);
    }
    JSValue::Array entries;
    for (const JSValue& label : JSValue::arrayOrEmpty(JSValue::memberOf(speakers, "labels")))
        entries.push_back(frozenSpeaker(label, lookups, records));
    if (!state->object()) fail("Transcript snapshot speakers are unavailable.");
    JSObject frozen = *state->object();
    frozen.set("annotations", JSValue(std::move(annotations)));
    frozen.set("speakers", JSValue(std::move(entries)));
    JSObject result = *enrichment->object();
    result.set("speakers", JSValue(std::move(frozen)));
    return result;
}

// Works out the policy under which the document's speakers were made, from the producer named in
// their provenance. No producer gives the default policy. The attribution producer must name a
// version that is still in policyVersions, and version "1" of the adapter stands for the
// whole-passage policy. Any other producer throws, so that saved speakers are not read under a
// policy they were not made with.
TranscriptDocumentBuilder::Policy TranscriptSnapshotStore::savedSpeakerPolicy(const JSValue& document) {
    const JSValue* producer = JSValue::memberOf(
        JSValue::memberOf(JSValue::memberOf(document.object() ? document["speakers"] : nullptr, "value"), "provenance"),
        "producer");
    if (!producer) return {};
    const std::string* id = producer->stringMember("id");
    const std::string* version = producer->stringMember("version");
    if (id && *id == "orvane-speaker-attribution" && version) {
        for (const std::string& known : MeetingSpeakerAttribution::policyVersions()) {
            if (known == *version) return {*version, *producer, true};
        }
    }
    if (id && *id == "orvane-transcript-adapter" && version && *version == "1") {
        return {std::string(MeetingSpeakerAttribution::wholePassagePolicy), *producer, true};
    }
    fail("Transcript snapshot speaker policy is unavailable.");
}

}  // namespace orvane
