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
using transcript_references_detail::optionalEqual;

namespace {

constexpr const char* unmatchedResult = "Speaker identity has no matching acoustic result.";

const std::string& textOr(const JSValue* value, const std::string& fallback) {
    const std::string* text = value ? value->string() : nullptr;
    return text ? *text : fallback;
}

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

    void add(double startMs, double endMs, JSValue evidence) {
        entries_.push_back(Entry{startMs, endMs, entries_.size(), std::move(evidence)});
    }
    void seal() {
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.startMs < b.startMs; });
        for (const Entry& entry : entries_) longest_ = std::max(longest_, entry.endMs - entry.startMs);
        sealed_ = std::all_of(entries_.begin(), entries_.end(), [](const Entry& entry) {
            return std::isfinite(entry.startMs) && std::isfinite(entry.endMs);
        });
    }
    // The intervals strictly overlapping [startMs, endMs), in their original order.
    JSValue::Array overlapping(double startMs, double endMs) const {
        std::vector<const Entry*> found;
        auto counts = [&](const Entry& entry) { return entry.startMs < endMs && entry.endMs > startMs; };
        if (sealed_ && std::isfinite(longest_)) {
            // Only intervals starting in (startMs - longest, endMs) can reach the passage.
            auto from = std::upper_bound(entries_.begin(), entries_.end(), startMs - longest_,
                                         [](double at, const Entry& entry) { return at < entry.startMs; });
            if (from != entries_.begin()) --from;
            for (auto at = from; at != entries_.end() && at->startMs < endMs; ++at) {
                if (counts(*at)) found.push_back(&*at);
            }
        } else {
            for (const Entry& entry : entries_) {
                if (counts(entry)) found.push_back(&entry);
            }
        }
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
};

}  // namespace

JSValue speakerAnnotations(const JSValue& state, const Header& header, JSObject provenance, const JSValue& textRef,
                           const std::optional<JSValue>& revisionValue, const Source& source, const Policy& policy,
                           const Selection& selection) {
    static const std::string noText;
    const JSValue* suggestion = state["suggestion"];
    const JSValue* attemptValue = member(suggestion, "id");
    if (!attemptValue || !attemptValue->string()) invalid();
    const std::string attemptId = *attemptValue->string();
    const JSValue* shaValue = textRef["sha256"];
    if (!shaValue || !shaValue->string()) invalid();
    const std::string& sha = *shaValue->string();

    // Diarization references by result id, in first-appearance order.
    std::vector<JSValue> completed;
    std::vector<std::string> resultOrder;
    std::unordered_map<std::string, JSValue> diarizationOf;
    for (const JSValue& result : list(member(suggestion, "results"))) {
        if (!result.object() || !isText(result["status"], "completed")) continue;
        const JSValue* id = result["id"];
        if (!id || !id->string()) invalid();
        completed.push_back(result);
        if (!diarizationOf.contains(*id->string())) resultOrder.push_back(*id->string());
        diarizationOf.insert_or_assign(*id->string(), JSValue(JSObject{{"kind", JSValue("diarization")},
                                                                      {"id", *id},
                                                                      {"sha256", JSValue(hash(result))}}));
    }
    JSValue::Array diarization;
    for (const std::string& id : resultOrder) diarization.push_back(diarizationOf.at(id));

    const JSValue saved = SavedTranscript::parse(source.saved());
    std::vector<SpeakerSegment> passages;
    for (const JSValue& segment : list(saved["segments"])) passages.push_back(SpeakerSegment::parse(segment));
    const MeetingSpeakerAttribution::Attribution attribution = MeetingSpeakerAttribution::annotate(
        passages, completed,
        policy.speakerVersion ? std::optional<std::string_view>(*policy.speakerVersion) : std::nullopt);
    std::unordered_map<std::string, const SpeakerIdentity*> identities;
    for (const SpeakerIdentity& identity : attribution.speakers) identities[identity.id] = &identity;

    const JSValue::Array& records = list(state["speakers"]);
    std::unordered_map<std::string, JSValue> speakerRefs;
    for (const JSValue& record : records) {
        if (!record.object() || truthy(record["stale"]) || !isText(record["attemptId"], attemptId)) continue;
        const auto reference = diarizationOf.find(textOr(record["resultId"], noText));
        const JSValue* id = record["id"];
        if (reference == diarizationOf.end() || !id || !id->string() || !identities.contains(*id->string())) {
            invalid(unmatchedResult);
        }
        speakerRefs.insert_or_assign(*id->string(), JSValue(JSObject{{"diarization", reference->second},
                                                                    {"trackId", copied(record["trackId"])},
                                                                    {"localId", copied(record["providerSpeakerId"])}}));
    }

    if (policy.speakerProducer) {
        provenance.set("producer", *policy.speakerProducer);
    } else {
        provenance.set("producer",
                       JSObject{{"id", JSValue("orvane-speaker-attribution")},
                                {"version", JSValue(policy.speakerVersion.value_or(
                                                std::string(MeetingSpeakerAttribution::measuredSpansPolicy)))}});
    }
    provenance.set("attemptId", JSValue(attemptId));
    JSValue::Array inputs{textRef};
    inputs.insert(inputs.end(), diarization.begin(), diarization.end());
    provenance.set("inputs", JSValue(std::move(inputs)));

    // The first label of this attempt for each speaker id.
    JSValue::Array labelList = SpeakerSelection::labels(state, attemptId);
    const JSValue::Array& ownLabels = list(state["labels"]);
    labelList.insert(labelList.end(), ownLabels.begin(), ownLabels.end());
    std::unordered_map<std::string, const JSValue*> labelOf;
    for (const JSValue& label : labelList) {
        if (!label.object() || !isText(label["attemptId"], attemptId)) continue;
        if (const JSValue* speakerId = label["speakerId"]; speakerId && speakerId->string()) {
            labelOf.emplace(*speakerId->string(), &label);
        }
    }

    std::optional<std::vector<SpeakerAnnotation>> stored;
    JSValue::Array labels;
    for (const JSValue& record : records) {
        const std::string& id = textOr(record["id"], noText);
        const auto reference = speakerRefs.find(id);
        if (reference == speakerRefs.end()) continue;
        const auto labelAt = labelOf.find(id);
        const JSValue* label = labelAt == labelOf.end() ? nullptr : labelAt->second;
        std::optional<JSValue> provisional;
        JSValue introduction(nullptr);
        if (truthy(record["edited"])) {
            if (!label || !same((*label)["label"], record["label"])) {
                invalid("The speaker name has no matching source history.");
            }
        } else if (!label) {
            const JSValue* introduced = record["introduction"];
            if (!truthy(introduced) && truthy(record["provisional"])) {
                provisional = SpeakerProvisionalNames::parse(record["provisional"]);
                if (!stored) {
                    stored.emplace();
                    for (const JSValue& annotation : list(state["annotations"])) {
                        stored->push_back(SpeakerAnnotation::parse(annotation));
                    }
                }
                if (!SpeakerProvisionalNames::matches(passages, *stored, record, attemptId, source.revisionId, sha)) {
                    invalid("Provisional speaker name does not match its frozen source evidence.");
                }
            }
            if (truthy(introduced)) {
                introduction = JSObject{{"suggestedName", copied(record["label"])},
                                        {"evidence", JSValue(JSValue::Array{
                                                         selection(record["source"], (*introduced)["segmentId"])})},
                                        {"inferenceVersion", JSValue("speaker-introductions-v1")}};
            }
        }
        const SpeakerIdentity* identity = identities.contains(id) ? identities.at(id) : nullptr;
        if (!identity) invalid(unmatchedResult);
        labels.push_back(JSMember::object({
            {"speaker", reference->second},
            {"provisional", std::move(provisional)},
            {"anonymousLabel", JSValue(identity->label)},
            {"introduction", std::move(introduction)},
            {"userName", label ? JSValue(JSObject{{"value", copied((*label)["label"])},
                                                  {"editedAt", copied((*label)["updatedAt"])}})
                               : JSValue(nullptr)}}));
    }

    auto attributed = [&](SpeakerStatus status, const std::optional<std::string>& speakerId) -> JSValue {
        switch (status) {
            case SpeakerStatus::known: {
                const auto found = speakerRefs.find(speakerId.value_or(""));
                if (found == speakerRefs.end()) invalid("Speaker assignment has no matching identity.");
                return JSObject{{"status", JSValue("assigned")}, {"speaker", found->second}};
            }
            case SpeakerStatus::overlap:
                return JSObject{{"status", JSValue("overlap")}, {"speakers", JSValue(JSValue::Array{})}};
            case SpeakerStatus::unknown:
                break;
        }
        return JSObject{{"status", JSValue("unknown")}, {"reasonCode", JSValue("not-attributed")}};
    };

    // Intervals by source: a result's interval counts for a source when its
    // track is one of that source's tracks in the result's input.
    std::unordered_map<std::string, IntervalIndex> intervalsBySource;
    for (const JSValue& result : completed) {
        const JSValue::Array& tracks = list(member(result["input"], "tracks"));
        const JSValue& reference = diarizationOf.at(*result["id"]->string());
        for (const JSValue& interval : list(result["intervals"])) {
            const JSValue* start = interval["startMs"];
            const JSValue* end = interval["endMs"];
            if (!start || !start->number() || !end || !end->number()) invalid();
            std::vector<std::string> sources;
            for (const JSValue& track : tracks) {
                const JSValue* trackSource = track["source"];
                if (!optionalEqual(track["id"], interval["trackId"]) || !trackSource || !trackSource->string()) continue;
                if (std::find(sources.begin(), sources.end(), *trackSource->string()) != sources.end()) continue;
                sources.push_back(*trackSource->string());
                intervalsBySource[*trackSource->string()].add(
                    *start->number(), *end->number(),
                    JSObject{{"diarization", reference}, {"intervalId", copied(interval["id"])}});
            }
        }
    }
    for (auto& [name, index] : intervalsBySource) index.seal();

    // Corrections by passage, in stored order.
    std::unordered_map<std::string, std::vector<const JSValue*>> correctionsOf;
    for (const JSValue& correction : list(state["corrections"])) {
        const JSValue* from = correction["source"];
        const JSValue* segmentId = correction["segmentId"];
        if (!correction.object() || !from || !from->string() || !segmentId || !segmentId->string()) continue;
        correctionsOf[Context::legacyKey(from, segmentId)].push_back(&correction);
    }
    const JSValue* revision = revisionValue ? &*revisionValue : nullptr;

    // Every assignment with evidence names its kind: one text they share.
    static const JSValue acousticIntervals = JSValue::sharedText("acoustic-intervals");
    JSValue::Array assignments;
    assignments.reserve(attribution.annotations.size());
    for (const SpeakerAnnotation& annotation : attribution.annotations) {
        const JSValue sourceValue(annotation.source);
        const JSValue segmentValue(annotation.segmentId);
        std::string passageKey = Context::legacyKey(&sourceValue, &segmentValue);
        const JSValue* correction = nullptr;
        if (const auto found = correctionsOf.find(passageKey); found != correctionsOf.end()) {
            for (const JSValue* candidate : found->second) {
                const JSValue* start = (*candidate)["startMs"];
                const JSValue* end = (*candidate)["endMs"];
                if (isText((*candidate)["attemptId"], attemptId) &&
                    optionalEqual((*candidate)["transcriptSha256"], shaValue) &&
                    optionalEqual((*candidate)["transcriptRevisionId"], revision) && start && start->number() &&
                    *start->number() == annotation.startMs && end && end->number() && *end->number() == annotation.endMs) {
                    correction = candidate;
                    break;
                }
            }
        }

        JSValue text = selection(&sourceValue, &segmentValue);
        JSValue::Array evidence;
        if (const auto found = intervalsBySource.find(annotation.source); found != intervalsBySource.end()) {
            evidence = found->second.overlapping(annotation.startMs, annotation.endMs);
        }
        JSValue detectionEvidence = evidence.empty()
                                        ? JSValue(JSObject{{"kind", JSValue("none")}})
                                        : JSValue(JSMember::object({{"kind", acousticIntervals},
                                                                    {"intervals", JSValue(std::move(evidence))}}));

        JSValue detected = attributed(annotation.status, annotation.speakerId);
        std::optional<JSValue> spans;
        if (annotation.spans) {
            JSValue::Array made;
            made.reserve(annotation.spans->size());
            for (const SpeakerSpan& span : *annotation.spans) {
                made.push_back(JSMember::object(
                    {{"textRange", JSObject{{"start", JSValue(span.start)}, {"end", JSValue(span.end)}}},
                     {"meetingRange", JSObject{{"startMs", JSValue(span.startMs)}, {"endMs", JSValue(span.endMs)}}},
                     {"detected", attributed(span.status, span.speakerId)}}));
            }
            spans = JSValue(std::move(made));
        }

        JSValue corrected(nullptr);
        if (correction) {
            const JSValue* speakerId = (*correction)["speakerId"];
            JSValue value(nullptr);
            if (speakerId && speakerId->isNull()) {
                value = JSObject{{"status", JSValue("unknown")}, {"reasonCode", JSValue("user-correction")}};
            } else {
                std::optional<JSValue> speaker;
                if (speakerId && speakerId->string()) {
                    if (const auto found = speakerRefs.find(*speakerId->string()); found != speakerRefs.end()) {
                        speaker = found->second;
                    }
                }
                value = JSMember::object({{"status", JSValue("assigned")}, {"speaker", std::move(speaker)}});
            }
            corrected = JSMember::object({{"value", std::move(value)}, {"editedAt", copied((*correction)["updatedAt"])}});
        }

        // The reading block of the whole segment takes the same id.
        assignments.push_back(JSMember::object({{"id", JSValue::sharedText(std::move(passageKey))},
                                                {"text", std::move(text)},
                                                {"granularity", JSValue("segment")},
                                                {"detected", std::move(detected)},
                                                {"spans", std::move(spans)},
                                                {"detectionEvidence", std::move(detectionEvidence)},
                                                {"correction", std::move(corrected)}}));
    }

    JSObject value = headed(header);
    value.set("provenance", JSValue(std::move(provenance)));
    value.set("textRevision", textRef);
    value.set("diarization", JSValue(std::move(diarization)));
    value.set("labels", JSValue(std::move(labels)));
    value.set("assignments", JSValue(std::move(assignments)));
    value.set("coverage", unknownCoverage());
    return value;
}

}  // namespace orvane::TranscriptDocumentBuilder
