#include "CoreDomain/TranscriptDocument/TranscriptDocumentSchema.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CoreDomain/SpeakerAttribution/SpeakerProvisionalNames.hpp"
#include "CoreDomain/Transcripts/TranscriptAlignment.hpp"
#include "CoreJS/JSRegExp.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace transcript_schema_detail {

using Field = DocumentSchema::Field;
using Ptr = DocumentSchema::Ptr;

Field required(std::string key, Ptr schema) { return Field{std::move(key), std::move(schema), false}; }
Field optional(std::string key, Ptr schema) { return Field{std::move(key), std::move(schema), true}; }

Ptr strictObject(std::vector<Field> fields) { return DocumentSchema::object(std::move(fields), true); }

// The header fields followed by the artifact's own.
Ptr artifact(std::vector<Field> own) {
    std::vector<Field> fields = TranscriptDocumentSchema::header();
    for (Field& field : own) fields.push_back(std::move(field));
    return strictObject(std::move(fields));
}

Ptr nonNegativeNumber() { return DocumentSchema::number(false, 0.0); }
Ptr nonNegativeInteger() { return DocumentSchema::number(true, 0.0); }
Ptr positiveInteger() { return DocumentSchema::number(true, std::nullopt, true); }
Ptr anyNumber() { return DocumentSchema::number(false); }
Ptr literalText(const char* text) { return DocumentSchema::literal(JSValue(text)); }
Ptr oneOf(std::vector<std::string> members) { return DocumentSchema::enumeration(std::move(members)); }
Ptr nullable(Ptr inner) { return DocumentSchema::nullable(std::move(inner)); }
Ptr arrayOf(Ptr element, std::int64_t min = 0) { return DocumentSchema::array(std::move(element), min); }

const JSRegExp& datetime() {
    static const JSRegExp expression(
        R"(^(?:(?:\d\d[2468][048]|\d\d[13579][26]|\d\d0[48]|[02468][048]00|[13579][26]00)-02-29|\d{4}-(?:(?:0[13578]|1[02])-(?:0[1-9]|[12]\d|3[01])|(?:0[469]|11)-(?:0[1-9]|[12]\d|30)|(?:02)-(?:0[1-9]|1\d|2[0-8])))T(?:(?:[01]\d|2[0-3]):[0-5]\d(?::[0-5]\d(?:\.\d+)?)?(?:Z|([+-](?:[01]\d|2[0-3]):[0-5]\d)))$)");
    return expression;
}

// /^[a-z0-9][a-z0-9-]*$/, checked byte by byte: a document holds a code
// per passage.
bool isCode(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alphanumeric && (i == 0 || c != '-')) return false;
    }
    return true;
}

// Words in order: unique ids, ordered non-empty ranges inside the text, and
// timings (when given) inside the segment's meeting range.
bool wordsFit(const JSValue::Array& words, std::int64_t length, double startMs, double endMs) {
    double previousEnd = 0;
    std::unordered_set<std::string> seen;
    seen.reserve(words.size());
    for (const JSValue& word : words) {
        const JSValue& range = *word["textRange"];
        const double start = *range.numberMember("start");
        const double end = *range.numberMember("end");
        if (seen.count(*word["id"]->string()) != 0) return false;
        if (start < previousEnd || !(start < end) || end > static_cast<double>(length)) return false;
        const JSValue& timing = *word["timing"];
        if (!timing.isNull()) {
            const JSValue& meeting = *timing["meetingRange"];
            if (*meeting.numberMember("startMs") < startMs || *meeting.numberMember("endMs") > endMs) return false;
        }
        seen.insert(*word["id"]->string());
        previousEnd = end;
    }
    return true;
}

bool segmentFits(const JSValue& segment) {
    const std::string& text = *segment["text"]->string();
    const JSValue& meeting = *segment["meetingRange"];
    const double startMs = *meeting.numberMember("startMs");
    const double endMs = *meeting.numberMember("endMs");
    if (const JSValue* runs = segment["textRuns"]) {
        if (!TranscriptAlignment::textRunsMatch(*runs->array(), text, startMs, endMs)) return false;
    }
    if (const JSValue::Array* words = segment["words"]->array()) {
        if (!wordsFit(*words, JSText::length(text), startMs, endMs)) return false;
    }
    return true;
}

// Unique segment addresses and track ids; a segment names a track of the
// revision unless it keeps a legacy identity.
bool revisionFits(const JSValue& revision) {
    const JSValue::Array& tracks = *revision["tracks"]->array();
    const JSValue::Array& segments = *revision["segments"]->array();
    std::string keyText;
    std::unordered_set<std::string_view> addresses;
    addresses.reserve(segments.size());
    for (const std::string_view key : TranscriptDocumentSchema::addressKeys(segments, keyText)) {
        if (!addresses.insert(key).second) return false;
    }
    std::unordered_set<std::string> trackIds;
    for (const JSValue& track : tracks) {
        if (!trackIds.insert(*track["id"]->string()).second) return false;
    }
    for (const JSValue& segment : segments) {
        if (trackIds.count(*segment["trackId"]->string()) == 0 && segment["legacyIdentity"]->isNull()) return false;
    }
    return true;
}

Ptr entry(std::string_view kind, Ptr value) {
    return strictObject({required("ref", TranscriptDocumentSchema::ref(kind)), required("value", std::move(value))});
}

}  // namespace transcript_schema_detail

using namespace transcript_schema_detail;

const DocumentSchema::Ptr& TranscriptDocumentSchema::id() {
    static const Ptr schema = DocumentSchema::string(1, 1000);
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::hash() {
    static const Ptr schema =
        DocumentSchema::string(64, 64, [](std::string_view text) { return JSText::isSHA256(text); });
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::timestamp() {
    static const Ptr schema =
        DocumentSchema::string(0, INT64_MAX, [](std::string_view text) { return datetime().test(text); });
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::code() {
    static const Ptr schema = DocumentSchema::string(1, 100, [](std::string_view text) { return isCode(text); });
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::source() {
    static const Ptr schema = oneOf({"microphone", "system-audio"});
    return schema;
}

const std::vector<std::string>& TranscriptDocumentSchema::kinds() {
    static const std::vector<std::string> list = {"audio",    "text",   "diarization", "speakers",
                                                  "chapters", "topics", "snapshot"};
    return list;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::artifactRef() {
    static const Ptr schema =
        strictObject({required("kind", oneOf(kinds())), required("id", id()), required("sha256", hash())});
    return schema;
}

DocumentSchema::Ptr TranscriptDocumentSchema::ref(std::string_view kind) {
    return strictObject(
        {required("kind", DocumentSchema::literal(JSValue(kind))), required("id", id()), required("sha256", hash())});
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::timeRange() {
    static const Ptr schema = DocumentSchema::refine(
        strictObject({required("startMs", nonNegativeNumber()), required("endMs", nonNegativeNumber())}),
        [](const JSValue& range) { return *range.numberMember("startMs") <= *range.numberMember("endMs"); });
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::textRange() {
    static const Ptr schema = DocumentSchema::refine(
        strictObject({required("start", nonNegativeInteger()), required("end", nonNegativeInteger())}),
        [](const JSValue& range) { return *range.numberMember("start") <= *range.numberMember("end"); });
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::provenance() {
    static const Ptr schema = strictObject({
        required("method", oneOf({"captured", "transformed", "recognized", "inferred", "projected", "user", "legacy"})),
        required("producer", strictObject({required("id", id()), required("version", nullable(id()))})),
        required("provider", nullable(strictObject({
                                 required("id", id()),
                                 required("model", nullable(id())),
                                 required("modelVersion", nullable(id())),
                                 required("location", oneOf({"on-device", "local-server", "cloud", "unknown"})),
                             }))),
        required("inputs", arrayOf(artifactRef())),
        required("configurationSha256", nullable(hash())),
        required("promptSha256", nullable(hash())),
        required("attemptId", nullable(id())),
    });
    return schema;
}

const std::vector<DocumentSchema::Field>& TranscriptDocumentSchema::header() {
    static const std::vector<Field> fields = {
        required("schemaVersion", DocumentSchema::literal(JSValue(1))),
        required("meetingId", id()),
        required("createdAt", timestamp()),
        required("provenance", provenance()),
    };
    return fields;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::confidence() {
    static const Ptr schema = DocumentSchema::refine(
        strictObject({
            required("value", anyNumber()),
            required("scale",
                     nullable(strictObject({required("minimum", anyNumber()), required("maximum", anyNumber())}))),
            required("kind", oneOf({"recognition", "alignment", "speaker"})),
        }),
        [](const JSValue& confidence) {
            const JSValue& scale = *confidence["scale"];
            if (scale.isNull()) return true;
            const double value = *confidence["value"]->number();
            const double minimum = *scale["minimum"]->number();
            const double maximum = *scale["maximum"]->number();
            return minimum < maximum && minimum <= value && value <= maximum;
        });
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::passage() {
    static const Ptr schema =
        strictObject({required("trackId", id()), required("segmentId", id()), required("textRange", textRange())});
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::textSelection() {
    static const Ptr schema =
        strictObject({required("revision", ref("text")), required("passages", arrayOf(passage(), 1))});
    return schema;
}

DocumentSchema::Ptr TranscriptDocumentSchema::coverage(DocumentSchema::Ptr target) {
    const Ptr unknown = strictObject(
        {required("knowledge", literalText("unknown")), required("reason", oneOf({"legacy", "not-measured"}))});
    const Ptr unit = strictObject({
        required("id", id()),
        required("target", target),
        required("outcome", oneOf({"usable", "no-speech", "no-result", "failed", "not-processed", "excluded"})),
        required("reasonCode", nullable(code())),
    });
    const Ptr known = strictObject({
        required("knowledge", literalText("known")),
        required("planVersion", id()),
        required("scope", arrayOf(target)),
        required("units", arrayOf(unit)),
    });
    return DocumentSchema::discriminated("knowledge", {unknown, known});
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::audioSpan() {
    static const Ptr schema = strictObject({
        required("asset", ref("audio")),
        required("trackId", id()),
        required("channels", arrayOf(nonNegativeInteger(), 1)),
        required("mediaRange", timeRange()),
    });
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::audioAsset() {
    static const Ptr schema = artifact({
        required("origin", oneOf({"original", "derived"})),
        required("mediaSha256", hash()),
        required("byteLength", nonNegativeInteger()),
        required("mediaType", id()),
        required("durationMs", nullable(nonNegativeNumber())),
        required("sampleRateHz", nullable(positiveInteger())),
        required("channelCount", positiveInteger()),
        required("derivedFrom", arrayOf(audioSpan())),
    });
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::audioTrack() {
    static const Ptr schema = [] {
        const Ptr unknownTimeline = strictObject({required("quality", literalText("unknown"))});
        const Ptr mappedTimeline = strictObject({
            required("quality", oneOf({"verified", "approximate"})),
            required(
                "mapping",
                arrayOf(strictObject({required("mediaRange", timeRange()), required("meetingRange", timeRange())}), 1)),
        });
        return strictObject({
            required("id", id()),
            required("source", source()),
            required("asset", ref("audio")),
            required("channels", arrayOf(nonNegativeInteger(), 1)),
            required("timeline", DocumentSchema::discriminated("quality", {unknownTimeline, mappedTimeline})),
        });
    }();
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::wordAlignment() {
    static const Ptr schema = strictObject({
        required("id", id()),
        required("textRange", textRange()),
        required("timing", nullable(strictObject({required("meetingRange", timeRange()),
                                                  required("origin", oneOf({"recognizer", "forced-alignment"}))}))),
        required("confidence", nullable(confidence())),
    });
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::textRunAlignment() {
    static const Ptr schema = [] {
        // A run never has zero length in time.
        const Ptr runRange = DocumentSchema::refine(timeRange(), [](const JSValue& range) {
            return *range.numberMember("startMs") < *range.numberMember("endMs");
        });
        return strictObject({
            required("id", id()),
            required("textRange", textRange()),
            required("timing",
                     strictObject({required("meetingRange", runRange), required("origin", literalText("recognizer"))})),
            required("confidence", nullable(confidence())),
        });
    }();
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::textSegment() {
    static const Ptr schema = DocumentSchema::refine(
        strictObject({
            required("id", id()),
            required("trackId", id()),
            required("text", DocumentSchema::string(0, 32768)),
            required("meetingRange", timeRange()),
            required("timingQuality", oneOf({"speech-aligned", "approximate", "unknown"})),
            required("finality", oneOf({"final", "provisional"})),
            required("language", nullable(id())),
            required("confidence", nullable(confidence())),
            required("words", nullable(arrayOf(wordAlignment()))),
            optional("textRuns", DocumentSchema::array(textRunAlignment(), 1, 32768)),
            required("providerUnit", nullable(strictObject({
                                         required("resultId", id()),
                                         required("unitId", id()),
                                         required("kind", oneOf({"utterance", "segment", "phrase"})),
                                     }))),
            required("legacyIdentity",
                     nullable(strictObject({required("source", source()), required("segmentId", id())}))),
        }),
        segmentFits);
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::textRevision() {
    static const Ptr schema = [] {
        const Ptr change = strictObject({
            required("kind", oneOf({"edit", "split", "join", "echo-suppression"})),
            required("from", arrayOf(textSelection())),
            required("to", arrayOf(passage())),
            required("supportingAudio", arrayOf(audioSpan())),
        });
        return DocumentSchema::refine(
            artifact({
                required("operation", oneOf({"live-finalization", "retranscription", "text-edit", "deduplication"})),
                required("parents", arrayOf(ref("text"))),
                required("language", nullable(id())),
                required("recognitionOutcome", oneOf({"completed", "incomplete", "interrupted"})),
                required("tracks", arrayOf(audioTrack())),
                required("segments", DocumentSchema::array(textSegment(), 0, 50000)),
                required("changes", arrayOf(change)),
                required("coverage", coverage(audioSpan())),
            }),
            revisionFits);
    }();
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::speakerRef() {
    static const Ptr schema = strictObject(
        {required("diarization", ref("diarization")), required("trackId", id()), required("localId", id())});
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::diarization() {
    static const Ptr schema = [] {
        const Ptr interval = strictObject({
            required("id", id()),
            required("trackId", id()),
            required("speakerLocalId", nullable(id())),
            required("audio", audioSpan()),
            required("confidence", nullable(confidence())),
        });
        const Ptr providerLabel = strictObject({
            required("id", id()),
            required("providerResultId", id()),
            required("providerUnitId", id()),
            required("trackId", id()),
            required("speakerLocalId", nullable(id())),
            required("text", textSelection()),
            required("confidence", nullable(confidence())),
        });
        return artifact({
            required("origin", oneOf({"audio-analysis", "combined-transcription"})),
            required("textRevision", nullable(ref("text"))),
            required("tracks", arrayOf(audioTrack())),
            required("speakers", arrayOf(strictObject({required("trackId", id()), required("localId", id()),
                                                       required("providerSpeakerId", id())}))),
            required("intervals", arrayOf(interval)),
            required("providerLabels", arrayOf(providerLabel)),
            required("coverage", coverage(audioSpan())),
        });
    }();
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::attribution() {
    static const Ptr schema = DocumentSchema::discriminated(
        "status",
        {
            strictObject({required("status", literalText("assigned")), required("speaker", speakerRef())}),
            strictObject({required("status", literalText("unknown")), required("reasonCode", code())}),
            strictObject(
                {required("status", literalText("ambiguous")), required("candidates", arrayOf(speakerRef(), 1))}),
            strictObject({required("status", literalText("overlap")), required("speakers", arrayOf(speakerRef()))}),
        });
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::correction() {
    static const Ptr schema = DocumentSchema::discriminated(
        "status", {
                      strictObject({required("status", literalText("assigned")), required("speaker", speakerRef())}),
                      strictObject({required("status", literalText("unknown")),
                                    required("reasonCode", literalText("user-correction"))}),
                  });
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::speakerAnnotations() {
    static const Ptr schema = [] {
        const Ptr introduction = strictObject({
            required("suggestedName", id()),
            required("evidence", arrayOf(textSelection(), 1)),
            required("inferenceVersion", id()),
        });
        // The one member handed to a function: the provisional-name reader
        // checks the record and returns the form the document keeps.
        const Ptr provisional =
            DocumentSchema::custom([](const JSValue& value) { return SpeakerProvisionalNames::parse(&value); });
        const Ptr label = strictObject({
            required("speaker", speakerRef()),
            required("anonymousLabel", id()),
            required("introduction", nullable(introduction)),
            required("userName", nullable(strictObject({required("value", id()), required("editedAt", timestamp())}))),
            optional("provisional", provisional),
        });
        const Ptr evidence = DocumentSchema::discriminated(
            "kind",
            {
                strictObject({required("kind", literalText("acoustic-intervals")),
                              required("intervals", arrayOf(strictObject({required("diarization", ref("diarization")),
                                                                          required("intervalId", id())}),
                                                            1))}),
                strictObject({required("kind", literalText("provider-attribution")),
                              required("labels", arrayOf(strictObject({required("diarization", ref("diarization")),
                                                                       required("labelId", id())}),
                                                         1))}),
                strictObject({required("kind", literalText("none"))}),
            });
        const Ptr span = strictObject({
            required("textRange", textRange()),
            required("meetingRange", timeRange()),
            required("detected", attribution()),
        });
        const Ptr assignment = strictObject({
            required("id", id()),
            required("text", textSelection()),
            required("granularity", oneOf({"segment", "word-aligned"})),
            required("detected", attribution()),
            required("detectionEvidence", evidence),
            required("correction",
                     nullable(strictObject({required("value", correction()), required("editedAt", timestamp())}))),
            optional("spans", DocumentSchema::array(span, 1, 32768)),
        });
        return artifact({
            required("textRevision", ref("text")),
            required("diarization", arrayOf(ref("diarization"))),
            required("labels", arrayOf(label)),
            required("assignments", arrayOf(assignment)),
            required("coverage", coverage(textSelection())),
        });
    }();
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::chapterAnnotations() {
    static const Ptr schema = [] {
        const Ptr chapter = strictObject({
            required("id", id()),
            required("detectedHeading", id()),
            required("headingOverride",
                     nullable(strictObject({required("value", id()), required("editedAt", timestamp())}))),
            required("text", textSelection()),
            required("meetingRange", timeRange()),
        });
        return artifact({
            required("textRevision", ref("text")),
            required("chapters", arrayOf(chapter)),
            required("unsectioned", arrayOf(textSelection())),
            required("coverage", coverage(textSelection())),
        });
    }();
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::topicAnnotations() {
    static const Ptr schema = [] {
        const Ptr action = DocumentSchema::discriminated(
            "action", {
                          strictObject({required("action", literalText("rename")), required("label", id())}),
                          strictObject({required("action", literalText("remove"))}),
                      });
        const Ptr topic = strictObject({
            required("id", id()),
            required("detectedLabel", id()),
            required("override",
                     nullable(strictObject({required("value", action), required("editedAt", timestamp())}))),
            required("evidence", arrayOf(textSelection())),
        });
        return artifact({
            required("textRevision", ref("text")),
            required("topics", arrayOf(topic)),
            required("coverage", coverage(textSelection())),
        });
    }();
    return schema;
}

DocumentSchema::Ptr TranscriptDocumentSchema::annotationSelection(std::string_view kind) {
    return DocumentSchema::discriminated(
        "availability",
        {
            strictObject({required("availability", oneOf({"available", "partial"})), required("artifact", ref(kind))}),
            strictObject({required("availability", literalText("unavailable")),
                          required("artifact", DocumentSchema::null()), required("reasonCode", code())}),
            strictObject(
                {required("availability", literalText("not-requested")), required("artifact", DocumentSchema::null())}),
        });
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::snapshot() {
    static const Ptr schema = [] {
        const Ptr limitation = strictObject({
            required("capability", oneOf({"text", "speakers", "chapters", "topics", "playback"})),
            required("code", code()),
            required("affectedText", arrayOf(textSelection())),
        });
        return artifact({
            required("textRevision", ref("text")),
            required("speakers", annotationSelection("speakers")),
            required("chapters", annotationSelection("chapters")),
            required("topics", annotationSelection("topics")),
            required("usability", oneOf({"ready", "limited"})),
            required("limitations", arrayOf(limitation)),
        });
    }();
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::readingBlock() {
    static const Ptr schema = [] {
        const Ptr block = strictObject({
            required("id", id()),
            required("text", textSelection()),
            required("meetingRange", timeRange()),
            required("kind", oneOf({"speaker-turn", "dialogue-block"})),
            optional("speaker", speakerRef()),
            optional("attribution", attribution()),
        });
        // Each kind requires its own member and looks at nothing else.
        const Ptr byKind = DocumentSchema::discriminated(
            "kind",
            {
                DocumentSchema::object(
                    {required("kind", literalText("speaker-turn")), required("speaker", speakerRef())}, false),
                DocumentSchema::object(
                    {required("kind", literalText("dialogue-block")), required("attribution", attribution())}, false),
            });
        return DocumentSchema::intersection(block, byKind);
    }();
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::conversation() {
    static const Ptr schema = [] {
        const Ptr span = strictObject({
            required("id", id()),
            required("text", textSelection()),
            required("meetingRange", timeRange()),
            required("attribution", attribution()),
            required("timingOrigin", oneOf({"measured", "passage"})),
            required("corrected", DocumentSchema::boolean()),
        });
        const Ptr turn = strictObject({
            required("id", id()),
            required("spanIds", arrayOf(id(), 1)),
            optional("contextSpeaker", speakerRef()),
            required("role", oneOf({"contribution", "aside"})),
            optional("asideOf", id()),
            required("boundaryReason", id()),
        });
        const Ptr paragraph =
            strictObject({required("id", id()), required("turnId", id()), required("spanIds", arrayOf(id(), 1))});
        return strictObject({
            required("schemaVersion", DocumentSchema::literal(JSValue(1))),
            required("groupingVersion", literalText("conversation-v1")),
            required("spans", arrayOf(span)),
            required("turns", arrayOf(turn)),
            required("paragraphs", arrayOf(paragraph)),
        });
    }();
    return schema;
}

const DocumentSchema::Ptr& TranscriptDocumentSchema::document() {
    static const Ptr schema = [] {
        const Ptr readIssue = strictObject({
            required("artifact", artifactRef()),
            required("capability", oneOf({"speakers", "chapters", "topics", "playback"})),
            required("code", oneOf({"missing", "changed", "unreadable"})),
        });
        return strictObject({
            required("schemaVersion", DocumentSchema::literal(JSValue(1))),
            required("snapshot", entry("snapshot", snapshot())),
            required("text", entry("text", textRevision())),
            required("audio", arrayOf(entry("audio", audioAsset()))),
            optional("diarization", arrayOf(entry("diarization", diarization()))),
            required("speakers", nullable(entry("speakers", speakerAnnotations()))),
            required("chapters", nullable(entry("chapters", chapterAnnotations()))),
            required("topics", nullable(entry("topics", topicAnnotations()))),
            required("readIssues", arrayOf(readIssue)),
            optional("conversation", conversation()),
            required("reading",
                     strictObject({required("groupingVersion", id()), required("blocks", arrayOf(readingBlock()))})),
        });
    }();
    return schema;
}

bool TranscriptDocumentSchema::sameRef(const JSValue* a, const JSValue* b) {
    if (!a || !b) return false;
    // Copies of one reference share their key list: a key is then at the
    // same place in both, and absent from both or from neither.
    const JSObject* first = a->object();
    const JSObject* second = b->object();
    // A copy nobody has changed holds the very members of its original.
    if (first && second && first->sharesValuesWith(*second)) return true;
    if (first && second && &first->keys() == &second->keys()) {
        for (const char* key : {"kind", "id", "sha256"}) {
            const JSValue* left = first->get(key);
            if (!left) continue;
            if (!(*left == second->values()[static_cast<std::size_t>(left - first->values().data())])) return false;
        }
        return true;
    }
    for (const char* key : {"kind", "id", "sha256"}) {
        const JSValue* left = (*a)[key];
        const JSValue* right = (*b)[key];
        if (!left && !right) continue;
        if (!left || !right || !(*left == *right)) return false;
    }
    return true;
}

void TranscriptDocumentSchema::appendCompact(std::string& out, const JSValue* value) {
    if (!value) {
        out += "null";
        return;
    }
    if (const std::string* text = value->string()) {
        if (JSValue::printsAsItStands(*text)) {
            out += '"';
            out += *text;
            out += '"';
            return;
        }
    }
    value->writeCompact(out);
}

void TranscriptDocumentSchema::appendAddressKey(std::string& out, const JSValue& value) {
    const JSValue* trackId = value["trackId"];
    const JSValue* segmentId = value["segmentId"];
    if (!segmentId) segmentId = value["id"];
    // The compact text of the two-element array, written in place.
    out += '[';
    appendCompact(out, trackId);
    out += ',';
    appendCompact(out, segmentId);
    out += ']';
}

std::vector<std::string_view> TranscriptDocumentSchema::addressKeys(const JSValue::Array& items, std::string& buffer) {
    return keysInOneText(items, buffer, appendAddressKey);
}

std::string TranscriptDocumentSchema::addressKey(const JSValue& value) {
    std::string key;
    // Most keys fit, so the text is allocated once.
    key.reserve(48);
    appendAddressKey(key, value);
    return key;
}

}  // namespace orvane
