/*
 * Names the refusals an export can give, each made by a function that fixes its message, all under
 * the code -32000.
 */
#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The one failure of every export operation; the user reads its message.
struct MeetingExportError : CoreRPCFailure {
    // Open to other messages too: MeetingExportFile::write builds refusals of its own with it.
    explicit MeetingExportError(std::string message) : CoreRPCFailure(std::move(message), -32000) {}

    // The message alone decides, as the code is the same for all. Two refusals given the same
    // wording would compare equal.
    friend bool operator==(const MeetingExportError& a, const MeetingExportError& b) {
        return a.message() == b.message();
    }

    static MeetingExportError invalidRequest() {
        return MeetingExportError("Choose a saved transcript or brief to export.");
    }
    static MeetingExportError changed() {
        // speakerForm throws this for a segment that is not an object; inside
        // applyPublishedEnrichment it is caught and becomes the speaker warning.
        return MeetingExportError("The saved meeting or brief changed. Reload it and try exporting again.");
    }
    static MeetingExportError tooLarge() {
        return MeetingExportError("This export exceeds the supported size. Your saved meeting is unchanged.");
    }
    // Anything that is not one of the user-facing refusals.
    static MeetingExportError failed() {
        // Also the answer of applyPublishedEnrichment to an enrichment that is not an object.
        return MeetingExportError(
            "The export could not be completed. Check the saved meeting and destination folder, "
            "then try again. Your meeting is unchanged.");
    }
    static MeetingExportError briefPending() {
        return MeetingExportError("Wait for the brief to finish and save before exporting it.");
    }
    static MeetingExportError briefSourceChanged() {
        return MeetingExportError(
            "The brief's source transcript is unavailable or changed. Reload the meeting before exporting.");
    }
    static MeetingExportError briefReferencesChanged() {
        return MeetingExportError(
            "The brief's references no longer match its source transcript. Reload the meeting before exporting.");
    }
};

}  // namespace orvane
