/*
 * Serves the window's analysis calls by forwarding each one to the matching service. The feature
 * rows drive the registration, so every row gets the same five calls. Apart from readiness, a call
 * goes through analysisRequest, which checks the params and reads the open root, and then through
 * state, which calls the service and hands back only the "state" part of its answer. get, cancel
 * and update hold a generation lease meanwhile; readiness and start take none here. Refusals and
 * service failures leave as MeetingAnalysisError.
 */
#include "CoreDomain/UI/UIAnalysisServiceMethods.hpp"

#include <optional>

#include "CoreDomain/Analysis/MeetingAnalysisError.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/UI/UIWorkLease.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {
namespace {

// A failed readiness call still yields an answer, built by unavailable(), whereas a call under
// serviceTimeout that fails ends in an error.
constexpr double readinessTimeout = 30;
constexpr double serviceTimeout = 120;

// With the noun "topics" this gives "The meeting topics operation failed. Reopen the meeting and
// try again."
std::string failedText(const AnalysisServiceCopy& copy) {
    return "The meeting " + copy.noun + " operation failed. Reopen the meeting and try again.";
}

// Stands in for the service's own readiness answer when that call throws, so the window gets a
// status to show and not an error.
JSValue unavailable(const AnalysisServiceCopy& copy) {
    return JSValue(JSObject{{"status", JSValue("unavailable")},
                            {"providerId", JSValue("apple-foundation-models")},
                            {"processingLocation", JSValue("on-device")},
                            {"code", JSValue("readiness_failed")},
                            {"message", JSValue(copy.readinessFailed)}});
}

}  // namespace

// The rows must live as long as the process, because the method bodies keep references to them.
// Their order matters too: topics() takes index 1, and entries() builds the table in this order.
const std::vector<UIAnalysisServiceMethods::AnalysisFeature>& UIAnalysisServiceMethods::analysis() {
    static const std::vector<AnalysisFeature> rows{
        {"meetingCategories", "categories", &AnalysisServiceCopy::categories()},
        {"meetingTopics", "topics", &AnalysisServiceCopy::topics()},
        {"meetingChapters", "chapters", &AnalysisServiceCopy::chapters()},
    };
    return rows;
}

// Checks the params before the root, so a malformed request is refused with invalidRequest even
// when no library is open.
std::pair<std::string, JSValue> UIAnalysisServiceMethods::analysisRequest(UIGatewayHandler& gateway,
                                                                          const JSValue& params,
                                                                          const AnalysisServiceCopy& copy) {
    const JSValue* request = params["request"];
    if (request == nullptr || !gateway.schemas.accepts(JSONValue::from(params), "UiRequest"))
        throw MeetingAnalysisError(copy.invalidRequest);
    // This is a copy of the root at this moment. The library may close or change afterwards, which
    // is why start compares it again once the service has answered.
    std::optional<std::string> root = gateway.openRoot();
    if (!root) throw MeetingAnalysisError(copy.closing);
    return {std::move(*root), *request};
}

// The service method is the feature's domain joined to the verb: domain "topics" and verb "get"
// call "topics.get".
JSValue UIAnalysisServiceMethods::state(UIGatewayHandler& gateway, const AnalysisFeature& feature,
                                        std::string_view verb, JSValue params) {
    const std::string generic = failedText(*feature.copy);
    JSValue result;
    try {
        result = gateway.call(feature.domain + "." + std::string(verb), std::move(params), serviceTimeout);
    } catch (...) {
        // passed() picks the wording, either the service's own message, cut to longCut, or the
        // generic text. Only that message is kept and rethrown as MeetingAnalysisError, the error
        // type used throughout this family.
        throw MeetingAnalysisError(
            UIGatewayHandler::passed(std::current_exception(), UIGatewayHandler::longCut, generic).message());
    }
    const JSValue* state = result["state"];
    // The members are looked up only when "state" exists, because a missing member comes back as a
    // null pointer.
    const JSValue* meetingId = state != nullptr ? (*state)["meetingId"] : nullptr;
    const JSValue* attempts = state != nullptr ? (*state)["attempts"] : nullptr;
    // An answer counts as a state only if it is an object with a text meetingId and an array of
    // attempts. The contents of the attempts are not looked at here.
    if (state == nullptr || state->object() == nullptr || meetingId == nullptr || meetingId->string() == nullptr ||
        attempts == nullptr || attempts->array() == nullptr)
        throw MeetingAnalysisError(generic);
    return *state;
}

void UIAnalysisServiceMethods::close(UIGatewayHandler& gateway, const AnalysisFeature& feature,
                                     const std::string& root) {
    try {
        gateway.call(feature.domain + ".close", JSValue(JSObject{{"root", JSValue(root)}}), serviceTimeout);
    } catch (...) {
        // The service closes its attempts with the library anyway.
    }
}

// The lease is taken first, so when it is refused the body never runs. It stays in scope until the
// body has returned or thrown.
JSValue UIAnalysisServiceMethods::underLease(UIGatewayHandler& gateway, const std::function<JSValue()>& body) {
    const UIWorkLease lease = UIWorkLease::take<MeetingAnalysisError>(*gateway.work, AudioWork::Kind::generation);
    return body();
}

std::vector<CoreMethod> UIAnalysisServiceMethods::entries(UIGatewayHandler& gateway) {
    std::vector<CoreMethod> table;
    // Capturing &feature binds to the static row and not to the loop variable, so the bodies stay
    // valid after this loop ends.
    for (const AnalysisFeature& feature : analysis()) {
        const std::string prefix = "ui." + feature.api + ".";
        table.push_back(gateway.method(prefix + "readiness", [&gateway, &feature](const JSValue& params) {
            if (!UIGatewayHandler::isEmpty(params)) throw MeetingAnalysisError(feature.copy->invalidRequest);
            if (!gateway.openRoot()) throw MeetingAnalysisError(feature.copy->closing);
            // Only the service call is inside the try: refused params and a closed library still
            // fail as errors.
            try {
                return gateway.call(feature.domain + ".readiness", JSValue(JSObject()), readinessTimeout);
            } catch (...) {
                return unavailable(*feature.copy);
            }
        }));
        table.push_back(gateway.method(prefix + "get", [&gateway, &feature](const JSValue& params) {
            // Read before the lease is requested, so a bad request never occupies one.
            auto read = analysisRequest(gateway, params, *feature.copy);
            return underLease(gateway, [&] {
                return state(gateway, feature, "get",
                             JSValue(JSObject{{"root", JSValue(read.first)}, {"request", std::move(read.second)}}));
            });
        }));
        table.push_back(gateway.method(prefix + "start", [&gateway, &feature](const JSValue& params) {
            auto [root, request] = analysisRequest(gateway, params, *feature.copy);
            // The root is copied into the params and not moved, because it is compared with the
            // open root after the call.
            JSValue answer = state(gateway, feature, "start",
                                   JSValue(JSObject{{"root", JSValue(root)},
                                                    {"attemptId", JSValue(gateway.makeID())},
                                                    {"request", std::move(request)}}));
            // The attempt began in a library that has since closed or changed.
            if (gateway.openRoot() != root) close(gateway, feature, root);
            // The answer is returned even if the library changed meanwhile; close() has then been
            // asked to end the work for the old root.
            return answer;
        }));
        // The window's verb and the service's verb differ for one pair: "ui.meetingTopics.update"
        // calls "topics.edit", while cancel keeps its name.
        for (const auto& [verb, callee] :
             {std::pair<const char*, const char*>{"cancel", "cancel"}, {"update", "edit"}}) {
            // Captured by copy-initialisation: clang 14 cannot capture a structured binding.
            table.push_back(gateway.method(prefix + verb, [&gateway, &feature, callee = callee](const JSValue& params) {
                auto read = analysisRequest(gateway, params, *feature.copy);
                return underLease(gateway, [&] {
                    return state(gateway, feature, callee,
                                 JSValue(JSObject{{"root", JSValue(read.first)}, {"request", std::move(read.second)}}));
                });
            }));
        }
    }
    return table;
}

}  // namespace orvane
