/*
 * Builds the JSON values and texts that the transcript tests share, so the suites describe
 * segments, links and audio tracks in the same way. Small builders feed larger ones: segment goes
 * into transcript, transcript into echoBase, and waveform into link as its evidence. The defaults
 * describe valid, completed input, and a test then alters the one thing it is about. messageOf
 * turns a refusal into text that can sit in a table.
 */
#pragma once

#include <cstdio>
#include <optional>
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
    // Just TranscriptDataError is caught; an exception of another type leaves the call and fails
    // the test instead of being mistaken for an expected refusal.
    try {
        call();
    } catch (const TranscriptDataError& error) {
        return error.message();
    }
    // Success is the empty string, so a table can list accepted and refused input side by side.
    return "";
}

inline JSValue segment(std::string_view id, std::string_view source, double startMs, double endMs,
                       std::string_view text, bool isFinal = true) {
    return JSValue(JSObject{{"id", JSValue(id)},
                            {"source", JSValue(source)},
                            {"startMs", JSValue(startMs)},
                            {"endMs", JSValue(endMs)},
                            {"text", JSValue(text)},
                            {"isFinal", JSValue(isFinal)}});
}

// transcript uses this as its default session, and the store tests name the meeting folder after
// it, so a transcript built with the defaults belongs to that meeting.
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

// The given value is const and stays as it was; the change is in the returned one. Calls can
// therefore be nested to alter several members. The value must hold an object.
inline JSValue with(const JSValue& value, std::string_view key, std::optional<JSValue> member) {
    return JSValue(value.object()->setting(key, std::move(member)));
}

// Duplicate-speech pieces shared by the echo and store tests.

inline std::string waveform(double systemStart, double microphoneStart, double duration, double lag,
                            double correlation = 0.995, double explained = 0.990025) {
    // snprintf cuts longer text off at 511 characters, which would leave broken JSON, so this size
    // has to grow along with the members.
    char buffer[512];
    // Seventeen significant digits carry a double through text and back unchanged, which the tests
    // need for limits such as 1000.125 against 1000.126. The default 0.990025 is the square of the
    // default correlation 0.995, so a changed correlation needs its own square as well.
    std::snprintf(
        buffer, sizeof buffer,
        R"({"algorithm":"waveform-correlation-v1","sampleRate":8000,"systemStartMs":%.17g,"microphoneStartMs":%.17g,)"
        R"("durationMs":%.17g,"lagMs":%.17g,"correlation":%.17g,"explainedEnergyRatio":%.17g,"activeCoverageRatio":1,)"
        R"("minimumWindowCorrelation":0.99})",
        systemStart, microphoneStart, duration, lag, correlation, explained);
    return buffer;
}

// Ids are put in unescaped, so they must not hold quotes or backslashes. The evidence is inserted
// as raw JSON and not as a string.
inline std::string link(std::string_view kept, std::string_view suppressed, const std::string& evidence) {
    return std::string(R"({"kept":{"source":"system-audio","segmentId":")") + std::string(kept) +
           R"("},"suppressed":{"source":"microphone","segmentId":")" + std::string(suppressed) + R"("},"evidence":)" +
           evidence + "}";
}

// A base transcript with one long echo (s1/m1), a short one (s2/m2) and other speech.
inline JSValue echoBase() {
    // The echoes lag by 120 and 130 ms and lie 5 s apart, close enough for the long pair to
    // support the short one.
    return transcript({segment("s1", "system-audio", 0, 1000, "one two three four"),
                       segment("m1", "microphone", 120, 1120, "One, two, three, four."),
                       segment("s2", "system-audio", 5000, 5400, "okay"),
                       segment("m2", "microphone", 5130, 5530, "Okay"),
                       segment("m3", "microphone", 8000, 9000, "other")});
}

inline JSValue track(std::string_view source, std::string_view sha, std::optional<JSValue> extra = std::nullopt) {
    JSObject entry{{"source", JSValue(source)},
                   {"sha256", JSValue(sha)},
                   {"bytes", JSValue(1000)},
                   {"offsetMs", JSValue(0)},
                   {"timingQuality", JSValue("recording-timeline")}};
    if (extra) entry.set("extra", *extra);
    return JSValue(std::move(entry));
}

}  // namespace orvane::transcript_fixtures
