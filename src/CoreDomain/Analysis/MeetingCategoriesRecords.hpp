#pragma once

#include <array>
#include <string_view>

#include "CoreDomain/Analysis/MeetingAnalysisMessages.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// "meeting-categories.json": the user's category choice and the history of
// category analysis attempts with their evidence, refusals and gaps. Stored
// records of schema 1 are read as schema 2; only schema 2 is written.
struct MeetingCategoriesRecords {
    static constexpr const char* filename = "meeting-categories.json";
    static constexpr const char* temporaryPrefix = ".meeting-categories-";
    static constexpr bool readsLegacyForms = true;

    static constexpr std::array<std::string_view, 8> categories = {
        "planning", "status_update", "customer_discussion", "retrospective", "brainstorming", "interview",
        "mixed",    "unclear"};

    static constexpr const char* historyRemovedMessage =
        "Saved category attempt history cannot be removed. Reload the meeting and try again.";
    static constexpr const char* coverageChangedMessage =
        "Saved category section coverage changed. Reload the meeting and try again.";
    static constexpr const char* refusalsChangedMessage =
        "Saved category refusal metadata changed. Reload the meeting and try again.";
    static constexpr const char* overrideChangedMessage = "Use an explicit category edit to change the saved category.";

    static const MeetingAnalysisMessages& messages();
    static JSValue empty(std::string_view meetingId);
    // The record in schema 2; schema 1 only when legacy, upgraded with
    // "overrideVersion" (= "version") appended last. Throws AnalysisRecordInvalid.
    static JSValue parseRecord(JSValue value, std::string_view meetingId, bool legacy);
    // One attempt, unchanged, or AnalysisRecordInvalid.
    static const JSValue& parseAttempt(const JSValue& value);
    // Attempts are append-only and finished ones keep their refusals and
    // gaps; the user's choice changes only through `override`.
    static void checkUpdate(const JSValue& current, const JSValue& proposed);
    // The record with the user's new choice, over the override version read.
    static JSValue override(const JSValue& current, const JSValue& expectedOverrideVersion, const JSValue& value);
};

}  // namespace orvane
