/*
 * Builds the JSON answer for one occurrence: the recording, reminder and brief rules that apply to
 * it, what its series rules alone would give, and one sentence on automatic recording. The public
 * methods are thin wrappers over the helpers in plan_rule_detail. plan() first narrows the rule
 * lists to the occurrence's series, derives a series-only view from that copy, and asks the
 * resolvers about both. The sentence comes from an ordered chain of checks in lineOf where the
 * first match wins, so moving a check changes what the user reads. No function here keeps state
 * between calls.
 */
#include "CoreDomain/Calendar/CalendarPlanRule.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <type_traits>

#include "CoreDomain/Calendar/Assistant/MeetingAssistancePolicy.hpp"
#include "CoreDomain/Calendar/CalendarProcessingRules.hpp"
#include "CoreDomain/Calendar/CalendarRecordingRules.hpp"
#include "CoreDomain/Calendar/CalendarReminderRules.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreDomain/Calendar/RuleScopes.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace plan_rule_detail {

using Preferences = MeetingAssistantPreferences;
using Scope = Preferences::Rule::Scope;

// By the recording readiness, in its declaration order.
constexpr std::array<std::string_view, 8> readinessLines{
    "Automatic recording off.",
    "Waiting for a verified joined call.",
    "Suspended: calendar is not selected.",
    "Manual only: no supported meeting link.",
    "Will not record: event is canceled.",
    "Will not record: event was declined.",
    "Review required: event details or the meeting link need review.",
    "Review required: recording rules conflict.",
};

// Pairs the state text of a recorded attempt with the sentence shown for it.
struct AttemptLine {
    std::string_view state;
    std::string_view line;
};
// A state that is not in this table produces no sentence; lineOf then goes on to its later checks
// as if no attempt existed.
constexpr std::array<AttemptLine, 6> attemptLines{{
    {"claimed", "A recording start was reserved. It will not be retried automatically."},
    {"recording", "Recording this occurrence."},
    {"saved", "This occurrence\u2019s recording was saved. It will not start again automatically."},
    {"manual-stop", "Skipped: manual Stop prevents another automatic start for this occurrence."},
    {"failed", "Automatic recording failed. Review recording setup and start manually."},
    {"interrupted", "An earlier recording attempt was interrupted. It will not be retried automatically."},
}};

// The surfaces automatic() asks about, the same three that detectionLine maps meeting keys to. A
// new service needs an entry in both places.
constexpr std::array<MeetingSurface, 3> recordableSurfaces{MeetingSurface::meetChrome, MeetingSurface::zoomDesktop,
                                                           MeetingSurface::teamsDesktop};

// The closing sentence of lineOf spells this window out as 15 minutes, so the number and the text
// have to change together.
constexpr std::int64_t earlyWindowMs = MeetingAssistancePolicy::automaticStartEarlyWindowMs;

// Takes the fingerprint test as a flag because plan() needs the fingerprint itself as well and so
// computes it only once.
bool joinable(const CalendarOccurrence& occurrence, bool fingerprinted) {
    return fingerprinted && occurrence.status != "canceled" && occurrence.responseStatus != "declined";
}

// The returned views point at string literals, so they stay valid after the scope is gone.
std::string_view scopeText(const Scope& scope) {
    return scope.kind == Scope::Kind::occurrence ? "occurrence" : "series";
}

// Keeps the series rules of every series and calendar, in stored order; seriesOnlyOf is the
// variant that also matches the occurrence.
template <typename Rule>
std::vector<Rule> seriesOnly(const std::vector<Rule>& rules) {
    std::vector<Rule> kept;
    for (const auto& rule : rules)
        if (rule.scope.kind == Scope::Kind::series) kept.push_back(rule);
    return kept;
}

// The series-scoped rules of the occurrence's own series: all the selection
// would look at, without copying the other series' rules.
template <typename Rule>
std::vector<Rule> seriesOnlyOf(const std::vector<Rule>& rules, const CalendarOccurrence& occurrence) {
    // The scope kind is tested first, so the text comparisons run only for series rules. Ids match
    // by canonical equality, not by bytes.
    std::vector<Rule> kept;
    for (const auto& rule : rules)
        if (rule.scope.kind == Scope::Kind::series && canonicallyEqual(rule.seriesId, occurrence.seriesId) &&
            canonicallyEqual(rule.calendarId, occurrence.calendarId))
            kept.push_back(rule);
    return kept;
}

// What the series rules alone give for the occurrence: the settings the
// resolutions read, with only the series rules of its series.
Preferences seriesView(const Preferences& preferences, const CalendarOccurrence& occurrence) {
    // Members not copied here, such as pausedUntilMs and automaticRecordingEnabled, keep their
    // defaults. The view can feed the resolvers but cannot tell whether the assistant is paused or
    // switched off.
    Preferences view;
    view.calendarEnabled = preferences.calendarEnabled;
    view.selectedCalendarIds = preferences.selectedCalendarIds;
    view.calendarReminderPolicy = preferences.calendarReminderPolicy;
    view.calendarRules = seriesOnlyOf(preferences.calendarRules, occurrence);
    view.calendarReminderRules = seriesOnlyOf(preferences.calendarReminderRules, occurrence);
    view.calendarProcessingRules = seriesOnlyOf(preferences.calendarProcessingRules, occurrence);
    return view;
}

// The settings with only the rules of the occurrence's own calendar and
// series, in stored order: every selection skips the others, so the
// resolutions give the same answers while the plan reads each full list once.
Preferences ownRules(const Preferences& preferences, const CalendarOccurrence& occurrence) {
    // Equal bytes, or canonically equal where either text is not ASCII.
    auto same = [](const std::string& text, const std::string& target, bool targetASCII) {
        // Normalization leaves ASCII unchanged, so two ASCII texts with different bytes can never
        // be canonically equal and the slower comparison is skipped. An id holding U+00E9 and one
        // holding "e" plus U+0301 differ in bytes, are not ASCII, and do reach canonicallyEqual.
        return text == target || ((!targetASCII || !isASCII(text)) && canonicallyEqual(text, target));
    };
    // Worked out once per call, because the target ids stay the same for every rule in the three
    // lists.
    const bool seriesASCII = isASCII(occurrence.seriesId);
    const bool calendarASCII = isASCII(occurrence.calendarId);
    auto mine = [&](const auto& rule) {
        return same(rule.seriesId, occurrence.seriesId, seriesASCII) &&
               same(rule.calendarId, occurrence.calendarId, calendarASCII);
    };
    auto keep = [&](const auto& rules) {
        // `rules` is a const reference here; stripping both gives a plain vector of the same rule
        // type that can be filled.
        std::remove_cvref_t<decltype(rules)> kept;
        for (const auto& rule : rules)
            if (mine(rule)) kept.push_back(rule);
        return kept;
    };
    // Every setting but the three rule lists, member by member.
    Preferences own;
    // Copying by member avoids duplicating the full rule lists only to filter them. The price is
    // that a setting added to the preferences must be added here too, or plan() resolves with its
    // default value.
    own.assistanceEnabled = preferences.assistanceEnabled;
    own.launchAtLogin = preferences.launchAtLogin;
    own.calendarEnabled = preferences.calendarEnabled;
    own.selectedCalendarIds = preferences.selectedCalendarIds;
    own.calendarRemindersEnabled = preferences.calendarRemindersEnabled;
    own.calendarReminderPolicy = preferences.calendarReminderPolicy;
    own.calendarReminderRules = keep(preferences.calendarReminderRules);
    own.calendarProcessingRules = keep(preferences.calendarProcessingRules);
    own.automaticRecordingEnabled = preferences.automaticRecordingEnabled;
    own.seriesRules = preferences.seriesRules;
    own.calendarRules = keep(preferences.calendarRules);
    own.pausedUntilMs = preferences.pausedUntilMs;
    return own;
}

// Does no filtering of its own: `view` must already hold only series rules, as the result of
// seriesView does.
JSValue seriesRecordingOf(const CalendarOccurrence& occurrence, const Preferences& view) {
    auto resolution = CalendarRecordingRules::resolve(occurrence, view);
    return JSValue::obj(
        {{"enabled", JSValue(resolution.enabled)}, {"readiness", JSValue(rawValue(resolution.readiness))}});
}

// Returns the first sentence that applies: facts of the event, then its rule, an earlier attempt,
// the rule's readiness, the user's switches, access, detection, the state of the Mac and the
// recorder, and last the time. `resolution` must belong to the same occurrence.
std::string lineOf(const CalendarOccurrence& occurrence, const CalendarPlanRule::Context& context,
                   const CalendarRecordingRules::Resolution& resolution) {
    using Readiness = CalendarRuleReadiness;
    // Event facts outrank everything else, so a meeting canceled after a saved recording reads as
    // canceled, not as saved.
    if (occurrence.status == "canceled") return "Will not record: event is canceled.";
    if (occurrence.responseStatus == "declined") return "Will not record: event was declined.";
    if (!occurrence.meetingKey) return "Manual only: no supported meeting link.";
    // Only an occurrence rule is named as a skip. A series rule that is off passes on to the
    // attempt and readiness checks.
    if (resolution.rule && resolution.rule->scope.kind == Scope::Kind::occurrence && !resolution.enabled)
        return "Skipped by this occurrence\u2019s rule.";
    // Asked only when recording is enabled, so that a disabled recurring event keeps the reason it
    // is off.
    if (resolution.enabled && occurrence.isRecurring && occurrence.identityStatus == "review-required")
        return "Unavailable: recurring event identity needs validation in this build.";
    // The start time is part of the identity, so an attempt for last week's occurrence does not
    // count for this week's. If several attempts match, the first in the list is used.
    MeetingOccurrenceIdentity identity{occurrence.calendarId, occurrence.seriesId, occurrence.occurrenceStartMs};
    const auto& attempts = context.runtime.attempts;
    auto attempt =
        std::find_if(attempts.begin(), attempts.end(), [&](const auto& each) { return each.identity == identity; });
    // An attempt outranks the readiness: once an occurrence was saved or stopped by hand, that is
    // what the line tells, even if its rule has since been turned off at the series.
    if (attempt != attempts.end()) {
        for (const auto& [state, text] : attemptLines)
            if (attempt->state == state) return std::string(text);
    }
    // The enum value is the index into readinessLines, so a case added to or moved within
    // CalendarRuleReadiness needs the same change in that table.
    if (resolution.readiness != Readiness::ready)
        return std::string(readinessLines[static_cast<std::size_t>(resolution.readiness)]);

    // From here on the rule itself is ready, and the checks ask whether the assistant can act on
    // it now. They read the context's full preferences, not the narrowed copy that plan() resolves
    // with.
    const auto& preferences = context.preferences;
    const auto& runtime = context.runtime;
    // An absent runtime status compares unequal to "off", so a missing snapshot alone does not
    // read as switched off.
    if (!preferences.assistanceEnabled || runtime.status == "off")
        return "Saved rule; meeting assistance is off. Enable it in Settings.";
    if (!preferences.automaticRecordingEnabled) return "Saved rule; automatic recording is off.";
    if (preferences.paused(context.nowMs)) return "Paused. Your rule is saved.";
    // Either source is enough: the permission text in the context or the assistant's own report.
    if (context.calendarAccess != "full-access" || runtime.calendarStatus == "permission-required")
        return "Unavailable: Calendar access is off.";
    if (runtime.calendarStatus == "unavailable")
        return "Unavailable: local Calendar events could not be read. Try reading events again.";
    // Empty both when the service passes every check and when the key belongs to no known service;
    // in either case the chain goes on.
    if (auto detection = CalendarPlanRule::detectionLine(occurrence, context.detection)) return *detection;
    if (runtime.status == "locked") return "Waiting: this Mac is locked.";
    if (runtime.status == "unavailable")
        return runtime.error ? "Unavailable: " + *runtime.error
                             : "Unavailable: joined-call detection is not currently available.";
    // Must stay ahead of the busy check below, which would otherwise report "error" as a busy
    // recorder.
    if (runtime.recordingPhase == "error")
        return runtime.error ? "Recording unavailable: " + *runtime.error
                             : "Recording unavailable. Open recording setup to review the error.";
    // setupPending matters only while the setup is not ready; it separates a check still under way
    // from sources that need the user.
    if (!context.setupReady)
        return context.setupPending ? "Checking: recording setup."
                                    : "Unavailable: recording sources need review in Settings.";
    // Every reported phase other than "idle" counts as busy, while an absent phase does not.
    if (runtime.recordingPhase && *runtime.recordingPhase != "idle") return "Waiting: the recorder is busy.";
    // The end is exclusive: at exactly endMs the event already counts as ended.
    if (context.nowMs >= occurrence.endMs) return "Skipped: this event has ended.";
    // Widened to 128 bits so that subtracting the window from a start near the lowest 64-bit value
    // cannot overflow. For a 10:00 start and a 15 minute window, 09:45:00.000 already waits for
    // the call, while 09:44:59.999 gets the sentence below. A meeting in progress also lands here
    // until it ends.
    if (static_cast<__int128>(context.nowMs) >= static_cast<__int128>(occurrence.startMs) - earlyWindowMs)
        return "Waiting for a verified joined call.";
    return "Waiting: eligible from 15 minutes before the event starts.";
}

// `preferences` are the context's own or the part of them the resolution reads.
JSValue recordingOf(const CalendarOccurrence& occurrence, const CalendarPlanRule::Context& context,
                    const Preferences& preferences) {
    // One resolution feeds the source, the label and the line, so the members of the object cannot
    // contradict each other about the rule.
    auto resolution = CalendarRecordingRules::resolve(occurrence, preferences);
    std::string_view source = resolution.rule ? scopeText(resolution.rule->scope) : "off";
    // A series rule that resolves to enabled gives "Use series: record automatically"; with no
    // rule the source is "off" and the last label applies.
    std::string_view label =
        source == "occurrence" ? (resolution.enabled ? "Record this occurrence" : "Skip this occurrence")
        : source == "series"   ? (resolution.enabled ? "Use series: record automatically" : "Use series: off")
                               : "Automatic recording off";
    return JSValue::obj({{"source", JSValue(source)},
                         {"enabled", JSValue(resolution.enabled)},
                         {"readiness", JSValue(rawValue(resolution.readiness))},
                         {"label", JSValue(label)},
                         {"line", JSValue(lineOf(occurrence, context, resolution))}});
}

}  // namespace plan_rule_detail

// A null or non-object snapshot leaves all texts absent and the attempts empty, the same as a
// default Runtime.
CalendarPlanRule::Runtime::Runtime(const JSValue* snapshot) {
    if (!snapshot || !snapshot->object()) return;
    status = snapshot->stringMemberCopy("status");
    calendarStatus = snapshot->stringMemberCopy("calendarStatus");
    recordingPhase = snapshot->stringMemberCopy("recordingPhase");
    error = snapshot->stringMemberCopy("error");
    const JSValue::Array* items = snapshot->arrayMember("attempts");
    if (!items) return;
    // 2^53 - 1: up to this size a double holds every whole number exactly, so the conversion below
    // keeps the start time unchanged.
    constexpr double largestWhole = 9'007'199'254'740'991.0;
    for (const auto& item : *items) {
        auto calendarId = item.stringMemberCopy("calendarId");
        auto seriesId = item.stringMemberCopy("seriesId");
        auto state = item.stringMemberCopy("state");
        auto ms = item.numberMember("occurrenceStartMs");
        // One malformed attempt is skipped without losing the rest. A start of 1.5 fails because
        // its floor is 1, and the size limit keeps the cast to a 64-bit integer within range,
        // outside of which it would be undefined.
        if (!calendarId || !seriesId || !state || !ms || !std::isfinite(*ms) || std::floor(*ms) != *ms ||
            std::fabs(*ms) > largestWhole)
            continue;
        attempts.push_back(
            {{std::move(*calendarId), std::move(*seriesId), static_cast<std::int64_t>(*ms)}, std::move(*state)});
    }
}

bool CalendarPlanRule::canTakeRule(const CalendarOccurrence& occurrence) {
    return plan_rule_detail::joinable(occurrence, MeetingKey::fingerprint(occurrence.meetingKey).has_value());
}

// The pause wins over detection, and one validated surface is enough for "available". The answer
// is about the build as a whole; whether a given meeting's service is covered is told by
// detectionLine.
std::string CalendarPlanRule::automatic(const Context& context) {
    if (context.preferences.paused(context.nowMs)) return "paused";
    for (auto surface : plan_rule_detail::recordableSurfaces)
        if (MeetingAssistancePolicy::automaticSurfaceValidated(context.detection, surface)) return "available";
    return "unavailable";
}

// Resolves against the full preferences, where plan() passes its narrowed copy.
JSValue CalendarPlanRule::recording(const CalendarOccurrence& occurrence, const Context& context) {
    return plan_rule_detail::recordingOf(occurrence, context, context.preferences);
}

JSValue CalendarPlanRule::seriesRecording(const CalendarOccurrence& occurrence,
                                          const MeetingAssistantPreferences& preferences) {
    return plan_rule_detail::seriesRecordingOf(occurrence, plan_rule_detail::seriesView(preferences, occurrence));
}

// Without a rule the source falls back to the general policy, so "all-supported" can appear
// although nobody chose anything for this meeting. The source says where the answer comes from;
// `enabled` is the resolver's own result.
JSValue CalendarPlanRule::reminder(const CalendarOccurrence& occurrence,
                                   const MeetingAssistantPreferences& preferences) {
    auto resolution = CalendarReminderRules::resolution(occurrence, preferences);
    std::string_view source = resolution.rule ? plan_rule_detail::scopeText(resolution.rule->scope)
                              : preferences.calendarReminderPolicy == "all-supported" ? "all-supported"
                                                                                      : "off";
    return JSValue::obj({{"source", JSValue(source)},
                         {"enabled", JSValue(resolution.enabled)},
                         {"readiness", JSValue(rawValue(resolution.readiness))}});
}

// The source comes from the selection and the target from the resolution, so they can differ in
// tone: an occurrence rule made for another meeting still gives source "occurrence", but with
// target "off" and readiness "review-required".
JSValue CalendarPlanRule::brief(const CalendarOccurrence& occurrence, const MeetingAssistantPreferences& preferences) {
    auto selection = RuleScopes::select(preferences.calendarProcessingRules, occurrence);
    auto resolution = CalendarProcessingRules::resolve(occurrence, preferences);
    std::string_view source = selection.rule ? plan_rule_detail::scopeText(selection.rule->scope) : "inherit";
    return JSValue::obj({{"source", JSValue(source)},
                         {"briefTarget", JSValue(resolution.briefTarget)},
                         {"readiness", JSValue(CalendarProcessingRules::rawValue(resolution.readiness))}});
}

std::string CalendarPlanRule::line(const CalendarOccurrence& occurrence, const Context& context) {
    return plan_rule_detail::lineOf(occurrence, context,
                                    CalendarRecordingRules::resolve(occurrence, context.preferences));
}

std::optional<std::string> CalendarPlanRule::detectionLine(const CalendarOccurrence& occurrence,
                                                           const ValidatedMeetingDetection& detection) {
    // The service of the normalized key, so "MEET:..." reads as Google Meet too.
    auto key = MeetingKey::normalize(occurrence.meetingKey);
    if (!key) return std::nullopt;
    std::string_view name;
    MeetingSurface surface;
    // `surface` has no initial value; each branch that continues sets it, and the last one
    // returns.
    if (key->starts_with("meet:"))
        name = "Google Meet", surface = MeetingSurface::meetChrome;
    else if (key->starts_with("zoom:"))
        name = "Zoom", surface = MeetingSurface::zoomDesktop;
    else if (key->starts_with("teams:"))
        name = "Microsoft Teams", surface = MeetingSurface::teamsDesktop;
    else
        return std::nullopt;
    // Refers to the lists in `detection` without copying them, so it must not outlive this call.
    struct Missing {
        const std::vector<MeetingSurface>& list;
        std::string_view suffix;
    };
    // The order decides which gap is reported: a surface missing from both `ended` and `installed`
    // is told about ended-call detection only.
    const std::array<Missing, 5> checks{{
        {detection.joined, " joined-call detection has not been validated in this build."},
        {detection.ended, " ended-call detection has not been validated in this build."},
        {detection.idle, " idle-call detection has not been validated in this build."},
        {detection.identity, " meeting identity has not been validated in this build."},
        {detection.installed, " automatic recording has not been validated in the installed Mac app."},
    }};
    // If zoomDesktop is not in `joined`, the result is "Unavailable: Zoom joined-call detection
    // has not been validated in this build."
    for (const auto& check : checks)
        if (!ValidatedMeetingDetection::lists(check.list, surface))
            return "Unavailable: " + std::string(name) + std::string(check.suffix);
    return std::nullopt;
}

// The recording rules in calendarRules are copied as they are, occurrence rules included.
MeetingAssistantPreferences CalendarPlanRule::seriesRules(const MeetingAssistantPreferences& preferences) {
    auto copy = preferences;
    copy.calendarReminderRules = plan_rule_detail::seriesOnly(preferences.calendarReminderRules);
    copy.calendarProcessingRules = plan_rule_detail::seriesOnly(preferences.calendarProcessingRules);
    return copy;
}

JSValue CalendarPlanRule::plan(const CalendarOccurrence& occurrence, const Context& context) {
    using namespace plan_rule_detail;
    // Six resolutions and the override counts read only this series' rules:
    // one pass over each full list, the rest over the few that remain.
    const Preferences own = ownRules(context.preferences, occurrence);
    // Built from `own`, not from the full preferences, so its filters run over the short lists.
    const Preferences series = seriesView(own, occurrence);
    std::int64_t overrides = 0;
    std::int64_t later = 0;
    // For an occurrence at time T with occurrence rules at T minus a week, T, and T plus a week,
    // overrides is 3 and later is 2: the rule at T itself counts as later.
    for (const auto& rule : own.calendarRules) {
        if (rule.scope.kind != Scope::Kind::occurrence) continue;
        ++overrides;
        if (rule.scope.startMs >= occurrence.occurrenceStartMs) ++later;
    }
    auto fingerprint = MeetingKey::fingerprint(occurrence.meetingKey);
    // recordingOf gets both arguments: the context for the runtime checks of the line and `own`
    // for the rules. The fingerprint is null in the JSON when the key yields none.
    return JSValue::obj({{"canTakeRule", JSValue(joinable(occurrence, fingerprint.has_value()))},
                         {"meetingKeyFingerprint", fingerprint ? JSValue(*fingerprint) : JSValue(nullptr)},
                         {"automatic", JSValue(automatic(context))},
                         {"recording", recordingOf(occurrence, context, own)},
                         {"seriesRecording", seriesRecordingOf(occurrence, series)},
                         {"reminder", reminder(occurrence, own)},
                         {"seriesReminder", reminder(occurrence, series)},
                         {"brief", brief(occurrence, own)},
                         {"seriesBrief", brief(occurrence, series)},
                         {"seriesOverrides", JSValue(overrides)},
                         {"laterOverrides", JSValue(later)}});
}

}  // namespace orvane
