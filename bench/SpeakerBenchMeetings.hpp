#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "CoreJS/JSValue.hpp"
#include "support/SpeakerFixtures.hpp"

// Generated meetings for the speaker benchmarks: a completed recording with
// a transcript of evenly spaced passages on both sources, and the completed
// attempt that analysed it.
namespace orvane::bench {

// The id of the i-th passage of a source: "mic-<i>" or "sys-<i>".
inline std::string passageId(const std::string& source, int i) { return source.substr(0, 3) + "-" + std::to_string(i); }

// A completed meeting's manifest and transcript: `passages` passages on each
// source, the i-th over [i * passageMs, (i + 1) * passageMs - 100). The
// transcript's bytes.
inline std::string writeSpeakerMeeting(const std::filesystem::path& meeting, const std::string& meetingId, int passages,
                                       double passageMs, const std::string& endedAt) {
    std::filesystem::create_directories(meeting);
    std::ofstream(meeting / "manifest.json", std::ios::binary)
        << JSValue(JSObject{{"schemaVersion", JSValue(1)},
                            {"id", JSValue(meetingId)},
                            {"title", JSValue("Planning")},
                            {"titleOrigin", JSValue("placeholder")},
                            {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                            {"endedAt", JSValue(endedAt)},
                            {"status", JSValue("completed")},
                            {"captureMode", JSValue("all-system")}})
               .pretty();
    JSValue::Array segments;
    for (int i = 0; i < passages; ++i) {
        for (const std::string source : {"microphone", "system-audio"}) {
            segments.push_back(JSObject{{"id", JSValue(passageId(source, i))},
                                        {"source", JSValue(source)},
                                        {"startMs", JSValue(i * passageMs)},
                                        {"endMs", JSValue(i * passageMs + passageMs - 100)},
                                        {"text", JSValue("We should move the budget review to Thursday afternoon.")},
                                        {"isFinal", JSValue(true)}});
        }
    }
    const std::string transcript = JSValue(JSObject{{"schemaVersion", JSValue(1)},
                                                    {"sessionId", JSValue(meetingId)},
                                                    {"providerId", JSValue("apple-speech")},
                                                    {"locale", JSValue("en-US")},
                                                    {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                                                    {"status", JSValue("completed")},
                                                    {"segments", JSValue(std::move(segments))}})
                                       .compact();
    std::ofstream(meeting / "transcript.json", std::ios::binary) << transcript;
    return transcript;
}

// A completed attempt of the transcript `sha` over a "mic" and a "sys" track
// of `durationMs`, with one result per track.
inline JSValue completedAttempt(const std::string& attemptId, const std::string& sha, JSValue microphone,
                                JSValue system, double durationMs) {
    namespace sf = speaker_fixtures;
    const JSValue::Array tracks = {sf::track("mic", "microphone", 0, durationMs),
                                   sf::track("sys", "system-audio", 0, durationMs)};
    JSValue attempt = sf::attempt(attemptId, "completed", {std::move(microphone), std::move(system)}, tracks);
    attempt.object()->set("transcriptSha256", JSValue(sha));
    attempt.object()->set("input", sf::input(tracks, durationMs));
    return attempt;
}

}  // namespace orvane::bench
