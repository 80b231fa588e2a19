/*
 * Turns "journals.*" requests into JournalStore calls and sends back their outcome. Each method
 * posts a job to the one worker in the shared context; that job checks the raw params, decodes
 * them where the method has a request type, runs a small body against the store and wraps the
 * body's pair into the result. The second half of the pair decides whether "journals.changed" goes
 * out with the answer. Malformed params throw a JournalError before the store is called, so they
 * never reach the journals file.
 */
#include "CoreDomain/Journals/JournalsHandler.hpp"

#include <optional>
#include <utility>

#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreDomain/Journals/JournalError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

// Shared with the queued jobs, which may outlive the handler.
struct JournalsHandler::Context {
    Context(std::shared_ptr<JournalStore> store, Clock now) : store(std::move(store)), now(std::move(now)) {}

    std::shared_ptr<JournalStore> store;
    // Used only from `accepted`, which runs inside worker jobs, so the calling thread never
    // touches it.
    WireSchemaValidator schemas;
    SerialWorkerThread worker{"orvane.journals"};
    Clock now;
};

namespace journals_handler_detail {

using Context = JournalsHandler::Context;
// A checked request to the result and whether a journal changed.
template <class Request>
using Body = std::function<std::pair<JSValue, bool>(Context&, const Request&)>;

// The params as the wire value once its definition accepts them, or the
// request error.
JSONValue accepted(const Context& context, const JSValue& params, std::string_view definition) {
    if (params.object()) {
        JSONValue wire = JSONValue::from(params);
        if (context.schemas.accepts(wire, definition)) return wire;
    }
    // Reached by refused and non-object params alike. A text name that breaks the name rule gets
    // its own error, even if another field is wrong too; a missing name, or one that is not a
    // string, falls through to the general error.
    if (definition == "JournalCreateRequest" || definition == "JournalRenameRequest") {
        const JSValue* name = params["name"];
        if (name && name->string() && !Journal::isValidName(*name->string())) throw JournalError::invalidName();
    }
    throw JournalError::invalidRequest();
}

// The definition must describe the same type as `Request`, since `decode` is handed whatever that
// definition let through.
template <class Request>
Request decoded(const Context& context, const JSValue& params, std::string_view definition) {
    return Request::decode(accepted(context, params, definition));
}

// Passes the id through so the check can sit inside the store call's argument list: arguments are
// evaluated first, so a malformed id throws before the store is entered.
const std::string& journalId(const std::string& id) {
    if (!JSText::isUUID(id)) throw JournalError::invalidRequest();
    return id;
}

JSValue empty() { return JSValue(JSObject()); }

CoreMethod run(const std::shared_ptr<Context>& context, std::string name,
               std::function<CoreMethodResult(const JSValue&)> call) {
    return CoreMethod::ordered(
        std::move(name), [context, call = std::move(call)](JSValue params, std::shared_ptr<CoreReply> reply) {
            try {
                // `reply` is copied into the job, not moved, so the catch below can still use it
                // when queuing throws. Errors of the call itself arise inside the callable given
                // to `answer` and do not come through that catch.
                context->worker.async(
                    [call, params = std::move(params), reply] { reply->answer([&] { return call(params); }); });
            } catch (...) {
                reply->fail(std::current_exception());
            }
        });
}

// A body that throws never gets here, so a failed request announces no change.
CoreMethodResult result(std::pair<JSValue, bool> outcome) {
    std::vector<CoreNotification> notifications;
    if (outcome.second) notifications.push_back({"journals.changed", JSONValue(JSONValue::Object())});
    return CoreMethodResult(std::move(outcome.first), std::move(notifications));
}

// Only absent, null or {} params pass.
CoreMethod on(const std::shared_ptr<Context>& context, std::string name, Body<JSValue> body) {
    return run(context, std::move(name), [context, body = std::move(body)](const JSValue& params) {
        const JSObject* object = params.object();
        if (!params.isNull() && !(object && object->empty())) throw JournalError::invalidRequest();
        // The body sees {} even when the params were null, so it need not tell the two apart.
        return result(body(*context, JSValue(JSObject())));
    });
}

template <class Request>
CoreMethod on(const std::shared_ptr<Context>& context, std::string name, std::string_view definition,
              Body<Request> body) {
    // `definition` is captured as a view, so its text must outlive the method; the string literals
    // passed in `methods` do. Checking and decoding also happen in the job, so a bad request is
    // answered in its turn.
    return run(context, std::move(name), [context, definition, body = std::move(body)](const JSValue& params) {
        const Request request = decoded<Request>(*context, params, definition);
        return result(body(*context, request));
    });
}

std::pair<JSValue, bool> recordingStarted(Context& context, const JournalRecordingStartedRequest& request) {
    // The two ids are put back into a JSON object so that the series goes through
    // `JournalSeries::parsing`, and the start time likewise through `CalendarValues::epochMs`.
    // Both must succeed before anything is recorded.
    const JSValue pairValue =
        JSValue::obj({{"calendarId", JSValue(request.calendarId)}, {"seriesId", JSValue(request.seriesId)}});
    const std::optional<JournalSeries> series = JournalSeries::parsing(&pairValue);
    const JSValue startValue(static_cast<double>(request.occurrenceStartMs));
    const std::optional<std::int64_t> occurrenceStartMs = CalendarValues::epochMs(&startValue);
    if (!series || !occurrenceStartMs) throw JournalError::invalidRequest();
    const bool changed = context.store->recordingStarted(request.meetingId, *series, *occurrenceStartMs,
                                                         request.recurring, request.title, context.now());
    // For a meeting that is not recurring the store records the calendar link but changes no
    // journal, so the flag is false and no notification follows.
    return {empty(), changed};
}

}  // namespace journals_handler_detail

JournalsHandler::JournalsHandler(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem, Clock now)
    : JournalsHandler(std::make_shared<JournalStore>(std::move(directory), std::move(fileSystem)), std::move(now)) {}

JournalsHandler::JournalsHandler(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem)
    : JournalsHandler(std::move(directory), std::move(fileSystem), JSText::nowMs) {}

// The other constructors end here. `store` must not be null: `store()` and the method bodies
// dereference it unchecked.
JournalsHandler::JournalsHandler(std::shared_ptr<JournalStore> store, Clock now)
    : context_(std::make_shared<Context>(std::move(store), std::move(now))) {}

// Calls made through this reference bypass the worker and send no "journals.changed"; only the
// store's own lock orders them against queued jobs.
JournalStore& JournalsHandler::store() noexcept { return *context_->store; }

// Each entry holds its own share of the context, so the table stays usable after the handler is
// gone.
std::vector<CoreMethod> JournalsHandler::methods() {
    using namespace journals_handler_detail;
    std::vector<CoreMethod> table;
    table.push_back(on(context_, "journals.get",
                       [](Context& context, const JSValue&) { return std::pair(context.store->document(), false); }));
    table.push_back(on<JournalCreateRequest>(
        context_, "journals.create", "JournalCreateRequest", [](Context& context, const JournalCreateRequest& request) {
            // Absent `meetingIds` create a journal with no meetings; `none` is a named local so
            // that `ids` can refer to it through the call.
            const std::vector<std::string> none;
            const std::vector<std::string>& ids = request.meetingIds.isPresent() ? request.meetingIds.value() : none;
            const Journal made = context.store->create(request.name, request.theme, ids, context.now());
            return std::pair(JSValue::obj({{"journalId", JSValue(made.id)}}), true);
        }));
    table.push_back(on<JournalRenameRequest>(context_, "journals.rename", "JournalRenameRequest",
                                             [](Context& context, const JournalRenameRequest& request) {
                                                 context.store->rename(journalId(request.journalId), request.name);
                                                 // True whenever the store did not throw, so renaming
                                                 // a journal to the name it already has is announced
                                                 // too.
                                                 return std::pair(empty(), true);
                                             }));
    table.push_back(on<JournalThemeRequest>(context_, "journals.setTheme", "JournalThemeRequest",
                                            [](Context& context, const JournalThemeRequest& request) {
                                                context.store->setTheme(journalId(request.journalId), request.theme);
                                                return std::pair(empty(), true);
                                            }));
    table.push_back(on<JournalRequest>(context_, "journals.remove", "JournalRequest",
                                       [](Context& context, const JournalRequest& request) {
                                           context.store->remove(journalId(request.journalId));
                                           return std::pair(empty(), true);
                                       }));
    table.push_back(on<JournalMeetingsRequest>(context_, "journals.addMeetings", "JournalMeetingsRequest",
                                               [](Context& context, const JournalMeetingsRequest& request) {
                                                   // The clock is read when the job runs, so time spent
                                                   // waiting in the queue counts towards the timestamp.
                                                   context.store->add(request.meetingIds, journalId(request.journalId),
                                                                      context.now());
                                                   return std::pair(empty(), true);
                                               }));
    table.push_back(on<JournalMeetingRequest>(context_, "journals.removeMeeting", "JournalMeetingRequest",
                                              [](Context& context, const JournalMeetingRequest& request) {
                                                  context.store->removeMeeting(request.meetingId,
                                                                               journalId(request.journalId));
                                                  // Removing a meeting that was not in the journal is
                                                  // no error to the store, so it also answers {} and
                                                  // sends the notification.
                                                  return std::pair(empty(), true);
                                              }));
    // The one entry whose flag comes from the store; the bodies above return a fixed true or
    // false.
    table.push_back(on<JournalRecordingStartedRequest>(context_, "journals.recordingStarted",
                                                       "JournalRecordingStartedRequest", recordingStarted));
    return table;
}

}  // namespace orvane
