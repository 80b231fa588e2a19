/*
 * Writes an annotation to JSON and reads it back. The two directions agree on what absence means:
 * a null speaker, no "spans" key, no "edited" key. Reading checks one member after another and
 * throws at the first that has the wrong shape, so a caller never receives a half-filled
 * annotation.
 */
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotation.hpp"

#include "CoreDomain/SpeakerAttribution/SpeakerAnnotationsInvalid.hpp"
#include "CoreJS/JSMember.hpp"

namespace orvane {

JSValue SpeakerAnnotation::json() const {
    // Absent spans and an empty list are different states: the first prints no key, the second
    // prints an empty array.
    std::optional<JSValue> spanList;
    if (spans) {
        JSValue::Array items;
        items.reserve(spans->size());
        for (const SpeakerSpan& span : *spans) items.push_back(span.json());
        spanList = JSValue(std::move(items));
    }
    return JSMember::object({{"source", JSValue(source)},
                             {"segmentId", JSValue(segmentId)},
                             {"startMs", JSValue(startMs)},
                             {"endMs", JSValue(endMs)},
                             {"status", JSValue(rawValue(status))},
                             {"speakerId", speakerId ? JSValue(*speakerId) : JSValue(nullptr)},
                             {"spans", std::move(spanList)},
                             {"edited", edited ? std::optional<JSValue>(JSValue(true)) : std::nullopt}});
}

SpeakerAnnotation SpeakerAnnotation::parse(const JSValue& value) {
    if (!value.object()) throw SpeakerAnnotationsInvalid();
    // The reference points into value, so it is valid only while value lives; the assignments
    // below copy the text out.
    const auto text = [&](const char* key) -> const std::string& {
        const JSValue* member = value[key];
        if (!member || !member->string()) throw SpeakerAnnotationsInvalid();
        return *member->string();
    };
    const auto number = [&](const char* key) {
        const auto n = value.numberMember(key);
        if (!n) throw SpeakerAnnotationsInvalid();
        return *n;
    };
    SpeakerAnnotation annotation;
    annotation.source = text("source");
    annotation.segmentId = text("segmentId");
    annotation.startMs = number("startMs");
    annotation.endMs = number("endMs");
    const auto status = speakerStatus(text("status"));
    if (!status) throw SpeakerAnnotationsInvalid();
    annotation.status = *status;
    const JSValue* speaker = value["speakerId"];
    // A missing key is a null pointer here and throws; a JSON null passes and leaves speakerId
    // empty.
    if (!speaker || (!speaker->isNull() && !speaker->string())) throw SpeakerAnnotationsInvalid();
    if (speaker->string()) annotation.speakerId = *speaker->string();
    const JSValue* edited = value["edited"];
    annotation.edited = edited && edited->boolean().value_or(false);
    if (const JSValue* spans = value["spans"]) {
        if (!spans->array()) throw SpeakerAnnotationsInvalid();
        // Created before the loop, so an empty array still reads back as present spans.
        std::vector<SpeakerSpan>& out = annotation.spans.emplace();
        out.reserve(spans->array()->size());
        for (const JSValue& span : *spans->array()) out.push_back(SpeakerSpan::parse(span));
    }
    return annotation;
}

// SpeakerIntroductions::names writes this same text by hand to look up passages, so a change of
// format must be made there too.
std::string SpeakerAnnotation::key() const { return source + ":" + segmentId; }

}  // namespace orvane
