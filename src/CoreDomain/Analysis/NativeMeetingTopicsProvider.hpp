#pragma once

#include <map>
#include <string>

#include "CoreDomain/Analysis/AnalysisEnvironment.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisProvider.hpp"
#include "CoreDomain/Analysis/NativeAnalysisHelper.hpp"

namespace orvane {

// The topics feature over its on-device companion.
class NativeMeetingTopicsProvider final : public MeetingAnalysisProvider {
public:
    explicit NativeMeetingTopicsProvider(NativeAnalysisHelper helper) : helper_(std::move(helper)) {}
    // Over the environment's companion path, platform, runner and variables.
    explicit NativeMeetingTopicsProvider(const AnalysisEnvironment& environment);

    static const std::map<std::string, std::string, std::less<>>& messages();

    JSValue readiness(AnalysisRun* run) const override;
    JSValue analyze(const JSValue& request, AnalysisRun& run) const override;

    const NativeAnalysisHelper& helper() const noexcept { return helper_; }

private:
    NativeAnalysisHelper helper_;
};

}  // namespace orvane
