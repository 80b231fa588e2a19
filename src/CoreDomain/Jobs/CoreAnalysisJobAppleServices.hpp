#pragma once

#include <functional>
#include <memory>
#include <string>

#include "CoreDomain/AnalysisServices/MeetingAnalysisServicesHandler.hpp"
#include "CoreDomain/Jobs/AnalysisJobAppleServices.hpp"

namespace orvane {

// The on-device services of one library as the job runtime reaches them:
// "category" the categories service, "topics" the topics service, any other
// kind the chapters service.
class CoreAnalysisJobAppleServices final : public AnalysisJobAppleServices {
public:
    using Services = std::function<std::shared_ptr<MeetingAnalysisServicesHandler::Services>()>;

    explicit CoreAnalysisJobAppleServices(Services services) : services_(std::move(services)) {}

    std::shared_ptr<AnalysisJobAppleService> service(const std::string& kind) override;
    JSValue cancel(const std::string& kind, const std::string& meetingId, const std::string& attemptId) override;

private:
    Services services_;
};

}  // namespace orvane
