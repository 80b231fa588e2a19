/*
 * Prepares transcript segments for requests with a byte limit. It filters and orders the segments,
 * measures how many bytes any stretch of text takes as JSON, and builds the pieces sent along with
 * references that lead back to the source segment. Sizes are computed without serializing, so a
 * caller can test a candidate with OpenPieces::bytesWith before committing it with add. Text
 * positions are UTF-16 units throughout, while sizes are bytes of UTF-8 JSON.
 */
#include "CoreDomain/Analysis/TranscriptRequestPacking.hpp"

#include <algorithm>

#include "CoreJS/JSIntl.hpp"
#include "CoreJS/JSNumber.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::TranscriptRequestPacking {

namespace request_packing_detail {

// Bytes one BMP unit takes in a JSON string as the printer escapes it.
std::uint32_t escapedUnitBytes(char16_t unit) noexcept {
    if (unit < 0x80) {
        switch (unit) {
            case u'\b':
            case u'\t':
            case u'\n':
            case u'\f':
            case u'\r':
            case u'"':
            case u'\\':
                return 2;
            default:
                return unit < 0x20 ? 6 : 1;
        }
    }
    return unit < 0x800 ? 2 : 3;
}

bool isHighSurrogate(char16_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool isSurrogate(char16_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDFFF; }

int collated(const JSObject& a, const JSObject& b, std::string_view key) {
    // A missing or non-string member compares as empty text, so incomplete segments still have a
    // defined place in the order.
    const std::string* left = a.stringMember(key);
    const std::string* right = b.stringMember(key);
    return JSIntl::compare(left != nullptr ? *left : std::string_view(),
                           right != nullptr ? *right : std::string_view());
}

}  // namespace request_packing_detail

using namespace request_packing_detail;

Classified classify(const JSValue& transcript) {
    Classified classified;
    const JSValue* status = transcript["status"];
    classified.incomplete = status != nullptr && status->string() != nullptr && *status->string() == "incomplete";
    const JSValue* segments = transcript["segments"];
    if (segments != nullptr && segments->array() != nullptr) {
        for (const JSValue& segment : *segments->array()) {
            const JSObject* object = segment.object();
            if (object == nullptr) continue;
            const JSValue* isFinal = object->get("isFinal");
            // Only a boolean true makes a segment final; a missing or otherwise typed value counts
            // as provisional. This test comes first, so a provisional segment with blank text is
            // not also counted as empty.
            if (isFinal == nullptr || isFinal->boolean() != std::optional<bool>(true)) {
                ++classified.provisionalCount;
                continue;
            }
            const std::string* text = object->stringMember("text");
            if (text == nullptr || JSText::trimView(*text).empty()) {
                ++classified.emptyCount;
                continue;
            }
            // The list holds pointers obtained from the transcript, not copies, so the transcript
            // must outlive the result.
            classified.finalized.push_back(object);
        }
    }
    // One provisional segment marks the transcript incomplete whatever its status says. Empty
    // segments do not.
    if (classified.provisionalCount > 0) classified.incomplete = true;
    // The order is start time, then source, then id, with a missing start time taken as 0. The
    // stable sort keeps transcript order for segments equal in all three.
    std::stable_sort(
        classified.finalized.begin(), classified.finalized.end(), [](const JSObject* a, const JSObject* b) {
            const double difference = a->numberMember("startMs").value_or(0) - b->numberMember("startMs").value_or(0);
            if (difference != 0) return difference < 0;
            const int bySource = collated(*a, *b, "source");
            if (bySource != 0) return bySource < 0;
            return collated(*a, *b, "id") < 0;
        });
    return classified;
}

SegmentText::SegmentText(std::string_view text) : units_(JSText::units(text)) {
    // Entry i holds the bytes taken by the first i units, so the cost of a range is the difference
    // of two entries. The leading 0 makes ranges from the start work the same way.
    escaped_.reserve(units_.size() + 1);
    escaped_.push_back(0);
    std::uint32_t total = 0;
    for (std::size_t at = 0; at < units_.size(); ++at) {
        const char16_t unit = units_[at];
        if (isHighSurrogate(unit) && at + 1 < units_.size() && isLowSurrogate(units_[at + 1])) {
            pairs_ = true;
            total += 4;
            // The total is stored twice to keep one entry per unit position. For "a", an emoji
            // outside the BMP and "b", the entries are 0, 1, 5, 5, 6.
            escaped_.push_back(total);
            escaped_.push_back(total);
            ++at;
            continue;
        }
        total += isSurrogate(unit) ? 3 : escapedUnitBytes(unit);
        escaped_.push_back(total);
    }
    // Boundaries are needed only when pairs exist; otherwise each position is its own index. In
    // the emoji example they are 0, 1, 3, 4, with no entry for position 2 inside the pair.
    if (pairs_) {
        boundaries_.reserve(units_.size() + 1);
        std::size_t at = 0;
        while (at < units_.size()) {
            boundaries_.push_back(static_cast<std::int64_t>(at));
            at += isHighSurrogate(units_[at]) && at + 1 < units_.size() && isLowSurrogate(units_[at + 1]) ? 2 : 1;
        }
        boundaries_.push_back(static_cast<std::int64_t>(units_.size()));
    }
}

std::int64_t SegmentText::boundaryIndex(std::int64_t position) const noexcept {
    if (!pairs_) return position;
    // A position inside a pair gets the index of the next boundary: in the example both 2 and 3
    // give index 2.
    return std::lower_bound(boundaries_.begin(), boundaries_.end(), position) - boundaries_.begin();
}

std::int64_t SegmentText::preferWhitespace(std::int64_t start, std::int64_t cut) const noexcept {
    // The search stays in the second half of the range so that a piece does not become very short.
    // With start 0 and cut 10 it looks at units 9 down to 6. The returned position lies just after
    // the whitespace, which stays in the left piece; if none is found, the cut is kept.
    const double half = static_cast<double>(start) + static_cast<double>(cut - start) / 2;
    for (std::int64_t at = cut; static_cast<double>(at - 1) > half; --at) {
        const char16_t unit = units_[static_cast<std::size_t>(at - 1)];
        if (!isSurrogate(unit) && JSText::isWhitespace(unit)) return at;
    }
    return cut;
}

std::string SegmentText::slice(std::int64_t start, std::int64_t end) const { return JSText::slice(units_, start, end); }

std::int64_t jsonStringBytes(std::string_view text) {
    std::int64_t bytes = 2;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The 2 at the start covers the quotes. Bytes from 0x80 up are parts of multibyte UTF-8
        // characters and count 1 each, so no decoding is needed.
        bytes += byte < 0x80 ? escapedUnitBytes(byte) : 1;
    }
    return bytes;
}

std::string pieceReference(std::int64_t number) { return "s" + std::to_string(number); }
std::string chunkId(std::size_t index) { return "c" + std::to_string(index); }

namespace {

// Copies of one template object share its key list; their values are set by
// position.
JSValue& member(JSObject& object, std::size_t position) { return object.valueAt(position); }

}  // namespace

JSValue piece(const std::string& reference, std::string text) {
    static const JSObject shape{{"reference", JSValue()}, {"text", JSValue()}};
    JSObject object = shape;
    // The positions follow the key order of shape, so reordering its keys means changing these
    // numbers too.
    member(object, 0) = JSValue(reference);
    member(object, 1) = JSValue(std::move(text));
    return JSValue(std::move(object));
}

std::int64_t emptyPieceBytes(const std::string& reference) {
    // {"reference":<reference>,"text":""}
    return static_cast<std::int64_t>(std::string_view(R"({"reference":,"text":""})").size()) +
           jsonStringBytes(reference);
}

JSValue referenceEntry(const JSObject& segment, const std::string& reference, std::int64_t textStart,
                       std::int64_t textEnd) {
    const JSValue* source = segment.get("source");
    const JSValue* id = segment.get("id");
    const JSValue* startMs = segment.get("startMs");
    const JSValue* endMs = segment.get("endMs");
    // With all four members present, the entry can be filled by position from a shared shape. The
    // segment's "id" is stored under "segmentId".
    if (source != nullptr && id != nullptr && startMs != nullptr && endMs != nullptr) {
        static const JSObject shape{{"reference", JSValue()}, {"source", JSValue()}, {"segmentId", JSValue()},
                                    {"startMs", JSValue()},   {"endMs", JSValue()},  {"textStart", JSValue()},
                                    {"textEnd", JSValue()}};
        JSObject entry = shape;
        member(entry, 0) = JSValue(reference);
        member(entry, 1) = *source;
        member(entry, 2) = *id;
        member(entry, 3) = *startMs;
        member(entry, 4) = *endMs;
        member(entry, 5) = JSValue(textStart);
        member(entry, 6) = JSValue(textEnd);
        return JSValue(std::move(entry));
    }
    // A segment without one of them leaves that member out.
    const auto copied = [&segment](std::string_view key) -> std::optional<JSValue> {
        const JSValue* value = segment.get(key);
        return value != nullptr ? std::optional<JSValue>(*value) : std::nullopt;
    };
    return JSValue(JSObject{{"reference", JSValue(reference)},
                            {"source", copied("source")},
                            {"segmentId", copied("id")},
                            {"startMs", copied("startMs")},
                            {"endMs", copied("endMs")},
                            {"textStart", JSValue(textStart)},
                            {"textEnd", JSValue(textEnd)}});
}

std::int64_t OpenPieces::bytesWith(const std::string& reference, const SegmentText& text, std::int64_t start,
                                   std::int64_t end) const {
    // The piece count stands for the commas: n pieces already held plus the new one need n
    // separators. The 2 removed is the pair of quotes around the empty text, which jsonBytes
    // accounts for. A piece "s1" with text "hi" thus adds 28 - 2 + 4 = 30 bytes.
    return bytes + static_cast<std::int64_t>(pieces.size()) + emptyPieceBytes(reference) - 2 +
           text.jsonBytes(start, end);
}

void OpenPieces::add(const JSObject& segment, const std::string& reference, const SegmentText& text, std::int64_t start,
                     std::int64_t end) {
    // Commas are left out of the stored total because bytesWith adds them from the piece count;
    // storing them would count them twice. No limit is checked here, so the caller must ask
    // bytesWith first.
    bytes += emptyPieceBytes(reference) - 2 + text.jsonBytes(start, end);
    pieces.push_back(piece(reference, text.slice(start, end)));
    // Pieces and references grow together, so equal indexes describe the same stretch of text.
    references.push_back(referenceEntry(segment, reference, start, end));
}

bool isSafeInteger(const JSValue* value) {
    // A null pointer and a value that is not a number both give false, so the result of a member
    // lookup can be passed directly.
    if (value == nullptr) return false;
    const std::optional<double> number = value->number();
    return number && JSNumber::isSafeInteger(*number);
}

}  // namespace orvane::TranscriptRequestPacking
