/*
 * Turns topic analysis failures into two things: a stage and code pair to record, and English
 * sentences to show. Recording keeps only a few recognized provider errors and reduces everything
 * else to a general code for the current stage. The sentences are put together from a cause, the
 * progress reached and a statement of what stayed unchanged, so the counts passed in must describe
 * the same attempt. The functions share no state and can be called in any order.
 */
#include "CoreDomain/Analysis/TopicDiagnostics.hpp"

#include "CoreDomain/Analysis/AnalysisInvalid.hpp"
#include "CoreDomain/Analysis/AnalysisProviderError.hpp"

namespace orvane {

// The stage argument is the caller's current stage and is used only when the error does not bring
// a recognized pair of its own.
AnalysisFailure TopicDiagnostics::failure(const std::exception& error, const std::string& stage) {
    if (const auto* provider = dynamic_cast<const AnalysisProviderError*>(&error)) {
        const AnalysisFailure pair{provider->stage(), provider->code()};
        // Stage and code must match together. A provider error with stage "provider" and code
        // "invalid_response_json" matches none of the pairs, so it falls through and is recorded
        // under the caller's stage.
        if (pair == AnalysisFailure{"provider", "helper_process_failed"} ||
            pair == AnalysisFailure{"parse_response", "invalid_response_json"} ||
            pair == AnalysisFailure{"validate_response", "invalid_topic_result"})
            return pair;
    }
    // In this stage any other exception counts as an invalid result, whatever its type; in other
    // stages it becomes "unexpected_error". The exception's own text is not recorded.
    if (stage == "validate_response") return {stage, "invalid_topic_result"};
    return {stage, "unexpected_error"};
}

std::string TopicDiagnostics::message(std::string_view code, std::optional<std::int64_t> chunkNumber,
                                      std::int64_t totalChunks, std::int64_t completedChunks, bool partialAvailable) {
    // The chunk number is printed as given, with no offset added: 2 with a total of 5 reads
    // "transcript section 2 of 5". Several branches below describe a condition of the Mac or the
    // whole run and leave the section out.
    const std::string section =
        chunkNumber ? "transcript section " + std::to_string(*chunkNumber) + " of " + std::to_string(totalChunks)
                    : std::string("the transcript");
    std::string text;
    if (code == "generation_refusal") {
        text = "Apple declined to analyze " + section + ". Topic analysis stopped.";
    } else if (code == "generation_guardrail_violation") {
        text = "Apple's safety checks stopped topic analysis for " + section + ".";
    } else if (code == "generation_context_size_exceeded") {
        text = "Apple's context limit stopped topic analysis for " + section + ".";
    } else if (code == "generation_decoding_failure") {
        text = "Apple could not produce a structured topic result for " + section + ".";
    } else if (code == "invalid_topic_result" || code == "invalid_response_json") {
        text = "The topic helper returned an invalid result for " + section +
               ". No result from that section was accepted.";
    } else if (code == "generation_assets_unavailable" || code == "model_not_ready") {
        text =
            "The Apple on-device model is not ready. Check Apple Intelligence in System Settings before trying "
            "again.";
    } else if (code == "apple_intelligence_not_enabled") {
        text = "Apple Intelligence is not enabled. Enable it in System Settings before trying again.";
    } else if (code == "generation_rate_limited" || code == "generation_concurrent_requests") {
        text =
            "Apple could not accept another topic request. Wait for other on-device processing to finish before "
            "trying again.";
    } else if (code == "generation_timeout") {
        text = "Apple's topic request timed out for " + section + ".";
    } else if (code == "analysis_timeout") {
        // The 10 minutes are fixed text and not derived from an argument, so the sentence has to
        // be edited if the limit changes.
        text = "Topic analysis reached its 10-minute limit before finishing.";
    } else if (code == "unsupported_os") {
        text = "Apple topic analysis requires macOS 26 or newer.";
    } else if (code == "device_not_eligible") {
        text = "Apple topic analysis requires a supported Apple Silicon Mac.";
    } else if (code == "unsupported_language" || code == "generation_unsupported_language_or_locale") {
        text =
            "The Apple model could not analyze this transcript's language. Topic analysis currently requires "
            "English (en-US).";
    } else if (code == "helper_missing") {
        text = "The topic helper is missing. Rebuild the development app or reinstall Orvane before trying again.";
    } else if (code == "helper_process_failed") {
        text = "The topic helper stopped before returning a result. Try topic analysis again.";
    } else if (code == "invalid_request" || code == "invalid_input") {
        text = "The topic helper rejected the transcript request. No result from that section was accepted.";
    } else {
        // Codes without a branch end here, including the general "unexpected_error" from failure
        // and the "provider_failed" that the topics provider stores.
        text = "Apple could not finish topic analysis. Try topic analysis again.";
    }
    // Zero completed sections add nothing, while 3 of 8 adds "Saved partial progress covers 3 of 8
    // sections." Each added part begins with a space because the text before it ends in a full
    // stop.
    if (completedChunks >= 1)
        text += " Saved partial progress covers " + std::to_string(completedChunks) + " of " +
                std::to_string(totalChunks) + " sections.";
    // This choice does not depend on the completed count: sections can be finished while no
    // partial topics are available, and then both sentences appear.
    text += partialAvailable ? " Partial topics are available with their source passages. Your recording, "
                               "transcript, and topic edits are unchanged."
                             : " No new topic suggestion was saved. Your recording, transcript, and saved topics "
                               "are unchanged.";
    return text;
}

std::string TopicDiagnostics::refusalMessage(std::int64_t declined, std::int64_t total, std::int64_t completed,
                                             std::string_view phase, bool partialAvailable) {
    std::int64_t sum = 0;
    // The overflow test must come before the comparison, because sum is meaningful only if the
    // addition fitted. Declined 2 and completed 3 need a total of at least 5, so a total of 4
    // throws. A larger total is accepted, since some sections may be neither declined nor
    // completed.
    if (declined < 1 || completed < 0 || __builtin_add_overflow(declined, completed, &sum) || total < sum)
        throw AnalysisInvalid("Invalid topic refusal counts.");
    std::string text = "Apple declined to analyze " + std::to_string(declined) + " of " + std::to_string(total) +
                       " transcript sections.";
    // Only the exact phase "continuing" gives the short form, which ignores the partial flag and
    // mentions no completed count. Any other phase is worded as an analysis that has ended.
    if (phase == "continuing") return text + " Continuing with the remaining sections.";
    return text + " Topic analysis is incomplete. " + std::to_string(completed) + " of " + std::to_string(total) +
           " sections were analyzed. " +
           (partialAvailable ? "Partial topics are available with their source passages."
                             : "No topic suggestion was saved.") +
           " Your recording, transcript, and topic edits are unchanged.";
}

}  // namespace orvane
