#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The decisions of the recording safeguards: the duration limit (two hours,
// one more per kept notice) and, once live transcription listens, the stop
// after seven minutes without speech, with a two-minute countdown before
// either. Times are milliseconds on the safeguard clock.
class RecordingSafeguardPolicy {
public:
    enum class Reason { transcriptInactivity, durationLimit };
    static std::string_view rawValue(Reason reason) noexcept;

    static constexpr double durationLimitMs = 7'200'000;
    static constexpr double keepExtensionMs = 3'600'000;
    static constexpr double inactivityMs = 300'000;
    static constexpr double countdownMs = 120'000;
    static constexpr double freshnessMs = 120'000;

    // A time below zero, infinite or not a number.
    struct InvalidTime : std::invalid_argument {
        InvalidTime() : std::invalid_argument("invalid safeguard time") {}
    };

    // One live transcript segment as the policy sees it.
    struct Transcript {
        std::string id;
        std::string source;
        double startMs = 0;
        double endMs = 0;
        std::string text;
        bool isFinal = false;
    };

    struct Countdown {
        Reason reason;
        double deadlineMs;
        std::string id;
    };

    RecordingSafeguardPolicy(double startedAtMs, bool transcriptionAvailable);

    // Every operation refuses an invalid time, moves the policy's time
    // forward to it (never back) and applies the stop rule first.
    std::optional<Reason> shouldStop(double nowMs);
    // Whether the segment moved the last activity.
    bool observeTranscript(const Transcript& segment, double nowMs);
    // Whether the keep of this notice id was accepted.
    bool keepRecording(std::string_view noticeId, double nowMs);
    // Listening began or ended; the inactivity time starts when it begins.
    void setListening(bool listening, double nowMs);
    // The countdown in force after moving to `nowMs`, or none.
    std::optional<Countdown> countdown(double nowMs);

    // A whole number below 2^53 in magnitude as digits, else the shortest
    // round-trip decimal.
    static std::string text(double value);

    double startedAtMs() const noexcept { return startedAtMs_; }
    double durationDeadlineMs() const noexcept { return durationDeadlineMs_; }
    double activityAtMs() const noexcept { return activityAtMs_; }
    bool transcriptionAvailable() const noexcept { return transcriptionAvailable_; }

private:
    void advance(double nowMs);
    std::optional<Countdown> countdownAt(double x) const;

    double startedAtMs_;
    double nowMs_;
    double durationDeadlineMs_;
    double activityAtMs_;
    bool transcriptionAvailable_;
    std::optional<Reason> stopped_;
    std::map<std::string, double, std::less<>> sourceEndMs_{{"microphone", -1}, {"system-audio", -1}};
};

// The countdown notice the renderer shows with a choice to keep recording.
struct RecordingSafeguardNotice {
    RecordingSafeguardPolicy::Reason reason;
    // Wall-clock epoch milliseconds.
    double deadlineMs;
    std::string noticeId;
    std::string sessionId;
    std::int64_t remainingSeconds;

    // {"reason", "deadlineMs", "noticeId", "sessionId", "remainingSeconds"}.
    JSValue json() const;
    friend bool operator==(const RecordingSafeguardNotice&, const RecordingSafeguardNotice&) = default;
};

}  // namespace orvane
