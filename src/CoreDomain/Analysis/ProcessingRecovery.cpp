/*
 * Maps a failure code, and optionally the stage it happened in, to a recovery policy through an
 * ordered series of tests where the first match wins. The stage outranks the code, codes are
 * compared exactly, and anything unlisted falls through to a policy that stops the operation
 * without a retry.
 */
#include "CoreDomain/Analysis/ProcessingRecovery.hpp"

#include <algorithm>
#include <initializer_list>

namespace orvane {

namespace processing_recovery_detail {

bool isOneOf(std::string_view code, std::initializer_list<std::string_view> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace processing_recovery_detail

ProcessingRecovery ProcessingRecovery::classify(std::string_view code, std::optional<std::string_view> stage,
                                                bool provenNotDispatched) {
    using processing_recovery_detail::isOneOf;
    // This test must stay first: "cancelled" in a stage named "save_result" is classed as
    // persistence, and as cancelled only outside such a stage. A missing stage leaves the decision
    // to the code.
    if ((stage && stage->starts_with("save")) || code == "failure_persistence_failed")
        return {"persistence", "operation", false, "none"};
    if (code == "cancelled") return {"cancelled", "operation", false, "none"};
    if (isOneOf(code, {"analysis_timeout", "generation_timeout", "generation_context_size_exceeded", "workflow_limit",
                       "output_limit"}))
        return {"budget", "operation", false, "none"};
    if (isOneOf(code, {"source_mismatch", "generation_transcript_mutation", "invalid_timing", "ownership_unknown",
                       "permission_denied"}))
        return {"integrity", "operation", false, "none"};
    if (isOneOf(code,
                {"generation_refusal", "generation_guardrail_violation", "generation_unsupported_transcript_content"}))
        return {"refusal", "unit", true, "none"};
    if (isOneOf(code, {"invalid_response_json", "invalid_topic_result", "invalid_category_result",
                       "invalid_chapter_result", "generation_decoding_failure"}))
        return {"invalid-output", "unit", true, "none"};
    // Only this class can allow an automatic retry, and only with proof that the request was never
    // dispatched; otherwise a retry could run the same work twice.
    if (isOneOf(code, {"generation_rate_limited", "generation_concurrent_requests", "temporary_pre_dispatch_failure"}))
        return {"transient", "provider", false, provenNotDispatched ? "once-before-dispatch" : "none"};
    if (isOneOf(code, {"generation_assets_unavailable", "helper_missing", "model_not_ready", "device_not_eligible",
                       "unsupported_os", "apple_intelligence_not_enabled", "readiness_failed"}))
        return {"unavailable", "provider", false, "none"};
    // Codes with no rule land here, for example "unsupported_language" and
    // "helper_process_failed".
    return {"unknown", "operation", false, "none"};
}

}  // namespace orvane
