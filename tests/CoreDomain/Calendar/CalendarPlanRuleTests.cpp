/*
 * Checks how one calendar occurrence, the saved preferences and the assistant's runtime snapshot
 * combine into a recording plan. Most checks start from a context in which nothing blocks
 * recording, change a few conditions and read the status line or plan that results. The same line
 * must come from the direct call and from inside the plan, whose JSON must also fit the wire
 * schema. Further tests cover automatic availability, the split between occurrence and series
 * rules, the comparison of ids by canonical equivalence, and the tolerant reading of runtime
 * snapshots.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/CalendarPlanRule.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {
namespace plan_rule_tests {

using Scope = MeetingAssistantPreferences::Rule::Scope;
using Pause = MeetingAssistantPreferences::Pause;
using Context = CalendarPlanRule::Context;
// The snapshots in the tests spell this number out as 1714572000000, because raw JSON text cannot
// refer to the constant. Changing it here means changing those texts as well, or their attempts no
// longer match the meeting.
constexpr std::int64_t start = 1'714'572'000'000;
constexpr std::int64_t end = start + 3'600'000;
const std::string zoomKey = "zoom:123456";

// The fields are set by position, so a field added or moved in CalendarOccurrence shifts the
// values here. Identity start and actual start are equal, which lets a rule scoped to start match
// this meeting.
CalendarOccurrence zoomMeeting() {
    return {"cal", "s",         start,    start,      end,     "Sync",
            true,  "confirmed", "stable", "accepted", zoomKey, "https://zoom.us/j/123456"};
}

// The rule holds a fingerprint of the meeting key rather than the key itself. Passing a different
// key therefore yields a rule for the right occurrence whose link no longer matches. The key must
// be one that has a fingerprint, because the result is dereferenced unchecked.
MeetingAssistantPreferences::Rule recordingRule(bool enabled, Scope scope, std::string key = zoomKey) {
    return {"rule", "cal", "s", enabled, *MeetingKey::fingerprint(key), scope};
}

// Puts every known surface into all five validation lists, so that a case can take a single list
// away and see the line that belongs to it.
ValidatedMeetingDetection everything() {
    std::vector<MeetingSurface> all(meetingSurfaceAllCases.begin(), meetingSurfaceAllCases.end());
    return {all, all, all, all, all};
}

// A ready occurrence with every condition in place, ten minutes before its start.
Context readyContext() {
    Context context;
    auto& p = context.preferences;
    p.assistanceEnabled = true;
    p.automaticRecordingEnabled = true;
    p.calendarEnabled = true;
    p.selectedCalendarIds = {"cal"};
    p.calendarRules = {recordingRule(true, Scope::occurrence(start))};
    context.calendarAccess = "full-access";
    // The snapshot is a local that ends with this function while the Runtime lives on in the
    // context, so Runtime must take what it needs during construction and keep no pointer into the
    // JSON.
    JSValue snapshot = JSValue::parse(R"({"status":"watching","calendarStatus":"ready","recordingPhase":"idle"})");
    context.runtime = CalendarPlanRule::Runtime(&snapshot);
    context.detection = everything();
    context.setupReady = true;
    // Ten minutes lies inside the window before the start. The bound is inclusive: start - 900'000
    // already waits for a call, while start - 900'001 is still too early.
    context.nowMs = start - 600'000;
    return context;
}

// Builds a runtime with just the members given. A case that assigns it replaces the whole snapshot
// of the ready context, so members it leaves out become unset and do not keep their earlier
// values.
CalendarPlanRule::Runtime runtime(const std::string& json) {
    JSValue snapshot = JSValue::parse(json);
    return CalendarPlanRule::Runtime(&snapshot);
}

// Where a case breaks two conditions, the expected line shows which one is reported first. This
// makes the table a record of precedence as well as of wording.
TEST(CalendarPlanRuleTest, StatusLineOfEachBranch) {
    using Change = std::function<void(CalendarOccurrence&, Context&)>;
    struct Case {
        const char* name;
        Change change;
        std::string line;
    };
    // A change receives both the occurrence and the context, since some branches depend on the two
    // agreeing. Cases that change only one side leave the other as the helpers built it.
    const std::vector<Case> cases{
        {"canceled beats declined",
         [](CalendarOccurrence& o, Context&) {
             // Both conditions hold here, and the cancellation is the one reported.
             o.status = "canceled";
             o.responseStatus = "declined";
         },
         "Will not record: event is canceled."},
        {"declined", [](CalendarOccurrence& o, Context&) { o.responseStatus = "declined"; },
         "Will not record: event was declined."},
        {"no key", [](CalendarOccurrence& o, Context&) { o.meetingKey.reset(); },
         "Manual only: no supported meeting link."},
        {"skipped even with assistance off",
         [](CalendarOccurrence&, Context& c) {
             // A disabled rule for this very occurrence is reported as a skip even though
             // assistance is off too. With an enabled rule, the same switch gives the line about
             // the saved rule.
             c.preferences.calendarRules = {recordingRule(false, Scope::occurrence(start))};
             c.preferences.assistanceEnabled = false;
         },
         "Skipped by this occurrence\u2019s rule."},
        {"recurring identity needs review",
         [](CalendarOccurrence& o, Context&) { o.identityStatus = "review-required"; },
         "Unavailable: recurring event identity needs validation in this build."},
        {"saved attempt with automatic recording off",
         [](CalendarOccurrence&, Context& c) {
             // With no attempt on record this switch gives its own line, so the case proves that a
             // finished recording is reported ahead of it.
             c.preferences.automaticRecordingEnabled = false;
             c.runtime = runtime(
                 R"({"attempts":[{"calendarId":"cal","seriesId":"s","occurrenceStartMs":1714572000000,"state":"saved"}]})");
         },
         "This occurrence\u2019s recording was saved. It will not start again automatically."},
        {"only the first matching attempt counts",
         [](CalendarOccurrence&, Context& c) {
             // The first attempt has the same calendar and series but starts 1'000'000 ms earlier,
             // so it is passed over. The second matches all three identity members and its claimed
             // state decides the line. The third matches as well but comes too late to be read.
             c.runtime = runtime(
                 R"({"attempts":[{"calendarId":"cal","seriesId":"s","occurrenceStartMs":1714571000000,"state":"saved"},)"
                 R"({"calendarId":"cal","seriesId":"s","occurrenceStartMs":1714572000000,"state":"claimed"},)"
                 R"({"calendarId":"cal","seriesId":"s","occurrenceStartMs":1714572000000,"state":"failed"}]})");
         },
         "A recording start was reserved. It will not be retried automatically."},
        {"an unknown attempt state falls through",
         [](CalendarOccurrence&, Context& c) {
             // The attempt matches, but its state has no line of its own. The result is then the
             // same as with no attempt at all, so a state added on the other side does not block
             // the plan.
             c.runtime = runtime(
                 R"({"attempts":[{"calendarId":"cal","seriesId":"s","occurrenceStartMs":1714572000000,"state":"paused"}]})");
         },
         "Waiting for a verified joined call."},
        {"no rule", [](CalendarOccurrence&, Context& c) { c.preferences.calendarRules.clear(); },
         "Automatic recording off."},
        {"calendar not selected", [](CalendarOccurrence&, Context& c) { c.preferences.selectedCalendarIds = {}; },
         "Suspended: calendar is not selected."},
        {"link changed",
         [](CalendarOccurrence&, Context& c) {
             // The scope still names this occurrence and only the fingerprint differs. A rule
             // saved for one link must not record a meeting that now points to another.
             c.preferences.calendarRules = {recordingRule(true, Scope::occurrence(start), "zoom:654321")};
         },
         "Review required: event details or the meeting link need review."},
        {"rules conflict",
         [](CalendarOccurrence&, Context& c) {
             // The two series rules agree in every field, and yet they count as a conflict: having
             // more than one rule at the same level is enough.
             c.preferences.calendarRules = {recordingRule(true, Scope::series(0)),
                                            recordingRule(true, Scope::series(0))};
         },
         "Review required: recording rules conflict."},
        {"assistance off", [](CalendarOccurrence&, Context& c) { c.preferences.assistanceEnabled = false; },
         "Saved rule; meeting assistance is off. Enable it in Settings."},
        {"assistant reports off", [](CalendarOccurrence&, Context& c) { c.runtime = runtime(R"({"status":"off"})"); },
         "Saved rule; meeting assistance is off. Enable it in Settings."},
        {"automatic recording off",
         [](CalendarOccurrence&, Context& c) { c.preferences.automaticRecordingEnabled = false; },
         "Saved rule; automatic recording is off."},
        {"paused until resumed",
         [](CalendarOccurrence&, Context& c) { c.preferences.pausedUntilMs = Pause::untilResumed(); },
         "Paused. Your rule is saved."},
        {"a pause that ended",
         [](CalendarOccurrence&, Context& c) { c.preferences.pausedUntilMs = Pause::until(c.nowMs); },
         "Waiting for a verified joined call."},
        {"no calendar access", [](CalendarOccurrence&, Context& c) { c.calendarAccess = "denied"; },
         "Unavailable: Calendar access is off."},
        {"permission required",
         [](CalendarOccurrence&, Context& c) { c.runtime = runtime(R"({"calendarStatus":"permission-required"})"); },
         "Unavailable: Calendar access is off."},
        {"calendar unreadable",
         [](CalendarOccurrence&, Context& c) { c.runtime = runtime(R"({"calendarStatus":"unavailable"})"); },
         "Unavailable: local Calendar events could not be read. Try reading events again."},
        {"Google Meet, nothing validated",
         [](CalendarOccurrence& o, Context& c) {
             // The rule has to follow the new key. Left on the Zoom key, its fingerprint would no
             // longer match and the case would also carry a changed link.
             o.meetingKey = "meet:abc-defg-hij";
             c.preferences.calendarRules = {recordingRule(true, Scope::occurrence(start), "meet:abc-defg-hij")};
             c.detection = ValidatedMeetingDetection::production();
         },
         "Unavailable: Google Meet joined-call detection has not been validated in this build."},
        {"Google Meet key in capitals",
         [](CalendarOccurrence& o, Context& c) {
             // The key differs from the rule's key only in the case of its prefix, and the line is
             // the same as for the lower-case key. Neither the match with the rule nor the choice
             // of service may depend on that case.
             o.meetingKey = "MEET:abc-defg-hij";
             c.preferences.calendarRules = {recordingRule(true, Scope::occurrence(start), "meet:abc-defg-hij")};
             c.detection = ValidatedMeetingDetection::production();
         },
         "Unavailable: Google Meet joined-call detection has not been validated in this build."},
        {"Zoom without idle validation",
         [](CalendarOccurrence&, Context& c) { c.detection.idle = {MeetingSurface::teamsDesktop}; },
         "Unavailable: Zoom idle-call detection has not been validated in this build."},
        {"Teams without the installed app",
         [](CalendarOccurrence& o, Context& c) {
             // Only the list of installed surfaces lacks Teams. The other four still hold every
             // surface, so the line names the installed app and not joined-call or idle-call
             // detection.
             o.meetingKey = "teams:meeting:1234567";
             c.preferences.calendarRules = {recordingRule(true, Scope::occurrence(start), "teams:meeting:1234567")};
             c.detection.installed = {MeetingSurface::zoomDesktop};
         },
         "Unavailable: Microsoft Teams automatic recording has not been validated in the installed Mac app."},
        {"locked", [](CalendarOccurrence&, Context& c) { c.runtime = runtime(R"({"status":"locked"})"); },
         "Waiting: this Mac is locked."},
        {"detection unavailable with its error",
         [](CalendarOccurrence&, Context& c) {
             // The error text is placed inside the line when the snapshot has one. The next case
             // leaves it out and gets a fixed sentence instead.
             c.runtime = runtime(R"({"status":"unavailable","error":"No helper."})");
         },
         "Unavailable: No helper."},
        {"detection unavailable",
         [](CalendarOccurrence&, Context& c) { c.runtime = runtime(R"({"status":"unavailable"})"); },
         "Unavailable: joined-call detection is not currently available."},
        {"recorder error with its text",
         [](CalendarOccurrence&, Context& c) {
             // The same error member serves the recorder, but the recording phase selects a
             // different opening for the line.
             c.runtime = runtime(R"({"recordingPhase":"error","error":"Disk full."})");
         },
         "Recording unavailable: Disk full."},
        {"recorder error",
         [](CalendarOccurrence&, Context& c) { c.runtime = runtime(R"({"recordingPhase":"error"})"); },
         "Recording unavailable. Open recording setup to review the error."},
        {"setup pending",
         [](CalendarOccurrence&, Context& c) {
             // Pending matters while setup is not ready. With setupReady false and nothing
             // pending, the next case asks for a review of the recording sources.
             c.setupReady = false;
             c.setupPending = true;
         },
         "Checking: recording setup."},
        {"setup needs review", [](CalendarOccurrence&, Context& c) { c.setupReady = false; },
         "Unavailable: recording sources need review in Settings."},
        {"recorder busy",
         [](CalendarOccurrence&, Context& c) { c.runtime = runtime(R"({"recordingPhase":"recording"})"); },
         "Waiting: the recorder is busy."},
        {"at its end", [](CalendarOccurrence&, Context& c) { c.nowMs = end; }, "Skipped: this event has ended."},
        {"exactly 15 minutes before", [](CalendarOccurrence&, Context& c) { c.nowMs = start - 900'000; },
         "Waiting for a verified joined call."},
        {"15 minutes and 1 ms before", [](CalendarOccurrence&, Context& c) { c.nowMs = start - 900'001; },
         "Waiting: eligible from 15 minutes before the event starts."},
    };
    WireSchemaValidator schema;
    for (const auto& each : cases) {
        // Both values are built anew for each case, so that no change leaks into the next one.
        auto occurrence = zoomMeeting();
        auto context = readyContext();
        each.change(occurrence, context);
        EXPECT_EQ(CalendarPlanRule::line(occurrence, context), each.line) << each.name;
        // The plan is built from the same inputs as the direct call, so a line worked out
        // separately for the plan would show up here as a mismatch.
        JSValue plan = CalendarPlanRule::plan(occurrence, context);
        EXPECT_EQ(*(*plan["recording"])["line"]->string(), each.line) << each.name;
        // Every branch is checked against the schema, since a rarely reached line or readiness
        // value could otherwise break the wire format unnoticed.
        EXPECT_TRUE(schema.accepts(JSONValue::from(plan), "CalendarPlan")) << each.name << ": " << plan.compact();
    }
}

// Availability is worked out from the context alone, without an occurrence.
TEST(CalendarPlanRuleTest, AutomaticAvailability) {
    auto context = readyContext();
    EXPECT_EQ(CalendarPlanRule::automatic(context), "available");
    context.detection = ValidatedMeetingDetection::production();
    EXPECT_EQ(CalendarPlanRule::automatic(context), "unavailable");
    // Safari alone never records automatically.
    context.detection = {{MeetingSurface::meetSafari},
                         {MeetingSurface::meetSafari},
                         {MeetingSurface::meetSafari},
                         {MeetingSurface::meetSafari},
                         {MeetingSurface::meetSafari}};
    EXPECT_EQ(CalendarPlanRule::automatic(context), "unavailable");
    // Detection still covers Safari alone, which by itself gives unavailable. A pause is therefore
    // reported ahead of missing validation.
    context.preferences.pausedUntilMs = Pause::untilResumed();
    EXPECT_EQ(CalendarPlanRule::automatic(context), "paused");
    // A pause ending one millisecond from now still holds. One that ends exactly at nowMs is over,
    // as the status line cases show.
    context.preferences.pausedUntilMs = Pause::until(context.nowMs + 1);
    EXPECT_EQ(CalendarPlanRule::automatic(context), "paused");
}

TEST(CalendarPlanRuleTest, PlanObjectWithItsRulesAndOverrides) {
    auto occurrence = zoomMeeting();
    auto context = readyContext();
    // This is a reference into the context, so the edits further down change what later plan and
    // recording calls read.
    auto& p = context.preferences;
    // Three of these rules are scoped to single occurrences of series s, which gives
    // seriesOverrides 3. The one at start - 1'000 is earlier than this meeting, leaving
    // laterOverrides 2, with the rule at start itself included. The series rule and the rule of
    // series t count in neither.
    p.calendarRules = {recordingRule(true, Scope::occurrence(start - 1'000)),
                       recordingRule(false, Scope::occurrence(start)),
                       recordingRule(true, Scope::occurrence(start + 1'000)),
                       recordingRule(true, Scope::series(0)),
                       {"other", "cal", "t", true, *MeetingKey::fingerprint(zoomKey), Scope::occurrence(start)}};
    p.calendarReminderRules = {recordingRule(true, Scope::occurrence(start))};
    // The series rule has no fingerprint to compare with the meeting, so the series brief comes
    // out as review-required with target off, although the rule itself says inherit. The
    // occurrence rule does not affect that part of the plan.
    p.calendarProcessingRules = {
        {"brief", "cal", "s", *MeetingKey::fingerprint(zoomKey), "off", Scope::occurrence(start)},
        {"series-brief", "cal", "s", std::nullopt, "inherit", Scope::series(0)}};
    JSValue plan = CalendarPlanRule::plan(occurrence, context);
    std::vector<std::string> keys;
    for (const auto& key : plan.object()->keys()) keys.emplace_back(key);
    // The keys are compared as a sequence, so their order is part of the contract and not just
    // their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"canTakeRule", "meetingKeyFingerprint", "automatic", "recording",
                                              "seriesRecording", "reminder", "seriesReminder", "brief", "seriesBrief",
                                              "seriesOverrides", "laterOverrides"}));
    // Comparing compact texts also fixes the order of keys inside the nested objects. Recording is
    // off for this occurrence while seriesRecording is ready, because the series part looks past
    // the occurrence rule.
    EXPECT_EQ(
        plan.compact(),
        JSValue::obj(
            {{"canTakeRule", JSValue(true)},
             {"meetingKeyFingerprint", JSValue(*MeetingKey::fingerprint(zoomKey))},
             {"automatic", JSValue("available")},
             {"recording",
              JSValue::parse(R"({"source":"occurrence","enabled":false,"readiness":"off",)"
                             R"("label":"Skip this occurrence","line":"Skipped by this occurrence\u2019s rule."})")},
             {"seriesRecording", JSValue::parse(R"({"enabled":true,"readiness":"ready"})")},
             {"reminder", JSValue::parse(R"({"source":"occurrence","enabled":true,"readiness":"ready"})")},
             {"seriesReminder", JSValue::parse(R"({"source":"off","enabled":false,"readiness":"off"})")},
             {"brief", JSValue::parse(R"({"source":"occurrence","briefTarget":"off","readiness":"off"})")},
             {"seriesBrief",
              JSValue::parse(R"({"source":"series","briefTarget":"off","readiness":"review-required"})")},
             {"seriesOverrides", JSValue(3)},
             {"laterOverrides", JSValue(2)}})
            .compact());
    // The reminder rule in place is scoped to this occurrence, so it falls away in the series view
    // and the policy decides. Before the policy was set, the same view gave source off.
    p.calendarReminderPolicy = "all-supported";
    EXPECT_EQ(CalendarPlanRule::reminder(occurrence, CalendarPlanRule::seriesRules(p)).compact(),
              R"({"source":"all-supported","enabled":true,"readiness":"ready"})");
    // Recording rules pass through seriesRules whole, occurrence rules included. Processing rules
    // are filtered: of the two set above, only the one with series scope remains.
    EXPECT_EQ(CalendarPlanRule::seriesRules(p).calendarRules, p.calendarRules);
    EXPECT_EQ(CalendarPlanRule::seriesRules(p).calendarProcessingRules.size(), 1u);

    // A series rule alone: its labels.
    p.calendarRules = {recordingRule(true, Scope::series(0))};
    EXPECT_EQ(*(*CalendarPlanRule::recording(occurrence, context)["label"]).string(),
              "Use series: record automatically");
    p.calendarRules = {recordingRule(false, Scope::series(0))};
    EXPECT_EQ(*(*CalendarPlanRule::recording(occurrence, context)["label"]).string(), "Use series: off");
    // With no rule at all the label differs from that of a disabled series rule, so a reader can
    // tell an unset choice from a deliberate one.
    p.calendarRules = {};
    EXPECT_EQ(*(*CalendarPlanRule::recording(occurrence, context)["label"]).string(), "Automatic recording off");

    auto keyless = occurrence;
    keyless.meetingKey.reset();
    JSValue manual = CalendarPlanRule::plan(keyless, context);
    EXPECT_EQ(*manual["canTakeRule"]->boolean(), false);
    // The fingerprint key stays in the plan with a JSON null. Dropping it would change the set of
    // keys that readers expect.
    EXPECT_TRUE(manual["meetingKeyFingerprint"]->isNull());
    // This meeting still has its key, so the cancellation alone is enough to refuse a rule.
    auto canceled = occurrence;
    canceled.status = "canceled";
    EXPECT_FALSE(CalendarPlanRule::canTakeRule(canceled));
}

TEST(CalendarPlanRuleTest, PlanReadsTheRulesOfCanonicallyEqualIdsOnly) {
    // The occurrence's ids against rule ids: the same under canonical
    // equivalence whether either side is ASCII or not, and other ids.
    struct Case {
        const char* name;
        std::string occurrenceSeries;
        std::string ruleSeries;
        std::string ruleCalendar;
        bool counted;
    };
    // U+212A is canonically the letter K, and e followed by U+0301 is canonically U+00E9, so
    // comparing bytes would miss three of the matches. The longer series guards against a
    // comparison that stops at the shorter text.
    const std::vector<Case> cases{
        {"same bytes", "s", "s", "cal", true},
        {"Kelvin sign for K", "K", "\u212A", "cal", true},
        {"decomposed for composed", "caf\u00E9", "cafe\u0301", "cal", true},
        {"composed for decomposed", "cafe\u0301", "caf\u00E9", "cal", true},
        {"another series", "s", "t", "cal", false},
        {"another calendar", "s", "s", "other", false},
        {"a longer series", "s", "ss", "cal", false},
    };
    for (const auto& c : cases) {
        auto occurrence = zoomMeeting();
        occurrence.seriesId = c.occurrenceSeries;
        auto context = readyContext();
        // Fingerprint and scope fit the meeting in every case, which leaves the ids as the only
        // thing that can decide. The two rules differ in scope and in enabled, so each result
        // shows which one was read.
        context.preferences.calendarRules = {
            {"one", c.ruleCalendar, c.ruleSeries, true, *MeetingKey::fingerprint(zoomKey), Scope::occurrence(start)},
            {"two", c.ruleCalendar, c.ruleSeries, false, *MeetingKey::fingerprint(zoomKey), Scope::series(0)}};
        context.preferences.calendarReminderRules = context.preferences.calendarRules;
        JSValue plan = CalendarPlanRule::plan(occurrence, context);
        // Only the occurrence rule counts as an override. The series rule beside it is the thing
        // being overridden.
        EXPECT_EQ(*plan["seriesOverrides"]->number(), c.counted ? 1 : 0) << c.name;
        EXPECT_EQ(*(*plan["recording"])["source"]->string(), c.counted ? "occurrence" : "off") << c.name;
        // This is false in every case, either because the matching series rule is disabled or
        // because no rule matches.
        EXPECT_EQ(*(*plan["seriesRecording"])["enabled"]->boolean(), false) << c.name;
        EXPECT_EQ(*(*plan["reminder"])["source"]->string(), c.counted ? "occurrence" : "off") << c.name;
        EXPECT_EQ(*(*plan["seriesReminder"])["source"]->string(), c.counted ? "series" : "off") << c.name;
    }
}

TEST(CalendarPlanRuleTest, RuntimeReadsOnlyWellFormedMembers) {
    // A missing snapshot and one that is not an object both read as the default runtime, so
    // callers need no check of their own.
    EXPECT_EQ(CalendarPlanRule::Runtime(nullptr), CalendarPlanRule::Runtime());
    EXPECT_EQ(runtime("[1]"), CalendarPlanRule::Runtime());
    // A member of the wrong type is dropped by itself: the numeric status goes while
    // calendarStatus stays. Attempts are judged one by one in the same way.
    auto read = runtime(R"({"status":7,"calendarStatus":"ready","error":null,"attempts":[)"
                        R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":5,"state":"saved"},)"
                        R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":5.5,"state":"saved"},)"
                        R"({"calendarId":"c","occurrenceStartMs":5,"state":"saved"},)"
                        R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":"5","state":"saved"},)"
                        R"("junk",)"
                        R"({"calendarId":"d","seriesId":"s","occurrenceStartMs":6,"state":"whatever","extra":1}]})");
    EXPECT_FALSE(read.status);
    EXPECT_EQ(read.calendarStatus, "ready");
    EXPECT_FALSE(read.error);
    // Four entries fall out: a fractional start, a missing series, a start given as text and a
    // bare string. The last object stays despite its extra key and unfamiliar state, because
    // states are not checked while reading.
    EXPECT_EQ(read.attempts,
              (std::vector<CalendarPlanRule::Attempt>{{{"c", "s", 5}, "saved"}, {{"d", "s", 6}, "whatever"}}));
    // Attempts given as an object and not as an array read as none.
    EXPECT_TRUE(runtime(R"({"attempts":{}})").attempts.empty());
}

}  // namespace plan_rule_tests
}  // namespace orvane
