/*
 * Turns the stored speaker state of one attempt into the speaker section of a transcript document:
 * speaker labels, and an assignment for each annotated passage. speakerAnnotations drives the work
 * from the bottom: it gathers the completed results, runs the attribution over the saved passages,
 * ties speaker records to results, and builds labels and assignments from those references. The
 * lookup tables are handed to the helpers by reference or pointer, so they must stay alive and
 * unchanged until the assignments are done. Detected values come from that attribution run, and
 * user corrections are set beside them. Current speaker records without a matching result end the
 * build.
 */
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerProvisionalNames.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSelection.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilderDetail.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferencesDetail.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreJS/JSMember.hpp"

namespace orvane::TranscriptDocumentBuilder {

using namespace transcript_builder_detail;

namespace {

constexpr const char* unmatchedResult = "Speaker identity has no matching acoustic result.";

// An absent member stays absent (nullopt), while a member that holds a JSON null is copied as
// null; correctedValue relies on the same distinction.
std::optional<JSValue> copied(const JSValue* value) { return value ? std::optional<JSValue>(*value) : std::nullopt; }

// The acoustic intervals of the completed results on one source, in result
// and interval order, searchable by time.
class IntervalIndex {
public:
    struct Entry {
        double startMs = 0;
        double endMs = 0;
        std::size_t order = 0;  // position among all counted intervals, for the output order
        JSValue evidence;       // {"diarization", "intervalId"}
    };

    // The order is the entry count before the push, so the first interval gets 0. It survives the
    // sort in seal() and is what overlapping() uses to restore the added order.
    void add(double startMs, double endMs, JSValue evidence) {
        entries_.push_back(Entry{startMs, endMs, entries_.size(), std::move(evidence)});
    }
    // Must run after the last add(): the sort, the longest length and both flags describe the
    // entries present at this moment, and add() does not reset them.
    void seal() {
        const auto earlier = [](const Entry& a, const Entry& b) { return a.startMs < b.startMs; };
        // Results mostly list their intervals by start already: then every
        // entry stays where it was added, and overlaps come out in order.
        inAddedOrder_ = std::is_sorted(entries_.begin(), entries_.end(), earlier);
        if (!inAddedOrder_) std::stable_sort(entries_.begin(), entries_.end(), earlier);
        // The longest interval bounds how far before a passage an overlapping interval can start,
        // which is what lets overlapping() skip the early entries.
        for (const Entry& entry : entries_) longest_ = std::max(longest_, entry.endMs - entry.startMs);
        // One bound that is not finite turns the range search off for the whole index, and
        // overlapping() then tests every entry.
        sealed_ = std::all_of(entries_.begin(), entries_.end(), [](const Entry& entry) {
            return std::isfinite(entry.startMs) && std::isfinite(entry.endMs);
        });
    }
    // The intervals strictly overlapping [startMs, endMs), in their original order.
    JSValue::Array overlapping(double startMs, double endMs) const {
        std::vector<const Entry*> found;
        // Touching ends do not count: an interval 1000–2000 misses a passage 2000–3000, because
        // 2000 > 2000 is false, but it reaches a passage 1999–3000.
        auto counts = [&](const Entry& entry) { return entry.startMs < endMs && entry.endMs > startMs; };
        // Finite bounds are not enough: the difference of two huge finite bounds can still
        // overflow to infinity, so the longest length is tested on its own.
        if (sealed_ && std::isfinite(longest_)) {
            // Only intervals starting in (startMs - longest, endMs) can reach the passage.
            auto from = std::upper_bound(entries_.begin(), entries_.end(), startMs - longest_,
                                         [](double at, const Entry& entry) { return at < entry.startMs; });
            // With a longest interval of 500 and a passage 1000–1200, the search lands on the
            // first start above 500, since anything starting at 500 or earlier has ended by 1000.
            // Stepping back one entry only widens the scan; counts() still decides what is kept.
            if (from != entries_.begin()) --from;
            // Here the walk by start time is also the added order, so the evidence can be
            // collected directly, without the pointer list and the sort by order below.
            if (inAddedOrder_) {
                JSValue::Array out;
                for (auto at = from; at != entries_.end() && at->startMs < endMs; ++at) {
                    if (counts(*at)) out.push_back(at->evidence);
                }
                return out;
            }
            for (auto at = from; at != entries_.end() && at->startMs < endMs; ++at) {
                if (counts(*at)) found.push_back(&*at);
            }
        } else {
            for (const Entry& entry : entries_) {
                if (counts(entry)) found.push_back(&entry);
            }
        }
        // Needed after both scans: seal() may have reordered the entries by start, so even the
        // full scan need not meet them in added order.
        std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
        JSValue::Array out;
        out.reserve(found.size());
        for (const Entry* entry : found) out.push_back(entry->evidence);
        return out;
    }

private:
    std::vector<Entry> entries_;
    double longest_ = 0;
    bool sealed_ = false;
    bool inAddedOrder_ = false;
};

// The completed results and their diarization references by result id, in
// first-appearance order.
struct Diarization {
    // Keeps every completed result, including those that repeat an id; the attribution and the
    // interval index both read this list.
    std::vector<JSValue> completed;
    // For a repeated id the last result wins. With results A, B and a second A, `completed` has
    // three items and `references` two, A first, but A's hash is that of its second result.
    std::unordered_map<std::string, JSValue> of;
    JSValue::Array references;
};

Diarization diarizationOf(const JSValue* suggestion) {
    Diarization diarization;
    std::vector<std::string> resultOrder;
    for (const JSValue& result : JSValue::arrayOrEmpty(JSValue::memberOf(suggestion, "results"))) {
        // Results that are not completed are passed over quietly, whereas a completed one without
        // a text id ends the build, since nothing could refer to it.
        if (!result.object() || !JSValue::isText(result["status"], "completed")) continue;
        const JSValue* id = result["id"];
        if (!id || !id->string()) invalid();
        diarization.completed.push_back(result);
        if (!diarization.of.contains(*id->string())) resultOrder.push_back(*id->string());
        diarization.of.insert_or_assign(
            *id->string(),
            JSValue(JSObject{{"kind", JSValue("diarization")}, {"id", *id}, {"sha256", JSValue(hash(result))}}));
    }
    // References are read out only after the loop, so that each id appears once and carries its
    // final hash. The separate id list is needed because the unordered map has no order of its
    // own.
    for (const std::string& id : resultOrder) diarization.references.push_back(diarization.of.at(id));
    return diarization;
}

// The reference of each current speaker record of the attempt.
std::unordered_map<std::string, JSValue> speakerReferences(
    const JSValue::Array& records, const std::string& attemptId, const Diarization& diarization,
    const std::unordered_map<std::string, const SpeakerIdentity*>& identities) {
    static const std::string noText;
    std::unordered_map<std::string, JSValue> speakerRefs;
    for (const JSValue& record : records) {
        // Stale records and those of other attempts are skipped before the checks, so they may
        // name results or speakers that this run does not have.
        if (!record.object() || truthy(record["stale"]) || !JSValue::isText(record["attemptId"], attemptId)) continue;
        const auto reference = diarization.of.find(record.stringMemberCopy("resultId").value_or(noText));
        const JSValue* id = record["id"];
        // A current record must name both a completed result and a speaker that the attribution
        // run produced. invalid() does not return, so `reference` and `id` can be dereferenced
        // below.
        if (reference == diarization.of.end() || !id || !id->string() || !identities.contains(*id->string())) {
            invalid(unmatchedResult);
        }
        // The keys of this map later decide which records get a label and which speakers an
        // assignment may name. If two current records share an id, the later one replaces the
        // earlier.
        speakerRefs.insert_or_assign(*id->string(),
                                     JSValue(JSObject{{"diarization", reference->second},
                                                      {"trackId", copied(record["trackId"])},
                                                      {"localId", copied(record["providerSpeakerId"])}}));
    }
    return speakerRefs;
}

void setProducer(JSObject& provenance, const Policy& policy, const std::string& attemptId, const JSValue& textRef,
                 const JSValue::Array& diarization) {
    // A producer given by the policy is taken whole, and its speakerVersion is then not looked at
    // here. Otherwise the version is the policy's, or the measured-spans policy when it names
    // none.
    if (policy.speakerProducer) {
        provenance.set("producer", *policy.speakerProducer);
    } else {
        provenance.set("producer", JSObject{{"id", JSValue("orvane-speaker-attribution")},
                                            {"version", JSValue(policy.speakerVersion.value_or(std::string(
                                                            MeetingSpeakerAttribution::measuredSpansPolicy)))}});
    }
    provenance.set("attemptId", JSValue(attemptId));
    // The text reference comes first, followed by the diarization references in first-appearance
    // order.
    JSValue::Array inputs{textRef};
    inputs.insert(inputs.end(), diarization.begin(), diarization.end());
    provenance.set("inputs", JSValue(std::move(inputs)));
}

// The first label of this attempt for each speaker id; `of` points into `list`.
struct AttemptLabels {
    // Owns the labels that `of` points to. The list must not change once `of` is filled, and a
    // copy of this struct would still point into the original's list, which is why readLabels
    // fills it in place.
    JSValue::Array list;
    std::unordered_map<std::string, const JSValue*> of;
};

void readLabels(AttemptLabels& labels, const JSValue& state, const std::string& attemptId) {
    // Selection labels go in ahead of the state's own. As emplace() below keeps the first entry
    // for a speaker, a selection label wins over a stored one. Both groups are added before any
    // pointer is taken, because growing the list could move its elements.
    labels.list = SpeakerSelection::labels(state, attemptId);
    const JSValue::Array& ownLabels = JSValue::arrayOrEmpty(state["labels"]);
    labels.list.insert(labels.list.end(), ownLabels.begin(), ownLabels.end());
    for (const JSValue& label : labels.list) {
        if (!label.object() || !JSValue::isText(label["attemptId"], attemptId)) continue;
        if (const JSValue* speakerId = label["speakerId"]; speakerId && speakerId->string()) {
            labels.of.emplace(*speakerId->string(), &label);
        }
    }
}

// What the speaker labels are checked and made from.
struct LabelSources {
    // The struct owns nothing: its members refer to arguments and locals of speakerAnnotations and
    // are valid only while that call runs.
    const JSValue& state;
    const std::string& attemptId;
    const std::string& sha;
    const Source& source;
    const Selection& selection;
    const std::vector<SpeakerSegment>& passages;
    const std::unordered_map<std::string, const SpeakerIdentity*>& identities;
    const std::unordered_map<std::string, JSValue>& speakerRefs;
    const AttemptLabels& labels;
};

// Makes one label for each record whose id has a reference, in record order. The name takes one of
// three routes: an edited record must agree with a label, an unedited record without a label may
// carry an introduction or a provisional name, and an unedited record with a label just uses that
// label as user name.
JSValue::Array speakerLabels(const JSValue::Array& records, const LabelSources& from) {
    static const std::string noText;
    std::optional<std::vector<SpeakerAnnotation>> stored;
    JSValue::Array labels;
    for (const JSValue& record : records) {
        const std::string& id = record.stringMemberCopy("id").value_or(noText);
        const auto reference = from.speakerRefs.find(id);
        // An id without a reference belongs to no current record of this attempt, so it is left
        // out rather than refused.
        if (reference == from.speakerRefs.end()) continue;
        const auto labelAt = from.labels.of.find(id);
        const JSValue* label = labelAt == from.labels.of.end() ? nullptr : labelAt->second;
        std::optional<JSValue> provisional;
        JSValue introduction(nullptr);
        // The edited name shown on the record has to print the same as the name in the label found
        // for it; without that label there is no edit time to report, and the build stops.
        if (truthy(record["edited"])) {
            if (!label || !JSValue::bothAbsentOrPrintAlike((*label)["label"], record["label"])) {
                invalid("The speaker name has no matching source history.");
            }
        } else if (!label) {
            const JSValue* introduced = record["introduction"];
            // An introduction outranks a provisional name: the latter is read only when there is
            // no introduction.
            if (!truthy(introduced) && truthy(record["provisional"])) {
                provisional = SpeakerProvisionalNames::parse(record["provisional"]);
                // The stored annotations are parsed at the first provisional name and reused for
                // later speakers. They serve only this check; the assignments are made from the
                // new attribution run instead.
                if (!stored) {
                    stored.emplace();
                    for (const JSValue& annotation : JSValue::arrayOrEmpty(from.state["annotations"])) {
                        stored->push_back(SpeakerAnnotation::parse(annotation));
                    }
                }
                // The name is accepted only if it still fits the passages, the stored annotations,
                // the attempt, the revision and the text hash; a mismatch ends the build instead
                // of dropping the name.
                if (!SpeakerProvisionalNames::matches(from.passages, *stored, record, from.attemptId,
                                                      from.source.revisionId, from.sha)) {
                    invalid("Provisional speaker name does not match its frozen source evidence.");
                }
            }
            if (truthy(introduced)) {
                introduction = JSObject{
                    {"suggestedName", copied(record["label"])},
                    {"evidence", JSValue(JSValue::Array{from.selection(record["source"], (*introduced)["segmentId"])})},
                    {"inferenceVersion", JSValue("speaker-introductions-v1")}};
            }
        }
        // speakerReferences has already refused ids without an identity, so this repeats that rule
        // next to the dereference that depends on it.
        const SpeakerIdentity* identity = from.identities.contains(id) ? from.identities.at(id) : nullptr;
        if (!identity) invalid(unmatchedResult);
        labels.push_back(
            JSMember::object({{"speaker", reference->second},
                              {"provisional", std::move(provisional)},
                              {"anonymousLabel", JSValue(identity->label)},
                              {"introduction", std::move(introduction)},
                              {"userName", label ? JSValue(JSObject{{"value", copied((*label)["label"])},
                                                                    {"editedAt", copied((*label)["updatedAt"])}})
                                                 : JSValue(nullptr)}}));
    }
    return labels;
}

// The values every passage shares are made once; a copy shares their members.
const JSValue& assignedText() {
    static const JSValue text("assigned");
    return text;
}

// Used for whole passages and for single spans alike. A known status needs a speaker with a
// reference; when that is missing the build stops, and the status is not lowered to unknown. An
// overlap names no speakers: its list is empty.
JSValue attributed(SpeakerStatus status, const std::optional<std::string>& speakerId,
                   const std::unordered_map<std::string, JSValue>& speakerRefs) {
    static const JSValue overlap = JSObject{{"status", JSValue("overlap")}, {"speakers", JSValue(JSValue::Array{})}};
    static const JSValue unknown = JSObject{{"status", JSValue("unknown")}, {"reasonCode", JSValue("not-attributed")}};
    switch (status) {
        case SpeakerStatus::known: {
            const auto found = speakerId ? speakerRefs.find(*speakerId) : speakerRefs.find(std::string());
            if (found == speakerRefs.end()) invalid("Speaker assignment has no matching identity.");
            return JSMember::object({{"status", assignedText()}, {"speaker", found->second}});
        }
        case SpeakerStatus::overlap:
            return overlap;
        case SpeakerStatus::unknown:
            break;
    }
    return unknown;
}

// Intervals by source: a result's interval counts for a source when its
// track is one of that source's tracks in the result's input.
std::unordered_map<std::string, IntervalIndex> intervalsBySource(const Diarization& diarization) {
    std::unordered_map<std::string, IntervalIndex> bySource;
    for (const JSValue& result : diarization.completed) {
        const JSValue::Array& tracks = JSValue::arrayOrEmpty(JSValue::memberOf(result["input"], "tracks"));
        // diarizationOf refused completed results without a text id and entered all the others in
        // the map, so neither the dereference nor at() can fail here. Results sharing an id also
        // share the reference of the last one.
        const JSValue& reference = diarization.of.at(*result["id"]->string());
        for (const JSValue& interval : JSValue::arrayOrEmpty(result["intervals"])) {
            const JSValue* start = interval["startMs"];
            const JSValue* end = interval["endMs"];
            // The bounds are checked before the tracks are matched, so a malformed interval ends
            // the build even if no source would have used it.
            if (!start || !start->number() || !end || !end->number()) invalid();
            std::vector<std::string> sources;
            for (const JSValue& track : tracks) {
                const JSValue* trackSource = track["source"];
                if (!JSValue::bothAbsentOrEqual(track["id"], interval["trackId"]) || !trackSource ||
                    !trackSource->string())
                    continue;
                // Several tracks may match the interval's track id. If two of them name the same
                // source, the interval is added once; if they name different sources, it is added
                // to each.
                if (std::find(sources.begin(), sources.end(), *trackSource->string()) != sources.end()) continue;
                sources.push_back(*trackSource->string());
                bySource[*trackSource->string()].add(
                    *start->number(), *end->number(),
                    JSMember::object({{"diarization", reference}, {"intervalId", copied(interval["id"])}}));
            }
        }
    }
    // Sealing waits until all results are read, because the intervals of one source can come from
    // several results. A source without intervals gets no index at all, which assignmentOf reads
    // as no evidence.
    for (auto& [name, index] : bySource) index.seal();
    return bySource;
}

// Corrections by passage, in stored order.
std::unordered_map<std::string, std::vector<const JSValue*>> correctionsByPassage(const JSValue& state) {
    std::unordered_map<std::string, std::vector<const JSValue*>> correctionsOf;
    for (const JSValue& correction : JSValue::arrayOrEmpty(state["corrections"])) {
        const JSValue* from = correction["source"];
        const JSValue* segmentId = correction["segmentId"];
        // A correction without a text source and segment id cannot be keyed to a passage and is
        // ignored.
        if (!correction.object() || !from || !from->string() || !segmentId || !segmentId->string()) continue;
        // The key is built the same way in assignmentOf, which is what makes the lookup work. The
        // stored pointers lead into `state`, so it must outlive the map.
        correctionsOf[Context::legacyKey(from, segmentId)].push_back(&correction);
    }
    return correctionsOf;
}

// What every assignment is made from, besides its annotation.
struct AssignmentSources {
    const std::string& attemptId;
    const JSValue* shaValue;
    // Null when the document has no revision; it then matches only corrections that carry no
    // transcriptRevisionId either.
    const JSValue* revision;
    const Context& context;
    const std::unordered_map<std::string, JSValue>& speakerRefs;
    const std::unordered_map<std::string, IntervalIndex>& intervals;
    const std::unordered_map<std::string, std::vector<const JSValue*>>& corrections;
};

// The user's correction of exactly this passage of this attempt and text, if any.
const JSValue* correctionOf(const SpeakerAnnotation& annotation, const std::string& passageKey,
                            const AssignmentSources& from) {
    const auto found = from.corrections.find(passageKey);
    if (found == from.corrections.end()) return nullptr;
    for (const JSValue* candidate : found->second) {
        const JSValue* start = (*candidate)["startMs"];
        const JSValue* end = (*candidate)["endMs"];
        // Everything has to match, and the times exactly: a correction stored for 1000–2000 does
        // not apply to a passage that now runs 1000–2100. If several fit, the first stored one
        // wins.
        if (JSValue::isText((*candidate)["attemptId"], from.attemptId) &&
            JSValue::bothAbsentOrEqual((*candidate)["transcriptSha256"], from.shaValue) &&
            JSValue::bothAbsentOrEqual((*candidate)["transcriptRevisionId"], from.revision) && start &&
            start->number() && *start->number() == annotation.startMs && end && end->number() &&
            *end->number() == annotation.endMs) {
            return candidate;
        }
    }
    return nullptr;
}

std::optional<JSValue> annotationSpans(const SpeakerAnnotation& annotation,
                                       const std::unordered_map<std::string, JSValue>& speakerRefs) {
    // No span data and an empty span list are kept apart: the first gives an absent member, the
    // second an empty array.
    if (!annotation.spans) return std::nullopt;
    JSValue::Array made;
    made.reserve(annotation.spans->size());
    for (const SpeakerSpan& span : *annotation.spans) {
        made.push_back(JSMember::object(
            {{"textRange", JSObject{{"start", JSValue(span.start)}, {"end", JSValue(span.end)}}},
             {"meetingRange", JSObject{{"startMs", JSValue(span.startMs)}, {"endMs", JSValue(span.endMs)}}},
             {"detected", attributed(span.status, span.speakerId, speakerRefs)}}));
    }
    return JSValue(std::move(made));
}

JSValue correctedValue(const JSValue& correction, const std::unordered_map<std::string, JSValue>& speakerRefs) {
    const JSValue* speakerId = correction["speakerId"];
    JSValue value(nullptr);
    // An explicit null means the user chose "unknown", and its reason code differs from that of a
    // failed detection. An absent speakerId is not null and takes the other branch.
    if (speakerId && speakerId->isNull()) {
        value = JSObject{{"status", JSValue("unknown")}, {"reasonCode", JSValue("user-correction")}};
    } else {
        // Stays empty when the correction's speaker has no reference. Unlike attributed(), this
        // does not end the build.
        std::optional<JSValue> speaker;
        if (speakerId && speakerId->string()) {
            if (const auto found = speakerRefs.find(*speakerId->string()); found != speakerRefs.end()) {
                speaker = found->second;
            }
        }
        value = JSMember::object({{"status", assignedText()}, {"speaker", std::move(speaker)}});
    }
    return JSMember::object({{"value", std::move(value)}, {"editedAt", copied(correction["updatedAt"])}});
}

JSValue assignmentOf(const SpeakerAnnotation& annotation, const AssignmentSources& from) {
    // Every assignment with evidence names its kind: one text they share.
    static const JSValue acousticIntervals = JSValue::sharedText("acoustic-intervals");
    const JSValue sourceValue(annotation.source);
    const JSValue segmentValue(annotation.segmentId);
    // This one key finds the correction, selects the text and becomes the assignment's id. It is
    // moved away in the return statement, so every lookup has to come before that.
    std::string passageKey = Context::legacyKey(&sourceValue, &segmentValue);
    const JSValue* correction = correctionOf(annotation, passageKey, from);

    JSValue text = from.context.selectionOfKey(passageKey, segmentValue);
    JSValue::Array evidence;
    // Evidence is chosen by source and time alone: all overlapping intervals are listed, whichever
    // speaker they belong to.
    if (const auto found = from.intervals.find(annotation.source); found != from.intervals.end()) {
        evidence = found->second.overlapping(annotation.startMs, annotation.endMs);
    }
    static const JSValue noEvidence = JSObject{{"kind", JSValue("none")}};
    JSValue detectionEvidence =
        evidence.empty()
            ? noEvidence
            : JSValue(JSMember::object({{"kind", acousticIntervals}, {"intervals", JSValue(std::move(evidence))}}));

    // The correction never overwrites the detection; both are written, so the detected value
    // remains readable after an edit.
    JSValue detected = attributed(annotation.status, annotation.speakerId, from.speakerRefs);
    std::optional<JSValue> spans = annotationSpans(annotation, from.speakerRefs);
    JSValue corrected = correction ? correctedValue(*correction, from.speakerRefs) : JSValue(nullptr);

    // The reading block of the whole segment takes the same id.
    return JSMember::object({{"id", JSValue::sharedText(std::move(passageKey))},
                             {"text", std::move(text)},
                             {"granularity", JSValue("segment")},
                             {"detected", std::move(detected)},
                             {"spans", std::move(spans)},
                             {"detectionEvidence", std::move(detectionEvidence)},
                             {"correction", std::move(corrected)}});
}

}  // namespace

JSValue speakerAnnotations(const JSValue& state, const Header& header, JSObject provenance, const JSValue& textRef,
                           const std::optional<JSValue>& revisionValue, const Source& source, const Policy& policy,
                           const Context& context) {
    const JSValue* suggestion = state["suggestion"];
    const JSValue* attemptValue = JSValue::memberOf(suggestion, "id");
    if (!attemptValue || !attemptValue->string()) invalid();
    const std::string attemptId = *attemptValue->string();
    const JSValue* shaValue = textRef["sha256"];
    if (!shaValue || !shaValue->string()) invalid();
    const std::string& sha = *shaValue->string();

    // Not const, because its references are moved into the result at the end. Everything that
    // reads them, such as setProducer, must run before that.
    Diarization diarization = diarizationOf(suggestion);

    // The parse checks every segment: the passages take them as checked.
    JSValue saved = SavedTranscript::parse(source.saved());
    std::vector<SpeakerSegment> passages;
    if (JSValue::Array* segments = JSValue::arrayOf(saved.object()->get("segments"))) {
        passages.reserve(segments->size());
        // The segments are moved out of `saved`, which must not be read for them afterwards;
        // `passages` is their only holder from here on.
        for (JSValue& segment : *segments) passages.push_back(SpeakerSegment::checked(std::move(segment)));
    }
    const MeetingSpeakerAttribution::Attribution attribution = MeetingSpeakerAttribution::annotate(
        passages, diarization.completed,
        policy.speakerVersion ? std::optional<std::string_view>(*policy.speakerVersion) : std::nullopt);
    std::unordered_map<std::string, const SpeakerIdentity*> identities;
    // The pointers lead into `attribution`, which therefore has to stay alive and unmodified while
    // labels are made.
    for (const SpeakerIdentity& identity : attribution.speakers) identities[identity.id] = &identity;

    const JSValue::Array& records = JSValue::arrayOrEmpty(state["speakers"]);
    const std::unordered_map<std::string, JSValue> speakerRefs =
        speakerReferences(records, attemptId, diarization, identities);
    setProducer(provenance, policy, attemptId, textRef, diarization.references);

    const Selection selection = context.selectionFunction();
    AttemptLabels attemptLabels;
    readLabels(attemptLabels, state, attemptId);
    JSValue::Array labels = speakerLabels(records, LabelSources{state, attemptId, sha, source, selection, passages,
                                                                identities, speakerRefs, attemptLabels});

    const std::unordered_map<std::string, IntervalIndex> intervals = intervalsBySource(diarization);
    const std::unordered_map<std::string, std::vector<const JSValue*>> corrections = correctionsByPassage(state);
    const JSValue* revision = revisionValue ? &*revisionValue : nullptr;
    const AssignmentSources from{attemptId, shaValue, revision, context, speakerRefs, intervals, corrections};
    JSValue::Array assignments;
    assignments.reserve(attribution.annotations.size());
    // Assignments follow the order of the attribution's annotations, not that of the stored ones.
    for (const SpeakerAnnotation& annotation : attribution.annotations)
        assignments.push_back(assignmentOf(annotation, from));

    // The header members go in first, and the section's own members follow in the order they are
    // set.
    JSObject value = headed(header);
    value.set("provenance", JSValue(std::move(provenance)));
    value.set("textRevision", textRef);
    value.set("diarization", JSValue(std::move(diarization.references)));
    value.set("labels", JSValue(std::move(labels)));
    value.set("assignments", JSValue(std::move(assignments)));
    value.set("coverage", unknownCoverage());
    return value;
}

}  // namespace orvane::TranscriptDocumentBuilder
