/*
 * Gives each attempt state a fixed spelling and writes an attempt as a JSON object. The store
 * writes these spellings to its file and reads them back through stateNamed, so changing one makes
 * files that hold the old word unreadable.
 */
#include "CoreDomain/Calendar/Assistant/MeetingAutomationAttempt.hpp"

namespace orvane {

std::string_view MeetingAutomationAttempt::text(State state) noexcept {
    switch (state) {
        case State::claimed:
            return "claimed";
        case State::recording:
            return "recording";
        case State::saved:
            return "saved";
        case State::manualStop:
            return "manual-stop";
        case State::failed:
            return "failed";
        case State::interrupted:
            return "interrupted";
    }
    // Reached only by a value outside the enumerators.
    return "failed";
}

// Searches by way of text, so the spellings live in one place; a new state must also join
// allStates to be found. The match is exact: "Saved" gives nothing.
std::optional<MeetingAutomationAttempt::State> MeetingAutomationAttempt::stateNamed(std::string_view text) noexcept {
    for (auto candidate : allStates)
        if (MeetingAutomationAttempt::text(candidate) == text) return candidate;
    return std::nullopt;
}

JSValue MeetingAutomationAttempt::json() const {
    // Every attempt shares one key list; a file of thousands of attempts is
    // printed without building the keys again for each.
    static const JSObject shape{{"calendarId", JSValue()},
                                {"seriesId", JSValue()},
                                {"occurrenceStartMs", JSValue()},
                                {"state", JSValue()},
                                {"updatedAtMs", JSValue()}};
    // The copy starts with all five keys, so the get calls below find their slot and can be
    // dereferenced.
    JSObject object = shape;
    *object.get("calendarId") = JSValue(identity.calendarId);
    *object.get("seriesId") = JSValue(identity.seriesId);
    *object.get("occurrenceStartMs") = JSValue(identity.occurrenceStartMs);
    *object.get("state") = JSValue(text(state));
    *object.get("updatedAtMs") = JSValue(updatedAtMs);
    return JSValue(std::move(object));
}

}  // namespace orvane
