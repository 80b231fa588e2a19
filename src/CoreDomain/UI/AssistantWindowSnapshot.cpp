/*
 * Gathers the window's state into one JSON object and holds the readers that the rule and settings
 * changes use too. Preferences must be readable, or the snapshot fails; calendars, runtime and
 * login item fall back to plain values when their calls fail. The recording and processing checks
 * are not run here: their last readings are taken without waiting.
 */
#include <utility>

#include "CoreDomain/Calendar/Assistant/MeetingAssistancePolicy.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingSurface.hpp"
#include "CoreDomain/UI/AssistantWindow.hpp"
#include "CoreJS/MutexLock.hpp"

// The snapshot of the window and the small readers its operations share.
namespace orvane {

JSValue AssistantWindow::snapshot() {
    std::int64_t revision;
    {
        // The revision is taken before the reads, so a change that arrives during them is not
        // claimed by this snapshot. The lock is let go first because the calls below may be slow.
        MutexLock guard(lock_);
        revision = revision_;
    }
    Preferences preferences = timed("settings", [&] { return readPreferences(); });
    Calendars calendars = timed("calendars", [&] { return readCalendars(); });

    std::optional<JSValue> runtime;
    std::optional<JSValue> detected;
    // A failed call leaves the runtime empty and the detection lists to the built-in ones; it
    // doesn't fail the snapshot.
    try {
        JSValue current = call("assistant.current", noParams(), 30);
        if (const JSValue* snapshot = current["snapshot"]; snapshot && !snapshot->isNull()) runtime = *snapshot;
        if (const JSValue* validated = current["validatedDetection"]) detected = *validated;
    } catch (...) {
    }
    const JSValue detectionValue = detected ? *detected : ValidatedMeetingDetection::production().json();
    const ValidatedMeetingDetection lists = detection(&detectionValue);
    bool automation = false;
    // One surface that passes the policy is enough to offer automation.
    for (auto surface : {MeetingSurface::meetChrome, MeetingSurface::meetSafari, MeetingSurface::zoomDesktop,
                         MeetingSurface::teamsDesktop}) {
        if (MeetingAssistancePolicy::automaticSurfaceValidated(lists, surface)) {
            automation = true;
            break;
        }
    }
    const LoginItem login = loginItem();
    const BackgroundCheck::Reading setup = setup_->reading();
    const BackgroundCheck::Reading processing = processing_->reading();

    // Members are copied from the raw JSON, so a surface name that detection() doesn't know still
    // appears in the snapshot, though it doesn't count towards automation. A missing list becomes
    // an empty array.
    auto copied = [&](std::string_view name) -> JSValue {
        if (const JSValue* member = detectionValue[name]) return *member;
        return JSValue(JSValue::Array{});
    };
    JSObject object;
    object.set("revision", JSValue(revision));
    object.set("preferences", preferences.preferences.json());
    object.set("calendarAccess", JSValue(calendars.access));
    object.set("calendars", calendars.calendars);
    object.set("joinedValidatedSurfaces", copied("joinedSurfaces"));
    object.set("endedValidatedSurfaces", copied("endedSurfaces"));
    object.set("idleValidatedSurfaces", copied("idleSurfaces"));
    object.set("identityValidatedSurfaces", copied("identitySurfaces"));
    object.set("installedValidatedSurfaces", copied("installedSurfaces"));
    object.set("automationAvailable", JSValue(automation));
    object.set("launchAtLoginAvailable", JSValue(login.available));
    // An active flag is passed on only together with an available one.
    object.set("launchAtLoginActive", JSValue(login.available && login.active));
    object.set("recordingSetup", setup.value);
    // The pending flag has a value only until the first read finishes. After that an empty setup
    // means the read gave nothing.
    object.set("recordingSetupPending", setup.known ? std::nullopt : std::optional<JSValue>(JSValue(true)));
    object.set("processing", processing.value);
    object.set("processingPending", processing.known ? std::nullopt : std::optional<JSValue>(JSValue(true)));
    object.set("runtime", runtime);
    return JSValue(std::move(object));
}

AssistantWindow::Preferences AssistantWindow::readPreferences() {
    try {
        JSValue answer = call("assistant.preferences.get", noParams(), 30);
        const JSValue* document = answer["preferences"];
        Preferences read{MeetingAssistantPreferences::parsing(document ? *document : JSValue()), ""};
        // A missing revision, or one that is no string, stays "", and update then sends that as
        // the expected revision.
        if (const JSValue* revision = answer["revision"]; revision && revision->string())
            read.revision = *revision->string();
        return read;
    } catch (...) {
        throw failure(std::current_exception(), settingsUnreadable);
    }
}

// The result holds an array in every case, and calendarIds relies on that when it dereferences
// array() without a test. An answer with just one usable member is dropped whole.
AssistantWindow::Calendars AssistantWindow::readCalendars() {
    try {
        JSValue answer = call("calendar.calendars", noParams(), 60);
        const JSValue* access = answer["access"];
        const JSValue* calendars = answer["calendars"];
        if (access && access->string() && calendars && calendars->array()) return {*access->string(), *calendars};
    } catch (...) {
    }
    return {"unavailable", JSValue(JSValue::Array{})};
}

// Failures and malformed answers become "unavailable", which never equals "full-access", so
// checkedEvent refuses them.
std::string AssistantWindow::access() {
    try {
        JSValue answer = call("calendar.access", noParams(), 30);
        if (const JSValue* access = answer["access"]; access && access->string()) return *access->string();
    } catch (...) {
    }
    return "unavailable";
}

std::vector<std::string> AssistantWindow::calendarIds() {
    std::vector<std::string> ids;
    const Calendars calendars = readCalendars();
    for (const auto& entry : *calendars.calendars.array())
        if (const JSValue* id = entry["id"]; id && id->string()) ids.push_back(*id->string());
    return ids;
}

AssistantWindow::LoginItem AssistantWindow::loginItem() {
    try {
        JSValue answer = shell_->call("loginItem", noParams(), shellTimeout_);
        const JSValue* available = answer["available"];
        const JSValue* active = answer["active"];
        // Both members must be booleans; with one missing, the default LoginItem is returned and
        // the other is ignored.
        if (available && available->boolean() && active && active->boolean())
            return {*available->boolean(), *active->boolean()};
    } catch (...) {
    }
    return {};
}

// Elements that are no strings or name no known surface are skipped: a list of one known name, one
// unknown name and a number gives one surface. A null value gives five empty lists.
ValidatedMeetingDetection AssistantWindow::detection(const JSValue* value) {
    auto surfaces = [&](std::string_view name) {
        std::vector<MeetingSurface> found;
        const JSValue* member = value ? (*value)[name] : nullptr;
        if (member == nullptr || member->array() == nullptr) return found;
        for (const auto& element : *member->array())
            if (const std::string* text = element.string())
                if (auto surface = meetingSurfaceFromRawValue(*text)) found.push_back(*surface);
        return found;
    };
    return {surfaces("joinedSurfaces"), surfaces("endedSurfaces"), surfaces("idleSurfaces"),
            surfaces("identitySurfaces"), surfaces("installedSurfaces")};
}

}  // namespace orvane
