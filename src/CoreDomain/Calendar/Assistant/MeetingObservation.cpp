#include "CoreDomain/Calendar/Assistant/MeetingObservation.hpp"

#include <array>
#include <utility>

#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreDomain/Calendar/CaseTexts.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace meeting_observation_detail {

constexpr std::array<std::string_view, 5> stateTexts{"joined", "ended", "idle", "unknown", "unavailable"};
constexpr std::array<std::string_view, 6> evidenceTexts{"joined-control",       "ended-control", "idle-control",
                                                        "detector-unavailable", "ambiguous",     "heartbeat-lost"};

// Null is absent; an identifier is kept; anything else fails.
bool optionalIdentifier(const JSValue* value, std::optional<std::string>& into) {
    if (value->isNull()) return true;
    into = CalendarValues::identifier(value);
    return into.has_value();
}

JSValue optionalText(const std::optional<std::string>& text) { return text ? JSValue(*text) : JSValue(nullptr); }

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b ? canonicallyEqual(*a, *b) : !a && !b;
}

}  // namespace meeting_observation_detail

std::string_view MeetingObservation::rawValue(State state) noexcept {
    return meeting_observation_detail::stateTexts[static_cast<std::size_t>(state)];
}

std::string_view MeetingObservation::rawValue(Evidence evidence) noexcept {
    return meeting_observation_detail::evidenceTexts[static_cast<std::size_t>(evidence)];
}

std::optional<MeetingObservation::State> MeetingObservation::stateFromRawValue(std::string_view text) noexcept {
    return caseNamed<State>(meeting_observation_detail::stateTexts, text);
}

std::optional<MeetingObservation::Evidence> MeetingObservation::evidenceFromRawValue(std::string_view text) noexcept {
    return caseNamed<Evidence>(meeting_observation_detail::evidenceTexts, text);
}

MeetingObservation MeetingObservation::unavailable(MeetingSurface surface, std::optional<std::string> applicationId,
                                                   std::int64_t at) {
    return {surface,
            applicationId ? std::move(*applicationId) : std::string(orvane::applicationId(surface)),
            State::unavailable,
            std::nullopt,
            std::nullopt,
            at,
            Evidence::detectorUnavailable};
}

bool MeetingObservation::consistent() const noexcept {
    switch (state) {
        case State::joined:
            return callInstanceId.has_value() && evidence == Evidence::joinedControl;
        case State::ended:
            return callInstanceId.has_value() && evidence == Evidence::endedControl;
        case State::idle:
            return !callInstanceId && !meetingKey && evidence == Evidence::idleControl;
        case State::unknown:
        case State::unavailable:
            return evidence == Evidence::detectorUnavailable || evidence == Evidence::ambiguous ||
                   evidence == Evidence::heartbeatLost;
    }
    return false;
}

std::optional<MeetingObservation> MeetingObservation::parsing(const JSValue* value) {
    using namespace meeting_observation_detail;
    const JSObject* object = CalendarValues::fields(value,
                                                    {"schemaVersion", "surface", "applicationId", "state",
                                                     "callInstanceId", "meetingKey", "observedAtMs", "evidence"},
                                                    {});
    if (!object) return std::nullopt;
    const JSValue& json = *value;
    auto version = json["schemaVersion"]->number();
    if (!version || *version != 1) return std::nullopt;
    const std::string* surfaceText = json["surface"]->string();
    auto surface = surfaceText ? meetingSurfaceFromRawValue(*surfaceText) : std::nullopt;
    if (!surface) return std::nullopt;
    auto application = CalendarValues::identifier(json["applicationId"]);
    if (!application) return std::nullopt;
    const std::string* stateText = json["state"]->string();
    auto state = stateText ? stateFromRawValue(*stateText) : std::nullopt;
    if (!state) return std::nullopt;
    auto observedAt = CalendarValues::epochMs(json["observedAtMs"]);
    if (!observedAt) return std::nullopt;
    const std::string* evidenceText = json["evidence"]->string();
    auto evidence = evidenceText ? evidenceFromRawValue(*evidenceText) : std::nullopt;
    if (!evidence) return std::nullopt;
    MeetingObservation observation{*surface, std::move(*application), *state, std::nullopt, std::nullopt, *observedAt,
                                   *evidence};
    if (!optionalIdentifier(json["callInstanceId"], observation.callInstanceId) ||
        !optionalIdentifier(json["meetingKey"], observation.meetingKey) || !observation.consistent())
        return std::nullopt;
    return observation;
}

JSValue MeetingObservation::json() const {
    using meeting_observation_detail::optionalText;
    return JSValue::obj({{"schemaVersion", JSValue(1)},
                         {"surface", JSValue(orvane::rawValue(surface))},
                         {"applicationId", JSValue(applicationId)},
                         {"state", JSValue(rawValue(state))},
                         {"callInstanceId", optionalText(callInstanceId)},
                         {"meetingKey", optionalText(meetingKey)},
                         {"observedAtMs", JSValue(observedAtMs)},
                         {"evidence", JSValue(rawValue(evidence))}});
}

std::optional<std::string> MeetingObservation::callId() const {
    if (!callInstanceId) return std::nullopt;
    std::string id(orvane::rawValue(surface));
    id.push_back(':');
    id.append(*callInstanceId);
    return id;
}

bool MeetingObservation::sameSemantics(const MeetingObservation& other) const {
    using meeting_observation_detail::sameOptionalText;
    return state == other.state && evidence == other.evidence && canonicallyEqual(applicationId, other.applicationId) &&
           sameOptionalText(callInstanceId, other.callInstanceId) && sameOptionalText(meetingKey, other.meetingKey);
}

}  // namespace orvane
