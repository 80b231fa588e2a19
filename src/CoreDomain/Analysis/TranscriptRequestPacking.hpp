#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// What the category and chapter planners share: which transcript segments
// are planned and in what order, how a segment's text is measured as JSON
// and where it may be cut, and the pieces and reference entries of a plan.
namespace TranscriptRequestPacking {

// The segments of a validated transcript by class; the finalized ones in
// planning order. Pointers into the transcript, which must outlive this.
struct Classified {
    std::vector<const JSObject*> finalized;
    std::size_t provisionalCount = 0;
    std::size_t emptyCount = 0;
    // The transcript is "incomplete" or holds a provisional segment.
    bool incomplete = false;
};

// Final segments with text after trimming are planned, sorted stably by
// start, then source and id under the "en" collation (which may throw
// JSIntl::Unavailable).
Classified classify(const JSValue& transcript);

// One segment's text as UTF-16 units, with the bytes every slice of it takes
// as a compact JSON string, so that a candidate piece is measured without
// printing it.
class SegmentText {
public:
    explicit SegmentText(std::string_view text);

    std::int64_t length() const noexcept { return static_cast<std::int64_t>(units_.size()); }
    // Bytes of the JSON string literal of the units [start, end), quotes included.
    std::int64_t jsonBytes(std::int64_t start, std::int64_t end) const noexcept {
        return 2 + static_cast<std::int64_t>(escaped_[static_cast<std::size_t>(end)]) -
               static_cast<std::int64_t>(escaped_[static_cast<std::size_t>(start)]);
    }
    // The last code-point boundary after start, up to the length, at which
    // the piece [start, boundary) still fits; start when none does. `fits`
    // must hold for a prefix of the boundaries and fail after it.
    template <typename Fits>
    std::int64_t lastFitting(std::int64_t start, Fits fits) const {
        std::int64_t low = boundaryIndex(start);
        std::int64_t high = boundaryCount() - 1;
        while (low < high) {
            const std::int64_t mid = (low + high + 1) / 2;
            if (fits(boundary(mid)))
                low = mid;
            else
                high = mid - 1;
        }
        return boundary(low);
    }
    // The cut moved back to just after a white-space unit that lies above the
    // middle of [start, cut), when there is one.
    std::int64_t preferWhitespace(std::int64_t start, std::int64_t cut) const noexcept;
    // Where a piece from start that does not fit whole ends: the last fitting
    // code-point boundary, moved back to white space above the middle;
    // nothing when not one code point fits.
    template <typename Fits>
    std::optional<std::int64_t> cut(std::int64_t start, Fits fits) const {
        const std::int64_t last = lastFitting(start, fits);
        if (last == start) return std::nullopt;
        return preferWhitespace(start, last);
    }
    std::string slice(std::int64_t start, std::int64_t end) const;

private:
    std::int64_t boundaryCount() const noexcept {
        return pairs_ ? static_cast<std::int64_t>(boundaries_.size()) : length() + 1;
    }
    std::int64_t boundary(std::int64_t index) const noexcept {
        return pairs_ ? boundaries_[static_cast<std::size_t>(index)] : index;
    }
    std::int64_t boundaryIndex(std::int64_t position) const noexcept;

    std::u16string units_;
    // escaped_[i]: JSON bytes of the units [0, i) without quotes.
    std::vector<std::uint32_t> escaped_;
    // Code-point boundaries from 0 to the length; kept only when the text
    // holds a surrogate pair, since otherwise every position is one.
    bool pairs_ = false;
    std::vector<std::int64_t> boundaries_;
};

// The pieces of the request being filled with their reference entries.
struct OpenPieces {
    JSValue::Array pieces;
    JSValue::Array references;
    // Compact bytes of the pieces, without the commas between them.
    std::int64_t bytes = 0;

    bool empty() const noexcept { return pieces.empty(); }
    // Bytes of the pieces and their commas with one more piece: the units
    // [start, end) of the text under the reference.
    std::int64_t bytesWith(const std::string& reference, const SegmentText& text, std::int64_t start,
                           std::int64_t end) const;
    void add(const JSObject& segment, const std::string& reference, const SegmentText& text, std::int64_t start,
             std::int64_t end);
};

// Bytes of the JSON string literal of a text, quotes and escapes included.
std::int64_t jsonStringBytes(std::string_view text);

// "s<n>" and "c<n>".
std::string pieceReference(std::int64_t number);
std::string chunkId(std::size_t index);

// {"reference", "text"}; and the bytes of that object with an empty text.
JSValue piece(const std::string& reference, std::string text);
std::int64_t emptyPieceBytes(const std::string& reference);

// {"reference", "source", "segmentId", "startMs", "endMs", "textStart",
// "textEnd"}, leaving out what the segment lacks.
JSValue referenceEntry(const JSObject& segment, const std::string& reference, std::int64_t textStart,
                       std::int64_t textEnd);

// A JSON number that is a safe integer.
bool isSafeInteger(const JSValue* value);

}  // namespace TranscriptRequestPacking
}  // namespace orvane
