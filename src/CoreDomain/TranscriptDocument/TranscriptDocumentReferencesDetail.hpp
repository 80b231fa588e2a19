#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferences.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane::transcript_references_detail {

// A segment of the text revision with the UTF-16 length of its text.
struct SegmentEntry {
    const JSValue* segment = nullptr;
    std::int64_t length = 0;
};
// By address key; a later segment with the same key replaces an earlier one.
// The keys view a buffer the map's maker keeps.
using SegmentMap = std::unordered_map<std::string_view, SegmentEntry>;

[[noreturn]] void fail(const char* message);

// The identity key of a speaker reference appended to `out`.
void appendSpeakerKey(std::string& out, const JSValue& speaker);

// Whether some reference of the list is the same reference.
bool inScope(const JSValue::Array& scoped, const JSValue* reference);

// Segments by the identity provisional-name evidence names them with: the
// legacy identity's source and segment id, or the segment id with the source
// of its track.
class AnchorIndex {
public:
    explicit AnchorIndex(const JSValue& revision);
    // The one segment with this source and segment id; nullptr for none or several.
    const JSValue* match(const JSValue* source, const JSValue* segmentId) const;

private:
    struct Matches {
        const JSValue* first = nullptr;
        std::size_t count = 0;
    };
    std::unordered_map<std::string, Matches> segments_;
};

void checkAnchorIn(const JSValue& anchor, const AnchorIndex& index);

// Steps of the speaker annotation: its assignments, then its labels.
void checkAssignments(const JSValue& speakerAnnotation, const SegmentMap& segments, const JSValue::Array& scoped,
                      const TranscriptDocumentReferences::SelectionCheck& checkSelection,
                      const TranscriptDocumentReferences::AttributionCheck& checkAttribution);
void checkLabels(const JSValue& speakerAnnotation, const JSValue& textRef, const JSValue& revision,
                 const TranscriptDocumentReferences::SelectionCheck& checkSelection);

}  // namespace orvane::transcript_references_detail
