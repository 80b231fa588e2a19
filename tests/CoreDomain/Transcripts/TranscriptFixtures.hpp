#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane::transcript_fixtures {

inline JSValue json(std::string_view text) { return JSValue::parse(text); }

// The message a call throws, or "" when it returns.
template <typename Call>
std::string messageOf(Call&& call) {
    try {
        call();
    } catch (const TranscriptDataError& error) {
        return error.message();
    }
    return "";
}

inline JSValue segment(std::string_view id, std::string_view source, double startMs, double endMs,
                       std::string_view text, bool isFinal = true) {
    return JSValue(JSObject{{"id", JSValue(id)}, {"source", JSValue(source)}, {"startMs", JSValue(startMs)},
                            {"endMs", JSValue(endMs)}, {"text", JSValue(text)}, {"isFinal", JSValue(isFinal)}});
}

inline constexpr std::string_view kMeetingId = "6f1c2a52-9d3e-4c1b-8f00-123456789abc";

inline JSValue transcript(JSValue::Array segments, std::string_view status = "completed",
                          std::string_view sessionId = kMeetingId) {
    return JSValue(JSObject{{"schemaVersion", JSValue(1)},
                            {"sessionId", JSValue(sessionId)},
                            {"providerId", JSValue("apple-speech")},
                            {"locale", JSValue("en-US")},
                            {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                            {"status", JSValue(status)},
                            {"segments", JSValue(std::move(segments))}});
}

inline JSValue with(const JSValue& value, std::string_view key, std::optional<JSValue> member) {
    return JSValue(value.object()->setting(key, std::move(member)));
}

}  // namespace orvane::transcript_fixtures
