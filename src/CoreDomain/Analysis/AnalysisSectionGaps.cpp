/*
 * Decides whether a section whose result was refused may be skipped, and words the notice about
 * skipped sections. Both response checks look at the exception's dynamic type and codes, then pass
 * a candidate gap code through one shared filter, so neither can return a code that the filter has
 * not admitted. An empty optional means the failure is not a skippable gap.
 */
#include "CoreDomain/Analysis/AnalysisSectionGaps.hpp"

#include <algorithm>

#include "CoreDomain/Analysis/AnalysisInvalid.hpp"
#include "CoreDomain/Analysis/AnalysisProviderError.hpp"
#include "CoreDomain/Analysis/AnalysisRecordChecks.hpp"
#include "CoreDomain/Analysis/ProcessingRecovery.hpp"

namespace orvane {

namespace section_gaps_detail {

// A gap code only when the record format admits it and the section may be skipped.
std::optional<std::string> skippable(std::string code) {
    const auto& codes = AnalysisRecordChecks::sectionGapCodes;
    if (std::find(std::begin(codes), std::end(codes), code) == std::end(codes)) return std::nullopt;
    // Being listed is not enough: a code whose classification does not let independent units
    // continue gives no gap either.
    if (!ProcessingRecovery::classify(code, std::nullopt, false).continueIndependentUnits) return std::nullopt;
    return code;
}

// The pointer form of dynamic_cast gives null for any other exception type, so such errors simply
// do not count. Stage and code must both match; the same code from another stage is not unreadable
// output.
bool isUnreadableOutput(const std::exception& error) {
    const auto* provider = dynamic_cast<const AnalysisProviderError*>(&error);
    return provider != nullptr && provider->stage() == "parse_response" && provider->code() == "invalid_response_json";
}

}  // namespace section_gaps_detail

std::optional<std::string> AnalysisSectionGaps::categoryResponseGap(const std::exception& error) {
    if (const auto* invalid = dynamic_cast<const AnalysisInvalid*>(&error)) {
        // A missing code becomes the empty string, which equals none of the four codes below and
        // so gives no gap.
        const std::string code = invalid->code().value_or("");
        if (invalid->identityValidated() && (code == "invalid_shape" || code == "invalid_category" ||
                                             code == "duplicate_reference" || code == "invalid_evidence_consistency"))
            return section_gaps_detail::skippable("invalid_category_result");
        // Reached for a result whose identity was not validated, whatever its code, and for other
        // codes such as "unknown_reference".
        return std::nullopt;
    }
    if (section_gaps_detail::isUnreadableOutput(error)) return section_gaps_detail::skippable("invalid_response_json");
    return std::nullopt;
}

std::optional<std::string> AnalysisSectionGaps::topicResponseGap(const std::exception& error) {
    if (section_gaps_detail::isUnreadableOutput(error)) return section_gaps_detail::skippable("invalid_response_json");
    return std::nullopt;
}

std::string AnalysisSectionGaps::message(std::string_view feature, std::int64_t skipped, std::int64_t completed,
                                         std::int64_t total, bool continuing, bool partialAvailable) {
    // The order of the tests matters: negative counts are refused first, then the sum is checked
    // for overflow before total is compared with it. With skipped 2 and completed 5, a total of 6
    // throws and a total of 10 passes, since sections may still be waiting.
    std::int64_t sum = 0;
    if (skipped < 1 || completed < 0 || __builtin_add_overflow(skipped, completed, &sum) || total < sum)
        throw AnalysisInvalid("Invalid processing section coverage.");
    std::string text = std::string(feature) + " analysis did not accept results for " + std::to_string(skipped) +
                       " of " + std::to_string(total) + " transcript sections.";
    if (continuing) return text + " Continuing with the remaining sections.";
    return text + " " + std::to_string(completed) + " of " + std::to_string(total) + " sections were analyzed. " +
           (partialAvailable ? "Partial suggestions are available with their source coverage."
                             : "No new suggestion was saved.") +
           " Your recording, transcript, and manual choices are unchanged.";
}

}  // namespace orvane
