/*
 * Supplies the chapter-specific parts of failure reporting, in the same two-part form as for
 * categories: a constant set of companion codes, and a conversion of exceptions that uses the
 * chapter message and the chapter check codes.
 */
#include "CoreDomain/Analysis/ChapterDiagnostics.hpp"

#include "CoreDomain/Analysis/MeetingChapterAnalysis.hpp"

namespace orvane {

const std::set<std::string, std::less<>>& ChapterDiagnostics::providerCodes() {
    // Of these 21 codes, 20 are also in the category set; only "invalid_input" is not, as
    // categories list "invalid_input_or_output" instead. Category codes such as
    // "invalid_response_json", "readiness_failed" and those starting with "output_" are absent
    // here, so the two sets cannot be exchanged.
    static const std::set<std::string, std::less<>> codes = {"generation_refusal",
                                                             "generation_guardrail_violation",
                                                             "generation_decoding_failure",
                                                             "generation_unsupported_transcript_content",
                                                             "generation_context_size_exceeded",
                                                             "generation_assets_unavailable",
                                                             "generation_rate_limited",
                                                             "generation_concurrent_requests",
                                                             "generation_timeout",
                                                             "generation_transcript_mutation",
                                                             "generation_failed",
                                                             "invalid_input",
                                                             "invalid_command",
                                                             "unsupported_os",
                                                             "device_not_eligible",
                                                             "apple_intelligence_not_enabled",
                                                             "model_not_ready",
                                                             "unsupported_language",
                                                             "helper_missing",
                                                             "helper_incompatible",
                                                             "unknown_unavailability"};
    return codes;
}

// Chapters have codes of their own for headings, for continuations and for the order of
// references. The last two codes concern order, which the category list does not deal with at all.
AnalysisFailure ChapterDiagnostics::failure(const std::exception& error, const std::string& stage) {
    return AnalysisFailure::ofResultCheck(
        error, stage, MeetingChapterAnalysis::invalidMessage,
        {"invalid_shape", "invalid_identity", "invalid_heading", "invalid_continuation", "unknown_reference",
         "first_reference_not_first", "out_of_order_reference"});
}

}  // namespace orvane
