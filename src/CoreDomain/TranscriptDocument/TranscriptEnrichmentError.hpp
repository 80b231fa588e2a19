#pragma once

#include <exception>
#include <string>
#include <utility>

namespace orvane {

// Why one kind of a transcript's enrichment could not be read or proven. An
// internal error: it never reaches the wire by itself.
struct TranscriptEnrichmentError : std::exception {
    std::string message;

    explicit TranscriptEnrichmentError(std::string text) : message(std::move(text)) {}
    const char* what() const noexcept override { return message.c_str(); }
    friend bool operator==(const TranscriptEnrichmentError& a, const TranscriptEnrichmentError& b) noexcept {
        return a.message == b.message;
    }
};

}  // namespace orvane
