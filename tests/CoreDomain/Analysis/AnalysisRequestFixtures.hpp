/*
 * Builds transcripts for analysis request tests and turns a refused call into a value that can be
 * compared. Segments go into a transcript, either by hand or through the shortcut that numbers and
 * times spoken texts. On the failure side, one function catches AnalysisInvalid, and the message
 * and code helpers reduce its result to a string.
 */
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "CoreDomain/Analysis/AnalysisInvalid.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane::analysis_request_fixtures {

inline JSValue json(std::string_view text) { return JSValue::parse(text); }

// The end is derived from the start, so a segment lasts 500 ms whatever its text: a start of 1000
// gives an end of 1500.
inline JSValue segment(std::string_view id, std::string_view source, double startMs, std::string_view text,
                       bool isFinal = true) {
    return JSValue(JSObject{{"id", JSValue(id)},
                            {"source", JSValue(source)},
                            {"startMs", JSValue(startMs)},
                            {"endMs", JSValue(startMs + 500)},
                            {"text", JSValue(text)},
                            {"isFinal", JSValue(isFinal)}});
}

inline constexpr std::string_view kMeetingId = "6f1c2a52-9d3e-4c1b-8f00-123456789abc";

inline JSValue transcript(JSValue::Array segments, std::string_view status = "completed",
                          std::string_view locale = "en-US") {
    return JSValue(JSObject{{"schemaVersion", JSValue(1)},
                            {"sessionId", JSValue(kMeetingId)},
                            {"providerId", JSValue("apple-speech")},
                            {"locale", JSValue(locale)},
                            {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                            {"status", JSValue(status)},
                            {"segments", JSValue(std::move(segments))}});
}

// Final microphone segments "1", "2", ... one second apart with these texts.
inline JSValue spoken(std::initializer_list<std::string_view> texts) {
    JSValue::Array segments;
    double start = 0;
    for (std::string_view text : texts) {
        // The id is made before the segment is added, so the size is still the old one and
        // numbering starts at "1". Two texts give "1" at 0 to 500 ms and "2" at 1000 to 1500 ms.
        segments.push_back(segment(std::to_string(segments.size() + 1), "microphone", start, text));
        start += 1000;
    }
    return transcript(std::move(segments));
}

// The failure an AnalysisInvalid call throws, or none when it returns.
struct Refusal {
    std::string message;
    std::optional<std::string> code;
    bool identityValidated = false;
    friend bool operator==(const Refusal&, const Refusal&) = default;
    // Lets GoogleTest print a readable refusal when a comparison fails; a missing code shows as
    // "-".
    friend std::ostream& operator<<(std::ostream& out, const Refusal& refusal) {
        return out << "{" << refusal.message << ", " << refusal.code.value_or("-") << ", " << refusal.identityValidated
                   << "}";
    }
};

// Only AnalysisInvalid is caught. Another exception passes through to the test, so it is not
// mistaken for a refusal or a normal return.
inline std::optional<Refusal> refusalOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const AnalysisInvalid& error) {
        return Refusal{error.message(), error.code(), error.identityValidated()};
    }
    return std::nullopt;
}

// The message of an AnalysisInvalid, or "" when the call returns.
inline std::string messageOf(const std::function<void()>& call) {
    const std::optional<Refusal> refusal = refusalOf(call);
    // A refusal with an empty message would look like a return here; use refusalOf where that
    // matters.
    return refusal ? refusal->message : std::string();
}

// The code of an AnalysisInvalid ("-" without one), or "" when the call returns.
inline std::string codeOf(const std::function<void()>& call) {
    const std::optional<Refusal> refusal = refusalOf(call);
    return refusal ? refusal->code.value_or("-") : std::string();
}

}  // namespace orvane::analysis_request_fixtures
