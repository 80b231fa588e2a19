/*
 * Converts a SpeakerSpan to its JSON form and back. Reading stops at the first member of the wrong
 * shape by throwing SpeakerAnnotationsInvalid; members are not compared with each other, so a
 * start after its end is accepted.
 */
#include "CoreDomain/SpeakerAttribution/SpeakerSpan.hpp"

#include <cmath>

#include "CoreDomain/SpeakerAttribution/SpeakerAnnotationsInvalid.hpp"

namespace orvane {
namespace speaker_span_detail {

std::int64_t offset(const JSValue* value) {
    const auto number = JSValue::numberOf(value);
    // NaN and the infinities must be gone before the cast below, because converting a double that
    // does not fit the integer type is undefined. A value such as -3.7 becomes -3.
    if (!number || !std::isfinite(*number)) throw SpeakerAnnotationsInvalid();
    const double whole = std::trunc(*number);
    // 2^63 is exact as a double; every double below it fits.
    if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) throw SpeakerAnnotationsInvalid();
    return static_cast<std::int64_t>(whole);
}

// Unlike offset, this keeps the fraction and asks only that a number is there.
double number(const JSValue* value) {
    const auto number = JSValue::numberOf(value);
    if (!number) throw SpeakerAnnotationsInvalid();
    return *number;
}

}  // namespace speaker_span_detail

JSValue SpeakerSpan::json() const {
    return JSObject{{"textRange", JSObject{{"start", JSValue(start)}, {"end", JSValue(end)}}},
                    {"startMs", JSValue(startMs)},
                    {"endMs", JSValue(endMs)},
                    {"status", JSValue(rawValue(status))},
                    {"speakerId", speakerId ? JSValue(*speakerId) : JSValue(nullptr)}};
}

SpeakerSpan SpeakerSpan::parse(const JSValue& value) {
    using namespace speaker_span_detail;
    const JSValue* range = value["textRange"];
    if (!range || !range->object()) throw SpeakerAnnotationsInvalid();
    SpeakerSpan span;
    span.start = offset((*range)["start"]);
    span.end = offset((*range)["end"]);
    span.startMs = number(value["startMs"]);
    span.endMs = number(value["endMs"]);
    const JSValue* status = value["status"];
    const auto parsed = status && status->string() ? speakerStatus(*status->string()) : std::nullopt;
    if (!parsed) throw SpeakerAnnotationsInvalid();
    span.status = *parsed;
    const JSValue* speaker = value["speakerId"];
    // The member must be present: null leaves `speakerId` absent, while a missing member or any
    // other type is refused.
    if (!speaker || (!speaker->isNull() && !speaker->string())) throw SpeakerAnnotationsInvalid();
    if (speaker->string()) span.speakerId = *speaker->string();
    return span;
}

}  // namespace orvane
