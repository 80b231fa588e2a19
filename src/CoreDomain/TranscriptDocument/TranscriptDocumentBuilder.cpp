/*
 * Turns a saved transcript and optional speaker, chapter and topic records into one transcript
 * document. Control runs from sourceOf, which picks the meeting's facts out of the detail, through
 * normalize, which makes the text revision, to build, which adds the annotations that fit that
 * revision and wraps it all in a snapshot. Context ties annotations to text: it looks segments up
 * by source and id and proves quoted passages against them. Projections keeps the normalized text
 * so several enrichments can be projected from one detail, while reads and bareFollowsFromSpeakers
 * answer questions about a projection without making one.
 */
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"

#include <algorithm>
#include <cmath>

#include "CoreDomain/Analysis/AnalysisRecordChecks.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/SpeakerNaming/SpeakerNameTurns.hpp"
#include "CoreDomain/TranscriptDocument/DocumentSchema.hpp"
#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerProvisionalNames.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilderDetail.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentSchema.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreJS/JSMember.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace transcript_builder_detail {

// Does not return. Callers lean on that: they test a pointer, call this when it is null, and
// dereference the pointer on the next line without an else.
void invalid(const char* message) { throw TranscriptDocumentInvalid(message); }

// Fractions are cut toward zero, so 2.9 gives 2 and -0.5 gives 0. An absent or non-numeric value,
// NaN and the infinities are refused with the caller's message. The range test must come before
// the cast, because converting a double that does not fit an int64 is undefined behaviour. -2^63
// is itself representable, so the lower bound is let in while the upper one is not.
std::int64_t wholeNumber(const JSValue* value, const char* message) {
    const std::optional<double> number = JSValue::numberOf(value);
    // 2^63 itself is already out of range.
    if (!number || !std::isfinite(*number) || *number >= 9223372036854775808.0 || *number < -9223372036854775808.0) {
        invalid(message);
    }
    return static_cast<std::int64_t>(std::trunc(*number));
}

// A copy, so the members a caller adds afterwards stay out of the header that the annotations and
// the snapshot share.
JSObject headed(const TranscriptDocumentBuilder::Header& header) { return JSObject(header); }

std::string compactOrNull(const JSValue* value) {
    std::string out;
    TranscriptDocumentSchema::appendCompact(out, value);
    return out;
}

JSValue onePassage(const JSValue& revision, JSValue trackId, std::optional<JSValue> segmentId, JSValue start,
                   JSValue end) {
    // Member literals that move their values: a braced JSObject would copy
    // each inner object once per level, and there is one of these per passage.
    JSValue::Array passages;
    passages.emplace_back(
        JSMember::object({{"trackId", std::move(trackId)},
                          {"segmentId", std::move(segmentId)},
                          {"textRange", JSMember::object({{"start", std::move(start)}, {"end", std::move(end)}})}}));
    return JSMember::object({{"revision", revision}, {"passages", JSValue(std::move(passages))}});
}

}  // namespace transcript_builder_detail

namespace TranscriptDocumentBuilder {

using namespace transcript_builder_detail;

namespace {

constexpr const char* otherRevision = "Enrichment evidence belongs to another transcript revision.";
constexpr const char* absentPassage = "Enrichment passage is absent from the selected transcript.";
constexpr const char* passageMismatch = "Enrichment evidence does not match its source passage.";

// String.prototype.slice bounds over a text of `length` units.
std::int64_t sliceBound(std::int64_t offset, std::int64_t length) {
    // A negative offset counts back from the end and stops at 0. With a length of 10, -3 gives 7,
    // -12 gives 0 and 15 gives 10. Both results lie in [0, length], which evidence needs before it
    // cuts the text.
    if (offset < 0) return std::max<std::int64_t>(length + offset, 0);
    return std::min(offset, length);
}

const char* timingQuality(const JSValue* timingSource) {
    if (JSValue::isText(timingSource, "speech-audio-range")) return "speech-aligned";
    if (JSValue::isText(timingSource, "result-range")) return "approximate";
    return "unknown";
}

// The saved segment's text, words and runs move into the text segment: the
// saved transcript is parsed for this projection alone.
JSValue textSegment(JSValue& saved, const JSValue& locale) {
    // The saved segment must be an object; this dereference is not guarded. Members that are taken
    // are left moved-from, so text, words and textRuns can be read once. The source and id are
    // copied instead, because each goes into the result twice: as trackId and id, and again in
    // legacyIdentity.
    JSObject& fields = *saved.object();
    auto take = [&fields](std::string_view key) -> std::optional<JSValue> {
        JSValue* value = fields.get(key);
        if (!value) return std::nullopt;
        return std::move(*value);
    };
    // Just a boolean true makes the segment final. A missing isFinal, or one of another type,
    // gives "provisional".
    const bool isFinal = saved["isFinal"] && saved["isFinal"]->boolean().value_or(false);
    std::optional<JSValue> words = take("words");
    std::optional<JSValue> textRuns = take("textRuns");
    // A missing text makes value() throw std::bad_optional_access. Missing words become an
    // explicit null, while missing textRuns are passed on as an empty optional.
    return JSMember::object({
        {"id", *saved["id"]},
        {"trackId", *saved["source"]},
        {"text", take("text").value()},
        {"meetingRange", JSMember::object({{"startMs", *saved["startMs"]}, {"endMs", *saved["endMs"]}})},
        {"timingQuality", JSValue(timingQuality(saved["timingSource"]))},
        {"finality", JSValue(isFinal ? "final" : "provisional")},
        {"language", locale},
        {"confidence", JSValue(nullptr)},
        {"words", words ? std::move(*words) : JSValue(nullptr)},
        {"textRuns", std::move(textRuns)},
        {"providerUnit", JSValue(nullptr)},
        {"legacyIdentity", JSMember::object({{"source", *saved["source"]}, {"segmentId", *saved["id"]}})},
    });
}

// Whether a chapters or topics record may be projected onto the transcript
// of this digest and revision.
bool compatible(const JSValue* record, const std::string& meetingId, const JSValue* sha, const JSValue* revision) {
    // The tests run from cheap to specific, and one failure is enough to leave the record out.
    // Digest and revision must each equal the transcript's or be absent on both sides, so a record
    // that names a revision does not fit a transcript without one. Of the statuses, "completed"
    // and "incomplete" pass; the second one later shows up as partial coverage.
    if (!record || !record->object()) return false;
    if (truthy((*record)["stale"])) return false;
    if (!JSValue::isText((*record)["meetingId"], meetingId)) return false;
    const JSValue* suggestion = (*record)["suggestion"];
    if (!truthy(suggestion)) return false;
    if (!JSValue::bothAbsentOrEqual((*suggestion)["transcriptSha256"], sha) ||
        !JSValue::bothAbsentOrEqual((*suggestion)["transcriptRevisionId"], revision)) {
        return false;
    }
    const JSValue* status = (*suggestion)["status"];
    return JSValue::isText(status, "completed") || JSValue::isText(status, "incomplete");
}

// Takes digest and revision from the context, so a record is measured against the same text its
// evidence will be resolved in.
bool compatible(const JSValue* record, const std::string& meetingId, const Context& context) {
    const auto& revision = context.revisionValue();
    return compatible(record, meetingId, context.textRef()["sha256"], revision ? &*revision : nullptr);
}

bool incomplete(const JSValue* record) {
    const JSValue* suggestion = JSValue::memberOf(record, "suggestion");
    return suggestion && suggestion->object() && JSValue::isText((*suggestion)["status"], "incomplete");
}

// The envelope decides between unavailable and present, and the record's status then between
// partial and available. A record that was given but did not fit has no envelope, so it reads the
// same as no record at all. The artifact is the envelope's ref, which ties the snapshot to that
// exact content by digest.
JSValue annotationSelection(const std::optional<JSValue>& envelope, const JSValue* record) {
    if (!envelope) {
        return JSObject{{"availability", JSValue("unavailable")},
                        {"artifact", JSValue(nullptr)},
                        {"reasonCode", JSValue("no-compatible-result")}};
    }
    return JSObject{{"availability", JSValue(incomplete(record) ? "partial" : "available")},
                    {"artifact", *(*envelope)["ref"]}};
}

}  // namespace

// --- Shared rules ---

bool truthy(const JSValue* value) { return SpeakerProvisionalNames::isTruthy(value); }

// The digest covers the compact JSON text, so it follows how the value prints: a member added,
// dropped or changed gives another hash.
std::string hash(const JSValue& value) { return CoreSHA256::hexOfCompact(value); }

const JSValue& unknownCoverage() {
    static const JSValue coverage = JSObject{{"knowledge", JSValue("unknown")}, {"reason", JSValue("legacy")}};
    return coverage;
}

// The common base for provenance. The null and input members are starting values: normalize
// replaces provider with the saved transcript's, and build replaces inputs for the snapshot once
// it knows which annotations exist.
JSObject legacyProvenance(JSValue::Array inputs) {
    return JSObject{{"method", JSValue("legacy")},
                    {"producer", JSObject{{"id", JSValue("orvane-transcript-adapter")}, {"version", JSValue("1")}}},
                    {"provider", JSValue(nullptr)},
                    {"inputs", JSValue(std::move(inputs))},
                    {"configurationSha256", JSValue(nullptr)},
                    {"promptSha256", JSValue(nullptr)},
                    {"attemptId", JSValue(nullptr)}};
}

// A label that is absent or not a string gets the key of the empty text, so callers need not test
// it first.
std::string labelKey(const JSValue* label) {
    const std::string* text = JSValue::stringOf(label);
    return AnalysisRecordChecks::labelKey(text ? *text : std::string_view());
}

// --- Context ---

Context::Context(JSValue textRef, std::optional<JSValue> revisionValue, const JSValue::Array& segments)
    : textRef_(std::move(textRef)), revisionValue_(std::move(revisionValue)), segmentList_(&segments) {}

namespace {

// The key is a two-element JSON array: source "mic" and id "s1" give ["mic","s1"]. Quoting and
// escaping keep different pairs apart, where plain joining would let "a" + "bc" and "ab" + "c"
// meet. Index and lookups must both build keys here, or nothing would be found.
void appendLegacyKey(std::string& out, const JSValue* source, const JSValue* segmentId) {
    out += '[';
    TranscriptDocumentSchema::appendCompact(out, source);
    out += ',';
    TranscriptDocumentSchema::appendCompact(out, segmentId);
    out += ']';
}

}  // namespace

std::string Context::legacyKey(const JSValue* source, const JSValue* segmentId) {
    std::string key;
    appendLegacyKey(key, source, segmentId);
    return key;
}

const JSValue* Context::segment(const JSValue* source, const JSValue* segmentId) const {
    // One key text per lookup, written into the context's buffer: a lookup runs per passage.
    lookupKey_.clear();
    // The buffer, like the index behind segmentOfKey, changes inside a const method. One context
    // therefore must not serve lookups from several threads at once.
    appendLegacyKey(lookupKey_, source, segmentId);
    return segmentOfKey(lookupKey_);
}

const JSValue* Context::segmentOfKey(std::string_view key) const {
    // The index is made on the first lookup: a projection without enrichment makes none.
    if (segmentList_) {
        // The list is borrowed from the caller, and the index stores pointers to its elements. The
        // array must therefore stay alive and unmoved for as long as the context is used; build
        // ends the context's scope before it moves the text away.
        const JSValue::Array& list = *segmentList_;
        const std::vector<std::string_view> keys = TranscriptDocumentSchema::keysInOneText(
            list, segmentKeyText_, [](std::string& out, const JSValue& element) {
                appendLegacyKey(out, JSValue::memberOf(element["legacyIdentity"], "source"), element["id"]);
            });
        segments_.reserve(list.size());
        // When two segments share source and id, the later one replaces the earlier, so a lookup
        // finds the last.
        for (std::size_t position = 0; position < list.size(); ++position) segments_[keys[position]] = &list[position];
        // Null marks the index as made. It is set last, so an exception while the keys or the map
        // are being built leaves the list in place and the next lookup starts over.
        segmentList_ = nullptr;
    }
    const auto found = segments_.find(key);
    return found == segments_.end() ? nullptr : found->second;
}

// Resolves passages to references and refuses the whole call at the first one that fails. The
// order matters: the revision is proven first, then the segment is found, then the quoted text and
// times are compared, so a passage of another revision is reported as that and not as a mismatch.
// An empty input gives a reference with no passages.
JSValue Context::evidence(const JSValue::Array& passages) const {
    JSValue::Array references;
    references.reserve(passages.size());
    const JSValue* revision = revisionValue_ ? &*revisionValue_ : nullptr;
    for (const JSValue& passage : passages) {
        if (!JSValue::bothAbsentOrEqual(passage["transcriptSha256"], textRef_["sha256"]) ||
            !JSValue::bothAbsentOrEqual(passage["transcriptRevisionId"], revision)) {
            invalid(otherRevision);
        }
        const JSValue* found = segment(passage["source"], passage["segmentId"]);
        if (!found) invalid(absentPassage);
        const JSValue* start = passage["textStart"];
        const JSValue* end = passage["textEnd"];
        const JSValue* text = passage["text"];
        if (!text || !text->string()) invalid(passageMismatch);
        const std::int64_t from = wholeNumber(start, passageMismatch);
        const std::int64_t to = wholeNumber(end, passageMismatch);
        // Offsets count UTF-16 units, as JavaScript strings do, not bytes or characters. In "a😀b"
        // the emoji takes units 1 and 2, so the "b" is the range 3 to 4. Cutting the UTF-8 text
        // directly would shift each offset behind a non-ASCII character.
        const std::u16string units = JSText::units(*(*found)["text"]->string());
        const std::int64_t length = static_cast<std::int64_t>(units.size());
        const std::int64_t first = sliceBound(from, length);
        const std::int64_t last = sliceBound(to, length);
        // When the bounds are equal or crossed the slice is empty, as in JavaScript, and it then
        // matches nothing but an empty quoted text. The test also keeps last - first from going
        // negative before the cast to size_t.
        const std::u16string_view slice =
            first < last ? std::u16string_view(units).substr(static_cast<std::size_t>(first),
                                                             static_cast<std::size_t>(last - first))
                         : std::u16string_view();
        const JSValue* range = (*found)["meetingRange"];
        if (slice != JSText::units(*text->string()) ||
            !JSValue::bothAbsentOrEqual(JSValue::memberOf(range, "startMs"), passage["startMs"]) ||
            !JSValue::bothAbsentOrEqual(JSValue::memberOf(range, "endMs"), passage["endMs"])) {
            invalid(passageMismatch);
        }
        // The track comes from the segment that was found. The range keeps start and end as the
        // passage gave them, not the clamped bounds used for the comparison.
        references.push_back(JSMember::object({{"trackId", *(*found)["trackId"]},
                                               {"segmentId", *passage["segmentId"]},
                                               {"textRange", JSObject{{"start", *start}, {"end", *end}}}}));
    }
    return JSMember::object({{"revision", textRef_}, {"passages", JSValue(std::move(references))}});
}

// Points at a segment without quoting it, so nothing is compared with the text. A missing start
// means 0 and a missing end means the length of the segment's text, so leaving out both selects it
// whole; given bounds are passed on unchecked.
JSValue Context::selection(const JSValue* source, const JSValue* segmentId, const JSValue* textStart,
                           const JSValue* textEnd) const {
    const JSValue* found = segment(source, segmentId);
    if (!found) invalid(absentPassage);
    return onePassage(textRef_, *(*found)["trackId"], segmentId ? std::optional<JSValue>(*segmentId) : std::nullopt,
                      textStart ? *textStart : JSValue(0),
                      textEnd ? *textEnd : JSValue(JSText::length(*(*found)["text"]->string())));
}

// For callers that already hold the key text, which saves building it again. The key must have the
// form legacyKey gives and belong to the same segment as segmentId, since the id is written into
// the result without being compared with the key.
JSValue Context::selectionOfKey(std::string_view key, const JSValue& segmentId) const {
    const JSValue* found = segmentOfKey(key);
    if (!found) invalid(absentPassage);
    return onePassage(textRef_, *(*found)["trackId"], segmentId, JSValue(0),
                      JSValue(JSText::length(*(*found)["text"]->string())));
}

// Names an artifact by its content: a "chapters" value with digest D gets the id "chapters:D", so
// equal values get equal refs. The digest is taken first because the value is moved into the
// result below.
JSValue Context::envelope(std::string_view kind, JSValue value) {
    const std::string digest = hash(value);
    return JSMember::object({{"ref", JSObject{{"kind", JSValue(kind)},
                                              {"id", JSValue(std::string(kind) + ":" + digest)},
                                              {"sha256", JSValue(digest)}}},
                             {"value", std::move(value)}});
}

// The function captures this context by pointer, so it must not be called after the context is
// gone. The same holds for selectionFunction, which passes no text bounds and so selects whole
// segments.
Evidence Context::evidenceFunction() const {
    return [this](const JSValue::Array& passages) { return evidence(passages); };
}

Selection Context::selectionFunction() const {
    return [this](const JSValue* source, const JSValue* segmentId) { return selection(source, segmentId); };
}

// --- Projection ---

std::pair<JSValue, JSValue> normalize(const Source& source, DocumentSchema::Accepted* accepted) {
    // The parsed transcript is this function's own copy to take apart, which is what lets
    // textSegment move texts out of it. locale below is a reference into it, so the value must
    // stay in place until the fields are filled.
    JSValue saved = SavedTranscript::parse(source.saved());
    JSObject provenance = legacyProvenance(source.parents.value_or(JSValue::Array{}));
    provenance.set("provider", JSObject{{"id", *saved["providerId"]},
                                        {"model", JSValue(nullptr)},
                                        {"modelVersion", JSValue(nullptr)},
                                        {"location", JSValue("unknown")}});
    const JSValue& locale = *saved["locale"];
    JSValue::Array segments;
    if (JSValue* savedSegments = saved.object() ? saved.object()->get("segments") : nullptr;
        savedSegments && savedSegments->array()) {
        segments.reserve(savedSegments->array()->size());
        for (JSValue& element : *savedSegments->array()) segments.push_back(textSegment(element, locale));
    }
    // Member by member: a literal would copy the segments once more.
    JSObject fields;
    fields.set("schemaVersion", JSValue(1));
    fields.set("meetingId", JSValue(source.meetingId));
    fields.set("createdAt", JSValue(source.createdAt));
    fields.set("provenance", JSValue(std::move(provenance)));
    // An absent operation is written as "live-finalization", and absent parents as an empty list,
    // here and in the provenance inputs.
    fields.set("operation", JSValue(source.operation.value_or("live-finalization")));
    fields.set("parents", JSValue(source.parents.value_or(JSValue::Array{})));
    fields.set("language", locale);
    fields.set("recognitionOutcome", *saved["status"]);
    fields.set("tracks", JSValue(JSValue::Array{}));
    fields.set("segments", JSValue(std::move(segments)));
    fields.set("changes", JSValue(JSValue::Array{}));
    fields.set("coverage", unknownCoverage());
    JSValue value(std::move(fields));
    // The schema check puts the value in normal form and throws if it is refused. With accepted,
    // the result is also remembered, so the later check of the whole document can take the text as
    // it stands instead of walking it again.
    const DocumentSchema::Ptr& schema = TranscriptDocumentSchema::textRevision();
    // The ref is the one taken from the detail: its sha256 is the saved transcript's digest, not a
    // hash of the value beside it, unlike the refs Context::envelope makes.
    return {source.revisionRef,
            accepted ? schema->parseRemembering(std::move(value), *accepted) : schema->parse(std::move(value))};
}

JSValue project(const JSValue& detail, const JSValue& enrichment, const Policy& policy,
                const std::optional<std::string>& createdAt) {
    static const JSObject none;
    // A detail that is not an object is treated as an empty one and so ends in "No saved
    // transcript.".
    const JSObject* object = detail.object();
    return project(object ? *object : none, enrichment, policy, createdAt);
}

// Tells whether a projection would use this record, by the same tests build applies. When in doubt
// the answer is true: a wrong true costs a projection, while a wrong false would let a record that
// is used go unproven.
bool reads(const JSObject& detail, std::string_view kind, const JSValue& value) try {
    const JSValue* sha = detail.get("transcriptSha256");
    const JSValue* meetingId = detail.get("id");
    // What does not project at all is said to be read: it fails either way.
    if (!sha || !sha->string() || !meetingId || !meetingId->string()) return true;
    const JSValue* revision = detail.get("transcriptRevisionId");
    // An empty string or a non-string revision counts as none, just as sourceOf leaves revisionId
    // unset for it.
    const bool revised = truthy(revision) && revision->string();
    if (kind == "speakers") {
        return MeetingSpeakerAttribution::stateMatches(
            &value, *meetingId->string(), revised ? std::optional<std::string_view>(*revision->string()) : std::nullopt,
            *sha->string());
    }
    if (kind == "chapters" || kind == "topics") {
        return compatible(&value, *meetingId->string(), sha, revised ? revision : nullptr);
    }
    return false;
} catch (...) {
    // Said to be read, the kind is proven by a projection of its own.
    return true;
}

// Both projections share the text revision, so only what the speakers change
// can differ. Blocks: the same segments make blocks either way; without
// speakers each is its segment whole, with the segment's ids, range and a
// passage the text revision accepted, and an id no longer than the one the
// speaker proof gave (the same key, or a span key that holds it). The
// conversation then gives every block a turn of its own, which cannot fail,
// and whose turn ids are unique as the segment addresses are. What is left
// is the length of those turn ids: [version, source, trackId, segmentId, 0,
// startMs], where a turn of the speaker proof may have covered the segment
// without naming it. 48 characters besides the three texts at most (a
// shortest number prints in 23), against the 1,000 an id may hold.
bool bareFollowsFromSpeakers(const JSObject& detail) try {
    // A false here does not say that the bare projection fails, only that the bound on the ids was
    // not shown. A detail without a segment list gets that answer too.
    const JSValue* segments = JSValue::memberOf(detail.get("transcript"), "segments");
    if (!segments || !segments->array()) return false;
    // 950 characters are left for the three texts, with the source counted twice because it is
    // both source and trackId. A 10-byte source and a 36-byte id need at most 2 * 12 + 38 = 62, so
    // the usual segment passes without being printed.
    constexpr std::size_t room = 1000 - 50;
    std::string ids;
    for (const JSValue& segment : *segments->array()) {
        const std::string* source = segment.stringMember("source");
        const std::string* id = segment.stringMember("id");
        // Text printed as it stands takes its quotes and at most one unit a byte.
        if (source && id && JSValue::printsAsItStands(*source) && JSValue::printsAsItStands(*id) &&
            2 * (source->size() + 2) + id->size() + 2 <= room)
            continue;
        // The exact path, for texts that need escaping, are not strings or fail the byte bound.
        // Escapes make a text longer than its bytes, while a non-ASCII character takes fewer units
        // than bytes, so the texts are printed and their length measured.
        ids.clear();
        // The text segment's trackId is the saved source.
        TranscriptDocumentSchema::appendCompact(ids, segment["source"]);
        TranscriptDocumentSchema::appendCompact(ids, segment["source"]);
        TranscriptDocumentSchema::appendCompact(ids, segment["id"]);
        if (static_cast<std::size_t>(JSText::length(ids)) > room) return false;
    }
    return true;
} catch (...) {
    return false;
}

namespace {

// The source project() builds from the detail; throws when there is no saved transcript.
Source sourceOf(const JSObject& detail, const std::optional<std::string>& createdAt) {
    const JSValue* transcript = detail.get("transcript");
    const JSValue* sha = detail.get("transcriptSha256");
    const JSValue* meetingId = detail.get("id");
    // Without transcript, digest and meeting id there is nothing to identify a document by. After
    // this check, the strings below are dereferenced without further tests.
    if (!transcript || transcript->isNull() || !sha || !sha->string() || sha->string()->empty() || !meetingId ||
        !meetingId->string()) {
        invalid("No saved transcript.");
    }
    const JSValue* origin = detail.get("transcriptSource");
    const JSValue* revision = detail.get("transcriptRevisionId");

    Source source;
    source.meetingId = *meetingId->string();
    // A pointer into the detail, not a copy, so the detail must outlive the source.
    source.savedTranscript = transcript;
    if (truthy(revision) && revision->string()) source.revisionId = *revision->string();
    // The caller's time wins, then the time in transcriptSource, then the start of the meeting. If
    // none is a string, createdAt keeps its initial value.
    if (createdAt) {
        source.createdAt = *createdAt;
    } else if (const JSValue* at = JSValue::memberOf(origin, "createdAt"); at && at->string()) {
        source.createdAt = *at->string();
    } else if (const JSValue* started = detail.get("startedAt"); started && started->string()) {
        source.createdAt = *started->string();
    }
    // A transcript without a revision is named after its meeting: meeting "m1" gives the id
    // "original:m1". The source's revisionId stays unset in that case, so records are still
    // matched as having no revision.
    source.revisionRef =
        JSObject{{"kind", JSValue("text")},
                 {"id", revision && !revision->isNull() ? *revision : JSValue("original:" + source.meetingId)},
                 {"sha256", *sha}};
    // When the caller sets createdAt, the operation and parents of the saved origin are left out
    // as well, and normalize falls back to its defaults.
    if (!createdAt && origin) {
        if (const JSValue* operation = JSValue::memberOf(origin, "operation"); operation && operation->string()) {
            source.operation = *operation->string();
        }
        if (const JSValue* parents = JSValue::memberOf(origin, "parents"); parents && parents->array()) {
            source.parents = *parents->array();
        }
    }
    return source;
}

}  // namespace

JSValue project(const JSObject& detail, const JSValue& enrichment, const Policy& policy,
                const std::optional<std::string>& createdAt) {
    const Source source = sourceOf(detail, createdAt);
    // Must live until build returns, since the final document check reads it through a pointer.
    DocumentSchema::Accepted accepted;
    std::pair<JSValue, JSValue> normalized = normalize(source, &accepted);
    return build(source, std::move(normalized), enrichment["speakers"], enrichment["chapters"], enrichment["topics"],
                 policy, &accepted);
}

Projections::Projections(const JSObject& detail, std::optional<std::string> createdAt)
    : detail_(detail), createdAt_(std::move(createdAt)) {}

JSValue Projections::project(const JSValue& enrichment, const Policy& policy, bool last) {
    // Set before the work starts, so a failed preparation is not tried again: the exception is
    // kept and rethrown on later calls, which then fail the same way as the first.
    if (!prepared_) {
        // Made on first use: the same steps, in the same order, as a projection of its own.
        prepared_ = true;
        try {
            source_.emplace(sourceOf(detail_, createdAt_));
            normalized_.emplace(normalize(*source_, &accepted_));
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
    if (failure_) std::rethrow_exception(failure_);
    // Moved out by a projection said to be the last: the same steps again.
    if (!normalized_) normalized_.emplace(normalize(*source_, &accepted_));
    // A copy unless this is the last projection, because build takes the text apart. The reset
    // after a move matters: without it, a later call would find an optional that still has a
    // value, but a moved-from one.
    std::pair<JSValue, JSValue> normalized = last ? std::move(*normalized_) : *normalized_;
    if (last) normalized_.reset();
    return build(*source_, std::move(normalized), enrichment["speakers"], enrichment["chapters"], enrichment["topics"],
                 policy, &accepted_);
}

JSValue build(const Source& source, std::pair<JSValue, JSValue> normalized, const JSValue* speakers,
              const JSValue* chapters, const JSValue* topics, const Policy& policy,
              const DocumentSchema::Accepted* known) {
    // Both names refer into the parameter, which build owns. text is moved into the document at
    // the end, so whatever reads it, such as segments and the recognition outcome, must come
    // before that.
    auto& [textRef, text] = normalized;
    const Header header{{"schemaVersion", JSValue(1)},
                        {"meetingId", JSValue(source.meetingId)},
                        {"createdAt", JSValue(source.createdAt)}};
    std::optional<JSValue> revisionValue;
    if (source.revisionId) revisionValue = JSValue(*source.revisionId);
    // The annotations name the text revision as their single input. The snapshot gets its own copy
    // further down, with the annotations' refs added.
    const JSObject provenance = legacyProvenance({textRef});
    const JSValue::Array& segments = JSValue::arrayOrEmpty(text["segments"]);

    std::optional<JSValue> speakersEnvelope;
    std::optional<JSValue> chaptersEnvelope;
    std::optional<JSValue> topicsEnvelope;
    {
        // The context's segment index goes before the document is assembled.
        const Context context(textRef, revisionValue, segments);
        const std::string* sha = textRef.stringMember("sha256");
        if (speakers && MeetingSpeakerAttribution::stateMatches(
                            speakers, source.meetingId,
                            source.revisionId ? std::optional<std::string_view>(*source.revisionId) : std::nullopt,
                            sha ? std::optional<std::string_view>(*sha) : std::nullopt)) {
            speakersEnvelope = Context::envelope(
                "speakers",
                speakerAnnotations(*speakers, header, provenance, textRef, revisionValue, source, policy, context));
        }
        if (compatible(chapters, source.meetingId, context)) {
            chaptersEnvelope = Context::envelope("chapters", chapterAnnotations(*chapters, header, provenance, textRef,
                                                                                segments, context.evidenceFunction()));
        }
        if (compatible(topics, source.meetingId, context)) {
            topicsEnvelope = Context::envelope("topics", topicAnnotations(*topics, header, provenance, textRef,
                                                                          revisionValue, context.evidenceFunction()));
        }
    }

    // The row order fixes the order of limitations and snapshot inputs. Both are hashed with the
    // snapshot, so swapping rows would change its digest and id.
    const std::pair<const char*, std::pair<const std::optional<JSValue>*, const JSValue*>> kinds[] = {
        {"speakers", {&speakersEnvelope, speakers}},
        {"chapters", {&chaptersEnvelope, chapters}},
        {"topics", {&topicsEnvelope, topics}}};
    JSValue::Array limitations;
    JSValue::Array inputs{textRef};
    for (const auto& [kind, annotation] : kinds) {
        const auto& [envelope, record] = annotation;
        // The code separates a kind that has no usable record from one whose record is marked
        // incomplete; a complete one adds no limitation. With the topics record missing and
        // everything else complete, the list holds just topics with "no-compatible-result", and
        // the snapshot is "limited".
        const char* code = !*envelope ? "no-compatible-result" : incomplete(record) ? "partial-coverage" : nullptr;
        if (code) {
            limitations.push_back(JSObject{
                {"capability", JSValue(kind)}, {"code", JSValue(code)}, {"affectedText", JSValue(JSValue::Array{})}});
        }
        if (*envelope) inputs.push_back(*(**envelope)["ref"]);
    }
    if (!JSValue::isText(text["recognitionOutcome"], "completed")) {
        limitations.push_back(JSObject{{"capability", JSValue("text")},
                                       {"code", JSValue("incomplete-recognition")},
                                       {"affectedText", JSValue(JSValue::Array{})}});
    }
    JSObject snapshotProvenance = provenance;
    snapshotProvenance.set("inputs", JSValue(std::move(inputs)));

    JSObject snapshot = headed(header);
    snapshot.set("provenance", JSValue(std::move(snapshotProvenance)));
    snapshot.set("textRevision", textRef);
    snapshot.set("speakers", annotationSelection(speakersEnvelope, speakers));
    snapshot.set("chapters", annotationSelection(chaptersEnvelope, chapters));
    snapshot.set("topics", annotationSelection(topicsEnvelope, topics));
    // Must be read before the next line moves the list away. "ready" thus needs all three
    // annotations complete and a recognition outcome of "completed".
    snapshot.set("usability", JSValue(limitations.empty() ? "ready" : "limited"));
    snapshot.set("limitations", JSValue(std::move(limitations)));

    std::vector<ConversationInterval> intervals;
    // The intervals come from the raw speaker results, and only when that record passed the match
    // above. Otherwise the list stays empty and the conversation is made without them.
    if (speakers && speakersEnvelope && truthy((*speakers)["suggestion"])) {
        intervals = SpeakerNameSuggestions::acousticIntervals(
            JSValue::arrayOrEmpty(JSValue::memberOf((*speakers)["suggestion"], "results")));
    }

    // Moves the envelope out, so it may run only after the snapshot has copied the refs; a kind
    // without an envelope becomes null.
    auto nullable = [](std::optional<JSValue>& envelope) { return envelope ? std::move(*envelope) : JSValue(nullptr); };
    JSValue assembled = JSMember::object({{"schemaVersion", JSValue(1)},
                                          {"snapshot", Context::envelope("snapshot", JSValue(std::move(snapshot)))},
                                          {"text", JSMember::object({{"ref", textRef}, {"value", std::move(text)}})},
                                          {"audio", JSValue(JSValue::Array{})},
                                          {"speakers", nullable(speakersEnvelope)},
                                          {"chapters", nullable(chaptersEnvelope)},
                                          {"topics", nullable(topicsEnvelope)},
                                          {"readIssues", JSValue(JSValue::Array{})}});
    // The last step completes the assembled value under the conversation policy. known carries the
    // text revision accepted in normalize; it may be null when the caller has none.
    return document(std::move(assembled), policy.conversation, intervals, known);
}

}  // namespace TranscriptDocumentBuilder
}  // namespace orvane
