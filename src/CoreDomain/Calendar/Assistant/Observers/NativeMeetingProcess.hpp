#pragma once

#include <cstdint>
#include <string>

#include "CoreDomain/Calendar/Assistant/Observers/NativeDesktopMeetingSurface.hpp"

namespace orvane {

// One running copy of a desktop meeting application.
struct NativeMeetingProcess {
    std::int64_t processId = 0;
    std::string processInstanceId;
    std::string applicationId;
    std::string version;

    // The surface's application, a usable process id, an instance id of the
    // instance set and a version.
    bool valid(NativeDesktopMeetingSurface native) const noexcept;

    friend bool operator==(const NativeMeetingProcess&, const NativeMeetingProcess&) = default;
};

}  // namespace orvane
