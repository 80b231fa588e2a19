/*
 * Checks a list of text corrections and writes them into a copy of a completed transcript. apply()
 * takes both inputs raw: it parses the transcript first and then hands the corrections to parse(),
 * so a caller need not run parse() beforehand. The corrections are resolved to segment positions
 * before anything is rebuilt, and one bad record fails the whole call with no partial result. The
 * finished transcript goes through SavedTranscript::parse() again, so it is held to the same rules
 * as the input.
 */
#include "CoreDomain/Transcripts/TranscriptCorrections.hpp"

#include <unordered_map>
#include <unordered_set>

#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/SegmentKey.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreDomain/Transcripts/TranscriptValues.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

JSValue::Array TranscriptCorrections::parse(const JSValue& value) {
    static const TranscriptDataError error("Choose valid transcript text corrections.");
    const JSValue::Array* list = value.array();
    if (!list || list->empty() || list->size() > 50'000) throw error;
    JSValue::Array out;
    out.reserve(list->size());
    std::unordered_set<SegmentKey, SegmentKey::Hash> seen;
    seen.reserve(list->size());
    std::uint64_t textBytes = 0;
    for (const JSValue& element : *list) {
        const JSObject* object = element.object();
        // Three members with all three names present leaves room for no others, and the get()
        // calls below can rely on finding theirs.
        if (!object || object->count() != 3 || !object->has("source") || !object->has("segmentId") ||
            !object->has("text")) {
            throw error;
        }
        const JSValue* source = object->get("source");
        if (!JSValue::isText(source, "microphone") && !JSValue::isText(source, "system-audio")) throw error;
        const std::string* segmentId = object->get("segmentId")->string();
        if (!segmentId || segmentId->empty() || JSText::length(*segmentId) > 200) throw error;
        const std::string* text = object->get("text")->string();
        if (!text || JSText::length(*text) > 32'768) throw error;
        textBytes += text->size();
        // Counts bytes over the whole list, on top of the limit for each text above; a total equal
        // to the maximum still passes.
        if (textBytes > SavedTranscript::maximumTextBytes) {
            throw TranscriptDataError("The transcript corrections exceed the supported text limit.");
        }
        // A second record for the same source and id is refused here, because in apply() the later
        // one would overwrite the earlier.
        if (!seen.insert(SegmentKey(*source->string(), *segmentId)).second) throw error;
        out.emplace_back(
            JSObject{{"source", *source}, {"segmentId", *object->get("segmentId")}, {"text", *object->get("text")}});
    }
    return out;
}

JSValue TranscriptCorrections::apply(const JSValue& transcript, const JSValue& corrections) {
    JSValue base = SavedTranscript::parse(transcript);
    const JSValue::Array& segments = *base["segments"]->array();
    bool final = JSValue::isText(base["status"], "completed");
    for (const JSValue& segment : segments) final = final && JSValue::isTrue(segment["isFinal"]);
    if (!final) throw TranscriptDataError("Only a completed transcript with finalized text can be corrected.");
    const JSValue::Array records = parse(corrections);

    std::unordered_map<SegmentKey, std::size_t, SegmentKey::Hash> index;
    index.reserve(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) index.emplace(SegmentKey(segments[i]), i);
    // Points into `records`, which stays unchanged until the return, so no text is copied before
    // its segment is rebuilt.
    std::unordered_map<std::size_t, const JSValue*> newTexts;
    newTexts.reserve(records.size());
    for (const JSValue& record : records) {
        const auto found = index.find(SegmentKey(*record["source"]->string(), *record["segmentId"]->string()));
        if (found == index.end()) {
            throw TranscriptDataError("A transcript correction refers to text that is no longer available.");
        }
        const JSValue* text = record["text"];
        // A text that differs only in how an accent is encoded, such as é as one scalar or as e
        // plus a combining accent, counts as unchanged.
        if (canonicallyEqual(*text->string(), *segments[found->second]["text"]->string())) {
            throw TranscriptDataError("A transcript correction must change the saved text.");
        }
        newTexts[found->second] = text;
    }

    JSValue::Array corrected;
    corrected.reserve(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto found = newTexts.find(i);
        if (found == newTexts.end()) {
            corrected.push_back(segments[i]);
            continue;
        }
        JSObject segment = *segments[i].object();
        segment.set("text", *found->second);
        segment.set("words", std::nullopt);
        segment.set("textRuns", std::nullopt);
        corrected.emplace_back(std::move(segment));
    }
    // Replaces the array that `segments` refers to, so this must follow the last read of it.
    base.object()->set("segments", JSValue(std::move(corrected)));
    return SavedTranscript::parse(base);
}

}  // namespace orvane
