#pragma once

#include <string>

namespace orvane {

// The user-facing texts of one analysis feature: fourteen fixed per feature
// and five built from its noun.
struct AnalysisServiceCopy {
    std::string noun;
    std::string invalidRequest;
    std::string invalidIdentifier;
    std::string closing;
    std::string readinessFailed;
    std::string interrupted;
    std::string busy;
    std::string historyLimit;
    std::string chooseCompleted;
    std::string startCancelled;
    std::string safeFailure;
    std::string notRunning;
    std::string attemptGone;
    std::string attemptChanged;

    std::string requiresCompleted() const;
    std::string planFailed() const;
    std::string notFinalized() const;
    std::string empty() const;
    std::string cancelled() const;

    static const AnalysisServiceCopy& categories();
    static const AnalysisServiceCopy& topics();
    static const AnalysisServiceCopy& chapters();

    friend bool operator==(const AnalysisServiceCopy&, const AnalysisServiceCopy&) = default;

private:
    // The noun with its first letter in upper case, then the tail.
    std::string derived(const char* tail) const;
};

}  // namespace orvane
