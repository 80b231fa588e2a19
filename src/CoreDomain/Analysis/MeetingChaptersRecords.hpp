#pragma once

#include <string_view>

#include "CoreDomain/Analysis/MeetingAnalysisMessages.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// "meeting-chapters.json": every chapter analysis attempt of a meeting with
// its chapters, unsectioned passages and chunk coverage, and the user's
// heading overrides. The parser repairs nothing: a value passes unchanged or
// is refused whole.
struct MeetingChaptersRecords {
    static constexpr const char* filename = "meeting-chapters.json";
    static constexpr const char* temporaryPrefix = ".meeting-chapters-";
    static constexpr bool readsLegacyForms = false;

    static constexpr const char* overridesChangedMessage = "Use an explicit chapter edit to change saved chapters.";
    static constexpr const char* unavailableMessage =
        "This saved chapter is no longer available. Reload the meeting and try again.";

    static const MeetingAnalysisMessages& messages();
    static JSValue empty(std::string_view meetingId);
    // The value itself when every rule holds; AnalysisRecordInvalid otherwise.
    // Both analysis versions are read in every call.
    static JSValue parseRecord(JSValue value, std::string_view meetingId, bool legacy);
    static const JSValue& parseAttempt(const JSValue& value);
    // A saved heading: bounded, trimmed and already in its normalised form.
    static bool heading(const JSValue* value);
    // Overrides untouched, then the attempt history rule.
    static void checkUpdate(const JSValue& current, const JSValue& proposed);
    // One heading override of a chapter of an editable attempt; it replaces
    // an earlier one of that chapter and goes last.
    static JSValue override(const JSValue& current, const JSValue& expectedOverrideVersion, const JSValue& value);
    // Completed, or a usable partial.
    static bool editable(const JSValue& attempt);
    // An incomplete attempt whose accepted chunks and gaps account for every
    // chunk of its plan. Never fails.
    static bool usablePartial(const JSValue& attempt);
};

}  // namespace orvane
