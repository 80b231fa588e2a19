/*
 * Turns the JSON of one Calendar change into a typed Mutation or throws. `parsing` reads `type`
 * first, because the key set to demand depends on it; the matching branch then checks the whole
 * value with `keys` and fills its variant case through the small readers, each of which throws on
 * a bad member. The readers keep no state, so a refused change leaves nothing half applied.
 * Malformed input gets one fixed message, while a settings patch can also fail on an unknown key
 * or on the preferences' own check.
 */
#include "CoreDomain/UI/Mutation.hpp"

#include <algorithm>
#include <utility>

#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreDomain/UI/AssistantWindow.hpp"
#include "CoreDomain/UI/UIGatewayError.hpp"

namespace orvane {

namespace {

// Being noreturn lets the readers below dereference a pointer or optional right after their check,
// and lets `parsing` end here without a return value.
[[noreturn]] void invalid() { throw UIGatewayError(Mutation::invalidMessage); }

// Has to run before any member is used: later code dereferences required members, such as
// `microphoneLabel` and `patch`, without testing for null. `type` is listed by the callers too,
// since it sits in the same object.
const JSObject& keys(const JSValue& value, std::initializer_list<std::string_view> required,
                     std::initializer_list<std::string_view> optional = {}) {
    const JSObject* object = CalendarValues::fields(&value, required, optional);
    if (object == nullptr) invalid();
    return *object;
}

std::string identifier(const JSObject& object, std::string_view key) {
    auto text = CalendarValues::identifier(object.get(key));
    if (!text) invalid();
    return *text;
}

// The test is for presence, not truth: a member that is `false` passes and is returned as false,
// and only a missing or non-boolean one is refused.
bool flag(const JSObject& object, std::string_view key) {
    const std::optional<bool> value = object.booleanMember(key);
    if (!value) invalid();
    return *value;
}

Mutation::Scope scopeOf(const JSObject& object) {
    auto scope = Mutation::scope(object.get("scope"));
    if (!scope) invalid();
    return *scope;
}

// The match is exact and case-sensitive, so "Skip" is refused where "skip" is allowed. The null
// test must stay first, as the search dereferences the text.
std::string oneOf(const JSObject& object, std::string_view key, std::initializer_list<std::string_view> allowed) {
    const std::string* text = object.stringMember(key);
    if (text == nullptr || std::find(allowed.begin(), allowed.end(), *text) == allowed.end()) invalid();
    return *text;
}

CalendarOccurrenceIdentity occurrenceOf(const JSObject& object) {
    auto identity = CalendarOccurrenceIdentity::parsing(object.get("occurrence"));
    if (!identity) invalid();
    return *identity;
}

// Present: null for none, else 64 lower-case hexadecimal digits.
std::optional<std::string> fingerprintOf(const JSObject& object) {
    // A null pointer means the member is absent, which is refused; a JSON null is a present member
    // and becomes nullopt. A caller thus has to say outright that it expects no fingerprint.
    const JSValue* value = object.get("expectedMeetingKeyFingerprint");
    if (value == nullptr) invalid();
    if (value->isNull()) return std::nullopt;
    const std::string* text = value->string();
    if (text == nullptr || text->size() != 64) invalid();
    // Upper-case digits are refused rather than folded, so one fingerprint has one spelling and
    // can be compared as plain text.
    for (char c : *text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) invalid();
    return *text;
}

Mutation::ExpectedSetup setupOf(const JSValue& value) {
    const JSObject& object = keys(value, {"captureMode", "microphoneLabel"});
    Mutation::ExpectedSetup setup;
    setup.captureMode = oneOf(object, "captureMode", {"all-system", "selected-app"});
    // Not tested for null because `keys` has required the member. JSON null leaves the label
    // unset; any other value must pass as an identifier.
    const JSValue* label = object.get("microphoneLabel");
    if (!label->isNull()) setup.microphoneLabel = identifier(object, "microphoneLabel");
    return setup;
}

}  // namespace

// Answers nullopt instead of throwing, so it can be used outside a parse; `scopeOf` is what turns
// nullopt into the refusal.
std::optional<Mutation::Scope> Mutation::scope(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    if (text == nullptr) return std::nullopt;
    if (*text == "occurrence") return Scope::occurrence;
    if (*text == "series") return Scope::series;
    return std::nullopt;
}

Mutation Mutation::parsing(const JSValue& value) {
    const JSObject* object = value.object();
    if (object == nullptr || object->empty()) invalid();
    const JSValue* typeValue = object->get("type");
    if (typeValue == nullptr || typeValue->string() == nullptr) invalid();
    // A reference into `value`, not a copy, so it holds only as long as the caller's value does.
    const std::string& type = *typeValue->string();

    if (type == "calendar-selection") {
        const JSObject& o = keys(value, {"type", "calendarId", "selected"});
        return {CalendarSelection{identifier(o, "calendarId"), flag(o, "selected")}};
    }
    if (type == "remove-reminder-rule") return {RemoveReminderRule{identifier(keys(value, {"type", "id"}), "id")}};
    if (type == "remove-rule") return {RemoveRule{identifier(keys(value, {"type", "id"}), "id")}};
    if (type == "pause") return {Pause{flag(keys(value, {"type", "paused"}), "paused")}};
    if (type == "keep-recording") return {KeepRecording{identifier(keys(value, {"type", "callId"}), "callId")}};
    if (type == "dismiss") return {Dismiss{identifier(keys(value, {"type", "callId"}), "callId")}};
    if (type == "associate-manual-recording") {
        const JSObject& o = keys(value, {"type", "callId", "sessionId"});
        return {Associate{identifier(o, "callId"), identifier(o, "sessionId")}};
    }
    if (type == "reminder-rule") {
        const JSObject& o = keys(value, {"type", "scope", "action", "occurrence", "expectedMeetingKeyFingerprint"});
        ReminderRule rule{scopeOf(o), oneOf(o, "action", {"remind", "skip", "inherit"}), occurrenceOf(o),
                          fingerprintOf(o)};
        // "inherit" goes with a single occurrence only: scope "series" with "skip" passes, scope
        // "series" with "inherit" is refused.
        if (rule.action == "inherit" && rule.scope != Scope::occurrence) invalid();
        return {std::move(rule)};
    }
    if (type == "rule") {
        const JSObject& o =
            keys(value, {"type", "scope", "action", "occurrence", "consentConfirmed", "expectedMeetingKeyFingerprint"},
                 {"expectedRecordingSetup"});
        RecordingRule rule{scopeOf(o),       oneOf(o, "action", {"record", "skip", "inherit"}),
                           occurrenceOf(o),  flag(o, "consentConfirmed"),
                           fingerprintOf(o), std::nullopt};
        if (rule.action == "inherit" && rule.scope != Scope::occurrence) invalid();
        // The one optional member of this kind. Absent, it leaves `expectedSetup` empty; present,
        // it must be a complete setup, or the whole change is refused.
        if (const JSValue* setup = o.get("expectedRecordingSetup")) rule.expectedSetup = setupOf(*setup);
        return {std::move(rule)};
    }
    if (type == "processing-rule") {
        const JSObject& o =
            keys(value, {"type", "scope", "action", "occurrence", "expectedMeetingKeyFingerprint", "briefTarget"});
        const Scope scope = scopeOf(o);
        const bool set = oneOf(o, "action", {"set", "inherit"}) == "set";
        const std::string target =
            oneOf(o, "briefTarget",
                  {"inherit", "off", "local-openai-compatible", "codex-cli", "claude-cli", "apple-foundation-models"});
        // `briefTarget` is required for both actions, but "inherit" may carry no target of its
        // own: action "inherit" with "codex-cli" is refused, while action "set" with target
        // "inherit" is accepted.
        if (!set && target != "inherit") invalid();
        return {ProcessingRule{scope, set, occurrenceOf(o), fingerprintOf(o), target}};
    }
    if (type == "settings") {
        const JSObject& o = keys(value, {"type", "patch"});
        const JSObject* patch = o.get("patch")->object();
        if (patch == nullptr) invalid();
        // Names are checked before values, so a patch with both an unknown key and a bad value
        // reports the unsupported setting. An empty patch passes this loop.
        for (const auto& key : patch->keys())
            if (std::find(AssistantWindow::settingKeys.begin(), AssistantWindow::settingKeys.end(), key) ==
                AssistantWindow::settingKeys.end())
                throw UIGatewayError(unsupportedSetting);
        // Only the values are checked; the patch is kept as it came.
        AssistantWindow::merged(MeetingAssistantPreferences(), *patch);
        return {Settings{*patch}};
    }
    // Reached when `type` is a text that none of the branches above names.
    invalid();
}

}  // namespace orvane
