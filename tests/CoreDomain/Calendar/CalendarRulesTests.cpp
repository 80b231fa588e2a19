/*
 * Table-driven checks of how calendar rules are picked for a meeting and turned into reminder,
 * recording and processing decisions. The tables share one pattern: build a default meeting and
 * default preferences, let the case's change alter them, run the resolver and compare the outcome
 * with the expected row. Rule selection is tested first on its own, because its results (an
 * occurrence rule before a series rule, the newest started series, ambiguity on ties) reappear in
 * the three resolver tests. Those then pin down which obstacle is reported when several apply at
 * once, and where the three resolvers differ on the same input.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/CalendarProcessingRules.hpp"
#include "CoreDomain/Calendar/CalendarRecordingRules.hpp"
#include "CoreDomain/Calendar/CalendarReminderRules.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreDomain/Calendar/RuleScopes.hpp"

namespace orvane {
namespace calendar_rules_tests {

using Rule = MeetingAssistantPreferences::Rule;
using Scope = Rule::Scope;
using ProcessingRule = MeetingAssistantPreferences::ProcessingRule;
using Readiness = CalendarRuleReadiness;

const std::string zoomKey = "zoom:123456";
// Constants in one source file are initialised in the order they are defined, so zoomKey has to
// stay above this line. The dereference requires a key for which fingerprint returns a value.
const std::string zoomPrint = *MeetingKey::fingerprint(zoomKey);
// Stands for a link that changed after the rule was saved: same provider prefix, different meeting
// number.
const std::string otherPrint = *MeetingKey::fingerprint("zoom:654321");

// A recurring, confirmed, accepted Zoom meeting of the selected calendar "cal".
CalendarOccurrence meeting(std::int64_t occurrenceStartMs = 300) {
    // The values are positional. One argument fills both the identity start and the current start,
    // so a case can later move one without the other; the default gives 300 for both and 400 for
    // the value after them.
    return {"cal",       "s",      occurrenceStartMs, occurrenceStartMs, occurrenceStartMs + 100,   "Sync", true,
            "confirmed", "stable", "accepted",        zoomKey,           "https://zoom.us/j/123456"};
}

MeetingAssistantPreferences preferences() {
    // The rule lists and the reminder policy keep their defaults. The first reminder row relies on
    // that: without rules and with the default policy, it expects the meeting not to be selected.
    MeetingAssistantPreferences document;
    document.calendarEnabled = true;
    // Must match the calendar id in meeting(); otherwise the reminder and recording cases would
    // stop at calendarDeselected before reaching the condition they test.
    document.selectedCalendarIds = {"cal"};
    document.calendarRemindersEnabled = true;
    return document;
}

// Calendar "cal" and series "s" match meeting(), so only the enabled flag, the scope and the
// fingerprint vary between cases. The default fingerprint belongs to the default meeting's key.
Rule rule(std::string id, bool enabled, Scope scope, std::string fingerprint = zoomPrint) {
    return {std::move(id), "cal", "s", enabled, std::move(fingerprint), scope};
}

// Unlike rule(), this has no enabled flag: the target "off" plays that part. The fingerprint may
// be absent, which is a state of its own and is tested separately from a mismatch.
ProcessingRule processingRule(std::string id, std::string target, Scope scope,
                              std::optional<std::string> fingerprint = zoomPrint) {
    return {std::move(id), "cal", "s", std::move(fingerprint), std::move(target), scope};
}

using Change = std::function<void(CalendarOccurrence&, MeetingAssistantPreferences&)>;

// An occurrence rule matches when its start equals the occurrence's identity start. Failing that,
// a recurring event takes the series rule with the latest start that is not after the identity
// start.
TEST(RuleScopesTest, SelectsByIdentityStartAndNewestSeries) {
    struct Case {
        const char* name;
        std::vector<Rule> rules;
        Change change;
        // Id of the rule expected to win, or nullopt when none applies. On a tie this is the first
        // of the tied rules in list order.
        std::optional<std::string> rule;
        // True when several rules tie at the level that decided. Agreement between them does not
        // help: two enabled overrides at 300 are still ambiguous, while a tie among older or
        // outranked series rules does not count.
        bool ambiguous;
    };
    auto keep = [](CalendarOccurrence&, MeetingAssistantPreferences&) {};
    // Series starts are inclusive: at identity start 300, a rule from 300 applies and one from 301
    // does not. With series rules from 100, 100 and 200, the one from 200 wins alone, so the pair
    // at 100 causes no ambiguity. The last row writes the same accented letter once as a letter
    // plus combining accent and once as a single character, so ids have to be compared by Unicode
    // equivalence and not byte by byte.
    const std::vector<Case> cases{
        {"no rules", {}, keep, std::nullopt, false},
        {"another calendar or series",
         {{"c", "other", "s", true, zoomPrint, Scope::occurrence(300)},
          {"t", "cal", "other", true, zoomPrint, Scope::series(0)}},
         keep,
         std::nullopt,
         false},
        {"moved occurrence: its rule is at the current start",
         {rule("moved", true, Scope::occurrence(350))},
         [](CalendarOccurrence& o, MeetingAssistantPreferences&) { o.startMs = 350; },
         std::nullopt,
         false},
        {"series from exactly the identity start", {rule("from", true, Scope::series(300))}, keep, "from", false},
        {"series from later", {rule("later", true, Scope::series(301))}, keep, std::nullopt, false},
        {"series on a single event",
         {rule("series", true, Scope::series(100))},
         [](CalendarOccurrence& o, MeetingAssistantPreferences&) { o.isRecurring = false; },
         std::nullopt,
         false},
        {"newest series wins",
         {rule("100", true, Scope::series(100)), rule("200", true, Scope::series(200))},
         keep,
         "200",
         false},
        {"older series for an earlier occurrence",
         {rule("100", true, Scope::series(100)), rule("200", true, Scope::series(200))},
         [](CalendarOccurrence& o, MeetingAssistantPreferences&) { o.occurrenceStartMs = 150; },
         "100",
         false},
        {"two series from one start",
         {rule("first", false, Scope::series(200)), rule("second", true, Scope::series(200))},
         keep,
         "first",
         true},
        {"an override settles two series from one start",
         {rule("a", true, Scope::series(200)), rule("b", true, Scope::series(200)),
          rule("own", false, Scope::occurrence(300))},
         keep,
         "own",
         false},
        {"two agreeing overrides",
         {rule("x", true, Scope::occurrence(300)), rule("y", true, Scope::occurrence(300))},
         keep,
         "x",
         true},
        {"a third series start never matters",
         {rule("a", true, Scope::series(100)), rule("b", true, Scope::series(100)),
          rule("c", true, Scope::series(200))},
         keep,
         "c",
         false},
        {"composition does not matter",
         {{"nfd", "cal\u0065\u0301", "s", true, zoomPrint, Scope::occurrence(300)}},
         [](CalendarOccurrence& o, MeetingAssistantPreferences&) { o.calendarId = "cal\u00e9"; },
         "nfd",
         false},
    };
    for (const auto& each : cases) {
        auto occurrence = meeting();
        // Present only to fit the shared Change signature; select works from the rule list and the
        // occurrence.
        auto document = preferences();
        each.change(occurrence, document);
        auto selection = RuleScopes::select(each.rules, occurrence);
        // The id is checked even for ambiguous selections, since callers can still receive a rule
        // together with the ambiguity flag.
        EXPECT_EQ(selection.rule ? std::optional<std::string>(selection.rule->id) : std::nullopt, each.rule)
            << each.name;
        EXPECT_EQ(selection.ambiguous(), each.ambiguous) << each.name;
    }
}

TEST(CalendarReminderRulesTest, ResolvesTheEdgeCases) {
    struct Case {
        const char* name;
        Change change;
        Readiness readiness;
        std::optional<std::string> rule;
        // Whether a rule or the policy asks for a reminder. It can be true although the event is
        // canceled, declined or needs review.
        bool selected;
        // The final answer: in this table it is true just where the meeting is selected, the
        // readiness is ready and reminders are switched on.
        bool eligible;
    };
    // Cases that call this capture it by reference, so it has to be declared before the table and
    // outlive it.
    auto allSupported = [](MeetingAssistantPreferences& p) { p.calendarReminderPolicy = "all-supported"; };
    const std::vector<Case> cases{
        {"no rules, selected meetings only", [](CalendarOccurrence&, MeetingAssistantPreferences&) {}, Readiness::off,
         std::nullopt, false, false},
        {"no rules, all supported", [&](CalendarOccurrence&, MeetingAssistantPreferences& p) { allSupported(p); },
         Readiness::ready, std::nullopt, true, true},
        {"all supported, reminders switched off",
         [&](CalendarOccurrence&, MeetingAssistantPreferences& p) {
             allSupported(p);
             // The switch affects eligibility alone: readiness stays ready and the meeting stays
             // selected, but no reminder is due.
             p.calendarRemindersEnabled = false;
         },
         Readiness::ready, std::nullopt, true, false},
        {"calendar not selected",
         [&](CalendarOccurrence&, MeetingAssistantPreferences& p) {
             allSupported(p);
             // The all-supported policy reaches only selected calendars, so it cannot select this
             // meeting.
             p.selectedCalendarIds = {"other"};
         },
         Readiness::calendarDeselected, std::nullopt, false, false},
        {"calendar use off",
         [&](CalendarOccurrence&, MeetingAssistantPreferences& p) {
             allSupported(p);
             // "cal" is still in the selected list here, yet turning calendar use off gives the
             // same result as deselecting it.
             p.calendarEnabled = false;
         },
         Readiness::calendarDeselected, std::nullopt, false, false},
        {"enabled occurrence rule, canceled and declined",
         [](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             p.calendarReminderRules = {rule("own", true, Scope::occurrence(300))};
             o.status = "canceled";
             // Both obstacles are set on purpose: expecting canceled fixes that cancellation is
             // checked before the response.
             o.responseStatus = "declined";
         },
         Readiness::canceled, "own", true, false},
        {"declined",
         [](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             p.calendarReminderRules = {rule("own", true, Scope::occurrence(300))};
             o.responseStatus = "declined";
         },
         Readiness::declined, "own", true, false},
        {"disabled occurrence rule beats an enabled series rule",
         [](CalendarOccurrence&, MeetingAssistantPreferences& p) {
             // The series rule from 0 covers 300 and comes first in the list, but scope outranks
             // list position, so the disabled override decides.
             p.calendarReminderRules = {rule("series", true, Scope::series(0)),
                                        rule("own", false, Scope::occurrence(300))};
         },
         Readiness::off, "own", false, false},
        {"moved occurrence gets no rule",
         [](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             // The event now starts at 320 while its identity start remains 300. A rule stored for
             // 320 therefore does not match it.
             o.startMs = 320;
             p.calendarReminderRules = {rule("own", true, Scope::occurrence(320))};
         },
         Readiness::off, std::nullopt, false, false},
        {"series rules from 100 and 200 at 300",
         [](CalendarOccurrence&, MeetingAssistantPreferences& p) {
             p.calendarReminderRules = {rule("100", true, Scope::series(100)), rule("200", true, Scope::series(200))};
         },
         Readiness::ready, "200", true, true},
        {"series rules at 150",
         [](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             // At 150 the series rule from 200 has not begun, so its disabled state has no effect
             // and the rule from 100 decides.
             o.occurrenceStartMs = 150;
             p.calendarReminderRules = {rule("100", true, Scope::series(100)), rule("200", false, Scope::series(200))};
         },
         Readiness::ready, "100", true, true},
        {"series rules at 50",
         [](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             o.occurrenceStartMs = 50;
             p.calendarReminderRules = {rule("100", true, Scope::series(100)), rule("200", true, Scope::series(200))};
         },
         Readiness::off, std::nullopt, false, false},
        {"series rules on a single event",
         [](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             o.isRecurring = false;
             p.calendarReminderRules = {rule("100", true, Scope::series(100))};
         },
         Readiness::off, std::nullopt, false, false},
        {"two disabled series rules from 200",
         [](CalendarOccurrence&, MeetingAssistantPreferences& p) {
             // Ambiguity is reported before the enabled flag is considered: both rules say no, yet
             // the result is ambiguousRules and not off.
             p.calendarReminderRules = {rule("first", false, Scope::series(200)),
                                        rule("second", false, Scope::series(200))};
         },
         Readiness::ambiguousRules, "first", false, false},
        {"fingerprint mismatch",
         [](CalendarOccurrence&, MeetingAssistantPreferences& p) {
             p.calendarReminderRules = {rule("own", true, Scope::occurrence(300), otherPrint)};
         },
         Readiness::reviewRequired, "own", true, false},
        {"no meeting key",
         [&](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             allSupported(p);
             o.meetingKey.reset();
         },
         Readiness::noSupportedLink, std::nullopt, false, false},
        // Reminders do not hold the event to a known status or identity.
        {"unknown statuses",
         [&](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             allSupported(p);
             // The recording test removes the same values and expects reviewRequired, so the two
             // resolvers cannot share this check unchanged.
             o.status.reset();
             o.responseStatus.reset();
             o.identityStatus = "review-required";
         },
         Readiness::ready, std::nullopt, true, true},
    };
    for (const auto& each : cases) {
        auto occurrence = meeting();
        auto document = preferences();
        each.change(occurrence, document);
        // The three calls get the same inputs, so a row also shows that readiness, selection and
        // eligibility stay consistent with each other.
        auto result = CalendarReminderRules::resolution(occurrence, document);
        EXPECT_EQ(result.readiness, each.readiness) << each.name;
        EXPECT_EQ(result.rule ? std::optional<std::string>(result.rule->id) : std::nullopt, each.rule) << each.name;
        EXPECT_EQ(CalendarReminderRules::selected(occurrence, document), each.selected) << each.name;
        EXPECT_EQ(CalendarReminderRules::eligible(occurrence, document), each.eligible) << each.name;
    }
    EXPECT_EQ(calendarRuleReadinessFromRawValue("ready"), Readiness::ready);
    EXPECT_EQ(calendarRuleReadinessFromRawValue("ambiguous-rules"), Readiness::ambiguousRules);
    // Raw values are matched case-sensitively, and an unknown one yields no value instead of
    // falling back to a default such as off.
    EXPECT_EQ(calendarRuleReadinessFromRawValue("Ready"), std::nullopt);
    EXPECT_EQ(calendarRuleReadinessFromRawValue(""), std::nullopt);
}

TEST(CalendarRecordingRulesTest, ResolvesTheEdgeCases) {
    struct Case {
        const char* name;
        Change change;
        Readiness readiness;
        // Mirrors the chosen rule's own flag, not whether recording can go ahead: a canceled
        // meeting with an enabled rule still has true here.
        bool enabled;
        std::optional<std::string> rule;
    };
    // The rule sits at 300, the default identity start, so it is the one selected and each case
    // then tests a later check.
    auto own = [](bool enabled, std::string fingerprint = zoomPrint) {
        return std::vector<Rule>{rule("own", enabled, Scope::occurrence(300), std::move(fingerprint))};
    };
    const std::vector<Case> cases{
        {"no rules", [](CalendarOccurrence&, MeetingAssistantPreferences&) {}, Readiness::off, false, std::nullopt},
        {"ready", [&](CalendarOccurrence&, MeetingAssistantPreferences& p) { p.calendarRules = own(true); },
         Readiness::ready, true, "own"},
        {"ambiguous disabled pair",
         [](CalendarOccurrence&, MeetingAssistantPreferences& p) {
             p.calendarRules = {rule("first", false, Scope::series(200)), rule("second", false, Scope::series(200))};
         },
         Readiness::ambiguousRules, false, "first"},
        {"disabled rule on a canceled event",
         [&](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             // A disabled rule ends the resolution with off, so the cancellation set next is not
             // reported.
             p.calendarRules = own(false);
             o.status = "canceled";
         },
         Readiness::off, false, "own"},
        {"canceled and declined",
         [&](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             p.calendarRules = own(true);
             o.status = "canceled";
             o.responseStatus = "declined";
         },
         Readiness::canceled, true, "own"},
        {"unselected calendar, canceled",
         [&](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             p.calendarRules = own(true);
             // Deselection is reported ahead of cancellation, although both hold.
             p.selectedCalendarIds = {};
             o.status = "canceled";
         },
         Readiness::calendarDeselected, true, "own"},
        {"no key before any identity check",
         [&](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             p.calendarRules = own(true);
             o.meetingKey.reset();
             // With the key and the status both missing, noSupportedLink shows that the key is
             // checked first; the reverse order would give reviewRequired.
             o.status.reset();
         },
         Readiness::noSupportedLink, true, "own"},
        {"no response status",
         [&](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             p.calendarRules = own(true);
             // Recording needs a known response: an absent one asks for review instead of counting
             // as accepted.
             o.responseStatus.reset();
         },
         Readiness::reviewRequired, true, "own"},
        {"no status",
         [&](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             p.calendarRules = own(true);
             o.status.reset();
         },
         Readiness::reviewRequired, true, "own"},
        {"identity needs review",
         [&](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             p.calendarRules = own(true);
             o.identityStatus = "review-required";
         },
         Readiness::reviewRequired, true, "own"},
        {"absent identity status is accepted",
         [&](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             p.calendarRules = own(true);
             // Absence is tolerated for this field, unlike for the two statuses above; only a
             // present value such as "review-required" holds recording back.
             o.identityStatus.reset();
         },
         Readiness::ready, true, "own"},
        {"changed link",
         [&](CalendarOccurrence&, MeetingAssistantPreferences& p) { p.calendarRules = own(true, otherPrint); },
         Readiness::reviewRequired, true, "own"},
        {"same meeting in another spelling",
         [&](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             // The rule's fingerprint comes from the lowercase spelling while the event carries
             // "MEET:". Ready is reached only if both spellings give the same fingerprint, so keys
             // must not be compared as raw text.
             p.calendarRules = {
                 rule("own", true, Scope::occurrence(300), *MeetingKey::fingerprint("meet:abc-defg-hij"))};
             o.meetingKey = "MEET:abc-defg-hij";
         },
         Readiness::ready, true, "own"},
        {"two series and an override",
         [](CalendarOccurrence&, MeetingAssistantPreferences& p) {
             // The two rules from 200 would be ambiguous by themselves. The override at 300
             // outranks them, so the tie is not reported.
             p.calendarRules = {rule("a", false, Scope::series(200)), rule("b", false, Scope::series(200)),
                                rule("own", true, Scope::occurrence(300))};
         },
         Readiness::ready, true, "own"},
    };
    for (const auto& each : cases) {
        auto occurrence = meeting();
        auto document = preferences();
        each.change(occurrence, document);
        auto result = CalendarRecordingRules::resolve(occurrence, document);
        EXPECT_EQ(result.readiness, each.readiness) << each.name;
        EXPECT_EQ(result.enabled, each.enabled) << each.name;
        EXPECT_EQ(result.rule ? std::optional<std::string>(result.rule->id) : std::nullopt, each.rule) << each.name;
    }
}

TEST(CalendarProcessingRulesTest, ResolvesTheEdgeCasesAndTheProcessingValue) {
    using P = CalendarProcessingRules::Readiness;
    // Copied into a std::string so that it can be wrapped in a JSValue and searched below.
    const std::string warning = std::string(CalendarProcessingRules::reviewWarning);
    struct Case {
        const char* name;
        Change change;
        // "inherit" without a rule, the rule's own target when it is ready, and "off" in the
        // remaining cases, so doubt about a rule disables processing.
        std::string target;
        P readiness;
        // An ambiguous pair yields no rule here, whereas the reminder and recording resolvers
        // still return the first of the pair.
        std::optional<std::string> rule;
        // Separates a deliberate "off", which carries no warning, from an "off" forced by a review
        // or an ambiguity.
        bool warns;
    };
    const std::vector<Case> cases{
        {"no rules", [](CalendarOccurrence&, MeetingAssistantPreferences&) {}, "inherit", P::ready, std::nullopt,
         false},
        {"a target",
         [](CalendarOccurrence&, MeetingAssistantPreferences& p) {
             p.calendarProcessingRules = {processingRule("own", "claude", Scope::occurrence(300))};
         },
         "claude", P::ready, "own", false},
        {"off",
         [](CalendarOccurrence&, MeetingAssistantPreferences& p) {
             p.calendarProcessingRules = {processingRule("own", "off", Scope::occurrence(300))};
         },
         "off", P::off, "own", false},
        {"stale fingerprint",
         [](CalendarOccurrence&, MeetingAssistantPreferences& p) {
             // The series rule from 0 covers the occurrence at 300, so it is selected; the
             // differing fingerprint then replaces its target with "off".
             p.calendarProcessingRules = {processingRule("own", "claude", Scope::series(0), otherPrint)};
         },
         "off", P::reviewRequired, "own", true},
        {"no fingerprint, no key",
         [](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             // Rule and event both lack a meeting link, so they agree and the target applies.
             o.meetingKey.reset();
             p.calendarProcessingRules = {processingRule("own", "claude", Scope::series(0), std::nullopt)};
         },
         "claude", P::ready, "own", false},
        {"no fingerprint, unsupported key",
         [](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             // A key that is present but unsupported is not treated as missing. A rule saved
             // without a fingerprint therefore no longer fits the event.
             o.meetingKey = "webex:1";
             p.calendarProcessingRules = {processingRule("own", "claude", Scope::series(0), std::nullopt)};
         },
         "off", P::reviewRequired, "own", true},
        {"no fingerprint, supported key",
         [](CalendarOccurrence&, MeetingAssistantPreferences& p) {
             p.calendarProcessingRules = {processingRule("own", "claude", Scope::series(0), std::nullopt)};
         },
         "off", P::reviewRequired, "own", true},
        {"ambiguous pair",
         [](CalendarOccurrence&, MeetingAssistantPreferences& p) {
             // Both rules name the same target, but the pair is still ambiguous; equal outcomes do
             // not settle a tie.
             p.calendarProcessingRules = {processingRule("x", "claude", Scope::occurrence(300)),
                                          processingRule("y", "claude", Scope::occurrence(300))};
         },
         "off", P::ambiguousRules, std::nullopt, true},
        // Processing ignores the calendar selection and the event's state.
        {"deselected and canceled",
         [](CalendarOccurrence& o, MeetingAssistantPreferences& p) {
             p.calendarEnabled = false;
             o.status = "canceled";
             p.calendarProcessingRules = {processingRule("own", "claude", Scope::occurrence(300))};
         },
         "claude", P::ready, "own", false},
    };
    for (const auto& each : cases) {
        auto occurrence = meeting();
        auto document = preferences();
        each.change(occurrence, document);
        auto result = CalendarProcessingRules::resolve(occurrence, document);
        EXPECT_EQ(result.briefTarget, each.target) << each.name;
        EXPECT_EQ(result.readiness, each.readiness) << each.name;
        EXPECT_EQ(result.rule ? std::optional<std::string>(result.rule->id) : std::nullopt, each.rule) << each.name;
        // The warning key is expected in both situations, holding null when there is nothing to
        // warn about, so leaving it out would fail the comparison.
        JSValue expected = JSValue::obj(
            {{"briefTarget", JSValue(each.target)}, {"warning", each.warns ? JSValue(warning) : JSValue(nullptr)}});
        EXPECT_EQ(CalendarProcessingRules::processing(occurrence, document).compact(), expected.compact()) << each.name;
    }
    // The text must contain the typographic apostrophe U+2019; a plain ASCII one would not be
    // found.
    EXPECT_NE(warning.find("meeting\u2019s"), std::string::npos);
    EXPECT_EQ(CalendarProcessingRules::readinessFromRawValue("review-required"), P::reviewRequired);
    // Processing has a Readiness type of its own. A value known to the shared calendar readiness
    // is rejected here, in keeping with a resolver that does not look at calendar selection.
    EXPECT_EQ(CalendarProcessingRules::readinessFromRawValue("calendar-deselected"), std::nullopt);
}

}  // namespace calendar_rules_tests
}  // namespace orvane
