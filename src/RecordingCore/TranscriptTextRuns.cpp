/*
 * Writes, reads and compares text runs, and checks a segment's run list against the segment's text
 * and time span. The check is one pass in list order that carries the last text end and the last
 * start and end times forward. Text ranges may therefore leave gaps but not overlap, while time
 * ranges may overlap as long as neither bound goes back. fromJSON applies none of these rules;
 * they hold only after validTextRuns has passed the finished segment.
 */
#include "RecordingCore/TranscriptTextRuns.hpp"

#include <cmath>
#include <unordered_set>
#include <vector>

#include "RecordingCore/RecordingJSON.hpp"
#include "RecordingCore/RecordingText.hpp"
#include "RecordingCore/SavedTranscript.hpp"

namespace orvane {

using Run = OrvaneTranscriptTextRunAlignment;

// Written out rather than defaulted, because a defaulted operator would compare origin with
// std::string's own == and bypass canonicallyEqual.
bool operator==(const Run::Timing& a, const Run::Timing& b) {
    return a.meetingRange == b.meetingRange && canonicallyEqual(a.origin, b.origin);
}

bool operator==(const Run::Confidence& a, const Run::Confidence& b) {
    return a.value == b.value && a.scale == b.scale && canonicallyEqual(a.kind, b.kind);
}

bool operator==(const Run& a, const Run& b) {
    return canonicallyEqual(a.id_, b.id_) && a.textRange_ == b.textRange_ && a.timing_ == b.timing_ &&
           a.confidence_ == b.confidence_;
}

std::string Run::jsonText() const {
    using namespace recordingjson;
    // Inner objects are finished before the outer one is written, because add takes a value that
    // is already JSON text.
    ObjectWriter range;
    range.add("start", integer(textRange_.start));
    range.add("end", integer(textRange_.end));

    ObjectWriter meetingRange;
    meetingRange.add("startMs", number(timing_.meetingRange.startMs));
    meetingRange.add("endMs", number(timing_.meetingRange.endMs));
    ObjectWriter timing;
    timing.add("meetingRange", meetingRange.finish());
    timing.add("origin", text(timing_.origin));

    // An absent confidence, or an absent scale within a present one, keeps its key and is written
    // as null. fromJSON asks for both through nullable and leaves the field empty when it gets no
    // pointer.
    std::string confidence = "null";
    if (confidence_) {
        std::string scale = "null";
        if (confidence_->scale) {
            ObjectWriter scaleWriter;
            scaleWriter.add("minimum", number(confidence_->scale->minimum));
            scaleWriter.add("maximum", number(confidence_->scale->maximum));
            scale = scaleWriter.finish();
        }
        ObjectWriter confidenceWriter;
        confidenceWriter.add("value", number(confidence_->value));
        confidenceWriter.add("scale", std::move(scale));
        confidenceWriter.add("kind", text(confidence_->kind));
        confidence = confidenceWriter.finish();
    }

    ObjectWriter writer;
    writer.add("id", text(id_));
    writer.add("textRange", range.finish());
    writer.add("timing", timing.finish());
    writer.add("confidence", std::move(confidence));
    return writer.finish();
}

Run Run::fromJSON(const JSValue& value) {
    using recordingjson::ObjectReader;
    const ObjectReader reader(value, "OrvaneTranscriptTextRunAlignment");
    std::string id = reader.text("id");

    const ObjectReader rangeReader(reader.value("textRange"), "TextRange");
    // Parts of a braced initializer are evaluated left to right, so start is read before end.
    TextRange range{rangeReader.integer("start"), rangeReader.integer("end")};

    const ObjectReader timingReader(reader.value("timing"), "Timing");
    const ObjectReader meetingReader(timingReader.value("meetingRange"), "TimeRange");
    Timing timing{TimeRange{meetingReader.number("startMs"), meetingReader.number("endMs")},
                  timingReader.text("origin")};

    std::optional<Confidence> confidence;
    if (const JSValue* found = reader.nullable("confidence")) {
        const ObjectReader confidenceReader(*found, "Confidence");
        Confidence c;
        c.value = confidenceReader.number("value");
        if (const JSValue* scale = confidenceReader.nullable("scale")) {
            const ObjectReader scaleReader(*scale, "Scale");
            c.scale = Confidence::Scale{scaleReader.number("minimum"), scaleReader.number("maximum")};
        }
        c.kind = confidenceReader.text("kind");
        confidence = std::move(c);
    }
    return Run(std::move(id), range, std::move(timing), std::move(confidence));
}

namespace OrvaneTranscriptValidation {
namespace {

// UTF-16 writes a character above U+FFFF as a high unit followed by a low one: U+1F600 is D83D
// DE00.
bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A cut at `at` (0 < at < L) lands between the halves of one surrogate pair.
bool splitsPair(const std::vector<char16_t>& units, std::int64_t at) {
    // With the units 0061 D83D DE00, a cut at 2 has D83D before it and DE00 after it and splits
    // the pair; a cut at 1 does not. Both neighbours are read, so 0 and the length would index
    // outside the vector.
    const auto i = static_cast<std::size_t>(at);
    return isHighSurrogate(units[i - 1]) && isLowSurrogate(units[i]);
}

bool validConfidence(const Run::Confidence& confidence) {
    if (!std::isfinite(confidence.value)) return false;
    if (confidence.kind != "recognition" && confidence.kind != "alignment" && confidence.kind != "speaker")
        return false;
    if (const auto& scale = confidence.scale) {
        if (!std::isfinite(scale->minimum) || !std::isfinite(scale->maximum)) return false;
        // A scale of zero width is refused.
        if (!(scale->minimum < scale->maximum)) return false;
        // Both bounds are inclusive: on a scale of 0 to 1 the values 0 and 1 pass and 1.2 fails.
        // Without a scale, any finite value passes.
        if (confidence.value < scale->minimum || confidence.value > scale->maximum) return false;
    }
    return true;
}

}  // namespace

bool validTextRuns(const OrvaneTranscriptSegment& segment) {
    const auto& runs = segment.textRuns();
    if (!runs) return true;
    if (runs->empty() || runs->size() > maximumTextRuns) return false;

    const std::vector<char16_t> units = recordingtext::utf16Units(segment.text());
    const auto length = static_cast<std::int64_t>(units.size());
    std::int64_t previousEnd = 0;
    // Starting from the segment's own start lets the first run go through the same comparisons as
    // later ones, so it cannot begin before the segment.
    double previousStartMs = segment.startMs();
    double previousEndMs = segment.startMs();
    std::unordered_set<std::string> seen;
    seen.reserve(runs->size());

    for (const Run& run : *runs) {
        const std::int64_t idLength = utf16Length(run.id());
        if (idLength == 0 || idLength > 1000) return false;
        // Uniqueness goes by canonical key, so two ids with different bytes but the same key count
        // as duplicates.
        if (!seen.insert(recordingtext::canonicalKey(run.id())).second) return false;

        const std::int64_t s = run.textRange().start;
        const std::int64_t e = run.textRange().end;
        // In a text of 10 units, [0,4) then [6,10) passes with a gap, while [3,7) after [0,4)
        // fails because 3 < 4. As previousEnd begins at 0, this also refuses negative positions
        // before they are used as indexes.
        if (s < previousEnd || s >= e || e > length) return false;
        if (s != 0 && s != length && splitsPair(units, s)) return false;
        // No test against 0 is needed here, since e > s >= 0.
        if (e != length && splitsPair(units, e)) return false;

        const double a = run.timing().meetingRange.startMs;
        const double b = run.timing().meetingRange.endMs;
        if (!std::isfinite(a) || !std::isfinite(b)) return false;
        // After a run at 100 to 300 ms, one at 200 to 400 passes, but one at 200 to 250 fails
        // because its end goes back. The negated form also refuses when the segment's start is
        // NaN, as such comparisons are false.
        if (!(a >= previousStartMs) || !(b >= previousEndMs)) return false;
        if (!(a < b) || !(b <= segment.endMs())) return false;
        if (run.timing().origin != "recognizer") return false;
        if (run.confidence() && !validConfidence(*run.confidence())) return false;

        previousEnd = e;
        previousStartMs = a;
        previousEndMs = b;
    }
    return true;
}

}  // namespace OrvaneTranscriptValidation
}  // namespace orvane
