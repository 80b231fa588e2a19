#pragma once

#include <cstdint>
#include <string_view>

#include "RecordingCore/RecordingModels.hpp"
#include "RecordingCore/SavedTranscript.hpp"
#include "RecordingCore/TranscriptTextRuns.hpp"

namespace orvane {

// Whether a saved transcript document may be used as the transcript of a
// recording; accepted whole or not at all.
namespace OrvaneTranscriptValidation {

inline constexpr std::size_t maximumEncodedBytes = 33'554'432;
inline constexpr std::int64_t maximumEncodedCharacters = 8'388'608;
inline constexpr std::size_t maximumSegments = 50'000;
inline constexpr std::size_t maximumTextBytes = 4'194'304;
inline constexpr double maximumSegmentEndMs = 604'800'000;

// Throws OrvaneRecordingError::recordingDataInvalid for bytes past the limits
// or a transcript that fails validateSaved; JSONParseError and
// OrvaneRecordingDecodingError for a document that does not read.
OrvaneSavedTranscript decodeSaved(std::string_view bytes, const OrvanePersistedRecording& recording);

// Throws OrvaneRecordingError::recordingDataInvalid.
void validateSaved(const OrvaneSavedTranscript& transcript, const OrvanePersistedRecording& recording);

}  // namespace OrvaneTranscriptValidation
}  // namespace orvane
