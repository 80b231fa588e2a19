#include "CoreDomain/SpeakerAttribution/SpeakerSegment.hpp"

#include <cmath>

#include "CoreDomain/Transcripts/TranscriptSegments.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

SpeakerSegment SpeakerSegment::parse(const JSValue& segment) {
    SpeakerSegment passage;
    passage.json = TranscriptSegments::validate(segment);
    const JSValue& json = passage.json;
    passage.id = *json["id"]->string();
    passage.source = *json["source"]->string();
    passage.startMs = *json["startMs"]->number();
    passage.endMs = *json["endMs"]->number();
    passage.text = *json["text"]->string();
    passage.units = JSText::units(passage.text);
    passage.isFinal = *json["isFinal"]->boolean();
    if (const JSValue* timing = json["timingSource"]; timing && timing->string()) passage.timingSource = *timing->string();
    if (const JSValue* runs = json["textRuns"]; runs && runs->array()) {
        std::vector<Run>& out = passage.textRuns.emplace();
        out.reserve(runs->array()->size());
        for (const JSValue& run : *runs->array()) {
            const JSValue& range = *run["textRange"];
            const JSValue& meetingRange = *(*run["timing"])["meetingRange"];
            out.push_back(Run{static_cast<std::int64_t>(std::trunc(*range["start"]->number())),
                              static_cast<std::int64_t>(std::trunc(*range["end"]->number())),
                              *meetingRange["startMs"]->number(), *meetingRange["endMs"]->number(), meetingRange});
        }
    }
    return passage;
}

std::string SpeakerSegment::key() const { return source + ":" + id; }

}  // namespace orvane
