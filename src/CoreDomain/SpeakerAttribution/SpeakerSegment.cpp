#include "CoreDomain/SpeakerAttribution/SpeakerSegment.hpp"

#include <cmath>

#include "CoreDomain/Transcripts/TranscriptSegments.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

// The members read from a validated segment.
SpeakerSegment speakerSegmentFromValidated(JSValue validated, bool withUnits = true) {
    SpeakerSegment passage;
    passage.json = std::move(validated);
    const JSValue& json = passage.json;
    passage.id = *json["id"]->string();
    passage.source = *json["source"]->string();
    passage.startMs = *json["startMs"]->number();
    passage.endMs = *json["endMs"]->number();
    passage.text = *json["text"]->string();
    if (withUnits) passage.units = JSText::units(passage.text);
    passage.isFinal = *json["isFinal"]->boolean();
    if (const JSValue* timing = json["timingSource"]; timing && timing->string())
        passage.timingSource = *timing->string();
    if (const JSValue* runs = json["textRuns"]; runs && runs->array()) {
        std::vector<SpeakerSegment::Run>& out = passage.textRuns.emplace();
        out.reserve(runs->array()->size());
        for (const JSValue& run : *runs->array()) {
            const JSValue& range = *run["textRange"];
            const JSValue& meetingRange = *(*run["timing"])["meetingRange"];
            out.push_back(SpeakerSegment::Run{static_cast<std::int64_t>(std::trunc(*range["start"]->number())),
                                              static_cast<std::int64_t>(std::trunc(*range["end"]->number())),
                                              *meetingRange["startMs"]->number(), *meetingRange["endMs"]->number(),
                                              meetingRange});
        }
    }
    return passage;
}

}  // namespace

SpeakerSegment SpeakerSegment::parse(const JSValue& segment) {
    return speakerSegmentFromValidated(TranscriptSegments::validate(segment));
}

SpeakerSegment SpeakerSegment::parse(JSValue&& segment) {
    std::optional<JSValue> rebuilt = TranscriptSegments::check(segment);
    return speakerSegmentFromValidated(rebuilt ? std::move(*rebuilt) : std::move(segment));
}

std::string SpeakerSegment::key() const { return source + ":" + id; }

}  // namespace orvane

namespace orvane {

SpeakerSegment SpeakerSegment::parseWithoutUnits(JSValue&& segment) {
    std::optional<JSValue> rebuilt = TranscriptSegments::check(segment);
    return speakerSegmentFromValidated(rebuilt ? std::move(*rebuilt) : std::move(segment), false);
}

SpeakerSegment SpeakerSegment::checkedWithoutUnits(JSValue&& segment) {
    return speakerSegmentFromValidated(std::move(segment), false);
}

}  // namespace orvane
