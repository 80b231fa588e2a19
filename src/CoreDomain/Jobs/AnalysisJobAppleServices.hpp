#pragma once

#include <memory>
#include <string>

#include "CoreDomain/Analysis/AnalysisJobAppleService.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// How the job runtime reaches the on-device analysis services of its library.
class AnalysisJobAppleServices {
public:
    virtual ~AnalysisJobAppleServices() = default;
    // Throws when the services are not available.
    virtual std::shared_ptr<AnalysisJobAppleService> service(const std::string& kind) = 0;
    // The service's state once the attempt has stopped; its failures pass on.
    virtual JSValue cancel(const std::string& kind, const std::string& meetingId, const std::string& attemptId) = 0;
};

}  // namespace orvane
