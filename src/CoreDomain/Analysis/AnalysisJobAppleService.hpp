#pragma once

#include <string>

#include "CoreDomain/Analysis/AnalysisStartOptions.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// How the analysis jobs drive one on-device analysis service in process.
class AnalysisJobAppleService {
public:
    virtual ~AnalysisJobAppleService() = default;
    // The state once the new attempt is saved; it then runs in the background.
    virtual JSValue start(const JSValue& request, const std::string& attemptId,
                          const AnalysisStartOptions& options) = 0;
    // The state once the named attempt no longer runs.
    virtual JSValue wait(const std::string& meetingId, const std::string& attemptId) = 0;
    virtual JSValue cancel(const JSValue& request) = 0;
    virtual JSValue get(const std::string& meetingId) = 0;
};

}  // namespace orvane
