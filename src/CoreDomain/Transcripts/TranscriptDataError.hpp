#pragma once

#include <exception>
#include <string>
#include <utility>

namespace orvane {

// What every transcript, revision and duplicate-speech validator throws: one
// whole sentence meant for the user. Equal when the messages are equal.
class TranscriptDataError : public std::exception {
public:
    explicit TranscriptDataError(std::string message) : message_(std::move(message)) {}

    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const TranscriptDataError& a, const TranscriptDataError& b) noexcept {
        return a.message_ == b.message_;
    }

private:
    std::string message_;
};

}  // namespace orvane
