/*
 * Fixed texts for the ways a reconciliation can end without a result, each saying what became of
 * the originals or what to do next.
 */
#pragma once

namespace orvane::ReconciliationMessages {

// What echo measurement and reconciliation tell the user; both keep the
// original audio and transcript.
inline constexpr const char* cancelled =
    "Transcript reconciliation was cancelled. Your original audio and transcript are unchanged.";
inline constexpr const char* unfinished =
    "Transcript reconciliation could not finish. Your original audio and transcript are unchanged. Reload the meeting "
    "and try again.";
// The one text that does not call the originals unchanged, since it reports that they did change.
inline constexpr const char* changed =
    "The saved transcript or audio changed. Reload the meeting before reconciling it.";
inline constexpr const char* tooLarge =
    "This transcript exceeds the supported reconciliation limit. Your original audio and transcript are unchanged.";
// Vouches for the transcript alone, as the audio may be what is missing.
inline constexpr const char* noAudio =
    "Reconciliation requires both saved microphone and computer audio with supported timing. Your original transcript "
    "is unchanged.";

}  // namespace orvane::ReconciliationMessages
