#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/Calls/CoreLocalCalling.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Whether a recording of a meeting application could start now without
// asking the user anything, and the request that would start it. Every check
// is an in-core call of 30 s; callers run it off the reader thread.
struct AutomaticRecordingSources {
    static constexpr double callTimeoutSeconds = 30;
    static constexpr std::int64_t maximumMicrophoneUnits = 200;
    static constexpr const char* preferencesUnavailable = "Recording preferences are unavailable.";

    std::shared_ptr<CoreLocalCalling> calls;
    // Whether the shell grants recording access now; may block.
    std::function<bool()> access;

    // The start request, or none at the first doubt. Never throws.
    std::optional<JSValue> prepare(const std::string& applicationId) const;
    // "all-system" or "selected-app"; throws CalendarError (preferencesUnavailable).
    std::string captureMode() const;
    // The one default microphone's usable name.
    std::optional<std::string> defaultMicrophone() const;
    // On-device transcription is ready for "en-US".
    bool transcriptionReady() const;

    // A "recording.sources" answer that can capture application audio.
    static bool recordable(const JSValue* answer);
    // {"captureMode", "microphoneLabel", "ready"}.
    static JSValue setup(const std::string& captureMode, const std::optional<std::string>& microphoneLabel, bool ready);

private:
    std::optional<JSValue> call(std::string_view method, JSValue params) const;
};

}  // namespace orvane
