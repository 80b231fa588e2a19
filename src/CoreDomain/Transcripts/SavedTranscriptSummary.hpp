#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// What a meeting listing keeps of a saved transcript that
// SavedTranscript::parse accepts.
struct SavedTranscriptSummary {
    // One segment as SavedTranscript::parse returns it, for a caller that
    // reads the segments without the value. The reader follows no word or
    // text-run alignment, so these members are all a segment it decides has.
    struct Segment {
        std::string id;
        std::string source;
        double startMs = 0;
        double endMs = 0;
        std::string text;
        bool isFinal = false;
        std::optional<std::string> timingSource;

        bool operator==(const Segment&) const = default;
    };

    // A segment as views into the bytes given to scan, for a caller that
    // only reads them while it holds those bytes.
    struct SegmentView {
        std::string_view id;
        bool systemAudio = false;
        double startMs = 0;
        double endMs = 0;
        std::string_view text;
        bool isFinal = false;
        std::string_view timingSource;  // empty when absent

        std::string_view source() const noexcept { return systemAudio ? "system-audio" : "microphone"; }
        // The segment scan keeping segments gives for the same bytes.
        Segment segment() const;
    };
    enum class Kept { none, segments, views };

    std::string sessionId;
    // "status" is "incomplete".
    bool incomplete = false;
    // Every segment final (none at all counts as all).
    bool allFinal = true;
    // SavedTranscript::spokenSegmentCount.
    std::size_t spokenSegments = 0;
    // "message", when the transcript has one.
    std::optional<std::string> message;
    // In the file's order; filled only by scan keeping segments.
    std::vector<Segment> segments;
    // In the file's order; filled only by scan keeping views.
    std::vector<SegmentView> views;

    // Of a transcript SavedTranscript::parse returned.
    static SavedTranscriptSummary of(const JSValue& transcript);

    // Straight from the bytes of a "transcript.json" without building its
    // value. Present only when JSValue::parse and SavedTranscript::parse both
    // accept the bytes, and then equal to of() of what they return. Absent for
    // every refused file and for what this reader does not follow (escaped or
    // non-ASCII member names and ids, repeated or unknown members, word and
    // text-run alignments): the caller then takes the full path, which decides.
    // It keeps the segments, views of them or neither. Views are taken only
    // of texts written without escapes: a file with an escaped segment text
    // is then left to the full path.
    static std::optional<SavedTranscriptSummary> scan(std::string_view bytes, Kept kept = Kept::none);
};

}  // namespace orvane
