/*
 * Turns one cited passage into a JSON object, treating its two optional fields differently: a
 * missing speaker is written as null, while a missing range is passed as an empty optional,
 * dropping the key.
 */
#include "CoreDomain/SpeakerAttribution/NamePassage.hpp"

namespace orvane {

JSValue NamePassage::json() const {
    std::optional<JSValue> range;
    if (textRange) range = JSValue(JSObject{{"start", JSValue(textRange->start)}, {"end", JSValue(textRange->end)}});
    return JSObject{{"source", JSValue(source)},
                    {"segmentId", JSValue(segmentId)},
                    {"speakerId", speakerId ? JSValue(*speakerId) : JSValue(nullptr)},
                    {"startMs", JSValue(startMs)},
                    {"endMs", JSValue(endMs)},
                    {"text", JSValue(text)},
                    {"textRange", std::move(range)}};
}

}  // namespace orvane
