#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "RecordingCore/RecordingClock.hpp"
#include "RecordingCore/RecordingModels.hpp"

namespace orvane {

// The rules a stored recording obeys. Pure predicates: they never repair and
// never say why a value failed.
namespace OrvaneRecordingValidation {

inline constexpr std::int64_t maximumSafeInteger = 9'007'199'254'740'991;
inline constexpr std::int64_t maximumPersistedRevision = maximumSafeInteger - 1;

bool isValid(const OrvanePersistedRecording& recording, std::string_view expectedId);
bool isValid(const OrvaneTranscriptionState& transcription, const std::optional<std::string>& attemptId);
bool isValid(const OrvaneBackgroundContinuationState& continuation, OrvaneTranscriptionStatus transcriptionStatus);
bool isValidLocale(std::string_view text);

// The text itself when it is already a lower-case canonical UUID.
std::optional<std::string> canonicalUUID(std::string_view text);
// The lower-case form of a UUID written with digits of either case.
std::optional<std::string> normalizedUUID(std::string_view text);
// The instant of a text in exactly the clock's form.
std::optional<OrvaneRecordingClock::Instant> canonicalDate(std::string_view text);

// Raises the revision by one; throws OrvaneRecordingError::recordingDataInvalid
// (and changes nothing) when the result would leave the stored range.
void advanceRevision(OrvanePersistedRecording& recording);

// A continuation still running ("submitted", "active") becomes "completed".
std::optional<OrvaneBackgroundContinuationState> terminalBackgroundContinuation(
    const std::optional<OrvaneBackgroundContinuationState>& continuation);

// The revision of a manifest that may be damaged otherwise; absent unless it
// can still be advanced once.
std::optional<std::int64_t> recoverableRevision(std::string_view bytes);

}  // namespace OrvaneRecordingValidation
}  // namespace orvane
