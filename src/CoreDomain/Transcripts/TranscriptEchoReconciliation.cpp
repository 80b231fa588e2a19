/*
 * Rebuilds a transcript without the microphone segments that repeat system audio, and checks that
 * a stored revision still follows from its sources. apply turns each link into a candidate pair,
 * tests the waveform-measured pairs together, then filters the segments. validateLineage compares
 * the revision's recorded ids, hash and audio with the caller's, passing both audio lists through
 * canonicalAudio, and then runs apply again on the revision's own links. A failed check throws
 * TranscriptDataError, so a partly reconciled transcript is never returned.
 */
#include <unordered_map>
#include <unordered_set>

#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/SegmentKey.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreDomain/Transcripts/TranscriptEcho.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisions.hpp"
#include "CoreDomain/Transcripts/TranscriptValues.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

JSValue TranscriptEcho::apply(const JSValue& transcript, const JSValue& links) {
    static const TranscriptDataError mismatch("The duplicate-speech links do not match this transcript.");
    JSValue base = completedTranscript(transcript);
    const JSValue::Array parsedLinks = parseLinks(&links);
    std::vector<Candidate> found = candidatesOfCompleted(base);

    // Links name segments by id, so this index and bySegment replace a scan per link. emplace
    // keeps the first entry when a key repeats.
    std::unordered_map<PairKey, std::size_t, PairKey::Hash> byPair;
    byPair.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        byPair.emplace(PairKey{*found[i].kept["id"]->string(), *found[i].suppressed["id"]->string()}, i);
    }
    // Refers to the array inside base, so base must keep its segments until the filtered copy is
    // complete; the set call after the last loop replaces that array.
    const JSValue::Array& segments = *base["segments"]->array();
    std::unordered_map<SegmentKey, std::size_t, SegmentKey::Hash> bySegment;
    bySegment.reserve(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) bySegment.emplace(SegmentKey(segments[i]), i);

    // Resolved waveform pairs, in link order, for the corroboration rule.
    std::vector<MeasuredPair> measured;
    measured.reserve(parsedLinks.size());
    std::unordered_set<std::string> suppressedIds;
    suppressedIds.reserve(parsedLinks.size());
    for (std::size_t l = 0; l < parsedLinks.size(); ++l) {
        const JSValue& link = parsedLinks[l];
        const std::string& keptId = *(*link["kept"])["segmentId"]->string();
        const std::string& suppressedId = *(*link["suppressed"])["segmentId"]->string();
        const JSValue& evidence = *link["evidence"];
        const Candidate* candidate = nullptr;
        // Lives for the whole loop pass because candidate may point into it until the link is
        // done.
        std::optional<Candidate> confirmed;
        // A confirmed pair is built straight from the two named segments, so it need not be among
        // the found candidates, but it must still pass isValid. If either segment is missing, the
        // pair lookup below decides instead.
        if (JSValue::isText(evidence["algorithm"], "user-confirmed-v1")) {
            const auto kept = bySegment.find(SegmentKey("system-audio", keptId));
            const auto suppressed = bySegment.find(SegmentKey("microphone", suppressedId));
            if (kept != bySegment.end() && suppressed != bySegment.end()) {
                const JSValue& k = segments[kept->second];
                const JSValue& m = segments[suppressed->second];
                confirmed = Candidate{k, m, normalize(*k["text"]->string()), windowStart(k, m), windowEnd(k, m)};
                if (!isValid(*confirmed)) throw mismatch;
                candidate = &*confirmed;
            }
        }
        if (!candidate) {
            const auto indexed = byPair.find(PairKey{keptId, suppressedId});
            if (indexed == byPair.end()) throw mismatch;
            candidate = &found[indexed->second];
        }
        // Only links of this algorithm have their anchors checked and join the corroboration test;
        // a user-confirmed link is not weighed there.
        if (JSValue::isText(evidence["algorithm"], "waveform-correlation-v1")) {
            assertAnchors(*candidate, evidence);
            measured.push_back(
                MeasuredPair{candidate->normalizedText, start(candidate->suppressed), *evidence["lagMs"]->number()});
        }
        std::string buffer;
        // Ids are stored and looked up in NFC, so a precomposed é and an e with a combining accent
        // count as the same id.
        suppressedIds.emplace(nfcForm(suppressedId, buffer));
    }
    // Needs the full list of measured pairs, hence after the loop. One pair that does not stand
    // rejects the whole set of links, not just itself.
    const std::vector<bool> stands = corroborated(measured);
    for (bool pairStands : stands) {
        if (!pairStands) throw TranscriptDataError("Short duplicate speech needs corroborating surrounding speech.");
    }

    JSValue::Array kept;
    kept.reserve(segments.size());
    for (const JSValue& segment : segments) {
        // The source is tested as well as the id, so a system-audio segment that shares an id with
        // a suppressed one stays.
        if (JSValue::isText(segment["source"], "microphone")) {
            std::string buffer;
            if (suppressedIds.count(std::string(nfcForm(*segment["id"]->string(), buffer)))) continue;
        }
        kept.push_back(segment);
    }
    base.object()->set("segments", JSValue(std::move(kept)));
    return SavedTranscript::parse(base);
}

// Two different names, both from the known pair, leave exactly one track per source. The result
// puts the microphone first and copies five keys in a fixed order, skipping absent ones and
// dropping others, so two lists can be compared by how they print. For system-audio then
// microphone, swapped is true and i = 0 reads entry 1.
JSValue TranscriptEcho::canonicalAudio(const JSValue* audio) {
    static const TranscriptDataError error("Duplicate-speech reconciliation requires both unchanged source tracks.");
    const JSValue::Array* list = JSValue::arrayOf(audio);
    if (!list || list->size() != 2) throw error;
    std::vector<const std::string*> sources;
    for (const JSValue& entry : *list) {
        const JSValue* source = entry["source"];
        if (entry.object() && source && source->string()) sources.push_back(source->string());
    }
    if (sources.size() != 2 || *sources[0] == *sources[1]) throw error;
    for (const std::string* source : sources) {
        if (*source != "microphone" && *source != "system-audio") throw error;
    }
    const bool swapped = *(*list)[0]["source"]->string() == "system-audio";
    JSValue::Array out;
    for (std::size_t i = 0; i < 2; ++i) {
        const JSValue& entry = (*list)[swapped ? 1 - i : i];
        JSObject rebuilt;
        for (const char* key : {"source", "sha256", "bytes", "offsetMs", "timingQuality"}) {
            if (const JSValue* value = entry[key]) rebuilt.set(key, *value);
        }
        out.emplace_back(std::move(rebuilt));
    }
    return JSValue(std::move(out));
}

void TranscriptEcho::validateLineage(const JSValue& revision, const JSValue& transcript,
                                     const std::optional<std::string>& transcriptRevisionId,
                                     std::string_view transcriptSha256, const JSValue& audio) {
    static const TranscriptDataError broken(
        "The duplicate-speech revision no longer matches its exact transcript and audio sources.");
    const JSValue parsed = TranscriptRevisions::parse(revision);
    if (parsed["schemaVersion"]->number() != 3.0 || !JSValue::isText(parsed["kind"], "echo-reconciliation")) {
        throw broken;
    }
    const JSValue& base = *parsed["base"];
    const std::string* baseIdText = base.stringMember("transcriptRevisionId");
    // The base id must be equal on both sides or absent on both.
    if (transcriptRevisionId) {
        if (!baseIdText || *baseIdText != *transcriptRevisionId) throw broken;
    } else if (baseIdText) {
        throw broken;
    }
    const JSValue* sha = base["transcriptSha256"];
    if (!sha || !sha->string() || *sha->string() != transcriptSha256) throw broken;
    const JSValue* meetingId = parsed["meetingId"];
    const JSValue* sessionId = transcript["sessionId"];
    // The first test ensures that both pointers are null or both are set, which the comparison
    // after it relies on.
    if ((meetingId == nullptr) != (sessionId == nullptr) || (meetingId && !(*meetingId == *sessionId))) throw broken;
    if (!JSValue::printsAlike(canonicalAudio(parsed["audio"]), canonicalAudio(&audio))) throw broken;
    // Replays the links instead of relying on the stored text. Errors thrown by apply itself pass
    // through with their own messages.
    const JSValue reapplied = apply(transcript, *parsed["links"]);
    const JSValue stored = SavedTranscript::parse(*parsed["transcript"]);
    if (!JSValue::printsAlike(reapplied, stored)) throw broken;
}

}  // namespace orvane
