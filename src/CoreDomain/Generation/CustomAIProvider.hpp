#pragma once

#include "CoreDomain/Generation/MeetingBriefBudget.hpp"
#include "CoreDomain/Generation/PreparedBrief.hpp"

namespace orvane {

// The provider for an OpenAI-compatible server on this computer. For now it
// holds the check every step passes before anything is sent to the server.
class CustomAIProvider {
public:
    static constexpr std::size_t maximumSourceReferences = 50'000;
    static constexpr std::int64_t maximumSegmentIdUnits = 200;
    static constexpr double maximumEndMs = 604'800'000;  // seven days

    // The parsed step when it is well formed and fits the budget; throws
    // GenerationProviderError ("The prepared meeting brief is invalid." or
    // the budget's own message).
    static PreparedBrief validatePrepared(const JSValue& value, const MeetingBriefBudget& budget);
};

}  // namespace orvane
