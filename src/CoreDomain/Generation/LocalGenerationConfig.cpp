/*
 * Turns the stored custom AI settings, an untyped JS value, into a checked Config, or throws
 * GenerationProviderError with a message that names the kind of setting at fault. The checks run
 * in a fixed order (thinking mode, model, output mode, budget, endpoint), so with several bad
 * settings the first in that order decides the message. The functions keep no state between calls,
 * and nothing is returned unless every check passed.
 */
#include "CoreDomain/Generation/LocalGenerationConfig.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace localconfig_detail {

constexpr const char* endpointMessage = "Use a server address on this computer, such as http://127.0.0.1:8000/v1.";

[[noreturn]] void refuseEndpoint() { throw GenerationProviderError(endpointMessage); }

}  // namespace localconfig_detail

namespace LocalGenerationConfig {

std::string endpoint(const JSValue* value) {
    using namespace localconfig_detail;
    const std::string* text = JSValue::stringOf(value);
    if (text == nullptr || JSText::length(*text) > 256) refuseEndpoint();
    // From here rest is consumed from the left: scheme, host, optional port. Whatever remains must
    // be exactly the path, so user info, queries and fragments are refused without checks of their
    // own.
    std::string_view rest(*text);
    constexpr std::string_view scheme = "http://";
    if (!rest.starts_with(scheme)) refuseEndpoint();
    rest.remove_prefix(scheme.size());

    constexpr std::array<std::string_view, 3> hosts{"127.0.0.1", "[::1]", "localhost"};
    // A prefix match is enough here: "localhost.example/v1" matches localhost, but leaves
    // ".example/v1", which the path check refuses.
    const auto host = std::find_if(hosts.begin(), hosts.end(), [&](std::string_view h) { return rest.starts_with(h); });
    if (host == hosts.end()) refuseEndpoint();
    rest.remove_prefix(host->size());

    std::string_view port;
    if (rest.starts_with(':')) {
        rest.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        port = rest.substr(0, digits);
        rest.remove_prefix(digits);
        // The length test comes before std::stol, so the number has at most five digits and cannot
        // overflow. A colon without digits, port 0 and leading zeros are refused; 65535 is the
        // highest port accepted.
        if (port.empty() || port.front() == '0' || port.size() > 5 || std::stol(std::string(port)) >= 65536) {
            refuseEndpoint();
        }
    }
    if (rest != "/v1" && rest != "/v1/") refuseEndpoint();

    std::string result(scheme);
    result += *host == "localhost" ? "127.0.0.1" : std::string(*host);
    if (!port.empty() && port != "80") {
        result += ':';
        result += port;
    }
    result += "/v1";
    return result;
}

MeetingBriefBudget resolveLocalBudget(const JSObject& object, bool automatic) {
    // The stored output limit and estimate are tested on their own first, so
    // a valid stored limit is required even when it is replaced.
    static const JSValue widestWindow(262144);
    const JSValue widest(object.setting("contextWindowTokens", widestWindow));
    MeetingBriefBudget::validate(&widest);
    const JSValue* context = object.get("contextWindowTokens");
    std::optional<JSValue> output;
    if (automatic && context != nullptr && context->number()) {
        // A window of 20000 gives 10000, and 65536 gives 16384 instead of 32768. A window of 2048
        // is lifted from 1024 to 4096, more than the window itself, so the final validate refuses
        // it.
        output.emplace(std::clamp(std::floor(*context->number() * 0.5), 4096.0, 16384.0));
    } else if (const JSValue* stored = object.get("maxOutputTokens")) {
        output = *stored;
    }
    // Only the two numbers are copied; without a tokenEstimate the result counts in bytes,
    // whatever the object stores.
    JSObject resolved;
    resolved.set("contextWindowTokens", context ? std::optional<JSValue>(*context) : std::nullopt);
    resolved.set("maxOutputTokens", output);
    const JSValue resolvedValue(std::move(resolved));
    return MeetingBriefBudget::validate(&resolvedValue);
}

Config validate(const JSValue* value) {
    const JSObject* object = JSValue::objectOf(value);
    if (object == nullptr) throw GenerationProviderError("Invalid meeting generation data.");

    bool qwenNonThinking = false;
    if (const JSValue* mode = object->get("thinkingMode")) {
        const std::string* text = mode->string();
        if (text == nullptr || (*text != "server-default" && *text != "qwen-non-thinking")) {
            throw GenerationProviderError("Choose a supported thinking mode.");
        }
        qwenNonThinking = *text == "qwen-non-thinking";
    }

    const std::string* model = object->stringMember("model");
    std::string trimmedModel = model ? JSText::trim(*model) : std::string();
    // Length and control characters are tested on the untrimmed text, so surrounding blanks count
    // towards the 200.
    if (model == nullptr || trimmedModel.empty() || JSText::length(*model) > 200 || JSText::hasControl(*model)) {
        throw GenerationProviderError("Choose a model and valid context/output token limits.");
    }

    bool automatic = false;
    if (const JSValue* mode = object->get("outputBudgetMode")) {
        const std::string* text = mode->string();
        if (text == nullptr || (*text != "automatic" && *text != "manual")) {
            throw GenerationProviderError("Choose automatic or manual output budgeting.");
        }
        automatic = *text == "automatic";
    }

    // Called only for its exceptions; the resolved budget is dropped, and Config keeps the stored
    // output limit even in automatic mode.
    resolveLocalBudget(*object, automatic);
    Config config;
    config.endpoint = endpoint(object->get("endpoint"));
    config.budget.estimate = MeetingBriefBudget::inputEstimate(object->get("tokenEstimate"));
    config.model = std::move(trimmedModel);
    // Both numbers were vetted by resolveLocalBudget.
    config.budget.contextWindowTokens = MeetingBriefBudget::safeInteger(object->get("contextWindowTokens")).value_or(0);
    config.budget.maxOutputTokens = MeetingBriefBudget::safeInteger(object->get("maxOutputTokens")).value_or(0);
    config.qwenNonThinking = qwenNonThinking;
    const std::string* requests = object->stringMember("briefRequests");
    // Unlike the two modes above, an unknown value here is not refused but simply leaves reliable
    // off.
    config.reliable = requests != nullptr && *requests == "reliable-v1";
    const JSValue* askAgain = object->get("briefAskAgain");
    // Only an explicit false turns this off; a missing or non-boolean value leaves it on.
    config.askAgain = !(askAgain != nullptr && askAgain->boolean() == false);
    return config;
}

}  // namespace LocalGenerationConfig
}  // namespace orvane
