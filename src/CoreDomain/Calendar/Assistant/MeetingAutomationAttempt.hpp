#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "CoreDomain/Calendar/Assistant/MeetingOccurrenceIdentity.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Where the automatic (or reserved manual) recording of one occurrence stands.
struct MeetingAutomationAttempt {
    enum class State { claimed, recording, saved, manualStop, failed, interrupted };
    static constexpr std::array<State, 6> allStates{State::claimed,    State::recording, State::saved,
                                                    State::manualStop, State::failed,    State::interrupted};

    MeetingOccurrenceIdentity identity;
    State state = State::claimed;
    // Of the last change, as the caller gave it.
    std::int64_t updatedAtMs = 0;

    static std::string_view text(State state) noexcept;
    static std::optional<State> stateNamed(std::string_view text) noexcept;

    // {"calendarId", "seriesId", "occurrenceStartMs", "state", "updatedAtMs"}.
    JSValue json() const;

    friend bool operator==(const MeetingAutomationAttempt&, const MeetingAutomationAttempt&) = default;
};

}  // namespace orvane
