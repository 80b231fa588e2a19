#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane::bench {

// The meeting ids of the generated libraries, in order.
inline std::string generatedMeetingId(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
    return buffer;
}

// The words the generated transcripts are made of.
inline constexpr const char* kGeneratedWords[] = {
    "we",      "should", "review",  "the",    "numbers", "before",   "friday", "and",      "then",
    "share",   "them",   "with",    "team",   "about",   "launch",   "plan",   "customer", "feedback",
    "roadmap", "design", "meeting", "notes",  "project", "timeline", "risk",   "owner",    "next",
    "steps",   "weekly", "sync",    "update", "metrics", "growth",   "hiring", "support",  "release"};

// Writes the completed original transcript of a meeting folder: final
// segments 3 s apart on alternating sources, segment s saying text(s).
inline void writeGeneratedTranscript(const std::filesystem::path& meeting, const std::string& id,
                                     const std::string& startedAt, int count,
                                     const std::function<std::string(int)>& text) {
    JSValue::Array segments;
    segments.reserve(static_cast<std::size_t>(count));
    for (int s = 0; s < count; ++s) {
        const double start = s * 3000.0;
        segments.emplace_back(JSObject{{"id", JSValue("s" + std::to_string(s))},
                                       {"source", JSValue(s % 2 ? "system-audio" : "microphone")},
                                       {"startMs", JSValue(start)},
                                       {"endMs", JSValue(start + 2900)},
                                       {"text", JSValue(text(s))},
                                       {"isFinal", JSValue(true)}});
    }
    JSValue transcript(JSObject{{"schemaVersion", JSValue(1)},
                                {"sessionId", JSValue(id)},
                                {"providerId", JSValue("apple-speech")},
                                {"locale", JSValue("en-US")},
                                {"startedAt", JSValue(startedAt)},
                                {"status", JSValue("completed")},
                                {"segments", JSValue(std::move(segments))}});
    std::ofstream(meeting / "transcript.json") << transcript.pretty() << "\n";
}

}  // namespace orvane::bench
