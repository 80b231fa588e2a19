#pragma once

#include <exception>
#include <string>
#include <utility>

namespace orvane {

// A refused transcript search: one sentence for the user. It carries no
// JSON-RPC code; the caller answering a request maps it. Equal when the
// messages are equal.
class TranscriptSearchError : public std::exception {
public:
    explicit TranscriptSearchError(std::string message) : message_(std::move(message)) {}

    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const TranscriptSearchError& a, const TranscriptSearchError& b) noexcept {
        return a.message_ == b.message_;
    }

private:
    std::string message_;
};

}  // namespace orvane
