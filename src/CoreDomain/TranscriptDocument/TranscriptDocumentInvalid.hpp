#pragma once

#include <exception>
#include <string>
#include <utility>

namespace orvane {

// The one error of the transcript document model: a user-facing sentence and
// no RPC code (whoever lets it reach the wire decides how it is reported).
struct TranscriptDocumentInvalid : std::exception {
    std::string message;

    explicit TranscriptDocumentInvalid(std::string text = "Invalid transcript document.") : message(std::move(text)) {}
    const char* what() const noexcept override { return message.c_str(); }
    friend bool operator==(const TranscriptDocumentInvalid& a, const TranscriptDocumentInvalid& b) {
        return a.message == b.message;
    }
};

}  // namespace orvane
