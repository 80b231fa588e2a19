/*
 * Builds the three providers from one environment and keeps each behind a shared pointer to the
 * const base type, so callers can share them without the concrete classes.
 */
#include "CoreDomain/AnalysisServices/AnalysisProviders.hpp"

#include "CoreDomain/Analysis/NativeMeetingCategoriesProvider.hpp"
#include "CoreDomain/Analysis/NativeMeetingChaptersProvider.hpp"
#include "CoreDomain/Analysis/NativeMeetingTopicsProvider.hpp"

namespace orvane {

AnalysisProviders::AnalysisProviders(const AnalysisEnvironment& environment)
    : categories(std::make_shared<NativeMeetingCategoriesProvider>(environment)),
      topics(std::make_shared<NativeMeetingTopicsProvider>(environment)),
      chapters(std::make_shared<NativeMeetingChaptersProvider>(environment)) {}

}  // namespace orvane
