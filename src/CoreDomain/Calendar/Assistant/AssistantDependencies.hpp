#pragma once

#include <memory>

#include "CoreDomain/Calendar/Assistant/MeetingAssistantService.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingObservationRegistry.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingObservationsSource.hpp"
#include "CoreDomain/Calendar/Assistant/ValidatedMeetingDetection.hpp"

namespace orvane {

// What every assistant service the runtime installs is given besides the
// runtime's own stores and bridge.
struct AssistantDependencies {
    std::shared_ptr<MeetingObservationsSource> observations = std::make_shared<MeetingObservationRegistry>();
    ValidatedMeetingDetection detection = ValidatedMeetingDetection::production();
    MeetingAssistantService::Schedule schedule = MeetingAssistantService::timer;
    // Seconds: "recording.session.start" and "recording.session.stop".
    double startTimeout = 300;
    // Seconds: the shell's "access" answer.
    double prepareTimeout = 30;
};

}  // namespace orvane
