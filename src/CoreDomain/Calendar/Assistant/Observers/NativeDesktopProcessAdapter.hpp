#pragma once

#include <string>
#include <vector>

#include "CoreDomain/Calendar/Assistant/Observers/NativeMeetingProcess.hpp"

namespace orvane {

// The system facilities the native backend reads. Every call may throw.
class NativeDesktopProcessAdapter {
public:
    virtual ~NativeDesktopProcessAdapter() = default;
    virtual bool hasAccessibilityAccess() = 0;
    virtual std::vector<NativeMeetingProcess> processes(const std::string& applicationId) = 0;
    // True only for that application, signed by that team.
    virtual bool verifySignature(const NativeMeetingProcess& process, const std::string& applicationId,
                                 const std::string& teamId) = 0;
};

}  // namespace orvane
