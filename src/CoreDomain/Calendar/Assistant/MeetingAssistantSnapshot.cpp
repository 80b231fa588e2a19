/*
 * Turns the assistant's state into one JSON object and tells whether two states differ in
 * substance. The nested values write and compare themselves, so a change to their own json or
 * equality shows up here. A field added to the struct needs a place in both functions, or it is
 * missing from the output or its changes go unnoticed.
 */
#include "CoreDomain/Calendar/Assistant/MeetingAssistantSnapshot.hpp"

#include <utility>

namespace orvane {

namespace {

// Takes a callable because the optionals hold different types, some with a json method and some
// plain text; it runs only when a value is present.
template <typename T, typename Write>
JSValue orNull(const std::optional<T>& value, Write write) {
    return value ? write(*value) : JSValue(nullptr);
}

}  // namespace

JSValue MeetingAssistantSnapshot::json() const {
    JSValue::Array attemptList;
    attemptList.reserve(attempts.size());
    for (const auto& attempt : attempts) attemptList.push_back(attempt.json());
    return JSValue::obj({
        {"revision", revision},
        {"preferences", preferences.json()},
        {"status", status},
        {"calendarStatus", calendarStatus},
        {"recordingPhase", recordingPhase},
        {"activeCallId", orNull(activeCallId, [](const std::string& id) { return JSValue(id); })},
        {"startSuggestion", orNull(startSuggestion, [](const auto& s) { return s.json(); })},
        {"stopCountdown", orNull(stopCountdown,
                                 [](const auto& stop) {
                                     return JSValue::obj({{"callId", stop.callId}, {"deadlineMs", stop.deadlineMs}});
                                 })},
        {"error", orNull(error, [](const std::string& text) { return JSValue(text); })},
        {"attempts", JSValue(std::move(attemptList))},
        {"activeOccurrence", orNull(activeOccurrence, [](const auto& identity) { return identity.json(); })},
    });
}

// The attempts come last, so a difference in a short field ends the chain before the long history
// is walked.
bool MeetingAssistantSnapshot::sameContent(const MeetingAssistantSnapshot& other) const {
    // Field by field: a copy would duplicate the attempt history on every pass.
    return preferences == other.preferences && status == other.status && calendarStatus == other.calendarStatus &&
           recordingPhase == other.recordingPhase && activeCallId == other.activeCallId &&
           startSuggestion == other.startSuggestion && stopCountdown == other.stopCountdown && error == other.error &&
           activeOccurrence == other.activeOccurrence && attempts == other.attempts;
}

}  // namespace orvane
