/*
 * Answers the renderer's calendar and reminder requests by checking their params, asking the
 * calendar handler through call() and reshaping or passing on its answer. The checks come first,
 * so a malformed request reaches no handler. Most failed calls go through failure(), which keeps a
 * known error's own text and otherwise uses the operation's fallback. Work on the caller's thread
 * can overlap a settings job on the worker, so a listing reads the preferences again before it
 * answers. The lock covers only the short checks of the test-reminder and closed flags and is not
 * held during a call.
 */
#include <algorithm>
#include <utility>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/CalendarEventActions.hpp"
#include "CoreDomain/Calendar/CalendarPlanRule.hpp"
#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/UI/AssistantWindow.hpp"
#include "CoreJS/MutexLock.hpp"

// The window's calendar and reminder operations. Only the access request
// changes state and runs on the worker thread; the rest run on the caller's.
namespace orvane {

namespace {

// Refuses a request value of whatever kind: argument() gives nothing only for {}, and throws the
// same text itself for other malformed params.
void requireAbsent(const JSValue* params) {
    if (AssistantWindow::argument(params)) throw UIGatewayError(AssistantWindow::untrusted);
}

// Epoch milliseconds. rangeOf() does not compare the two ends, so callers must also pass the range
// through withinLimit().
struct Range {
    std::int64_t startMs;
    std::int64_t endMs;
};

// Exactly "startMs" and "endMs", both valid times; nothing otherwise.
std::optional<Range> rangeOf(const JSValue* request) {
    const JSObject* object = CalendarValues::fields(request, {"startMs", "endMs"}, {});
    if (object == nullptr) return std::nullopt;
    auto start = CalendarValues::epochMs(object->get("startMs"));
    auto end = CalendarValues::epochMs(object->get("endMs"));
    if (!start || !end) return std::nullopt;
    return Range{*start, *end};
}

// The order is tested as well as the length, so an empty or reversed range fails. The limit itself
// is allowed: 2,678,400,000 ms, 31 days, passes and one millisecond more does not.
bool withinLimit(const Range& range) {
    return range.startMs < range.endMs && range.endMs - range.startMs <= AssistantWindow::longestRangeMs;
}

}  // namespace

JSValue AssistantWindow::requestCalendarAccess(const JSValue* params) {
    requireAbsent(params);
    // The params are checked before this, so a bad request fails at once instead of waiting behind
    // queued jobs.
    return queued([this] {
        try {
            call("calendar.requestAccess", noParams(), 130);
        } catch (...) {
            throw failure(std::current_exception(), readFailure);
        }
        // The access answer is not read above; the snapshot published here reads the state afresh.
        // A failed call throws first, so nothing is published for it.
        return publish();
    });
}

JSValue AssistantWindow::listOccurrences(const JSValue* params) {
    const std::int64_t nowMs = now_();
    auto request = argument(params);
    // The default runs from one day back to 30 days ahead, exactly the 31 days withinLimit()
    // allows, so lengthening either side would make the default fail. The floor of 0 keeps the
    // start from going negative when the clock is within its first day.
    if (!request)
        request = JSValue::obj({{"startMs", JSValue(std::max<std::int64_t>(0, nowMs - dayMs))},
                                {"endMs", JSValue(nowMs + listingAheadMs)}});
    // A wrong shape and a wrong length get the same message here, unlike in calendarPlanner().
    const auto range = rangeOf(&*request);
    if (!range || !withinLimit(*range)) throw UIGatewayError(rangeMessage);

    const Preferences first = readPreferences();
    // No selection, a disabled calendar and missing access are normal states, answered with an
    // empty list and not an error.
    if (!first.preferences.calendarEnabled || first.preferences.selectedCalendarIds.empty())
        return JSValue(JSValue::Array{});
    if (access() != "full-access") return JSValue(JSValue::Array{});
    const auto found = occurrences(first.preferences.selectedCalendarIds, range->startMs, range->endMs);
    // The calendar call can take long enough for a settings job to save another selection. Without
    // this second read the answer could hold events of a calendar that is no longer selected.
    const Preferences second = readPreferences();
    // The ids are compared in order, so a mere reordering also counts as a change.
    if (!second.preferences.calendarEnabled ||
        second.preferences.selectedCalendarIds != first.preferences.selectedCalendarIds)
        throw UIGatewayError(selectionChanged);
    JSValue::Array listed;
    listed.reserve(found.size());
    for (const auto& occurrence : found) listed.push_back(occurrence.json());
    return JSValue(std::move(listed));
}

std::vector<CalendarOccurrence> AssistantWindow::occurrences(const std::vector<std::string>& calendarIds,
                                                             std::int64_t startMs, std::int64_t endMs) {
    try {
        JSValue::Array ids;
        for (const auto& id : calendarIds) ids.emplace_back(id);
        JSValue answer = call("calendar.occurrences",
                              JSValue::obj({{"selectedCalendarIds", JSValue(std::move(ids))},
                                            {"startMs", JSValue(startMs)},
                                            {"endMs", JSValue(endMs)}}),
                              60);
        std::vector<CalendarOccurrence> found;
        // A missing or non-array list is read as no events.
        if (const JSValue* listed = answer["occurrences"]; listed && listed->array()) {
            found.reserve(listed->array()->size());
            for (const auto& element : *listed->array()) {
                auto occurrence = CalendarOccurrence::parsing(&element);
                // One unreadable event fails the whole list, so callers do not take a partial list
                // for a full one. The catch below passes this error through failure().
                if (!occurrence) throw CalendarError(readFailure, -32000);
                found.push_back(std::move(*occurrence));
            }
        }
        return found;
    } catch (...) {
        throw failure(std::current_exception(), readFailure);
    }
}

// Finds the event again by calendar, series and original occurrence start. The present start and
// end only set the range searched and are not compared.
std::optional<CalendarOccurrence> AssistantWindow::current(const CalendarOccurrenceIdentity& identity) {
    // Caps the search at the longest range: a 40-day event is looked up by its first 31 days.
    const auto found = occurrences({identity.calendarId}, identity.startMs,
                                   std::min(identity.startMs + longestRangeMs, identity.endMs));
    std::optional<CalendarOccurrence> match;
    for (const auto& occurrence : found) {
        if (occurrence.calendarId != identity.calendarId || occurrence.seriesId != identity.seriesId ||
            occurrence.occurrenceStartMs != identity.occurrenceStartMs)
            continue;
        // A second match makes the identity ambiguous, so the answer is nothing and not the first
        // one found.
        if (match) return std::nullopt;
        match = occurrence;
    }
    return match;
}

JSValue AssistantWindow::nextMeeting(const JSValue* params) {
    requireAbsent(params);
    try {
        return call("calendar.next", noParams(), 60);
    } catch (...) {
        throw failure(std::current_exception(), readFailure);
    }
}

JSValue AssistantWindow::calendarPlanner(const JSValue* params) {
    const auto request = argument(params);
    // There is no default range here: a missing request is refused like a malformed one, and only
    // a well-formed range of bad length gets the range message.
    const auto range = request ? rangeOf(&*request) : std::nullopt;
    if (!range) throw UIGatewayError(untrusted);
    if (!withinLimit(*range)) throw UIGatewayError(rangeMessage);
    try {
        return call("calendar.planner",
                    JSValue::obj({{"startMs", JSValue(range->startMs)}, {"endMs", JSValue(range->endMs)}}), 60);
    } catch (...) {
        throw failure(std::current_exception(), readFailure);
    }
}

JSValue AssistantWindow::calendarPlan(const JSValue* params) {
    const auto request = argument(params);
    const JSObject* object = request ? CalendarValues::fields(&*request, {"occurrences"}, {}) : nullptr;
    const JSValue* listed = object ? object->get("occurrences") : nullptr;
    // Accepts 1 to 100 occurrences; the limit is checked before any of them is parsed.
    if (listed == nullptr || listed->array() == nullptr || listed->array()->empty() ||
        listed->array()->size() > mostPlans)
        throw UIGatewayError(untrusted);
    std::vector<CalendarOccurrence> meetings;
    meetings.reserve(listed->array()->size());
    for (const auto& element : *listed->array()) {
        auto occurrence = CalendarOccurrence::parsing(&element);
        if (!occurrence) throw UIGatewayError(untrusted);
        meetings.push_back(std::move(*occurrence));
    }

    CalendarPlanRule::Context context;
    context.preferences = readPreferences().preferences;
    std::optional<JSValue> runtime;
    std::optional<JSValue> detected;
    // The runtime and the detection are optional inputs. If this call fails, the plans are still
    // made, with null passed on for whatever was not read.
    try {
        JSValue current = call("assistant.current", noParams(), 30);
        if (const JSValue* snapshot = current["snapshot"]; snapshot && !snapshot->isNull()) runtime = *snapshot;
        if (const JSValue* validated = current["validatedDetection"]) detected = *validated;
    } catch (...) {
    }
    // The reading is taken before the refresh is asked for, so this answer uses what was known on
    // entry. While nothing is known, setupPending tells the rule that setup is undecided, as
    // setupReady alone could not.
    const BackgroundCheck::Reading setup = setup_->reading();
    if (!setup.known) setup_->refresh();
    context.calendarAccess = access();
    context.runtime = CalendarPlanRule::Runtime(runtime ? &*runtime : nullptr);
    context.detection = detection(detected ? &*detected : nullptr);
    // A missing value, a missing "ready" or one that is not a boolean counts as not ready.
    const JSValue* ready = setup.value ? (*setup.value)["ready"] : nullptr;
    context.setupReady = ready && ready->boolean() && *ready->boolean();
    context.setupPending = !setup.known;
    // One clock reading serves all plans and is returned with them, so they agree on what is past
    // or upcoming.
    context.nowMs = now_();

    JSValue::Array plans;
    plans.reserve(meetings.size());
    for (const auto& meeting : meetings) plans.push_back(CalendarPlanRule::plan(meeting, context));
    return JSValue::obj({{"nowMs", JSValue(context.nowMs)}, {"plans", JSValue(std::move(plans))}});
}

JSValue AssistantWindow::calendarChoices(const JSValue* params) {
    requireAbsent(params);
    const Preferences read = readPreferences();
    Calendars calendars = readCalendars();
    JSValue::Array selected;
    for (const auto& id : read.preferences.selectedCalendarIds) selected.emplace_back(id);
    // Without full access the calendars are left out but the selected ids are still listed, so an
    // id may have no calendar beside it.
    const bool full = calendars.access == "full-access";
    return JSValue::obj({{"calendarAccess", JSValue(calendars.access)},
                         {"calendars", full ? std::move(calendars.calendars) : JSValue(JSValue::Array{})},
                         {"selectedCalendarIds", JSValue(std::move(selected))}});
}

JSValue AssistantWindow::resolveReminder(const JSValue* params) {
    const auto request = argument(params);
    try {
        // Called only for its checks: the result is dropped and the request itself is forwarded. A
        // missing request has to be refused here, as *request is dereferenced below.
        CalendarEventActions::reminderRequest(request ? &*request : nullptr);
    } catch (...) {
        throw UIGatewayError(invalidAction);
    }
    try {
        JSValue answer = call("calendar.resolveReminder", JSValue::obj({{"request", *request}}), 60);
        // The calendar handler answers the list under "occurrences".
        if (const JSValue* occurrences = answer["occurrences"]) return *occurrences;
        return JSValue(JSValue::Array{});
    } catch (...) {
        throw failure(std::current_exception(), eventChanged);
    }
}

JSValue AssistantWindow::joinOccurrence(const JSValue* params) {
    const auto request = argument(params);
    try {
        CalendarEventActions::joinRequest(request ? &*request : nullptr);
    } catch (...) {
        throw UIGatewayError(invalidAction);
    }
    JSValue target;
    try {
        target = call("calendar.joinTarget", JSValue::obj({{"request", *request}}), 60);
    } catch (...) {
        throw failure(std::current_exception(), eventChanged);
    }
    const JSValue* url = target["url"];
    // An answer without a text url is reported as a changed event, before the shell is asked for
    // anything.
    if (url == nullptr || url->string() == nullptr) throw UIGatewayError(eventChanged);
    // Checked after the lookup because the window may close while that runs. The join then ends
    // quietly with an empty value.
    if (isClosed()) return JSValue();
    try {
        shell_->call("openMeeting", JSValue::obj({{"url", *url}}), 60);
    } catch (...) {
        // The shell's own error is replaced, so the user sees advice to refresh and retry.
        throw UIGatewayError(openFailed);
    }
    return JSValue();
}

JSValue AssistantWindow::testReminder(const JSValue* params) {
    requireAbsent(params);
    const std::int64_t nowMs = now_();
    {
        MutexLock guard(lock_);
        // After a test at 10,000 ms, one at 11,500 is busy and one at 12,000 may run.
        const bool spaced = !lastReminderTestAt_ || nowMs - *lastReminderTestAt_ >= reminderTestSpacingMs;
        if (reminderTestPending_ || closed_ || !spaced) return JSValue::obj({{"status", closed_ ? "failed" : "busy"}});
        // Set under the same lock as the checks, so two callers cannot both start a test. The
        // spacing counts from the start of a test, whether or not it succeeds.
        reminderTestPending_ = true;
        lastReminderTestAt_ = nowMs;
    }
    // Stays "failed" when the call throws or answers with a missing or unknown status, so the
    // renderer gets one of four known words.
    std::string status = "failed";
    try {
        JSValue answer = call("calendar.reminders.test", noParams(), 60);
        if (const JSValue* given = answer["status"]; given && given->string()) {
            const std::string& text = *given->string();
            if (text == "shown" || text == "failed" || text == "busy" || text == "locked") status = text;
        }
    } catch (...) {
    }
    CoreLog::log("calendar_reminder_test", "info", {{"status", JSONValue(status)}});
    {
        MutexLock guard(lock_);
        // Must follow a failed call too, or later tests would be answered "busy" for good.
        reminderTestPending_ = false;
    }
    return JSValue::obj({{"status", status}});
}

}  // namespace orvane
