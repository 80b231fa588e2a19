#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// Every setting of the meeting assistant and the calendar features, as one
// document ("meeting-assistant-preferences.json", schema 1). Every JSON form
// of it goes through `parsing`, which holds each writer to the same limits
// and folds the older per-series recording rules into `calendarRules`.
struct MeetingAssistantPreferences {
    static constexpr const char* invalidMessage = "Choose valid Calendar settings. Nothing was saved.";
    static constexpr std::size_t maximumSelectedCalendars = 32;
    static constexpr std::size_t maximumRules = 512;
    static constexpr std::size_t maximumLegacyRules = 256;

    // A reminder or automatic-recording choice for one occurrence or for a
    // series from one occurrence on.
    struct Rule {
        struct Scope {
            enum class Kind { occurrence, series };
            Kind kind = Kind::occurrence;
            // occurrenceStartMs of the occurrence, or the first one of the series.
            std::int64_t startMs = 0;

            static Scope occurrence(std::int64_t startMs) { return {Kind::occurrence, startMs}; }
            static Scope series(std::int64_t fromStartMs) { return {Kind::series, fromStartMs}; }
            friend bool operator==(const Scope&, const Scope&) = default;
        };

        std::string id;
        std::string calendarId;
        std::string seriesId;
        bool enabled = false;
        // 64 lower-case hexadecimal digits.
        std::string meetingKeyFingerprint;
        Scope scope;

        static std::optional<Rule> parsing(const JSValue& value);
        // "scope" and its time key; the scope with the name of the key used.
        static std::optional<std::pair<Scope, std::string_view>> scopeOf(const JSObject& object);
        JSValue json() const;
        // ("scope", ...) and its time key, appended after a rule's other keys.
        static void appendScopeEntries(std::vector<JSObject::Pair>& pairs, const Scope& scope);

        friend bool operator==(const Rule&, const Rule&) = default;
    };

    // A brief-target choice.
    struct ProcessingRule {
        std::string id;
        std::string calendarId;
        std::string seriesId;
        std::optional<std::string> meetingKeyFingerprint;
        // "inherit", "off" or a brief target identifier.
        std::string briefTarget;
        Rule::Scope scope;

        static std::optional<ProcessingRule> parsing(const JSValue& value);
        JSValue json() const;
        // "inherit", "off" and the generation providers' identifiers.
        static bool isBriefTarget(std::string_view text);

        friend bool operator==(const ProcessingRule&, const ProcessingRule&) = default;
    };

    // A recording rule of the older form; only read, never kept.
    struct LegacySeriesRule {
        std::string id;
        std::string calendarId;
        std::string seriesId;
        std::string meetingKey;
        bool enabled = false;

        static std::optional<LegacySeriesRule> parsing(const JSValue& value);
        JSValue json() const;

        friend bool operator==(const LegacySeriesRule&, const LegacySeriesRule&) = default;
    };

    struct Pause {
        enum class Kind { none, until, untilResumed };
        Kind kind = Kind::none;
        std::int64_t untilMs = 0;

        static Pause none() { return {}; }
        static Pause until(std::int64_t ms) { return {Kind::until, ms}; }
        static Pause untilResumed() { return {Kind::untilResumed, 0}; }
        friend bool operator==(const Pause& a, const Pause& b) {
            return a.kind == b.kind && (a.kind != Kind::until || a.untilMs == b.untilMs);
        }
    };

    bool assistanceEnabled = false;
    bool launchAtLogin = false;
    bool calendarEnabled = false;
    std::vector<std::string> selectedCalendarIds;
    bool calendarRemindersEnabled = false;
    // "all-supported" or "selected-meetings".
    std::string calendarReminderPolicy = "selected-meetings";
    std::vector<Rule> calendarReminderRules;
    std::vector<ProcessingRule> calendarProcessingRules;
    bool automaticRecordingEnabled = false;
    // Always empty after parsing.
    std::vector<LegacySeriesRule> seriesRules;
    std::vector<Rule> calendarRules;
    Pause pausedUntilMs;

    // Validates, folds the legacy rules and validates the folded document
    // again. Throws CalendarError (invalidMessage, -32000).
    static MeetingAssistantPreferences parsing(const JSValue& value);
    // One validation pass, no fold. Throws as `parsing`.
    static MeetingAssistantPreferences validate(const JSValue& value);

    // All thirteen keys in document order.
    JSValue json() const;
    // Always for untilResumed, never for none, before the time for until.
    bool paused(std::int64_t nowMs) const noexcept;

    friend bool operator==(const MeetingAssistantPreferences&, const MeetingAssistantPreferences&) = default;
};

}  // namespace orvane
