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
    WireSchemaValidator schemas;
    SerialWorkerThread worker{"orvane.journals"};
    Clock now;
};

namespace journals_handler_detail {

using Context = JournalsHandler::Context;
// A checked params object to the result and whether a journal changed.
using Body = std::function<std::pair<JSValue, bool>(Context&, const JSValue& params)>;

// The params object, or the request error. Without a definition only absent,
// null or {} params pass.
JSValue checked(const Context& context, const JSValue& params, std::optional<std::string_view> definition) {
    if (!definition) {
        const JSObject* object = params.object();
        if (params.isNull() || (object && object->empty())) return JSValue(JSObject());
        throw JournalError::invalidRequest();
    }
    if (params.object() && context.schemas.accepts(JSONValue::from(params), *definition)) return params;
    if (*definition == "JournalCreateRequest" || *definition == "JournalRenameRequest") {
        const JSValue* name = params["name"];
        if (name && name->string() && !Journal::isValidName(*name->string())) throw JournalError::invalidName();
    }
    throw JournalError::invalidRequest();
}

std::string journalId(const JSValue& params) {
    const JSValue* value = params["journalId"];
    if (!value || !value->string() || !JSText::isUUID(*value->string())) throw JournalError::invalidRequest();
    return *value->string();
}

JournalTheme theme(const JSValue& params) {
    const JSValue* value = params["theme"];
    const std::optional<JournalTheme> theme =
        value && value->string() ? journalThemeFromRawValue(*value->string()) : std::nullopt;
    if (!theme) throw JournalError::invalidRequest();
    return *theme;
}

std::vector<std::string> meetingIds(const JSValue& params) {
    const JSValue* value = params["meetingIds"];
    if (!value) return {};
    const JSValue::Array* array = value->array();
    if (!array) throw JournalError::invalidRequest();
    std::vector<std::string> ids;
    ids.reserve(array->size());
    for (const JSValue& element : *array) {
        if (!element.string()) throw JournalError::invalidRequest();
        ids.push_back(*element.string());
    }
    return ids;
}

JSValue empty() { return JSValue(JSObject()); }

CoreMethod on(const std::shared_ptr<Context>& context, std::string name, std::optional<std::string_view> definition,
              Body body) {
    return CoreMethod::ordered(std::move(name), [context, definition, body = std::move(body)](
                                                    JSValue params, std::shared_ptr<CoreReply> reply) {
        try {
            context->worker.async([context, definition, body, params = std::move(params), reply] {
                reply->answer([&] {
                    const JSValue object = checked(*context, params, definition);
                    auto [result, changed] = body(*context, object);
                    std::vector<CoreNotification> notifications;
                    if (changed) notifications.push_back({"journals.changed", JSONValue(JSONValue::Object())});
                    return CoreMethodResult(std::move(result), std::move(notifications));
                });
            });
        } catch (...) {
            reply->fail(std::current_exception());
        }
    });
}

std::pair<JSValue, bool> recordingStarted(Context& context, const JSValue& params) {
    const JSValue* meetingId = params["meetingId"];
    JSObject pair;
    if (const JSValue* calendarId = params["calendarId"]) pair.set("calendarId", *calendarId);
    if (const JSValue* seriesId = params["seriesId"]) pair.set("seriesId", *seriesId);
    const JSValue pairValue(std::move(pair));
    const std::optional<JournalSeries> series = JournalSeries::parsing(&pairValue);
    const std::optional<std::int64_t> occurrenceStartMs = CalendarValues::epochMs(params["occurrenceStartMs"]);
    const JSValue* recurring = params["recurring"];
    const JSValue* title = params["title"];
    if (!meetingId || !meetingId->string() || !series || !occurrenceStartMs || !recurring || !recurring->boolean() ||
        !title || !title->string()) {
        throw JournalError::invalidRequest();
    }
    const bool changed = context.store->recordingStarted(*meetingId->string(), *series, *occurrenceStartMs,
                                                         *recurring->boolean(), *title->string(), context.now());
    return {empty(), changed};
}

}  // namespace journals_handler_detail

JournalsHandler::JournalsHandler(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem, Clock now)
    : JournalsHandler(std::make_shared<JournalStore>(std::move(directory), std::move(fileSystem)), std::move(now)) {}

JournalsHandler::JournalsHandler(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem)
    : JournalsHandler(std::move(directory), std::move(fileSystem), JSText::nowMs) {}

JournalsHandler::JournalsHandler(std::shared_ptr<JournalStore> store, Clock now)
    : context_(std::make_shared<Context>(std::move(store), std::move(now))) {}

JournalStore& JournalsHandler::store() noexcept { return *context_->store; }

std::vector<CoreMethod> JournalsHandler::methods() {
    using namespace journals_handler_detail;
    std::vector<CoreMethod> table;
    table.push_back(on(context_, "journals.get", std::nullopt,
                       [](Context& context, const JSValue&) { return std::pair(context.store->document(), false); }));
    table.push_back(
        on(context_, "journals.create", "JournalCreateRequest", [](Context& context, const JSValue& params) {
            const std::string name = params.stringMemberCopy("name").value_or("");
            const JournalTheme chosen = theme(params);
            const std::vector<std::string> ids = meetingIds(params);
            const Journal made = context.store->create(name, chosen, ids, context.now());
            return std::pair(JSValue::obj({{"journalId", JSValue(made.id)}}), true);
        }));
    table.push_back(
        on(context_, "journals.rename", "JournalRenameRequest", [](Context& context, const JSValue& params) {
            const std::string id = journalId(params);
            context.store->rename(id, params.stringMemberCopy("name").value_or(""));
            return std::pair(empty(), true);
        }));
    table.push_back(
        on(context_, "journals.setTheme", "JournalThemeRequest", [](Context& context, const JSValue& params) {
            const std::string id = journalId(params);
            context.store->setTheme(id, theme(params));
            return std::pair(empty(), true);
        }));
    table.push_back(on(context_, "journals.remove", "JournalRequest", [](Context& context, const JSValue& params) {
        context.store->remove(journalId(params));
        return std::pair(empty(), true);
    }));
    table.push_back(
        on(context_, "journals.addMeetings", "JournalMeetingsRequest", [](Context& context, const JSValue& params) {
            const std::vector<std::string> ids = meetingIds(params);
            const std::string id = journalId(params);
            context.store->add(ids, id, context.now());
            return std::pair(empty(), true);
        }));
    table.push_back(
        on(context_, "journals.removeMeeting", "JournalMeetingRequest", [](Context& context, const JSValue& params) {
            const std::string meetingId = params.stringMemberCopy("meetingId").value_or("");
            const std::string id = journalId(params);
            context.store->removeMeeting(meetingId, id);
            return std::pair(empty(), true);
        }));
    table.push_back(on(context_, "journals.recordingStarted", "JournalRecordingStartedRequest", recordingStarted));
    return table;
}

}  // namespace orvane
