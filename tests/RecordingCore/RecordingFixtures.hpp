/*
 * Builds the sample recordings and identifiers shared by the manifest and lifecycle tests. Each
 * call returns a fresh object with the same fixed values, so a test can change its copy and still
 * compare with a second call.
 */
#pragma once

#include <string>

#include "RecordingCore/RecordingModels.hpp"

namespace orvane::testing {

inline const std::string recordingId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
inline const std::string attemptId = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
inline const std::string startedAt = "2025-03-01T09:15:30.250Z";
inline const std::string endedAt = "2025-03-01T10:00:00.000Z";

// A recording still capturing audio, transcription pending.
inline OrvanePersistedRecording activeRecording() {
    // Starts at revision 1 and is given no end time, audio or attempt identifier.
    return OrvanePersistedRecording(
        1, recordingId, 1, startedAt, OrvaneRecordingStatus::recording, 0,
        OrvaneTranscriptionState(OrvaneTranscriptionStatus::pending, "apple-speech", "en-US"));
}

// A finished recording with audio and a completed transcript of `segments` segments.
inline OrvanePersistedRecording completedRecording(std::int64_t segments) {
    // Revision 3, with 1,234,567 bytes of audio lasting 60,000 ms. Message and progress are left
    // unset.
    return OrvanePersistedRecording(1, recordingId, 3, startedAt, endedAt, OrvaneRecordingStatus::completed, 60'000,
                                    "audio.m4a", 1'234'567, attemptId,
                                    OrvaneTranscriptionState(OrvaneTranscriptionStatus::completed, "apple-speech",
                                                             "en-US", std::nullopt, std::nullopt, segments));
}

}  // namespace orvane::testing
