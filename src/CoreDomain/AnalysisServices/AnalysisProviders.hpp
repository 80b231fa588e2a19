#pragma once

#include <memory>

#include "CoreDomain/Analysis/AnalysisEnvironment.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisProvider.hpp"

namespace orvane {

// The on-device providers of categories, topics and chapters, built once from
// the analysis environment.
struct AnalysisProviders {
    explicit AnalysisProviders(const AnalysisEnvironment& environment);

    std::shared_ptr<const MeetingAnalysisProvider> categories;
    std::shared_ptr<const MeetingAnalysisProvider> topics;
    std::shared_ptr<const MeetingAnalysisProvider> chapters;
};

}  // namespace orvane
