#pragma once

#include "CoreJS/JSValue.hpp"

namespace orvane {

class AnalysisRun;

// Readiness and analysis of one on-device feature.
class MeetingAnalysisProvider {
public:
    virtual ~MeetingAnalysisProvider() = default;
    // The readiness reply; every problem is an "unavailable" reply.
    virtual JSValue readiness(AnalysisRun* run) const = 0;
    // The companion's checked result for one request.
    virtual JSValue analyze(const JSValue& request, AnalysisRun& run) const = 0;
};

}  // namespace orvane
