#pragma once

#include <string>
#include <vector>

#include "CoreDomain/Calendar/Assistant/Observers/NativeMeetingProcess.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// What the native desktop observer probes through. Every call may throw.
class NativeMeetingObservationBackend {
public:
    virtual ~NativeMeetingObservationBackend() = default;
    virtual bool hasAccessibilityAccess() = 0;
    virtual std::vector<NativeMeetingProcess> resolveProcesses(const std::string& applicationId) = 0;
    virtual bool verifyProcess(const NativeMeetingProcess& process, const std::string& applicationId,
                               const std::string& teamId) = 0;
    // {"schemaVersion": 1, "processId", "processInstanceId", "observation"}.
    virtual JSValue observeProcess(const NativeMeetingProcess& process, NativeDesktopMeetingSurface surface) = 0;
};

}  // namespace orvane
