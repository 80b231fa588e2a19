#pragma once

#include <exception>
#include <string>

namespace orvane {

// The error of the container code and of the remux cache: one user-facing
// sentence. It carries no RPC code; whoever catches it decides what reaches the wire.
struct MeetingAudioRemuxError : std::exception {
    explicit MeetingAudioRemuxError(std::string message) : message(std::move(message)) {}

    std::string message;

    const char* what() const noexcept override { return message.c_str(); }
    const std::string& description() const { return message; }
    friend bool operator==(const MeetingAudioRemuxError& a, const MeetingAudioRemuxError& b) {
        return a.message == b.message;
    }
};

}  // namespace orvane
