#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// One saved transcript passage prepared for speaker work. Offsets index
// `units`, the UTF-16 code units of `text`.
struct SpeakerSegment {
    // One timed stretch of the passage's text: UTF-16 offsets [start, end).
    struct Run {
        std::int64_t start = 0;
        std::int64_t end = 0;
        double startMs = 0;
        double endMs = 0;
        JSValue meetingRange;  // "timing"."meetingRange" as it is

        bool operator==(const Run&) const = default;
    };

    JSValue json;  // the validated segment, to re-emit unchanged
    std::string id;
    std::string source;
    double startMs = 0;
    double endMs = 0;
    std::string text;
    std::u16string units;
    bool isFinal = false;
    std::optional<std::string> timingSource;
    // Absent without "textRuns"; an empty array gives an empty list.
    std::optional<std::vector<Run>> textRuns;

    // Validates the saved segment first (its TranscriptDataError passes
    // through unchanged), then reads the validated copy.
    static SpeakerSegment parse(const JSValue& segment);
    // The same, taking the segment's members instead of copying them when it
    // is already in normalized form.
    static SpeakerSegment parse(JSValue&& segment);
    // The same with `units` left empty, for a caller that widens the text
    // only when it needs the units.
    static SpeakerSegment parseWithoutUnits(JSValue&& segment);
    // parseWithoutUnits of a segment that TranscriptSegments::check has
    // already let through or rebuilt, as SavedTranscript::parse returns its
    // segments: checking it again would find nothing and change nothing.
    static SpeakerSegment checkedWithoutUnits(JSValue&& segment);
    // The same with its units.
    static SpeakerSegment checked(JSValue&& segment);

    // source + ":" + id.
    std::string key() const;
};

}  // namespace orvane
