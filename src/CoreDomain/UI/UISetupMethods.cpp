/*
 * Answers the window's requests for onboarding, appearance, renderer health and recording access.
 * Setup data goes through gateway.call, mostly by way of setupCall, which words the failures;
 * questions for the shell, such as microphone access or opening system settings, go through
 * gateway.ask. Checks on support and running work come before a microphone prompt or a recording
 * settings page. Simultaneous microphone requests share one prompt through
 * gateway.microphoneRequest, which is guarded by gateway.lock.
 */
#include "CoreDomain/UI/UISetupMethods.hpp"

#include <mutex>
#include <utility>

#include "CoreDomain/Setup/OnboardingPage.hpp"
#include "CoreDomain/UI/SharedAnswer.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/UI/UIWorkLease.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

namespace {

// The value of "request" when the params pass "UiRequest" and hold one.
const JSValue* requestOf(const UIGatewayHandler& gateway, const JSValue& params) {
    // Null stands both for params the schema refuses and for a missing request, so callers that
    // use this cannot tell the two apart. The pointer leads into `params` and must not outlive it.
    if (!gateway.schemas.accepts(JSONValue::from(params), "UiRequest")) return nullptr;
    return params["request"];
}

// An in-process call of the family: 30 s, a -32000 message with text passes.
JSValue setupCall(UIGatewayHandler& gateway, std::string_view method, JSValue params, std::string_view generic) {
    try {
        return gateway.call(method, std::move(params), UISetupMethods::callTimeout);
    } catch (...) {
        throw UIGatewayHandler::passed(std::current_exception(), UIGatewayHandler::longCut, generic, false, true);
    }
}

// "appearance.save" and "appearance.recover": the request itself, sent once.
CoreMethod appearanceWrite(UIGatewayHandler& gateway, const std::string& verb) {
    // The verb is captured by copy because the handler runs long after this function's argument is
    // gone. "save" thus serves "ui.appearance.save" and calls "appearance.save".
    return gateway.method("ui.appearance." + verb, [owner = &gateway, verb](const JSValue& params) {
        const JSValue* request = requestOf(*owner, params);
        if (request == nullptr) throw UIGatewayError(UISetupMethods::invalidAppearance);
        return setupCall(*owner, "appearance." + verb, *request, UISetupMethods::appearanceFailed);
    });
}

}  // namespace

// A status from the shell outside this list is not passed on; recordingSetup reports it as
// "unknown".
const std::set<std::string, std::less<>>& UISetupMethods::accessStatuses() {
    static const std::set<std::string, std::less<>> statuses{"not-determined", "granted", "denied", "restricted",
                                                             "unknown"};
    return statuses;
}

const std::set<std::string, std::less<>>& UISetupMethods::settingsTargets() {
    static const std::set<std::string, std::less<>> targets{"microphone", "computer-audio", "apple-intelligence"};
    return targets;
}

std::vector<CoreMethod> UISetupMethods::entries(UIGatewayHandler& gateway) {
    UIGatewayHandler* owner = &gateway;
    std::vector<CoreMethod> table;
    // Each handler holds its own copy of the verb, so "skip" registers "ui.onboarding.skip" and
    // calls "onboarding.skip". The four differ in nothing else.
    for (const std::string verb : {"get", "skip", "complete", "restart"}) {
        table.push_back(gateway.method("ui.onboarding." + verb, [owner, verb](const JSValue& params) {
            UIGatewayHandler::emptyParams(params, invalidSetupRequest);
            return setupCall(*owner, "onboarding." + verb, UIGatewayHandler::emptyObject(), setupUnreadable);
        }));
    }
    table.push_back(gateway.method("ui.onboarding.selectPage", [owner](const JSValue& params) {
        const JSValue* request = requestOf(*owner, params);
        const std::string* page = JSValue::stringOf(request);
        // The name is checked against the known pages here, but the original text is what gets
        // sent. A missing request and one that is not a string end in the same error.
        if (page == nullptr || !onboardingPageFromRaw(*page)) throw UIGatewayError(invalidPage);
        return setupCall(*owner, "onboarding.selectPage", JSValue::obj({{"page", JSValue(*page)}}), setupUnreadable);
    }));
    table.push_back(gateway.method("ui.rendererHealth.report", [owner](const JSValue& params) {
        // The setup handler checks the event and limits the rate; the
        // renderer is never told whether it was kept.
        if (const JSValue* request = requestOf(*owner, params)) {
            try {
                owner->call("rendererHealth.record", JSValue::obj({{"event", *request}}), callTimeout);
            } catch (...) {
            }
        }
        return UIGatewayHandler::emptyObject();
    }));
    table.push_back(gateway.method("ui.appearance.get", [owner](const JSValue& params) {
        UIGatewayHandler::emptyParams(params, invalidAppearance);
        // The first failure is discarded whatever its cause, and only the second is worded for the
        // window. With 30 s for each call, a read that times out twice takes about 60 s.
        try {
            return owner->call("appearance.get", UIGatewayHandler::emptyObject(), callTimeout);
        } catch (...) {
            // A read may meet a write in progress: one more try.
        }
        return setupCall(*owner, "appearance.get", UIGatewayHandler::emptyObject(), appearanceFailed);
    }));
    table.push_back(appearanceWrite(gateway, "save"));
    table.push_back(appearanceWrite(gateway, "recover"));
    table.push_back(gateway.method("ui.recordingSetup.get", [owner](const JSValue& params) {
        UIGatewayHandler::emptyParams(params, invalidRecordingSetup);
        std::optional<JSValue> access;
        // A shell that fails or does not answer must not fail the page: `access` stays empty, and
        // the answer then says "unknown" and unsupported.
        try {
            access = owner->ask("recordingAccess", UIGatewayHandler::emptyObject(), owner->shellTimeout);
        } catch (...) {
        }
        return recordingSetup(*owner, access ? &*access : nullptr);
    }));
    table.push_back(gateway.method("ui.recordingSetup.requestMicrophone", [owner](const JSValue& params) {
        UIGatewayHandler::emptyParams(params, invalidRecordingSetup);
        return requestMicrophone(*owner);
    }));
    table.push_back(gateway.method("ui.recordingSetup.openSettings", [owner](const JSValue& params) {
        // The schema is checked here without requestOf because an absent request has to reach
        // openSettings, which answers it differently from params that are refused.
        if (!owner->schemas.accepts(JSONValue::from(params), "UiRequest")) throw UIGatewayError(invalidRecordingSetup);
        openSettings(*owner, params["request"]);
        return JSValue(nullptr);
    }));
    table.push_back(gateway.method("ui.recordingSetup.dismissIntroduction", [owner](const JSValue& params) {
        UIGatewayHandler::emptyParams(params, invalidRecordingSetup);
        setupCall(*owner, "setup.recordingIntroduction.dismiss", UIGatewayHandler::emptyObject(), dismissFailed);
        return JSValue(nullptr);
    }));
    return table;
}

// Builds the answer from cautious defaults that a well-formed field replaces one at a time. If
// `access` holds microphone "granted" and no `supported`, the result is "granted" with supported
// false. A null `access` keeps both defaults.
JSValue UISetupMethods::recordingSetup(UIGatewayHandler& gateway, const JSValue* access) {
    std::string microphone = "unknown";
    bool isSupported = false;
    if (access != nullptr) {
        const JSValue* reported = (*access)["microphone"];
        if (reported != nullptr && reported->string() != nullptr && accessStatuses().contains(*reported->string()))
            microphone = *reported->string();
        const JSValue* flag = (*access)["supported"];
        if (flag != nullptr && flag->boolean()) isSupported = *flag->boolean();
    }
    // An introduction that cannot be read is not shown again.
    bool dismissed = true;
    try {
        const JSValue answer =
            gateway.call("setup.recordingIntroduction.get", UIGatewayHandler::emptyObject(), callTimeout);
        // An answer without a boolean here keeps the default too, just as a failed call does.
        if (const JSValue* value = answer["dismissed"]; value != nullptr && value->boolean())
            dismissed = *value->boolean();
    } catch (...) {
    }
    // `computerAudio` is a fixed "unknown": nothing in `access` is consulted for it.
    return JSValue(JSObject{{"microphone", JSValue(microphone)},
                            {"computerAudio", JSValue("unknown")},
                            {"supported", JSValue(isSupported)},
                            {"introductionDismissed", JSValue(dismissed)}});
}

// Anything short of a clear yes counts as no, including a failed question and a flag that is
// missing or not a boolean.
bool UISetupMethods::supported(UIGatewayHandler& gateway) {
    try {
        const JSValue answer = gateway.ask("recordingAccess", UIGatewayHandler::emptyObject(), gateway.shellTimeout);
        if (const JSValue* flag = answer["supported"]; flag != nullptr && flag->boolean()) return *flag->boolean();
    } catch (...) {
    }
    return false;
}

void UISetupMethods::checkRecordingAccess(UIGatewayHandler& gateway) {
    // Support is settled first, so an unsupported machine hears that and not a request to wait for
    // running work.
    if (!supported(gateway)) throw UIGatewayError(setupUnsupported);
    if (gateway.work->state().busy) throw UIGatewayError(accessBusy);
}

JSValue UISetupMethods::askForMicrophone(UIGatewayHandler& gateway) {
    checkRecordingAccess(gateway);
    // The busy check above holds only for its own moment. The lease covers the time after it,
    // while the prompt is open and until the answer has been built.
    const UIWorkLease lease = UIWorkLease::take<UIGatewayError>(*gateway.work, AudioWork::Kind::library);
    JSValue answer;
    try {
        answer = gateway.ask("requestMicrophone", UIGatewayHandler::emptyObject(), microphoneTimeout);
    } catch (...) {
        throw UIGatewayHandler::shellFailed(std::current_exception(), UIGatewayHandler::longCut, microphoneFailed);
    }
    // The prompt's answer is read like a "recordingAccess" answer, so it needs the same fields;
    // without `supported` the window is told false.
    return recordingSetup(gateway, &answer);
}

JSValue UISetupMethods::requestMicrophone(UIGatewayHandler& gateway) {
    std::shared_ptr<SharedAnswer> shared;
    bool leader = false;
    {
        // The first caller creates the shared answer and becomes the leader; later ones find it
        // and join. Three calls during one prompt therefore ask the shell once and receive the
        // same result.
        MutexLock guard(gateway.lock);
        if (!gateway.microphoneRequest) {
            gateway.microphoneRequest = std::make_shared<SharedAnswer>();
            leader = true;
        }
        shared = gateway.microphoneRequest;
    }
    if (leader) {
        try {
            // The question runs without gateway.lock, since holding it would block the other
            // callers for as long as the prompt stays open.
            shared->finish(askForMicrophone(gateway));
        } catch (...) {
            // Failures must be stored as well, because the callers that joined are waiting on this
            // answer and would get none if the error simply left the function.
            shared->finish(CoreFailure::caught<UIGatewayError>());
        }
        MutexLock guard(gateway.lock);
        // Cleared after the answer is stored, so a caller arriving in between still gets the
        // finished result. The comparison removes this request only, and the next call starts a
        // new prompt.
        if (gateway.microphoneRequest == shared) gateway.microphoneRequest.reset();
    }
    return shared->wait();
}

void UISetupMethods::openSettings(UIGatewayHandler& gateway, const JSValue* request) {
    const std::string* target = JSValue::stringOf(request);
    if (target == nullptr) {
        // Without a target the access checks still come first, so an unsupported or busy state is
        // reported ahead of the missing choice.
        checkRecordingAccess(gateway);
        throw UIGatewayError(chooseTarget);
    }
    if (*target == "apple-intelligence") {
        // Apple Intelligence settings touch no recording, so work may run.
        if (!supported(gateway)) throw UIGatewayError(intelligenceUnsupported);
    } else {
        checkRecordingAccess(gateway);
    }
    // An unlisted target such as "camera" gets here only after passing the access checks, and is
    // stopped before the shell is asked to open anything.
    if (!settingsTargets().contains(*target)) throw UIGatewayError(chooseTarget);
    try {
        gateway.ask("openSystemSettings", JSValue::obj({{"target", JSValue(*target)}}), settingsTimeout);
    } catch (...) {
        throw UIGatewayHandler::shellFailed(std::current_exception(), UIGatewayHandler::longCut, settingsFailed);
    }
}

}  // namespace orvane
