/*
 * Serves the topics panel's four calls: read, change a label, start an analysis and stop one. Each
 * request is checked by topicsRead and ends in `topics`, which builds the panel from the analysis
 * state and the library's meeting detail. Change and stop pass `topics` an action that runs under
 * the same lease just before that state is read, so the answer shows its effect. Analyze sends its
 * start first, outside that lease. The open root is read again after each wait that matters,
 * because the library can be switched meanwhile.
 */
#include "CoreDomain/UI/UITopicsPanelMethods.hpp"

#include "CoreDomain/Analysis/AnalysisRecordChecks.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisError.hpp"
#include "CoreDomain/MeetingViews/MeetingTopicsView.hpp"
#include "CoreDomain/UI/UIAnalysisServiceMethods.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreProtocol/Generated/MeetingTopics.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {
namespace {

constexpr double libraryTimeout = 120;
constexpr const char* invalidRequest = "Invalid meeting topic request.";
constexpr const char* closing = "The meeting library is closing. Reopen it before using topics.";
constexpr const char* failed = "The meeting topic operation failed. Reopen the meeting and try again.";
constexpr const char* badLabel = "Use a short label of up to five words and 64 bytes, without links or markup.";

using Feature = UIAnalysisServiceMethods;

// The inner request's members named in `keys`, in that order, when present.
JSObject copied(const JSObject& request, std::initializer_list<const char*> keys) {
    // A key the request lacks is left out, not set to null, and members that are not named in
    // `keys` go no further.
    JSObject out;
    for (const char* key : keys)
        if (const JSValue* value = request.get(key)) out.set(key, *value);
    return out;
}

}  // namespace

// The template's body is in this file, so it can be instantiated implicitly only here; use from
// another file needs an explicit instantiation.
template <class Request>
UITopicsPanelMethods::TopicsRead UITopicsPanelMethods::topicsRead(UIGatewayHandler& gateway, const JSValue& params,
                                                                  std::string_view definition) {
    const JSValue* request = params["request"];
    // Two schema checks: the whole params as a "UiRequest", then the inner request against the
    // caller's definition. Decoding waits until both have passed.
    if (request == nullptr || !gateway.schemas.accepts(JSONValue::from(params), "UiRequest"))
        throw MeetingAnalysisError(invalidRequest);
    const JSONValue wire = JSONValue::from(*request);
    if (!gateway.schemas.accepts(wire, definition) || request->object() == nullptr)
        throw MeetingAnalysisError(invalidRequest);
    const Request read = Request::decode(wire);
    // Checked apart from the schema, so that a meeting id that is not a UUID never reaches the
    // analysis or library calls.
    if (!JSText::isUUID(read.meetingId)) throw MeetingAnalysisError(invalidRequest);
    // The inner request is kept whole beside the decoded fields, because change and stop later
    // pick members such as "attemptId" out of it by name.
    return TopicsRead{read.meetingId, read.transcriptSha256, read.transcriptRevisionId.optional(), *request->object()};
}

JSValue UITopicsPanelMethods::topics(UIGatewayHandler& gateway, const TopicsRead& read,
                                     const std::function<void(const std::string& root)>& action) {
    const std::optional<std::string> root = gateway.openRoot();
    if (!root) throw MeetingAnalysisError(closing);
    return Feature::underLease(gateway, [&] {
        // The root was read before the lease was held. If the library was switched or closed in
        // between, the action must not run against the old root.
        if (gateway.openRoot() != root) throw MeetingAnalysisError(closing);
        // Empty for calls that only read the panel.
        if (action) action(*root);
        const JSValue state =
            Feature::state(gateway, Feature::topics(), "get",
                           JSValue(JSObject{{"root", JSValue(*root)},
                                            {"request", JSValue(JSObject{{"meetingId", JSValue(read.meetingId)}})}}));
        JSValue answer;
        try {
            answer = gateway.call("library.get",
                                  JSValue(JSObject{{"root", JSValue(*root)},
                                                   {"meetingId", JSValue(read.meetingId)},
                                                   {"preferCurrent", JSValue(true)}}),
                                  libraryTimeout);
        } catch (...) {
            // Whatever the library call throws is replaced by one message. Failures of the action
            // and of the state read above are outside this try and pass on as they are.
            throw MeetingAnalysisError(failed);
        }
        const JSValue* detail = answer["detail"];
        const JSValue* id = detail != nullptr ? (*detail)["id"] : nullptr;
        // The detail must belong to the meeting asked for, or the panel would join one meeting's
        // topics with another's transcript.
        if (id == nullptr || id->string() == nullptr || *id->string() != read.meetingId)
            throw MeetingAnalysisError(failed);
        // A view into `read`, which the caller keeps alive until this call returns.
        std::optional<std::string_view> revision;
        if (read.revisionId) revision = *read.revisionId;
        return JSValue(JSObject{{"topics", MeetingTopicsView::view(state, *detail, read.sha256, revision)}});
    });
}

std::vector<CoreMethod> UITopicsPanelMethods::entries(UIGatewayHandler& gateway) {
    std::vector<CoreMethod> table;
    table.push_back(gateway.method("ui.meetingTopics.topics", [&gateway](const JSValue& params) {
        return topics(gateway, topicsRead<MeetingTopicsRequest>(gateway, params, "MeetingTopicsRequest"), nullptr);
    }));
    table.push_back(gateway.method("ui.meetingTopics.change", [&gateway](const JSValue& params) {
        const TopicsRead read = topicsRead<MeetingTopicChangeRequest>(gateway, params, "MeetingTopicChangeRequest");
        // Stays null when the request has no string label. The edit below always carries "label",
        // so that case is sent as an explicit null.
        JSValue label(nullptr);
        if (const JSValue* given = read.request.get("label"); given != nullptr && given->string() != nullptr) {
            std::string trimmed = JSText::trim(*given->string());
            // The test decides; the user's own text is what is saved.
            if (!AnalysisRecordChecks::topicPassageLabel(trimmed)) throw MeetingAnalysisError(badLabel);
            label = JSValue(std::move(trimmed));
        }
        JSObject edit = copied(read.request, {"meetingId", "attemptId"});
        // The panel's "topicId" is called "tagId" in the edit request.
        if (const JSValue* topicId = read.request.get("topicId")) edit.set("tagId", *topicId);
        if (const JSValue* version = read.request.get("expectedOverrideVersion"))
            edit.set("expectedOverrideVersion", *version);
        edit.set("label", std::move(label));
        // Capturing `edit` by reference is fine because `topics` runs the action before it
        // returns. The edit and the panel read share one lease.
        return topics(gateway, read, [&](const std::string& root) {
            Feature::state(gateway, Feature::topics(), "edit",
                           JSValue(JSObject{{"root", JSValue(root)}, {"request", JSValue(edit)}}));
        });
    }));
    table.push_back(gateway.method("ui.meetingTopics.analyze", [&gateway](const JSValue& params) {
        const TopicsRead read = topicsRead<MeetingTopicsRequest>(gateway, params, "MeetingTopicsRequest");
        const std::optional<std::string> root = gateway.openRoot();
        if (!root) throw MeetingAnalysisError(closing);
        // The attempt id is made here and not taken from the panel. Only the meeting and, when
        // given, the transcript revision are copied from the request.
        Feature::state(
            gateway, Feature::topics(), "start",
            JSValue(JSObject{{"root", JSValue(*root)},
                             {"attemptId", JSValue(gateway.makeID())},
                             {"request", JSValue(copied(read.request, {"meetingId", "transcriptRevisionId"}))}}));
        // If the library was switched while the start ran, the feature is closed for the root it
        // was started with, not for the one now open.
        if (gateway.openRoot() != root) Feature::close(gateway, Feature::topics(), *root);
        return topics(gateway, read, nullptr);
    }));
    table.push_back(gateway.method("ui.meetingTopics.stop", [&gateway](const JSValue& params) {
        const TopicsRead read = topicsRead<MeetingTopicsStopRequest>(gateway, params, "MeetingTopicsStopRequest");
        // The attempt id goes along with the meeting id, so the cancel names the run the panel was
        // showing.
        return topics(gateway, read, [&](const std::string& root) {
            Feature::state(gateway, Feature::topics(), "cancel",
                           JSValue(JSObject{{"root", JSValue(root)},
                                            {"request", JSValue(copied(read.request, {"meetingId", "attemptId"}))}}));
        });
    }));
    return table;
}

}  // namespace orvane
