#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"
#include "CoreProtocol/Generated/Recording.hpp"
#include "CoreProtocol/Generated/RecordingPreferences.hpp"

namespace orvane {

// The checked form of a "start recording" request from the renderer or the
// meeting assistant, and the request it gives the recorder.
struct RecordingStartInput {
    static constexpr const char* selectionMessage = "Check the meeting title, audio source, and microphone selection.";
    static constexpr const char* calendarMessage = "The Calendar event is invalid. Choose it again before recording.";
    static constexpr const char* localeMessage = "Choose a supported transcription language.";

    // Unchanged when it has visible text after trimming, else the placeholder.
    std::string title;
    // Absent when not given; "placeholder" whenever the placeholder was used.
    std::optional<RecordingStartRequestTitleOrigin> titleOrigin;
    RecordingStartRequestCaptureMode captureMode = RecordingStartRequestCaptureMode::allSystem;
    // Selected-app only: the application id and the request's object unchanged.
    std::optional<std::string> captureTargetId;
    std::optional<JSValue> captureTarget;
    // Absent for the default microphone.
    std::optional<std::string> microphoneId;
    // The canonical language; absent when no transcription was asked.
    std::optional<std::string> transcriptionLocale;
    std::optional<bool> automaticBrief;
    std::optional<bool> automaticAnalysis;
    std::optional<JSValue> calendarOccurrence;
    std::optional<bool> useCalendarTitle;

    // Checks the request in a fixed order; the first failure wins. `nowMs`
    // (epoch milliseconds) dates the placeholder title. Throws RecordingError
    // (-32602).
    RecordingStartInput(const JSValue& request, std::int64_t nowMs);

    // The canonical language of a "locale" value; throws RecordingError
    // "Choose a supported transcription language." (-32602).
    static std::string locale(const JSValue* value);

    // "Meeting · " and the date in the locale's preferred year, month, day,
    // hour, minute and second form, in the given time zone (an ICU zone id).
    static std::string placeholderTitle(std::int64_t atMs, const std::string& locale, const std::string& timeZone);
    // The process locale override, else the system's default locale.
    static std::string currentLocale();
    // The system's time zone id.
    static std::string currentTimeZone();

    // The request for the recorder, with the running application when one was
    // found. Throws RecordingError (-32602) when no visible title is left.
    RecordingStartRequest request(const std::optional<RememberedRecordingApplication>& captureTarget,
                                  const std::string& libraryDirectory) const;
};

}  // namespace orvane
