#pragma once

#include <functional>
#include <memory>
#include <string>

#include "CoreDomain/Calendar/Assistant/AssistantRecordingState.hpp"
#include "CoreDomain/Calendar/Assistant/AutomaticRecordingAdmission.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The recording session, as the meeting assistant drives it.
class AssistantRecording {
public:
    using Listener = std::function<void(const AssistantRecordingState&)>;
    using Unsubscribe = std::function<void()>;

    virtual ~AssistantRecording() = default;
    virtual AssistantRecordingState state() = 0;
    virtual Unsubscribe subscribe(Listener listener) = 0;
    // The session id of the started recording; throws on failure.
    virtual std::string start(const JSValue& request, std::shared_ptr<AutomaticRecordingAdmission> admission) = 0;
    virtual void stop() = 0;
};

}  // namespace orvane
