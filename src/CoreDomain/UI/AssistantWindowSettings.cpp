/*
 * Stores preferences, either as a patch of plain settings through save and savePatch or as a
 * transform through edit. Both end in update, which reads the newest document, changes it and
 * sends it back with the revision it was read at, and then in adopt.
 */
#include <algorithm>
#include <utility>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/UI/AssistantWindow.hpp"

// Saving the seven plain settings and the preference edits the Calendar
// changes share.
namespace orvane {

// Keys the patch doesn't name are kept, and a named one is replaced whole, not merged: {a:1, b:2}
// with {b:3} gives {a:1, b:3}. A document that is no object counts as empty.
JSValue AssistantWindow::overlay(const JSValue& document, const JSObject& patch) {
    JSObject object = document.object() ? *document.object() : JSObject();
    for (const auto& key : patch.keys()) object.set(key, *patch.get(key));
    return JSValue(std::move(object));
}

MeetingAssistantPreferences AssistantWindow::merged(const MeetingAssistantPreferences& preferences,
                                                    const JSObject& patch) {
    try {
        return MeetingAssistantPreferences::parsing(overlay(preferences.json(), patch));
    } catch (...) {
        throw failure(std::current_exception(), saveFailed);
    }
}

JSValue AssistantWindow::save(const JSValue* params) {
    const auto request = argument(params);
    if (!request) throw UIGatewayError(untrusted);
    JSValue document;
    try {
        // Parsing and writing back checks the request before the patch is cut from it. Members
        // outside settingKeys are then dropped without an error.
        document = MeetingAssistantPreferences::parsing(*request).json();
    } catch (...) {
        throw failure(std::current_exception(), saveFailed);
    }
    JSObject patch;
    for (auto key : settingKeys)
        if (const JSValue* value = document[key]) patch.set(key, *value);
    return held([&] {
        return queued([this, patch] {
            savePatch(patch);
            return publish();
        });
    });
}

void AssistantWindow::savePatch(const JSObject& patch) {
    for (const auto& key : patch.keys())
        if (std::find(settingKeys.begin(), settingKeys.end(), key) == settingKeys.end())
            throw UIGatewayError(Mutation::unsupportedSetting);
    const LoginItem login = loginItem();
    const JSValue* wanted = patch.get("launchAtLogin");
    // Asking for false is accepted even when the login item is unavailable.
    if (wanted && wanted->boolean() == std::optional<bool>(true) && !login.available)
        throw UIGatewayError(loginItemUnavailable);
    const Preferences current = readPreferences();
    const MeetingAssistantPreferences proposed = merged(current.preferences, patch);
    bool loginChanged = false;
    // The login item is switched before the preferences are stored, so a refusal there ends the
    // save with nothing written.
    if (login.available && proposed.launchAtLogin != current.preferences.launchAtLogin) {
        setLoginItem(proposed.launchAtLogin);
        loginChanged = true;
    }
    try {
        // The patch is merged again, into the document update has just read, so that other
        // settings changed since the first read survive.
        update([&](const MeetingAssistantPreferences& newest) { return merged(newest, patch); });
    } catch (...) {
        if (loginChanged) {
            // An error while setting the login item back is swallowed, so the caller gets the one
            // that stopped the save.
            try {
                setLoginItem(current.preferences.launchAtLogin);
            } catch (...) {
            }
        }
        throw;
    }
    adopt();
}

MeetingAssistantPreferences AssistantWindow::update(const Transform& transform) {
    const Preferences newest = readPreferences();
    // The transform runs outside the try block, so its own refusals reach the user unchanged and
    // not as saveFailed.
    const MeetingAssistantPreferences next = transform(newest.preferences);
    try {
        JSValue answer = call("assistant.preferences.save",
                              JSValue::obj({{"preferences", next.json()}, {"expectedRevision", newest.revision}}), 30);
        const JSValue* stored = answer["preferences"];
        return MeetingAssistantPreferences::parsing(stored ? *stored : JSValue());
    } catch (...) {
        throw failure(std::current_exception(), saveFailed);
    }
}

// This runs after the document is stored, so a failure here undoes nothing; hence a message
// different from saveFailed.
void AssistantWindow::adopt() {
    try {
        call("assistant.adopt", noParams(), 60);
    } catch (...) {
        throw failure(std::current_exception(), unfinished);
    }
}

void AssistantWindow::setLoginItem(bool open) {
    try {
        shell_->call("setLoginItem", JSValue::obj({{"openAtLogin", open}}), 30);
    } catch (const CalendarError& error) {
        // Only a CalendarError is turned into a window error; other exceptions pass through as
        // they are.
        throw UIGatewayError(error.message());
    }
}

void AssistantWindow::validateBriefTarget(const std::string& targetId) {
    std::optional<std::string> root = openRoot_();
    if (!root) throw UIGatewayError(processingUnavailable);
    try {
        call("briefJobs.assertCalendarBriefTarget", JSValue::obj({{"root", *root}, {"targetId", targetId}}), 300);
    } catch (...) {
        throw failure(std::current_exception(), processingUnavailable);
    }
}

void AssistantWindow::edit(const Transform& transform) {
    update(transform);
    adopt();
}

}  // namespace orvane
