/*
 * Supplies the category-specific parts of failure reporting: a fixed set of companion codes, and
 * the message and check codes with which an exception becomes an AnalysisFailure. The two lists
 * serve different sources. The set names problems reported by the companion, while the list in
 * failure() names faults found when a returned result is checked.
 */
#include "CoreDomain/Analysis/CategoryDiagnostics.hpp"

#include "CoreDomain/Analysis/MeetingCategoryAnalysis.hpp"

namespace orvane {

// The transparent comparator lets callers look up a string_view or a literal without building a
// std::string. The set is created once and shared by reference, so it must stay constant.
const std::set<std::string, std::less<>>& CategoryDiagnostics::providerCodes() {
    // Matching is by the whole string, so near neighbours are separate entries:
    // "unsupported_language" does not cover "generation_unsupported_language_or_locale". The order
    // written here has no effect, and a repeated entry would be dropped silently.
    static const std::set<std::string, std::less<>> codes = {"invalid_request",
                                                             "invalid_category_result",
                                                             "invalid_response_json",
                                                             "output_unknown_reference",
                                                             "output_duplicate_reference",
                                                             "output_too_many_references",
                                                             "output_unclear_with_references",
                                                             "output_missing_references",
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
                                                             "invalid_input_or_output",
                                                             "invalid_command",
                                                             "unsupported_os",
                                                             "device_not_eligible",
                                                             "apple_intelligence_not_enabled",
                                                             "model_not_ready",
                                                             "unsupported_language",
                                                             "helper_missing",
                                                             "helper_incompatible",
                                                             "unknown_unavailability",
                                                             "readiness_failed"};
    return codes;
}

// Keeps no state and leaves the conversion to the shared ofResultCheck, passing the stage through
// unchanged.
AnalysisFailure CategoryDiagnostics::failure(const std::exception& error, const std::string& stage) {
    // Four of these six codes can also make a section skippable in
    // AnalysisSectionGaps::categoryResponseGap. The exceptions are "invalid_identity" and
    // "unknown_reference", which give no gap there. A new check code therefore needs a decision in
    // both places.
    return AnalysisFailure::ofResultCheck(error, stage, MeetingCategoryAnalysis::resultMessage,
                                          {"invalid_shape", "invalid_identity", "invalid_category", "unknown_reference",
                                           "duplicate_reference", "invalid_evidence_consistency"});
}

}  // namespace orvane
