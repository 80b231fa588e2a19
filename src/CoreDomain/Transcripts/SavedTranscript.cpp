#include "CoreDomain/Transcripts/SavedTranscript.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <vector>

#include "CoreDomain/Transcripts/SegmentKey.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreDomain/Transcripts/TranscriptLocale.hpp"
#include "CoreDomain/Transcripts/TranscriptSegments.hpp"
#include "CoreDomain/Transcripts/TranscriptValues.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace {

// The segment keys seen so far, in one open-addressed table sized for the
// whole transcript: a set with a node per key cost an allocation for each
// of thousands of segments, in every revision a read checks.
class SeenSegmentKeys {
public:
    explicit SeenSegmentKeys(std::size_t count) : slots_(std::bit_ceil(std::max<std::size_t>(2 * count, 8))) {}
    // False when an equal key was seen before.
    bool insert(SegmentKey key) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = SegmentKey::Hash{}(key)&mask;; at = (at + 1) & mask) {
            if (!slots_[at]) {
                slots_[at] = std::move(key);
                return true;
            }
            if (*slots_[at] == key) return false;
        }
    }

private:
    std::vector<std::optional<SegmentKey>> slots_;
};

}  // namespace

bool SavedTranscript::isBlank(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = decodeScalar(text, at);
        if (!JSText::isWhitespace(decoded.scalar)) return false;
        at += decoded.length;
    }
    return true;
}

JSValue SavedTranscript::parse(JSValue value) {
    static const TranscriptDataError transcriptError("Choose a valid saved, completed or incomplete transcript.");
    const JSObject* object = value.object();
    if (!object) throw TranscriptDataError("Invalid meeting generation data.");
    const JSValue* version = object->get("schemaVersion");
    if (object->empty() || !version || version->number() != 1.0) throw transcriptError;
    const JSValue* sessionId = object->get("sessionId");
    if (!JSText::isBounded(sessionId, 200, true)) throw transcriptError;
    const JSValue* providerId = object->get("providerId");
    if (!JSText::isBounded(providerId, 200, true)) throw transcriptError;
    const JSValue* startedAt = object->get("startedAt");
    if (!JSText::isISODate(startedAt)) throw transcriptError;
    const JSValue* status = object->get("status");
    if (!JSValue::isText(status, "completed") && !JSValue::isText(status, "incomplete")) throw transcriptError;
    JSValue* segmentsValue = value.object()->get("segments");
    JSValue::Array* segments = JSValue::arrayOf(segmentsValue);
    if (!segments || segments->size() > maximumSegments) throw transcriptError;
    const JSValue* message = object->get("message");
    if (message && (!message->string() || JSText::length(*message->string()) > 4000)) throw transcriptError;
    std::string locale = TranscriptLocale::validate(object->get("locale"));

    SeenSegmentKeys seen(segments->size());
    std::uint64_t textBytes = 0;
    for (JSValue& segment : *segments) {
        if (auto rebuilt = TranscriptSegments::check(segment)) segment = std::move(*rebuilt);
        const JSValue& checked = segment;
        if (!seen.insert(SegmentKey(*checked["source"]->string(), *checked["id"]->string()))) {
            throw TranscriptDataError("The saved transcript has duplicate segments.");
        }
        textBytes += checked["text"]->string()->size();
        if (textBytes > maximumTextBytes) {
            throw TranscriptDataError("The saved transcript exceeds the supported text limit.");
        }
    }

    JSObject out{{"schemaVersion", JSValue(1)},          {"sessionId", *sessionId}, {"providerId", *providerId},
                 {"locale", JSValue(std::move(locale))}, {"startedAt", *startedAt}, {"status", *status}};
    if (message) out.set("message", *message);
    out.set("segments", JSValue(std::move(*segments)));
    return JSValue(std::move(out));
}

std::size_t SavedTranscript::spokenSegmentCount(const JSValue* value) {
    const JSValue* segments = value ? (*value)["segments"] : nullptr;
    const JSValue::Array* list = JSValue::arrayOf(segments);
    if (!list) return 0;
    std::size_t count = 0;
    for (const JSValue& segment : *list) {
        if (!segment.object() || !JSValue::isTrue(segment["isFinal"])) continue;
        const JSValue* text = segment["text"];
        if (text && text->string() && !isBlank(*text->string())) ++count;
    }
    return count;
}

JSValue SavedTranscript::omittingTextRuns(const JSValue& value) {
    const JSValue::Array* list = value.arrayMember("segments");
    if (!list) return value;
    bool any = false;
    for (const JSValue& segment : *list) {
        if (segment.object() && segment.object()->has("textRuns")) {
            any = true;
            break;
        }
    }
    if (!any) return value;
    JSValue::Array out;
    out.reserve(list->size());
    for (const JSValue& segment : *list) {
        if (segment.object() && segment.object()->has("textRuns")) {
            out.emplace_back(segment.object()->setting("textRuns", std::nullopt));
        } else {
            out.push_back(segment);
        }
    }
    JSValue result = value;
    result.object()->set("segments", JSValue(std::move(out)));
    return result;
}

}  // namespace orvane
