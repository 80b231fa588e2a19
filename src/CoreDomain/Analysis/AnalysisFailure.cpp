/*
 * Maps an exception to the stage and code to record, letting through only combinations it knows,
 * so free text from an error never ends up in the record.
 */
#include "CoreDomain/Analysis/AnalysisFailure.hpp"

#include <algorithm>

#include "CoreDomain/Analysis/AnalysisInvalid.hpp"
#include "CoreDomain/Analysis/AnalysisProviderError.hpp"

namespace orvane {

AnalysisFailure AnalysisFailure::ofResultCheck(const std::exception& error, const std::string& stage,
                                               std::string_view checkMessage,
                                               std::initializer_list<std::string_view> codes) {
    if (const auto* invalid = dynamic_cast<const AnalysisInvalid*>(&error)) {
        // The code is optional, so its presence is tested before it is read. Both message and code
        // must match; a listed code under another message falls through to the last return.
        if (invalid->code() && invalid->message() == checkMessage &&
            std::find(codes.begin(), codes.end(), *invalid->code()) != codes.end())
            return {stage == "provider" ? std::string("validate_response") : stage, *invalid->code()};
    }
    if (const auto* provider = dynamic_cast<const AnalysisProviderError*>(&error)) {
        // The provider's own stage is recorded here, not the stage argument.
        if ((provider->stage() == "provider" || provider->stage() == "parse_response") &&
            (provider->code() == "helper_process_failed" || provider->code() == "invalid_response_json"))
            return {provider->stage(), provider->code()};
    }
    return {stage, "unexpected_error"};
}

}  // namespace orvane
