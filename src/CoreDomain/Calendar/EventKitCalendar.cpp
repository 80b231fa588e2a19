/*
 * Talks to a helper program: each operation builds a JSON command, runs the program once and
 * checks the reply before turning it into values. The commands go through run(), which throws an
 * EventKitCalendarError with a short reason when the run, the reply's form or the helper itself
 * fails. Reading the access state, alone or together with the calendars, turns such failures into
 * an answer, while requesting access and listing calendars or occurrences let them reach the
 * caller. The object keeps only its launch settings, so calls don't depend on each other.
 */
#include "CoreDomain/Calendar/EventKitCalendar.hpp"

#include <algorithm>
#include <unordered_set>

#include "CoreDomain/Calendar/CalendarMeetingLinks.hpp"
#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreDomain/Calendar/CanonicalTexts.hpp"
#include "CoreDomain/Calendar/EventKitCalendarError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace eventkit_calendar_detail {

constexpr std::int64_t largestSafeInteger = 9'007'199'254'740'991;

[[noreturn]] void companionFailure(const char* reason) { throw EventKitCalendarError(reason); }

CalendarAccess accessOf(const JSValue& reply) {
    const std::string* text = reply.stringMember("access");
    auto access = text ? calendarAccessFromRawValue(*text) : std::nullopt;
    if (!access) companionFailure("invalid-response");
    return *access;
}

std::vector<LocalCalendar> calendarsOf(const JSValue& reply) {
    const JSValue::Array* array = reply.arrayMember("calendars");
    if (!array || array->size() > EventKitCalendar::maximumCalendars) companionFailure("invalid-response");
    std::vector<LocalCalendar> calendars;
    calendars.reserve(array->size());
    for (const auto& element : *array) {
        auto calendar = LocalCalendar::parsing(element);
        // One unreadable entry refuses the whole list, so a caller never takes a partial list for
        // the full one.
        if (!calendar) companionFailure("invalid-response");
        calendars.push_back(std::move(*calendar));
    }
    return calendars;
}

}  // namespace eventkit_calendar_detail

using eventkit_calendar_detail::companionFailure;

EventKitCalendar::EventKitCalendar(std::string executable, std::shared_ptr<const ProcessRunning> runner,
                                   std::map<std::string, std::string> environment)
    : executable_(std::move(executable)), runner_(std::move(runner)), environment_(std::move(environment)) {}

JSValue EventKitCalendar::run(const JSValue& command, double timeoutSeconds) const {
    std::string text = command.compact();
    text.push_back('\n');
    // The closing newline counts towards the 16,384 bytes, so the compact JSON itself can have at
    // most 16,383.
    if (static_cast<std::int64_t>(text.size()) > maximumCommandBytes) companionFailure("invalid-request");

    ProcessRun run;
    run.executable = executable_;
    run.environment = environment_;
    run.input = std::vector<std::uint8_t>(text.begin(), text.end());
    run.maximumOutputBytes = maximumReplyBytes;
    // Callers only cap the timeout from above, so a zero or negative one can arrive here and
    // becomes one millisecond.
    run.timeoutSeconds = std::max(timeoutSeconds, 0.001);
    run.terminateGraceSeconds = 0;
    ProcessOutcome outcome = runner_->start(run)->wait();

    // Tested before the exit status, so a run cut short by time or output size is reported with
    // that reason even if it also ended badly.
    if (outcome.timedOut) companionFailure("timeout");
    if (outcome.overflow) companionFailure("result-limit");
    if (!outcome.status || *outcome.status != 0 || outcome.launchFailed || outcome.stopped || outcome.inputFailed)
        companionFailure("helper-unavailable");

    JSValue reply;
    try {
        reply = JSValue::parse(
            std::string_view(reinterpret_cast<const char*>(outcome.stdout.data()), outcome.stdout.size()));
    } catch (...) {
        companionFailure("invalid-response");
    }
    if (!reply.object()) companionFailure("invalid-response");
    const JSValue* version = reply["schemaVersion"];
    if (!version || version->number() != 1.0) companionFailure("invalid-response");
    const std::string* statusText = reply.stringMember("status");
    if (!statusText) companionFailure("invalid-response");
    if (*statusText == "ok") return reply;
    if (*statusText != "error") companionFailure("invalid-response");
    const std::string* reasonText = reply.stringMember("reason");
    // The byte count bounds the work of counting units: over 256 bytes can't be 64 units or fewer.
    if (!reasonText || reasonText->size() > 4 * 64 || JSText::length(*reasonText) > 64)
        companionFailure("invalid-response");
    // The helper's own reason is passed on unchanged; accessAndCalendars() relies on this to
    // recognise "invalid-request".
    throw EventKitCalendarError(*reasonText);
}

CalendarAccess EventKitCalendar::access(std::optional<double> timeoutSeconds) {
    try {
        // A caller can shorten the five seconds but not extend them: 2 stays 2, 30 becomes 5.
        double timeout = timeoutSeconds ? std::min(*timeoutSeconds, 5.0) : 5.0;
        return eventkit_calendar_detail::accessOf(run(JSValue::obj({{"command", JSValue("get-access")}}), timeout));
    } catch (...) {
        return CalendarAccess::unavailable;
    }
}

// Unlike in access(), a failure here throws, which keeps a failed request apart from an access
// state the helper reported.
CalendarAccess EventKitCalendar::requestFullAccess() {
    return eventkit_calendar_detail::accessOf(run(JSValue::obj({{"command", JSValue("request-full-access")}}), 120));
}

std::vector<LocalCalendar> EventKitCalendar::calendars() {
    return eventkit_calendar_detail::calendarsOf(run(JSValue::obj({{"command", JSValue("list-calendars")}}), 10));
}

LocalCalendarReading::AccessAndCalendars EventKitCalendar::accessAndCalendars() {
    using namespace eventkit_calendar_detail;
    JSValue reply;
    try {
        reply = run(JSValue::obj({{"command", JSValue("access-and-calendars")}}), 10);
    } catch (const EventKitCalendarError& error) {
        if (error.reason() != "invalid-request") return {};
        // A companion that does not know the combined command.
        CalendarAccess state = access(std::nullopt);
        if (state != CalendarAccess::fullAccess) return {state, {}};
        // If the listing fails, the full access just read is dropped too, so the answer never
        // pairs it with an empty list that only stands for a failure.
        try {
            return {CalendarAccess::fullAccess, calendars()};
        } catch (...) {
            return {};
        }
    } catch (...) {
        return {};
    }
    try {
        CalendarAccess state = accessOf(reply);
        if (state != CalendarAccess::fullAccess) return {state, {}};
        return {CalendarAccess::fullAccess, calendarsOf(reply)};
    } catch (...) {
        return {};
    }
}

std::vector<CalendarOccurrence> EventKitCalendar::occurrences(const std::vector<std::string>& calendarIds,
                                                              std::int64_t startMs, std::int64_t endMs,
                                                              std::optional<double> timeoutSeconds) {
    using namespace eventkit_calendar_detail;
    // No ids means no run, even when the range would be refused below.
    if (calendarIds.empty()) return {};
    if (calendarIds.size() > maximumQueriedCalendars) companionFailure("invalid-request");
    // Ids are compared in NFC, so a composed and a decomposed "é" count as duplicates. The set
    // holds views into calendarIds and forms, so both must outlive its use.
    CanonicalTexts forms;
    std::unordered_set<std::string_view> requested;
    requested.reserve(calendarIds.size());
    JSValue::Array ids;
    for (const auto& id : calendarIds) {
        if (!isValidUTF8(id)) companionFailure("invalid-request");
        JSValue text(id);
        if (!CalendarValues::identifier(&text) || !requested.insert(forms.of(id)).second)
            companionFailure("invalid-request");
        ids.push_back(std::move(text));
    }
    // The tests run left to right: once 0 <= startMs < endMs holds, the subtraction can't
    // overflow. The longest range is 31 days, and exactly 31 days still passes.
    if (startMs < 0 || startMs >= endMs || endMs - startMs > longestRangeMs || endMs > largestSafeInteger)
        companionFailure("invalid-request");

    JSValue command = JSValue::obj({{"command", JSValue("list-occurrences")},
                                    {"calendarIds", JSValue(std::move(ids))},
                                    {"startMs", JSValue(startMs)},
                                    {"endMs", JSValue(endMs)}});
    JSValue reply = run(command, timeoutSeconds ? std::min(*timeoutSeconds, 20.0) : 20.0);

    const JSValue::Array* array = reply.arrayMember("occurrences");
    if (!array || array->size() > maximumOccurrences) companionFailure("invalid-response");
    std::vector<CalendarOccurrence> occurrences;
    occurrences.reserve(array->size());
    for (const auto& element : *array) {
        // The range is half-open: for 1000 to 2000, an event ending at 1000 or starting at 2000 is
        // refused, while one from 500 to 1001 fits.
        auto occurrence = CalendarOccurrence::parsing(&element);
        // One bad entry refuses the whole reply; nothing is filtered out.
        if (!occurrence || !requested.count(forms.of(occurrence->calendarId)) ||
            !CalendarMeetingLinks::valid(*occurrence) || occurrence->endMs <= startMs || occurrence->startMs >= endMs)
            companionFailure("invalid-response");
        occurrences.push_back(std::move(*occurrence));
    }
    return occurrences;
}

}  // namespace orvane
