#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "CoreDomain/Calendar/Assistant/MeetingObservation.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingOccurrenceIdentity.hpp"
#include "CoreDomain/Calendar/Assistant/ValidatedMeetingDetection.hpp"
#include "CoreDomain/Calendar/CalendarOccurrence.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The meeting assistant's decisions: from what it remembers and what it sees
// now, when to offer a recording, start one for a calendar meeting, count down
// and stop. Pure: the caller passes the clock and everything else.
namespace MeetingAssistancePolicy {

inline constexpr std::int64_t observationFreshnessMs = 15'000;
inline constexpr std::int64_t stopCountdownMs = 30'000;
inline constexpr std::int64_t automaticStartEarlyWindowMs = 900'000;
inline constexpr std::int64_t pauseForOneHourMs = 3'600'000;
inline constexpr std::size_t callIdListCap = 256;

using Pause = MeetingAssistantPreferences::Pause;
using CallIds = std::vector<std::string>;

// One validated idle reading.
struct Idle {
    MeetingSurface surface = MeetingSurface::meetChrome;
    std::int64_t observedAtMs = 0;
    friend bool operator==(const Idle&, const Idle&) = default;
};

struct PendingStop {
    std::string callId;
    std::int64_t deadlineMs = 0;
    friend bool operator==(const PendingStop&, const PendingStop&) = default;
};

struct State {
    // An evaluation ran since start, pause or resume.
    bool initialized = false;
    std::vector<Idle> observedValidatedIdle;
    CallIds promptedCallIds;
    CallIds dismissedCallIds;
    CallIds manuallyStoppedCallIds;
    CallIds keptRecordingCallIds;
    CallIds failedAutomaticCallIds;
    std::optional<std::string> pendingStartCallId;
    std::optional<PendingStop> pendingStop;
    Pause pausedUntilMs;
    friend bool operator==(const State&, const State&) = default;
};

// The user's answers and the recording's outcome.
struct Choice {
    enum class Kind {
        dismiss,
        manualStop,
        keepRecording,
        startFailed,
        recordingStarted,
        pauseForOneHour,
        pauseUntilResumed,
        resume
    };
    Kind kind = Kind::resume;
    std::string callId;
    std::int64_t nowMs = 0;

    static Choice dismiss(std::string callId) { return {Kind::dismiss, std::move(callId), 0}; }
    static Choice manualStop(std::string callId) { return {Kind::manualStop, std::move(callId), 0}; }
    static Choice keepRecording(std::string callId) { return {Kind::keepRecording, std::move(callId), 0}; }
    static Choice startFailed(std::string callId) { return {Kind::startFailed, std::move(callId), 0}; }
    static Choice recordingStarted(std::string callId) { return {Kind::recordingStarted, std::move(callId), 0}; }
    static Choice pauseForOneHour(std::int64_t nowMs) { return {Kind::pauseForOneHour, {}, nowMs}; }
    static Choice pauseUntilResumed() { return {Kind::pauseUntilResumed, {}, 0}; }
    static Choice resume() { return {Kind::resume, {}, 0}; }
};

struct StartSuggestion {
    std::string callId;
    MeetingSurface surface = MeetingSurface::meetChrome;
    std::string applicationId;
    // {"type": "suggest-start", "callId", "surface", "applicationId"}.
    JSValue json() const;
    friend bool operator==(const StartSuggestion&, const StartSuggestion&) = default;
};

struct AutomaticStart {
    std::string callId;
    MeetingSurface surface = MeetingSurface::meetChrome;
    std::string applicationId;
    std::string ruleId;
    std::string calendarId;
    std::string seriesId;
    std::int64_t occurrenceStartMs = 0;
    friend bool operator==(const AutomaticStart&, const AutomaticStart&) = default;
};

struct ShowStopCountdown {
    std::string callId;
    std::int64_t deadlineMs = 0;
    friend bool operator==(const ShowStopCountdown&, const ShowStopCountdown&) = default;
};

struct CancelStopCountdown {
    std::string callId;
    friend bool operator==(const CancelStopCountdown&, const CancelStopCountdown&) = default;
};

struct StopAndSave {
    std::string callId;
    friend bool operator==(const StopAndSave&, const StopAndSave&) = default;
};

// What the service carries out, in order.
struct Effect {
    std::variant<StartSuggestion, AutomaticStart, ShowStopCountdown, CancelStopCountdown, StopAndSave> value;
    // "type" first, then the payload's members.
    JSValue json() const;
    friend bool operator==(const Effect&, const Effect&) = default;
};

// A recording runs (for a known call or not), or none does.
struct Recording {
    bool running = false;
    std::optional<std::string> callId;
    static Recording idle() { return {}; }
    static Recording recording(std::optional<std::string> callId) { return {true, std::move(callId)}; }
};

struct Context {
    std::int64_t nowMs = 0;
    std::vector<MeetingObservation> observations;
    ValidatedMeetingDetection detection;
    MeetingAssistantPreferences preferences;
    std::vector<CalendarOccurrence> occurrences;
    Recording recording;
    bool recordingSourcesReady = false;
    std::unordered_set<MeetingOccurrenceIdentity> suppressedOccurrences;
    bool sessionLocked = false;
};

struct Evaluation {
    State state;
    std::vector<Effect> effects;
};

struct CalendarMatch {
    MeetingAssistantPreferences::Rule rule;
    CalendarOccurrence occurrence;
};

Evaluation evaluate(const State& state, const Context& context);
State apply(const State& state, const Choice& choice);

// The joined reading of each call on a joined-validated surface, fresh,
// neither conflicting nor overtaken by a no-call reading of its surface; in
// order of first appearance.
std::vector<MeetingObservation> freshJoined(const std::vector<MeetingObservation>& observations, std::int64_t nowMs,
                                            const std::vector<MeetingSurface>& joinedSurfaces);
// Chrome, Zoom or Teams, listed in all five lists. Never Safari.
bool automaticSurfaceValidated(const ValidatedMeetingDetection& detection, MeetingSurface surface);
// The fresh, uncontradicted idle-control readings of idle-validated surfaces.
std::vector<Idle> idleBaseline(const Context& context, bool allowed);
// The newest reading of the call (its own, or a no-call reading of its
// surface); none when the newest readings disagree.
std::optional<MeetingObservation> latestObservation(const std::vector<MeetingObservation>& observations,
                                                    std::string_view callId);
// The one calendar occurrence of the observed meeting whose recording rule
// is enabled and ready, and that was not started before.
std::optional<CalendarMatch> exactCalendarMatch(const MeetingObservation& observation, const Context& context);
// The list with the id appended unless present; at most 256, oldest dropped.
CallIds appendOnce(const CallIds& list, const std::string& callId);

// 0 <= nowMs - observedAtMs <= 15,000.
bool fresh(std::int64_t observedAtMs, std::int64_t nowMs) noexcept;

}  // namespace MeetingAssistancePolicy

}  // namespace orvane
