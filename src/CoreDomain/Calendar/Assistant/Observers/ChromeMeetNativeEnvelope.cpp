#include "CoreDomain/Calendar/Assistant/Observers/ChromeMeetNativeEnvelope.hpp"

#include "CoreDomain/Calendar/Assistant/Observers/ChromeValues.hpp"
#include "CoreDomain/Calendar/CalendarValues.hpp"

namespace orvane {

namespace chrome_envelope_detail {

bool isProfileId(const std::string& text) {
    if (text.empty() || text.size() > 80) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

}  // namespace chrome_envelope_detail

std::optional<ChromeMeetNativeEnvelope> ChromeMeetNativeEnvelope::parsing(const JSValue* value) {
    const JSObject* object = CalendarValues::fields(
        value, {"schemaVersion", "profileId", "sequence", "observation", "documentId", "tabId"}, {});
    if (!object) return std::nullopt;
    if (object->get("schemaVersion")->number() != 1.0) return std::nullopt;
    const std::string* profile = object->get("profileId")->string();
    auto sequence = ChromeValues::nonnegativeInteger(object->get("sequence"));
    const std::string* document = object->get("documentId")->string();
    auto tab = ChromeValues::nonnegativeInteger(object->get("tabId"));
    if (!profile || !chrome_envelope_detail::isProfileId(*profile) || !sequence || !document ||
        !ChromeValues::isDocumentId(*document) || !tab)
        return std::nullopt;
    auto observation = MeetingObservation::parsing(object->get("observation"));
    if (!observation) return std::nullopt;
    return ChromeMeetNativeEnvelope{*profile, *sequence, std::move(*observation), *document, *tab};
}

bool ChromeMeetNativeEnvelope::valid(const MeetingObservation& observation, std::int64_t nowMs) {
    if (observation.surface != MeetingSurface::meetChrome || observation.applicationId != "com.google.Chrome")
        return false;
    // Subtraction in 64 bits cannot overflow: both sides are below 2^53.
    std::int64_t age = nowMs - observation.observedAtMs;
    if (age < 0 || age > freshnessMs) return false;
    using State = MeetingObservation::State;
    if (observation.state == State::joined || observation.state == State::ended)
        return observation.meetingKey && ChromeValues::isMeetKey(*observation.meetingKey) &&
               observation.callInstanceId && ChromeValues::isCallInstance(*observation.callInstanceId);
    return !observation.callInstanceId && !observation.meetingKey;
}

}  // namespace orvane
