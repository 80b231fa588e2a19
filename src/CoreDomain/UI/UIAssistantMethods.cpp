/*
 * Connects the window's assistant and calendar calls to AssistantWindow and takes in the shell's
 * answers. Ordinary rows go through gateway.method and so run on its call threads, whereas
 * shell.respond is built as an ordered method of its own. That split matters because a call thread
 * may be waiting for the very answer shell.respond delivers.
 */
#include "CoreDomain/UI/UIAssistantMethods.hpp"

#include <utility>

#include "CoreDomain/UI/AssistantWindow.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

namespace {

using AssistantOperation = JSValue (AssistantWindow::*)(const JSValue*);

// Pairs a public method name with the member function that serves it; a new call needs only a new
// row.
struct AssistantRow {
    const char* name;
    AssistantOperation operation;
};

// Params and answers pass through unchanged: the window checks its own.
constexpr AssistantRow assistantRows[] = {
    {"ui.meetingAssistant.get", &AssistantWindow::get},
    {"ui.meetingAssistant.save", &AssistantWindow::save},
    {"ui.meetingAssistant.mutate", &AssistantWindow::mutate},
    {"ui.meetingAssistant.requestCalendarAccess", &AssistantWindow::requestCalendarAccess},
    {"ui.meetingAssistant.listOccurrences", &AssistantWindow::listOccurrences},
    {"ui.meetingAssistant.resolveReminder", &AssistantWindow::resolveReminder},
    {"ui.meetingAssistant.joinOccurrence", &AssistantWindow::joinOccurrence},
    {"ui.meetingAssistant.testReminder", &AssistantWindow::testReminder},
    {"ui.calendar.next", &AssistantWindow::nextMeeting},
    {"ui.calendar.calendars", &AssistantWindow::calendarChoices},
    {"ui.calendar.planner", &AssistantWindow::calendarPlanner},
    {"ui.calendar.plan", &AssistantWindow::calendarPlan},
};

}  // namespace

std::vector<CoreMethod> UIAssistantMethods::entries(UIGatewayHandler& gateway) {
    std::vector<CoreMethod> table;
    for (const AssistantRow& row : assistantRows) {
        // The body copies gateway.assistant when the table is built, so the gateway's make() must
        // have set it before this runs.
        table.push_back(
            gateway.method(row.name, [window = gateway.assistant, operation = row.operation](const JSValue& params) {
                return ((*window).*operation)(&params);
            }));
    }
    table.push_back(respond(gateway));
    return table;
}

CoreMethod UIAssistantMethods::respond(UIGatewayHandler& gateway) {
    // Answered on the reader thread, so a shell answer is never queued
    // behind the calls that wait for it.
    return CoreMethod::ordered("shell.respond", [owner = &gateway](JSValue params, std::shared_ptr<CoreReply> reply) {
        // The work runs inside answer(), so a refusal thrown here becomes the reply to this call.
        reply->answer([&] {
            if (!owner->schemas.accepts(JSONValue::from(params), "ShellRespondRequest"))
                throw UIGatewayError(UIGatewayHandler::invalidParams, UIGatewayError::invalidParamsCode);
            const JSValue* id = params["requestId"];
            const JSValue* error = params["error"];
            // A missing or non-text id becomes an empty string, and the window is still told.
            const std::string requestId = id != nullptr && id->string() != nullptr ? *id->string() : std::string();
            // A missing result is passed as a null pointer, and so is an error that is absent or
            // not text.
            owner->assistant->respond(requestId, params["result"],
                                      error != nullptr && error->string() != nullptr ? error : nullptr);
            return CoreMethodResult(JSValue(JSObject()));
        });
    });
}

}  // namespace orvane
