#pragma once

#include <exception>
#include <string>
#include <utility>

namespace orvane {

// Why a transcript snapshot could not be made or read back. An internal
// error: the composition decides what reaches the wire.
struct TranscriptSnapshotError : std::exception {
    std::string message;

    explicit TranscriptSnapshotError(std::string text) : message(std::move(text)) {}
    const char* what() const noexcept override { return message.c_str(); }
    friend bool operator==(const TranscriptSnapshotError& a, const TranscriptSnapshotError& b) noexcept {
        return a.message == b.message;
    }
};

}  // namespace orvane
