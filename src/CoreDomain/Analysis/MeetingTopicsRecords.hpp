#pragma once

#include <array>
#include <string_view>

#include "CoreDomain/Analysis/MeetingAnalysisMessages.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// "meeting-topics.json": every topic analysis attempt of a meeting with its
// tags and their evidence, its refused and unusable chunks and its failure,
// and the user's renames and removals. The parser repairs nothing: a value
// passes unchanged or is refused whole.
struct MeetingTopicsRecords {
    static constexpr const char* filename = "meeting-topics.json";
    static constexpr const char* temporaryPrefix = ".meeting-topics-";
    static constexpr bool readsLegacyForms = false;

    static constexpr std::array<std::string_view, 7> failureStages = {
        "readiness", "provider", "parse_response", "validate_response", "save_progress", "save_result", "save_failure"};
    static constexpr std::array<std::string_view, 32> failureCodes = {"invalid_request",
                                                                      "invalid_input",
                                                                      "invalid_command",
                                                                      "generation_context_size_exceeded",
                                                                      "generation_assets_unavailable",
                                                                      "generation_guardrail_violation",
                                                                      "generation_unsupported_guide",
                                                                      "generation_unsupported_language_or_locale",
                                                                      "generation_decoding_failure",
                                                                      "generation_rate_limited",
                                                                      "generation_concurrent_requests",
                                                                      "generation_refusal",
                                                                      "generation_unsupported_capability",
                                                                      "generation_unsupported_transcript_content",
                                                                      "generation_timeout",
                                                                      "generation_transcript_mutation",
                                                                      "generation_failed",
                                                                      "unsupported_os",
                                                                      "device_not_eligible",
                                                                      "apple_intelligence_not_enabled",
                                                                      "model_not_ready",
                                                                      "unsupported_language",
                                                                      "helper_missing",
                                                                      "unknown_unavailability",
                                                                      "readiness_failed",
                                                                      "helper_process_failed",
                                                                      "invalid_response_json",
                                                                      "invalid_topic_result",
                                                                      "analysis_timeout",
                                                                      "failure_persistence_failed",
                                                                      "provider_failed",
                                                                      "unexpected_error"};

    static constexpr const char* overridesChangedMessage = "Use an explicit topic edit to change saved topics.";
    static constexpr const char* unavailableMessage =
        "This saved topic is no longer available. Reload the meeting and try again.";

    static const MeetingAnalysisMessages& messages();
    static JSValue empty(std::string_view meetingId);
    // The value itself when every rule holds; AnalysisRecordInvalid otherwise.
    // Stored and proposed records read the same.
    static JSValue parseRecord(JSValue value, std::string_view meetingId, bool legacy);
    static const JSValue& parseAttempt(const JSValue& value);
    // A saved label: bounded, trimmed, at most 64 bytes, accepted by the
    // label rule; it need not be in its normalised form.
    static bool label(const JSValue* value);
    // Overrides untouched, then the attempt history rule.
    static void checkUpdate(const JSValue& current, const JSValue& proposed);
    // One rename or removal of a tag of an offerable attempt; a removal keeps
    // an earlier rename as "removedLabel".
    static JSValue override(const JSValue& current, const JSValue& expectedOverrideVersion, const JSValue& value);
    // Whether an attempt's topics may be offered and edited: completed
    // without skipped chunks, or a consistent partial result.
    static bool suggestionCoverage(const JSValue& attempt);
};

}  // namespace orvane
