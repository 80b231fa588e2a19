/*
 * Gives MeetingAssistancePolicy hand-made states and contexts and checks the effects it returns:
 * offering a recording, starting one, and showing, cancelling or completing a stop countdown.
 * evaluate() takes the previous state and one context and returns the next state with its effects,
 * so tests chain calls by passing the returned state on; starting again from {} forgets prompts,
 * idle readings and countdowns. The helpers build a context in which the Zoom meeting may start
 * automatically, and cases then change one condition. Time comes only from nowMs and the readings'
 * own times, so nothing here waits.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/Assistant/MeetingAssistancePolicy.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {
namespace assistance_policy_tests {

namespace Policy = MeetingAssistancePolicy;
using Obs = MeetingObservation;
using S = MeetingSurface;

constexpr std::int64_t start = 1'000'000'000;  // the meeting's start
const std::string zoomKey = "zoom:123456";

// The evidence follows from the state, and states without a branch of their own, such as unknown,
// get detectorUnavailable.
Obs reading(S surface, Obs::State state, std::optional<std::string> call, std::int64_t at,
            std::optional<std::string> key = std::nullopt) {
    auto evidence = state == Obs::State::joined  ? Obs::Evidence::joinedControl
                    : state == Obs::State::ended ? Obs::Evidence::endedControl
                    : state == Obs::State::idle  ? Obs::Evidence::idleControl
                                                 : Obs::Evidence::detectorUnavailable;
    return {surface, std::string(applicationId(surface)), state, std::move(call), std::move(key), at, evidence};
}
// With the defaults the policy knows this call as "zoom-desktop:c1", the id most expectations
// below use. The key stays Zoom's unless it is passed too, even when another surface is given.
Obs joined(std::int64_t at, std::string call = "c1", S surface = S::zoomDesktop, std::string key = zoomKey) {
    return reading(surface, Obs::State::joined, std::move(call), at, std::move(key));
}
Obs ended(std::int64_t at, std::string call = "c1") { return reading(S::zoomDesktop, Obs::State::ended, call, at); }
Obs idle(std::int64_t at, S surface = S::zoomDesktop) { return reading(surface, Obs::State::idle, std::nullopt, at); }

ValidatedMeetingDetection everything() {
    // Every surface is in all five lists, so missing validation is never why an effect is absent
    // unless a test narrows a list.
    std::vector<S> all(meetingSurfaceAllCases.begin(), meetingSurfaceAllCases.end());
    return {all, all, all, all, all};
}

// Another series gives a second occurrence with the same meeting key, which makes the match
// between call and meeting ambiguous.
CalendarOccurrence zoomMeeting(std::string series = "s") {
    return {"cal", std::move(series), start,    start,      start + 3'600'000, "Sync",
            true,  "confirmed",       "stable", "accepted", zoomKey,           "https://zoom.us/j/123456"};
}

// Everything in place for an automatic start of the Zoom meeting, at its start.
Policy::Context context(std::int64_t nowMs = start, std::vector<Obs> observations = {}) {
    Policy::Context context;
    context.nowMs = nowMs;
    context.observations = std::move(observations);
    context.detection = everything();
    auto& p = context.preferences;
    p.assistanceEnabled = true;
    p.calendarEnabled = true;
    p.automaticRecordingEnabled = true;
    p.selectedCalendarIds = {"cal"};
    // Rule, selected calendar and occurrence all name "cal", and rule and occurrence share series,
    // start and key. A case that alters one of these breaks the match.
    p.calendarRules = {{"rule-1", "cal", "s", true, *MeetingKey::fingerprint(zoomKey),
                        MeetingAssistantPreferences::Rule::Scope::occurrence(start)}};
    context.occurrences = {zoomMeeting()};
    context.recordingSourcesReady = true;
    return context;
}

Policy::Effect suggestion(std::string call = "zoom-desktop:c1", S surface = S::zoomDesktop) {
    return {Policy::StartSuggestion{std::move(call), surface, std::string(applicationId(surface))}};
}
// Beyond the call and its application, this effect names the rule and the occurrence that allowed
// the start.
Policy::Effect automaticStart() {
    return {Policy::AutomaticStart{"zoom-desktop:c1", S::zoomDesktop, "us.zoom.xos", "rule-1", "cal", "s", start}};
}

// The effects of watching the application idle (one second before) and then
// joined at `now`, after `prepare` changed the second context.
template <typename Change>
std::vector<Policy::Effect> idleThenJoined(Change prepare, std::int64_t now = start) {
    // Leaves a state that has seen Zoom idle. By the second evaluation that reading is 1,000 ms
    // old, well within the 15,000 ms limit.
    auto first = Policy::evaluate({}, context(now - 1'000, {idle(now - 1'000)}));
    auto second = context(now, {joined(now)});
    // Gets the context and the state by reference, after the first evaluation is done, so only the
    // second one sees the change.
    prepare(second, first.state);
    return Policy::evaluate(first.state, second).effects;
}

TEST(MeetingAssistancePolicyTest, OffersOneFreshJoinedCallOnce) {
    auto first = Policy::evaluate({}, context(start, {joined(start)}));
    ASSERT_EQ(first.effects, std::vector<Policy::Effect>{suggestion()});
    EXPECT_EQ(first.state.promptedCallIds, std::vector<std::string>{"zoom-desktop:c1"});
    // The reading is as fresh as before; it is the id remembered in promptedCallIds that keeps the
    // call from being offered again.
    EXPECT_TRUE(Policy::evaluate(first.state, context(start, {joined(start)})).effects.empty());

    // Two calls joined at once leave it open which is meant, so neither is offered.
    EXPECT_TRUE(
        Policy::evaluate({}, context(start, {joined(start), joined(start, "c2", S::teamsDesktop)})).effects.empty());

    struct Age {
        std::int64_t at;
        bool offered;
    };
    // The age limit is inclusive: a reading 15,000 ms old still counts and one of 15,001 ms does
    // not. A reading 1 ms ahead of the clock is refused as well.
    for (auto [at, offered] : {Age{start - 15'000, true}, Age{start - 15'001, false}, Age{start + 1, false}})
        EXPECT_EQ(Policy::evaluate({}, context(start, {joined(at)})).effects.size(), offered ? 1u : 0u) << at;

    auto production = context(start, {joined(start)});
    // The same joined call that was offered above yields nothing under the production lists, even
    // with an idle reading seen first.
    production.detection = ValidatedMeetingDetection::production();
    auto withIdle = Policy::evaluate({}, context(start - 1'000, {idle(start - 1'000)}));
    EXPECT_TRUE(Policy::evaluate(withIdle.state, production).effects.empty());
    EXPECT_TRUE(Policy::freshJoined(production.observations, start, {}).empty());
    // Holds for each surface there is, so validating one for automatic starts in production()
    // makes this loop fail until it is adapted.
    for (auto surface : meetingSurfaceAllCases)
        EXPECT_FALSE(Policy::automaticSurfaceValidated(ValidatedMeetingDetection::production(), surface));
}

TEST(MeetingAssistancePolicyTest, FreshJoinedDropsConflictsAndCallsOvertakenByNoCallReadings) {
    const std::vector<S> zoom{S::zoomDesktop};
    // Joined and ended at the same millisecond contradict each other, and neither is preferred. In
    // the next call a joined reading 1 ms later settles it, and only that one is returned.
    EXPECT_TRUE(Policy::freshJoined({joined(100), ended(100)}, 100, zoom).empty());
    auto back = Policy::freshJoined({joined(100), ended(100), joined(101)}, 101, zoom);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].observedAtMs, 101);
    // A reading of a surface not listed for joined detection never counts.
    EXPECT_TRUE(Policy::freshJoined({joined(100)}, 100, {S::teamsDesktop}).empty());

    struct Case {
        // Combined below with a call joined at 100 on Zoom. A no-call reading of the same surface
        // cancels the call when it is as new or newer; one from 99, or one of Teams, leaves it
        // alone. Unknown and unavailable weigh as much as idle here.
        Obs noCall;
        bool fresh;
    };
    const std::vector<Case> cases{
        {idle(100), false},
        {idle(200), false},
        {reading(S::zoomDesktop, Obs::State::unknown, "c1", 100), false},
        {reading(S::zoomDesktop, Obs::State::unavailable, std::nullopt, 100), false},
        {idle(99), true},
        {idle(100, S::teamsDesktop), true},
    };
    for (const auto& each : cases)
        EXPECT_EQ(Policy::freshJoined({joined(100), each.noCall}, 200, zoom).size(), each.fresh ? 1u : 0u)
            << each.noCall.json().compact();
}

TEST(MeetingAssistancePolicyTest, StartsAutomaticallyOnlyAfterWatchingTheJoin) {
    using Context = Policy::Context;
    using State = Policy::State;
    auto keep = [](Context&, State&) {};
    // Unlike the first test, which had the same context but no earlier idle reading and only got
    // an offer, this sequence saw the call begin and may start recording.
    EXPECT_EQ(idleThenJoined(keep), std::vector<Policy::Effect>{automaticStart()});
    {
        auto first = Policy::evaluate({}, context(start - 1'000, {idle(start - 1'000)}));
        auto second = Policy::evaluate(first.state, context(start, {joined(start)}));
        // A call being started is pending and not listed as prompted, as no offer was made for it.
        EXPECT_EQ(second.state.pendingStartCallId, "zoom-desktop:c1");
        EXPECT_TRUE(second.state.promptedCallIds.empty());
        // While the start is pending nothing is offered, even for another call.
        EXPECT_TRUE(
            Policy::evaluate(second.state, context(start, {joined(start, "c2", S::teamsDesktop)})).effects.empty());
        auto running = context(start, {joined(start)});
        // Once the recording of that same call is reported, the pending start has done its work
        // and is cleared.
        running.recording = Policy::Recording::recording("zoom-desktop:c1");
        EXPECT_FALSE(Policy::evaluate(second.state, running).state.pendingStartCallId);
    }

    struct Case {
        const char* name;
        std::function<void(Context&, State&)> change;
    };
    // Each change takes away one condition for the automatic start. The call itself is still
    // fresh, so the expected result is the ordinary offer and not silence. In the second timing
    // case the join lies at the very moment of the idle reading, one second before `start`, which
    // does not prove that the join was watched.
    const std::vector<Case> offered{
        {"not initialized", [](Context&, State& s) { s.initialized = false; }},
        {"just resumed", [](Context&, State& s) { s = Policy::apply(s, Policy::Choice::resume()); }},
        {"idle 15,001 ms old",
         [](Context& c, State&) {
             // The idle reading was taken at start - 1'000, so it is now 15,001 ms old, one over
             // the limit. The join moves along with the clock to stay fresh itself.
             c.nowMs = start + 14'001;
             c.observations = {joined(start + 14'001)};
         }},
        {"idle not older than the join", [](Context& c, State&) { c.observations = {joined(start - 1'000)}; }},
        {"failed before", [](Context&, State& s) { s.failedAutomaticCallIds = {"zoom-desktop:c1"}; }},
        {"sources not ready", [](Context& c, State&) { c.recordingSourcesReady = false; }},
        {"automatic recording off", [](Context& c, State&) { c.preferences.automaticRecordingEnabled = false; }},
        {"calendar off", [](Context& c, State&) { c.preferences.calendarEnabled = false; }},
        {"two occurrences share the key", [](Context& c, State&) { c.occurrences.push_back(zoomMeeting("t")); }},
        {"rule needs review",
         [](Context& c, State&) { c.preferences.calendarRules[0].meetingKeyFingerprint = std::string(64, 'a'); }},
        {"calendar not selected", [](Context& c, State&) { c.preferences.selectedCalendarIds = {"other"}; }},
        {"occurrence already attempted",
         [](Context& c, State&) {
             // Calendar, series and start together identify the occurrence, so an attempt for one
             // meeting of a series does not stand for the others.
             c.suppressedOccurrences.insert({"cal", "s", start});
         }},
        {"key of another service",
         [](Context& c, State&) { c.observations = {joined(start, "c1", S::zoomDesktop, "teams:meeting:123456")}; }},
        {"starts in 15 minutes and 1 ms", [](Context& c, State&) { c.occurrences[0].startMs = start + 900'001; }},
        {"ended 1 ms ago", [](Context& c, State&) { c.occurrences[0].endMs = start - 1; }},
    };
    for (const auto& each : offered)
        EXPECT_EQ(idleThenJoined(each.change), std::vector<Policy::Effect>{suggestion()}) << each.name;

    // The exact limits still start: a meeting 900,000 ms (15 minutes) ahead, and one ending right
    // now. The expected effect keeps occurrenceStartMs at `start`, because only startMs moves and
    // not the separate start that identifies the occurrence for the rule.
    EXPECT_EQ(idleThenJoined([](Context& c, State&) { c.occurrences[0].startMs = start + 900'000; }),
              std::vector<Policy::Effect>{automaticStart()});
    EXPECT_EQ(idleThenJoined([](Context& c, State&) { c.occurrences[0].endMs = start; }),
              std::vector<Policy::Effect>{automaticStart()});

    // Safari is offered, never started.
    auto first = Policy::evaluate({}, context(start - 1'000, {idle(start - 1'000, S::meetSafari)}));
    // The Meet key is put into the reading, the occurrence and the rule's fingerprint, and Safari
    // was seen idle first. Everything matches, which leaves the surface as the only reason for an
    // offer instead of a start.
    auto safari = context(start, {joined(start, "c1", S::meetSafari, "meet:abc-defg-hij")});
    safari.occurrences[0].meetingKey = "meet:abc-defg-hij";
    safari.preferences.calendarRules[0].meetingKeyFingerprint = *MeetingKey::fingerprint("meet:abc-defg-hij");
    EXPECT_EQ(Policy::evaluate(first.state, safari).effects,
              std::vector<Policy::Effect>{suggestion("meet-safari:c1", S::meetSafari)});
}

TEST(MeetingAssistancePolicyTest, IdleBaselineKeepsOnlyUncontradictedValidatedReadings) {
    auto c = context(start);
    // Captures `c` by reference, so the changes to its detection lists further down apply to later
    // calls.
    auto baseline = [&](std::vector<Obs> observations) {
        c.observations = std::move(observations);
        return Policy::idleBaseline(c, true);
    };
    EXPECT_EQ(baseline({idle(start)}), (std::vector<Policy::Idle>{{S::zoomDesktop, start}}));
    // An unknown reading as new as the idle one, or newer, removes it. The first of these lies 1
    // ms ahead of the clock and counts against the idle reading all the same.
    EXPECT_TRUE(baseline({idle(start), reading(S::zoomDesktop, Obs::State::unknown, std::nullopt, start + 1)}).empty());
    EXPECT_TRUE(baseline({idle(start), reading(S::zoomDesktop, Obs::State::unknown, std::nullopt, start)}).empty());
    // Two idle readings of equal time are both kept, whereas an older one gives way to the newest.
    EXPECT_EQ(baseline({idle(start), idle(start)}).size(), 2u);
    EXPECT_EQ(baseline({idle(start), idle(start - 1)}).size(), 1u);
    EXPECT_TRUE(baseline({idle(start - 15'001)}).empty());
    c.detection.idle = {S::teamsDesktop};
    EXPECT_TRUE(baseline({idle(start)}).empty());
    // Restores the full lists, so the empty result below is due to the false argument alone.
    c.detection = everything();
    c.observations = {idle(start)};
    EXPECT_TRUE(Policy::idleBaseline(c, false).empty());
    // While the session is locked no idle reading is remembered. A call joined meanwhile therefore
    // lacks the earlier idle reading that an automatic start needs.
    c.sessionLocked = true;
    EXPECT_TRUE(Policy::evaluate({}, c).state.observedValidatedIdle.empty());
}

TEST(MeetingAssistancePolicyTest, CountsDownAndStopsAnEndedRecordedCall) {
    const std::string call = "zoom-desktop:c1";
    auto recording = [&](std::int64_t now, std::vector<Obs> observations) {
        auto c = context(now, std::move(observations));
        c.recording = Policy::Recording::recording(call);
        return c;
    };
    // The countdown's deadline is 30,000 ms after the evaluation that first sees the recorded call
    // ended.
    auto shown = Policy::evaluate({}, recording(start, {ended(start)}));
    ASSERT_EQ(shown.effects, (std::vector<Policy::Effect>{{Policy::ShowStopCountdown{call, start + 30'000}}}));
    // 1 ms before the deadline nothing is sent again. The ended reading is renewed at each step,
    // since the first would be too old by now; this one has an age of 14,999 ms.
    auto waiting = Policy::evaluate(shown.state, recording(start + 29'999, {ended(start + 15'000)}));
    EXPECT_TRUE(waiting.effects.empty());
    // The deadline itself already counts as reached.
    auto stopped = Policy::evaluate(waiting.state, recording(start + 30'000, {ended(start + 30'000)}));
    EXPECT_EQ(stopped.effects, (std::vector<Policy::Effect>{{Policy::StopAndSave{call}}}));
    // The call is entered here although the countdown stopped it. That is what prevents a new
    // countdown when it is reported ended again a second later.
    EXPECT_EQ(stopped.state.manuallyStoppedCallIds, std::vector<std::string>{call});
    EXPECT_FALSE(stopped.state.pendingStop);
    EXPECT_TRUE(Policy::evaluate(stopped.state, recording(start + 31'000, {ended(start + 31'000)})).effects.empty());

    // Whatever ends the countdown's grounds cancels it.
    const std::vector<std::pair<const char*, std::vector<Obs>>> cancelling{
        {"rejoined", {joined(start + 1'000)}},
        {"stale", {ended(start - 14'001)}},
        {"second call", {ended(start + 1'000), joined(start + 1'000, "c2", S::teamsDesktop)}},
        {"conflicting", {ended(start + 1'000), joined(start + 1'000)}},
    };
    // Every case continues from the state with the countdown showing, one second in. The stale
    // reading is 15,001 ms old at that point, just over the limit, so it no longer supports
    // stopping.
    for (const auto& [name, observations] : cancelling)
        EXPECT_EQ(Policy::evaluate(shown.state, recording(start + 1'000, observations)).effects,
                  (std::vector<Policy::Effect>{{Policy::CancelStopCountdown{call}}}))
            << name;
    // Nothing is being recorded in this context, so the countdown has lost its subject and is
    // withdrawn.
    auto idleState = Policy::evaluate(shown.state, context(start + 1'000, {}));
    EXPECT_EQ(idleState.effects, (std::vector<Policy::Effect>{{Policy::CancelStopCountdown{call}}}));
    EXPECT_FALSE(idleState.state.pendingStop);

    // An idle reading ends a call only once its countdown runs.
    EXPECT_TRUE(Policy::evaluate({}, recording(start, {idle(start)})).effects.empty());
    // During the countdown an idle reading neither cancels nor hurries it. At the deadline, in the
    // next check, it is enough to stop the recording.
    EXPECT_TRUE(Policy::evaluate(shown.state, recording(start + 1'000, {idle(start + 1'000)})).effects.empty());
    EXPECT_EQ(Policy::evaluate(shown.state, recording(start + 30'000, {idle(start + 30'000)})).effects,
              (std::vector<Policy::Effect>{{Policy::StopAndSave{call}}}));

    // The choice clears the countdown and is remembered for this call: a later ended reading does
    // not bring the countdown back.
    auto kept = Policy::apply(shown.state, Policy::Choice::keepRecording(call));
    EXPECT_FALSE(kept.pendingStop);
    EXPECT_TRUE(Policy::evaluate(kept, recording(start + 2'000, {ended(start + 2'000)})).effects.empty());

    // The hour runs from the time passed in: 500 + 3,600,000 gives 3,600,500 ms after `start`. The
    // pause also drops the countdown and resets `initialized`, so a join has to be watched anew
    // before an automatic start.
    auto paused = Policy::apply(shown.state, Policy::Choice::pauseForOneHour(start + 500));
    EXPECT_FALSE(paused.pendingStop);
    EXPECT_EQ(paused.pausedUntilMs, MeetingAssistantPreferences::Pause::until(start + 3'600'500));
    EXPECT_FALSE(paused.initialized);
}

TEST(MeetingAssistancePolicyTest, AdoptsTheStoredPauseAndEndsItAtItsTime) {
    // The joined reading always has the time of the evaluation, so only the pause can hold back
    // the offer.
    auto at = [](std::int64_t now) {
        auto c = context(now, {joined(now)});
        c.preferences.pausedUntilMs = MeetingAssistantPreferences::Pause::until(start + 5'000);
        return c;
    };
    // Beginning from an empty state, the policy takes over the pause stored in the preferences,
    // and 1 ms before its end it stays silent.
    auto before = Policy::evaluate({}, at(start + 4'999));
    EXPECT_TRUE(before.effects.empty());
    EXPECT_EQ(before.state.pausedUntilMs, MeetingAssistantPreferences::Pause::until(start + 5'000));
    // The pause is over at its exact end time. The preferences still hold the old value, but the
    // state has cleared its own copy.
    auto after = Policy::evaluate(before.state, at(start + 5'000));
    EXPECT_EQ(after.effects, std::vector<Policy::Effect>{suggestion()});
    EXPECT_EQ(after.state.pausedUntilMs, MeetingAssistantPreferences::Pause::none());
    // An initialized state keeps its own (absent) pause.
    EXPECT_EQ(Policy::evaluate(after.state, at(start + 1)).state.pausedUntilMs,
              MeetingAssistantPreferences::Pause::none());

    auto resumed = Policy::apply(Policy::apply({}, Policy::Choice::pauseUntilResumed()), Policy::Choice::resume());
    EXPECT_EQ(resumed.pausedUntilMs, MeetingAssistantPreferences::Pause::none());
}

TEST(MeetingAssistancePolicyTest, ChoicesAndCappedCallIdLists) {
    // The same `state` is passed to several apply() calls below, which relies on apply() returning
    // a new state and leaving its argument alone.
    Policy::State state;
    state.pendingStartCallId = "a";
    EXPECT_FALSE(Policy::apply(state, Policy::Choice::recordingStarted("a")).pendingStartCallId);
    // A failed start moves the call from pending to the failed list, and a call on that list is
    // only offered from then on, as the case "failed before" shows.
    auto failed = Policy::apply(state, Policy::Choice::startFailed("a"));
    EXPECT_FALSE(failed.pendingStartCallId);
    EXPECT_EQ(failed.failedAutomaticCallIds, std::vector<std::string>{"a"});
    // Dismissing twice leaves one entry.
    EXPECT_EQ(Policy::apply(Policy::apply(state, Policy::Choice::dismiss("a")), Policy::Choice::dismiss("a"))
                  .dismissedCallIds,
              std::vector<std::string>{"a"});

    Policy::CallIds ids;
    // One more id than the list holds: adding the 257th drops the oldest, id-0, and keeps 256 from
    // id-1 to id-256.
    for (int index = 0; index < 257; ++index) ids = Policy::appendOnce(ids, "id-" + std::to_string(index));
    ASSERT_EQ(ids.size(), 256u);
    EXPECT_EQ(ids.front(), "id-1");
    EXPECT_EQ(ids.back(), "id-256");
    // An id already in the list leaves it entirely unchanged; it is not moved to the end either.
    EXPECT_EQ(Policy::appendOnce(ids, "id-5"), ids);
    auto dismissed = Policy::apply(state, Policy::Choice::dismiss("zoom-desktop:c1"));
    EXPECT_TRUE(Policy::evaluate(dismissed, context(start, {joined(start)})).effects.empty());
}

TEST(MeetingAssistancePolicyTest, LatestObservationOfACall) {
    const std::string call = "zoom-desktop:c1";
    EXPECT_EQ(Policy::latestObservation({joined(1), ended(2)}, call), ended(2));
    // An idle reading names no call, yet it speaks for its surface and so for the Zoom call on it.
    EXPECT_EQ(Policy::latestObservation({joined(1), idle(2)}, call), idle(2));
    // Two different readings of the same time give no answer, but a newer one, as in the next
    // check, settles the question.
    EXPECT_EQ(Policy::latestObservation({joined(2), idle(2)}, call), std::nullopt);
    EXPECT_EQ(Policy::latestObservation({joined(2), idle(2), ended(3)}, call), ended(3));
    // Neither another call on the same surface nor another surface says anything about this call.
    EXPECT_EQ(Policy::latestObservation({joined(2, "c2"), idle(1, S::teamsDesktop)}, call), std::nullopt);
}

// The text is compared whole, so the order of keys matters as well as their values; the schema
// check then confirms that the record has the agreed shape.
TEST(MeetingAssistancePolicyTest, EffectsPrintTheirWireRecord) {
    WireSchemaValidator schema;
    const std::vector<std::pair<Policy::Effect, std::string>> cases{
        {suggestion(),
         R"({"type":"suggest-start","callId":"zoom-desktop:c1","surface":"zoom-desktop","applicationId":"us.zoom.xos"})"},
        {automaticStart(),
         R"({"type":"start-automatically","callId":"zoom-desktop:c1","surface":"zoom-desktop","applicationId":"us.zoom.xos",)"
         R"("ruleId":"rule-1","calendarId":"cal","seriesId":"s","occurrenceStartMs":1000000000})"},
        {{Policy::ShowStopCountdown{"x", 5}}, R"({"type":"show-stop-countdown","callId":"x","deadlineMs":5})"},
        {{Policy::CancelStopCountdown{"x"}}, R"({"type":"cancel-stop-countdown","callId":"x"})"},
        {{Policy::StopAndSave{"x"}}, R"({"type":"stop-and-save","callId":"x"})"},
    };
    for (const auto& [effect, text] : cases) {
        EXPECT_EQ(effect.json().compact(), text);
        EXPECT_TRUE(schema.accepts(JSONValue::from(effect.json()), "AssistantStateEffect")) << text;
    }
    // The alternative inside the effect prints the same record as the effect around it, so either
    // can be used to build the message.
    EXPECT_EQ(std::get<Policy::StartSuggestion>(suggestion().value).json(), suggestion().json());
}

}  // namespace assistance_policy_tests
}  // namespace orvane
