#pragma once

#include <string>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The one error saved-audio playback and inspection let out, always with code -32000.
class MeetingAudioError : public CoreRPCFailure {
public:
    explicit MeetingAudioError(std::string message) : CoreRPCFailure(std::move(message), -32000) {}

    // What a failure that is not a MeetingAudioError becomes.
    static MeetingAudioError generic();

    friend bool operator==(const MeetingAudioError& a, const MeetingAudioError& b) {
        return a.message() == b.message();
    }
};

}  // namespace orvane
