/*
 * Builds the calendar area's objects and the table of methods that answers its requests. Store
 * work goes to the settings thread, calendar reads to the reads thread, and reminder tests and
 * acts to the reminder thread, while brief state changes run directly in the call. A save, whether
 * made here or by the assistant, first replaces the cached preferences and then polls the
 * reminders, which read that cache. Failures pass through `fail`, which decides which errors the
 * caller may see. A lease is held by the assistant and the reminders together or by neither.
 */
#include "CoreDomain/Calendar/CalendarHandler.hpp"

#include <algorithm>
#include <utility>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/CalendarEventActions.hpp"
#include "CoreDomain/Calendar/CalendarPlannerView.hpp"
#include "CoreDomain/Calendar/CalendarPreferencesCache.hpp"
#include "CoreDomain/Calendar/CalendarReminders.hpp"
#include "CoreDomain/Calendar/CalendarTimer.hpp"
#include "CoreDomain/Calendar/MeetingAssistantSettingsStore.hpp"
#include "CoreDomain/Calendar/NextMeeting.hpp"
#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreDomain/Calendar/EventKitCalendarError.hpp"
#include "CoreDomain/Calendar/IcuLocalDays.hpp"
#include "CoreDomain/Calendar/MainCalendarPresenter.hpp"
#include "CoreDomain/Calendar/ThreadReminderWorker.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Calls/WeakLocalCalls.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

namespace calendar_handler_detail {

// The revision goes back with the preferences so that a client can send it as `expectedRevision`
// in its next save.
JSValue saveAnswer(const MeetingAssistantSettingsStore::Saved& saved) {
    return JSValue::obj({{"preferences", saved.preferences.json()}, {"revision", JSValue(saved.revision)}});
}

JSValue occurrenceList(const std::vector<CalendarOccurrence>& occurrences) {
    JSValue::Array list;
    list.reserve(occurrences.size());
    for (const auto& occurrence : occurrences) list.push_back(occurrence.json());
    return JSValue::obj({{"occurrences", JSValue(std::move(list))}});
}

// A calendar switched on with nothing selected counts as unused, so callers do not read events
// with an empty selection.
bool usesCalendars(const MeetingAssistantPreferences& preferences) {
    return preferences.calendarEnabled && !preferences.selectedCalendarIds.empty();
}

}  // namespace calendar_handler_detail

namespace handler = calendar_handler_detail;

CalendarHandler::CalendarHandler(CalendarEnvironment environment, std::shared_ptr<const CoreFileSystem> fileSystem,
                                 CoreOutput& output)
    : CalendarHandler(std::move(environment), std::move(fileSystem), output, Options{}) {}

// Each option left unset falls back to the real part: the environment's clock, ICU days, generated
// UUIDs, the reminder thread. The bodies build in order of need, since the lambdas and
// constructors below copy the shared pointers as they are at that moment; a member set later would
// be captured as null.
CalendarHandler::CalendarHandler(CalendarEnvironment environment, std::shared_ptr<const CoreFileSystem> fileSystem,
                                 CoreOutput& output, Options options)
    : store_(std::make_shared<MeetingAssistantSettingsStore>(environment.settingsDirectory, fileSystem)),
      calendar_(environment.calendar),
      clock_(options.now ? options.now : environment.now),
      days_(options.days ? options.days : std::make_shared<IcuLocalDays>()) {
    std::function<std::string()> makeID = options.makeID ? options.makeID : std::function<std::string()>(makeUUID);
    // `output` is captured by reference and has to outlive the requests.
    requests_ = std::make_shared<CoreMainRequests>(
        "calendar",
        [&output](std::string_view method, const JSValue& params) {
            output.send({std::string(method), JSONValue::from(params)});
        },
        makeID);
    cache_ = std::make_shared<CalendarPreferencesCache>(store_);
    session_ = std::make_shared<CalendarSession>();
    // Actions read the store itself, while the reminders below read the cache, so an action is
    // checked against the stored document. The lambdas own the store and the session and do not
    // need this handler.
    actions_ =
        std::make_shared<CalendarEventActions>([store = store_] { return store->get().preferences; }, calendar_,
                                               [session = session_] { return session->sessionLocked(); }, clock_);
    auto presenter = std::make_shared<MainCalendarPresenter>(requests_, output, options.requestTimeoutSeconds);
    std::shared_ptr<CalendarReminderWorker> worker =
        options.worker ? options.worker : std::make_shared<ThreadReminderWorker>(reminderThread_);
    reminders_ = std::make_shared<CalendarReminders>(
        [cache = cache_] { return cache->current(); }, session_, calendar_, actions_, presenter, worker, clock_, makeID,
        [](const JSValue& details) {
            // Details that are not an object are logged as an empty one.
            const JSONValue wire = JSONValue::from(details);
            CoreLog::log("calendar_reminders", "info", wire.object() ? *wire.object() : JSONValue::Object{});
        });
    // The callback holds a bare `this`, so it may run only while the handler lives.
    // `options.assistant` is moved away here and must not be read afterwards.
    assistant_ = AssistantRuntime::make(store_, environment.settingsDirectory, fileSystem, calendar_, &output, schemas_,
                                        std::move(options.assistant), clock_, makeID,
                                        [this](const MeetingAssistantPreferences& preferences) { saved(preferences); });
    // Started last, once everything a tick or a poll reaches has been built.
    if (options.timers) {
        timer_ = std::make_unique<CalendarTimer>(options.timerPeriod);
        timer_->start([reminders = reminders_] { reminders->tick(); }, [reminders = reminders_] { reminders->poll(); });
    }
}

CalendarHandler::~CalendarHandler() {
    // Stopped before the wait below, so the timer is not adding work while the queue drains. After
    // a shutdown() this is a second stop.
    if (timer_) timer_->stop();
    // Reminder jobs use the reminders, which go with this handler; the thread
    // would run a job still queued after them.
    try {
        // The empty job runs behind those already queued, so its return means they are done. A
        // thread never started has nothing to wait for.
        if (reminderThread_.started()) reminderThread_.sync([] {});
    } catch (...) {
        // Dropped on the reminder thread itself, which cannot wait for itself.
    }
}

void CalendarHandler::saved(const MeetingAssistantPreferences& preferences) {
    // Replaced before the poll: in the other order the reminders could still read the old
    // preferences.
    cache_->replace(preferences);
    reminders_->poll();
}

// The call table owns this handler: held weakly, or neither would ever go.
void CalendarHandler::connect(std::shared_ptr<CoreLocalCalling> calls) {
    assistant_->recording()->calls()->connect(std::make_shared<WeakLocalCalls>(calls));
}

// The timer goes first so that ticks do not reach disposed reminders, and the requests close last
// because the reminders' presenter sends through them.
void CalendarHandler::shutdown() {
    if (timer_) timer_->stop();
    assistant_->shutdown();
    reminders_->dispose();
    requests_->close();
}

// --- Builders ---

JSObject CalendarHandler::checked(const JSValue& params, const char* definition) const {
    return AssistantRuntime::checkedParams(schemas_, params, definition);
}

// Calendar errors keep their own message and code, so invalid and stale answers arrive as thrown.
// Anything else is logged and answered with the general read failure, which keeps its text from
// the caller. `error` must not be null, as it is rethrown to find its type.
void CalendarHandler::fail(const std::shared_ptr<CoreReply>& reply, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CalendarError&) {
        reply->fail(std::current_exception());
    } catch (const EventKitCalendarError&) {
        reply->fail(std::current_exception());
    } catch (...) {
        CoreBoundaryLog::caught("calendar_call_failed", "answering a calendar request");
        reply->fail(CalendarError(readFailure, -32000));
    }
}

// Runs the body on `thread`, held by reference, so it must be one of the handler's own threads or
// live as long. Parameters are checked there too, inside the inner try, so a bad request is
// answered like a failing body. The outer try covers a job that could not be queued.
CoreMethod CalendarHandler::on(SerialWorkerThread& thread, const char* name, const char* definition, Body body) {
    return CoreMethod::ordered(
        name, [this, &thread, definition, body = std::move(body)](JSValue params, std::shared_ptr<CoreReply> reply) {
            try {
                // `reply` is copied, not moved, so the outer catch still has one to answer with.
                // `body` is copied because the method can be called again.
                thread.async([this, definition, body, params = std::move(params), reply] {
                    try {
                        reply->succeed(CoreMethodResult(body(checked(params, definition))));
                    } catch (...) {
                        fail(reply, std::current_exception());
                    }
                });
            } catch (...) {
                fail(reply, std::current_exception());
            }
        });
}

// Runs the body in the calling thread and answers with an empty object. Bodies given here should
// be brief, since the caller waits for them; slow calendar or store work belongs in on().
CoreMethod CalendarHandler::now(const char* name, const char* definition, std::function<void(const JSObject&)> body) {
    return CoreMethod::ordered(
        name, [this, definition, body = std::move(body)](JSValue params, std::shared_ptr<CoreReply> reply) {
            try {
                body(checked(params, definition));
                reply->succeed(CoreMethodResult(JSValue(JSObject())));
            } catch (...) {
                fail(reply, std::current_exception());
            }
        });
}

// --- Methods ---

std::vector<CoreMethod> CalendarHandler::methods() {
    std::vector<CoreMethod> table;
    table.push_back(on(settingsThread_, "assistant.preferences.get", nullptr, [this](const JSObject&) {
        auto saved = store_->get();
        // A read also refreshes the cache, but does not poll the reminders as a save does.
        cache_->replace(saved.preferences);
        return handler::saveAnswer(saved);
    }));
    table.push_back(on(settingsThread_, "assistant.preferences.save", "AssistantPreferencesSaveRequest",
                       [this](const JSObject& params) {
                           const JSValue* document = params.get("preferences");
                           const JSValue* revision = params.get("expectedRevision");
                           // Without a text revision the save goes out with no expected revision,
                           // the same as StoreAssistantSettings::save.
                           std::optional<std::string> expected;
                           if (revision && revision->string()) expected = *revision->string();
                           auto saved = store_->save(document ? *document : JSValue(), expected);
                           // This path goes straight to the store, so it repeats what saved() does
                           // for the assistant's saves, in the same order.
                           cache_->replace(saved.preferences);
                           reminders_->poll();
                           return handler::saveAnswer(saved);
                       }));
    table.push_back(on(readsThread_, "calendar.access", nullptr, [this](const JSObject&) {
        return JSValue::obj({{"access", JSValue(rawValue(calendar_->access()))}});
    }));
    table.push_back(
        on(readsThread_, "calendar.next", nullptr, [this](const JSObject&) { return nextMeeting().json(); }));
    table.push_back(on(readsThread_, "calendar.planner", "CalendarPlannerRequest", [this](const JSObject& params) {
        const auto start = CalendarValues::epochMs(params.get("startMs"));
        const auto end = CalendarValues::epochMs(params.get("endMs"));
        // An empty range is refused, and one of exactly `longestRangeMs` is accepted. The length
        // is worked out only once the start is known to come before the end.
        if (!start || !end || *start >= *end || *end - *start > longestRangeMs)
            throw CalendarError(rangeMessage, -32000);
        return planner(*start, *end);
    }));
    // Not built with on(): the request runs on a thread of its own and checks its parameters
    // itself.
    table.push_back(CoreMethod::ordered(
        "calendar.requestAccess",
        [this](JSValue params, std::shared_ptr<CoreReply> reply) { requestAccess(params, reply); }));
    table.push_back(on(readsThread_, "calendar.calendars", nullptr, [this](const JSObject&) {
        const auto found = calendar_->accessAndCalendars();
        JSValue::Array list;
        for (const auto& calendar : found.calendars)
            list.push_back(JSValue::obj({{"id", JSValue(calendar.id)}, {"title", JSValue(calendar.title)}}));
        return JSValue::obj({{"access", JSValue(rawValue(found.access))}, {"calendars", JSValue(std::move(list))}});
    }));
    table.push_back(on(readsThread_, "calendar.occurrences", "CalendarOccurrencesRequest",
                       [this](const JSObject& params) { return occurrences(params); }));
    table.push_back(
        on(readsThread_, "calendar.resolveReminder", "CalendarActionRequest", [this](const JSObject& params) {
            // Parsed before the action starts, so a malformed request gets the invalid message;
            // inside the action it would turn into the stale one.
            const auto identities = CalendarEventActions::reminderRequest(params.get("request"));
            return handler::occurrenceList(actions_->resolveReminder(identities));
        }));
    table.push_back(on(readsThread_, "calendar.joinTarget", "CalendarActionRequest", [this](const JSObject& params) {
        const auto request = CalendarEventActions::joinRequest(params.get("request"));
        const auto target = actions_->joinTarget(request.occurrence, request.fingerprint);
        return JSValue::obj({{"url", target.joinUrl ? JSValue(*target.joinUrl) : JSValue()}});
    }));
    table.push_back(now("calendar.hold", "CalendarLeaseRequest", [this](const JSObject& params) {
        const std::string lease = params.stringMemberCopy("leaseId").value_or("");
        // Taken before the guard exists: if this throws, there is nothing to give back.
        assistant_->hold(lease);
        // The runtime holds no more leases than the reminders can; should
        // that ever change, the lease is not left half taken.
        CoreReleaseGuard halfTaken("calendar_lease_release_failed", "giving back a half taken calendar lease",
                                   [&] { assistant_->release(lease); });
        // Throwing while the guard is armed releases the assistant's lease, so a refused hold
        // leaves both sides as they were.
        if (!reminders_->hold(lease)) throw CalendarError(AssistantRuntime::tooManyLeases, -32000);
        halfTaken.dismiss();
    }));
    table.push_back(now("calendar.release", "CalendarLeaseRequest", [this](const JSObject& params) {
        const std::string lease = params.stringMemberCopy("leaseId").value_or("");
        // Given back in the reverse order of the hold.
        reminders_->release(lease);
        assistant_->release(lease);
    }));
    table.push_back(
        now("calendar.reminders.context", "CalendarRemindersContextRequest", [this](const JSObject& params) {
            // A missing flag takes the cautious value: the session counts as locked and the
            // recording as not idle.
            reminders_->setContext(params.booleanMember("sessionLocked").value_or(true),
                                   params.booleanMember("recordingIdle").value_or(false));
        }));
    table.push_back(now("calendar.reminders.start", nullptr, [this](const JSObject&) { reminders_->start(); }));
    table.push_back(now("calendar.reminders.refresh", nullptr, [this](const JSObject&) { reminders_->refresh(); }));
    table.push_back(now("calendar.reminders.poll", nullptr, [this](const JSObject&) { reminders_->poll(); }));
    table.push_back(
        now("calendar.reminders.invalidate", nullptr, [this](const JSObject&) { reminders_->invalidate(); }));
    table.push_back(now("calendar.reminders.dismiss", "CalendarReminderDismissRequest", [this](const JSObject& params) {
        reminders_->dismiss(params.stringMemberCopy("noticeId").value_or(""));
    }));
    table.push_back(now("calendar.respond", "CalendarRespondRequest", [this](const JSObject& params) {
        // Delivered directly rather than through a worker queue, so an answer does not wait behind
        // jobs that may themselves be waiting for it.
        requests_->deliver(params.stringMemberCopy("requestId").value_or(""), params.get("result"),
                           params.get("error"));
    }));
    // With the default worker, tests and acts share one serial thread with the reminder jobs and
    // so do not overlap them.
    table.push_back(on(reminderThread_, "calendar.reminders.test", nullptr, [this](const JSObject&) {
        return JSValue::obj({{"status", JSValue(reminders_->test())}});
    }));
    table.push_back(
        on(reminderThread_, "calendar.reminders.act", "CalendarReminderActRequest", [this](const JSObject& params) {
            // Any action text other than "join", or none, is passed on as not joining.
            reminders_->act(params.stringMemberCopy("noticeId").value_or(""),
                            params.stringMemberCopy("occurrenceId").value_or(""),
                            params.stringMemberCopy("action").value_or("") == "join");
            return JSValue(JSObject());
        }));
    for (auto& method : assistant_->methods()) table.push_back(std::move(method));
    return table;
}

// Takes null or an empty object as no parameters; an array, a text or an object with any member is
// refused before a thread is started.
void CalendarHandler::requestAccess(const JSValue& params, const std::shared_ptr<CoreReply>& reply) {
    const JSObject* object = params.object();
    if (!params.isNull() && (!object || object->count() != 0)) {
        reply->fail(CalendarError(invalidParams, -32602));
        return;
    }
    try {
        // Owns only the calendar and the reply: it may outlive the handler.
        WorkThread::start("", requestAccessStackBytes, [calendar = calendar_, reply] {
            try {
                reply->succeed(
                    CoreMethodResult(JSValue::obj({{"access", JSValue(rawValue(calendar->requestFullAccess()))}})));
            } catch (...) {
                fail(reply, std::current_exception());
            }
        }).detach();
    } catch (...) {
        // A thread that cannot start still answers.
        reply->fail(CalendarError(readFailure, -32000));
    }
}

// Uses the calendars named in the request, not the stored selection, and does not look at
// `calendarEnabled`. Entries that are not texts are skipped, and a missing list is passed on as an
// empty one.
JSValue CalendarHandler::occurrences(const JSObject& params) {
    std::vector<std::string> ids;
    if (const JSValue* selected = params.get("selectedCalendarIds"); selected && selected->array())
        for (const auto& id : *selected->array())
            if (id.string()) ids.push_back(*id.string());
    const auto start = CalendarValues::epochMs(params.get("startMs"));
    const auto end = CalendarValues::epochMs(params.get("endMs"));
    // Passes through `fail` unchanged, so the caller sees this error and not the general read
    // failure.
    if (!start || !end) throw EventKitCalendarError("invalid-request");
    return handler::occurrenceList(calendar_->occurrences(ids, *start, *end));
}

// Reads events only when calendars are in use and access is full. The other two ways out answer
// `chooseCalendars` together with the access found, so the caller can tell a missing permission
// from a missing selection.
NextMeeting CalendarHandler::nextMeeting() {
    const auto saved = store_->get().preferences;
    const std::int64_t nowMs = clock_();
    if (handler::usesCalendars(saved)) {
        const auto found = calendar_->accessAndCalendars();
        if (found.access == CalendarAccess::fullAccess) {
            const std::int64_t endMs = NextMeeting::dayStart(nowMs, *days_, 8);
            // Reaches back 24 hours so that a meeting already under way is still read. A clock at
            // 1,700,000,000,000 gives 1,699,913,600,000, and one below 86,400,000 gives 0 rather
            // than a negative time.
            const std::int64_t startMs = std::max<std::int64_t>(0, nowMs - 86'400'000);
            const auto occurrences = calendar_->occurrences(saved.selectedCalendarIds, startMs, endMs);
            const auto recorded = assistant_->recordedOccurrences();
            // The clock is read again because the calendar reads take time, and a meeting may have
            // begun or ended since `nowMs`.
            return NextMeeting::choose(occurrences, recorded, found.calendars, CalendarAccess::fullAccess, clock_(),
                                       *days_);
        }
        return NextMeeting{NextMeeting::State::chooseCalendars, found.access, nowMs, {}, {}, {}};
    }
    return NextMeeting{NextMeeting::State::chooseCalendars, calendar_->access(), nowMs, {}, {}, {}};
}

// Reads the preferences on both sides of the fetch. The view is built from the second copy, so a
// change to other preferences made meanwhile is already in it.
JSValue CalendarHandler::planner(std::int64_t startMs, std::int64_t endMs) {
    const auto first = store_->get().preferences;
    if (handler::usesCalendars(first)) {
        const auto found = calendar_->accessAndCalendars();
        if (found.access == CalendarAccess::fullAccess) {
            const auto occurrences = calendar_->occurrences(first.selectedCalendarIds, startMs, endMs);
            const auto recorded = assistant_->recordedOccurrences();
            const auto second = store_->get().preferences;
            // Events fetched for an old selection are refused rather than shown. The lists are
            // compared in order, so a mere reordering is refused too, unlike in
            // CalendarEventActions.
            if (!second.calendarEnabled || second.selectedCalendarIds != first.selectedCalendarIds)
                throw CalendarError(selectionChanged, -32000);
            return CalendarPlannerView::ready(occurrences, second, recorded, found.calendars,
                                              CalendarAccess::fullAccess, clock_())
                .json();
        }
        return CalendarPlannerView{CalendarPlannerView::State::chooseCalendars, found.access, clock_(), {}}.json();
    }
    return CalendarPlannerView{CalendarPlannerView::State::chooseCalendars, calendar_->access(), clock_(), {}}.json();
}

}  // namespace orvane
