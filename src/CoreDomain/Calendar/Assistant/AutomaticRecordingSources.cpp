/*
 * Works out whether an automatic recording of one application can start now and, if so, builds the
 * parameters for it. Facts come from other core methods reached through `calls`, and their JSON
 * answers are checked field by field, so a failed call and a malformed answer end the same way.
 * `prepare` runs the checks in sequence and gives nullopt at the first that fails. Nothing is
 * cached between calls, so each answer reflects the moment it was asked.
 */
#include "CoreDomain/Calendar/Assistant/AutomaticRecordingSources.hpp"

#include <utility>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {}  // namespace

// Turns every exception, timeouts included, into nullopt, so callers handle one kind of failure.
std::optional<JSValue> AutomaticRecordingSources::call(std::string_view method, JSValue params) const {
    try {
        return calls->call(method, std::move(params), callTimeoutSeconds);
    } catch (...) {
        return std::nullopt;
    }
}

// Throws for a failed call or an unknown mode instead of assuming a default; `prepare` turns that
// into nullopt.
std::string AutomaticRecordingSources::captureMode() const {
    auto answer = call("recording.preferences.get", JSValue(JSObject()));
    auto* mode = JSValue::memberOf(answer ? &*answer : nullptr, "captureMode");
    if (JSValue::isText(mode, "all-system") || JSValue::isText(mode, "selected-app")) return *mode->string();
    throw CalendarError(preferencesUnavailable, -32000);
}

// Needs exactly one entry flagged as default: with none or two flagged, the choice is ambiguous
// and the result is nullopt.
std::optional<std::string> AutomaticRecordingSources::defaultMicrophone() const {
    auto answer = call("recording.microphones", JSValue(JSObject()));
    auto* list = JSValue::memberOf(answer ? &*answer : nullptr, "microphones");
    if (!list || !list->array()) return std::nullopt;
    const JSValue* chosen = nullptr;
    int defaults = 0;
    for (const auto& entry : *list->array()) {
        auto* isDefault = JSValue::memberOf(&entry, "isDefault");
        if (!isDefault || isDefault->boolean() != true) continue;
        ++defaults;
        // Points into `answer`, which must outlive it.
        chosen = &entry;
    }
    if (defaults != 1) return std::nullopt;
    auto* name = JSValue::memberOf(chosen, "name");
    if (!name || !name->string() || name->string()->empty()) return std::nullopt;
    const auto& text = *name->string();
    // An overlong or unprintable name is refused, not shortened or stripped.
    if (JSText::length(text) > maximumMicrophoneUnits || JSText::hasControlOrFormat(text)) return std::nullopt;
    return text;
}

bool AutomaticRecordingSources::transcriptionReady() const {
    auto answer = call("transcription.availability", JSValue::obj({{"locale", "en-US"}}));
    return JSValue::isText(JSValue::memberOf(answer ? &*answer : nullptr, "status"), "ready");
}

bool AutomaticRecordingSources::recordable(const JSValue* answer) {
    auto* object = JSValue::objectOf(answer);
    if (!object || object->empty()) return false;
    if (!JSValue::isText(object->get("backend"), "native-app-audio")) return false;
    auto* reason = object->get("unavailableReason");
    // Any string blocks recording, even an empty one; null or another type does not.
    return !reason || !reason->string();
}

JSValue AutomaticRecordingSources::setup(const std::string& captureMode,
                                         const std::optional<std::string>& microphoneLabel, bool ready) {
    return JSValue::obj({{"captureMode", captureMode},
                         {"microphoneLabel", microphoneLabel ? JSValue(*microphoneLabel) : JSValue(nullptr)},
                         {"ready", ready}});
}

std::optional<JSValue> AutomaticRecordingSources::prepare(const std::string& applicationId) const {
    try {
        if (!access()) return std::nullopt;
        auto mode = captureMode();
        if (!defaultMicrophone() || !transcriptionReady()) return std::nullopt;
        auto answer = call("recording.sources", JSValue(JSObject()));
        if (!recordable(answer ? &*answer : nullptr)) return std::nullopt;
        // `recordable` has already refused a missing answer, so `answer` holds a value here.
        auto* sources = JSValue::memberOf(&*answer, "sources");
        const JSValue* source = nullptr;
        int matches = 0;
        if (sources && sources->array()) {
            for (const auto& entry : *sources->array()) {
                if (!JSValue::isText(JSValue::memberOf(&entry, "id"), applicationId)) continue;
                ++matches;
                source = &entry;
            }
        }
        // An id listed twice is refused like an absent one.
        if (matches != 1) return std::nullopt;
        auto* name = JSValue::memberOf(source, "name");
        if (!name || !name->string()) return std::nullopt;
        // The calls above take time, so mode and access are read again. If the mode went from
        // "all-system" to "selected-app" meanwhile, the result is nullopt, not parameters for the
        // old mode.
        if (captureMode() != mode || !access()) return std::nullopt;
        // Only "selected-app" names a target, yet the application must be listed in either mode.
        JSValue target = mode == "selected-app" ? JSValue::obj({{"id", applicationId}, {"name", *name->string()}})
                                                : JSValue(nullptr);
        return JSValue::obj({{"captureMode", mode},
                             {"captureTarget", std::move(target)},
                             {"microphoneDeviceId", "default"},
                             {"title", "Calendar meeting"},
                             {"titleOrigin", "detected"},
                             {"transcription", JSValue::obj({{"locale", "en-US"}})}});
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace orvane
