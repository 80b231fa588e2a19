#pragma once

#include <exception>
#include <string>
#include <utility>

namespace orvane {

// The one failure of speaker-analysis work: a user-facing sentence, whether
// the job's token stopped it and whether the runtime refused to start.
struct SpeakerRuntimeError : std::exception {
    std::string message;
    bool cancelled = false;
    bool blocked = false;

    explicit SpeakerRuntimeError(std::string text, bool wasCancelled = false, bool wasBlocked = false)
        : message(std::move(text)), cancelled(wasCancelled), blocked(wasBlocked) {}
    const char* what() const noexcept override { return message.c_str(); }

    static SpeakerRuntimeError cancellation() {
        return SpeakerRuntimeError("Local speaker analysis was cancelled.", true);
    }

    friend bool operator==(const SpeakerRuntimeError& a, const SpeakerRuntimeError& b) {
        return a.message == b.message && a.cancelled == b.cancelled && a.blocked == b.blocked;
    }
};

}  // namespace orvane
