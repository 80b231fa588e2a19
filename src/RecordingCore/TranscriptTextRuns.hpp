#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

class JSValue;
class OrvaneTranscriptSegment;

// Ties a stretch of a segment's text to the meeting time in which it was heard.
class OrvaneTranscriptTextRunAlignment {
public:
    // Half-open range of UTF-16 code units of the segment's text.
    struct TextRange {
        std::int64_t start = 0;
        std::int64_t end = 0;
        friend bool operator==(const TextRange&, const TextRange&) = default;
    };
    struct TimeRange {
        double startMs = 0;
        double endMs = 0;
        friend bool operator==(const TimeRange&, const TimeRange&) = default;
    };
    struct Timing {
        TimeRange meetingRange;
        std::string origin;
        friend bool operator==(const Timing& a, const Timing& b);
    };
    struct Confidence {
        struct Scale {
            double minimum = 0;
            double maximum = 0;
            friend bool operator==(const Scale&, const Scale&) = default;
        };
        double value = 0;
        std::optional<Scale> scale;
        std::string kind;
        friend bool operator==(const Confidence& a, const Confidence& b);
    };

    OrvaneTranscriptTextRunAlignment(std::string id, TextRange textRange, Timing timing,
                                     std::optional<Confidence> confidence)
        : id_(std::move(id)), textRange_(textRange), timing_(std::move(timing)), confidence_(std::move(confidence)) {}

    const std::string& id() const { return id_; }
    const TextRange& textRange() const { return textRange_; }
    const Timing& timing() const { return timing_; }
    const std::optional<Confidence>& confidence() const { return confidence_; }

    std::string jsonText() const;
    static OrvaneTranscriptTextRunAlignment fromJSON(const JSValue& value);

    friend bool operator==(const OrvaneTranscriptTextRunAlignment& a, const OrvaneTranscriptTextRunAlignment& b);

private:
    std::string id_;
    TextRange textRange_;
    Timing timing_;
    std::optional<Confidence> confidence_;
};

namespace OrvaneTranscriptValidation {

inline constexpr std::size_t maximumTextRuns = 32'768;

// Whether the segment's runs are consistent with its text and times; a segment
// without runs passes, an empty list does not.
bool validTextRuns(const OrvaneTranscriptSegment& segment);

}  // namespace OrvaneTranscriptValidation
}  // namespace orvane
