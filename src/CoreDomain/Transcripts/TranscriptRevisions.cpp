/*
 * Checks a saved transcript revision held as JSON and rebuilds it from the members it has checked,
 * so unknown top-level members are dropped or rejected. The schemaVersion picks one of three
 * kinds, and a failed check throws TranscriptDataError. The audio list has to be read before the
 * checkpoint and the transcript, because the sources gathered from it decide which sources those
 * two may name. The echo kind reuses the checks of kind 1 by passing them a temporary kind 1
 * object. Recovery and summarizing validate nothing and tolerate missing members.
 */
#include "CoreDomain/Transcripts/TranscriptRevisions.hpp"

#include <unordered_set>

#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreDomain/Transcripts/TranscriptEcho.hpp"
#include "CoreDomain/Transcripts/TranscriptLocale.hpp"
#include "CoreDomain/Transcripts/TranscriptValues.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {
namespace transcript_revisions_detail {

using transcript_detail::isWhole;
using Sources = std::set<std::string, std::less<>>;

constexpr const char* kInvalid = "The saved transcript revision is invalid.";
constexpr const char* kProvenance = "The revision status or transcript provenance is invalid.";
constexpr const char* kSegmentCount = "The transcript revision segment count is invalid.";
// This is 2^53 - 1. Up to here a double holds every whole number exactly, so a byte count within
// the limit has not been rounded.
constexpr double kMaximumSafeInteger = 9007199254740991.0;

// Being noreturn lets parse end in a call to this without a return value, and lets callers
// dereference a pointer right after the check that guards it.
[[noreturn]] void fail(const char* message) { throw TranscriptDataError(message); }

// "id" then "meetingId" in UUID form, then the locale; the order every kind shares.
std::string sharedIdentity(const JSObject& object) {
    // Both ids are required. Once this has returned, the callers dereference "id" and "meetingId"
    // without testing them again.
    TranscriptRevisions::validateId(object.get("id"));
    TranscriptRevisions::validateId(object.get("meetingId"));
    return TranscriptLocale::validate(object.get("locale"));
}

bool isSource(const JSValue* value) {
    return JSValue::isText(value, "microphone") || JSValue::isText(value, "system-audio");
}

// Both limits are inclusive, and a value that yields no finite number is out of range.
bool inRange(const JSValue* value, double low, double high) {
    const auto number = JSValue::finiteNumberOf(value);
    return number && *number >= low && *number <= high;
}

// The range test has to come first: it proves that a number is present before number() is
// dereferenced.
bool wholeInRange(const JSValue* value, double low, double high) {
    return inRange(value, low, high) && isWhole(*value->number());
}

// An empty segment list counts as final. The transcript must already have come through
// SavedTranscript::parse, since its members are dereferenced unchecked.
bool allFinal(const JSValue& transcript) {
    // Checked segments, which hold their members in the normalized order.
    for (const JSValue& segment : *transcript["segments"]->array()) {
        if (!JSValue::isTrue(segment.object()->get("isFinal", 5))) return false;
    }
    return true;
}

// Compares by canonical equivalence, so a precomposed accented letter matches the same letter
// followed by a combining accent. If either side is missing or not a string the result is false,
// even when both are missing.
bool sameText(const JSValue* a, const JSValue* b) {
    const std::string* left = JSValue::stringOf(a);
    const std::string* right = JSValue::stringOf(b);
    return left && right && canonicallyEqual(*left, *right);
}

// Checks one audio entry, records its source in seen and returns a copy with just the known
// members. A source already in seen is rejected, so the audio list can name the microphone and the
// system audio at most once.
JSValue audioEntry(const JSValue& element, Sources& seen) {
    static const TranscriptDataError provenance("The transcript revision audio provenance is invalid.");
    const JSObject* object = element.object();
    if (!object) fail(kInvalid);
    if (object->empty()) throw provenance;
    const JSValue* source = object->get("source");
    if (!isSource(source) || seen.count(*source->string())) throw provenance;
    const JSValue* sha = object->get("sha256");
    if (!sha || !sha->string() || !JSText::isSHA256(*sha->string())) throw provenance;
    const JSValue* bytes = object->get("bytes");
    // The lower limit of 1 rejects an entry for an empty recording.
    if (!wholeInRange(bytes, 1, kMaximumSafeInteger)) throw provenance;
    const JSValue* offset = object->get("offsetMs");
    // The upper limit is seven days in milliseconds: 7 * 86,400 * 1,000 = 604,800,000.
    if (!inRange(offset, 0, 604'800'000)) throw provenance;
    const JSValue* quality = object->get("timingQuality");
    if (!JSValue::isText(quality, "recording-timeline") && !JSValue::isText(quality, "approximate")) throw provenance;
    // This id may be absent, but if the member is there it must be a UUID; a null value is not
    // treated as absent.
    const JSValue* audioRevisionId = object->get("audioRevisionId");
    if (audioRevisionId && !(audioRevisionId->string() && JSText::isUUID(*audioRevisionId->string()))) throw provenance;
    seen.insert(*source->string());
    JSObject out{
        {"source", *source}, {"sha256", *sha}, {"bytes", *bytes}, {"offsetMs", *offset}, {"timingQuality", *quality}};
    if (audioRevisionId) out.set("audioRevisionId", *audioRevisionId);
    return JSValue(std::move(out));
}

// Checks the progress record of one audio source against the sources declared in the audio list.
// The caller keeps checkpointed across the whole list, so a second record for the same source
// fails.
void sourceCheckpoint(const JSValue& element, const Sources& sources, Sources& checkpointed) {
    static const TranscriptDataError error("The transcript processing source checkpoint is invalid.");
    const JSObject* object = element.object();
    if (!object) fail(kInvalid);
    if (object->empty()) throw error;
    const auto& keys = TranscriptRevisions::processingKeys();
    // The key set is closed because parseProcessing copies the list into its result as it stands;
    // an unknown key would otherwise be kept.
    for (const auto& key : object->keys()) {
        if (!keys.count(key)) throw error;
    }
    const JSValue* source = object->get("source");
    if (!source || !source->string() || !sources.count(*source->string()) || checkpointed.count(*source->string()))
        throw error;
    const std::string* stateText = object->stringMember("state");
    if (!stateText || (*stateText != "processing" && *stateText != "input-complete" && *stateText != "completed" &&
                       *stateText != "failed" && *stateText != "interrupted")) {
        throw error;
    }
    if (!inRange(object->get("inputEndMs"), 0, 604'800'000)) throw error;
    const JSValue* frames = object->get("inputFrames");
    // The limit matches seven days at the higher of the two sample rates: 604,800 seconds * 48,000
    // frames = 29,030,400,000.
    if (!wholeInRange(frames, 0, 29'030'400'000.0)) throw error;
    const JSValue* rate = object->get("sampleRate");
    const JSValue* channels = object->get("channels");
    // A member that is present but not a number gives an empty optional, which differs from both
    // permitted values and so fails here too.
    if (rate && rate->number() != 16000.0 && rate->number() != 48000.0) throw error;
    if (channels && channels->number() != 1.0 && channels->number() != 2.0) throw error;
    // Rate and channels come together or not at all, and they may be left out only while no frames
    // have been read. For example, 480 frames without a rate fail, while 0 frames without a rate
    // pass in the state "processing". Since finished input needs at least one frame, "completed"
    // and "input-complete" always need the rate and channels as well.
    if ((rate == nullptr) != (channels == nullptr)) throw error;
    const double inputFrames = *frames->number();
    if (!rate && inputFrames > 0) throw error;
    if ((*stateText == "completed" || *stateText == "input-complete") && inputFrames == 0) throw error;
    const JSValue* failure = object->get("failureCode");
    // A failure code must be present exactly when the state is "failed". Code that changes the
    // state therefore has to add or remove the code with it.
    if ((*stateText == "failed") != (failure != nullptr)) throw error;
    if (failure && !JSValue::isText(failure, "recognition-failed")) throw error;
    checkpointed.insert(*source->string());
}

// The base object of a derived revision: {transcriptRevisionId?, transcriptSha256}.
JSValue derivedBase(const JSObject& revision, bool closed, const char* baseMessage, const char* selfMessage) {
    const JSObject* base = revision.objectMember("base");
    if (!base) fail(kInvalid);
    if (base->empty()) fail(baseMessage);
    if (closed) {
        for (const auto& key : base->keys()) {
            if (key != "transcriptRevisionId" && key != "transcriptSha256") fail(baseMessage);
        }
    }
    const JSValue* sha = base->get("transcriptSha256");
    if (!sha || !sha->string() || !JSText::isSHA256(*sha->string())) fail(baseMessage);
    const JSValue* baseId = base->get("transcriptRevisionId");
    // A base without a revision id is valid and is then identified by its hash alone. With an id,
    // it must differ from the revision's own, so that a revision does not name itself as its
    // origin.
    if (baseId) {
        TranscriptRevisions::validateId(baseId);
        if (*baseId->string() == *revision.get("id")->string()) fail(selfMessage);
    }
    JSObject out;
    if (baseId) out.set("transcriptRevisionId", *baseId);
    out.set("transcriptSha256", *sha);
    return JSValue(std::move(out));
}

}  // namespace transcript_revisions_detail

// These are the keys a single source checkpoint may have, not those of the checkpoint object
// around it. The set is built on first use and shared by later calls.
const std::set<std::string, std::less<>>& TranscriptRevisions::processingKeys() {
    static const std::set<std::string, std::less<>> keys{"source",     "state",    "inputEndMs", "inputFrames",
                                                         "sampleRate", "channels", "failureCode"};
    return keys;
}

// All thirteen keys are mandatory as well as permitted: echoReconciliation compares both the count
// and the names.
const std::set<std::string, std::less<>>& TranscriptRevisions::echoKeys() {
    static const std::set<std::string, std::less<>> keys{
        "schemaVersion", "kind",         "id",   "meetingId", "createdAt", "providerId", "locale",
        "status",        "segmentCount", "base", "audio",     "links",     "transcript"};
    return keys;
}

std::string TranscriptRevisions::validateId(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    if (!text || !JSText::isUUID(*text)) throw TranscriptDataError("Choose a valid meeting or transcript revision.");
    return *text;
}

// Takes the value by copy or move because the kind-specific methods move the transcript out of it.
// The version must equal 1, 2 or 3 exactly, so 1.5 or the text "1" is rejected.
JSValue TranscriptRevisions::parse(JSValue value) {
    using namespace transcript_revisions_detail;
    JSObject* object = value.object();
    const JSValue* version = object ? object->get("schemaVersion") : nullptr;
    if (!object || object->empty() || !version || !version->number()) fail(kInvalid);
    const double kind = *version->number();
    if (kind == 1) return reprocessing(*object);
    if (kind == 2) return correction(*object);
    if (kind == 3) return echoReconciliation(*object);
    fail(kInvalid);
}

// Checks the progress record of a reprocessing run against the sources found in its audio list,
// which the caller must have gathered already.
JSValue TranscriptRevisions::parseProcessing(const JSValue& value, const std::set<std::string, std::less<>>& sources) {
    using namespace transcript_revisions_detail;
    static const TranscriptDataError error("The transcript processing checkpoint is invalid.");
    const JSObject* object = value.object();
    if (!object) fail(kInvalid);
    for (const auto& key : object->keys()) {
        if (key != "updatedAt" && key != "sources") throw error;
    }
    const JSValue* updatedAt = object->get("updatedAt");
    const JSValue* list = object->get("sources");
    // The equal sizes, together with the checks for unknown and repeated sources, mean that each
    // declared source has exactly one checkpoint. With both sources declared, a list holding only
    // the microphone fails here, and one holding the microphone twice fails in sourceCheckpoint.
    if (object->empty() || !JSText::isISODate(updatedAt) || !list || !list->array() ||
        list->array()->size() != sources.size()) {
        throw error;
    }
    Sources checkpointed;
    for (const JSValue& element : *list->array()) sourceCheckpoint(element, sources, checkpointed);
    return JSValue(JSObject{{"updatedAt", *updatedAt}, {"sources", *list}});
}

// Checks a kind 1 revision and returns its rebuilt form. The transcript is moved out of the
// object, so the caller must not read that member afterwards. echoReconciliation calls this too,
// so a rule changed here also applies to kind 3.
JSValue TranscriptRevisions::reprocessing(JSObject& object) {
    using namespace transcript_revisions_detail;
    std::string locale = sharedIdentity(object);
    const JSValue* createdAt = object.get("createdAt");
    const JSValue* providerId = object.get("providerId");
    const JSValue* status = object.get("status");
    const std::string* statusText = object.stringMember("status");
    const JSValue* message = object.get("message");
    if (!object.get("schemaVersion") || object.get("schemaVersion")->number() != 1.0 || !JSText::isISODate(createdAt) ||
        !JSText::isBounded(providerId, 200, false) || !statusText ||
        (*statusText != "processing" && *statusText != "completed" && *statusText != "incomplete" &&
         *statusText != "cancelled" && *statusText != "failed") ||
        (message && !JSText::isBounded(message, 4000, false))) {
        fail(kInvalid);
    }
    const JSValue::Array* audio = object.arrayMember("audio");
    // One or two entries are allowed. The loop below fills sources, which both the checkpoint and
    // the segment checks rely on.
    if (!audio || audio->empty() || audio->size() > 2) fail(kInvalid);
    Sources sources;
    JSValue::Array entries;
    for (const JSValue& element : *audio) entries.push_back(audioEntry(element, sources));

    JSValue* transcriptValue = object.get("transcript");
    std::optional<JSValue> transcript;
    // Only an explicit null means that there is no transcript yet. A missing member is handed to
    // SavedTranscript::parse as null instead of being accepted as absent.
    if (!(transcriptValue && transcriptValue->isNull())) {
        transcript = SavedTranscript::parse(transcriptValue ? std::move(*transcriptValue) : JSValue(nullptr));
    }
    const JSValue* processingValue = object.get("processing");
    std::optional<JSValue> processing;
    if (processingValue) processing = parseProcessing(*processingValue, sources);

    // Status and provenance.
    if (transcript) {
        const std::string* transcriptStatus = (*transcript)["status"]->string();
        if (*statusText == "processing") {
            if (!processing || !allFinal(*transcript) || *transcriptStatus != "incomplete") fail(kProvenance);
        } else if (*statusText == "completed") {
            if (*transcriptStatus != "completed" || !allFinal(*transcript)) fail(kProvenance);
            if (processing) {
                for (const JSValue& source : *(*processing)["sources"]->array()) {
                    if (!JSValue::isText(source["state"], "completed")) fail(kProvenance);
                }
            }
        } else if (*transcriptStatus != "incomplete") {
            fail(kProvenance);
        }
    } else if (*statusText == "completed") {
        fail(kProvenance);
    }
    // The two timestamps are compared as text by code units. Equal values pass, so a checkpoint
    // may be written at the moment of creation.
    if (processing && JSText::lessByCodeUnits(*(*processing)["updatedAt"]->string(), *createdAt->string())) {
        fail(kProvenance);
    }
    if (transcript) {
        // The transcript must belong to this meeting, provider and locale. The locale is compared
        // with the value that sharedIdentity returned, not with the raw member.
        if (!sameText((*transcript)["sessionId"], object.get("meetingId")) ||
            !(*(*transcript)["providerId"] == *providerId) || *(*transcript)["locale"]->string() != locale) {
            fail(kProvenance);
        }
        for (const JSValue& segment : *(*transcript)["segments"]->array()) {
            const JSValue* source = segment["source"];
            // A segment may come only from a source in this revision's audio list. If only the
            // microphone is listed, one system-audio segment makes the revision invalid.
            if (!source || !source->string() || !sources.count(*source->string())) fail(kProvenance);
        }
    }
    // The stored count is recomputed rather than trusted: 12 spoken segments need a segmentCount
    // of 12, and no transcript needs 0. This has to happen before the transcript is moved into the
    // result.
    const double spoken = transcript ? static_cast<double>(SavedTranscript::spokenSegmentCount(&*transcript)) : 0.0;
    const JSValue* segmentCount = object.get("segmentCount");
    if (!segmentCount || segmentCount->number() != spoken) fail(kSegmentCount);

    JSObject out{
        {"schemaVersion", JSValue(1)}, {"id", *object.get("id")},        {"meetingId", *object.get("meetingId")},
        {"createdAt", *createdAt},     {"providerId", *providerId},      {"locale", JSValue(std::move(locale))},
        {"status", *status},           {"segmentCount", JSValue(spoken)}};
    if (message) out.set("message", *message);
    out.set("audio", JSValue(std::move(entries)));
    out.set("transcript", transcript ? std::move(*transcript) : JSValue(nullptr));
    if (processing) out.set("processing", std::move(*processing));
    return JSValue(std::move(out));
}

// Checks a manual correction, which rests on a base transcript and has no audio list of its own,
// so segment sources are not checked against one. Like reprocessing, it moves the transcript out
// of the object.
JSValue TranscriptRevisions::correction(JSObject& object) {
    using namespace transcript_revisions_detail;
    static const char* kCorrection = "The saved transcript correction revision is invalid.";
    static const char* kCorrectionProvenance = "The transcript correction provenance is invalid.";
    std::string locale = sharedIdentity(object);
    const JSValue* createdAt = object.get("createdAt");
    const JSValue* providerId = object.get("providerId");
    const JSValue* correctionCount = object.get("correctionCount");
    if (!object.get("schemaVersion") || object.get("schemaVersion")->number() != 2.0 ||
        !JSValue::isText(object.get("kind"), "manual-correction") || !JSText::isISODate(createdAt) ||
        !JSText::isBounded(providerId, 200, false) || !JSValue::isText(object.get("status"), "completed") ||
        !wholeInRange(correctionCount, 1, 50'000)) {
        fail(kCorrection);
    }
    JSValue base = derivedBase(object, false, "The transcript correction base is invalid.",
                               "A transcript correction cannot use itself as its base.");
    JSValue* transcriptValue = object.get("transcript");
    JSValue transcript = SavedTranscript::parse(transcriptValue ? std::move(*transcriptValue) : JSValue(nullptr));
    if (!JSValue::isText(transcript["status"], "completed") || !allFinal(transcript) ||
        !sameText(transcript["sessionId"], object.get("meetingId")) || !(*transcript["providerId"] == *providerId) ||
        *transcript["locale"]->string() != locale ||
        *correctionCount->number() > static_cast<double>(transcript["segments"]->array()->size())) {
        fail(kCorrectionProvenance);
    }
    const double spoken = static_cast<double>(SavedTranscript::spokenSegmentCount(&transcript));
    const JSValue* segmentCount = object.get("segmentCount");
    if (!segmentCount || segmentCount->number() != spoken) fail(kSegmentCount);
    return JSValue(JSObject{{"schemaVersion", JSValue(2)},
                            {"kind", JSValue("manual-correction")},
                            {"id", *object.get("id")},
                            {"meetingId", *object.get("meetingId")},
                            {"createdAt", *createdAt},
                            {"providerId", *providerId},
                            {"locale", JSValue(std::move(locale))},
                            {"status", JSValue("completed")},
                            {"segmentCount", JSValue(spoken)},
                            {"correctionCount", *correctionCount},
                            {"base", std::move(base)},
                            {"transcript", std::move(transcript)}});
}

// Checks a revision in which repeated microphone speech was removed in favour of the system-audio
// segment. It adds the rules for the base and the links to those that reprocessing applies to
// audio, status, transcript and segment count.
JSValue TranscriptRevisions::echoReconciliation(JSObject& object) {
    using namespace transcript_revisions_detail;
    static const char* kEcho = "The saved duplicate-speech revision is invalid.";
    std::string locale = sharedIdentity(object);
    const auto& keys = echoKeys();
    // The equal count and the name check together prove that every expected key is present. The
    // later dereferences of "audio", "segmentCount" and "transcript" depend on this.
    if (object.count() != keys.size()) fail(kEcho);
    for (const auto& key : object.keys()) {
        if (!keys.count(key)) fail(kEcho);
    }
    const JSValue* createdAt = object.get("createdAt");
    const JSValue* providerId = object.get("providerId");
    if (!JSValue::isText(object.get("kind"), "echo-reconciliation") ||
        !JSValue::isText(object.get("status"), "completed") || !JSText::isISODate(createdAt) ||
        !JSText::isBounded(providerId, 200, false)) {
        fail(kEcho);
    }
    JSValue base = derivedBase(object, true, "The duplicate-speech transcript base is invalid.",
                               "A duplicate-speech revision cannot use itself as its base.");
    JSValue::Array links = TranscriptEcho::parseLinks(object.get("links"));
    JSValue transcript = SavedTranscript::parse(std::move(*object.get("transcript")));

    // A kind 1 view of the same data, without a checkpoint, so that reprocessing can check it. The
    // transcript is copied in because reprocessing moves it out of this object, while the local
    // one is still needed for the link checks and the result.
    JSValue assembled(JSObject{{"schemaVersion", JSValue(1)},
                               {"id", *object.get("id")},
                               {"meetingId", *object.get("meetingId")},
                               {"createdAt", *createdAt},
                               {"providerId", *providerId},
                               {"locale", JSValue(locale)},
                               {"status", JSValue("completed")},
                               {"segmentCount", *object.get("segmentCount")},
                               {"audio", *object.get("audio")},
                               {"transcript", transcript}});
    JSValue checked = reprocessing(*assembled.object());

    static const TranscriptDataError sourceProvenance("The duplicate-speech revision source provenance is invalid.");
    // Sources are distinct and just two names are accepted, so a size of 2 means that both the
    // microphone and the system audio are present.
    if (checked["audio"]->array()->size() != 2) throw sourceProvenance;
    std::unordered_set<std::string> systemIds;
    std::unordered_set<std::string> microphoneIds;
    for (const JSValue& segment : *transcript["segments"]->array()) {
        std::string buffer;
        // Ids are stored in NFC form so that canonically equal spellings match in the set lookups.
        // Copying into an owned string keeps the set independent of buffer. Any segment that is
        // not system audio is a microphone one, as reprocessing has already limited the sources.
        std::string id(nfcForm(*segment["id"]->string(), buffer));
        (JSValue::isText(segment["source"], "system-audio") ? systemIds : microphoneIds).insert(std::move(id));
    }
    for (const JSValue& link : links) {
        std::string buffer;
        // The kept segment must still be in the transcript as system audio, and the suppressed one
        // must be gone from the microphone segments. For a link that keeps "s4" and suppresses
        // "m7", the transcript needs a system-audio segment "s4" and must have no microphone
        // segment "m7".
        if (!systemIds.count(std::string(nfcForm(*(*link["kept"])["segmentId"]->string(), buffer))))
            throw sourceProvenance;
        buffer.clear();
        if (microphoneIds.count(std::string(nfcForm(*(*link["suppressed"])["segmentId"]->string(), buffer)))) {
            throw sourceProvenance;
        }
    }
    return JSValue(JSObject{{"schemaVersion", JSValue(3)},
                            {"kind", JSValue("echo-reconciliation")},
                            {"id", *object.get("id")},
                            {"meetingId", *object.get("meetingId")},
                            {"createdAt", *createdAt},
                            {"providerId", *providerId},
                            {"locale", JSValue(std::move(locale))},
                            {"status", JSValue("completed")},
                            {"segmentCount", *checked["segmentCount"]},
                            {"base", std::move(base)},
                            {"audio", *checked["audio"]},
                            {"links", JSValue(std::move(links))},
                            {"transcript", std::move(transcript)}});
}

// Turns a kind 1 revision still marked "processing" into a finished one, for a run that will not
// continue. Other revisions come back unchanged, so calling it again on its own result has no
// effect.
JSValue TranscriptRevisions::recoverInterrupted(JSValue revision) {
    const JSObject* object = revision.object();
    if (!object || object->get("schemaVersion") == nullptr || object->get("schemaVersion")->number() != 1.0 ||
        !JSValue::isText(object->get("status"), "processing")) {
        return revision;
    }
    const JSValue* count = object->get("segmentCount");
    // Saved text decides the outcome: a segmentCount of 12 gives "incomplete", while 0 or a
    // missing count gives "failed".
    const bool incomplete = count && count->number() && *count->number() != 0;
    JSObject out = *object;
    out.set("status", JSValue(incomplete ? "incomplete" : "failed"));
    out.set("message",
            JSValue(incomplete ? "Transcription stopped before finishing. Saved finalized text is available for "
                                 "review. Your original transcript and audio are unchanged. Reprocess the "
                                 "recording to try again."
                               : "Transcription stopped before finishing. Your original transcript and audio "
                                 "are unchanged. Reprocess the recording to try again."));
    const JSValue* processing = object->get("processing");
    // An absent, empty or non-object checkpoint is left as it was copied.
    if (processing && processing->object() && !processing->object()->empty()) {
        JSObject checkpoint = *processing->object();
        JSValue::Array sources;
        if (const JSValue* list = checkpoint.get("sources"); list && list->array()) {
            for (const JSValue& element : *list->array()) {
                if (!element.object()) {
                    sources.push_back(element);
                    continue;
                }
                const JSValue* state = element["state"];
                // A finished source keeps its state. "failed" must stay because its failure code
                // is valid only with that state, as sourceCheckpoint requires; the other states
                // become "interrupted", which is accepted with any valid frame count, including 0.
                const bool keep = JSValue::isText(state, "completed") || JSValue::isText(state, "failed");
                sources.emplace_back(element.object()->setting("state", keep ? *state : JSValue("interrupted")));
            }
        }
        checkpoint.set("sources", JSValue(std::move(sources)));
        out.set("processing", JSValue(std::move(checkpoint)));
    }
    return JSValue(std::move(out));
}

// Builds a short description of a revision without its transcript, audio list or links. Members
// that are missing are skipped, so the result may have fewer entries.
JSValue TranscriptRevisions::summarize(const JSValue& revision) {
    JSObject out;
    const auto copy = [&](std::string_view key) {
        if (const JSValue* value = revision[key]) out.set(key, *value);
    };
    for (const char* key : {"id", "createdAt", "providerId", "locale", "status", "segmentCount"}) copy(key);
    const auto kind = revision.numberMember("schemaVersion");
    if (kind == 1.0) {
        const JSValue* audio = revision["audio"];
        if (audio && audio->array()) {
            for (const JSValue& entry : *audio->array()) {
                const JSValue* id = entry.object() ? entry["audioRevisionId"] : nullptr;
                // The first non-empty id in list order wins, so when two recordings both have one,
                // the second is not shown.
                if (id && id->string() && !id->string()->empty()) {
                    out.set("audioRevisionId", *id);
                    break;
                }
            }
        }
    }
    copy("message");
    if (kind == 2.0 || kind == 3.0) copy("kind");
    if (kind == 2.0) copy("correctionCount");
    if (kind == 3.0) {
        const JSValue* links = revision["links"];
        // Each link stands for one suppressed segment, so the count is the number of links; a
        // missing or malformed list gives 0.
        out.set("suppressedSegmentCount", JSValue(links && links->array() ? links->array()->size() : 0));
    }
    return JSValue(std::move(out));
}

}  // namespace orvane
