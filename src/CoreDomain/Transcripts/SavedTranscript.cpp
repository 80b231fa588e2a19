/*
 * Checks a saved transcript and rebuilds it in one fixed shape, and offers small helpers over
 * transcript values. The check goes from the top-level members to the segments, which are
 * normalized in place, tested for duplicate keys and counted against the text limit before they
 * are moved into a new object. Later code finds segment members by the positions that normalizing
 * gives them. The helpers accept values that never went through the check, so they test types
 * themselves.
 */
#include "CoreDomain/Transcripts/SavedTranscript.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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
// of thousands of segments, in every revision a read checks. It holds views
// of the checked segments' texts, which outlive it.
class SeenSegmentKeys {
public:
    // At least twice as many slots as keys, rounded up to a power of two so that a mask can
    // replace the modulo: 5 segments ask for 10 slots and get 16. The table never grows, so no
    // more than `count` keys may be inserted; the free slots are what ends a probe.
    explicit SeenSegmentKeys(std::size_t count) : slots_(std::bit_ceil(std::max<std::size_t>(2 * count, 8))) {}
    // False when an equal key was seen before: the same source (one of two
    // ASCII names) and canonically equivalent ids.
    bool insert(std::string_view source, std::string_view id) {
        std::string buffer;
        // Hashed in composed form, because canonically equivalent ids must start at the same slot
        // to be found equal. The slot keeps the id as given.
        const std::string_view composed = nfcForm(id, buffer);
        const bool system = source != "microphone";
        const std::uint64_t hash = mix(composed) ^ (system ? 0x9E3779B97F4A7C15ULL : 0);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (!slot.used) {
                slot = Slot{id, hash, system, true};
                return true;
            }
            // The hash and source are compared first, so that the costly text comparison runs only
            // on a likely match.
            if (slot.hash == hash && slot.system == system && canonicallyEqual(slot.id, id)) return false;
        }
    }

private:
    // The text's length and bytes, eight at a time.
    static std::uint64_t mix(std::string_view text) noexcept {
        // The length seeds the hash because a short last word is filled up with zero bytes:
        // without it "a" and "a" followed by a zero byte would give the same words.
        std::uint64_t hash = text.size() * 0xC2B2AE3D27D4EB4FULL;
        for (std::size_t at = 0; at < text.size(); at += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + at, std::min<std::size_t>(8, text.size() - at));
            hash = (hash ^ word) * 0xFF51AFD7ED558CCDULL;
            hash ^= hash >> 32;
        }
        return hash;
    }
    struct Slot {
        std::string_view id;
        std::uint64_t hash = 0;
        bool system = false;
        bool used = false;
    };
    std::vector<Slot> slots_;
};

}  // namespace

// Stops at the first scalar that is not whitespace; an empty text is blank.
bool SavedTranscript::isBlank(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = decodeScalar(text, at);
        if (!JSText::isWhitespace(decoded.scalar)) return false;
        at += decoded.length;
    }
    return true;
}

// The member pointers taken here point into `value`, which stays alive and keeps its top-level
// members until the result is built. Top-level members that are not named here do not reach the
// result.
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
    // The message may be absent, but one that is present must be a string, so null is refused too.
    if (message && (!message->string() || JSText::length(*message->string()) > 4000)) throw transcriptError;
    std::string locale = TranscriptLocale::validate(object->get("locale"));

    SeenSegmentKeys seen(segments->size());
    std::uint64_t textBytes = 0;
    for (JSValue& segment : *segments) {
        // check() gives a segment back only when it had to be rebuilt; otherwise the one in the
        // list stands. The replacement has to happen before the key is inserted, since the key set
        // keeps a view of the id stored in the list.
        if (auto rebuilt = TranscriptSegments::check(segment)) segment = std::move(*rebuilt);
        // A checked segment holds its members in the normalized order.
        const JSObject& checked = *segment.object();
        if (!seen.insert(*checked.get("source", 1)->string(), *checked.get("id", 0)->string())) {
            throw TranscriptDataError("The saved transcript has duplicate segments.");
        }
        textBytes += checked.get("text", 4)->string()->size();
        // The total counts UTF-8 bytes over all segments. Exactly 4,194,304 passes, one more
        // throws.
        if (textBytes > maximumTextBytes) {
            throw TranscriptDataError("The saved transcript exceeds the supported text limit.");
        }
    }

    JSObject out{{"schemaVersion", JSValue(1)},          {"sessionId", *sessionId}, {"providerId", *providerId},
                 {"locale", JSValue(std::move(locale))}, {"startedAt", *startedAt}, {"status", *status}};
    if (message) out.set("message", *message);
    // The segments are moved, not copied, so `value` is spent from here on.
    out.set("segments", JSValue(std::move(*segments)));
    return JSValue(std::move(out));
}

std::size_t SavedTranscript::spokenSegmentCount(const JSValue* value) {
    const JSValue* segments = value ? (*value)["segments"] : nullptr;
    const JSValue::Array* list = JSValue::arrayOf(segments);
    if (!list) return 0;
    std::size_t count = 0;
    for (const JSValue& segment : *list) {
        // The second argument of get() is a position, not a default: 5 for "isFinal" and 4 for
        // "text", as in the normalized order.
        const JSObject* object = segment.object();
        // Looked for first where a normalized segment holds them.
        if (!object || !JSValue::isTrue(object->get("isFinal", 5))) continue;
        const JSValue* text = object->get("text", 4);
        if (text && text->string() && !isBlank(*text->string())) ++count;
    }
    return count;
}

JSValue SavedTranscript::omittingTextRuns(const JSValue& value) {
    const JSValue::Array* list = value.arrayMember("segments");
    if (!list) return value;
    bool any = false;
    // A first pass looks for one segment with runs, so that the usual list without them is not
    // rebuilt.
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
    // Replacing the member in a copy keeps the transcript's other members as they are.
    result.object()->set("segments", JSValue(std::move(out)));
    return result;
}

}  // namespace orvane
