#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Calendar/Assistant/MeetingSurface.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// One reading of a meeting surface. Every source of readings passes through
// the strict JSON form, so a port's value meets the same checks as a reply.
struct MeetingObservation {
    enum class State { joined, ended, idle, unknown, unavailable };
    enum class Evidence { joinedControl, endedControl, idleControl, detectorUnavailable, ambiguous, heartbeatLost };

    MeetingSurface surface = MeetingSurface::meetChrome;
    // Bundle identifier of the application read.
    std::string applicationId;
    State state = State::unavailable;
    std::optional<std::string> callInstanceId;
    // As seen, not normalized.
    std::optional<std::string> meetingKey;
    std::int64_t observedAtMs = 0;
    Evidence evidence = Evidence::detectorUnavailable;

    static std::string_view rawValue(State state) noexcept;
    static std::string_view rawValue(Evidence evidence) noexcept;
    static std::optional<State> stateFromRawValue(std::string_view text) noexcept;
    static std::optional<Evidence> evidenceFromRawValue(std::string_view text) noexcept;

    // The surface was not readable; the surface's own application unless given.
    static MeetingObservation unavailable(MeetingSurface surface, std::optional<std::string> applicationId,
                                          std::int64_t at);
    // Nothing on any failure, the consistency rule included.
    static std::optional<MeetingObservation> parsing(const JSValue* value);

    // Joined and ended readings name their call; idle ones name nothing; the
    // undecided states carry any identifiers.
    bool consistent() const noexcept;
    // The eight keys in order; absent identifiers as null.
    JSValue json() const;
    // "<surface>:<callInstanceId>".
    std::optional<std::string> callId() const;
    // Same state, identifiers, application and evidence; surface and time
    // are not compared.
    bool sameSemantics(const MeetingObservation& other) const;

    friend bool operator==(const MeetingObservation&, const MeetingObservation&) = default;
};

}  // namespace orvane
