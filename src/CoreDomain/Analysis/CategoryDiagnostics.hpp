#pragma once

#include <exception>
#include <set>
#include <string>

#include "CoreDomain/Analysis/AnalysisFailure.hpp"

namespace orvane {

// What a category attempt records when a section fails.
struct CategoryDiagnostics {
    // The 33 companion codes a category attempt records as they are; others
    // become "provider_failed".
    static const std::set<std::string, std::less<>>& providerCodes();
    static AnalysisFailure failure(const std::exception& error, const std::string& stage);
};

}  // namespace orvane
