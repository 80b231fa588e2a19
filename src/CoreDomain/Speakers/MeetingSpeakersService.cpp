/*
 * Builds the speaker view of one meeting and applies the user's label and passage changes to it.
 * The state method checks the stored record, picks the attempt to show, reads the matching
 * transcript and lays corrections, introductions and name suggestions over it; a transcript that
 * cannot be read or no longer fits makes the view stale instead of failing the call. A single
 * Reading carries the data between these steps, and their order matters because later ones use the
 * corrected annotations. The update and assign methods validate the request strictly, write
 * through the store, publish the change and answer with a freshly built state. The final method
 * follows reuse links between attempts to tell whether the suggestion rests on a given one.
 */
#include "CoreDomain/Speakers/MeetingSpeakersService.hpp"

#include <cmath>
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "CoreDomain/SpeakerNaming/SpeakerNameSuggestionsProcedure.hpp"
#include "CoreDomain/SpeakerNaming/SpeakerNameTurns.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersError.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersJob.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerIntroductions.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerProvisionalNames.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSelection.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {
namespace {

// Callers pass member lookups straight in, absent ones included, and dereference the pointer only
// after this has said true.
bool truthy(const JSValue* value) { return SpeakerProvisionalNames::isTruthy(value); }

// A correction that no longer fits its passage.
struct CorrectionMismatch : std::exception {};

using Sources = MeetingSpeakersService::Sources;

// What the view reads of the shown attempt and its transcript.
struct Reading {
    // Chosen first from the record alone, then possibly replaced by preferMatching or projectOnto
    // once the transcript detail is known. It stays set when the view turns stale, so the answer
    // still carries a suggestion.
    std::optional<JSValue> shown;
    // True when the attempt cannot be laid over the transcript; assign refuses corrections on such
    // a view.
    bool stale = false;
    // Set only when projectOnto succeeded. Besides going into the answer, it makes annotate drop
    // speakers that are no longer heard.
    std::optional<JSValue> projection;
    std::vector<SpeakerIdentity> identities;
    std::vector<SpeakerAnnotation> annotations;
    std::vector<std::pair<std::string, SpeakerIntroductions::Introduction>> introductions;
    std::vector<NameSuggestion> suggestions;
    // Empty while suggestNames runs, because the naming input holds them until it returns.
    std::vector<SpeakerSegment> passages;
    // Set as the last step of annotate, so an exception part-way leaves it false and speakersShown
    // skips provisional names.
    bool annotated = false;
    std::string sha;
    std::optional<std::string> revisionId;
    // The shown attempt's labels, read once when naming needs them first.
    std::optional<JSValue::Array> attemptLabels;
    // The attempt id attemptLabels was read for. speakersShown compares it with the shown id
    // before using those labels.
    std::string labelsOf;
};

// Returns the schema's checked value, which is used later for reading labels, while state keeps
// the raw record for the answer. A schema failure and a record of another meeting give different
// messages.
JSValue checkedRecord(const JSValue& record, const std::string& meetingId) {
    JSValue checked;
    try {
        checked = SpeakerSchemas::record(&record);
    } catch (...) {
        throw MeetingSpeakersError(MeetingSpeakersStore::invalidDataMessage);
    }
    // A missing meetingId takes the fallback text in the comparison, and the string() test then
    // rejects it even if the requested id happened to equal that text.
    if (record.object() == nullptr || checked["meetingId"] == nullptr ||
        checked.stringMemberCopy("meetingId").value_or("\x01") != meetingId ||
        checked["meetingId"]->string() == nullptr) {
        throw MeetingSpeakersError(MeetingSpeakersJob::couldNotFinishMessage);
    }
    return checked;
}

// The suggestion among the attempts of the detail's transcript, when not
// every attempt is of it.
void preferMatching(std::optional<JSValue>& shown, const JSValue::Array& attempts, const JSValue& detail) {
    // Points into the attempts array, so the array must stay unchanged until the subset has been
    // copied.
    std::vector<const JSValue*> matching;
    for (const JSValue& attempt : attempts) {
        if (JSValue::bothAbsentOrEqual(attempt["transcriptRevisionId"], detail["transcriptRevisionId"]) &&
            JSValue::bothAbsentOrEqual(attempt["transcriptSha256"], detail["transcriptSha256"])) {
            matching.push_back(&attempt);
        }
    }
    // When every attempt matches, the choice among them is the one made.
    if (matching.size() != attempts.size()) {
        // Only the matching attempts compete. With attempts of revisions R1, R2 and R2 and a
        // detail of R2, two of three match, so the choice is made again between those two. If it
        // yields nothing, the earlier choice stays and fitsDetail decides what becomes of it.
        JSValue::Array subset;
        subset.reserve(matching.size());
        for (const JSValue* attempt : matching) subset.push_back(*attempt);
        if (auto better = SpeakerSelection::suggestionOfChecked(subset)) shown = std::move(better);
    }
}

// Both the revision id and the transcript hash must agree, so an attempt made on the same revision
// with different text does not fit. Two absent values count as agreeing.
bool fitsDetail(const JSValue& shown, const JSValue& detail, const std::string& meetingId) {
    return detail.stringMemberCopy("id").value_or("\x01") == meetingId && detail["id"]->string() != nullptr &&
           truthy(detail["transcript"]) &&
           JSValue::bothAbsentOrEqual(shown["transcriptSha256"], detail["transcriptSha256"]) &&
           JSValue::bothAbsentOrEqual(shown["transcriptRevisionId"], detail["transcriptRevisionId"]);
}

// Shows the attempt an echo-reconciled revision reuses, with where it came
// from; false when there is none.
bool projectOnto(const Sources& sources, Reading& reading, const std::string& meetingId, const JSValue& detail,
                 const JSValue::Array& attempts) {
    std::optional<JSValue> projected;
    if (truthy(detail["transcriptRevisionId"]) && sources.echoProjection) {
        std::optional<JSValue> cached;
        // Inspects the audio at most once, however many attempts the projection asks about, and
        // not at all if it never asks.
        const MeetingSpeakersService::Inspect inspect = [&] {
            if (!cached) cached = sources.inspectAudio(meetingId);
            return *cached;
        };
        // Answers false until inspect has been called, since there is nothing to compare with
        // before that.
        const MeetingSpeakersService::MatchesAudio matches = [&](const JSValue& attempt) {
            return cached.has_value() && sources.sameAudioInput(*cached, attempt["input"]);
        };
        try {
            projected = sources.echoProjection(detail, attempts, inspect, matches);
        } catch (...) {
            // A failed projection counts as none, so readShown marks the view stale and the state
            // call still succeeds.
            projected.reset();
        }
    }
    if (!projected) return false;
    std::optional<JSValue>& shown = reading.shown;
    // The assignment comes before reusedFrom is built, so the revision and hash recorded there are
    // those carried by the projected attempt, while the outer object below takes those of the
    // detail.
    shown = std::move(projected);
    JSObject reusedFrom;
    if (truthy((*shown)["transcriptRevisionId"]))
        reusedFrom.set("transcriptRevisionId", *(*shown)["transcriptRevisionId"]);
    if ((*shown)["transcriptSha256"]) reusedFrom.set("transcriptSha256", *(*shown)["transcriptSha256"]);
    JSObject made;
    if (detail["transcriptRevisionId"]) made.set("transcriptRevisionId", *detail["transcriptRevisionId"]);
    if (detail["transcriptSha256"]) made.set("transcriptSha256", *detail["transcriptSha256"]);
    made.set("reusedFrom", JSValue(std::move(reusedFrom)));
    reading.projection = JSValue(std::move(made));
    return true;
}

// Whether the meeting's audio is still the one the attempt heard; false when
// it cannot be told.
bool sameAudio(const Sources& sources, const std::string& meetingId, const JSValue& shown) {
    // An exception from the inspection is answered as "not the same", which turns the view stale
    // rather than showing results for audio nobody could compare.
    try {
        return sources.sameAudioInput(sources.inspectAudio(meetingId), shown["input"]);
    } catch (...) {
        return false;
    }
}

// The user's corrections of this attempt and transcript over the annotations.
void applyCorrections(std::vector<SpeakerAnnotation>& annotations, const JSValue& record, const JSValue& shown,
                      const JSValue& detail) {
    // Keyed by source and segment id together, because the same segment id may appear under both
    // sources. Corrections of another attempt, revision or transcript hash are skipped and remain
    // in the record.
    std::map<std::string, JSValue> corrections;
    for (const JSValue& correction : JSValue::arrayOrEmpty(record["corrections"])) {
        if (!JSValue::bothAbsentOrEqual(correction["attemptId"], shown["id"]) ||
            !JSValue::bothAbsentOrEqual(correction["transcriptRevisionId"], detail["transcriptRevisionId"]) ||
            !JSValue::bothAbsentOrEqual(correction["transcriptSha256"], detail["transcriptSha256"])) {
            continue;
        }
        // The last correction in the record wins: if two entries name the same passage, first with
        // speaker A and then with speaker B, the passage ends up with B.
        corrections.insert_or_assign(correction.stringMemberCopy("source").value_or("") + ":" +
                                         correction.stringMemberCopy("segmentId").value_or(""),
                                     correction);
    }
    for (SpeakerAnnotation& annotation : annotations) {
        const auto found = corrections.find(annotation.source + ":" + annotation.segmentId);
        if (found == corrections.end()) continue;
        const JSValue& correction = found->second;
        const auto start = correction.numberMember("startMs");
        const auto end = correction.numberMember("endMs");
        // Times must match exactly. A correction saved for 1000 to 2000 ms against a passage now
        // ending at 2100 ms throws, and readShown then clears the whole reading and marks it
        // stale, rather than dropping just this correction. A correction whose passage has no
        // annotation never reaches this test.
        if (!start || !end || *start != annotation.startMs || *end != annotation.endMs) throw CorrectionMismatch();
        const JSValue* speaker = correction["speakerId"];
        if (truthy(speaker) && speaker->string()) {
            annotation.status = SpeakerStatus::known;
            annotation.speakerId = *speaker->string();
        } else {
            // A correction without a speaker is a decision too: the passage becomes unknown even
            // where the analysis had named someone.
            annotation.status = SpeakerStatus::unknown;
            annotation.speakerId.reset();
        }
        // The correction speaks for the whole passage, so the finer spans of the analysis would
        // contradict it. keepHeard also looks at spans and would otherwise keep a speaker that
        // only they still name.
        annotation.spans.reset();
        annotation.edited = true;
    }
}

// The passages and annotations are lent to the naming input and taken back
// after it, whatever it ends with.
void suggestNames(Reading& reading, const JSValue& checked) {
    // Moves the two vectors instead of copying them. Until this method returns, they must be read
    // through input, not through reading.
    SpeakerNameSuggestions::Input input;
    input.segments = std::move(reading.passages);
    input.annotations = std::move(reading.annotations);
    struct GiveBack {
        SpeakerNameSuggestions::Input& input;
        std::vector<SpeakerSegment>& passages;
        std::vector<SpeakerAnnotation>& annotations;
        ~GiveBack() {
            passages = std::move(input.segments);
            annotations = std::move(input.annotations);
        }
    };
    // Declared after input and therefore destroyed before it, so the vectors move back on a normal
    // return and on an exception alike. Declaring it earlier would make it read a destroyed input.
    const GiveBack giveBack{input, reading.passages, reading.annotations};
    const JSValue& shown = *reading.shown;
    input.acousticIntervals = SpeakerNameSuggestions::acousticIntervals(JSValue::arrayOrEmpty(shown["results"]));
    input.attemptId = shown.stringMemberCopy("id").value_or("");
    input.transcriptRevisionId = reading.revisionId;
    input.transcriptSha256 = reading.sha;
    // Replaces the name of a speaker already listed, so each id occurs once and the last caller
    // wins. Introductions are added first and labels second: a speaker introduced as "A" and
    // labelled "B" goes in as "B".
    const auto addName = [&](const std::string& id, const std::string& name) {
        for (auto& existing : input.existingNames) {
            if (existing.id == id) {
                existing.name = name;
                return;
            }
        }
        input.existingNames.push_back({id, name});
    };
    for (const auto& [speakerId, introduction] : reading.introductions) addName(speakerId, introduction.name);
    // Kept in the reading so that speakersShown need not search the record again for the same
    // attempt. This read stands outside the try below, so a failure here makes the view stale.
    reading.attemptLabels = SpeakerSelection::labelsOfChecked(checked, input.attemptId);
    reading.labelsOf = input.attemptId;
    for (const JSValue& label : *reading.attemptLabels) {
        addName(label.stringMemberCopy("speakerId").value_or(""), label.stringMemberCopy("label").value_or(""));
    }
    try {
        reading.suggestions = SpeakerNameSuggestions::suggestOrThrow(input);
    } catch (...) {
        // Suggestions are an extra: if they fail, they are dropped and the annotations and
        // introductions stay in the view.
        reading.suggestions.clear();
    }
}

// Only the speakers some annotation or span still names.
void keepHeard(std::vector<SpeakerIdentity>& identities, const std::vector<SpeakerAnnotation>& annotations) {
    // Order is kept. Heard identities are moved out and the old vector is then replaced, so no
    // moved-from entry is seen afterwards. An identity counts as heard through an annotation's own
    // speaker or through a single span of it.
    std::vector<SpeakerIdentity> heard;
    for (SpeakerIdentity& identity : identities) {
        bool found = false;
        for (const SpeakerAnnotation& annotation : annotations) {
            found = found || annotation.speakerId == identity.id;
            for (const SpeakerSpan& span : annotation.spans.value_or(std::vector<SpeakerSpan>{})) {
                found = found || span.speakerId == identity.id;
            }
        }
        if (found) heard.push_back(std::move(identity));
    }
    identities = std::move(heard);
}

// The shown attempt's results over the transcript's passages, with the
// corrections, introductions and name suggestions.
void annotate(Reading& reading, const JSValue& record, const JSValue& checked, const JSValue& detail) {
    const JSValue& shown = *reading.shown;
    const JSValue* transcript = detail["transcript"];
    // The caller has checked that the transcript is there. A segment that parse rejects by
    // throwing ends the whole annotation, and readShown handles it.
    for (const JSValue& segment : JSValue::arrayOrEmpty((*transcript)["segments"]))
        reading.passages.push_back(SpeakerSegment::parse(segment));
    std::vector<JSValue> results;
    for (const JSValue& result : JSValue::arrayOrEmpty(shown["results"])) {
        // Sources that did not complete contribute nothing, so an incomplete attempt shows what
        // its completed sources found.
        if (result.object() && result.stringMemberCopy("status").value_or("") == "completed") results.push_back(result);
    }
    MeetingSpeakerAttribution::Attribution attribution =
        MeetingSpeakerAttribution::annotate(reading.passages, std::move(results));
    reading.identities = std::move(attribution.speakers);
    reading.annotations = std::move(attribution.annotations);
    // Corrections go in before introductions and suggestions are worked out, so both are based on
    // the speakers the user chose. In the other order a name could stick to a speaker the user had
    // taken off that passage.
    applyCorrections(reading.annotations, record, shown, detail);
    reading.introductions = SpeakerIntroductions::names(reading.passages, reading.annotations);
    suggestNames(reading, checked);
    // After projection the attempt's results lie over another revision's passages, so some of its
    // speakers may have no passage left and would be listed without any speech.
    if (reading.projection) keepHeard(reading.identities, reading.annotations);
    reading.annotated = true;
}

// Reads the transcript the shown attempt is of; a transcript that cannot be
// read or shown with it leaves the view stale.
void readShown(const Sources& sources, Reading& reading, const std::string& meetingId,
               const std::optional<std::string>& transcriptRevisionId, const JSValue& record, const JSValue& checked,
               const JSValue::Array& attempts) {
    JSValue detail;
    try {
        detail = sources.detail(meetingId, transcriptRevisionId);
    } catch (...) {
        // Returns before any passage is read, so the answer has the suggestion from the record
        // with empty speakers and annotations.
        reading.stale = true;
        return;
    }
    preferMatching(reading.shown, attempts, detail);
    // The order matters: projectOnto runs only when the attempt does not fit, and on success it
    // replaces reading.shown, which the steps below then read.
    if (!fitsDetail(*reading.shown, detail, meetingId) && !projectOnto(sources, reading, meetingId, detail, attempts)) {
        reading.stale = true;
        return;
    }
    // Only an incomplete attempt is checked against the audio as it is now; other statuses skip
    // the inspection.
    if (JSValue::stringCopy((*reading.shown)["status"]).value_or("") == "incomplete" &&
        !sameAudio(sources, meetingId, *reading.shown)) {
        reading.stale = true;
        return;
    }
    // fitsDetail already demands a transcript, so only a projected attempt can get here without
    // one. The view is then not stale, but has no annotations.
    if (!truthy(detail["transcript"])) return;

    reading.sha = detail.stringMemberCopy("transcriptSha256").value_or("");
    if (truthy(detail["transcriptRevisionId"]) && detail["transcriptRevisionId"]->string()) {
        reading.revisionId = *detail["transcriptRevisionId"]->string();
    }
    try {
        annotate(reading, record, checked, detail);
    } catch (...) {
        // Clears what annotate may have half filled, so no partly corrected passages or speakers
        // reach the answer. The shown attempt is kept, and annotated is still false.
        reading.stale = true;
        reading.projection.reset();
        reading.identities.clear();
        reading.annotations.clear();
        reading.introductions.clear();
        reading.suggestions.clear();
        reading.passages.clear();
    }
}

// The shown attempt's speakers with their labels, introductions and
// provisional names.
JSValue::Array speakersShown(Reading& reading, const JSValue& checked) {
    const std::optional<JSValue>& shown = reading.shown;
    const bool stale = reading.stale;
    const JSValue* shownId = shown ? (*shown)["id"] : nullptr;
    const std::string shownText = JSValue::stringCopy(shownId).value_or("");
    JSValue::Array labels;
    // Moves the labels out of the reading when they were read for this same attempt, so call this
    // once per Reading. They are searched for again when naming never ran or ran for another id.
    if (shownId && shownId->string()) {
        labels = reading.attemptLabels && reading.labelsOf == *shownId->string()
                     ? std::move(*reading.attemptLabels)
                     : SpeakerSelection::labelsOfChecked(checked, *shownId->string());
    }
    JSValue::Array speakers;
    std::vector<SpeakerProvisionalNames::Speaker> namedSpeakers;
    for (const SpeakerIdentity& identity : reading.identities) {
        // The first label that fits decides. A label must belong to the shown attempt as well as
        // to the speaker, so names given in another attempt do not carry over.
        const JSValue* applying = nullptr;
        for (const JSValue& label : labels) {
            if (JSValue::bothAbsentOrEqual(label["attemptId"], shownId) &&
                label.stringMemberCopy("speakerId").value_or("\x01") == identity.id && label["speakerId"]->string()) {
                applying = &label;
                break;
            }
        }
        const SpeakerIntroductions::Introduction* introduction = nullptr;
        // A user's label outranks an introduction, so the introduction is looked up only without
        // one. The answer therefore never shows introduction details beside a label the user set.
        if (applying == nullptr) {
            for (const auto& [speakerId, found] : reading.introductions) {
                if (speakerId == identity.id) {
                    introduction = &found;
                    break;
                }
            }
        }
        JSObject speaker = *identity.json().object();
        if (shownId) speaker.set("attemptId", *shownId);
        // True only for a label the user set, not for a name from an introduction or a provisional
        // one.
        speaker.set("edited", JSValue(applying != nullptr));
        speaker.set("stale", JSValue(stale));
        if (applying) {
            speaker.set("label", (*applying)["label"] ? *(*applying)["label"] : JSValue(nullptr));
        } else if (introduction) {
            speaker.set("label", JSValue(introduction->name));
            speaker.set("introduction", JSObject{{"segmentId", JSValue(introduction->segmentId)},
                                                 {"startMs", JSValue(introduction->startMs)}});
        }
        speakers.push_back(JSValue(std::move(speaker)));
        // Grows in step with speakers and carries the same facts in plain form for the selection
        // of provisional names below.
        namedSpeakers.push_back(
            {identity.id, identity.source, shownText, applying != nullptr, stale, introduction != nullptr});
    }
    // Provisional names need passages that were really annotated and a transcript hash to tie them
    // to. After a failed annotation this is skipped, since annotated is set last.
    if (reading.annotated && !reading.sha.empty() && shownId && shownId->string()) {
        const auto provisional =
            SpeakerProvisionalNames::select(reading.passages, reading.annotations, namedSpeakers, reading.suggestions,
                                            shownText, reading.revisionId, reading.sha);
        for (JSValue& speaker : speakers) {
            const auto found = provisional.find(*speaker["id"]->string());
            if (found == provisional.end()) continue;
            speaker.object()->set("label", found->second["name"] ? *found->second["name"] : JSValue(nullptr));
            speaker.object()->set("provisional", found->second);
        }
    }
    return speakers;
}

}  // namespace

// Only an unusable record, or a source that throws while giving it, fails the call early; trouble
// with the transcript or its audio shows up as stale in the answer instead.
JSValue MeetingSpeakersService::state(const std::string& meetingId,
                                      const std::optional<std::string>& transcriptRevisionId) const {
    auto source = sources_.record(meetingId);
    auto& record = source.first;
    auto& activeAttemptId = source.second;
    const JSValue checked = checkedRecord(record, meetingId);

    // Refers into record, so it must not be used once the record's members have been moved into
    // the answer below.
    const JSValue::Array& attempts = JSValue::arrayOrEmpty(record["attempts"]);
    Reading reading;
    // The record passed its check above, and each of its attempts with it.
    reading.shown = SpeakerSelection::suggestionOfChecked(attempts);
    if (reading.shown) readShown(sources_, reading, meetingId, transcriptRevisionId, record, checked, attempts);
    JSValue::Array speakers = speakersShown(reading, checked);

    // Nothing below reads the record: its members move into the answer.
    JSObject state = std::move(*record.object());
    // The attempt is moved out here, which is possible only because speakersShown has already run
    // and read its id. The set calls add the computed members to those of the stored record.
    state.set("suggestion", reading.shown ? std::move(*reading.shown) : JSValue(nullptr));
    state.set("speakers", JSValue(std::move(speakers)));
    JSValue::Array annotationList;
    for (const SpeakerAnnotation& annotation : reading.annotations) annotationList.push_back(annotation.json());
    state.set("annotations", JSValue(std::move(annotationList)));
    // The member is left out when there are no suggestions, unlike annotations, which is written
    // as an array even when empty.
    if (!reading.suggestions.empty()) {
        JSValue::Array list;
        for (const NameSuggestion& suggestion : reading.suggestions) list.push_back(suggestion.json());
        state.set("nameSuggestions", JSValue(std::move(list)));
    }
    if (reading.projection) state.set("projection", *reading.projection);
    state.set("stale", JSValue(reading.stale));
    state.set("activeAttemptId", activeAttemptId ? JSValue(*activeAttemptId) : JSValue(nullptr));
    return JSValue(std::move(state));
}

}  // namespace orvane

namespace orvane {
namespace {

// This is 2^53 - 1, the largest integer a double holds without ambiguity: 2^53 + 1 would be
// rounded to 2^53, so two different versions could compare as equal above this range.
constexpr double kSafe = 9'007'199'254'740'991.0;

[[noreturn]] void speakersFailWith(const char* message) { throw MeetingSpeakersError(message); }

bool isSafeInteger(const JSValue* value) { return value && SpeakerSchemas::isInteger(value, -kSafe, kSafe); }

}  // namespace

// Requires each listed key and refuses unlisted ones, so a misspelt optional key is an error
// rather than ignored. It checks presence, not type. Callers may therefore dereference get() for a
// required key without a null test, but must test the type themselves. The reference points into
// value, which has to outlive it.
const JSObject& MeetingSpeakersService::requestObject(const JSValue& value,
                                                      std::initializer_list<std::string_view> required,
                                                      std::initializer_list<std::string_view> optional) {
    const JSObject* object = value.object();
    if (object == nullptr) speakersFailWith(invalidRequestMessage);
    for (std::string_view key : required) {
        if (!object->has(key)) speakersFailWith(invalidRequestMessage);
    }
    for (const std::string& key : object->keys()) {
        const auto listed = [&](std::initializer_list<std::string_view> keys) {
            return std::find(keys.begin(), keys.end(), key) != keys.end();
        };
        if (!listed(required) && !listed(optional)) speakersFailWith(invalidRequestMessage);
    }
    return *object;
}

// Returns copies, so the request may be a temporary, as it is when assign calls this. A revision
// that is given must be a valid UUID; only leaving the key out means "no revision".
std::pair<std::string, std::optional<std::string>> MeetingSpeakersService::sourceRequest(const JSValue& value) {
    const JSObject& object = requestObject(value, {"meetingId"}, {"transcriptRevisionId"});
    if (!JSText::isUUID(object.stringMemberOr("meetingId", ""))) speakersFailWith(invalidIdentifierMessage);
    std::optional<std::string> revision;
    if (const JSValue* given = object.get("transcriptRevisionId")) {
        if (!JSText::isUUID(JSValue::stringOr(given, ""))) speakersFailWith(invalidIdentifierMessage);
        revision = *given->string();
    }
    return {*object.get("meetingId")->string(), revision};
}

JSValue MeetingSpeakersService::update(const JSValue& request) const {
    const JSObject& object =
        requestObject(request, {"meetingId", "attemptId", "speakerId", "label", "expectedLabelVersion"});
    if (!JSText::isUUID(object.stringMemberOr("meetingId", ""))) speakersFailWith(invalidIdentifierMessage);
    // The label, speaker and version are tested before the attempt id, so a request with both a
    // non-string label and a malformed attempt id reports the label message.
    if (!object.get("speakerId")->string() || !object.get("label")->string() ||
        !isSafeInteger(object.get("expectedLabelVersion"))) {
        speakersFailWith(MeetingSpeakersStore::invalidLabelMessage);
    }
    if (!JSText::isUUID(object.stringMemberOr("attemptId", ""))) speakersFailWith(invalidIdentifierMessage);
    const std::string meetingId = *object.get("meetingId")->string();
    const std::string attemptId = *object.get("attemptId")->string();

    const JSValue record = sources_.store->get(meetingId);
    // Copied before the write, because its revision and transcript hash are needed afterwards for
    // the published change and for the state to return.
    std::optional<JSValue> attempt;
    for (const JSValue& item : JSValue::arrayOrEmpty(record["attempts"])) {
        if (item.object() && item["id"] && item["id"]->string() && *item["id"]->string() == attemptId) {
            attempt = item;
            break;
        }
    }
    // The store receives the version the caller last saw along with the new label. If it throws,
    // nothing is published and the exception reaches the caller.
    sources_.store->updateLabel(meetingId, *object.get("expectedLabelVersion"), *object.get("attemptId"),
                                *object.get("speakerId"), *object.get("label"), JSText::iso(sources_.nowMs()));
    std::optional<std::string> revision;
    // When the attempt was not found in the record read above, nothing is published and the state
    // is built without a revision.
    if (attempt) {
        const JSValue* revisionValue = (*attempt)["transcriptRevisionId"];
        if (truthy(revisionValue) && revisionValue->string()) revision = *revisionValue->string();
        if (sources_.publish) {
            sources_.publish(
                Change{meetingId, attempt->stringMemberCopy("transcriptSha256").value_or(""), revision, attemptId});
        }
    }
    return state(meetingId, revision);
}

// Sets, clears or resets the speaker of one passage. The request is checked first for form, then
// against a fresh state and transcript, so that a correction made on an outdated view is refused
// before the store is touched.
JSValue MeetingSpeakersService::assign(const JSValue& request) const {
    const JSObject& object = requestObject(
        request,
        {"meetingId", "transcriptSha256", "attemptId", "source", "segmentId", "speakerId", "expectedLabelVersion"},
        {"transcriptRevisionId", "reset"});
    // Only these two keys are handed on, because sourceRequest refuses keys it does not know and
    // would reject the full request.
    JSObject source{{"meetingId", *object.get("meetingId")}};
    if (const JSValue* revision = object.get("transcriptRevisionId")) source.set("transcriptRevisionId", *revision);
    // Plain references rather than a structured binding: fits() captures them.
    const auto sourceIds = sourceRequest(JSValue(std::move(source)));
    const auto& meetingId = sourceIds.first;
    const auto& revisionId = sourceIds.second;
    if (!JSText::isUUID(object.stringMemberOr("attemptId", ""))) speakersFailWith(invalidIdentifierMessage);

    const JSValue* sha = object.get("transcriptSha256");
    const JSValue* passageSource = object.get("source");
    const JSValue* segmentId = object.get("segmentId");
    const JSValue* speakerId = object.get("speakerId");
    const JSValue* reset = object.get("reset");
    const bool validSource = passageSource->string() &&
                             (*passageSource->string() == "microphone" || *passageSource->string() == "system-audio");
    const bool validSegment =
        segmentId->string() && !segmentId->string()->empty() && JSText::length(*segmentId->string()) <= 200;
    // Null is a valid choice here and marks the passage as spoken by nobody known. The key itself
    // must still be present, even for a reset.
    const bool validSpeaker =
        speakerId->isNull() || (speakerId->string() && JSText::length(*speakerId->string()) <= 700);
    if (!sha->string() || !JSText::isSHA256(*sha->string()) || !validSource || !validSegment ||
        !isSafeInteger(object.get("expectedLabelVersion")) || !validSpeaker || (reset && !reset->boolean())) {
        speakersFailWith(MeetingSpeakersStore::invalidCorrectionMessage);
    }
    const bool resetting = reset && *reset->boolean();

    // Built through the same steps as the view the user sees, so its stale flag, suggestion,
    // speakers and annotations are what the correction must agree with.
    const JSValue state0 = state(meetingId, revisionId);
    JSValue detail;
    try {
        // Read separately because state gives annotations but not the passages' text and final
        // flag. A failure that state would turn into stale is an error here, as there would be no
        // passage to correct.
        detail = sources_.detail(meetingId, revisionId);
    } catch (...) {
        speakersFailWith(operationFailedMessage);
    }
    const JSValue* passage = nullptr;
    const JSValue* transcript = detail["transcript"];
    for (const JSValue& segment : JSValue::arrayOrEmpty(transcript ? (*transcript)["segments"] : nullptr)) {
        // Both id and source must match, since the id alone may name a passage in each source.
        if (segment.object() && segment["id"] && *segment["id"] == *segmentId && segment["source"] &&
            segment["source"]->string() && *segment["source"] == *passageSource) {
            passage = &segment;
            break;
        }
    }
    // Lives outside the lambda because fits passes its address on. Without a requested revision a
    // null pointer goes in instead, so the detail's revision is compared with an absent one.
    const JSValue revisionValue = revisionId ? JSValue(*revisionId) : JSValue();
    const auto fits = [&] {
        // Gathers the conditions in one place so that they all lead to the same message. The null
        // test on passage must come first, as the later lines dereference it.
        if (passage == nullptr || (state0["stale"] && state0["stale"]->boolean() == true)) return false;
        const JSValue* suggestion = state0["suggestion"];
        if (!suggestion || !(*suggestion)["id"] || !((*(*suggestion)["id"]) == *object.get("attemptId"))) return false;
        if (!detail["transcriptSha256"] || !(*detail["transcriptSha256"] == *sha)) return false;
        if (!JSValue::bothAbsentOrEqual(detail["transcriptRevisionId"], revisionId ? &revisionValue : nullptr))
            return false;
        if (!(*passage)["isFinal"] || (*passage)["isFinal"]->boolean() != true) return false;
        if (JSText::trimView(passage->stringMemberCopy("text").value_or("")).empty()) return false;
        const auto start = passage->numberMember("startMs");
        const auto end = passage->numberMember("endMs");
        // An empty or reversed range is refused: 1000 to 1000 ms fails, 1000 to 1001 ms passes.
        if (!start || !end || !(*start < *end)) return false;
        bool annotated = false;
        for (const JSValue& annotation : JSValue::arrayOrEmpty(state0["annotations"])) {
            annotated = annotated || (JSValue::bothAbsentOrEqual(annotation["segmentId"], (*passage)["id"]) &&
                                      JSValue::bothAbsentOrEqual(annotation["source"], (*passage)["source"]));
        }
        if (!annotated) return false;
        // A reset or a null speaker names nobody, so the list is not consulted. Otherwise the
        // speaker must be in the current view under the passage's own source; one heard on
        // system-audio cannot be given to a microphone passage.
        if (!resetting && !speakerId->isNull()) {
            bool listed = false;
            for (const JSValue& speaker : JSValue::arrayOrEmpty(state0["speakers"])) {
                listed = listed || (speaker["id"] && *speaker["id"] == *speakerId &&
                                    JSValue::bothAbsentOrEqual(speaker["source"], (*passage)["source"]));
            }
            if (!listed) return false;
        }
        return true;
    };
    if (!fits()) speakersFailWith(passageChangedMessage);

    JSObject correction;
    if (revisionId) correction.set("transcriptRevisionId", JSValue(*revisionId));
    correction.set("attemptId", *object.get("attemptId"));
    correction.set("transcriptSha256", *sha);
    correction.set("source", *(*passage)["source"]);
    correction.set("segmentId", *(*passage)["id"]);
    // Times are taken from the transcript just read, not from the request. applyCorrections later
    // compares them exactly, so these values must be stored unchanged.
    correction.set("startMs", *(*passage)["startMs"]);
    correction.set("endMs", *(*passage)["endMs"]);
    correction.set("speakerId", resetting ? JSValue(nullptr) : *speakerId);
    correction.set("updatedAt", JSValue(JSText::iso(sources_.nowMs())));
    // The store gets both the version of the record this check was made on and the version the
    // caller expected, so it can tell either one from the version it holds.
    const JSValue* version = state0["version"];
    sources_.store->updateCorrection(meetingId, version ? *version : JSValue(nullptr),
                                     *object.get("expectedLabelVersion"), JSValue(std::move(correction)), resetting);
    // No attempt id goes with this change, whereas a label change names its attempt.
    if (sources_.publish) sources_.publish(Change{meetingId, *sha->string(), revisionId, std::nullopt});
    return state(meetingId, revisionId);
}

// True when the suggested attempt is the given one or reuses sources from it, directly or through
// other attempts. Example: if the suggestion A reuses B and B reuses C, the answer for C is true,
// while asking about A when C is suggested gives false unless C leads back to it.
bool MeetingSpeakersService::dependsOnAttempt(const JSValue* speakers, const std::string& attemptId) {
    if (speakers == nullptr) return false;
    std::map<std::string, const JSValue*> byId;
    for (const JSValue& attempt : JSValue::arrayOrEmpty((*speakers)["attempts"])) {
        // Holds pointers into speakers, valid only during this call. If two attempts share an id,
        // the later one replaces the earlier.
        if (attempt.object() && attempt["id"] && attempt["id"]->string()) byId[*attempt["id"]->string()] = &attempt;
    }
    const JSValue* suggestion = (*speakers)["suggestion"];
    if (!truthy(suggestion) || !(*suggestion)["id"] || !(*suggestion)["id"]->string()) return false;
    std::set<std::string> visited;
    // An explicit stack keeps a long chain off the call stack; the visited
    // set ends cycles.
    std::vector<std::string> pending{*(*suggestion)["id"]->string()};
    while (!pending.empty()) {
        const std::string id = std::move(pending.back());
        pending.pop_back();
        if (!visited.insert(id).second) continue;
        // Tested before the lookup, so an attempt that is still referred to but no longer in the
        // list counts as a dependency.
        if (id == attemptId) return true;
        const auto found = byId.find(id);
        // An id without an attempt is a dead end; the walk goes on with whatever else is pending.
        if (found == byId.end()) continue;
        const JSValue* recovery = (*found->second)["recovery"];
        const JSValue::Array& reused = JSValue::arrayOrEmpty(recovery ? (*recovery)["reusedSources"] : nullptr);
        // Pushed in reverse because the stack gives back the last entry first: for reused sources
        // B and C, C is pushed, then B, so B and what it leads to are visited before C.
        for (auto entry = reused.rbegin(); entry != reused.rend(); ++entry)
            pending.push_back(entry->stringMemberCopy("attemptId").value_or(""));
    }
    return false;
}

}  // namespace orvane
