/*
 * Carries the two fixed user-facing messages for a failed read or save and for a meeting or
 * revision that changed during a save. Both reassure the user that the original transcript and
 * audio are unchanged.
 */
#pragma once

#include <string>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The one error the revision store lets out, always with code -32000.
class TranscriptRevisionStoreError : public CoreRPCFailure {
public:
    explicit TranscriptRevisionStoreError(std::string message) : CoreRPCFailure(std::move(message), -32000) {}

    static TranscriptRevisionStoreError generic() {
        return TranscriptRevisionStoreError(
            "Could not read or save the transcript revision. Your original transcript and audio are unchanged. "
            "Check storage permissions and free space, then try again.");
    }
    static TranscriptRevisionStoreError changed() {
        return TranscriptRevisionStoreError(
            "The meeting or transcript revision changed while saving. Reload the meeting and try again. "
            "Your original transcript and audio are unchanged.");
    }

    // The message alone decides equality, because the constructor gives all instances the same
    // code.
    friend bool operator==(const TranscriptRevisionStoreError& a, const TranscriptRevisionStoreError& b) {
        return a.message() == b.message();
    }
};

}  // namespace orvane
