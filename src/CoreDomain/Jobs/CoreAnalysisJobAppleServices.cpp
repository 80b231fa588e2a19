/*
 * Picks one library's on-device service by job kind and passes cancellations on to it. The set of
 * services is asked for at each call rather than kept, so a missing set or a missing member is
 * reported at the time of use.
 */
#include "CoreDomain/Jobs/CoreAnalysisJobAppleServices.hpp"

#include "CoreDomain/Jobs/MeetingAnalysisJobsError.hpp"

namespace orvane {

std::shared_ptr<AnalysisJobAppleService> CoreAnalysisJobAppleServices::service(const std::string& kind) {
    const auto services = services_ ? services_() : nullptr;
    if (!services) throw MeetingAnalysisJobsError("Meeting analysis is not available.");
    std::shared_ptr<AnalysisJobAppleService> chosen;
    if (kind == "category")
        chosen = services->categories;
    else if (kind == "topics")
        chosen = services->topics;
    else
        chosen = services->chapters;
    if (!chosen) throw MeetingAnalysisJobsError("Meeting analysis is not available.");
    return chosen;
}

// Fails like service() when the kind has no service, so a cancel can throw before anything is
// asked to stop.
JSValue CoreAnalysisJobAppleServices::cancel(const std::string& kind, const std::string& meetingId,
                                             const std::string& attemptId) {
    return service(kind)->cancel(JSValue::obj({{"meetingId", JSValue(meetingId)}, {"attemptId", JSValue(attemptId)}}));
}

}  // namespace orvane
