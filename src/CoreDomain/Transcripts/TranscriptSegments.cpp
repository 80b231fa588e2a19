#include "CoreDomain/Transcripts/TranscriptSegments.hpp"

#include <string>
#include <unordered_set>

#include "CoreDomain/Transcripts/TranscriptAlignment.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreDomain/Transcripts/TranscriptValues.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

JSValue TranscriptSegments::validate(const JSValue& segment) {
    using transcript_detail::finiteNumber;
    using transcript_detail::isString;
    static const TranscriptDataError segmentError("Invalid transcript segment.");
    static const TranscriptDataError wordError("Invalid transcript word alignment.");
    static const TranscriptDataError runError("Invalid transcript text-run alignment.");

    const JSObject* object = segment.object();
    if (!object || object->empty()) throw segmentError;
    const JSValue* id = object->get("id");
    const std::string* idText = id ? id->string() : nullptr;
    if (!idText || idText->empty() || JSText::length(*idText) > 200) throw segmentError;
    const JSValue* source = object->get("source");
    if (!isString(source, "microphone") && !isString(source, "system-audio")) throw segmentError;
    const JSValue* startValue = object->get("startMs");
    const auto startMs = finiteNumber(startValue);
    if (!startMs || *startMs < 0) throw segmentError;
    const JSValue* endValue = object->get("endMs");
    const auto endMs = finiteNumber(endValue);
    if (!endMs || *endMs < *startMs || *endMs > maximumEndMs) throw segmentError;
    const JSValue* text = object->get("text");
    const std::string* textString = text ? text->string() : nullptr;
    if (!textString) throw segmentError;
    const std::int64_t textLength = JSText::length(*textString);
    if (textLength > 32'768) throw segmentError;
    const JSValue* isFinal = object->get("isFinal");
    if (!isFinal || !isFinal->boolean()) throw segmentError;
    const JSValue* timingSource = object->get("timingSource");
    if (timingSource && !isString(timingSource, "speech-audio-range") && !isString(timingSource, "result-range")) {
        throw segmentError;
    }

    std::optional<JSValue> words;
    if (const JSValue* given = object->get("words")) {
        const JSValue::Array* list = given->array();
        if (!list) throw wordError;
        JSValue::Array normalized;
        normalized.reserve(list->size());
        for (const JSValue& word : *list) normalized.push_back(TranscriptAlignment::word(word));
        words = JSValue(std::move(normalized));
    }
    std::optional<JSValue> runs;
    if (const JSValue* given = object->get("textRuns")) {
        const JSValue::Array* list = given->array();
        if (!list || list->empty() || list->size() > 32'768) throw runError;
        JSValue::Array normalized;
        normalized.reserve(list->size());
        for (const JSValue& run : *list) normalized.push_back(TranscriptAlignment::textRun(run));
        if (!TranscriptAlignment::textRunsMatch(normalized, *textString, *startMs, *endMs)) throw runError;
        runs = JSValue(std::move(normalized));
    }
    if (words) {
        double previousEnd = 0;
        std::unordered_set<std::string> seen;
        const auto& list = *words->array();
        seen.reserve(list.size());
        for (const JSValue& word : list) {
            std::string buffer;
            if (!seen.emplace(nfcForm(*word["id"]->string(), buffer)).second) throw wordError;
            const JSValue& range = *word["textRange"];
            const double start = *range["start"]->number();
            const double end = *range["end"]->number();
            if (start < previousEnd || !(end > start) || end > static_cast<double>(textLength)) throw wordError;
            const JSValue* timing = word["timing"];
            if (!timing->isNull()) {
                const JSValue& meeting = *(*timing)["meetingRange"];
                if (*meeting["startMs"]->number() < *startMs || *meeting["endMs"]->number() > *endMs) throw wordError;
            }
            previousEnd = end;
        }
    }

    JSObject out{{"id", *id}, {"source", *source}, {"startMs", *startValue}, {"endMs", *endValue},
                 {"text", *text}, {"isFinal", *isFinal}};
    if (words) out.set("words", std::move(*words));
    if (runs) out.set("textRuns", std::move(*runs));
    if (timingSource) out.set("timingSource", *timingSource);
    return JSValue(std::move(out));
}

}  // namespace orvane
