#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreDomain/UI/AssistantWindowRig.hpp"

namespace orvane::ui_test {
namespace {

const std::string eventChanged = AssistantWindow::eventChanged;
const std::string placeholder(64, '0');
const JSValue setupWithMic =
    JSValue::parse(R"({"captureMode":"all-system","microphoneLabel":"Desk mic","ready":true})");

JSValue identityFor(const CalendarOccurrence& event) {
    return CalendarOccurrenceIdentity{event.calendarId, event.seriesId, event.occurrenceStartMs, event.startMs,
                                      event.endMs}
        .json();
}

JSValue fingerprintOf(const CalendarOccurrence& event) {
    auto print = MeetingKey::fingerprint(event.meetingKey);
    return print ? JSValue(*print) : JSValue();
}

// A rule change for `event` as the renderer saw it.
JSValue ruleChange(const std::string& type, const std::string& scope, const std::string& action,
                   const CalendarOccurrence& event, std::vector<JSObject::Pair> extra = {}) {
    std::vector<JSObject::Pair> pairs{{"type", JSValue(type)},
                                      {"scope", JSValue(scope)},
                                      {"action", JSValue(action)},
                                      {"occurrence", identityFor(event)},
                                      {"expectedMeetingKeyFingerprint", fingerprintOf(event)}};
    if (type == "rule") pairs.emplace_back("consentConfirmed", JSValue(true));
    for (auto& pair : extra) {
        bool replaced = false;
        for (auto& existing : pairs)
            if (existing.first == pair.first) {
                existing.second = pair.second;
                replaced = true;
            }
        if (!replaced) pairs.push_back(pair);
    }
    return request(JSValue(JSObject(pairs)));
}

const JSObject::Pair deskMic{"expectedRecordingSetup",
                             JSValue::parse(R"({"captureMode":"all-system","microphoneLabel":"Desk mic"})")};

class RuleRig : public WindowRig {
public:
    RuleRig() {
        series.isRecurring = true;
        noKey.meetingKey.reset();
        noKey.joinUrl.reset();
        canceled.status = "canceled";
        declined.responseStatus = "declined";
        events({series, oneOff, noKey, canceled, declined});
        save(WindowRig::calendarOn());
        calls->answer("assistant.recordingSetup", setupWithMic);
    }
    std::string mutate(const JSValue& params) {
        return refusal([&] { window->mutate(&params); }).first;
    }

    CalendarOccurrence series = meeting("series", kNow + kHour);
    CalendarOccurrence oneOff = meeting("one-off", kNow + 2 * kHour);
    CalendarOccurrence noKey = meeting("no-key", kNow + 3 * kHour);
    CalendarOccurrence canceled = meeting("canceled", kNow + 4 * kHour);
    CalendarOccurrence declined = meeting("declined", kNow + 5 * kHour);
};

TEST(AssistantWindowRulesTest, RecordingRules) {
    RuleRig rig;
    // Skip without a meeting key: the placeholder fingerprint.
    EXPECT_EQ(rig.mutate(ruleChange("rule", "occurrence", "skip", rig.noKey)), "ok");
    auto rules = rig.stored().calendarRules;
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].meetingKeyFingerprint, placeholder);
    EXPECT_FALSE(rules[0].enabled);

    for (const auto* event : {&rig.noKey, &rig.canceled, &rig.declined})
        EXPECT_EQ(rig.mutate(ruleChange("rule", "occurrence", "record", *event, {deskMic})),
                  "This event is available for manual recording only.")
            << event->seriesId;

    // Consent first, then the sources.
    EXPECT_EQ(rig.mutate(ruleChange("rule", "occurrence", "record", rig.series,
                                    {{"consentConfirmed", JSValue(false)}, deskMic})),
              "Review recording sources and confirm everyone's recording consent before saving this rule.");
    const std::string sources =
        "Recording sources changed or could not be read. Refresh Calendar and review them again.";
    const auto reads = rig.calls->count("assistant.recordingSetup");
    EXPECT_EQ(rig.mutate(ruleChange("rule", "occurrence", "record", rig.series)), sources);
    EXPECT_EQ(
        rig.mutate(ruleChange("rule", "occurrence", "record", rig.series,
                              {{"expectedRecordingSetup",
                                JSValue::parse(R"({"captureMode":"all-system","microphoneLabel":"Other mic"})")}})),
        sources);
    // Each refusal reads the sources and refreshes the setup check.
    EXPECT_TRUE(eventually([&] { return rig.calls->count("assistant.recordingSetup") >= reads + 4; }));
    EXPECT_EQ(rig.stored().calendarRules.size(), 1u);

    // Matching sources: saved, and assistance and automatic recording on.
    EXPECT_EQ(rig.mutate(ruleChange("rule", "occurrence", "record", rig.series, {deskMic})), "ok");
    auto now = rig.stored();
    EXPECT_TRUE(now.assistanceEnabled);
    EXPECT_TRUE(now.automaticRecordingEnabled);
    ASSERT_EQ(now.calendarRules.size(), 2u);
    const auto first = now.calendarRules[1];
    EXPECT_TRUE(first.enabled);
    EXPECT_EQ(first.meetingKeyFingerprint, *MeetingKey::fingerprint(rig.series.meetingKey));
    EXPECT_EQ(first.scope, MeetingAssistantPreferences::Rule::Scope::occurrence(rig.series.occurrenceStartMs));

    // The same rule again keeps its id and moves to the end.
    EXPECT_EQ(rig.mutate(ruleChange("rule", "occurrence", "skip", rig.noKey)), "ok");
    EXPECT_EQ(rig.mutate(ruleChange("rule", "occurrence", "record", rig.series, {deskMic})), "ok");
    now = rig.stored();
    ASSERT_EQ(now.calendarRules.size(), 2u);
    EXPECT_EQ(now.calendarRules[1].id, first.id);
    EXPECT_EQ(now.calendarRules[0].seriesId, "no-key");

    // A series rule from the same occurrence is another rule; an
    // occurrence-scoped inherit removes only the occurrence's.
    EXPECT_EQ(rig.mutate(ruleChange("rule", "series", "skip", rig.series)), "ok");
    EXPECT_EQ(rig.stored().calendarRules.size(), 3u);
    EXPECT_EQ(rig.mutate(ruleChange("rule", "occurrence", "inherit", rig.series)), "ok");
    now = rig.stored();
    ASSERT_EQ(now.calendarRules.size(), 2u);
    EXPECT_EQ(now.calendarRules[1].scope,
              MeetingAssistantPreferences::Rule::Scope::series(rig.series.occurrenceStartMs));

    // A series rule for a one-off event.
    EXPECT_EQ(rig.mutate(ruleChange("rule", "series", "skip", rig.oneOff)),
              "This event is not part of a recurring series.");
}

TEST(AssistantWindowRulesTest, TheReplacedRuleLendsItsFingerprint) {
    RuleRig rig;
    auto preferences = WindowRig::calendarOn();
    MeetingAssistantPreferences::Rule old;
    old.id = "kept-id";
    old.calendarId = rig.noKey.calendarId;
    old.seriesId = rig.noKey.seriesId;
    old.enabled = true;
    old.meetingKeyFingerprint = std::string(64, 'b');
    old.scope = MeetingAssistantPreferences::Rule::Scope::occurrence(rig.noKey.occurrenceStartMs);
    preferences.calendarRules = {old};
    preferences.calendarReminderRules = {old};
    rig.save(preferences);
    EXPECT_EQ(rig.mutate(ruleChange("rule", "occurrence", "skip", rig.noKey)), "ok");
    EXPECT_EQ(rig.mutate(ruleChange("reminder-rule", "occurrence", "skip", rig.noKey)), "ok");
    const auto now = rig.stored();
    for (const auto& rules : {now.calendarRules, now.calendarReminderRules}) {
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].id, "kept-id");
        EXPECT_EQ(rules[0].meetingKeyFingerprint, std::string(64, 'b'));
        EXPECT_FALSE(rules[0].enabled);
    }
}

TEST(AssistantWindowRulesTest, TheEventCheckSpeaksPerKind) {
    RuleRig rig;
    auto moved = rig.series;
    moved.endMs += 60'000;  // the renderer saw an older end time
    auto lostLink = rig.noKey;
    lostLink.meetingKey = rig.series.meetingKey;  // the renderer saw a link the event no longer has
    auto gainedLink = rig.series;
    gainedLink.meetingKey.reset();  // the renderer saw no link
    auto missing = rig.series;
    missing.seriesId = "gone";
    struct Case {
        const char* label;
        const CalendarOccurrence* seen;
        std::string recording;
        std::string reminder;
        std::string processing;
    };
    const std::vector<Case> cases{
        {"moved", &moved, "The event time changed. Refresh Calendar and review it again.", eventChanged, eventChanged},
        {"lost its link", &lostLink, "The meeting link changed. Refresh Calendar and review it again.", eventChanged,
         eventChanged},
        {"gained a link", &gainedLink, "The meeting link changed. Refresh Calendar and review it again.", eventChanged,
         eventChanged},
        {"gone", &missing, eventChanged, eventChanged, eventChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(rig.mutate(ruleChange("rule", "occurrence", "skip", *c.seen)), c.recording);
        EXPECT_EQ(rig.mutate(ruleChange("reminder-rule", "occurrence", "skip", *c.seen)), c.reminder);
        EXPECT_EQ(
            rig.mutate(ruleChange("processing-rule", "occurrence", "set", *c.seen, {{"briefTarget", JSValue("off")}})),
            c.processing);
    }
    // Series rules for a one-off event fail after the time and link steps.
    EXPECT_EQ(rig.mutate(ruleChange("reminder-rule", "series", "skip", rig.oneOff)),
              "This event is not part of a recurring series.");
    EXPECT_EQ(rig.mutate(ruleChange("processing-rule", "series", "set", rig.oneOff, {{"briefTarget", JSValue("off")}})),
              "This event is not part of a recurring series.");

    // A calendar not selected, or access lost.
    auto home = meeting("home-event", kNow + kHour, "home");
    rig.events({rig.series, home});
    EXPECT_EQ(rig.mutate(ruleChange("rule", "occurrence", "skip", home)),
              "Select this calendar and allow Calendar access before adding a rule.");
    rig.events({rig.series}, "denied");
    EXPECT_EQ(rig.mutate(ruleChange("reminder-rule", "occurrence", "skip", rig.series)),
              "Select this calendar and allow Calendar access before saving a reminder.");
    EXPECT_EQ(
        rig.mutate(ruleChange("processing-rule", "occurrence", "set", rig.series, {{"briefTarget", JSValue("off")}})),
        "Select this calendar and allow Calendar access before changing processing.");
    EXPECT_TRUE(rig.stored().calendarRules.empty());
    EXPECT_TRUE(rig.stored().calendarReminderRules.empty());
    EXPECT_TRUE(rig.stored().calendarProcessingRules.empty());
}

TEST(AssistantWindowRulesTest, ReminderAndProcessingRules) {
    RuleRig rig;
    EXPECT_EQ(rig.mutate(ruleChange("reminder-rule", "occurrence", "skip", rig.series)), "ok");
    auto now = rig.stored();
    EXPECT_FALSE(now.calendarRemindersEnabled);
    EXPECT_EQ(now.calendarReminderPolicy, "selected-meetings");

    auto allSupported = now;
    allSupported.calendarReminderPolicy = "all-supported";
    rig.save(allSupported);
    EXPECT_EQ(rig.mutate(ruleChange("reminder-rule", "series", "remind", rig.series)), "ok");
    now = rig.stored();
    EXPECT_TRUE(now.calendarRemindersEnabled);
    EXPECT_EQ(now.calendarReminderPolicy, "selected-meetings");
    ASSERT_EQ(now.calendarReminderRules.size(), 2u);
    EXPECT_TRUE(now.calendarReminderRules[1].enabled);

    for (const auto* event : {&rig.noKey, &rig.canceled, &rig.declined})
        EXPECT_EQ(rig.mutate(ruleChange("reminder-rule", "occurrence", "remind", *event)),
                  "Reminders need a current event with a supported meeting link.")
            << event->seriesId;

    // Processing: "off" and "inherit" need no brief target and take a canceled event.
    const auto checks = rig.calls->count("briefJobs.assertCalendarBriefTarget");
    EXPECT_EQ(
        rig.mutate(ruleChange("processing-rule", "occurrence", "set", rig.canceled, {{"briefTarget", JSValue("off")}})),
        "ok");
    EXPECT_EQ(rig.mutate(ruleChange("processing-rule", "occurrence", "inherit", rig.canceled,
                                    {{"briefTarget", JSValue("inherit")}})),
              "ok");
    EXPECT_EQ(rig.calls->count("briefJobs.assertCalendarBriefTarget"), checks);
    EXPECT_TRUE(rig.stored().calendarProcessingRules.empty());
    rig.openRoot("/library");
    rig.calls->answer("briefJobs.assertCalendarBriefTarget", JSValue(JSObject()));
    EXPECT_EQ(rig.mutate(ruleChange("processing-rule", "occurrence", "set", rig.canceled,
                                    {{"briefTarget", JSValue("claude-cli")}})),
              "Choose a current meeting before setting automatic processing.");
    EXPECT_EQ(rig.calls->count("briefJobs.assertCalendarBriefTarget"), checks);
    EXPECT_EQ(
        rig.mutate(ruleChange("processing-rule", "series", "set", rig.series, {{"briefTarget", JSValue("codex-cli")}})),
        "ok");
    const auto processing = rig.stored().calendarProcessingRules;
    ASSERT_EQ(processing.size(), 1u);
    EXPECT_EQ(processing[0].briefTarget, "codex-cli");
    EXPECT_EQ(processing[0].meetingKeyFingerprint, *MeetingKey::fingerprint(rig.series.meetingKey));
    // Only the switches of record and remind ever change.
    EXPECT_FALSE(rig.stored().assistanceEnabled);
}

TEST(AssistantWindowRulesTest, ADeselectionBetweenCheckAndSaveSavesNothing) {
    struct Case {
        const char* type;
        std::vector<JSObject::Pair> extra;
        std::string message;
    };
    const std::vector<Case> cases{
        {"rule", {deskMic}, "This calendar was deselected. Select it before saving a rule."},
        {"reminder-rule", {}, "This calendar was deselected. Select it before saving a reminder."},
        {"processing-rule",
         {{"briefTarget", JSValue("off")}},
         "This calendar was deselected. Select it before changing processing."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        RuleRig rig;
        const auto saves = rig.calls->count("assistant.preferences.save");
        rig.calls->onCall("calendar.occurrences", [&] { rig.save(WindowRig::calendarOn({"home"})); });
        const std::string action = std::string(c.type) == "processing-rule" ? "set"
                                   : std::string(c.type) == "rule"          ? "record"
                                                                            : "remind";
        EXPECT_EQ(rig.mutate(ruleChange(c.type, "occurrence", action, rig.series, c.extra)), c.message);
        EXPECT_EQ(rig.calls->count("assistant.preferences.save"), saves);
        EXPECT_EQ(rig.stored().selectedCalendarIds, std::vector<std::string>{"home"});
    }
}

}  // namespace
}  // namespace orvane::ui_test
