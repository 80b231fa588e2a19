#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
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

// Writes `meetings` completed meetings of `segments` segments below `root`,
// eight a day: twelve generated words a segment, about one segment in a
// hundred ending with "the " + `phrase`. The same count gives the same library.
inline void writeGeneratedLibrary(const std::filesystem::path& root, int meetings, int segments,
                                  const std::string& phrase) {
    const auto iso = [](int day, int hour) {
        char buffer[64];
        // Years of 12 months of 28 days, from 2026: 2,688 meetings a year.
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:00:00.000Z", 2026 + day / 336, 1 + (day / 28) % 12,
                      1 + day % 28, hour);
        return std::string(buffer);
    };
    std::mt19937 random(47);
    std::uniform_int_distribution<std::size_t> word(0, std::size(kGeneratedWords) - 1);
    std::uniform_int_distribution<int> hundred(0, 99);
    for (int n = 0; n < meetings; ++n) {
        const std::string id = generatedMeetingId(n + 1);
        std::filesystem::create_directories(root / id);
        const std::string startedAt = iso(n / 8, 8 + n % 8);
        const std::string endedAt = iso(n / 8, 9 + n % 8);
        JSObject manifest{{"schemaVersion", JSValue(1)},     {"id", JSValue(id)},
                          {"title", JSValue("Weekly sync")}, {"titleOrigin", JSValue("placeholder")},
                          {"startedAt", JSValue(startedAt)}, {"endedAt", JSValue(endedAt)},
                          {"status", JSValue("completed")},  {"captureMode", JSValue("all-system")}};
        std::ofstream(root / id / "manifest.json") << JSValue(std::move(manifest)).pretty() << "\n";
        writeGeneratedTranscript(root / id, id, startedAt, segments, [&](int) {
            std::string text;
            for (int w = 0; w < 12; ++w) text += (w ? " " : "") + std::string(kGeneratedWords[word(random)]);
            if (hundred(random) == 0) text += " the " + phrase;
            return text;
        });
    }
}

}  // namespace orvane::bench
