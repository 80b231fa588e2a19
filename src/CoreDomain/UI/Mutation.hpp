#pragma once

#include <optional>
#include <string>
#include <variant>

#include "CoreDomain/Calendar/CalendarOccurrenceIdentity.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// One Calendar change from the renderer, checked in full before anything is
// read or written: every kind has an exact key set and every refusal is one
// fixed sentence.
struct Mutation {
    static constexpr const char* invalidMessage = "Invalid Calendar change.";
    static constexpr const char* unsupportedSetting = "Unsupported meeting assistance setting.";

    enum class Scope { occurrence, series };
    // "occurrence" or "series"; nothing for anything else.
    static std::optional<Scope> scope(const JSValue* value);

    struct ExpectedSetup {
        // "all-system" or "selected-app".
        std::string captureMode;
        std::optional<std::string> microphoneLabel;
        friend bool operator==(const ExpectedSetup&, const ExpectedSetup&) = default;
    };
    struct RecordingRule {
        Scope scope = Scope::occurrence;
        // "record", "skip" or "inherit".
        std::string action;
        CalendarOccurrenceIdentity occurrence;
        bool consentConfirmed = false;
        std::optional<std::string> fingerprint;
        std::optional<ExpectedSetup> expectedSetup;
    };
    struct ReminderRule {
        Scope scope = Scope::occurrence;
        // "remind", "skip" or "inherit".
        std::string action;
        CalendarOccurrenceIdentity occurrence;
        std::optional<std::string> fingerprint;
    };
    struct ProcessingRule {
        Scope scope = Scope::occurrence;
        // True for "set", false for "inherit".
        bool set = false;
        CalendarOccurrenceIdentity occurrence;
        std::optional<std::string> fingerprint;
        std::string briefTarget;
    };
    struct CalendarSelection {
        std::string calendarId;
        bool selected = false;
    };
    struct RemoveReminderRule {
        std::string id;
    };
    struct Settings {
        // As it arrived.
        JSObject patch;
    };
    struct Pause {
        bool paused = false;
    };
    struct RemoveRule {
        std::string id;
    };
    struct Associate {
        std::string callId;
        std::string sessionId;
    };
    struct KeepRecording {
        std::string callId;
    };
    struct Dismiss {
        std::string callId;
    };

    using Case = std::variant<ProcessingRule, CalendarSelection, RemoveReminderRule, ReminderRule, Settings, Pause,
                              RemoveRule, Associate, KeepRecording, Dismiss, RecordingRule>;
    Case change;

    // Throws UIGatewayError (-32000): "Invalid Calendar change.", or for a
    // settings patch "Unsupported meeting assistance setting." or the
    // preferences' own refusal of its values.
    static Mutation parsing(const JSValue& value);
};

}  // namespace orvane
