/*
 * Turns the JSON of one transcript segment into a SpeakerSegment. Each entry point ends in the
 * same reader; they differ in whether TranscriptSegments looks at the JSON first and whether the
 * text is widened to UTF-16 units. The reader dereferences the six required members without
 * testing them, so the entry points that skip the check must be given a segment that has already
 * passed it.
 */
#include "CoreDomain/SpeakerAttribution/SpeakerSegment.hpp"

#include <cmath>

#include "CoreDomain/Transcripts/TranscriptSegments.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

// The members read from a validated segment.
SpeakerSegment speakerSegmentFromValidated(JSValue validated, bool withUnits = true) {
    SpeakerSegment passage;
    // The JSON moves in first and is read from its new place, so the strings below are copies and
    // the object keeps its members.
    passage.json = std::move(validated);
    // A validated segment holds its members in the normalized order: the
    // six it must have first, and nothing more when it has six.
    const JSObject& json = *passage.json.object();
    passage.id = *json.get("id", 0)->string();
    passage.source = *json.get("source", 1)->string();
    passage.startMs = *json.get("startMs", 2)->number();
    passage.endMs = *json.get("endMs", 3)->number();
    passage.text = *json.get("text", 4)->string();
    if (withUnits) passage.units = JSText::units(passage.text);
    passage.isFinal = *json.get("isFinal", 5)->boolean();
    if (json.count() == 6) return passage;
    if (const JSValue* timing = json.get("timingSource"); timing && timing->string())
        passage.timingSource = *timing->string();
    if (const JSValue* runs = json.get("textRuns"); runs && runs->array()) {
        std::vector<SpeakerSegment::Run>& out = passage.textRuns.emplace();
        out.reserve(runs->array()->size());
        for (const JSValue& run : *runs->array()) {
            const JSValue& range = *run["textRange"];
            const JSValue& meetingRange = *(*run["timing"])["meetingRange"];
            // Offsets are cut toward zero, so 4.9 becomes 4, while the meeting times keep their
            // fractions.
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
    // The check gives back a value only when it had to rebuild the segment; otherwise the caller's
    // own object is moved in.
    return speakerSegmentFromValidated(rebuilt ? std::move(*rebuilt) : std::move(segment));
}

// Source "mic" and id "7" give "mic:7", the form under which annotations are matched to their
// passage.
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

SpeakerSegment SpeakerSegment::checked(JSValue&& segment) { return speakerSegmentFromValidated(std::move(segment)); }

}  // namespace orvane
