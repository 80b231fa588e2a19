/*
 * Checks a transcript segment member by member and rebuilds it only when its shape differs from
 * the normalized form. check() settles the six required members first and returns early for a
 * segment with nothing else; otherwise it has TranscriptAlignment check the words and text runs,
 * then tests them against the segment's own text and times. An empty result means "keep what you
 * have", so a normalized segment costs no copy, and validate() turns that into a plain value by
 * returning its input.
 */
#include "CoreDomain/Transcripts/TranscriptSegments.hpp"

#include <string>
#include <unordered_set>

#include "CoreDomain/Transcripts/TranscriptAlignment.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreDomain/Transcripts/TranscriptValues.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

// Copies the segment when nothing had to be rebuilt; check() spares a caller that copy.
JSValue TranscriptSegments::validate(const JSValue& segment) {
    auto rebuilt = check(segment);
    return rebuilt ? std::move(*rebuilt) : segment;
}

std::optional<JSValue> TranscriptSegments::check(const JSValue& segment) {
    static const TranscriptDataError segmentError("Invalid transcript segment.");
    static const TranscriptDataError wordError("Invalid transcript word alignment.");
    static const TranscriptDataError runError("Invalid transcript text-run alignment.");

    const JSObject* object = segment.object();
    if (!object || object->empty()) throw segmentError;
    // Members are looked for first where a normalized segment holds them.
    const JSValue* id = object->get("id", 0);
    const std::string* idText = JSValue::stringOf(id);
    // A text has at most as many UTF-16 units as bytes.
    if (!idText || idText->empty() || (idText->size() > 200 && JSText::length(*idText) > 200)) throw segmentError;
    const JSValue* source = object->get("source", 1);
    if (!JSValue::isText(source, "microphone") && !JSValue::isText(source, "system-audio")) throw segmentError;
    const JSValue* startValue = object->get("startMs", 2);
    const auto startMs = JSValue::finiteNumberOf(startValue);
    if (!startMs || *startMs < 0) throw segmentError;
    const JSValue* endValue = object->get("endMs", 3);
    const auto endMs = JSValue::finiteNumberOf(endValue);
    // A segment of zero length passes, and so does an end of exactly 604800000. The limit is on
    // the end itself, and as the start may not lie past the end it bounds both.
    if (!endMs || *endMs < *startMs || *endMs > maximumEndMs) throw segmentError;
    const JSValue* text = object->get("text", 4);
    const std::string* textString = JSValue::stringOf(text);
    if (!textString) throw segmentError;
    // The units are counted only when the bytes exceed the limit: 20000 two-byte letters are 40000
    // bytes but 20000 units, and pass. Unlike the id, the text may be empty.
    if (textString->size() > 32'768 && JSText::length(*textString) > 32'768) throw segmentError;
    const JSValue* isFinal = object->get("isFinal", 5);
    // boolean() gives an optional, so this refuses a value that is no boolean, not the value
    // false.
    if (!isFinal || !isFinal->boolean()) throw segmentError;
    // The six members in their order and nothing else: the segment as given.
    if (object->count() == 6 && id == &object->values()[0] && text == &object->values()[4] &&
        isFinal == &object->values()[5] && source == &object->values()[1] && startValue == &object->values()[2] &&
        endValue == &object->values()[3]) {
        return std::nullopt;
    }
    const JSValue* timingSource = object->get("timingSource");
    if (timingSource && !JSValue::isText(timingSource, "speech-audio-range") &&
        !JSValue::isText(timingSource, "result-range")) {
        throw segmentError;
    }

    // Words and runs already in normalized form are kept as given; only a
    // list with a changed element is rebuilt.
    bool unchanged = true;
    // Slots are allotted at the first changed element, so an unchanged list costs none. If only
    // the third of 500 words changes, one slot is filled and the other 499 words are copied from
    // the given list. Either list clears the shared unchanged flag.
    const auto normalizeList = [&](const JSValue::Array& list, auto check) -> std::optional<JSValue> {
        std::vector<std::optional<JSValue>> rebuilt;
        bool any = false;
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto changed = check(list[i]);
            if (changed && !any) {
                rebuilt.resize(list.size());
                any = true;
            }
            if (changed) rebuilt[i] = std::move(changed);
        }
        if (!any) return std::nullopt;
        unchanged = false;
        JSValue::Array out;
        out.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) out.push_back(rebuilt[i] ? std::move(*rebuilt[i]) : list[i]);
        return JSValue(std::move(out));
    };
    const JSValue* givenWords = object->get("words");
    std::optional<JSValue> rebuiltWords;
    if (givenWords) {
        // An empty word list passes, whereas an empty list of text runs is refused below.
        if (!givenWords->array()) throw wordError;
        rebuiltWords = normalizeList(*givenWords->array(), TranscriptAlignment::checkWord);
    }
    const JSValue* givenRuns = object->get("textRuns");
    std::optional<JSValue> rebuiltRuns;
    if (givenRuns) {
        const JSValue::Array* list = givenRuns->array();
        if (!list || list->empty() || list->size() > 32'768) throw runError;
        rebuiltRuns = normalizeList(*list, TranscriptAlignment::checkTextRun);
        // The runs are matched in their normalized form, the one that ends up in the result.
        const JSValue::Array& runs = rebuiltRuns ? *rebuiltRuns->array() : *list;
        if (!TranscriptAlignment::textRunsMatch(runs, *textString, *startMs, *endMs)) throw runError;
    }
    // The loop below dereferences members without testing them and relies on checkWord having
    // vetted each word.
    const JSValue* words = rebuiltWords ? &*rebuiltWords : givenWords;
    if (words) {
        const std::int64_t textLength = JSText::length(*textString);
        double previousEnd = 0;
        std::unordered_set<std::string> seen;
        const auto& list = *words->array();
        seen.reserve(list.size());
        for (const JSValue& word : list) {
            std::string buffer;
            // Ids are compared in NFC form, so an accented letter written as one code point and
            // the same letter written as base plus accent count as a duplicate.
            if (!seen.emplace(nfcForm(*word["id"]->string(), buffer)).second) throw wordError;
            const JSValue& range = *word["textRange"];
            const double start = *range["start"]->number();
            const double end = *range["end"]->number();
            // Words must follow the text without overlap, though gaps are fine: after a word at 0
            // to 5 the next may start at 5 or later, and 5 to 5 is refused as empty. Offsets are
            // measured against the text's UTF-16 length.
            if (start < previousEnd || !(end > start) || end > static_cast<double>(textLength)) throw wordError;
            const JSValue* timing = word["timing"];
            if (!timing->isNull()) {
                const JSValue& meeting = *(*timing)["meetingRange"];
                if (*meeting["startMs"]->number() < *startMs || *meeting["endMs"]->number() > *endMs) throw wordError;
            }
            previousEnd = end;
        }
    }

    static constexpr std::string_view kOrder[] = {"id",      "source", "startMs",  "endMs",       "text",
                                                  "isFinal", "words",  "textRuns", "timingSource"};
    if (unchanged) {
        // Members in the normalized order and nothing else: the segment as given.
        std::size_t next = 0;
        // One forward walk through kOrder: a key must come later in it than the key before. A
        // segment with textRuns but no words passes by skipping an entry; timingSource placed
        // before words, or an unknown key, runs off the end and forces a rebuild.
        bool ordered = true;
        for (const auto& key : object->keys()) {
            while (next < std::size(kOrder) && kOrder[next] != key) ++next;
            if (next == std::size(kOrder)) {
                ordered = false;
                break;
            }
            ++next;
        }
        if (ordered) return std::nullopt;
    }
    // Unknown members are dropped by not being copied. The order written here must agree with
    // kOrder, or a rebuilt segment would be rebuilt again at its next check.
    JSObject out{{"id", *id},          {"source", *source}, {"startMs", *startValue},
                 {"endMs", *endValue}, {"text", *text},     {"isFinal", *isFinal}};
    // Moved from only now, because words above may point into rebuiltWords.
    if (givenWords) out.set("words", rebuiltWords ? std::move(*rebuiltWords) : *givenWords);
    if (givenRuns) out.set("textRuns", rebuiltRuns ? std::move(*rebuiltRuns) : *givenRuns);
    if (timingSource) out.set("timingSource", *timingSource);
    return JSValue(std::move(out));
}

}  // namespace orvane
