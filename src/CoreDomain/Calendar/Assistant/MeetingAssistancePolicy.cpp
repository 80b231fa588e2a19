/*
 * Decides, from remembered state and one snapshot of readings, preferences and calendar, which
 * effects the assistant should carry out and what it must remember next. evaluate settles the
 * pause and the idle baseline, then takes the recording or the idle branch; both read the previous
 * state and write into a copy of it. User answers and recording outcomes come back through apply,
 * which changes state but emits no effects. An automatic start stays pending, and blocks further
 * offers, until apply reports its outcome or an evaluation sees a recording running. Call ids are
 * compared in canonical form, and readings that contradict each other at the same time lead to no
 * action.
 */
#include "CoreDomain/Calendar/Assistant/MeetingAssistancePolicy.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include "CoreDomain/Calendar/CalendarRecordingRules.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreDomain/Calendar/RuleScopes.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {
namespace MeetingAssistancePolicy {

namespace policy_detail {

using ObservationState = MeetingObservation::State;
using Evidence = MeetingObservation::Evidence;

// Sums and differences of caller times, without overflow for any input.
using Wide = __int128;

// An ended reading is left out on purpose of the rules below: it speaks about one call, while
// these three states can overrule a joined call on the whole surface.
bool saysNoCall(const MeetingObservation& observation) {
    return observation.state == ObservationState::unknown || observation.state == ObservationState::unavailable ||
           observation.state == ObservationState::idle;
}

// The idle state alone is not enough for the baseline or for keeping a countdown alive; the
// evidence must be an idle control too.
bool isIdleControl(const MeetingObservation& observation) {
    return observation.state == ObservationState::idle && observation.evidence == Evidence::idleControl;
}

bool listed(const CallIds& list, std::string_view callId) { return RuleScopes::contains(list, callId); }

// Gives composed and decomposed spellings of one id the same map key. The result is copied into a
// new string because the NFC view may point into the local buffer.
std::string canonicalCallId(std::string_view callId) {
    std::string buffer;
    return std::string(nfcForm(callId, buffer));
}

// Both Meet browsers share one prefix, since a meeting key names the service and not the browser.
// The last return is reached just for a value outside the enumerators.
std::string_view servicePrefix(MeetingSurface surface) {
    switch (surface) {
        case MeetingSurface::meetChrome:
        case MeetingSurface::meetSafari:
            return "meet:";
        case MeetingSurface::zoomDesktop:
            return "zoom:";
        case MeetingSurface::teamsDesktop:
            return "teams:";
    }
    return "meet:";
}

// The pause after this evaluation and whether the assistant acts now.
std::pair<Pause, bool> pauseAt(const State& state, const Context& context) {
    Pause pause = state.pausedUntilMs;
    // The stored preference counts just before the first evaluation after start or resume; later
    // the state's own pause decides. A resume therefore needs the preference cleared as well, or
    // the old pause is picked up again here.
    if (pause.kind == Pause::Kind::none && !state.initialized) pause = context.preferences.pausedUntilMs;
    switch (pause.kind) {
        case Pause::Kind::none:
            return {pause, true};
        case Pause::Kind::untilResumed:
            return {pause, false};
        case Pause::Kind::until:
            // The end is exclusive: with untilMs 3,600,000 the assistant is paused at 3,599,999
            // and active at 3,600,000, where the expired pause is also dropped from the state.
            if (context.nowMs < pause.untilMs) return {pause, false};
            return {Pause::none(), true};
    }
    return {pause, true};
}

void evaluateIdle(const State& previous, const Context& context, bool active, Evaluation& result) {
    State& next = result.state;
    // No recording runs here, so a leftover countdown has nothing to stop. It is cancelled ahead
    // of the checks below so that it goes away even while paused, locked or switched off.
    if (previous.pendingStop) {
        result.effects.push_back({CancelStopCountdown{previous.pendingStop->callId}});
        next.pendingStop.reset();
    }
    const auto& preferences = context.preferences;
    // A pending start returns early so that evaluations made before its outcome arrives do not
    // request the same recording twice.
    if (!preferences.assistanceEnabled || !active || context.sessionLocked || previous.pendingStartCallId) return;
    auto joined = freshJoined(context.observations, context.nowMs, context.detection.joined);
    // With two joined calls there is no telling which one to record, so neither is offered until
    // one remains.
    if (joined.size() != 1) return;
    const MeetingObservation& call = joined.front();
    std::string callId = *call.callId();
    if (listed(previous.promptedCallIds, callId) || listed(previous.dismissedCallIds, callId) ||
        listed(previous.manuallyStoppedCallIds, callId))
        return;
    // Automatic starts need to have watched the application go from idle to joined.
    bool watchedJoin = previous.initialized &&
                       std::any_of(previous.observedValidatedIdle.begin(), previous.observedValidatedIdle.end(),
                                   [&](const Idle& idle) {
                                       // Reads the previous baseline because evaluate has already
                                       // replaced the one in the new state. The idle reading must
                                       // be strictly older than the join and at most 15 s old now:
                                       // idle at 100,000 and joined at 104,000 pass at 115,000 but
                                       // not at 115,001.
                                       return idle.surface == call.surface && idle.observedAtMs < call.observedAtMs &&
                                              Wide(context.nowMs) - idle.observedAtMs <= observationFreshnessMs;
                                   });
    // When a condition here fails, or the calendar gives no single match, control falls through to
    // a suggestion. A call whose automatic start failed thus can still be offered to the user.
    if (watchedJoin && !listed(previous.failedAutomaticCallIds, callId) && context.recordingSourcesReady &&
        preferences.calendarEnabled && preferences.automaticRecordingEnabled &&
        automaticSurfaceValidated(context.detection, call.surface)) {
        if (auto match = exactCalendarMatch(call, context)) {
            result.effects.push_back(
                {AutomaticStart{callId, call.surface, call.applicationId, match->rule.id, match->occurrence.calendarId,
                                match->occurrence.seriesId, match->occurrence.occurrenceStartMs}});
            // The id does not go into promptedCallIds, which would keep the call from being
            // suggested after a failed start.
            next.pendingStartCallId = callId;
            return;
        }
    }
    result.effects.push_back({StartSuggestion{callId, call.surface, call.applicationId}});
    // Recorded as soon as the offer is made, so an unanswered suggestion is not repeated at the
    // next evaluation.
    next.promptedCallIds = appendOnce(previous.promptedCallIds, callId);
}

// Begins, continues, completes or cancels the stop countdown of the running recording. The
// conditions are checked anew at each evaluation, and a session lock does not hold the countdown
// back.
void evaluateRecording(const State& previous, const Context& context, bool active, Evaluation& result) {
    State& next = result.state;
    // A running recording settles a pending start, even if recordingStarted was not applied.
    next.pendingStartCallId.reset();
    const auto& callId = context.recording.callId;
    bool ended = false;
    if (callId) {
        if (auto latest = latestObservation(context.observations, *callId)) {
            // Freshness lasts 15 s and the countdown 30 s, so one ended reading cannot carry a
            // countdown through: newer readings must keep confirming the end, or it is cancelled.
            bool current = automaticSurfaceValidated(context.detection, latest->surface) &&
                           fresh(latest->observedAtMs, context.nowMs);
            bool countingDown = previous.pendingStop && canonicallyEqual(previous.pendingStop->callId, *callId);
            // An idle control cannot open a countdown, since it does not name the call's end. Once
            // an ended reading has opened one, idle readings that follow it keep it going.
            ended = current && (latest->state == ObservationState::ended || (isIdleControl(*latest) && countingDown));
        }
    }
    // A different call joined meanwhile may be what the recording now captures, so it blocks the
    // stop. A joined reading of the recorded call itself does not count as another.
    bool anotherCall = std::any_of(context.observations.begin(), context.observations.end(), [&](const auto& o) {
        if (o.state != ObservationState::joined || !o.callInstanceId ||
            !ValidatedMeetingDetection::lists(context.detection.joined, o.surface) ||
            !fresh(o.observedAtMs, context.nowMs))
            return false;
        return !callId || !canonicallyEqual(*o.callId(), *callId);
    });
    if (context.preferences.assistanceEnabled && active && callId && ended && !anotherCall &&
        !listed(previous.manuallyStoppedCallIds, *callId) && !listed(previous.keptRecordingCallIds, *callId)) {
        const auto& pending = previous.pendingStop;
        if (!pending || !canonicallyEqual(pending->callId, *callId)) {
            // The deadline is fixed when the countdown opens and later evaluations do not extend
            // it: opened at 100,000 it is 130,000, so 129,999 yields no effect and 130,000 yields
            // StopAndSave.
            std::int64_t deadline = context.nowMs + stopCountdownMs;
            result.effects.push_back({ShowStopCountdown{*callId, deadline}});
            next.pendingStop = PendingStop{*callId, deadline};
        } else if (context.nowMs >= pending->deadlineMs) {
            result.effects.push_back({StopAndSave{*callId}});
            // Marks the call as stopped so that a recording still winding down does not open a new
            // countdown, and the idle branch does not offer the same call again.
            next.manuallyStoppedCallIds = appendOnce(previous.manuallyStoppedCallIds, *callId);
            next.pendingStop.reset();
        }
        // Leaves before the cancellation below, which would otherwise withdraw a countdown that is
        // still valid.
        return;
    }
    if (previous.pendingStop) {
        result.effects.push_back({CancelStopCountdown{previous.pendingStop->callId}});
        next.pendingStop.reset();
    }
}

}  // namespace policy_detail

// A reading dated after nowMs has a negative age and is not fresh, as can happen when the clock is
// set back.
bool fresh(std::int64_t observedAtMs, std::int64_t nowMs) noexcept {
    policy_detail::Wide age = policy_detail::Wide(nowMs) - observedAtMs;
    return age >= 0 && age <= observationFreshnessMs;
}

CallIds appendOnce(const CallIds& list, const std::string& callId) {
    if (policy_detail::listed(list, callId)) return list;
    CallIds next;
    // Leaves room for the new id: a full list of 256 keeps its newest 255, dropping the first,
    // while a list of 3 keeps all 3. An id already present returns above without moving to the
    // end.
    std::size_t keep = std::min(list.size(), callIdListCap - 1);
    next.reserve(keep + 1);
    next.insert(next.end(), list.end() - static_cast<std::ptrdiff_t>(keep), list.end());
    next.push_back(callId);
    return next;
}

bool automaticSurfaceValidated(const ValidatedMeetingDetection& detection, MeetingSurface surface) {
    // Safari is refused even if the lists name it. It can still get suggestions, because
    // freshJoined looks just at the joined list.
    if (surface == MeetingSurface::meetSafari) return false;
    using Lists = ValidatedMeetingDetection;
    return Lists::lists(detection.joined, surface) && Lists::lists(detection.ended, surface) &&
           Lists::lists(detection.idle, surface) && Lists::lists(detection.identity, surface) &&
           Lists::lists(detection.installed, surface);
}

std::vector<MeetingObservation> freshJoined(const std::vector<MeetingObservation>& observations, std::int64_t nowMs,
                                            const std::vector<MeetingSurface>& joinedSurfaces) {
    struct Call {
        const MeetingObservation* observation;
        bool conflicting;
    };
    // Newest no-call time per surface, indexed by surfaceIndex; -1 means none was seen.
    std::array<std::int64_t, 4> noCallSince{-1, -1, -1, -1};
    std::unordered_map<std::string, std::size_t> positions;
    std::vector<Call> calls;
    for (const auto& observation : observations) {
        auto& since = noCallSince[surfaceIndex(observation.surface)];
        // Taken before the id and freshness checks, so a no-call reading without a call id still
        // counts against joins on its surface.
        if (policy_detail::saysNoCall(observation)) since = std::max(since, observation.observedAtMs);
        if (!observation.callInstanceId || !ValidatedMeetingDetection::lists(joinedSurfaces, observation.surface) ||
            !fresh(observation.observedAtMs, nowMs))
            continue;
        // The map holds an index into calls, so the vector keeps the order of first appearance
        // while repeated readings find their entry.
        auto [at, added] = positions.try_emplace(policy_detail::canonicalCallId(*observation.callId()), calls.size());
        if (added) {
            calls.push_back({&observation, false});
            continue;
        }
        Call& call = calls[at->second];
        // A newer reading replaces the entry and clears an earlier conflict. At equal times a
        // differing reading marks the call as conflicting instead of letting input order pick a
        // winner.
        if (observation.observedAtMs > call.observation->observedAtMs)
            call = {&observation, false};
        else if (observation.observedAtMs == call.observation->observedAtMs &&
                 !observation.sameSemantics(*call.observation))
            call.conflicting = true;
    }
    std::vector<MeetingObservation> joined;
    // A second pass is needed because a no-call reading may come later in the input than the join
    // it overrules. Ties go against the join: joined at 5,000 is dropped by a no-call at 5,000,
    // but stays at 5,001.
    for (const auto& call : calls) {
        const auto& observation = *call.observation;
        if (observation.state == MeetingObservation::State::joined && !call.conflicting &&
            observation.observedAtMs > noCallSince[surfaceIndex(observation.surface)])
            joined.push_back(observation);
    }
    return joined;
}

std::vector<Idle> idleBaseline(const Context& context, bool allowed) {
    // An empty baseline while paused, locked or switched off means that idle seen in that time
    // cannot justify an automatic start afterwards.
    if (!allowed) return {};
    // Per surface: its newest reading time, and whether every reading at that
    // time is an idle-control reading agreeing with the first of them.
    struct Newest {
        const MeetingObservation* first = nullptr;
        bool agreeing = true;
    };
    std::array<Newest, 4> newest{};
    for (const auto& observation : context.observations) {
        auto& entry = newest[surfaceIndex(observation.surface)];
        if (!entry.first || observation.observedAtMs > entry.first->observedAtMs) {
            // A newer reading restarts the agreement check, even when it is not idle: idle at
            // 8,000 followed by joined at 9,000 leaves the surface without a baseline.
            entry = {&observation, policy_detail::isIdleControl(observation)};
        } else if (observation.observedAtMs == entry.first->observedAtMs) {
            entry.agreeing = entry.agreeing && policy_detail::isIdleControl(observation) &&
                             observation.callInstanceId == entry.first->callInstanceId &&
                             observation.applicationId == entry.first->applicationId &&
                             observation.meetingKey == entry.first->meetingKey;
        }
    }
    std::vector<Idle> idle;
    for (const auto& observation : context.observations) {
        const auto& entry = newest[surfaceIndex(observation.surface)];
        // The first pass visited these same observations, so entry.first is set for each surface
        // met here.
        if (policy_detail::isIdleControl(observation) &&
            ValidatedMeetingDetection::lists(context.detection.idle, observation.surface) &&
            fresh(observation.observedAtMs, context.nowMs) && observation.observedAtMs == entry.first->observedAtMs &&
            entry.agreeing)
            idle.push_back({observation.surface, observation.observedAtMs});
    }
    return idle;
}

std::optional<MeetingObservation> latestObservation(const std::vector<MeetingObservation>& observations,
                                                    std::string_view callId) {
    // The part of the id before the first colon is compared with the surface's raw value; an id
    // without a colon is used whole.
    std::string_view surfaceText = callId.substr(0, callId.find(':'));
    const MeetingObservation* newest = nullptr;
    bool disagreeing = false;
    for (const auto& observation : observations) {
        // A reading that carries an instance id belongs by that id alone, so another call's
        // reading on the same surface is not mistaken for this one. Freshness is left to the
        // caller.
        bool belongs = observation.callInstanceId
                           ? canonicallyEqual(*observation.callId(), callId)
                           : rawValue(observation.surface) == surfaceText && policy_detail::saysNoCall(observation);
        if (!belongs) continue;
        if (!newest || observation.observedAtMs > newest->observedAtMs) {
            newest = &observation;
            disagreeing = false;
        } else if (observation.observedAtMs == newest->observedAtMs && !observation.sameSemantics(*newest)) {
            disagreeing = true;
        }
    }
    if (!newest || disagreeing) return std::nullopt;
    return *newest;
}

std::optional<CalendarMatch> exactCalendarMatch(const MeetingObservation& observation, const Context& context) {
    auto key = MeetingKey::normalize(observation.meetingKey);
    // The key must belong to the observed surface's service, so a Zoom reading cannot match a Meet
    // entry.
    if (!key || !key->starts_with(policy_detail::servicePrefix(observation.surface))) return std::nullopt;
    const CalendarOccurrence* found = nullptr;
    for (const auto& occurrence : context.occurrences) {
        policy_detail::Wide now = context.nowMs;
        // The window includes both ends: a meeting starting at 10,000,000 can match from 9,100,000
        // until its endMs.
        if (now < policy_detail::Wide(occurrence.startMs) - automaticStartEarlyWindowMs || now > occurrence.endMs)
            continue;
        if (!RuleScopes::contains(context.preferences.selectedCalendarIds, occurrence.calendarId)) continue;
        if (MeetingKey::normalize(occurrence.meetingKey) != key) continue;
        // Two candidates give no match even if just one has an enabled rule or the other is
        // suppressed, because those checks come after the search.
        if (found) return std::nullopt;
        found = &occurrence;
    }
    if (!found) return std::nullopt;
    auto resolution = CalendarRecordingRules::resolve(*found, context.preferences);
    if (!resolution.rule || !resolution.enabled || resolution.readiness != CalendarRuleReadiness::ready)
        return std::nullopt;
    if (context.suppressedOccurrences.count({found->calendarId, found->seriesId, found->occurrenceStartMs}))
        return std::nullopt;
    return CalendarMatch{*resolution.rule, *found};
}

Evaluation evaluate(const State& state, const Context& context) {
    auto [pause, active] = policy_detail::pauseAt(state, context);
    Evaluation result{state, {}};
    result.state.pausedUntilMs = pause;
    // Replaced at each evaluation, so an idle reading serves as proof of a join just for the
    // evaluation that follows.
    result.state.observedValidatedIdle =
        idleBaseline(context, active && context.preferences.assistanceEnabled && !context.sessionLocked);
    result.state.initialized = true;
    if (context.recording.running)
        policy_detail::evaluateRecording(state, context, active, result);
    else
        policy_detail::evaluateIdle(state, context, active, result);
    return result;
}

// Folds one answer or outcome into a copy of the state; its effect on decisions shows at the next
// evaluate.
State apply(const State& state, const Choice& choice) {
    State next = state;
    switch (choice.kind) {
        case Choice::Kind::dismiss:
            next.dismissedCallIds = appendOnce(state.dismissedCallIds, choice.callId);
            break;
        case Choice::Kind::manualStop:
            next.manuallyStoppedCallIds = appendOnce(state.manuallyStoppedCallIds, choice.callId);
            next.pendingStop.reset();
            break;
        case Choice::Kind::keepRecording:
            next.keptRecordingCallIds = appendOnce(state.keptRecordingCallIds, choice.callId);
            next.pendingStop.reset();
            break;
        // Bars another automatic attempt for this call and frees the idle branch to suggest it.
        case Choice::Kind::startFailed:
            next.failedAutomaticCallIds = appendOnce(state.failedAutomaticCallIds, choice.callId);
            next.pendingStartCallId.reset();
            break;
        case Choice::Kind::recordingStarted:
            next.pendingStartCallId.reset();
            break;
        case Choice::Kind::pauseForOneHour:
        case Choice::Kind::pauseUntilResumed:
            next.pausedUntilMs = choice.kind == Choice::Kind::pauseForOneHour
                                     ? Pause::until(choice.nowMs + pauseForOneHourMs)
                                     : Pause::untilResumed();
            next.pendingStop.reset();
            // Forgetting the baseline makes the assistant watch a new change from idle to joined
            // after the pause. The pause set above still holds, as pauseAt consults the
            // preferences just when the state has none.
            next.initialized = false;
            next.observedValidatedIdle.clear();
            break;
        case Choice::Kind::resume:
            next.pausedUntilMs = Pause::none();
            next.initialized = false;
            next.observedValidatedIdle.clear();
            break;
    }
    return next;
}

JSValue StartSuggestion::json() const {
    return JSValue::obj({{"type", JSValue("suggest-start")},
                         {"callId", JSValue(callId)},
                         {"surface", JSValue(rawValue(surface))},
                         {"applicationId", JSValue(applicationId)}});
}

JSValue Effect::json() const {
    // One overload per alternative of the variant: an alternative added to Effect without one here
    // fails to compile at std::visit.
    struct Writer {
        JSValue operator()(const StartSuggestion& suggestion) const { return suggestion.json(); }
        JSValue operator()(const AutomaticStart& start) const {
            return JSValue::obj({{"type", JSValue("start-automatically")},
                                 {"callId", JSValue(start.callId)},
                                 {"surface", JSValue(rawValue(start.surface))},
                                 {"applicationId", JSValue(start.applicationId)},
                                 {"ruleId", JSValue(start.ruleId)},
                                 {"calendarId", JSValue(start.calendarId)},
                                 {"seriesId", JSValue(start.seriesId)},
                                 {"occurrenceStartMs", JSValue(start.occurrenceStartMs)}});
        }
        JSValue operator()(const ShowStopCountdown& show) const {
            return JSValue::obj({{"type", JSValue("show-stop-countdown")},
                                 {"callId", JSValue(show.callId)},
                                 {"deadlineMs", JSValue(show.deadlineMs)}});
        }
        JSValue operator()(const CancelStopCountdown& cancel) const {
            return JSValue::obj({{"type", JSValue("cancel-stop-countdown")}, {"callId", JSValue(cancel.callId)}});
        }
        JSValue operator()(const StopAndSave& stop) const {
            return JSValue::obj({{"type", JSValue("stop-and-save")}, {"callId", JSValue(stop.callId)}});
        }
    };
    return std::visit(Writer{}, value);
}

}  // namespace MeetingAssistancePolicy
}  // namespace orvane
